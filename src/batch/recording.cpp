// Reading recordings: the extension picks the text loader or the .npy reader.
#include "recording.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cnn_model.h"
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

void read_text(FILE* f, float* signal, RecordingRead& r) {
    char head[kBinarySniff];
    const size_t n = std::fread(head, 1, sizeof head, f);
    if (std::memchr(head, '\0', n)) {
        r.error = "binary data in a text recording (NUL bytes near its start)";
        return;
    }
    std::rewind(f);
    const LoadCounts c = load_values(f, signal, kSignalLength, nullptr);
    if (std::ferror(f)) {
        r.error = "read error";
        return;
    }
    r.text = true;
    r.samples = c.values;
    r.bad_lines = c.bad_entries;
    r.long_lines = c.long_lines;
    if (c.values == 0) {
        r.error = "no numbers in the file";
        return;
    }
    r.ok = true;
}

void read_npy(FILE* f, float* signal, RecordingRead& r) {
    const int64_t n = read_npy_floats(f, signal, kSignalLength, r.error);
    if (n < 0) return;
    r.samples = static_cast<uint32_t>(n);
    if (n == 0) {
        r.error = "the array is empty";
        return;
    }
    r.ok = true;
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
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        r.error = std::strerror(errno);
        return r;
    }
    struct stat st;
    if (fstat(fileno(f), &st) != 0) {
        r.error = std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        r.error = "is a folder";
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
    const uint32_t kept = r.ok ? r.samples : 0;
    std::fill(signal + kept, signal + kSignalLength, 0.0f);
    return r;
}

}  // namespace pdcnn
