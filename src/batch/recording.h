// Reading one recording -- a text file in the loader's entry rules or a
// one-dimensional .npy -- into a buffer the size of the signal record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace pdcnn {

class ContentHash;

struct RecordingRead {
    bool ok = false;
    bool counted = false;          // the file was read: samples (and for text the line counts) apply
    bool text = false;             // a .txt: the line counts apply
    uint64_t samples = 0;          // values the file holds (a .txt: entries with a number)
    uint32_t used = 0;             // values stored from index 0: at most kSignalLength
    uint64_t bad_lines = 0;        // entries with no number
    uint64_t long_lines = 0;       // lines of 110 characters or more
    uint64_t extra_text_lines = 0; // lines with more than blanks after their number
    std::string error;             // why not ok
};

// An input file open for reading, and its size when opened.
struct InputFile {
    int fd = -1;
    uint64_t size = 0;
    int error = 0;  // when fd is -1: errno's value for the reason (EISDIR, ENXIO, EINVAL, ...)
};

// Opens the file at path for reading as every reader of recordings does:
// only a regular file (or a symlink to one), looked at first and opened
// without blocking (a FIFO would wait for a writer; a device is never
// opened), then checked again on the open descriptor (a file replaced
// since the look). fd -1 and why not in error otherwise: "is a folder",
// "not a regular file (a FIFO, device or socket)", "the path holds a NUL
// byte" (a C string would name another file), or strerror's text.
InputFile open_input(const std::string& path, std::string& error);

// read_recording of a file open_input opened (its fd is closed), read as
// ext says (".txt" or ".npy"). A text file whose size at the end of the
// read differs from its size when opened is an error: it changed while it
// was read.
RecordingRead read_opened_recording(const InputFile& in, const std::string& ext, float* signal,
                                    ContentHash* hash = nullptr);

// Whether a file name ends in .txt or .npy (in any letter case).
bool is_recording_name(const std::string& name);

// Fills signal[0 .. kSignalLength) from the file at path: its values from
// index 0 (at most kSignalLength), then zeros, as the store leaves a signal
// that ends early. A recording is a regular file (or a symlink to one);
// anything else is refused without being opened for reading. A text file
// is read to its end, to count the values past the capacity and to find
// NUL bytes anywhere in what is read; it is an error when it holds a NUL,
// no number, or more lines without a number than values. Reads only;
// never throws for bad input.
// With hash, the file's content hash is made from the bytes as they are
// read (see content_hash.h), the rest of the file read for it at the end.
RecordingRead read_recording(const std::string& path, float* signal, ContentHash* hash = nullptr);

// A recording's values read where the file lies in the page cache, not
// copied: a .npy of float32 in this machine's byte order, in C order, with
// at least kSignalLength values. While it is mapped the process holds a
// read lease on the file, so that nobody can shorten it under the mapping
// (a read past the end of a shortened file would kill the process with
// SIGBUS): a writer that opens or truncates it waits until it is unmapped.
// A file already open for writing somewhere, or on a network file system
// (where another machine may shorten it), is not mapped.
class MappedRecording {
public:
    MappedRecording() = default;
    MappedRecording(const MappedRecording&) = delete;
    MappedRecording& operator=(const MappedRecording&) = delete;
    MappedRecording(MappedRecording&& other) noexcept { *this = std::move(other); }
    MappedRecording& operator=(MappedRecording&& other) noexcept;
    ~MappedRecording() { release(); }

    const float* values() const { return values_; }  // [kSignalLength], or null when not mapped
    void release();                                   // unmaps, gives the lease back

private:
    friend bool map_recording(const std::string& path, MappedRecording& m, RecordingRead& r, ContentHash* hash);
    int fd_ = -1;
    void* base_ = nullptr;
    size_t length_ = 0;
    const float* values_ = nullptr;
};

// Maps path as MappedRecording says and fills r as read_recording would;
// false, with nothing mapped and r untouched, for any file that does not
// qualify or any call that fails: read_recording then reads it (and says
// what is wrong with it, if anything).
// (With hash, the content hash of the mapped bytes and the rest of the file.)
bool map_recording(const std::string& path, MappedRecording& m, RecordingRead& r, ContentHash* hash = nullptr);

}  // namespace pdcnn
