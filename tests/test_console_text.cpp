// The console text table: each GBK byte string decodes to the readable text
// beside it, and no other source holds a non-ASCII string.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console_text.h"
#include "test_support.h"

namespace {

struct Text {
    const char* name;
    std::string gbk;
    std::string readable;
};

#define PDCNN_TEXT_ROW(name, gbk, readable) {#name, std::string(gbk), std::string(readable)},
const std::vector<Text> kTexts = {PDCNN_CONSOLE_TEXTS(PDCNN_TEXT_ROW)};
#undef PDCNN_TEXT_ROW

TEST(ConsoleText, EachGbkStringDecodesToItsReadableText) {
    for (const Text& t : kTexts) {
        EXPECT_EQ(pdcnn_test::gbk_to_utf8(t.gbk), t.readable) << t.name;
        EXPECT_NE(t.gbk, t.readable) << t.name << " holds no Chinese: it does not belong in the table";
    }
}

// The source files under dir, recursively.
void sources(const std::string& dir, std::vector<std::string>& out) {
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        if (e->d_type == DT_DIR) {
            sources(path, out);
        } else if (name.size() > 2 && (name.rfind(".h") == name.size() - 2 || name.rfind(".cpp") == name.size() - 4)) {
            out.push_back(path);
        }
    }
    closedir(d);
}

// Without an execution character set option a UTF-8 literal would print as
// UTF-8: outside the table, non-ASCII text may stand only in comments.
TEST(ConsoleText, NoOtherSourceHasNonAsciiOutsideComments) {
    std::vector<std::string> files;
    sources(PDCNN_SOURCE_DIR "/src", files);
    ASSERT_FALSE(files.empty());
    for (const std::string& path : files) {
        if (path.size() >= 15 && path.compare(path.size() - 15, 15, "/console_text.h") == 0) continue;
        std::ifstream in(path, std::ios::binary);
        std::string line;
        for (int n = 1; std::getline(in, line); n++) {
            size_t first = 0;
            while (first < line.size() && static_cast<unsigned char>(line[first]) < 0x80) first++;
            if (first == line.size()) continue;
            const size_t comment = line.find("//");
            EXPECT_TRUE(comment < first) << path << ":" << n << ": non-ASCII text outside a comment; "
                                         << "put console text in src/console_text.h";
        }
    }
}

}  // namespace
