// A recording's content hash, computed from the bytes as the reader reads
// them: the file is read once, for the classification and the hash
// together.
//
// Two kinds. XXH3-128 (libxxhash), what the station stores for each new
// recording: it only has to tell whether a file offered again under a name,
// size and time already stored still holds the same bytes, and it runs at
// the speed the memory delivers the bytes, where sha256, even with the
// processor's SHA instructions, costs as much as classifying the recording
// (bench/RESULTS.md). It is no defence against a writer who crafts collisions; see
// docs/station.md for why the station does not need one. sha256
// (libcrypto's EVP interface) is kept for the rows stored with it, so that
// such a file is still compared with what was stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pdcnn {

enum class HashKind { xxh3_128, sha256 };

// What a new recording's hash is made with.
constexpr HashKind kContentHashKind = HashKind::xxh3_128;

// The kind's name as the store keeps it: "xxh3-128", "sha256".
const char* hash_kind_name(HashKind kind);
// The kind of a name hash_kind_name gives; false for any other text.
bool hash_kind_named(const std::string& name, HashKind& kind);

class ContentHash {
public:
    explicit ContentHash(HashKind kind = kContentHashKind);
    ContentHash(const ContentHash&) = delete;
    ContentHash& operator=(const ContentHash&) = delete;
    ~ContentHash();

    // Bytes [offset, offset + size) of the file. Only what continues the
    // bytes hashed so far counts: a part read again (a reader that looked
    // at the head, then rewound) or after a gap is left for finish().
    void feed(const void* data, size_t size, uint64_t offset);
    // Feeds the rest of the open file fd, from where the bytes fed end, to
    // its end (pread: the file's position is left alone), and keeps the
    // digest in hex: xxh3-128 as xxh128sum prints it (32 digits), sha256
    // as sha256sum does (64); "" when the file cannot be read (errno then
    // says why).
    void finish(int fd);

    HashKind kind() const { return kind_; }
    uint64_t hashed() const { return hashed_; }
    const std::string& hex() const { return hex_; }  // after finish(); "" before or on failure

private:
    void update(const void* data, size_t size);
    void digest();

    HashKind kind_;
    void* state_;  // XXH3_state_t or EVP_MD_CTX
    uint64_t hashed_ = 0;
    bool failed_ = false;
    std::string hex_;
};

// LoadEcho's bytes callback feeding a ContentHash (context), bytes in the
// order the loader reads them from the file's start.
void feed_content_hash(void* context, const char* data, size_t size);

// The hash of a whole file, or why there is none.
struct FileHash {
    std::string hex;  // "" when the file could not be opened or read
    int error = 0;    // then errno's value for it (EISDIR, ENXIO, EINVAL, EIO, ...)
    std::string why;  // and its text, as open_input says it
};

// The hash of the whole file at path, opened as every reader of recordings
// opens one (open_input: a regular file only, never blocking on a FIFO or
// a device).
FileHash file_content_hash(const std::string& path, HashKind kind);

}  // namespace pdcnn
