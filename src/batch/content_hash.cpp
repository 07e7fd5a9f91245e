#include "content_hash.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>
#include <vector>

namespace pdcnn {

namespace {
constexpr size_t kRestChunk = size_t{1} << 20;  // what finish() reads at a time
EVP_MD_CTX* ctx_of(void* p) { return static_cast<EVP_MD_CTX*>(p); }
}  // namespace

ContentHash::ContentHash() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) throw std::bad_alloc();
    if (EVP_DigestInit_ex(ctx_of(ctx_), EVP_sha256(), nullptr) != 1) failed_ = true;
}

ContentHash::~ContentHash() { EVP_MD_CTX_free(ctx_of(ctx_)); }

void ContentHash::feed(const void* data, size_t size, uint64_t offset) {
    if (failed_ || offset > hashed_ || offset + size <= hashed_) return;
    const size_t skip = static_cast<size_t>(hashed_ - offset);
    if (EVP_DigestUpdate(ctx_of(ctx_), static_cast<const char*>(data) + skip, size - skip) != 1) failed_ = true;
    hashed_ += size - skip;
}

void ContentHash::finish(int fd) {
    std::vector<char> chunk;
    for (;;) {
        if (failed_) return;
        if (chunk.empty()) chunk.resize(kRestChunk);
        const ssize_t got = pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(hashed_));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            failed_ = true;
            return;
        }
        if (got == 0) break;
        feed(chunk.data(), static_cast<size_t>(got), hashed_);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    failed_ = true;  // finished: no more bytes
    if (EVP_DigestFinal_ex(ctx_of(ctx_), digest, &length) != 1) return;
    static const char kHex[] = "0123456789abcdef";
    std::string hex(2 * length, '0');
    for (unsigned int i = 0; i < length; i++) {
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 15];
    }
    hex_ = std::move(hex);
}

void feed_content_hash(void* context, const char* data, size_t size) {
    auto* h = static_cast<ContentHash*>(context);
    h->feed(data, size, h->hashed());
}

}  // namespace pdcnn
