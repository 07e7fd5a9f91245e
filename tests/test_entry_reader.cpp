// The fast loader against its plain twin: the entry parser against strtof
// bit for bit, and whole loads against fgets + strtof, printed bytes and
// their order included.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cnn_model.h"
#include "entry_reader.h"
#include "huge_pages.h"
#include "parallel.h"
#include "test_support.h"

using namespace pdcnn;
using namespace std::string_literals;
using pdcnn_test::ScratchDir;
using pdcnn_test::write_file;
using pdcnn_test::bits;
using pdcnn_test::from_bits;
using pdcnn_test::capture_interleaved;

namespace {

// splitmix64: small and deterministic.
struct Rng {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

double double_from(uint64_t u) {
    double d;
    std::memcpy(&d, &u, sizeof d);
    return d;
}

template <class... Args>
std::string format(const char* fmt, Args... args) {
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

// ---------------------------------------------------------------------------
// The entry parser

// Counts the entries on which parse_entry and strtof differ, keeping a few.
struct ParserCheck {
    long checked = 0, mismatches = 0;
    std::string examples;

    void operator()(std::string entry) {
        if (entry.size() > kEntryMax) entry.resize(kEntryMax);
        ++checked;
        float fast = 0, slow = 0;
        const bool fast_ok = parse_entry(entry.data(), entry.data() + entry.size(), fast);
        std::string text(entry.c_str());  // strtof sees the text up to the first NUL
        char* end = nullptr;
        slow = std::strtof(text.c_str(), &end);
        const bool slow_ok = end != text.c_str();
        if (fast_ok != slow_ok || (slow_ok && bits(fast) != bits(slow))) {
            if (++mismatches <= 10)
                examples += format("  [%s] fast %d %08x, strtof %d %08x\n", text.c_str(), fast_ok, bits(fast), slow_ok,
                                   bits(slow));
            return;
        }
        // The quick path as the block loader calls it, with the file's next
        // line in reach: when it takes the number, it takes what strtof
        // takes, to the byte.
        const std::string in_file = text + "\n-1.000000000000000000e+00\n2.5\n";
        float quick = 0;
        const size_t n = parse_plain_decimal(in_file.data(), in_file.data() + in_file.size(), quick);
        if (n == 0 || (slow_ok && n == static_cast<size_t>(end - text.c_str()) && bits(quick) == bits(slow))) return;
        if (++mismatches <= 10)
            examples += format("  [%s] quick path took %zu bytes as %08x, strtof %d: %td bytes, %08x\n", text.c_str(), n,
                               bits(quick), slow_ok, end - text.c_str(), bits(slow));
    }
};

#define EXPECT_NO_MISMATCH(check) \
    EXPECT_EQ((check).mismatches, 0) << (check).examples << "of " << (check).checked << " entries"

TEST(EntryParser, AgreesWithStrtofOnAwkwardEntries) {
    const char* entries[] = {
        // plain and signed forms, trailing text, line ends
        "0", "-0", "0.0", "-0.0", ".5", "-.5", "5.", "-5.", "1e5", "1E5", "1e+05", "1e-05", "1e", "1e+", "1e-x",
        "1.5e3abc", "2\r\n", "3\n", "7.25 8", "1..2", "1e5.3", "-", ".", "-.", "-.e1", "e5", "+", "++1", "+-1", "-+1",
        "--1", "1_000", "١",
        // blanks and '+'
        " 1.5", "\t-2", "\n3", "\v4", "\f5", "\r6", "   \n", "+.5", "+1e3", " +0x10",
        // hexadecimal, which from_chars would read as a lone 0
        "0x1p-2", "0X1.8P3", "-0x10", "0x", "0xg", "-0x", "0x.8", "00x1", "0x1p-149", "0x1p-150", "0x1.000001p0",
        // infinities and NaNs, with and without payloads
        "inf", "-inf", "INF", "Infinity", "-infinity", "infinit", "in", "nan", "-nan", "NaN", "nan(123)",
        "-nan(0x1f)", "nan()", "nan(", "nan(abc_12)", "nanx", "nan(1", "+nan",
        // out of range: from_chars refuses them, strtof gives inf or zero
        "1e39", "-1e39", "3.4028235e38", "3.40282357e38", "3.4028235677973366e38", "3.4028235677973367e38",
        "340282356779733661637539395458142568448", "340282356779733661637539395458142568447", "1e-50", "-1e-50",
        "1e-45", "7e-46", "7.006492321624085354618e-46", "7.006492321624085354619e-46", "1.401298464324817e-45",
        "1.1754943508222875e-38", "1.1754942e-38", "1e99999999999999999999", "1e-99999999999999999999",
        "0e99999999999", "-0e-99999999999", "0.000000000000000000000000000000000000000000000000000001",
        // long digit strings
        "1.00000005960464477539062500000001", "1.000000059604644775390625", "1.00000005960464477539062499999999",
        "0.1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
        "123456789012345678901234567890123456789012345678901234567890", "000000000000000000000000000000001.5",
    };
    ParserCheck check;
    for (const char* e : entries) check(e);
    // NUL bytes end the text but not the entry.
    for (const std::string& e : {"5\0junk"s, "\0 5"s, "1.5\0e3"s, "-\0" "1"s, "0\0x1"s, "1e\0" "5"s, "nan\0(1)"s}) check(e);
    EXPECT_NO_MISMATCH(check);
}

// Every printing of random floats and doubles that the files could hold.
TEST(EntryParser, AgreesWithStrtofOnRandomNumbers) {
    Rng rng{12345};
    ParserCheck check;
    for (int i = 0; i < 300000; ++i) {
        const float f = from_bits(static_cast<uint32_t>(rng.next()));
        check(format("%.9g", f));
        check(format("%.17g", static_cast<double>(f)));
        check(format("%.18e", static_cast<double>(f)));
        check(format("%a", static_cast<double>(f)));
        check(format("%.6e", static_cast<double>(f)));
        // doubles far beyond the float range and deep below it
        const double d = double_from(rng.next());
        check(format("%.17g", d));
        check(format("%.25e", d));
    }
    EXPECT_NO_MISMATCH(check);
}

// Decimals at and next to the midpoint between neighbouring floats, where
// rounding twice (through double) or a sloppy parser goes wrong.
TEST(EntryParser, AgreesWithStrtofAtHalfwayPoints) {
    Rng rng{777};
    ParserCheck check;
    auto around = [&](double m) {
        // Exact (up to kEntryMax characters), then slightly either side.
        std::string exact = format("%.100e", m);
        check(exact);
        for (int digits : {9, 12, 17, 20, 25, 40})
            check(format("%.*e", digits, m));
        check(format("%.30e", std::nextafter(m, INFINITY)));
        check(format("%.30e", std::nextafter(m, -INFINITY)));
        // savetxt's forms of the doubles a few units from the midpoint, where
        // a quick parse through double arithmetic must step aside.
        double below = m, above = m;
        for (int k = 0; k < 12; ++k) {
            below = std::nextafter(below, -INFINITY);
            above = std::nextafter(above, INFINITY);
            for (int digits : {16, 17, 18}) {
                check(format("%.*e", digits, below));
                check(format("%.*e", digits, above));
            }
        }
    };
    for (int i = 0; i < 60000; ++i) {
        const float f = from_bits(static_cast<uint32_t>(rng.next()) & 0x7fffffffu);
        if (!std::isfinite(f)) continue;
        const float up = std::nextafter(f, INFINITY);
        const double m = (static_cast<double>(f) + static_cast<double>(up)) / 2;  // exact in double
        around(rng.below(2) ? m : -m);
    }
    // The extremes: overflow threshold, the normal/subnormal border, zero.
    around((static_cast<double>(FLT_MAX) + std::ldexp(1.0, 128)) / 2);
    around(static_cast<double>(FLT_MIN));
    around(std::ldexp(1.0, -150));
    around(std::ldexp(3.0, -151));
    for (float f : {FLT_MAX, FLT_MIN, FLT_TRUE_MIN, FLT_MIN - FLT_TRUE_MIN}) {
        for (int k = -3; k <= 3; ++k) {
            const float g = from_bits(bits(f) + k);
            check(format("%.9g", g));
            check(format("%.18e", static_cast<double>(g)));
        }
    }
    EXPECT_NO_MISMATCH(check);
}

// Random digit strings of up to a whole entry, with a point and exponent
// somewhere, and random edits of number texts with the characters that
// matter to either parser.
TEST(EntryParser, AgreesWithStrtofOnLongDigitsAndMutations) {
    Rng rng{4242};
    ParserCheck check;
    for (int i = 0; i < 300000; ++i) {
        std::string s;
        if (rng.below(2)) s += '-';
        const int n = 1 + static_cast<int>(rng.below(100));
        const int point = static_cast<int>(rng.below(n + 1));
        for (int j = 0; j < n; ++j) {
            if (j == point) s += '.';
            s += static_cast<char>('0' + (rng.below(4) ? rng.below(10) : (rng.below(2) ? 0 : 9)));
        }
        if (rng.below(2)) s += format("e%d", static_cast<int>(rng.below(120)) - 60);
        check(s);
    }
    const char alphabet[] = "0123456789.-+eExXpPinfatyINFATY()_ \t\n\r\v";
    for (int i = 0; i < 300000; ++i) {
        std::string s = format(rng.below(2) ? "%.9g" : "%.18e", static_cast<double>(from_bits(rng.next())));
        const int edits = 1 + rng.below(3);
        for (int k = 0; k < edits; ++k) {
            const size_t at = rng.below(static_cast<uint32_t>(s.size() + 1));
            const char c = rng.below(16) == 0 ? '\0' : alphabet[rng.below(sizeof alphabet - 1)];
            switch (rng.below(3)) {
                case 0: s.insert(at, 1, c); break;
                case 1: if (at < s.size()) s[at] = c; break;
                default: if (at < s.size()) s.erase(at, 1); break;
            }
        }
        check(s);
    }
    EXPECT_NO_MISMATCH(check);
}

// ---------------------------------------------------------------------------
// The entry split

TEST(EntrySplit, EndsAfterANewlineOrThe110thCharacter) {
    const std::string x109(109, 'x'), x110(110, 'x');
    struct Case {
        std::string text;
        bool at_end;
        size_t length;
    } cases[] = {
        {"\n", false, 1},
        {"12\n34\n", false, 3},
        {x109 + "\n", false, 110},
        {x110 + "\n", false, 110},           // the '\n' makes an entry of its own
        {x110 + x110, false, 110},
        {"12", false, 0},                    // the file may go on
        {"12", true, 2},                     // a last entry without '\n'
        {x109, false, 0},
        {x109, true, 109},
        {std::string("1\0\n2", 4), false, 3},  // NUL is an ordinary byte here
        {"", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 12) + "... (" + std::to_string(c.text.size()) + " bytes)");
        EXPECT_EQ(entry_length(c.text.data(), c.text.size(), c.at_end), c.length);
    }
}

// ---------------------------------------------------------------------------
// Opening files

// A failed fstat leaves its status unwritten: whatever the buffer held
// before (here, what looks like a folder or a file) says nothing, and the
// error is fstat's own.
TEST(OpenForReading, AFailedFstatGivesItsOwnErrorWhateverTheStatusHeld) {
    struct Case {
        const char* what;
        int fstat_result, fstat_errno;
        mode_t mode;
        int error;
    } cases[] = {
        {"a file", 0, 0, S_IFREG | 0644, 0},
        {"a pipe", 0, 0, S_IFIFO | 0600, 0},
        {"a folder", 0, 0, S_IFDIR | 0755, EISDIR},
        {"failed, stale folder status", -1, EIO, S_IFDIR | 0755, EIO},
        {"failed, stale file status", -1, EOVERFLOW, S_IFREG | 0644, EOVERFLOW},
        {"failed, zeroed status", -1, EBADF, 0, EBADF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat st;
        std::memset(&st, 0, sizeof st);
        st.st_mode = c.mode;
        EXPECT_EQ(reading_error(c.fstat_result, c.fstat_errno, st), c.error);
    }
}

TEST(OpenForReading, AFolderIsRefusedWithEisdirAndAFileOpens) {
    ScratchDir dir;
    ASSERT_EQ(mkdir("folder", 0700), 0);
    write_file("file.txt", "1\n");
    errno = 0;
    EXPECT_EQ(open_for_reading("folder"), nullptr);
    EXPECT_EQ(errno, EISDIR);
    FILE* f = open_for_reading("file.txt");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
}

// ---------------------------------------------------------------------------
// Whole loads: fast against the scalar twin

// What a load left behind and what it echoed.
struct LoadResult {
    LoadCounts counts;
    std::vector<float> array;
    std::string echoed;  // the echo calls in order

    bool operator==(const LoadResult& o) const {
        return counts.values == o.counts.values && counts.bad_entries == o.counts.bad_entries &&
               counts.long_lines == o.counts.long_lines && counts.extra_text_lines == o.counts.extra_text_lines &&
               counts.nul_entries == o.counts.nul_entries && counts.values_beyond == o.counts.values_beyond &&
               echoed == o.echoed &&
               std::memcmp(array.data(), o.array.data(), array.size() * sizeof(float)) == 0;
    }
};

// An echo that writes down every call.
LoadEcho recording_echo(std::string& log) {
    LoadEcho echo;
    echo.context = &log;
    echo.bad_entry = [](void* c, uint32_t line, const char* text) {
        *static_cast<std::string*>(c) += "bad " + std::to_string(line) + " [" + text + "]\n";
    };
    echo.progress = [](void* c, uint32_t from, uint32_t to) {
        *static_cast<std::string*>(c) += "progress " + std::to_string(from) + " " + std::to_string(to) + "\n";
    };
    return echo;
}

// Fills r from the file at path; r.array holds the capacity, and cells that
// no value reaches keep what they held. Allocates nothing itself.
template <class Loader>
void load_into(LoadResult& r, const std::string& path, Loader loader) {
    const LoadEcho echo = recording_echo(r.echoed);
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return;
    r.counts = loader(f, r.array.data(), static_cast<uint32_t>(r.array.size()), &echo);
    std::fclose(f);
}

// The plain loader up to the capacity (its last parameter has a default).
LoadCounts scalar_loader(FILE* f, float* a, uint32_t n, const LoadEcho* e) { return load_values_scalar(f, a, n, e); }

LoadResult fresh_result(uint32_t capacity) {
    LoadResult r;
    r.array.resize(capacity);
    for (uint32_t i = 0; i < capacity; ++i) r.array[i] = -static_cast<float>(i) - 0.5f;
    return r;
}

template <class Loader>
LoadResult load(const std::string& path, uint32_t capacity, Loader loader) {
    LoadResult r = fresh_result(capacity);
    load_into(r, path, loader);
    return r;
}

// A file of the awkward things users' files hold, one kind per line.
std::string messy_file(uint64_t seed, int lines, bool final_newline) {
    Rng rng{seed};
    std::string s;
    for (int i = 0; i < lines; ++i) {
        const float f = from_bits(static_cast<uint32_t>(rng.next()));
        switch (rng.below(16)) {
            case 0: s += "\n"; break;
            case 1: s += format("%.9g\r\n", f); break;
            case 2: s += "word\n"; break;
            case 3: s += std::string("5\0junk\n", 7); break;
            case 4: s += std::string("\0\n", 2); break;
            case 5: {  // a number padded to 109 or 110 characters
                std::string t = format("%.8e", f);
                t.resize(rng.below(2) ? 109 : 110, ' ');
                s += t + "\n";
                break;
            }
            case 6: s += std::string(111, '7') + "\n"; break;  // "777..." and "7\n"
            case 7: s += std::string(250, rng.below(2) ? '1' : 'x') + "\n"; break;
            case 8: s += format(" %a\n", static_cast<double>(f)); break;
            case 9: s += rng.below(2) ? "-inf\n" : "nan(7)\n"; break;
            case 10: s += format("+%.3g\n", f); break;
            case 11: s += "1e39\n"; break;
            case 12: s += format("%.18e\r\n", static_cast<double>(f)); break;
            case 13: s += format("%.18e\n", std::ldexp(static_cast<double>(rng.next() >> 11), -60)); break;
            default: s += format("%.18e\n", static_cast<double>(f)); break;
        }
    }
    if (!final_newline) s += "12345";
    return s;
}

class LoaderTwins : public ::testing::Test {
protected:
    ScratchDir dir;
    // The fast loader at each window gives what the plain one gives; returns that.
    LoadResult expect_twins(const std::string& text, uint32_t capacity, const std::vector<size_t>& windows) {
        write_file("f.txt", text);
        const LoadResult scalar = load("f.txt", capacity, scalar_loader);
        for (size_t w : windows) {
            SCOPED_TRACE("window " + std::to_string(w));
            const LoadResult fast = load("f.txt", capacity, [w](FILE* f, float* a, uint32_t n, const LoadEcho* e) {
                return load_values_fast(f, a, n, e, w);
            });
            EXPECT_EQ(fast.counts.values, scalar.counts.values);
            EXPECT_EQ(fast.counts.bad_entries, scalar.counts.bad_entries);
            EXPECT_EQ(fast.counts.long_lines, scalar.counts.long_lines);
            EXPECT_EQ(fast.counts.extra_text_lines, scalar.counts.extra_text_lines);
            EXPECT_EQ(fast.counts.nul_entries, scalar.counts.nul_entries);
            EXPECT_EQ(fast.echoed, scalar.echoed);
            EXPECT_TRUE(fast == scalar) << "values differ; beyond " << fast.counts.values_beyond << " "
                                        << scalar.counts.values_beyond;
        }
        return scalar;
    }
};

// A window of 1 reads a single byte per block: every entry is carried over.
const std::vector<size_t> kWindows = {16, 64, 1000, kLoaderWindow};
const std::vector<size_t> kAllWindows = {1, 16, 64, 1000, kLoaderWindow};

TEST_F(LoaderTwins, MessyFilesShorterAndLongerThanTheCapacity) {
    struct Case {
        uint64_t seed;
        int lines;
        bool final_newline;
        uint32_t capacity;
        std::vector<size_t> windows = kWindows;
    } cases[] = {
        {1, 2000, true, 5000},   // the file ends first
        {2, 2000, false, 5000},  // ... on a line without '\n'
        {3, 2000, true, 700},    // the capacity is reached first
        {4, 2000, false, 1},
        {5, 40, true, 32},
        // Slices with more bad entries than they note at once.
        {6, 30000, true, 40000, {kLoaderWindow}},
        {7, 30000, false, 9000, {kLoaderWindow}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        expect_twins(messy_file(c.seed, c.lines, c.final_newline), c.capacity, c.windows);
    }
}

// Kept between loads, the memory holds the last file's text, values and
// notes: none of it may reach the next load, whatever its size.
TEST_F(LoaderTwins, KeptMemoryServesFileAfterFile) {
    keep_loader_memory(2);
    const std::string big = messy_file(99, 60000, true);
    const std::string texts[] = {big, "7\n", messy_file(7, 3000, false), big.substr(0, big.size() / 3), "", big};
    for (const std::string& text : texts) {
        SCOPED_TRACE(std::to_string(text.size()) + " bytes");
        expect_twins(text, 100000, kWindows);
        expect_twins(text, 50, {kLoaderWindow});
    }
    keep_loader_memory(0);
}

TEST_F(LoaderTwins, EdgeFiles) {
    const std::string x110(110, 'x');
    struct Case {
        const char* what;
        std::string text;
        uint32_t capacity;
        LoadCounts counts;  // what the load met
    } cases[] = {
        {"empty", "", 8, {0, 0, 0}},
        {"only bad entries", "\n\nword\n \n", 8, {0, 4, 0}},
        {"no newline at all", "42", 8, {1, 0, 0}},
        {"109 characters and a newline", "1" + std::string(108, '0') + "\n", 8, {1, 0, 0}},
        {"110 characters, no newline", "1" + std::string(109, '0'), 8, {1, 0, 1}},
        {"110 characters and a newline", "1" + std::string(109, '0') + "\n2\n", 8, {2, 1, 1}},
        {"220 characters: one long line of three entries", std::string(220, '7') + "\n", 8, {2, 1, 1}},
        {"one long line of numbers", std::string(5000, '9'), 100, {46, 0, 1}},
        {"one long line of text", std::string(5000, 'q') + "\n1\n", 100, {1, 46, 1}},
        {"CR-LF and NUL", std::string("1\r\n\r\n2\0 3\r\n\0\0\n4", 16), 8, {3, 2, 0}},
        {"values then bad entries past the capacity", "1\n2\n3\nword\n\n", 3, {3, 0, 0}},
        {"a bad entry before the capacity is reached", "1\n2\nword\n3\n", 3, {3, 1, 0}},
        {"a long line past the capacity", "1\n" + x110 + "\n", 1, {1, 0, 0}},
        {"a long line whose first entry fills the record", "1\n" + std::string(300, '2') + "\n", 2, {2, 0, 1}},
        {"long lines back to back", x110 + x110 + "\n" + x110 + "\n5", 8, {1, 5, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LoadResult r = expect_twins(c.text, c.capacity, kAllWindows);
        EXPECT_EQ(r.counts.values, c.counts.values);
        EXPECT_EQ(r.counts.bad_entries, c.counts.bad_entries);
        EXPECT_EQ(r.counts.long_lines, c.counts.long_lines);
    }
}

// What a batch learns of a file beside its values: lines with more text
// after their number (a second column), entries holding a NUL (binary
// data), and, reading to the end, the values past the capacity. Both
// loaders count the same, at every window; bad entries, long lines and
// extra text count only up to the capacity.
TEST_F(LoaderTwins, CountsExtraTextNulBytesAndValuesBeyondTheCapacity) {
    struct Case {
        const char* what;
        std::string text;
        uint32_t capacity;
        ReadTo read_to;
        uint64_t values, bad, long_lines, extra, nul, beyond;
    } cases[] = {
        {"two columns", "1.5 2.5\n-3e1,4\n0x1p3 x\n7\n", 8, ReadTo::capacity, 4, 0, 0, 3, 0, 0},
        {"blanks and CR-LF after a number are not text", "1 \t\r\n2\r\n  3  \n", 8, ReadTo::capacity, 3, 0, 0, 0, 0, 0},
        {"a long line counts its first entry only",
         "1 2 " + std::string(200, '3') + "\n" + "4" + std::string(150, ' ') + "\n", 8, ReadTo::capacity, 3, 1, 2, 1, 0, 0},
        {"text after a NUL is not seen", std::string("5\0junk\n6\n\0\n", 11), 8, ReadTo::capacity, 2, 1, 0, 0, 2, 0},
        {"stopping at the capacity", std::string("1\n2\n3 x\n\0\n", 10), 2, ReadTo::capacity, 2, 0, 0, 0, 0, 0},
        {"to the end: values and NULs beyond",
         std::string("1\n2\n3 x\nword\n\0\n4\n", 17), 2, ReadTo::end, 2, 0, 0, 0, 1, 2},
        {"to the end, the file shorter", "1\n2\n", 8, ReadTo::end, 2, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file("f.txt", c.text);
        const ReadTo read_to = c.read_to;
        const LoadResult scalar = load("f.txt", c.capacity, [read_to](FILE* f, float* a, uint32_t n, const LoadEcho* e) {
            return load_values_scalar(f, a, n, e, read_to);
        });
        EXPECT_EQ(scalar.counts.values, c.values);
        EXPECT_EQ(scalar.counts.bad_entries, c.bad);
        EXPECT_EQ(scalar.counts.long_lines, c.long_lines);
        EXPECT_EQ(scalar.counts.extra_text_lines, c.extra);
        EXPECT_EQ(scalar.counts.nul_entries, c.nul);
        EXPECT_EQ(scalar.counts.values_beyond, c.beyond);
        for (size_t w : kAllWindows) {
            SCOPED_TRACE("window " + std::to_string(w));
            const LoadResult fast = load("f.txt", c.capacity, [w, read_to](FILE* f, float* a, uint32_t n, const LoadEcho* e) {
                return load_values_fast(f, a, n, e, w, read_to);
            });
            EXPECT_TRUE(fast == scalar) << "values " << fast.counts.values << " extra " << fast.counts.extra_text_lines
                                        << " nul " << fast.counts.nul_entries << " beyond " << fast.counts.values_beyond;
        }
    }
}

// Large loads report progress at every kProgressStep values and before
// each bad entry, in the same calls from both loaders; the store draws its
// bars from them between the same error lines.
TEST_F(LoaderTwins, BigRecordsDrawTheSameBarsBetweenTheSameErrorLines) {
    struct Case {
        const char* record;
        uint32_t capacity;
        int values;
    } cases[] = {
        {"conv3_weight", 73728, 73728},  // the 100% bar 8 values before the end
        {"conv3_weight", 73728, 73000},  // ends before the 100% bar
        {"conv3_weight", 73728, 90000},  // longer than the capacity
        {"data", 1300000, 1300000},      // the data record: the 100% bar after the last value
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.values) + " values into " + c.record);
        std::string text;
        text.reserve(static_cast<size_t>(c.values) * 9);
        for (int i = 0; i < c.values; ++i) {
            text += std::to_string(i % 1000) + ".5\n";
            if (i % 7373 == 7371 || i == 0) text += "bad\n";  // right around the bar steps
        }
        const LoadResult r = expect_twins(text, c.capacity, {4096, kLoaderWindow});
        EXPECT_NE(r.echoed.find(" " + std::to_string(kProgressStep) + "\n"), std::string::npos);

        const bool data = std::strcmp(c.record, "data") == 0;
        write_file(data ? "dataset/_data/s.txt" : "dataset/conv3_weight.txt", text);
        std::string printed[2];
        for (bool scalar : {true, false}) {
            modelmym_free("all");
            model_init();
            printed[scalar] = capture_interleaved(
                [&] { data ? model_switchdata("s", scalar) : model_write(c.record, scalar); });
        }
        EXPECT_EQ(printed[0], printed[1]);
        EXPECT_NE(printed[0].find("] 0%"), std::string::npos);
        EXPECT_EQ(printed[0].find("] 100%") != std::string::npos, c.values >= static_cast<int>(c.capacity) - 8);
        modelmym_free("all");
    }
}

// A record filled early stops the reading: the rest of a long file costs
// nothing.
TEST_F(LoaderTwins, AFullRecordStopsReadingTheFile) {
    std::string text;
    while (text.size() < (size_t{12} << 20)) text += "1.25\n";
    write_file("long.txt", text);
    std::vector<float> array(32);
    FILE* f = std::fopen("long.txt", "r");
    EXPECT_EQ(load_values_fast(f, array.data(), 32, nullptr).values, 32u);
    const long read = std::ftell(f);
    std::fclose(f);
    EXPECT_LE(read, static_cast<long>(2 * kSlicesPerBlock * kLoaderWindow));
    EXPECT_EQ(array[31], 1.25f);
}

// The program's path: model_write with either loader prints the same bytes.
TEST_F(LoaderTwins, ModelWriteGivesTheSameOutputWithEitherLoader) {
    write_file("dataset/_data/s.txt", messy_file(9, 20000, false));
    std::string printed[2];
    for (bool scalar : {true, false}) {
        modelmym_free("all");
        model_init();
        printed[scalar] = capture_interleaved([scalar] { model_switchdata("s", scalar); });
    }
    EXPECT_EQ(printed[0], printed[1]);
    EXPECT_NE(printed[0].find("] 0%"), std::string::npos);
    modelmym_free("all");
}

// ---------------------------------------------------------------------------
// Under pressure

// Bytes of address space this process has mapped.
size_t address_space_in_use() {
    size_t pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%zu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Runs fn with room bytes of address space left beyond what is mapped now.
template <class Fn>
void with_room(size_t room, Fn fn) {
    rlimit old;
    getrlimit(RLIMIT_AS, &old);
    rlimit tight = old;
    tight.rlim_cur = address_space_in_use() + room;
    setrlimit(RLIMIT_AS, &tight);
    fn();
    setrlimit(RLIMIT_AS, &old);
}

// Whatever the fast loader cannot get, it does without, and the load comes
// out as the plain loader's. Each limit runs in a fresh process, which is
// killed if it hangs.
TEST(LoaderUnderPressure, ShortOfMemoryTheFastLoaderGivesThePlainResult) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScratchDir dir;
    std::string text;
    for (int i = 0; i < 600000; ++i) text += i % 9973 == 5 ? "bad\n" : std::to_string(i) + ".25\n";
    write_file("f.txt", text);
    constexpr uint32_t kCapacity = 1300000;
    for (size_t room_mib : {0, 1, 2, 4, 6, 8, 12, 16, 24}) {
        EXPECT_EXIT(
            {
                alarm(60);
                parallel_for(worker_count(), [](size_t, size_t) {});  // the helper threads exist
                const LoadResult scalar = load("f.txt", kCapacity, scalar_loader);
                LoadResult fast = fresh_result(kCapacity);
                fast.echoed.reserve(scalar.echoed.size() * 2);
                with_room(room_mib << 20, [&] {
                    load_into(fast, "f.txt", [](FILE* f, float* a, uint32_t n, const LoadEcho* e) {
                        return load_values_fast(f, a, n, e);
                    });
                });
                std::_Exit(fast == scalar && scalar.counts.values > 0 ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << room_mib << " MiB of room";
    }
}

// Resident bytes now ("VmRSS") or at the peak since reset_peak ("VmHWM").
size_t resident(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    size_t kib = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, std::strlen(field)) == 0) kib = std::strtoull(line + std::strlen(field) + 1, nullptr, 10);
    std::fclose(f);
    return kib << 10;
}

bool reset_peak() {
    std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

// A file of nothing but blank lines is all bad entries: the loader holds
// no more than a few blocks' worth of memory for them while it loads, and
// none once the load is over.
TEST(LoaderUnderPressure, BadLinesCostABoundedAmountOfMemoryReleasedAfterTheLoad) {
    ScratchDir dir;
    write_file("blank.txt", std::string(size_t{12} << 20, '\n'));
    std::vector<float> array(32);
    FILE* f = std::fopen("blank.txt", "r");
    const size_t before = resident("VmRSS");
    if (!reset_peak()) GTEST_SKIP() << "the peak resident size cannot be reset here";
    const LoadCounts c = load_values_fast(f, array.data(), 32, nullptr);
    const size_t peak = resident("VmHWM");
    const size_t after = resident("VmRSS");
    std::fclose(f);
    EXPECT_EQ(c.bad_entries, size_t{12} << 20);
    constexpr size_t kBlock = kSlicesPerBlock * kLoaderWindow;
    EXPECT_LE(peak - before, 4 * kBlock) << "while loading";
    EXPECT_LE(after - before, size_t{1} << 20) << "after the load";
}

// A recorder that streams into a named pipe: once the record is full the
// load returns, though the writer has not closed the pipe.
TEST(LoaderUnderPressure, AFullRecordFromAPipeNeedsNoEndOfFile) {
    ScratchDir dir;
    ASSERT_EQ(mkfifo("pipe", 0600), 0);
    std::string text = "bad\n";
    for (int i = 0; i < 200000; ++i) text += std::to_string(i) + ".5\n";
    for (bool scalar : {true, false}) {
        SCOPED_TRACE(scalar ? "plain" : "fast");
        std::mutex m;
        std::condition_variable cv;
        bool loaded = false, writer_gave_up = false;
        std::thread writer([&] {
            const int fd = open("pipe", O_WRONLY);
            for (size_t done = 0; fd >= 0 && done < text.size();) {
                const ssize_t n = write(fd, text.data() + done, text.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            std::unique_lock<std::mutex> lock(m);
            writer_gave_up = !cv.wait_for(lock, std::chrono::seconds(10), [&] { return loaded; });
            if (fd >= 0) close(fd);
        });
        std::vector<float> array(200000);
        FILE* f = std::fopen("pipe", "r");
        ASSERT_NE(f, nullptr);
        const LoadCounts c = scalar ? load_values_scalar(f, array.data(), 200000, nullptr)
                                    : load_values_fast(f, array.data(), 200000, nullptr);
        {
            std::lock_guard<std::mutex> lock(m);
            loaded = true;
        }
        cv.notify_all();
        writer.join();
        std::fclose(f);
        EXPECT_FALSE(writer_gave_up) << "the load waited for the writer to close";
        EXPECT_EQ(c.values, 200000u);
        EXPECT_EQ(c.bad_entries, 1u);
        EXPECT_EQ(array[199999], 199999.5f);
    }
}

// ---------------------------------------------------------------------------
// Memory

// Both kinds of huge-page buffer start on a huge page and reach their whole
// length, at sizes around the page's; a mapping starts zeroed.
TEST(HugeArrays, BuffersStartOnAHugePageAndReachTheirLength) {
    for (size_t bytes : {size_t{4}, kHugePage - 4, kHugePage, kHugePage + 4, 5 * kHugePage / 2}) {
        SCOPED_TRACE(bytes);
        auto* mapped = static_cast<unsigned char*>(map_huge(bytes));
        ASSERT_NE(mapped, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(mapped) % kHugePage, 0u);
        EXPECT_EQ(mapped[0] | mapped[bytes / 2] | mapped[bytes - 1], 0);
        mapped[bytes - 1] = 1;
        unmap_huge(mapped, bytes);
        HugeFloats floats(bytes / sizeof(float));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(floats.data()) % kHugePage, 0u);
        floats.data()[bytes / sizeof(float) - 1] = 1.0f;
    }
}

TEST(HugeArrays, BigRecordsAreAlignedZeroedAndReleasedCleanly) {
    modelmym_free("all");
    model_init();
    for (Model* m : {&fc1_weight, &data}) {
        SCOPED_TRACE(m->name);
        ASSERT_NE(m->array, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(m->array) % (size_t{2} << 20), 0u);
        for (uint32_t i = 0; i < m->maxlength; i += 4093) EXPECT_EQ(bits(m->array[i]), 0u);
        m->array[m->maxlength - 1] = 1.0f;  // the whole length is writable
    }
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(modelmym_free("data"), 1);
        ASSERT_NE(modelmym_init("data"), nullptr);
        EXPECT_EQ(data.array[data.maxlength - 1], 0.0f);
    }
    modelmym_free("all");
}

}  // namespace
