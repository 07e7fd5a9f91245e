// Files written whole, under a temporary name beside them: the batch's
// images and the pictures of the Python module and the station, never over
// another file; the batch's table, in place of an earlier one only once it
// is complete.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>

namespace pdcnn {

// Writes the file at path whole: write(temp, why) fills a hidden temporary
// file in the same folder (make_temp_beside), which is then linked into place only
// where no file is. An existing file is never replaced -- unless it already
// holds exactly these bytes (two recordings of the same content drawn to one
// picture at once): that is success. A write that fails (a full disk)
// leaves nothing behind. Empty, or why not: strerror's text ("File exists"
// for a file in the way), else write's own reason.
std::string write_new_file(const std::string& path, const std::function<bool(const char* temp, std::string& why)>& write);

// A temporary file for path's contents in the same folder, 0666 less the
// umask: "NAME.partial-XXXXXX" (hidden: ".NAME.partial-XXXXXX"), NAME cut
// short where the whole would pass the 255 bytes a file name may have. Its
// name in temp and an open descriptor, or -1 with errno set.
int make_temp_beside(const std::string& path, std::string& temp, bool hidden);

// A temporary file beside path (make_temp_beside, not hidden) for contents
// that will replace it: with existing (path's status), its permission bits
// and owner, as far as this process may give them. Its name in temp and an
// open descriptor, or -1 with errno set.
int make_replacement(const std::string& path, const struct stat* existing, std::string& temp);

// The complete contents of f, the temporary file temp, put in place of
// path: synced to disk, closed and renamed over path. 0, or the errno
// value of the step that failed (temp is then removed). f is closed.
int put_in_place(FILE* f, const std::string& temp, const std::string& path);

// strerror's text of the errno value e (EIO's for 0: a failure that set none).
std::string errno_text(int e);

// The permission bits a new file gets: 0666 less the umask, read once (call
// it before other threads start: umask can only be read by setting it).
unsigned new_file_mode();

}  // namespace pdcnn
