// The parameter store: registry, create/release, reports, the text loader,
// the signal-set switch and the dump.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "cnn_model.h"
#include "huge_pages.h"
#include "refuse_blocks.h"
#include "test_support.h"

using namespace pdcnn;
using pdcnn_test::capture;
using pdcnn_test::gbk_to_utf8;
using pdcnn_test::ScratchDir;
using pdcnn_test::write_file;
using pdcnn_test::bits;

namespace {

// Every test starts from a freshly initialised store inside a scratch
// working directory.
class Store : public ::testing::Test {
protected:
    // Frees every array first, then creates all records afresh, so each test sees zeroed arrays
    // and no live counts left by tests run before it.
    void SetUp() override {
        modelmym_free("all");
        model_init();
    }
    void TearDown() override { modelmym_free("all"); }
    // Created with the fixture, before SetUp, and the tests' relative dataset/ paths are written
    // inside it.
    ScratchDir dir;
};

// n newline-terminated integers counting up from first, e.g. lines(3, 10) gives 10, 11 and 12,
// each on its own line.
std::string lines(int n, int first = 0) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::to_string(first + i) + "\n";
    return s;
}

std::string mask_addresses(const std::string& s) {
    return std::regex_replace(s, std::regex("address is: 0X[0-9A-F]+"), "address is: 0X#");
}

// The text of one progress bar: CR-LF, fifty cells of which percent / 2 are '=', then the
// percentage; bar(30) has 15 '=' and 35 blanks.
std::string bar(int percent) {
    std::string b = "\r\n[";
    for (int j = 0; j < 50; ++j) b += j < percent / 2 ? '=' : ' ';
    return b + "] " + std::to_string(percent) + "%";
}

// Percentages of every progress bar in out, in the order drawn.
std::vector<int> bars_drawn(const std::string& out) {
    std::vector<int> v;
    std::regex re("\r\n\\[[= ]{50}\\] (\\d+)%");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
        v.push_back(std::stoi((*it)[1]));
    return v;
}

// ---------------------------------------------------------------------------
// Registry

TEST_F(Store, InitGivesEveryRecordItsNameCapacityShapeAndAZeroedArray) {
    // Expected capacity and shape of every record; data, which is not in the tensor table, is the
    // only one with a set name.
    struct Row {
        const char* name;
        uint32_t maxlength;
        uint8_t channel, num_kernels;
    } rows[] = {
        {"conv1_bias", 32, 0, 0},   {"conv1_weight", 288, 1, 32},   {"conv2_bias", 64, 0, 0},
        {"conv2_weight", 18432, 32, 64}, {"conv3_bias", 128, 0, 0}, {"conv3_weight", 73728, 64, 128},
        {"fc1_bias", 128, 0, 0},    {"fc1_weight", 2359296, 0, 0},  {"fc2_bias", 4, 0, 0},
        {"fc2_weight", 512, 0, 4},  {"data", 1300000, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Model* m = model(r.name);
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->name, r.name);
        EXPECT_EQ(m->maxlength, r.maxlength);
        EXPECT_EQ(m->channel, r.channel);
        EXPECT_EQ(m->num_kernels, r.num_kernels);
        EXPECT_EQ(m->realength, 0u);
        ASSERT_NE(m->array, nullptr);
        EXPECT_EQ(m->array[0], 0.0f);
        // First and last elements of each array are zero, not whatever the allocation held.
        EXPECT_EQ(m->array[r.maxlength - 1], 0.0f);
        if (m == &data)
            EXPECT_STREQ(m->dname, "data");
        else
            EXPECT_EQ(m->dname, nullptr);
    }
    EXPECT_EQ(model("conv1_bias"), &conv1_bias);
    EXPECT_EQ(model("data"), &data);
    // Lookup is exact: case, trailing blanks, the empty string, all and names outside the registry
    // all miss.
    for (const char* name : {"all", "", "Data", "conv1_bias ", "fc3_weight"}) EXPECT_EQ(model(name), nullptr) << name;
}

TEST_F(Store, CreateAndReleaseCodes) {
    float* before = data.array;
    EXPECT_EQ(modelmym_init("data"), nullptr);  // an existing array stays
    EXPECT_EQ(data.array, before);
    EXPECT_EQ(modelmym_init("nothing"), nullptr);

    // Release returns 1 only when it freed an array; a second release or an unknown name returns
    // 0.
    EXPECT_EQ(modelmym_free("data"), 1);
    EXPECT_EQ(data.array, nullptr);
    EXPECT_EQ(modelmym_free("data"), 0);
    EXPECT_EQ(modelmym_free("nothing"), 0);

    float* fresh = modelmym_init("data");
    EXPECT_NE(fresh, nullptr);
    EXPECT_EQ(data.array, fresh);

    // all releases every array and returns 2 whether or not any existed.
    EXPECT_EQ(modelmym_free("all"), 2);
    EXPECT_EQ(conv1_bias.array, nullptr);
    EXPECT_EQ(modelmym_free("all"), 2);  // also when nothing had an array
    EXPECT_EQ(modelmym_init("all"), nullptr);  // creates them, returns null
    EXPECT_NE(conv1_bias.array, nullptr);
    EXPECT_NE(data.array, nullptr);
}

TEST_F(Store, InfoReportsOneRecordAllRecordsAndReleasedOnes) {
    write_file("dataset/conv1_bias.txt", lines(5));
    capture([] { model_write("conv1_bias"); });
    // fc2_bias is released to show how a record without an array is reported.
    modelmym_free("fc2_bias");

    uint8_t rc = 0;
    auto one = capture([&] { rc = model_info("conv1_bias"); });
    EXPECT_EQ(rc, 1);
    // One record's report: name, array address (masked), capacity and the five values loaded.
    EXPECT_EQ(mask_addresses(one.out),
              "\r\nmodel.name is: conv1_bias\r\nmodel.array.address is: 0X#\r\n"
              "model.maxlength is: 32\r\nmodel.realength is: 5\r\n");

    auto released = capture([] { model_info("fc2_bias"); });
    // A released record reports address 0X0 and no live values but keeps its capacity.
    EXPECT_EQ(released.out,
              "\r\nmodel.name is: fc2_bias\r\nmodel.array.address is: 0X0\r\n"
              "model.maxlength is: 4\r\nmodel.realength is: 0\r\n");

    // all reports the ten network records in the order listed, then data, and returns 1.
    auto all = capture([&] { rc = model_info("all"); });
    EXPECT_EQ(rc, 1);
    std::regex name_re("model.name is: (\\w+)");
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(all.out.begin(), all.out.end(), name_re); it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1]);
    EXPECT_EQ(names, (std::vector<std::string>{"conv1_bias", "conv1_weight", "conv2_bias", "conv2_weight",
                                               "conv3_bias", "conv3_weight", "fc1_bias", "fc1_weight",
                                               "fc2_bias", "fc2_weight", "data"}));

    // An unknown name returns 0 and prints nothing.
    auto unknown = capture([&] { rc = model_info("Data"); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(unknown.out, "");
}

// ---------------------------------------------------------------------------
// Loader

TEST_F(Store, LoadReportsAndStoresAParameterFile) {
    write_file("dataset/fc2_bias.txt", "0.5\n-1.25\n3\n");
    uint8_t rc = 9;
    auto c = capture([&] { rc = model_write("fc2_bias"); });
    // 0 is success for model_write; failures have their own codes (4, 199 and 200 below).
    EXPECT_EQ(rc, 0);
    // The live count printed is the count before loading; three values into a capacity of four
    // draw no progress bar.
    EXPECT_EQ(gbk_to_utf8(c.out),
              "写入的模型参数名字是：fc2_bias\r\n"
              "写入模型参数数组的最大长度为：4\r\n"
              "目前数组存活的元素数量为：0"
              "\r\n正在写入模型参数'fc2_bias'，请稍后......\r\n"
              "\r\n模型参数[fc2_bias]已写入到内存中! 模型长度为 3\r\n");
    // Nothing goes to stderr when every entry parses.
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(fc2_bias.realength, 3u);
    EXPECT_EQ(fc2_bias.array[0], 0.5f);
    EXPECT_EQ(fc2_bias.array[1], -1.25f);
    EXPECT_EQ(fc2_bias.array[2], 3.0f);
    EXPECT_EQ(fc2_bias.array[3], 0.0f);  // never written: zero, not garbage
}

TEST_F(Store, EntriesParseLikeStrtofAndBadOnesAreReportedAndSkipped) {
    // Each entry is what one read of at most 110 characters gives.
    const std::string file =
        "\n"                 // blank: reported as line 1
        "   \n"              // blanks only: reported as line 1 again
        "1.5e3abc\n"         // trailing text ignored
        " -2\r\n"            // leading blank, sign, CR-LF
        "word\n"             // reported as line 3
        "0x1p-2\n"           // hexadecimal
        "-inf\n"
        "1e39\n"             // beyond the float range: +inf
        "1e-50\n"            // underflows to zero
        "+.5\n"
        "1.00000005960464477539062500000001\n"  // rounds up in single precision directly
        "nan(123)\n";
    write_file("dataset/conv1_bias.txt", file);
    auto c = capture([] { model_write("conv1_bias"); });
    // Bad entries go to stderr with the text read; the number given is one more than the values
    // stored so far, not the file line: word follows two stored values, so it is number 3.
    EXPECT_EQ(gbk_to_utf8(c.err),
              "第 1 行不是有效的浮点数: \n"
              "第 1 行不是有效的浮点数:    \n"
              "第 3 行不是有效的浮点数: word\n");
    // Twelve entries, three of them bad, leave nine values; the tenth element stays zero.
    ASSERT_EQ(conv1_bias.realength, 9u);
    const float* a = conv1_bias.array;
    EXPECT_EQ(a[0], 1500.0f);
    EXPECT_EQ(a[1], -2.0f);
    EXPECT_EQ(a[2], 0.25f);
    EXPECT_EQ(a[3], -INFINITY);
    EXPECT_EQ(a[4], INFINITY);
    // 1e-50 stores positive zero, all bits clear.
    EXPECT_EQ(bits(a[5]), 0u);
    EXPECT_EQ(a[6], 0.5f);
    EXPECT_EQ(bits(a[7]), 0x3f800001u);  // via double it would round to 1.0f
    // nan(123) parses to a NaN; only NaN-ness is checked.
    EXPECT_TRUE(std::isnan(a[8]));
    EXPECT_EQ(a[9], 0.0f);
}

TEST_F(Store, LongLinesSplitIntoEntriesOfAtMost110Characters) {
    const std::string len109 = "7" + std::string(108, ' ');         // one entry with its newline
    const std::string len110 = "8" + std::string(109, ' ');         // a second entry of just "\n"
    const std::string len111 = "9" + std::string(109, ' ') + "4";   // a second entry "4\n"
    const std::string len250 = "1." + std::string(108, '0') + "2." + std::string(108, '0') +
                               std::string(30, 'x');  // entries "1.00..", "2.00..", "xx..\n"
    ASSERT_EQ(len109.size(), 109u);
    ASSERT_EQ(len110.size(), 110u);
    ASSERT_EQ(len111.size(), 111u);
    ASSERT_EQ(len250.size(), 250u);
    // Entries are at most 110 characters, so a 109-character line with its newline is one entry,
    // while a 110-character one leaves its newline as a second, empty entry.
    write_file("dataset/conv1_bias.txt", len109 + "\n" + len110 + "\n" + len111 + "\n" + len250 + "\n");
    auto c = capture([] { model_write("conv1_bias"); });
    // The numbering rule again: the empty entry follows 7 and 8, so it is number 3; the x's follow
    // 7, 8, 9, 4, 1 and 2, so they are number 7.
    EXPECT_EQ(gbk_to_utf8(c.err),
              "第 3 行不是有效的浮点数: \n"
              "第 7 行不是有效的浮点数: " + std::string(30, 'x') + "\n");
    ASSERT_EQ(conv1_bias.realength, 6u);
    const float* a = conv1_bias.array;
    EXPECT_EQ(a[0], 7.0f);
    EXPECT_EQ(a[1], 8.0f);
    EXPECT_EQ(a[2], 9.0f);
    EXPECT_EQ(a[3], 4.0f);
    EXPECT_EQ(a[4], 1.0f);
    EXPECT_EQ(a[5], 2.0f);
}

TEST_F(Store, NulBytesEndTheEntryText) {
    // The file holds 5, a NUL, junk, a newline, a NUL, a newline, 6 and a newline; an entry's text
    // ends at its first NUL, so 5 parses, the second entry is empty, and its report stops before
    // the newline.
    write_file("dataset/conv1_bias.txt", std::string("5\0junk\n\0\n6\n", 11));
    auto c = capture([] { model_write("conv1_bias"); });
    EXPECT_EQ(gbk_to_utf8(c.err), "第 2 行不是有效的浮点数: ");
    ASSERT_EQ(conv1_bias.realength, 2u);
    EXPECT_EQ(conv1_bias.array[0], 5.0f);
    EXPECT_EQ(conv1_bias.array[1], 6.0f);
}

TEST_F(Store, LoadingStopsAtCapacityWithoutReadingFurther) {
    // 32 values fill conv1_bias; the two bad lines after them are never read, so nothing reaches
    // stderr. The last value is 100 + 31 = 131.
    write_file("dataset/conv1_bias.txt", lines(32, 100) + "not a number\nnor this\n");
    auto c = capture([] { model_write("conv1_bias"); });
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(conv1_bias.realength, 32u);
    EXPECT_EQ(conv1_bias.array[31], 131.0f);
    EXPECT_NE(gbk_to_utf8(c.out).find("模型长度为 32\r\n"), std::string::npos);
}

TEST_F(Store, ReloadingRestartsTheLiveCount) {
    // A second load prints the previous live count (20) and stores from index 0 again, leaving 30
    // values rather than 50 and 1000 as the first.
    write_file("dataset/conv1_bias.txt", lines(20));
    capture([] { model_write("conv1_bias"); });
    write_file("dataset/conv1_bias.txt", lines(30, 1000));
    auto c = capture([] { model_write("conv1_bias"); });
    EXPECT_NE(gbk_to_utf8(c.out).find("目前数组存活的元素数量为：20\r\n"), std::string::npos);
    EXPECT_EQ(conv1_bias.realength, 30u);
    EXPECT_EQ(conv1_bias.array[0], 1000.0f);
}

TEST_F(Store, ProgressBarsFollowTheTenPercentSteps) {
    // conv2_weight draws no bar even when full; conv3_weight and data draw one per ten percent
    // reached, the 100% bar only from 73720 and 1300000 values on, and a single value draws the 0%
    // bar.
    struct Case {
        const char* name;
        const char* file;
        int values;
        std::vector<int> bars;
    } cases[] = {
        {"conv2_weight", "dataset/conv2_weight.txt", 18432, {}},
        {"conv3_weight", "dataset/conv3_weight.txt", 73719, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90}},
        {"conv3_weight", "dataset/conv3_weight.txt", 73720, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
        {"conv3_weight", "dataset/conv3_weight.txt", 73728, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
        {"conv3_weight", "dataset/conv3_weight.txt", 1, {0}},
        {"s", "dataset/_data/s.txt", 1299999, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90}},
        {"s", "dataset/_data/s.txt", 1300000, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.name) + " " + std::to_string(k.values));
        std::string ones;
        for (int i = 0; i < k.values; ++i) ones += "1\n";
        write_file(k.file, ones);
        auto c = capture([&] { model_write(k.name); });
        EXPECT_EQ(bars_drawn(c.out), k.bars);
        if (!k.bars.empty()) {
            // Bars stand between the "please wait" line and the final line.
            std::string last = bar(k.bars.back()) + "\r\n";
            EXPECT_NE(c.out.find(last), std::string::npos);
        }
    }
}

TEST_F(Store, FailuresGiveTheirMessageAndCode) {
    // A directory in place of a parameter file fails like a missing file, with code 4.
    mkdir("dataset/fc2_bias.txt", 0755);  // a directory where a file should be
    // A directory in the data-set folder is not a loadable set: like an unknown name it gives 199.
    mkdir("dataset/_data/folder.txt", 0755);
    // Names other than the network records are data-set names, read from dataset/_data/ into the
    // data record, with an extra line naming the set.
    write_file("dataset/_data/data.txt", "4\n");
    struct Case {
        const char* name;
        uint8_t code;
        std::string out;
    } cases[] = {
        {"conv1_bias", 4, "预设里没有这个模型：[./dataset/conv1_bias.txt]\r\n"},
        {"fc2_bias", 4, "预设里没有这个模型：[./dataset/fc2_bias.txt]\r\n"},
        {"nothing", 199, "\r\n输入了一个无效的模型或Data数据集的名字\r\n"},
        {"folder", 199, "\r\n输入了一个无效的模型或Data数据集的名字\r\n"},
        {"data", 0,
         "写入的模型参数名字是：data\r\n写入的Data数据集是：data\r\n写入模型参数数组的最大长度为：1300000\r\n"
         "目前数组存活的元素数量为：0\r\n正在写入模型参数'data'，请稍后......\r\n" + bar(0) +
             "\r\n模型参数[data]已写入到内存中! 模型长度为 1\r\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        uint8_t rc = 0;
        auto c = capture([&] { rc = model_write(k.name); });
        EXPECT_EQ(rc, k.code);
        EXPECT_EQ(gbk_to_utf8(c.out), k.out);
    }
}

// The big arrays (fc1_weight, data) are mapped; short of memory the load
// says so with code 200 and the record stays without an array. The small
// arrays are not the module's and still load.
TEST_F(Store, AnArrayThatCannotBeMadeGivesItsMessageAndCode) {
    write_file("dataset/_data/s.txt", "4\n");
    write_file("dataset/fc1_weight.txt", "2\n");
    write_file("dataset/fc2_bias.txt", "3\n");
    // Releases every array first, so each load below must create its array and meet the refusal.
    modelmym_free("all");
    struct Case {
        const char* name;
        uint8_t code;
        const char* out;  // the output's start
    } const cases[] = {
        {"s", 200, "无法创建模型参数[data]的数组到SDRAM里\r\n"},
        {"fc1_weight", 200, "无法创建模型参数[fc1_weight]的数组到SDRAM里\r\n"},
        {"fc2_bias", 0, "写入的模型参数名字是：fc2_bias\r\n"},
    };
    {
        // While refuse is in scope, requests for blocks of kHugePage are refused and counted: two
        // here, matching the two loads that fail with 200.
        RefuseBlocks refuse(kHugePage);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            uint8_t rc = 9;
            const std::string out = gbk_to_utf8(capture([&] { rc = model_write(c.name); }).out);
            EXPECT_EQ(rc, c.code);
            EXPECT_EQ(out.substr(0, std::strlen(c.out)), c.out);
        }
        EXPECT_EQ(refuse.refused(), 2);
        EXPECT_EQ(data.array, nullptr);
        EXPECT_EQ(fc1_weight.array, nullptr);
        // fc2_bias loaded its one value despite the refusal.
        EXPECT_EQ(fc2_bias.realength, 1u);
    }
    // Once refuse is gone the same set loads.
    capture([] { EXPECT_EQ(model_write("s"), 0); });
    EXPECT_EQ(data.array[0], 4.0f);
}

TEST_F(Store, EmptyFileLoadsNothingAndSucceeds) {
    // An empty file stores nothing, yet returns 0 and reports length 0.
    write_file("dataset/conv1_bias.txt", "");
    uint8_t rc = 9;
    auto c = capture([&] { rc = model_write("conv1_bias"); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(conv1_bias.realength, 0u);
    EXPECT_NE(gbk_to_utf8(c.out).find("模型长度为 0\r\n"), std::string::npos);
}

TEST_F(Store, WriteAllLoadsTheTenNetworkRecordsAndReportsAll) {
    uint8_t rc = 0;
    auto c = capture([&] { rc = model_write("all"); });  // every file missing
    // all returns 1 even though each of the ten loads failed, and prints one missing-file line per
    // network record, in order.
    EXPECT_EQ(rc, 1);
    std::string out = gbk_to_utf8(c.out);
    std::string expected;
    for (const char* n : {"conv1_bias", "conv1_weight", "conv2_bias", "conv2_weight", "conv3_bias", "conv3_weight",
                          "fc1_bias", "fc1_weight", "fc2_bias", "fc2_weight"})
        expected += std::string("预设里没有这个模型：[./dataset/") + n + ".txt]\r\n";
    ASSERT_GE(out.size(), expected.size());
    EXPECT_EQ(out.substr(0, expected.size()), expected);
    // After the loads it reports all eleven records, data included, each with no live values.
    std::regex report("\r\nmodel.name is: \\w+\r\nmodel.array.address is: 0X[0-9A-F]+\r\n"
                      "model.maxlength is: \\d+\r\nmodel.realength is: 0\r\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), report), std::sregex_iterator()), 11);
}

// ---------------------------------------------------------------------------
// Switch

TEST_F(Store, SwitchReportsTheNewSet) {
    write_file("dataset/_data/s.txt", "1\n2\n3\n");
    uint8_t rc = 0;
    auto c = capture([&] { rc = model_switchdata("s"); });
    // Switching returns 1 on success, unlike model_write's 0.
    EXPECT_EQ(rc, 1);
    // The switch loads the set into data, then reports the set name's length and the path's
    // length, one more than the 21 characters of ./dataset/_data/s.txt.
    EXPECT_EQ(gbk_to_utf8(c.out),
              "写入的模型参数名字是：data\r\n写入的Data数据集是：s\r\n写入模型参数数组的最大长度为：1300000\r\n"
              "目前数组存活的元素数量为：0\r\n正在写入模型参数's'，请稍后......\r\n" + bar(0) +
                  "\r\n模型参数[s]已写入到内存中! 模型长度为 3\r\n"
                  "Data数据集[s]切换成功！\r\n"
                  "data_name的长度为：1\r\n_path的长度为：22\r\n_path为：./dataset/_data/s.txt\r\n");
    EXPECT_STREQ(data.dname, "s");
    EXPECT_EQ(data.realength, 3u);
    EXPECT_EQ(data.array[2], 3.0f);
}

TEST_F(Store, SwitchToAMissingSetReleasesTheSignal) {
    write_file("dataset/_data/s.txt", "1\n");
    capture([] { model_switchdata("s"); });
    uint8_t rc = 1;
    // A missing set returns 0 and leaves data with no array and no values, reported as address
    // 0X0.
    auto c = capture([&] { rc = model_switchdata("gone"); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(gbk_to_utf8(c.out), "\r\nData数据集[gone]不存在\r\n");
    EXPECT_EQ(data.array, nullptr);
    EXPECT_EQ(data.realength, 0u);
    auto info = capture([] { model_info("data"); });
    EXPECT_NE(info.out.find("address is: 0X0\r\n"), std::string::npos);
}

TEST_F(Store, SwitchToANetworkNameReloadsThatRecord) {
    write_file("dataset/_data/fc2_bias.txt", "1\n");
    write_file("dataset/fc2_bias.txt", "5\n6\n7\n8\n");
    uint8_t rc = 0;
    // A network record's name reloads that record from dataset/fc2_bias.txt (four values, not the
    // set file's one), releases data's array, and still counts as a successful switch.
    auto c = capture([&] { rc = model_switchdata("fc2_bias"); });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(data.array, nullptr);
    EXPECT_EQ(fc2_bias.realength, 4u);
    EXPECT_EQ(fc2_bias.array[3], 8.0f);
    EXPECT_NE(gbk_to_utf8(c.out).find("Data数据集[fc2_bias]切换成功！\r\n"), std::string::npos);
}

TEST_F(Store, SwitchToAllFailsAfterReloadingTheNetwork) {
    write_file("dataset/_data/all.txt", "1\n");
    uint8_t rc = 1;
    // all reloads the network and reports every record, data among them, then fails with 0 and no
    // data array.
    auto c = capture([&] { rc = model_switchdata("all"); });
    EXPECT_EQ(rc, 0);
    std::string out = gbk_to_utf8(c.out);
    const std::string fail = "Data数据集[all]切换失败！！\r\n";
    ASSERT_GE(out.size(), fail.size());
    EXPECT_EQ(out.substr(out.size() - fail.size()), fail);
    EXPECT_NE(out.find("model.name is: data\r\n"), std::string::npos);
    EXPECT_EQ(data.array, nullptr);
}

TEST_F(Store, LongSetNamesFitAndTheStoreKeepsItsOwnCopy) {
    // 300 bytes: more than an 8-bit length can hold.
    std::string dirname(200, 'a');
    // A subdirectory plus 99 characters; the path is 16 + 300 + 4 = 320 characters, reported as
    // 321 by the rule shown in SwitchReportsTheNewSet.
    std::string name = dirname + "/" + std::string(99, 'b');
    ASSERT_EQ(name.size(), 300u);
    mkdir(("dataset/_data/" + dirname).c_str(), 0755);
    write_file("dataset/_data/" + name + ".txt", "2.5\n");

    std::string caller = name;
    uint8_t rc = 0;
    auto c = capture([&] { rc = model_switchdata(caller.c_str()); });
    EXPECT_EQ(rc, 1);
    EXPECT_NE(gbk_to_utf8(c.out).find("data_name的长度为：300\r\n_path的长度为：321\r\n_path为：./dataset/_data/" +
                                     name + ".txt\r\n"),
              std::string::npos);
    caller.assign(caller.size(), 'z');  // the caller reuses its buffer
    // The store's name is unchanged, so the switch kept its own copy of the name.
    EXPECT_EQ(std::string(data.dname), name);
    EXPECT_EQ(data.array[0], 2.5f);

    // Loading the held set again by its own name is safe.
    rc = 9;
    // Passes the store's own dname back in; the load must leave the held name intact.
    capture([&] { rc = model_write(data.dname); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::string(data.dname), name);
}

// ---------------------------------------------------------------------------
// Dump

std::vector<std::string> dumped(const char* name, uint32_t start, uint32_t end, uint32_t gap, uint8_t* rc) {
    auto c = capture([&] { *rc = model_read(name, start, end, gap); });
    std::vector<std::string> v;
    std::regex re("\r\n(\\w+_floatArray\\[\\d+\\]: [-0-9.]+)");
    for (auto it = std::sregex_iterator(c.out.begin(), c.out.end(), re); it != std::sregex_iterator(); ++it)
        v.push_back((*it)[1]);
    if (*rc == 1) {
        EXPECT_EQ(c.out.substr(c.out.size() - 2), "\r\n");
    } else if (std::strcmp(name, "all") != 0) {
        EXPECT_EQ(c.out, "");  // a refusal prints nothing
    }
    return v;
}

// Expected lines for conv1_bias loaded by lines(): each value equals its index and prints with six
// decimals.
std::vector<std::string> elements(std::initializer_list<int> idx) {
    std::vector<std::string> v;
    for (int i : idx) v.push_back("conv1_bias_floatArray[" + std::to_string(i) + "]: " + std::to_string(i) + ".000000");
    return v;
}

TEST_F(Store, DumpCoversTheRangeWithItsStride) {
    // The end index is inclusive (0..10 by 5 prints 10); an end past the loaded count, 0..0,
    // nothing loaded, a zero stride or a reversed range is refused with 0; where a step lands on
    // the loaded count, the last loaded element is printed instead, as in 30, 31, 31.
    struct Case {
        int loaded;
        uint32_t start, end, gap;
        uint8_t rc;
        std::vector<std::string> printed;
    } cases[] = {
        {20, 0, 10, 3, 1, elements({0, 3, 6, 9})},
        {20, 0, 10, 5, 1, elements({0, 5, 10})},
        {20, 0, 10, 1, 1, elements({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10})},
        {20, 0, 10, 11, 1, elements({0, 11})},
        {20, 7, 7, 1, 1, elements({7})},
        {20, 0, 0, 1, 0, {}},
        {20, 0, 21, 1, 0, {}},
        {11, 0, 10, 11, 1, elements({0, 10})},
        {32, 30, 32, 1, 1, elements({30, 31, 31})},
        {32, 0, 32, 4, 1, elements({0, 4, 8, 12, 16, 20, 24, 28, 31})},
        {0, 0, 1, 1, 0, {}},
        {20, 0, 10, 0, 0, {}},   // no stride: refused
        {20, 10, 5, 1, 0, {}},   // reversed range: refused
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.loaded) + ": " + std::to_string(k.start) + ".." + std::to_string(k.end) +
                     " by " + std::to_string(k.gap));
        write_file("dataset/conv1_bias.txt", lines(k.loaded));
        // Each case starts from a newly created array holding only its own values.
        modelmym_free("conv1_bias");
        capture([] { model_write("conv1_bias"); });
        uint8_t rc = 9;
        EXPECT_EQ(dumped("conv1_bias", k.start, k.end, k.gap, &rc), k.printed);
        EXPECT_EQ(rc, k.rc);
    }
}

TEST_F(Store, DumpAllVisitsLoadedRecordsInOrder) {
    write_file("dataset/conv1_bias.txt", lines(3));
    write_file("dataset/fc2_bias.txt", lines(3, 10));
    capture([] { model_write("conv1_bias"); model_write("fc2_bias"); });
    uint8_t rc = 9;
    // all dumps indices 1..2 of each loaded record in registry order yet returns 0; an unknown
    // name prints nothing and also returns 0.
    std::vector<std::string> printed = dumped("all", 1, 2, 1, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(printed, (std::vector<std::string>{"conv1_bias_floatArray[1]: 1.000000", "conv1_bias_floatArray[2]: 2.000000",
                                                 "fc2_bias_floatArray[1]: 11.000000", "fc2_bias_floatArray[2]: 12.000000"}));
    EXPECT_EQ(dumped("nothing", 0, 1, 1, &rc), std::vector<std::string>{});
    EXPECT_EQ(rc, 0);
}

}  // namespace
