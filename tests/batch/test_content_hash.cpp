// The recordings' content hash: the digests xxh128sum and sha256sum print
// for the same bytes, however the reader feeds them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "content_hash.h"
#include "test_support.h"

namespace pdcnn {
namespace {

// 3,000,001 bytes, (i*i + 7i) mod 251: past finish()'s 1 MB reads and
// XXH3's short-input paths, and not a whole number of its 1 KB stripes.
std::string long_bytes() {
    std::string s(3000001, '\0');
    for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<char>((uint64_t{i} * i + 7 * i) % 251);
    return s;
}

std::string all_byte_values() {
    std::string s(256, '\0');
    for (int i = 0; i < 256; i++) s[i] = static_cast<char>(i);
    return s;
}

struct KnownDigest {
    HashKind kind;
    const char* name;
    std::string bytes;
    const char* hex;  // as xxh128sum / sha256sum print it for these bytes
};

const std::vector<KnownDigest>& known_digests() {
    static const std::vector<KnownDigest> table = {
        {HashKind::xxh3_128, "empty", "", "99aa06d3014798d86001c324468d497f"},
        {HashKind::xxh3_128, "abc", "abc", "06b05ab6733a618578af5f94892f3950"},
        {HashKind::xxh3_128, "bytes_0_to_255", all_byte_values(), "f1f8a93f50849ac39408a4433b952d71"},
        {HashKind::xxh3_128, "three_megabytes", long_bytes(), "1e9d3861a5fad5821b96913c7f231515"},
        {HashKind::sha256, "empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {HashKind::sha256, "abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {HashKind::sha256, "bytes_0_to_255", all_byte_values(),
         "40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf944880"},
        {HashKind::sha256, "three_megabytes", long_bytes(),
         "a0e015cb820677eec4a191dfda98fe0fd6a0a42fbd441a8f8f5b326352be6662"},
    };
    return table;
}

class KnownDigests : public ::testing::TestWithParam<size_t> {};

TEST_P(KnownDigests, TheWholeFileAndAReadersPiecesGiveTheToolsDigest) {
    const KnownDigest& k = known_digests()[GetParam()];
    const pdcnn_test::ScratchDir dir;
    const std::string path = dir.path() + "/data.bin";
    pdcnn_test::write_file(path, k.bytes);

    const FileHash whole = file_content_hash(path, k.kind);
    EXPECT_EQ(whole.hex, k.hex);
    EXPECT_EQ(whole.error, 0);

    // As a reader feeds it: a look at the head, the head again from the
    // start (a rewind), pieces that overlap, a piece after a gap (left for
    // finish), then the rest read by finish().
    ContentHash pieces(k.kind);
    const std::string& b = k.bytes;
    const size_t head = std::min<size_t>(b.size(), 100);
    pieces.feed(b.data(), head, 0);
    pieces.feed(b.data(), head / 2, 0);
    for (size_t at = head / 2; at < b.size() / 2; at += 65536)
        pieces.feed(b.data() + at, std::min<size_t>(65536, b.size() / 2 - at), at);
    if (b.size() > 10) pieces.feed(b.data() + b.size() - 5, 5, b.size() - 5);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    pieces.finish(fd);
    close(fd);
    EXPECT_EQ(pieces.hex(), k.hex);
    EXPECT_EQ(pieces.kind(), k.kind);
}

INSTANTIATE_TEST_SUITE_P(ContentHash, KnownDigests, ::testing::Range<size_t>(0, known_digests().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             const KnownDigest& k = known_digests()[info.param];
                             return std::string(k.kind == HashKind::sha256 ? "sha256_" : "xxh3_128_") + k.name;
                         });

TEST(ContentHash, KindsByTheirStoredNames) {
    for (HashKind kind : {HashKind::xxh3_128, HashKind::sha256}) {
        HashKind back = kind == HashKind::sha256 ? HashKind::xxh3_128 : HashKind::sha256;
        EXPECT_TRUE(hash_kind_named(hash_kind_name(kind), back));
        EXPECT_EQ(back, kind);
    }
    HashKind unchanged = HashKind::sha256;
    for (const char* other : {"", "SHA256", "xxh3", "md5"}) EXPECT_FALSE(hash_kind_named(other, unchanged)) << other;
    EXPECT_STREQ(hash_kind_name(kContentHashKind), "xxh3-128");
}

TEST(ContentHash, AFileThatIsNotRegularIsRefusedWithoutBlocking) {
    const pdcnn_test::ScratchDir dir;
    const std::string fifo = dir.path() + "/fifo.npy";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        int error;
    };
    for (const Case& c : {Case{fifo, ENXIO}, Case{dir.path(), EISDIR}, Case{dir.path() + "/missing.npy", ENOENT}}) {
        const FileHash h = file_content_hash(c.path, kContentHashKind);  // a FIFO opened for reading would wait here
        EXPECT_EQ(h.hex, "") << c.path;
        EXPECT_EQ(h.error, c.error) << c.path;
        EXPECT_FALSE(h.why.empty()) << c.path;
    }
}

}  // namespace
}  // namespace pdcnn
