// A recording's content hash, sha256 of the file's bytes, computed from
// the bytes as the reader reads them: the file is read once, for the
// classification and the hash together.
//
// sha256 through libcrypto's EVP interface (Debian's libssl): the digest
// the station has always stored (hashlib's, of the same bytes), so the rows
// stored before compare equal; and OpenSSL picks the processor's SHA
// instructions (SHA-NI) where it has them, about 1.7 GB/s here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pdcnn {

class ContentHash {
public:
    ContentHash();
    ContentHash(const ContentHash&) = delete;
    ContentHash& operator=(const ContentHash&) = delete;
    ~ContentHash();

    // Bytes [offset, offset + size) of the file. Only what continues the
    // bytes hashed so far counts: a part read again (a reader that looked
    // at the head, then rewound) or after a gap is left for finish().
    void feed(const void* data, size_t size, uint64_t offset);
    // Feeds the rest of the open file fd, from where the bytes fed end, to
    // its end (pread: the file's position is left alone), and keeps the
    // digest in hex; "" when the file cannot be read.
    void finish(int fd);

    uint64_t hashed() const { return hashed_; }
    const std::string& hex() const { return hex_; }  // after finish(); "" before or on failure

private:
    void* ctx_;  // EVP_MD_CTX
    uint64_t hashed_ = 0;
    bool failed_ = false;
    std::string hex_;
};

// LoadEcho's bytes callback feeding a ContentHash (context), bytes in the
// order the loader reads them from the file's start.
void feed_content_hash(void* context, const char* data, size_t size);

}  // namespace pdcnn
