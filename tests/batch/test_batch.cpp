// pdcnn-batch's parts: .npy reading and writing, reading recordings, the
// strict model load, the table's formatting, the image picture, and a set
// of recordings classified on several threads.
#include <gtest/gtest.h>
#include <png.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <array>
#include <functional>
#include <iterator>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "classify_file.h"
#include "classify_set.h"
#include "network.h"
#include "image_png.h"
#include "model_files.h"
#include "npy.h"
#include "ood_file.h"
#include "recording.h"
#include "table.h"
#include "test_support.h"

using namespace pdcnn;
using pdcnn_test::bits;
using pdcnn_test::ScratchDir;
using pdcnn_test::write_file;

namespace {

// A .npy file as numpy writes it: magic, version, header, then raw bytes.
std::string npy_bytes(const std::string& dict, const std::string& payload, int major = 1) {
    // The header text starts as the dictionary and is padded below so that the whole preamble,
    // magic through newline, ends on a multiple of 64 bytes, the alignment the .npy format asks
    // for.
    std::string header = dict;
    // The fixed preamble before the header: 6 magic bytes, 2 version bytes, then a 2-byte length
    // for version 1 or a 4-byte length for later versions, so 10 or 12. Example: a 70-character
    // dictionary with prefix 10 gives 10 + 70 + 1 = 81, so 47 spaces are added and the preamble
    // ends at byte 128.
    const size_t prefix = major == 1 ? 10 : 12;
    while ((prefix + header.size() + 1) % 64) header += ' ';
    // The newline is counted in the padding condition above, so the header ends at the 64-byte
    // boundary.
    header += '\n';
    // The magic prefix every .npy file starts with; the reader refuses files without it.
    std::string s = "\x93NUMPY";
    // Major version byte; a minor version of 0 follows. Other majors are written as given, which
    // lets a case write an unknown version.
    s += static_cast<char>(major);
    s += '\0';
    // The length counts only the padded header text, not the preamble.
    const size_t n = header.size();
    // Header length, little-endian, low byte first, then the second byte.
    s += static_cast<char>(n & 0xFF);
    s += static_cast<char>((n >> 8) & 0xFF);
    // Versions above 1 use a 4-byte length; the upper two bytes are written as zero, so this
    // helper only makes headers shorter than 65536 bytes.
    if (major != 1) s += std::string(2, '\0');
    return s + header + payload;
}

// The dictionary in numpy's own layout, trailing ", }" included. The shape and order texts go in
// unchecked, so a case can pass a malformed shape such as "(3,".
std::string dict(const std::string& descr, const std::string& shape, const char* order = "False") {
    return "{'descr': '" + descr + "', 'fortran_order': " + order + ", 'shape': " + shape + ", }";
}

// The elements' bytes as they sit in memory; with big_endian each sizeof(T)-byte group is
// reversed. The cases pair false with '<' descriptors and true with '>'.
template <class T>
std::string raw(const std::vector<T>& v, bool big_endian) {
    std::string s(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
    if (big_endian)
        for (size_t i = 0; i < s.size(); i += sizeof(T)) std::reverse(s.begin() + i, s.begin() + i + sizeof(T));
    return s;
}

}  // namespace

// ---- .npy ------------------------------------------------------------------

TEST(NpyHeader, RejectsWhatIsNotAOneDimensionalFloatArray) {
    // Each case pairs a file's bytes with a fragment that must appear in the parser's error
    // message, so the wording around the fragment may change freely.
    struct Case {
        std::string file;
        const char* reason;
    } cases[] = {
        {"plain text\n1.0\n2.0\n", "not a .npy file"},
        {npy_bytes(dict("<f4", "(3,)"), "").replace(6, 1, "\x07"), "version 7.0"},
        {npy_bytes("{'descr': '<f4', 'shape': (3,), }", ""), "lacks descr, fortran_order or shape"},
        {npy_bytes("['<f4', 3]", ""), "no dictionary"},
        {npy_bytes(dict("<f4", "(3,"), ""), "'shape' entry"},
        {npy_bytes(dict("<i8", "(3,)"), ""), "dtype '<i8' is not float32 or float64"},
        {npy_bytes(dict("<f2", "(3,)"), ""), "dtype '<f2'"},
        {npy_bytes(dict("<f4", "(3, 4)"), ""), "shape (3, 4) has 2 dimensions"},
        {npy_bytes(dict("<f4", "()"), ""), "shape () has 0 dimensions"},
        {npy_bytes(dict("<f4", "(3,)", "True"), ""), "Fortran order"},
        {npy_bytes(dict("<f4", "(3,)"), "").substr(0, 30), "the file ends inside it"},
    };
    // Every case must fail, and the error must name the reason; a parse that fails for another
    // reason makes the second check fail.
    for (const Case& c : cases) {
        NpyHeader h;
        std::string error;
        // parse_npy_header reads from a byte buffer and its size, not from a file, so a cut-off
        // header can be handed over as a short substring.
        EXPECT_FALSE(parse_npy_header(c.file.data(), c.file.size(), h, error)) << c.reason;
        EXPECT_NE(error.find(c.reason), std::string::npos) << "got: " << error;
    }
}

// Each of the four descriptors, under both header versions, must give bit-identical floats.
TEST(NpyRead, BothWidthsAndByteOrdersGiveTheFloatsTheTextWouldGive) {
    // Doubles between two floats round to the nearest; halfway to even.
    const std::vector<double> d = {1.0, -2.5, 0.1, 1.0 + std::ldexp(1.0, -24), 1.0 + 3 * std::ldexp(1.0, -25),
                                   1e300, -1e-300, std::numeric_limits<double>::quiet_NaN()};
    // The expected floats: entries 0 and 1 come from the text round trip, the others are set
    // exactly below because to_string keeps only six decimals.
    std::vector<float> f;
    for (double x : d) f.push_back(std::strtof(std::to_string(x).c_str(), nullptr));
    f[2] = 0.1f;
    // 1 + 2^-24 is exactly halfway between 1 and the next float 1 + 2^-23; ties go to the even
    // mantissa, which is 1.0.
    f[3] = 1.0f;                            // halfway: to even
    // 1 + 3 * 2^-25 is 1 + 1.5 * 2^-24, past the halfway point, so it rounds up to 1 + 2^-23.
    f[4] = 1.0f + std::ldexp(1.0f, -23);    // above halfway: up
    // 1e300 is beyond float range, so it becomes infinity; -1e-300 is below the smallest subnormal
    // and becomes negative zero.
    f[5] = std::numeric_limits<float>::infinity();
    f[6] = -0.0f;
    f[7] = std::numeric_limits<float>::quiet_NaN();
    ScratchDir dir;
    for (const char* descr : {"<f4", ">f4", "<f8", ">f8"}) {
        const bool big = descr[0] == '>';
        // Float32 files carry the expected floats themselves, float64 files carry the doubles,
        // which the reader must narrow to the same floats.
        const std::string payload = descr[2] == '4' ? raw(f, big) : raw(d, big);
        for (int major : {1, 2}) {
            write_file("r.npy", npy_bytes(dict(descr, "(8,)"), payload, major));
            // Capacity 10 for 8 values; the two extra slots hold 7.0 so a write past the values
            // shows.
            std::vector<float> got(10, 7.0f);
            std::string error;
            FILE* fp = std::fopen("r.npy", "rb");
            // read_npy_floats returns the number of values stored, 8 here, bounded by the capacity
            // of 10.
            EXPECT_EQ(read_npy_floats(fp, got.data(), 10, error), 8) << descr << error;
            std::fclose(fp);
            // Compared by bits so that NaN matches NaN and negative zero is told apart from
            // positive zero.
            for (size_t i = 0; i < 8; ++i) EXPECT_EQ(bits(got[i]), bits(f[i])) << descr << " index " << i;
            EXPECT_EQ(got[8], 7.0f) << "nothing written past the values";
        }
    }
}

// The capacity caps the read: five values in the file, room for three, and only the first three
// are stored and counted.
TEST(NpyRead, KeepsTheCapacityAndRefusesAShortFile) {
    ScratchDir dir;
    const std::vector<float> v = {1, 2, 3, 4, 5};
    write_file("long.npy", npy_bytes(dict("<f4", "(5,)"), raw(v, false)));
    std::vector<float> got(3);
    std::string error;
    FILE* fp = std::fopen("long.npy", "rb");
    EXPECT_EQ(read_npy_floats(fp, got.data(), 3, error), 3);
    std::fclose(fp);
    EXPECT_EQ(got, (std::vector<float>{1, 2, 3}));

    // The header promises 6 values but only 5 floats, 20 bytes, follow; the read returns -1
    // instead of a partial count.
    write_file("short.npy", npy_bytes(dict("<f4", "(6,)"), raw(v, false)));
    std::vector<float> big(10);
    fp = std::fopen("short.npy", "rb");
    EXPECT_EQ(read_npy_floats(fp, big.data(), 10, error), -1);
    std::fclose(fp);
    EXPECT_NE(error.find("holds 20 bytes of data, its header promises 6 values of 4 bytes"), std::string::npos)
        << error;
}

// The matrix holds -2, -0.5, 1, 2.5, 4 and 5.5 in row-major order, 2 rows of 3.
TEST(NpyWrite, WritesAMatrixNumpyReadsBack) {
    ScratchDir dir;
    std::vector<float> m(6);
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<float>(i) * 1.5f - 2.0f;
    ASSERT_TRUE(write_npy_matrix("m.npy", m.data(), 2, 3));
    // The written file is read back whole as bytes, so the checks below see the header exactly as
    // written.
    const std::string s = pdcnn_test::slurp_fd(fileno(std::fopen("m.npy", "rb")));
    // The header ends after the 10-byte preamble plus the little-endian length stored in bytes 8
    // and 9.
    const size_t header_end = 10 + static_cast<unsigned char>(s[8]) + 256 * static_cast<unsigned char>(s[9]);
    EXPECT_EQ(s.compare(0, 8, std::string("\x93NUMPY\x01\x00", 8)), 0);
    // The writer pads like numpy, to a 64-byte boundary ending in a newline.
    EXPECT_EQ(header_end % 64, 0u);
    EXPECT_EQ(s[header_end - 1], '\n');
    EXPECT_NE(s.find("'descr': '<f4', 'fortran_order': False, 'shape': (2, 3)"), std::string::npos);
    // Six float32 values follow the header, 24 bytes, and nothing after them.
    ASSERT_EQ(s.size(), header_end + m.size() * 4);
    EXPECT_EQ(std::memcmp(s.data() + header_end, m.data(), m.size() * 4), 0);
    // The reader's header parser takes the writer's header (as a 2-D array).
    NpyHeader h;
    std::string error;
    // The reader only takes 1-D arrays, so a 2-D file fails; its error naming the shape shows the
    // header was parsed up to the shape check.
    EXPECT_FALSE(parse_npy_header(s.data(), s.size(), h, error));
    EXPECT_NE(error.find("shape (2, 3) has 2 dimensions"), std::string::npos) << error;
}

// ---- Recordings --------------------------------------------------------------

TEST(Recording, TextFollowsTheEntryRulesAndZeroFillsTheRest) {
    // Text recordings take one number from the start of each line; lines without one are counted,
    // and the rest of the signal is zero.
    ScratchDir dir;
    // A 2-D array saved without ravel(): lines of 150 characters.
    const std::string long_line = "1.5" + std::string(107, ' ') + "2.5" + std::string(37, ' ') + "\n";
    // Lines: "  7" with CRLF gives 7, "word" and the empty line count as the two bad lines, "-2e3
    // tail" gives -2000 with its tail ignored, then 1.5 and 2.5, and the hexadecimal 0x1p-3 gives
    // 0.125.
    write_file("r.txt", "  7\r\nword\n\n-2e3 tail\n" + long_line + "0x1p-3\n");
    // Filled with 9 so that the zero fill after the five samples is visible.
    std::vector<float> signal(kSignalLength, 9.0f);
    const RecordingRead r = read_recording("r.txt", signal.data());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.text);
    EXPECT_EQ(r.samples, 5u);
    EXPECT_EQ(r.bad_lines, 2u);
    EXPECT_EQ(r.long_lines, 1u);
    EXPECT_EQ(std::vector<float>(signal.begin(), signal.begin() + 6),
              (std::vector<float>{7.0f, -2000.0f, 1.5f, 2.5f, 0.125f, 0.0f}));
    // Every sample past the read ones must be positive zero bit for bit, not merely compare equal
    // to zero.
    for (uint32_t i = 5; i < kSignalLength; ++i) ASSERT_EQ(bits(signal[i]), 0u) << i;
}

// Every kind of refused input must produce its own error text and a signal of zeros, never one
// partly read.
TEST(Recording, BadInputIsTheRecordingsErrorAndLeavesAZeroSignal) {
    ScratchDir dir;
    std::string garbage = "12\n";
    // 600 bytes of a repeating arithmetic pattern after one valid line, so the file starts like
    // text and turns binary.
    for (int i = 0; i < 600; ++i) garbage += static_cast<char>((i * 37) & 0xFF);
    write_file("empty.txt", "");
    write_file("garbage.txt", garbage);
    write_file("words.txt", "abc\n\n  \n");
    write_file("data.csv", "1\n2\n");
    write_file("noext", "1\n");
    write_file("empty.npy", npy_bytes(dict("<f4", "(0,)"), ""));
    write_file("ints.npy", npy_bytes(dict("<i4", "(1,)"), "\1\0\0\0"));
    // A folder whose name has a recording's extension, refused as a folder rather than opened.
    mkdir("folder.txt", 0755);
    // Device files behind symlinks with recording extensions; /dev/zero would never end if read,
    // so it must be refused before reading.
    symlink("/dev/zero", "zero.npy");
    symlink("/dev/null", "null.txt");
    // Two values and three lines without a number; more bad lines than values refuses the file.
    std::string sparse = "1\n2\n";
    for (int i = 0; i < 3; ++i) sparse += "#\n";
    write_file("sparse.txt", sparse);
    // 20000 newlines with the first four bytes made "1\n2\n", then three NUL bytes at the very
    // end, so the binary check must reach the file's tail.
    write_file("nul_late.txt", std::string(20000, '\n').replace(0, 4, "1\n2\n") + std::string(3, '\0'));
    struct Case {
        const char* path;
        const char* reason;
    } cases[] = {
        {"empty.txt", "empty file"},
        {"garbage.txt", "binary data in a text recording"},
        {"words.txt", "no numbers in the file"},
        {"data.csv", "unknown extension '.csv'"},
        {"noext", "no file extension"},
        {"missing.txt", "No such file or directory"},
        {"empty.npy", "the array is empty"},
        {"ints.npy", "dtype '<i4'"},
        {"folder.txt", "is a folder"},
        {"zero.npy", "not a regular file"},
        {"null.txt", "not a regular file"},
        {"sparse.txt", "3 lines without a number outnumber the 2 values read"},
        {"nul_late.txt", "binary data in a text recording"},
    };
    // One buffer serves all cases and starts at 9, so each failure must zero it again, checked at
    // both ends.
    std::vector<float> signal(kSignalLength, 9.0f);
    for (const Case& c : cases) {
        const RecordingRead r = read_recording(c.path, signal.data());
        EXPECT_FALSE(r.ok) << c.path;
        EXPECT_NE(r.error.find(c.reason), std::string::npos) << c.path << ": " << r.error;
        EXPECT_EQ(signal[0], 0.0f) << c.path;
        EXPECT_EQ(signal[kSignalLength - 1], 0.0f) << c.path;
    }
}

// A text recording that is shortened, or written on, between its opening
// and the end of its read is refused, not classified on what was read.
TEST(Recording, ATextFileThatChangesSizeWhileReadIsRefused) {
    // 5000 lines alternating "-2.25" and "1.5", 25000 bytes, large enough that the three changes
    // below change its size.
    ScratchDir dir;
    std::string text;
    for (int i = 0; i < 5000; ++i) text += i % 2 ? "1.5\n" : "-2.25\n";
    // The three changes made after opening and before reading: truncating to a third, replacing
    // the path by rename with a file twice as long, and appending one line.
    const std::function<void()> changes[] = {
        [&] { ASSERT_EQ(truncate("r.txt", static_cast<off_t>(text.size() / 3)), 0); },
        [&] { write_file("more.txt", text + text); ASSERT_EQ(rename("more.txt", "r.txt"), 0); },  // a new file: the old one read
        [&] { FILE* f = std::fopen("r.txt", "ab"); ASSERT_TRUE(f); std::fputs("3\n", f); std::fclose(f); },
    };
    std::vector<float> signal(kSignalLength);
    for (size_t k = 0; k < std::size(changes); ++k) {
        write_file("r.txt", text);
        std::string error;
        // open_input records the size at opening; the read compares against it.
        const InputFile in = open_input("r.txt", error);
        ASSERT_GE(in.fd, 0) << error;
        // The change runs between open and read, the window the size check guards.
        changes[k]();
        const RecordingRead r = read_opened_recording(in, ".txt", signal.data());
        // After a rename the descriptor still refers to the old file, whose size is unchanged, so
        // only the rename case is read successfully.
        EXPECT_EQ(r.ok, k == 1) << k << ": " << r.error;  // a file replaced by rename is not the one open
        if (k != 1) {
            EXPECT_NE(r.error.find("the file changed size while it was read"), std::string::npos) << r.error;
        }
    }
}

// Only a regular file, possibly reached through a symlink, yields a descriptor, and a FIFO with no
// writer must be refused rather than waited on.
TEST(Recording, OpenInputTakesOnlyRegularFilesAndNeverBlocks) {
    ScratchDir dir;
    write_file("r.txt", "1\n");
    mkfifo("fifo.txt", 0644);
    mkdir("folder.txt", 0755);
    symlink("/dev/zero", "zero.txt");
    // A symlink to a regular file is followed and opened like the file itself.
    symlink("r.txt", "link.txt");
    const struct {
        std::string path;
        const char* reason;  // nullptr: opened
    } cases[] = {{"r.txt", nullptr},
                 {"link.txt", nullptr},
                 {"fifo.txt", "not a regular file"},
                 {"zero.txt", "not a regular file"},
                 {"folder.txt", "is a folder"},
                 {std::string("r.txt\0.x", 9), "the path holds a NUL byte"},
                 {"missing.txt", "No such file or directory"}};
    for (const auto& c : cases) {
        std::string error;
        const InputFile in = open_input(c.path, error);
        EXPECT_EQ(in.fd >= 0, c.reason == nullptr) << c.path;
        // An opened file reports its size, 2 bytes for "1\n", and the caller owns and closes the
        // descriptor.
        if (in.fd >= 0) {
            EXPECT_EQ(in.size, 2u);
            close(in.fd);
        } else {
            EXPECT_NE(error.find(c.reason), std::string::npos) << c.path << ": " << error;
        }
    }
}

TEST(Recording, TakesTxtAndNpyInAnyCase) {
    // The extension is matched without regard to case and only at the end of the last path
    // component: dir.txt/c and a.txt.gz are refused.
    for (const char* name : {"a.txt", "b.NPY", "dir.x/c.Txt"}) EXPECT_TRUE(is_recording_name(name)) << name;
    for (const char* name : {"a.csv", "txt", "dir.txt/c", "a.txt.gz"}) EXPECT_FALSE(is_recording_name(name)) << name;
}

// Only a little-endian float32 file holding at least kSignalLength values, with none missing, and
// not open for writing elsewhere, is mapped; its mapped values must equal what the copying read
// gives.
TEST(Recording, OnlyAWholePlainFloat32NpyIsMappedAndItReadsAsTheCopy) {
    ScratchDir dir;
    std::vector<float> values(kSignalLength + 3);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 1000) - 0.25f;
    // The whole signal, plus a 1000-value prefix and a float64 copy, for the cases that must not
    // be mapped.
    const std::vector<float> whole(values.begin(), values.begin() + kSignalLength);
    const std::vector<float> short_one(values.begin(), values.begin() + 1000);
    const std::vector<double> wide(whole.begin(), whole.end());
    const std::string n = "(" + std::to_string(kSignalLength) + ",)";
    write_file("whole.npy", npy_bytes(dict("<f4", n), raw(whole, false)));
    // long.npy has 3 extra values and a version 2 header and is still mapped, so extra values and
    // a 12-byte preamble are allowed.
    write_file("long.npy", npy_bytes(dict("<f4", "(" + std::to_string(values.size()) + ",)"), raw(values, false), 2));
    write_file("short.npy", npy_bytes(dict("<f4", "(1000,)"), raw(short_one, false)));
    write_file("wide.npy", npy_bytes(dict("<f8", n), raw(wide, false)));
    write_file("big.npy", npy_bytes(dict(">f4", n), raw(whole, true)));
    // cut.npy's header promises kSignalLength + 3 values but only kSignalLength follow, so the
    // file is shorter than its header says.
    write_file("cut.npy", npy_bytes(dict("<f4", "(" + std::to_string(values.size()) + ",)"), raw(whole, false)));
    // A text file larger than a float32 file of the signal, with a newline at index 1, so size
    // alone cannot make it mappable.
    write_file("whole.txt", std::string(kSignalLength * 4 + 100, '1').replace(1, 1, "\n"));
    write_file("written.npy", npy_bytes(dict("<f4", n), raw(whole, false)));
    // Kept open for writing through the whole loop so written.npy is refused while the writer is
    // live, and closed only after the loop.
    FILE* writer = std::fopen("written.npy", "r+b");  // open for writing elsewhere: no lease
    ASSERT_NE(writer, nullptr);
    const struct {
        const char* path;
        bool mapped;
    } cases[] = {{"whole.npy", true},  {"long.npy", true},   {"short.npy", false}, {"wide.npy", false},
                 {"big.npy", false},   {"cut.npy", false},   {"whole.txt", false}, {"written.npy", false},
                 {"missing.npy", false}};
    std::vector<float> copy(kSignalLength);
    for (const auto& c : cases) {
        MappedRecording m;
        RecordingRead r;
        // A sentinel: a refused map must leave the result record untouched, error text included.
        r.error = "untouched";
        // map_recording returns whether it mapped; when it does not, values() stays null.
        ASSERT_EQ(map_recording(c.path, m, r), c.mapped) << c.path;
        if (!c.mapped) {
            EXPECT_EQ(m.values(), nullptr) << c.path;
            EXPECT_EQ(r.error, "untouched") << c.path;
            continue;
        }
        // The copying read of the same file gives the reference the mapped values and counts must
        // equal.
        const RecordingRead read = read_recording(c.path, copy.data());
        ASSERT_TRUE(read.ok) << c.path;
        // A mapped read is marked ok and counted and is not a text read, like the copy's result.
        EXPECT_TRUE(r.ok && r.counted && !r.text) << c.path;
        EXPECT_EQ(r.samples, read.samples) << c.path;
        EXPECT_EQ(r.used, read.used) << c.path;
        EXPECT_EQ(std::memcmp(m.values(), copy.data(), kSignalLength * sizeof(float)), 0) << c.path;
    }
    std::fclose(writer);
}

// ---- The strict model load -----------------------------------------------------

namespace {

// Writes all ten parameter files under dir, each tensor in full, value i
// being i % 7.
void write_model(const std::string& dir) {
    // One text file per tensor in kTensors, named after the tensor, every value on its own line.
    mkdir(dir.c_str(), 0755);
    for (const TensorShape& t : kTensors) {
        std::string text;
        // Each value i % 7 is one digit and a newline, so two characters per value.
        text.reserve(t.count() * 2);
        for (uint32_t i = 0; i < t.count(); ++i) text += std::to_string(i % 7) + "\n";
        write_file(dir + "/" + t.name + ".txt", text);
    }
}

}  // namespace

// Lines without a number are skipped and reported once per file on standard error, while standard
// output stays empty.
TEST(ModelFiles, LoadsEveryTensorInFullAndReportsBadLinesOncePerFile) {
    ScratchDir dir;
    write_model("m");
    // x, y and the blank line are the three bad lines; 1, 2, 3 and 4 fill fc2_bias, since the load
    // succeeds.
    write_file("m/fc2_bias.txt", "x\n1\ny\n2\n3\n\n4\n");
    std::string error;
    std::optional<Network> net;
    // Standard output and error are captured while the load runs, so its messages can be compared
    // exactly.
    const auto c = pdcnn_test::capture([&] { net = load_model_files("m/", error); });
    ASSERT_TRUE(net) << error;
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "pdcnn-batch: model file m/fc2_bias.txt: 3 lines without a number (skipped)\n");
    const uint32_t fc1_count = kTensors[kFc1Weight].count();
    // The last value of the largest tensor checks that its file was read to the end.
    EXPECT_EQ(net->tensor(kFc1Weight)[fc1_count - 1], static_cast<float>((fc1_count - 1) % 7));
    EXPECT_EQ(std::vector<float>(net->tensor(kFc2Bias), net->tensor(kFc2Bias) + 4), (std::vector<float>{1, 2, 3, 4}));
}

TEST(ModelFiles, AMissingOrShortFileStopsTheLoadNamingIt) {
    ScratchDir dir;
    write_model("m");
    std::string error;
    // A short conv2_weight file: 64 × 32 × 3 × 3 = 18432 values are needed, and the error gives
    // the shape and that count.
    write_file("m/conv2_weight.txt", "1\n2\n");
    EXPECT_FALSE(load_model_files("m", error).has_value());
    EXPECT_EQ(error, "model file m/conv2_weight.txt holds 2 values; conv2_weight [64][32][3][3] needs 18432");
    // With conv2_weight still short, the error now names conv1_bias, so conv1_bias is read before
    // conv2_weight and the load stops at the first bad file.
    std::remove("m/conv1_bias.txt");
    EXPECT_FALSE(load_model_files("m", error).has_value());
    EXPECT_EQ(error, "model file m/conv1_bias.txt cannot be read: No such file or directory");
    // A folder in a file's place gives the system's reason text, like a missing file.
    mkdir("m/conv1_bias.txt", 0755);
    EXPECT_FALSE(load_model_files("m", error).has_value());
    EXPECT_EQ(error, "model file m/conv1_bias.txt cannot be read: Is a directory");
}

// Another tensor's file in a tensor's place (conv1_weight.txt copied as
// conv1_bias.txt) fills the tensor and goes on: too long is as wrong as
// too short.
TEST(ModelFiles, AFileLongerThanItsTensorStopsTheLoad) {
    ScratchDir dir;
    write_model("m");
    std::string error;
    std::string text;
    // 288 lines of "0.5", far more than conv1_bias's 32 values.
    for (int i = 0; i < 288; ++i) text += "0.5\n";
    write_file("m/conv1_bias.txt", text);
    EXPECT_FALSE(load_model_files("m", error).has_value());
    EXPECT_EQ(error, "model file m/conv1_bias.txt holds 288 values; conv1_bias [32] needs 32");
    // The first 32 lines, each 4 bytes, then two blank lines; blank lines after the last value do
    // not count as extra values.
    write_file("m/conv1_bias.txt", text.substr(0, 32 * 4) + "\n\n");  // blank lines after it are fine
    EXPECT_TRUE(load_model_files("m", error).has_value()) << error;
}

// ---- The table -------------------------------------------------------------------

TEST(Table, FloatsReadBackToTheSameFloat32) {
    // Zero of both signs, the smallest subnormal, the smallest normal and the largest finite float
    // must all print as text that strtof reads back to the same bits.
    const float cases[] = {0.0f, -0.0f, 1.0f / 3.0f, 55.660725f, 1e-45f, 1.17549435e-38f, 3.40282347e38f,
                           -123456789.0f, 0.1f};
    for (float v : cases) {
        const std::string s = format_float(v);
        EXPECT_EQ(bits(std::strtof(s.c_str(), nullptr)), bits(v)) << s;
    }
    // NaN prints as "nan" whatever its sign bit; infinity keeps its sign.
    EXPECT_EQ(format_float(std::numeric_limits<float>::quiet_NaN()), "nan");
    EXPECT_EQ(format_float(-std::numeric_limits<float>::quiet_NaN()), "nan");
    EXPECT_EQ(format_float(-std::numeric_limits<float>::infinity()), "-inf");
}

// CSV quotes a field only for a comma, a quote or a line break, doubling quotes inside; JSON
// always quotes and escapes backslashes, quotes and controls, passes valid UTF-8 unchanged, and
// turns each invalid byte, as \xff and a lone \xc3 show, into U+FFFD.
TEST(Table, QuotesCsvAndEscapesJson) {
    struct Case {
        std::string in, csv, json;
    } cases[] = {
        {"plain/path.txt", "plain/path.txt", "\"plain/path.txt\""},
        {"with space.txt", "with space.txt", "\"with space.txt\""},
        {"a,b.txt", "\"a,b.txt\"", "\"a,b.txt\""},
        {"say \"hi\".txt", "\"say \"\"hi\"\".txt\"", "\"say \\\"hi\\\".txt\""},
        {"line\nbreak\r.txt", "\"line\nbreak\r.txt\"", "\"line\\nbreak\\r.txt\""},
        {"back\\slash\t\x01.txt", "back\\slash\t\x01.txt", "\"back\\\\slash\\t\\u0001.txt\""},
        {"données/日本.txt", "données/日本.txt", "\"données/日本.txt\""},
        {"bad\xff\xc3(.txt", "bad\xff\xc3(.txt", "\"bad\\ufffd\\ufffd(.txt\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(csv_field(c.in), c.csv);
        EXPECT_EQ(json_string(c.in), c.json);
    }
}

TEST(Table, RowsLeaveEmptyWhatDoesNotApply) {
    // A classified text recording with a discharge: every column is filled, std is NaN and prints
    // as nan in CSV and NaN in JSON.
    ResultRow discharge;
    discharge.path = "a b.txt";
    discharge.read = discharge.text = true;
    discharge.samples = 1300000;
    discharge.bad_lines = 2;
    discharge.long_lines = 1;
    discharge.value[0] = 1.5f;
    discharge.value[1] = 0.25f;
    discharge.value[2] = std::numeric_limits<float>::quiet_NaN();
    discharge.discharge = true;
    discharge.confidence = 55.5f;
    discharge.scores[0] = 1;
    discharge.scores[1] = -2;
    discharge.scores[2] = 0.5f;
    discharge.scores[3] = 3;
    discharge.label = 3;
    discharge.extra_text_lines = 4;
    // Copied from the first row, then made a float file without a discharge: the text counts,
    // confidence, scores, label and OOD columns go empty.
    ResultRow quiet = discharge;
    quiet.path = "q.npy";
    quiet.text = false;
    quiet.discharge = false;
    quiet.samples = 1300005;
    quiet.nonfinite_samples = 1;
    // The note holds a comma, so the CSV field below is quoted.
    quiet.note = "the first 1300000 of 1300005 values used, really";
    ResultRow failed;
    failed.path = "x.csv";
    failed.error = "unknown extension '.csv', really";
    // A row that was counted but not read: samples and the three text counts print as 0 and 3,
    // while the values read from a signal stay empty.
    ResultRow words;  // read, but no numbers: its counts
    words.path = "w.txt";
    words.counted = words.text = true;
    words.bad_lines = 3;
    words.error = "no numbers in the file";
    // The path has an invalid byte and a backslash: CSV writes them as escaped text, JSON writes
    // U+FFFD in path and adds path_bytes with the escapes.
    ResultRow not_utf8;  // CSV escapes the bytes; JSON adds them, escaped
    not_utf8.path = "b\xffx\\.npy";
    not_utf8.error = "gone";
    // label 3, top 3, margin 2: max(0 - 3, -2 - 2) = -3, not above 0: not flagged
    apply_ood(OodFit{{9, 9, 9, 0}, {9, 9, 9, -2}}, discharge);

    // For the first row apply_ood gives -3: top limit 0 minus top score 3 is -3, margin limit -2
    // minus lead 2 (3 over runner-up 1) is -4, the larger is -3, not above 0, so ood_flag is 0.
    struct Case {
        const ResultRow& row;
        const char* csv;
        const char* json;
    } cases[] = {
        {discharge, "a b.txt,1300000,2,1,4,0,1.5,0.25,nan,1,55.5,1,-2,0.5,3,3,,,-3,0\n",
         "{\"path\": \"a b.txt\", \"samples\": 1300000, \"bad_lines\": 2, \"long_lines\": 1, "
         "\"extra_text_lines\": 4, \"nonfinite_samples\": 0, \"max\": 1.5, "
         "\"mean\": 0.25, \"std\": NaN, \"discharge\": true, \"confidence\": 55.5, \"score0\": 1, "
         "\"score1\": -2, \"score2\": 0.5, \"score3\": 3, \"label\": 3, \"note\": null, \"error\": null, "
         "\"ood_score\": -3, \"ood_flag\": false}\n"},
        {quiet, "q.npy,1300005,,,,1,1.5,0.25,nan,0,,,,,,,\"the first 1300000 of 1300005 values used, really\",,,\n",
         "{\"path\": \"q.npy\", \"samples\": 1300005, \"bad_lines\": null, \"long_lines\": null, "
         "\"extra_text_lines\": null, \"nonfinite_samples\": 1, \"max\": 1.5, "
         "\"mean\": 0.25, \"std\": NaN, \"discharge\": false, \"confidence\": null, \"score0\": null, "
         "\"score1\": null, \"score2\": null, \"score3\": null, \"label\": null, "
         "\"note\": \"the first 1300000 of 1300005 values used, really\", \"error\": null, \"ood_score\": null, "
         "\"ood_flag\": null}\n"},
        {failed, "x.csv,,,,,,,,,,,,,,,,,\"unknown extension '.csv', really\",,\n",
         "{\"path\": \"x.csv\", \"samples\": null, \"bad_lines\": null, \"long_lines\": null, "
         "\"extra_text_lines\": null, \"nonfinite_samples\": null, \"max\": null, "
         "\"mean\": null, \"std\": null, \"discharge\": null, \"confidence\": null, \"score0\": null, "
         "\"score1\": null, \"score2\": null, \"score3\": null, \"label\": null, \"note\": null, "
         "\"error\": \"unknown extension '.csv', really\", \"ood_score\": null, \"ood_flag\": null}\n"},
        {words, "w.txt,0,3,0,0,,,,,,,,,,,,,no numbers in the file,,\n",
         "{\"path\": \"w.txt\", \"samples\": 0, \"bad_lines\": 3, \"long_lines\": 0, "
         "\"extra_text_lines\": 0, \"nonfinite_samples\": null, \"max\": null, "
         "\"mean\": null, \"std\": null, \"discharge\": null, \"confidence\": null, \"score0\": null, "
         "\"score1\": null, \"score2\": null, \"score3\": null, \"label\": null, \"note\": null, "
         "\"error\": \"no numbers in the file\", \"ood_score\": null, \"ood_flag\": null}\n"},
        {not_utf8, "b\\xffx\\\\.npy,,,,,,,,,,,,,,,,,gone,,\n",  // CSV stays UTF-8: the bytes escaped
         "{\"path\": \"b\\ufffdx\\\\.npy\", \"path_bytes\": \"b\\\\xffx\\\\\\\\.npy\", \"samples\": null, "
         "\"bad_lines\": null, \"long_lines\": null, "
         "\"extra_text_lines\": null, \"nonfinite_samples\": null, \"max\": null, "
         "\"mean\": null, \"std\": null, \"discharge\": null, \"confidence\": null, \"score0\": null, "
         "\"score1\": null, \"score2\": null, \"score3\": null, \"label\": null, \"note\": null, "
         "\"error\": \"gone\", \"ood_score\": null, \"ood_flag\": null}\n"},
    };
    // Each row is written in both formats to its own temporary file and compared with the text
    // expected.
    for (const Case& c : cases) {
        for (TableFormat format : {TableFormat::csv, TableFormat::jsonl}) {
            FILE* f = std::tmpfile();
            write_table_row(f, format, c.row);
            // Flushed so the bytes reach the file before it is read through its descriptor.
            std::fflush(f);
            EXPECT_EQ(pdcnn_test::slurp_fd(fileno(f)), format == TableFormat::csv ? c.csv : c.json);
            std::fclose(f);
        }
    }
    // The CSV header is the column line; the JSON lines header writes nothing, so the file holds
    // only the CSV line.
    FILE* f = std::tmpfile();
    write_table_header(f, TableFormat::csv);
    write_table_header(f, TableFormat::jsonl);
    std::fflush(f);
    EXPECT_EQ(pdcnn_test::slurp_fd(fileno(f)),
              "path,samples,bad_lines,long_lines,extra_text_lines,nonfinite_samples,max,mean,std,discharge,"
              "confidence,score0,score1,score2,score3,label,note,error,ood_score,ood_flag\n");
    std::fclose(f);
}

// The out-of-distribution score: how far the top score or its lead over the
// runner-up falls below the limits of the row's label, flagged above 0 (NaN
// always), only for a classified recording with a discharge.
TEST(Table, OodScoreIsTheShortfallBelowTheLabelsLimits) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const OodFit fit{{4.5f, -4.0f, 6.0f, 3.0f}, {2.0f, 1.5f, 3.25f, 0.5f}};
    // Worked case, all scores below -100 with label 0: the top score is the largest, -200, not the
    // label's; 4.5 - (-200) = 204.5, and the lead of 50 gives 2 - 50 = -48, so the score is 204.5.
    struct Case {
        float scores[4];
        uint8_t label;
        bool discharge;
        bool ood;
        float score;
        bool flag;
    } cases[] = {
        {{1.5f, -2.0f, 7.25f, 0.0f}, 2, true, true, -1.25f, false},  // well ahead: max(6 - 7.25, 3.25 - 5.75)
        {{1.5f, -2.0f, 7.25f, 5.0f}, 2, true, true, 1.0f, true},     // torn: 3.25 - 2.25
        {{1.5f, -2.0f, 6.0f, 2.75f}, 2, true, true, 0.0f, false},    // at both limits: not above
        {{-9.0f, -8.5f, -12.0f, -30.0f}, 1, true, true, 4.5f, true}, // nothing excited: -4 - -8.5
        {{-300.0f, -200.0f, -250.0f, -400.0f}, 0, true, true, 204.5f, true},  // all below -100: label 0's limits
        {{2.0f, 9.0f, 9.0f, 0.0f}, 2, true, true, 3.25f, true},      // a tie at the top: no lead
        {{-9.0f, nan, -12.0f, -30.0f}, 0, true, true, nan, true},
        {{nan, -8.5f, -12.0f, -30.0f}, 1, true, true, nan, true},
        {{1.0f, 2.0f, 3.0f, 4.0f}, 3, false, false, 0.0f, false},  // no discharge: empty fields
    };
    // Rows not marked read and with a discharge get no score at all, left empty as the last case
    // shows.
    for (const Case& c : cases) {
        ResultRow row;
        row.read = true;
        row.discharge = c.discharge;
        row.label = c.label;
        std::copy(c.scores, c.scores + 4, row.scores);
        // apply_ood sets ood, ood_score and ood_flag from the fit and the row's scores and label.
        apply_ood(fit, row);
        EXPECT_EQ(row.ood, c.ood);
        if (!c.ood) continue;
        // NaN cannot compare equal, so a NaN expectation is checked with isnan; a NaN score is
        // flagged in both NaN cases.
        EXPECT_TRUE(std::isnan(c.score) ? std::isnan(row.ood_score) : row.ood_score == c.score) << row.ood_score;
        EXPECT_EQ(row.ood_flag, c.flag) << c.scores[0] << " " << c.scores[2];
    }
}

// A label that is not the largest score (every score below -100, where the
// program's rule gives 0) says so; pdcnn.forward.label_note words it alike.
TEST(Table, LabelNoteOnlyWhenTheLabelIsNotTheLargestScore) {
    // The note appears only when every score is below -100 and the highest score is not class 0,
    // naming the class of the highest score.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float scores[4];
        uint8_t label;
        const char* note;
    } cases[] = {
        {{-150, -120, -130, -140}, 0,
         "every class score is below -100, so the label is 0 by the program's rule, not 1 of the highest score"},
        {{-150, -130, -130, -120}, 0,
         "every class score is below -100, so the label is 0 by the program's rule, not 3 of the highest score"},
        {{-110, -120, -130, -140}, 0, ""},  // label 0 is the largest: no contradiction
        {{-150, -50, -130, -140}, 1, ""},   // a score above -100: the label is the largest
        {{-150, nan, -130, -140}, 0, ""},   // NaN is not below -100
    };
    // In the tie case -130 appears twice, but the highest is -120 at index 3, which the note
    // names.
    for (const auto& c : cases) EXPECT_EQ(label_note(c.scores, c.label), c.note) << c.scores[1];
}

// ood.txt: none is no score; format 3 gives its limits; anything else is
// refused in words naming the file, what it holds and the command that
// refits it.
TEST(Table, OodFileIsReadOrRefused) {
    // A missing ood.txt is no fit and no error: the empty error tells it apart from a refused
    // file.
    pdcnn_test::ScratchDir scratch;
    const std::string dir = scratch.path() + "/dataset";
    std::string error;
    EXPECT_FALSE(read_ood_file(dir, error).has_value());
    EXPECT_EQ(error, "");
    // Eight limits: the four top-score limits, then the four margin limits.
    const std::string limits = "4.5\n-4.25\n6\n3\n2\n1.5\n3.25\n0.5\n";
    const struct {
        std::string text;
        const char* message;  // empty: read
    } cases[] = {
        {"3\n4\n" + limits + "0.005\n2000\n", ""},
        {"1\n128\n4\n1.81\n0.5\n", "format 1 (a distance of the 128 hidden values to the class centres)"},
        {"2\n4\n-4.25\n0.005\n1000\n", "format 2 (one threshold on the top class score for all classes)"},
        {"4\n4\n" + limits + "0.005\n2000\n", "is not an OOD file of format 3"},
        {"3\n4\n" + limits + "0.005\n", "holds 12 numbers"},
        {"3\n4\n" + limits + "0.005\n2000\n7\n", "holds 12 numbers"},
        {"3\n4\nnan\n" + limits.substr(4) + "0.005\n2000\n", "limits that are not NaN"},
    };
    for (const auto& c : cases) {
        pdcnn_test::write_file(dir + "/ood.txt", c.text);
        const std::optional<OodFit> fit = read_ood_file(dir, error);
        // An empty message marks the one case that must be read.
        if (*c.message == 0) {
            ASSERT_TRUE(fit.has_value()) << error;
            // top_limit[1] is the second number of the limits, margin_limit[3] the eighth.
            EXPECT_EQ(fit->top_limit[1], -4.25f);
            EXPECT_EQ(fit->margin_limit[3], 0.5f);
        } else {
            EXPECT_FALSE(fit.has_value()) << c.text;
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
            // Every refusal names the file and the command that refits it, besides what is wrong.
            EXPECT_NE(error.find(dir + "/ood.txt"), std::string::npos) << error;
            EXPECT_NE(error.find("python3 -m pdcnn.ood fit --model " + dir), std::string::npos) << error;
        }
    }
}

// A file's size drives the counts: 4.4 GB of blank lines are 4.4 billion
// lines without a number, more than 32 bits hold.
TEST(Table, CountsPastTwoToThe32nd) {
    // 4400000000 is above 2^32 = 4294967296, and 2^33 = 8589934592, so both counts need 64 bits to
    // print unchanged.
    ResultRow row;
    row.path = "blank.txt";
    row.counted = row.read = row.text = true;
    row.bad_lines = 4400000000u;
    row.long_lines = uint64_t{1} << 33;
    FILE* f = std::tmpfile();
    write_table_row(f, TableFormat::csv, row);
    std::fflush(f);
    const std::string csv = pdcnn_test::slurp_fd(fileno(f));
    std::fclose(f);
    EXPECT_NE(csv.find(",4400000000,8589934592,"), std::string::npos) << csv;
}

// ---- The picture -----------------------------------------------------------------

TEST(ImagePng, AmplitudeUpwardTimeRightCountsOnALogScale) {
    // Rows of the image are magnitude bins and columns time bins, as the comments below say; the
    // picture draws each cell as a square of kCellPixels pixels.
    std::vector<float> image(kImageSide * kImageSide, 0.0f);
    image[99 * kImageSide + 0] = 1000.0f;  // largest magnitudes, first time bin
    image[0 * kImageSide + 99] = 1.0f;     // smallest magnitudes, last time bin
    image[50 * kImageSide + 50] = 31.0f;   // log scale: about half way
    const std::vector<uint8_t> px = image_pixels(image.data());
    // The RGB bytes of the pixel at column x and row y of the picture, 3 bytes per pixel, rows top
    // to bottom.
    auto at = [&](uint32_t x, uint32_t y) { return px.data() + (size_t{y} * kPictureSide + x) * 3; };
    // Image row 0 is drawn at the bottom, so row 99 lands in the top pixel row and magnitude grows
    // upward.
    auto cell = [&](uint32_t row, uint32_t col) {  // the centre pixel of a cell
        return at(col * kCellPixels + kCellPixels / 2, (kImageSide - 1 - row) * kCellPixels + kCellPixels / 2);
    };
    // The cell with the largest count, 1000, gets the colour at the top of the scale.
    EXPECT_EQ(std::vector<uint8_t>(cell(99, 0), cell(99, 0) + 3), (std::vector<uint8_t>{253, 231, 37}));
    // The top-left pixel belongs to row 99, column 0, confirming the orientation.
    EXPECT_EQ(std::vector<uint8_t>(at(0, 0), at(0, 0) + 3), (std::vector<uint8_t>{253, 231, 37}));
    // The bottom-right pixel belongs to row 0, column 99.
    EXPECT_EQ(std::vector<uint8_t>(at(kPictureSide - 1, kPictureSide - 1), at(kPictureSide - 1, kPictureSide - 1) + 3),
              std::vector<uint8_t>(cell(0, 99), cell(0, 99) + 3));
    // A count of 1 is the smallest non-empty count and must stay visible.
    EXPECT_NE(cell(0, 99)[0] + cell(0, 99)[1] + cell(0, 99)[2], 0) << "a count of 1 is not black";
    EXPECT_EQ(cell(50, 51)[0] + cell(50, 51)[1] + cell(50, 51)[2], 0) << "an empty cell is black";
    // 31 + 1 = 32 and 1000 + 1 = 1001: ln 32 ≈ 3.47 over ln 1001 ≈ 6.91 is about 0.50, placing
    // count 31 near the middle of the scale.
    EXPECT_EQ(std::vector<uint8_t>(cell(50, 50), cell(50, 50) + 3), (std::vector<uint8_t>{33, 144, 141}))
        << "log(32)/log(1001) is close to one half";
}

// The PNG file decoded by libpng must give exactly the pixels image_pixels makes, and a path that
// cannot be written must fail with a message.
TEST(ImagePng, WritesAPngLibpngReadsBackAndReportsAFailure) {
    ScratchDir dir;
    std::vector<float> image(kImageSide * kImageSide, 0.0f);
    // Counts 0 to 12 repeating, so the picture has many colours to survive the round trip.
    for (uint32_t i = 0; i < image.size(); ++i) image[i] = static_cast<float>(i % 13);
    std::string error;
    ASSERT_TRUE(write_image_png("i.png", image.data(), error)) << error;
    // libpng's simplified reading interface needs the struct zeroed and its version set before
    // use.
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&png, "i.png")) << png.message;
    EXPECT_EQ(png.width, kPictureSide);
    EXPECT_EQ(png.height, kPictureSide);
    // Asking for RGB gives 3 bytes per pixel, the layout image_pixels returns.
    png.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> back(PNG_IMAGE_SIZE(png));
    ASSERT_TRUE(png_image_finish_read(&png, nullptr, back.data(), 0, nullptr));
    EXPECT_EQ(back, image_pixels(image.data()));

    // The folder does not exist, so the write fails and fills error.
    EXPECT_FALSE(write_image_png("no/such/folder/i.png", image.data(), error));
    EXPECT_FALSE(error.empty());
}

// ---- A set of recordings on several threads -------------------------------------

namespace {

// Ten random tensors of the table's sizes, scaled so that a spiky
// signal's activations live through every layer.
Network random_network(uint32_t seed) {
    // Seeded so that every run draws the same network.
    std::mt19937 rng(seed);
    const float scales[kTensorCount] = {0.1f, 0.002f, 0.1f, 0.08f, 0.1f, 0.06f, 0.1f, 0.01f, 0.1f, 0.2f};
    std::array<std::vector<float>, kTensorCount> t;
    std::array<const float*, kTensorCount> data;
    std::array<size_t, kTensorCount> lengths;
    // Each tensor has its table size, values drawn from a normal distribution with that tensor's
    // scale.
    for (size_t i = 0; i < kTensorCount; i++) {
        std::normal_distribution<float> normal(0.0f, scales[i]);
        t[i].resize(kTensors[i].count());
        for (float& v : t[i]) v = normal(rng);
        data[i] = t[i].data();
        lengths[i] = t[i].size();
    }
    return Network::from_arrays(data, lengths);
}

// Every cell of a row as text, numbers by their bits: equal rows, equal text.
std::string row_text(const FileResult& r) {
    // Absent cells print as "-", numbers as their bits, flags and counts as integers, so two rows
    // give the same text only when every cell matches exactly.
    std::string s;
    for (const Cell& c : row_cells(r.row))
        s += std::string(c.column) + "=" +
             (!c.present ? "-" : c.kind == Cell::Kind::text ? c.text
                               : c.kind == Cell::Kind::number ? std::to_string(bits(c.number))
                                                              : std::to_string(c.kind == Cell::Kind::flag ? c.flag : c.count)) +
             " ";
    // The image size and content hash are appended, so a result differing only in its picture or
    // hash also differs here.
    return s + "image " + std::to_string(r.image.size()) + " hash " + r.content_hash;
}

}  // namespace

// Files of each kind, values of each width and length, and failures, in
// sets split every way: each result is the one-by-one result of its
// recording, handed over once, in the order given.
TEST(ClassifySet, GivesTheOneByOneRowsInOrderHoweverTheSetIsSplit) {
    ScratchDir dir;
    const Network net = random_network(7);
    std::vector<float> spikes(kSignalLength, 0.0f), noise(40000);
    // Zeros with a spike every 50000 samples, of height 3 plus i % 7, 26 spikes in 1300000
    // samples.
    for (size_t i = 0; i < spikes.size(); i += 50000) spikes[i] = 3.0f + static_cast<float>(i % 7);
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 0.01f);
    for (float& v : noise) v = normal(rng);
    const std::vector<double> wide(spikes.begin(), spikes.end());
    write_file("spikes.npy", npy_bytes(dict("<f4", "(1300000,)"), raw(spikes, false)));
    std::string text;
    // Every 400th sample as text, 3000 lines; each 125th line holds a spike value.
    for (size_t i = 0; i < 3000; ++i) text += std::to_string(spikes[i * 400]) + "\n";
    write_file("short.txt", text);
    std::vector<SetRecording> set;
    // An entry with only a path is read from that file; an entry with values is classified from
    // memory, as floats or doubles.
    auto file = [&](const std::string& path) { set.emplace_back(); set.back().path = path; };
    auto values = [&](const void* v, size_t n, bool is_double) {
        set.emplace_back();
        set.back().values = v, set.back().n = n, set.back().is_double = is_double;
    };
    // Two identical rounds of eight entries each: three files, one missing, four in-memory arrays
    // of different width and length, and one entry carrying an error from the start, 16 entries in
    // all.
    for (int round = 0; round < 2; ++round) {
        file("spikes.npy"), file("short.txt"), file("missing.npy");
        values(spikes.data(), spikes.size(), false), values(wide.data(), wide.size(), true);
        values(noise.data(), noise.size(), false), values(spikes.data(), 1000, false);
        set.emplace_back(), set.back().path = "listed", set.back().error = "no such folder";
    }
    // Entries 0, 3, 6, 9, 12 and 15 ask for a picture.
    for (size_t i = 0; i < set.size(); i += 3) set[i].want_image = true;
    std::vector<std::string> want;
    std::vector<float> buffer(kSignalLength);
    // The expected rows come from classifying each entry alone, in order, with the matching
    // single-recording call.
    for (const SetRecording& r : set) {
        Options options = default_options();
        options.image_ahead = false, options.want_image = r.want_image;
        FileResult d = !r.error.empty() ? FileResult{}
                       : r.values       ? classify_values(net, r, options)
                                        : classify_file(net, r.path, buffer.data(), r.want_image, 0, true);
        // An entry with an error gets an otherwise empty row holding only its path and error.
        if (!r.error.empty()) d.row.path = r.path, d.row.error = r.error;
        want.push_back(row_text(d));
    }
    // The spiky recording must be classified with a discharge and get its picture, so the
    // comparison covers a full row.
    ASSERT_NE(want[0].find("discharge=1"), std::string::npos) << want[0];
    ASSERT_NE(want[0].find("image 10000"), std::string::npos) << want[0];
    for (size_t threads : {1, 2, 3, 16}) {
        std::vector<size_t> order;
        std::vector<std::string> got;
        // Each result is handed to the callback with its index; returning true asks for the next.
        EXPECT_TRUE(classify_set(net, set, SetOptions{threads, true, false}, [&](size_t i, FileResult& r) {
            order.push_back(i);
            got.push_back(row_text(r));
            return true;
        }));
        std::vector<size_t> in_order(set.size());
        std::iota(in_order.begin(), in_order.end(), 0);
        // Indexes arrive once each, in set order, even when later recordings finish first on other
        // threads.
        EXPECT_EQ(order, in_order) << threads << " threads";
        EXPECT_EQ(got, want) << threads << " threads";
    }
    size_t calls = 0;
    // The callback returns false at index 4, after indexes 0 to 3 returned true, so it is called
    // five times and classify_set returns false.
    EXPECT_FALSE(classify_set(net, set, SetOptions{2, false, false}, [&](size_t i, FileResult&) {
        ++calls;
        return i < 4;
    })) << "a take that says stop ends the set";
    EXPECT_EQ(calls, 5u);
}
