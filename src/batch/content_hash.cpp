/*
 * Hashes a file's bytes, by SHA-256 through OpenSSL's EVP or by XXH3-128 through libxxhash, into
 * lowercase hex. ContentHash keeps one opaque state of the chosen kind and a count of bytes
 * hashed. A reader can pass chunks to feed as it reads them, each with its file offset, and finish
 * then preads the rest from that count and makes the digest. failed_ stops all later updates,
 * after an error or once digested, and a failure leaves the hex empty.
 */
#include "content_hash.h"

#include <openssl/evp.h>
#include <unistd.h>
#include <xxhash.h>
#if defined(__x86_64__)
// Debian's libxxhash picks the widest vector unit the processor has
// (SSE2, AVX2, AVX-512) for these; the plain calls keep to SSE2.
#include <xxh_x86dispatch.h>
#endif

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "recording.h"

namespace pdcnn {

namespace {
constexpr size_t kRestChunk = size_t{1} << 20;  // what finish() reads at a time
EVP_MD_CTX* evp(void* p) { return static_cast<EVP_MD_CTX*>(p); }
XXH3_state_t* xxh(void* p) { return static_cast<XXH3_state_t*>(p); }

// Each byte becomes two digits, high nibble first: 0xa7 gives "a7".
std::string hex_of(const unsigned char* bytes, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex(2 * n, '0');
    for (size_t i = 0; i < n; i++) {
        hex[2 * i] = kHex[bytes[i] >> 4];
        hex[2 * i + 1] = kHex[bytes[i] & 15];
    }
    return hex;
}
}  // namespace

const char* hash_kind_name(HashKind kind) { return kind == HashKind::sha256 ? "sha256" : "xxh3-128"; }

// Only the exact names match; on no match kind is left as it was.
bool hash_kind_named(const std::string& name, HashKind& kind) {
    for (HashKind k : {HashKind::xxh3_128, HashKind::sha256}) {
        if (name == hash_kind_name(k)) {
            kind = k;
            return true;
        }
    }
    return false;
}

// A state that cannot be allocated throws; a failed init only sets failed_, so nothing is hashed
// and the hex stays empty.
ContentHash::ContentHash(HashKind kind) : kind_(kind) {
    if (kind_ == HashKind::sha256) {
        state_ = EVP_MD_CTX_new();
        if (!state_) throw std::bad_alloc();
        if (EVP_DigestInit_ex(evp(state_), EVP_sha256(), nullptr) != 1) failed_ = true;
    } else {
        state_ = XXH3_createState();
        if (!state_) throw std::bad_alloc();
        if (XXH3_128bits_reset(xxh(state_)) != XXH_OK) failed_ = true;
    }
}

ContentHash::~ContentHash() {
    if (kind_ == HashKind::sha256) EVP_MD_CTX_free(evp(state_));
    else XXH3_freeState(xxh(state_));
}

void ContentHash::update(const void* data, size_t size) {
    const bool ok = kind_ == HashKind::sha256 ? EVP_DigestUpdate(evp(state_), data, size) == 1
                                              : XXH3_128bits_update(xxh(state_), data, size) == XXH_OK;
    if (!ok) failed_ = true;
}

void ContentHash::digest() {
    // Set first so that no later feed or finish touches the finished state.
    failed_ = true;  // finished: no more bytes
    if (kind_ == HashKind::sha256) {
        unsigned char bytes[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(evp(state_), bytes, &length) == 1) hex_ = hex_of(bytes, length);
        return;
    }
    XXH128_canonical_t canonical;  // big-endian, as xxh128sum prints it
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(xxh(state_)));
    hex_ = hex_of(canonical.digest, sizeof canonical.digest);
}

void ContentHash::feed(const void* data, size_t size, uint64_t offset) {
    // Only a chunk that starts at or before hashed_ and ends past it counts, and only the part
    // after hashed_ is hashed. With hashed_ = 100, a chunk at offset 60 of 80 bytes skips 40 and
    // hashes 40, leaving 140. A chunk at 120 leaves a gap and is ignored, so finish reads those
    // bytes again.
    if (failed_ || offset > hashed_ || offset + size <= hashed_) return;
    const size_t skip = static_cast<size_t>(hashed_ - offset);
    update(static_cast<const char*>(data) + skip, size - skip);
    hashed_ += size - skip;
}

void ContentHash::finish(int fd) {
    std::vector<char> chunk;
    for (;;) {
        if (failed_) return;
        if (chunk.empty()) chunk.resize(kRestChunk);
        // Reading from hashed_ skips what feed already hashed; EINTR is retried, and 0 means end
        // of file.
        const ssize_t got = pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(hashed_));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            failed_ = true;
            return;
        }
        if (got == 0) break;
        feed(chunk.data(), static_cast<size_t>(got), hashed_);
    }
    digest();
}

void feed_content_hash(void* context, const char* data, size_t size) {
    auto* h = static_cast<ContentHash*>(context);
    h->feed(data, size, h->hashed());
}

FileHash file_content_hash(const std::string& path, HashKind kind) {
    FileHash out;
    const InputFile in = open_input(path, out.why);
    if (in.fd < 0) {
        out.error = in.error;
        return out;
    }
    ContentHash hash(kind);
    // Cleared so that a failure that sets no errno is reported as EIO.
    errno = 0;
    hash.finish(in.fd);
    out.error = hash.hex().empty() ? (errno ? errno : EIO) : 0;
    close(in.fd);
    if (out.error) out.why = std::strerror(out.error);
    out.hex = hash.hex();
    return out;
}

}  // namespace pdcnn
