// Reading recordings: the extension picks the text loader or the .npy reader.
#include "recording.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "content_hash.h"
#include "network.h"
#include "entry_reader.h"
#include "npy.h"

namespace pdcnn {

namespace {

constexpr const char* kNulInPath = "the path holds a NUL byte";

// As git decides whether a file is text: a NUL byte among the first 8000.
constexpr size_t kBinarySniff = 8000;

// Bytes read for a .npy header: numpy writes 128 or so; a longer one is
// left to read_recording (and to the content hash's finish()).
constexpr size_t kNpyHeadBytes = 4096;

bool host_is_big_endian() {
    const uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 0;
}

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
void read_text(FILE* f, uint64_t size, float* signal, RecordingRead& r, ContentHash* hash) {
    char head[kBinarySniff];
    const size_t n = std::fread(head, 1, sizeof head, f);
    if (std::memchr(head, '\0', n)) {
        r.error = "binary data in a text recording (NUL bytes near its start)";
        return;
    }
    std::rewind(f);
    LoadEcho hashing;  // the loader's blocks feed the hash
    hashing.context = hash;
    hashing.bytes = feed_content_hash;
    const LoadCounts c = load_values(f, signal, kSignalLength, hash ? &hashing : nullptr, ReadTo::end);
    if (std::ferror(f)) {
        r.error = "read error";
        return;
    }
    // A file shortened (or still written) while it was read holds some
    // other recording than the one opened: its part read is not classified.
    const off_t read_to = ftello(f);
    if (read_to >= 0 && static_cast<uint64_t>(read_to) != size) {
        r.error = "the file changed size while it was read (" + std::to_string(size) + " bytes when opened, " +
                  std::to_string(read_to) + " read): read it again once it is complete";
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

// The bytes of a .npy that read_npy_floats read as they are in the file
// (float32 in this machine's byte order: the header, then the values) fed
// to hash; other forms are left to the hash's finish().
void feed_npy_read(int fd, const float* signal, int64_t n, ContentHash& hash) {
    char head[kNpyHeadBytes];
    const ssize_t got = pread(fd, head, sizeof head, 0);
    NpyHeader h;
    std::string error;
    if (got <= 0 || !parse_npy_header(head, static_cast<size_t>(got), h, error) || h.item_size != sizeof(float) ||
        h.big_endian != host_is_big_endian() || h.data_offset > static_cast<uint64_t>(got))
        return;
    hash.feed(head, static_cast<size_t>(h.data_offset), 0);
    hash.feed(signal, static_cast<size_t>(n) * sizeof(float), h.data_offset);
}

void read_npy(FILE* f, float* signal, RecordingRead& r, ContentHash* hash) {
    uint64_t held = 0;
    const int64_t n = read_npy_floats(f, signal, kSignalLength, r.error, &held);
    if (n < 0) return;
    if (hash) feed_npy_read(fileno(f), signal, n, *hash);
    r.counted = true;
    r.used = static_cast<uint32_t>(n);
    r.samples = held;
    if (n == 0) {
        r.error = "the array is empty";
        return;
    }
    r.ok = true;
}

}  // namespace

InputFile open_input(const std::string& path, std::string& error) {
    InputFile in;
    struct stat st;
    auto fail = [&](int e, const std::string& why) {
        in.error = e;
        error = why;
        return in;
    };
    auto refuse = [&](const struct stat& s) {
        return S_ISDIR(s.st_mode) ? fail(EISDIR, "is a folder") : fail(ENXIO, "not a regular file (a FIFO, device or socket)");
    };
    if (path.find('\0') != std::string::npos) return fail(EINVAL, kNulInPath);
    if (stat(path.c_str(), &st) != 0) return fail(errno, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return refuse(st);
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return fail(errno, std::strerror(errno));
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // replaced since the look
        close(fd);
        return refuse(st);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    in.fd = fd;
    in.size = static_cast<uint64_t>(st.st_size);
    return in;
}

bool is_recording_name(const std::string& name) {
    const std::string ext = lower_extension(name);
    return ext == ".txt" || ext == ".npy";
}

RecordingRead read_recording(const std::string& path, float* signal, ContentHash* hash) {
    RecordingRead r;
    const std::string ext = lower_extension(path);
    if (path.find('\0') != std::string::npos) {
        r.error = kNulInPath;
        return r;
    }
    if (ext != ".txt" && ext != ".npy") {
        r.error = ext.empty() ? "no file extension (a recording is .txt or .npy)"
                              : "unknown extension '" + ext + "' (a recording is .txt or .npy)";
        return r;
    }
    const InputFile in = open_input(path, r.error);
    if (in.fd >= 0) r = read_opened_recording(in, ext, signal, hash);
    else std::fill(signal, signal + kSignalLength, 0.0f);
    return r;
}

RecordingRead read_opened_recording(const InputFile& in, const std::string& ext, float* signal, ContentHash* hash) {
    RecordingRead r;
    FILE* f = fdopen(in.fd, "rb");
    if (!f) {
        r.error = std::strerror(errno);
        close(in.fd);
    } else if (in.size == 0) {
        r.error = "empty file";
    } else if (ext == ".txt") {
        read_text(f, in.size, signal, r, hash);
    } else {
        read_npy(f, signal, r, hash);
    }
    if (f) {
        if (hash) hash->finish(fileno(f));
        std::fclose(f);
    }
    // The store's arrays start zero-filled and a load writes from index 0:
    // what the file did not supply is zero.
    const uint32_t kept = r.ok ? r.used : 0;
    std::fill(signal + kept, signal + kSignalLength, 0.0f);
    return r;
}

namespace {


// Whether the file lies on a local file system, where this kernel alone
// changes its size and so a lease keeps every writer out. On a network
// one (NFS, SMB, FUSE, ...) another machine may shorten it regardless.
bool on_local_file_system(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case F2FS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case OVERLAYFS_SUPER_MAGIC:
        case SQUASHFS_MAGIC:
            return true;
        default:
            return false;
    }
}

}  // namespace

MappedRecording& MappedRecording::operator=(MappedRecording&& other) noexcept {
    if (this != &other) {
        release();
        std::swap(fd_, other.fd_);
        std::swap(base_, other.base_);
        std::swap(length_, other.length_);
        std::swap(values_, other.values_);
    }
    return *this;
}

void MappedRecording::release() {
    if (base_) munmap(base_, length_);
    if (fd_ >= 0) {
        fcntl(fd_, F_SETLEASE, F_UNLCK);
        close(fd_);
    }
    fd_ = -1;
    base_ = nullptr;
    length_ = 0;
    values_ = nullptr;
}

bool map_recording(const std::string& path, MappedRecording& m, RecordingRead& r, ContentHash* hash) {
    m.release();
    if (lower_extension(path) != ".npy") return false;
    const uint64_t least = uint64_t{kSignalLength} * sizeof(float);
    std::string refused;
    MappedRecording held;
    const InputFile in = open_input(path, refused);
    held.fd_ = in.fd;
    if (held.fd_ < 0 || in.size < least || !on_local_file_system(held.fd_)) return false;
    // The lease: refused while someone has the file open for writing (or
    // to a process that neither owns the file nor may take leases). A
    // writer that comes later makes the kernel send the lease's holder a
    // signal, SIGIO by default, which would end the process: the owner is
    // cleared so that none is sent, and SIGURG, ignored unless a handler
    // asks for it, is the one sent should a writer come in between.
    if (fcntl(held.fd_, F_SETSIG, SIGURG) != 0 || fcntl(held.fd_, F_SETLEASE, F_RDLCK) != 0) return false;
    if (fcntl(held.fd_, F_SETOWN, 0) != 0) return false;
    struct stat st;
    if (fstat(held.fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;  // replaced since the look
    char head[kNpyHeadBytes];
    const ssize_t got = pread(held.fd_, head, sizeof head, 0);
    NpyHeader h;
    std::string error;
    if (got <= 0 || !parse_npy_header(head, static_cast<size_t>(got), h, error)) return false;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (h.item_size != sizeof(float) || h.big_endian != host_is_big_endian() || h.count < kSignalLength ||
        h.data_offset % alignof(float) != 0 || h.data_offset > size || h.count > (size - h.data_offset) / sizeof(float))
        return false;
    held.length_ = static_cast<size_t>(h.data_offset + least);
    void* base = mmap(nullptr, held.length_, PROT_READ, MAP_SHARED | MAP_POPULATE, held.fd_, 0);
    if (base == MAP_FAILED) return false;
    held.base_ = base;
    held.values_ = reinterpret_cast<const float*>(static_cast<const char*>(base) + h.data_offset);
    if (hash) {
        hash->feed(base, held.length_, 0);
        hash->finish(held.fd_);
    }
    m = std::move(held);
    r = RecordingRead{};
    r.ok = r.counted = true;
    r.samples = h.count;
    r.used = kSignalLength;
    return true;
}

}  // namespace pdcnn
