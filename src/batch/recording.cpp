// Reading recordings: the extension picks the text loader or the .npy reader.
#include "recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "network.h"
#include "entry_reader.h"
#include "npy.h"

namespace pdcnn {

namespace {

// As git decides whether a file is text: a NUL byte among the first 8000.
constexpr size_t kBinarySniff = 8000;

std::string lower_extension(const std::string& name) {
    const size_t slash = name.find_last_of('/');
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = name.substr(dot);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

std::string count_of(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A text recording is read to its end: the values past the capacity are
// counted, and a NUL byte anywhere makes it binary data. The head is looked
// at first so that a binary file is refused without parsing it.
void read_text(FILE* f, float* signal, RecordingRead& r) {
    char head[kBinarySniff];
    const size_t n = std::fread(head, 1, sizeof head, f);
    if (std::memchr(head, '\0', n)) {
        r.error = "binary data in a text recording (NUL bytes near its start)";
        return;
    }
    std::rewind(f);
    const LoadCounts c = load_values(f, signal, kSignalLength, nullptr, ReadTo::end);
    if (std::ferror(f)) {
        r.error = "read error";
        return;
    }
    if (c.nul_entries) {
        r.error = "binary data in a text recording (" + count_of(c.nul_entries, "line holds", "lines hold") +
                  " NUL bytes)";
        return;
    }
    r.counted = r.text = true;
    r.used = c.values;
    r.samples = c.values + c.values_beyond;
    r.bad_lines = c.bad_entries;
    r.long_lines = c.long_lines;
    r.extra_text_lines = c.extra_text_lines;
    if (c.values == 0) {
        r.error = "no numbers in the file";
        return;
    }
    // Text with a number here and there (random bytes, a binary file
    // without NULs) is not a recording: its few values would be classified.
    if (c.bad_entries > c.values) {
        r.error = count_of(c.bad_entries, "line", "lines") + " without a number outnumber the " +
                  count_of(c.values, "value", "values") + " read (not a recording?)";
        return;
    }
    r.ok = true;
}

void read_npy(FILE* f, float* signal, RecordingRead& r) {
    uint64_t held = 0;
    const int64_t n = read_npy_floats(f, signal, kSignalLength, r.error, &held);
    if (n < 0) return;
    r.counted = true;
    r.used = static_cast<uint32_t>(n);
    r.samples = held;
    if (n == 0) {
        r.error = "the array is empty";
        return;
    }
    r.ok = true;
}

// Opens a regular file for reading, or says why not. The path is looked at
// before it is opened, and opened without waiting: opening a FIFO for
// reading would wait for a writer, and reading a device never ends.
FILE* open_regular(const std::string& path, std::string& error) {
    struct stat st;
    auto refuse = [&](const struct stat& s) {
        error = S_ISDIR(s.st_mode) ? "is a folder" : "not a regular file (a FIFO, device or socket)";
    };
    if (stat(path.c_str(), &st) != 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        refuse(st);
        return nullptr;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // replaced since the look
        refuse(st);
        close(fd);
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "rb");
    if (!f) {
        error = std::strerror(errno);
        close(fd);
    }
    return f;
}

}  // namespace

bool is_recording_name(const std::string& name) {
    const std::string ext = lower_extension(name);
    return ext == ".txt" || ext == ".npy";
}

RecordingRead read_recording(const std::string& path, float* signal) {
    RecordingRead r;
    const std::string ext = lower_extension(path);
    if (ext != ".txt" && ext != ".npy") {
        r.error = ext.empty() ? "no file extension (a recording is .txt or .npy)"
                              : "unknown extension '" + ext + "' (a recording is .txt or .npy)";
        return r;
    }
    FILE* f = open_regular(path, r.error);
    if (!f) return r;
    struct stat st;
    if (fstat(fileno(f), &st) != 0) {
        r.error = std::strerror(errno);
    } else if (st.st_size == 0) {
        r.error = "empty file";
    } else if (ext == ".txt") {
        read_text(f, signal, r);
    } else {
        read_npy(f, signal, r);
    }
    std::fclose(f);
    // The store's arrays start zero-filled and a load writes from index 0:
    // what the file did not supply is zero.
    const uint32_t kept = r.ok ? r.used : 0;
    std::fill(signal + kept, signal + kSignalLength, 0.0f);
    return r;
}

}  // namespace pdcnn
