/*
 * Expands the batch's command-line names into recording items, reads a --files-from path list,
 * checks that the image folder can take new files, and names and writes each recording's PNG and
 * NPY image pair. list_recordings returns one or more items per argument, in argument order, with
 * an error text where a name yields no recording. ImageWriter::plan fills stems and renamed by
 * item position, so file, file_in_the_way and write only make sense after plan has run over the
 * same item list.
 */
#include "recording_list.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include "image_png.h"
#include "network.h"
#include "new_file.h"
#include "npy.h"
#include "recording.h"

namespace pdcnn {

std::vector<Item> list_recordings(const std::vector<std::string>& args) {
    namespace fs = std::filesystem;
    std::vector<Item> items;
    for (const std::string& arg : args) {
        std::error_code ec;
        const fs::file_status st = fs::status(arg, ec);
        // A failed status call reports its own message; a name that simply does not exist gets the
        // fixed text instead.
        if (ec || !fs::exists(st)) {
            items.push_back({arg, ec ? ec.message() : "No such file or directory"});
            continue;
        }
        if (!fs::is_directory(st)) {
            items.push_back({arg, ""});
            continue;
        }
        std::vector<std::string> names;
        // The error code is shared by the iterator and the entry checks, so the first failure of
        // any of them ends the listing.
        for (fs::directory_iterator it(arg, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // If is_directory fails it sets ec, and the folder is then reported as unlistable
            // rather than skipping the entry silently.
            if (name[0] != '.' && is_recording_name(name) && !it->is_directory(ec)) names.push_back(name);
        }
        if (ec) {
            items.push_back({arg, "cannot list the folder: " + ec.message()});
            continue;
        }
        if (names.empty()) {
            items.push_back({arg, "no .txt or .npy recordings in the folder"});
            continue;
        }
        // Plain byte order, so "B.txt" sorts before "a.txt".
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) items.push_back({(fs::path(arg) / n).string(), ""});
    }
    return items;
}

bool read_path_list(const std::string& from, bool nul_separated, std::vector<std::string>& paths,
                    std::string& error) {
    // "-" reads standard input, which is never closed here.
    FILE* f = from == "-" ? stdin : std::fopen(from.c_str(), "rb");
    if (!f) {
        error = errno_text(errno);
        return false;
    }
    char* line = nullptr;
    size_t size = 0;
    ssize_t n;
    // The loop ends at end of file or on a read error; a last entry without a trailing delimiter
    // is still returned.
    while ((n = getdelim(&line, &size, nul_separated ? '\0' : '\n', f)) > 0) {
        std::string path(line, static_cast<size_t>(n));
        // The delimiter is stripped only when present, since the last entry of the list may lack
        // it.
        if (path.back() == (nul_separated ? '\0' : '\n')) path.pop_back();
        // Turns "a.txt\r\n" into "a.txt".
        if (!nul_separated && !path.empty() && path.back() == '\r') path.pop_back();
        if (!path.empty()) paths.push_back(path);
    }
    std::free(line);
    // ferror separates a read error from a normal end of file; paths gathered before the error
    // stay in the vector.
    const bool failed = std::ferror(f) != 0;
    if (failed) error = errno_text(errno);
    if (f != stdin) std::fclose(f);
    return !failed;
}

std::string usable_folder(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return ec.message();
    // Guards against a path that already exists but is not a folder.
    if (!std::filesystem::is_directory(dir, ec)) return errno_text(ENOTDIR);
    std::string probe;
    // A real file is created and then removed, because only an actual create shows whether images
    // can be written there.
    const int fd = make_temp_beside((std::filesystem::path(dir) / "probe").string(), probe, true);
    if (fd < 0) return errno_text(errno);
    close(fd);
    unlink(probe.c_str());
    return "";
}

void ImageWriter::plan(const std::vector<Item>& items) {
    std::set<std::string> taken;
    for (const Item& item : items) {
        const std::string stem = std::filesystem::path(item.path).stem().string();
        std::string unique = stem;
        // Example: stems x, x, x-2 become x, x-2, x-2-2, since every generated name is also added
        // to taken and blocks later ones.
        for (int k = 2; !taken.insert(unique).second; ++k) unique = stem + "-" + std::to_string(k);
        stems.push_back(unique);
        renamed.push_back(unique != stem);
    }
}

std::string ImageWriter::file(size_t index, const char* extension) const {
    return (std::filesystem::path(dir) / (stems[index] + extension)).string();
}

std::string ImageWriter::file_in_the_way() const {
    for (size_t i = 0; i < stems.size(); ++i)
        for (const char* extension : {".png", ".npy"}) {
            struct stat st;
            // lstat, not stat, so that a dangling symlink also counts as in the way; the search
            // goes item by item, .png before .npy.
            if (lstat(file(i, extension).c_str(), &st) == 0) return file(i, extension);
        }
    return "";
}

std::string ImageWriter::write(size_t index, const std::string& path, const float* image, std::string& note) const {
    // The note names the stem the path would have had, so the user can see why the image file name
    // differs.
    note = renamed[index] ? path + ": image written as " + stems[index] +
                                ".png/.npy (an earlier recording has the name " +
                                std::filesystem::path(path).stem().string() + ")"
                          : "";
    const std::string png = file(index, ".png"), npy = file(index, ".npy");
    // The PNG goes first; if it fails, no NPY is attempted.
    const std::string why = write_picture(png, image);
    if (!why.empty()) return why;
    // write_new_file supplies the temporary name that the matrix is written into.
    const std::string reason = write_new_file(npy, [&](const char* temp, std::string&) {
        return write_npy_matrix(temp, image, kImageSide, kImageSide);
    });
    if (reason.empty()) return "";
    unlink(png.c_str());  // the pair is written whole or not at all
    return "image not written: " + npy + ": " + reason;
}

}  // namespace pdcnn
