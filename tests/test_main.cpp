// The program as a whole: exit status, the closing line, and that
// command-line arguments change nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <string>

#include "test_support.h"

using pdcnn_test::gbk_to_utf8;
using pdcnn_test::ScratchDir;
using pdcnn_test::write_file;

namespace {

struct ProgramRun {
    std::string out;
    int status;
};

// Runs the program through the shell with args appended and stderr discarded, reads all of stdout
// in 64 KiB chunks, and records the exit code, or -1 when the program did not exit normally.
ProgramRun run_program(const std::string& args) {
    std::string cmd = std::string(PDCNN_EXE) + " " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ProgramRun r{"", -1};
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    // Array addresses differ from run to run, so they are masked before two runs' outputs are
    // compared byte for byte.
    r.out = std::regex_replace(r.out, std::regex("address is: 0X[0-9A-F]+"), "address is: 0X#");
    return r;
}

TEST(Program, EndsWithTheCompletionLineWhateverTheArguments) {
    ScratchDir dir;
    write_file("dataset/conv1_bias.txt", "1\n2\n");
    write_file("dataset/fc2_weight.txt", "oops\n3\n");

    ProgramRun plain = run_program("");
    EXPECT_EQ(plain.status, 0);
    std::string text = gbk_to_utf8(plain.out);
    const std::string done = "\r\n运行完成\r\n";
    ASSERT_GE(text.size(), done.size());
    EXPECT_EQ(text.substr(text.size() - done.size()), done);
    EXPECT_NE(text.find("预设里没有这个模型：[./dataset/fc1_weight.txt]\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nData数据集[split_3]不存在\r\n"), std::string::npos);

    // Each of these argument lists, including one empty argument, must give the same masked output
    // and status as the run with no arguments.
    for (const char* args : {"--help", "split_4 all data", "''"}) {
        ProgramRun other = run_program(args);
        EXPECT_EQ(other.status, 0) << args;
        EXPECT_EQ(other.out, plain.out) << args;
    }
}

}  // namespace
