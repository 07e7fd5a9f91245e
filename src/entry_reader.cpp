// The text loader: entries and their fast parse, the plain fgets + strtof
// loop, and the fast form that reads a file as blocks of entries parsed on
// all cores.
#include "entry_reader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "huge_pages.h"
#include "parallel.h"
#include "fp_rules.h"

namespace pdcnn {

// ---------------------------------------------------------------------------
// Memory

// The loads' memory kept for the next loads, when a program asks for it.
namespace {

struct KeptMemory {
    char* memory = nullptr;
    size_t size = 0;  // as mapped
};

std::mutex g_kept_lock;
std::vector<KeptMemory> g_kept;  // [loads that may run at once], or none

// The smallest kept mapping of at least `size` bytes, or none.
KeptMemory take_kept_memory(size_t size) {
    std::lock_guard<std::mutex> lock(g_kept_lock);
    KeptMemory* best = nullptr;
    for (KeptMemory& k : g_kept)
        if (k.memory && k.size >= size && (!best || k.size < best->size)) best = &k;
    if (!best) return {};
    const KeptMemory found = *best;
    *best = {};
    return found;
}

// Keeps a load's mapping for the next load in place of a smaller one (a
// small file's), or unmaps it.
void give_back_memory(KeptMemory m) {
    {
        std::lock_guard<std::mutex> lock(g_kept_lock);
        if (!g_kept.empty()) {
            auto smallest = std::min_element(g_kept.begin(), g_kept.end(),
                                             [](const KeptMemory& a, const KeptMemory& b) { return a.size < b.size; });
            if (smallest->size < m.size) std::swap(*smallest, m);
        }
    }
    if (m.memory) unmap_huge(m.memory, m.size);
}

}  // namespace

void keep_loader_memory(size_t loads) {
    std::lock_guard<std::mutex> lock(g_kept_lock);
    for (size_t i = loads; i < g_kept.size(); ++i)
        if (g_kept[i].memory) unmap_huge(g_kept[i].memory, g_kept[i].size);
    g_kept.resize(loads);  // allocates only when a program asks for more
}

// ---------------------------------------------------------------------------
// Files

// The status is looked at only when fstat filled it in.
int reading_error(int fstat_result, int fstat_errno, const struct stat& st) {
    if (fstat_result != 0) return fstat_errno;
    return S_ISDIR(st.st_mode) ? EISDIR : 0;
}

FILE* open_for_reading(const char* path) {
    FILE* f = std::fopen(path, "r");
    if (!f) return nullptr;
    struct stat st;
    const int fstat_result = fstat(fileno(f), &st);
    if (const int error = reading_error(fstat_result, errno, st)) {
        std::fclose(f);
        errno = error;
        return nullptr;
    }
    return f;
}

// ---------------------------------------------------------------------------
// Entries

size_t entry_length(const char* p, size_t avail, bool at_end) {
    const size_t span = std::min(avail, kEntryMax);
    if (const void* nl = std::memchr(p, '\n', span)) return static_cast<const char*>(nl) - p + 1;
    return span == kEntryMax || at_end ? span : 0;
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The form from_chars reads exactly as strtof does: a plain decimal number
// at the very start of the entry. strtof also skips leading blanks, takes a
// '+', hexadecimal, inf and nan (with payloads); from_chars takes none of
// them, and would read "0x1p3" as a lone 0.
bool starts_plain_decimal(const char* p, const char* last) {
    if (p < last && *p == '-') ++p;
    if (p == last) return false;
    if (*p == '.') return p + 1 < last && is_digit(p[1]);
    if (!is_digit(*p)) return false;
    return !(*p == '0' && p + 1 < last && (p[1] == 'x' || p[1] == 'X'));
}

// strtof itself, on a NUL-terminated copy: the text ends at the first NUL.
bool parse_with_strtof(const char* first, const char* last, float& value) {
    char text[kEntryMax + 1];
    const size_t n = std::min(static_cast<size_t>(last - first), kEntryMax);
    std::memcpy(text, first, n);
    text[n] = '\0';
    char* end = nullptr;
    const float v = std::strtof(text, &end);
    if (end == text) return false;
    value = v;
    return true;
}

// Eight bytes as one number, the first byte in the lowest bits.
uint64_t load_eight(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// Whether all eight bytes are '0'..'9': each byte's high nibble is 3, and
// adding 6 keeps it 3 (so the low nibble is at most 9).
bool eight_digits(uint64_t v) {
    constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0u;
    return ((v & kHigh) | (((v + 0x0606060606060606u) & kHigh) >> 4)) == 0x3333333333333333u;
}

// The value of eight digits, the first the most significant: neighbours,
// then pairs, then fours combine in parallel within the word.
uint32_t eight_digits_value(uint64_t v) {
    v -= 0x3030303030303030u;
    v = v * 10 + (v >> 8);  // bytes 0, 2, 4, 6: two-digit values
    constexpr uint64_t kPairs = 0x000000FF000000FFu;
    v = ((v & kPairs) * (100 + (uint64_t{1000000} << 32)) + ((v >> 16) & kPairs) * (1 + (uint64_t{10000} << 32))) >> 32;
    return static_cast<uint32_t>(v);
}

// A run of digits: where it ends, and its value (wrapping around past 19
// digits; callers count them).
struct Digits {
    const char* end;
    uint64_t value;
};

[[gnu::always_inline]] inline Digits read_digits(const char* p, const char* last, uint64_t w) {
    for (uint64_t v; last - p >= 8 && eight_digits(v = load_eight(p)); p += 8)
        w = w * 100000000 + eight_digits_value(v);
    for (; p < last && is_digit(*p); ++p) w = w * 10 + static_cast<unsigned>(*p - '0');
    return {p, w};
}

// 10^q for q in [kPow10Min, kPow10Max], each the double nearest it (exact
// up to 10^22). A float's normal range with up to 19 digits needs no more.
constexpr int kPow10Min = -64, kPow10Max = 38;
constexpr double kPow10[] = {
    1e-64, 1e-63, 1e-62, 1e-61, 1e-60, 1e-59, 1e-58, 1e-57, 1e-56, 1e-55, 1e-54, 1e-53, 1e-52, 1e-51, 1e-50,
    1e-49, 1e-48, 1e-47, 1e-46, 1e-45, 1e-44, 1e-43, 1e-42, 1e-41, 1e-40, 1e-39, 1e-38, 1e-37, 1e-36, 1e-35,
    1e-34, 1e-33, 1e-32, 1e-31, 1e-30, 1e-29, 1e-28, 1e-27, 1e-26, 1e-25, 1e-24, 1e-23, 1e-22, 1e-21, 1e-20,
    1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11, 1e-10, 1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4,
    1e-3, 1e-2, 1e-1, 1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31, 1e32, 1e33,
    1e34, 1e35, 1e36, 1e37, 1e38};
static_assert(sizeof kPow10 / sizeof kPow10[0] == kPow10Max - kPow10Min + 1);

// w * 10^q, negated when negative, rounded to float as strtof rounds it:
// false when that cannot be told for certain here (see below).
[[gnu::always_inline]] inline bool round_to_float(uint64_t w, int q, bool negative, float& value) {
    if (w == 0) {
        value = negative ? -0.0f : 0.0f;
        return true;
    }
    if (q < kPow10Min || q > kPow10Max) return false;
    const double d = static_cast<double>(w) * kPow10[q - kPow10Min];
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    const int biased = static_cast<int>(b >> 52);  // d is positive
    if (biased < 1023 - 125 || biased >= 1023 + 127) return false;  // near the subnormals or the overflow
    const int64_t below_float = static_cast<int64_t>(b & ((uint64_t{1} << 29) - 1));
    if (std::llabs(below_float - (int64_t{1} << 28)) <= 8) return false;  // too near a midpoint to tell
    const float f = static_cast<float>(d);
    value = negative ? -f : f;
    return true;
}

// What savetxt writes by default ("%.18e"), and "%.16e" and "%.17e": a
// '-' or none, one digit, a point, 16 to 18 digits, an 'e', a sign and two
// or three digits. Read along that fixed layout without loops, from a text
// of at least 32 bytes; 0 for any other text.
[[gnu::always_inline]] inline size_t read_long_scientific(const char* first, const char* last, float& value) {
    if (last - first < 32) return 0;
    const bool negative = *first == '-';
    const char* p = first + negative;
    const uint64_t high = load_eight(p + 2), low = load_eight(p + 10);
    if (!is_digit(p[0]) || p[1] != '.' || !eight_digits(high) || !eight_digits(low)) return 0;
    uint64_t w = static_cast<uint64_t>(p[0] - '0') * 10000000000000000u +
                 uint64_t{eight_digits_value(high)} * 100000000u + eight_digits_value(low);
    int q = -16;
    p += 18;
    for (int more = 0; is_digit(*p); ++more, ++p, --q) {
        if (more == 2) return 0;  // more than 19 digits
        w = w * 10 + static_cast<unsigned>(*p - '0');
    }
    if ((*p | 0x20) != 'e' || (p[1] != '-' && p[1] != '+') || !is_digit(p[2]) || !is_digit(p[3])) return 0;
    int exponent = (p[2] - '0') * 10 + (p[3] - '0');
    const bool e_negative = p[1] == '-';
    p += 4;
    if (is_digit(*p)) {
        exponent = exponent * 10 + (*p++ - '0');
        if (is_digit(*p)) return 0;
    }
    q += e_negative ? -exponent : exponent;
    if (!round_to_float(w, q, negative, value)) return 0;
    return static_cast<size_t>(p - first);
}

// The usual number of a recording, as savetxt's "%.18e" or a "%.9g" writes
// it, read in a few nanoseconds: a '-' or none, at most 19 digits with a
// point among them or none, and an exponent of at most 4 digits or none.
// Nothing else is taken: 0 when the text is not of that form or is longer.
//
// The digits w and the power of ten q give the value w * 10^q as the
// double d = double(w) * kPow10[q]: three roundings to nearest, each off by
// at most half a unit in the last place, so d is within 3 units of d's last
// place of the true value. Rounding d to float then gives the true value's
// float unless a float rounding boundary lies within those 3 units: the
// midpoint between two floats, where d's 29 bits below the float's ends
// are 1 followed by zeros; or the edges of the normal range, kept well
// away from. Those rare texts -- about 1 in 30 million -- and everything
// else return 0, for from_chars or strtof to read.
[[gnu::always_inline]] inline size_t read_plain_decimal(const char* first, const char* last, float& value) {
    if (const size_t n = read_long_scientific(first, last, value)) return n;
    const char* p = first;
    const bool negative = p < last && *p == '-';
    p += negative;
    Digits run = read_digits(p, last, 0);
    if (run.end == p) return 0;  // ".5", "-", "inf" and the like
    if (run.end == p + 1 && *p == '0' && p + 1 < last && (p[1] == 'x' || p[1] == 'X')) return 0;  // hexadecimal
    ptrdiff_t digits = run.end - p;
    int q = 0;
    p = run.end;
    if (p < last && *p == '.') {
        ++p;
        run = read_digits(p, last, run.value);
        q = -static_cast<int>(run.end - p);
        digits -= q;
        p = run.end;
    }
    if (digits > 19) return 0;  // the value wrapped around
    if (p < last && (*p == 'e' || *p == 'E')) {
        const char* e = p + 1;
        const bool e_negative = e < last && *e == '-';
        e += e < last && (*e == '-' || *e == '+');
        int exponent = 0;
        const char* const e_start = e;
        for (; e < last && is_digit(*e) && e - e_start < 5; ++e) exponent = exponent * 10 + (*e - '0');
        const ptrdiff_t e_digits = e - e_start;
        if (e_digits == 0 || e_digits > 4) return 0;  // an 'e' that strtof leaves unread, or a long exponent
        q += e_negative ? -exponent : exponent;
        p = e;
    }
    if (!round_to_float(run.value, q, negative, value)) return 0;
    return static_cast<size_t>(p - first);
}

// What the quick path leaves, and any text: from_chars rounds the decimal
// to single precision directly and correctly, as glibc's strtof does, so
// wherever it succeeds on the plain form the two agree bit for bit. It
// reports values that round to infinity or to zero as out of range and
// leaves them to strtof, which gives them their value. A NUL byte stops
// from_chars like any other non-digit.
bool parse_other_forms(const char* first, const char* last, float& value) {
    if (starts_plain_decimal(first, last)) {
        float v;
        if (std::from_chars(first, last, v).ec == std::errc()) {
            value = v;
            return true;
        }
    }
    return parse_with_strtof(first, last, value);
}

}  // namespace

size_t parse_plain_decimal(const char* first, const char* last, float& value) {
    return read_plain_decimal(first, last, value);
}

bool parse_entry(const char* first, const char* last, float& value) {
    return read_plain_decimal(first, last, value) != 0 || parse_other_forms(first, last, value);
}

namespace {

// Whether [p, last) holds only blanks (C's isspace) up to its end or its
// first NUL, where an entry's text ends: nothing after a number but the
// line's end.
bool only_blanks(const char* p, const char* last) {
    for (; p < last && *p; ++p)
        if (!(*p == ' ' || (*p >= '\t' && *p <= '\r'))) return false;
    return true;
}

// The bytes of the entry [first, last) that strtof reads as its number.
size_t number_length(const char* first, const char* last) {
    char text[kEntryMax + 1];
    const size_t n = std::min(static_cast<size_t>(last - first), kEntryMax);
    std::memcpy(text, first, n);
    text[n] = '\0';
    char* end = nullptr;
    std::strtof(text, &end);
    return static_cast<size_t>(end - text);
}

}  // namespace

// ---------------------------------------------------------------------------
// Where the values go
//
// Both loaders hand every value and every bad entry, in file order, to a
// Sink, which stores, counts and echoes them: so the two give the same echo
// calls, whatever pieces the fast one stores values in.

namespace {

struct Sink {
    float* array;
    uint32_t capacity;
    const LoadEcho* echo;
    LoadCounts counts;
    bool to_end = false;    // ReadTo::end: a full array only counts what follows
    uint32_t reported = 0;  // the count the last progress call went to

    bool full() const { return counts.values == capacity; }
    bool done() const { return full() && !to_end; }
    // How many more values a slice may parse before it stops.
    uint32_t wanted() const { return to_end ? UINT32_MAX : capacity - counts.values; }

    void report(uint32_t to) {
        if (to <= reported) return;
        if (echo && echo->progress) echo->progress(echo->context, reported, to);
        reported = to;
    }

    void store(float v) {
        if (full()) {
            ++counts.values_beyond;
            return;
        }
        array[counts.values++] = v;
        if (counts.values % kProgressStep == 0) report(counts.values);
    }

    // Stores values up to the capacity.
    void store(const float* values, size_t n) {
        if (to_end) counts.values_beyond += n - std::min<size_t>(n, capacity - counts.values);  // else unread
        n = std::min<size_t>(n, capacity - counts.values);
        if (n == 0) return;
        std::memcpy(array + counts.values, values, n * sizeof(float));
        const uint64_t to = counts.values + n;
        for (uint64_t m = (counts.values / kProgressStep + 1) * uint64_t{kProgressStep}; m <= to; m += kProgressStep)
            report(static_cast<uint32_t>(m));
        counts.values = static_cast<uint32_t>(to);
    }

    // text: the entry's bytes, NUL-terminated.
    void bad(const char* text) {
        if (full()) return;  // past the capacity only values are counted
        ++counts.bad_entries;
        report(counts.values);
        if (echo && echo->bad_entry) echo->bad_entry(echo->context, counts.values + 1, text);
    }

    void long_line() {
        if (!full()) ++counts.long_lines;
    }
    void extra_text() {
        if (!full()) ++counts.extra_text_lines;
    }
    void nul() { ++counts.nul_entries; }

    LoadCounts finish() {
        report(counts.values);
        return counts;
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// The plain loader

LoadCounts load_values_scalar(FILE* f, float* array, uint32_t capacity, const LoadEcho* echo, ReadTo read_to) {
    Sink sink{array, capacity, echo, {}, read_to == ReadTo::end};
    char entry[kEntryMax + 1];
    bool line_start = true;
    while (!sink.done()) {
        // No NUL before fgets: the last NUL after it is the one fgets put
        // after the entry (at kEntryMax only after an entry of kEntryMax
        // bytes), and an earlier one is the entry's own.
        std::memset(entry, 1, sizeof entry);
        if (!std::fgets(entry, sizeof entry, f)) break;
        const size_t terminator = static_cast<size_t>(static_cast<const char*>(memrchr(entry, '\0', sizeof entry)) - entry);
        if (std::strlen(entry) < terminator) sink.nul();
        const bool cut = entry[kEntryMax] == '\0' && entry[kEntryMax - 1] != '\n';  // the line goes on
        if (cut && line_start) sink.long_line();
        const bool first_of_line = line_start;
        line_start = !cut;
        char* end = nullptr;
        const float v = std::strtof(entry, &end);
        if (end == entry) {
            sink.bad(entry);
            continue;
        }
        if (first_of_line && !only_blanks(end, entry + sizeof entry)) sink.extra_text();
        sink.store(v);
    }
    return sink.finish();
}

// ---------------------------------------------------------------------------
// Blocks
//
// A block is the entry that the previous block cut off, followed by fresh
// text of the file, and is parsed as up to kSlicesPerBlock slices. The
// entry split is known only from an entry boundary onwards, and every line
// start (the byte after a '\n') is one, whatever came before: so every slice
// but the first begins at the first line start at or after its nominal
// share, and ends where the next slice begins.
//
// The threads take the slices one at a time, so that a core slowed by other
// work simply parses fewer of them. Meanwhile the calling thread reads the
// next block's text into the other half of the buffer.
//
// All memory is taken once per load, sized by the block, and given back
// when the load ends: a slice that meets more bad entries than it has room
// to note stops there, and the calling thread parses on from that point
// once the sink has taken what the slice noted. Nothing is allocated on the
// helper threads.

namespace {

// An entry that is bad, begins a long line, begins a line with more text
// after its number, or holds a NUL: how many values of its slice precede
// it, and where it is in the block.
struct Mark {
    uint32_t values_before;
    uint32_t offset;
    uint8_t length;
    bool bad;
    bool long_line;
    bool extra_text;
    bool nul;
};

constexpr size_t kMarksPerSlice = 1024;

// The entries of one slice of a block, in file order.
struct alignas(64) Slice {  // each on its own cache lines: two threads fill two slices
    size_t begin, end;  // the slice holds the entries starting in [begin, end)
    size_t stop;        // where parsing stopped
    float* values;      // [room for the slice's values]
    uint32_t value_count;
    Mark* marks;  // [kMarksPerSlice]
    uint32_t mark_count;
};

// A value entry takes two bytes or more ("1\n"), but for the last entry of
// the file: so text [b, e) holds at most e/2 - b/2 + 1 values (rounding
// down), and slice k's values fit from index begin/2 + k on, up to the
// next slice's. A block of n bytes needs n/2 + kSlicesPerBlock of them.
size_t values_room(size_t text_bytes) { return text_bytes / 2 + kSlicesPerBlock; }

constexpr size_t kRoom = kEntryMax - 1;  // a cut-off entry has no '\n' and fewer than kEntryMax bytes

// The bytes of a line's end ("\n" or "\r\n") at p, before limit; 0 when
// something else comes first.
size_t line_end_at(const char* p, const char* limit) {
    const size_t cr = p < limit && *p == '\r';
    return p + cr < limit && p[cr] == '\n' ? cr + 1 : 0;
}

size_t line_start_from(const char* block, size_t len, size_t at) {
    if (at == 0 || at >= len || block[at - 1] == '\n') return std::min(at, len);
    const void* nl = std::memchr(block + at, '\n', len - at);
    return nl ? static_cast<const char*>(nl) - block + 1 : len;
}

// Reads a regular file block after block and parses each block's slices on
// worker_count() threads; the sink takes them in file order.
//
// Its memory is one mapping: two halves, each kRoom bytes of room for a
// cut-off entry followed by text, then the slices' values and marks. One
// half holds the current block while the next block's text is read into the
// other. Between calls:
// - half_ is the half the next block's text goes into; text_ready_ says
//   whether it is read yet (read ahead while the current block was parsed),
//   text_size_ how many bytes it holds, file_done_ that the file has none
//   beyond them.
// - carry_ is the entry the current block cut off (fewer than kEntryMax
//   bytes, none once the file has ended), in the current block's half;
//   next_block copies it in front of the next block's text. line_start_
//   says whether that next block starts a line.
// - The current block is [block_, block_ + len_), at_end_ when the file ends
//   with it, parsed as slices_[0, count_): their entries start in [begin,
//   end), together the whole block; each parsed up to its stop.
class BlockReader {
public:
    // Takes the memory for reading f in blocks of kSlicesPerBlock windows, no
    // bigger than the file needs; short of memory, smaller windows. Without
    // even a small block, has_memory() is false.
    BlockReader(FILE* f, size_t window, size_t file_size, const LoadEcho* echo);
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;
    ~BlockReader() {
        if (memory_) give_back_memory({memory_, mapped_size_});
    }

    bool has_memory() const { return memory_ != nullptr; }

    // Reads the next block and parses its slices, each stopping after
    // `wanted` values. False at the end of the file.
    bool next_block(uint32_t wanted);

    // Hands the current block's slices to the sink, parsing on where one ran
    // out of marks, and keeps the entry that the block cut off for the next.
    void take_block(Sink& sink);

private:
    char* text_of(int half) const { return memory_ + half * half_size_ + kRoom; }
    void read_text(int half);
    bool starts_line(size_t at) const { return at == 0 ? line_start_ : block_[at - 1] == '\n'; }
    void parse_slice(Slice& s, size_t from, uint32_t wanted) const;
    void parse_slices(std::atomic<size_t>& next, uint32_t wanted);
    void take_slice(Sink& sink, const Slice& s) const;

    FILE* file_;
    void (*bytes_)(void* context, const char* data, size_t size);  // LoadEcho::bytes
    void* bytes_context_;
    size_t window_ = 0;  // bytes of text per slice
    char* memory_ = nullptr;
    size_t mapped_size_ = 0;  // as mapped (a kept mapping may be larger than what is used)
    size_t half_size_ = 0;
    float* values_ = nullptr;  // [values_room(half_size_)]
    Mark* marks_ = nullptr;    // [kSlicesPerBlock][kMarksPerSlice]

    int half_ = 0;
    size_t text_size_ = 0;
    bool text_ready_ = false;
    bool file_done_ = false;
    bool line_start_ = true;
    const char* carry_ = nullptr;
    size_t carry_size_ = 0;
    size_t last_values_ = 0;  // values the last block held

    const char* block_ = nullptr;
    size_t len_ = 0;
    bool at_end_ = false;
    Slice slices_[kSlicesPerBlock];
    size_t count_ = 0;
};

BlockReader::BlockReader(FILE* f, size_t window, size_t file_size, const LoadEcho* echo)
    : file_(f), bytes_(echo ? echo->bytes : nullptr), bytes_context_(echo ? echo->context : nullptr) {
    for (window = std::max<size_t>(window, 1);; window /= 4) {
        window_ = window;
        half_size_ = std::max(std::min(kSlicesPerBlock * window, kRoom + file_size + 1), kEntryMax);
        auto aligned = [](size_t at) { return (at + 63) / 64 * 64; };
        const size_t values_at = aligned(2 * half_size_);
        const size_t marks_at = aligned(values_at + values_room(half_size_) * sizeof(float));
        const size_t memory_size = marks_at + kSlicesPerBlock * kMarksPerSlice * sizeof(Mark);
        const KeptMemory kept = take_kept_memory(memory_size);
        memory_ = kept.memory ? kept.memory : static_cast<char*>(map_huge(memory_size));
        mapped_size_ = kept.memory ? kept.size : memory_size;
        if (memory_) {
            // The slices' values start spread over their room and fill little
            // of it: small pages there keep what is touched small. (A kept
            // mapping has its advice from its first load.)
            const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
            const size_t small_from = (values_at + page - 1) / page * page;
            if (!kept.memory && small_from < memory_size)
                madvise(memory_ + small_from, memory_size - small_from, MADV_NOHUGEPAGE);
            values_ = reinterpret_cast<float*>(memory_ + values_at);
            marks_ = reinterpret_cast<Mark*>(memory_ + marks_at);
            return;
        }
        if (window < 4096) return;
    }
}

void BlockReader::read_text(int half) {
    const size_t ask = half_size_ - kRoom;
    text_size_ = std::fread(text_of(half), 1, ask, file_);
    if (bytes_) bytes_(bytes_context_, text_of(half), text_size_);
    file_done_ = text_size_ < ask;
    text_ready_ = true;
}

// Parses slice s from `from` on, until its end, its `wanted`th value, an
// entry that the next block completes, or its last free mark.
void BlockReader::parse_slice(Slice& s, size_t from, uint32_t wanted) const {
    const char* block = block_;
    bool line_start = starts_line(from);
    uint32_t values = 0, marks = 0;
    size_t p = from;
    while (p < s.end && values < wanted && marks < kMarksPerSlice) {
        // The usual entry, a plain number and the line's end, in one step.
        float v;
        const char* const limit = block + std::min(len_, p + kEntryMax);
        const size_t number = read_plain_decimal(block + p, limit, v);
        if (const size_t end = number ? line_end_at(block + p + number, limit) : 0) {
            s.values[values++] = v;
            line_start = true;
            p += number + end;
            continue;
        }
        const size_t n = entry_length(block + p, len_ - p, at_end_);
        if (n == 0) break;  // the next block completes it
        const char* const entry = block + p;
        const bool cut = n == kEntryMax && entry[n - 1] != '\n';  // the line goes on
        const bool long_line = cut && line_start;
        const bool first_of_line = line_start;
        line_start = !cut;
        // A number read above starts this entry and, having no '\n' and far
        // fewer than kEntryMax bytes, lies inside it: it is the entry's value,
        // whatever follows it.
        const bool ok = number != 0 || parse_other_forms(entry, entry + n, v);
        const bool extra_text =
            ok && first_of_line && !only_blanks(entry + (number ? number : number_length(entry, entry + n)), entry + n);
        const bool nul = std::memchr(entry, '\0', n) != nullptr;
        if (!ok || long_line || extra_text || nul)
            s.marks[marks++] = {values, static_cast<uint32_t>(p), static_cast<uint8_t>(n), !ok, long_line,
                                extra_text, nul};
        if (ok) s.values[values++] = v;
        p += n;
    }
    s.stop = p;
    s.value_count = values;
    s.mark_count = marks;
}

// Parses the slices not yet taken from `next`, one at a time, so that a
// core slowed by other work simply parses fewer of them.
void BlockReader::parse_slices(std::atomic<size_t>& next, uint32_t wanted) {
    for (size_t k; (k = next++) < count_;) parse_slice(slices_[k], slices_[k].begin, wanted);
}

bool BlockReader::next_block(uint32_t wanted) {
    count_ = 0;
    if (!text_ready_) {
        if (file_done_) return false;
        read_text(half_);
    }
    text_ready_ = false;
    at_end_ = file_done_;
    char* block = text_of(half_) - carry_size_;
    if (carry_size_) std::memcpy(block, carry_, carry_size_);
    block_ = block;
    len_ = carry_size_ + text_size_;
    carry_size_ = 0;
    if (len_ == 0) return false;

    const size_t len = len_;
    const size_t count = std::min<size_t>(kSlicesPerBlock, (len + window_ - 1) / window_);
    for (size_t k = 0; k < count; ++k) {
        Slice& s = slices_[k];
        s.begin = k == 0 ? 0 : line_start_from(block, len, len * k / count);
        s.end = k + 1 == count ? len : line_start_from(block, len, len * (k + 1) / count);
        s.values = values_ + s.begin / 2 + k;
        s.marks = marks_ + k * kMarksPerSlice;
    }
    count_ = count;
    // Reading ahead pays unless this block is likely to fill the record: if
    // it holds as many values as the last one, or, for a first block, one
    // per byte. The calling thread reads while the helpers parse.
    const size_t likely = last_values_ ? last_values_ : len;
    const bool read_ahead = !at_end_ && likely < wanted;
    const int next_half = 1 - half_;
    std::atomic<size_t> next{0};
    try {
        parallel_for(std::min<size_t>(worker_count(), count), [&](size_t first, size_t) {
            if (first == 0 && read_ahead) read_text(next_half);
            parse_slices(next, wanted);
        });
    } catch (...) {
        // A slice passed on an exception (none is expected: parsing allocates
        // nothing): this thread reads ahead if that is still to do, and
        // parses every slice again.
        if (read_ahead && !text_ready_) read_text(next_half);
        next = 0;
        parse_slices(next, wanted);
    }
    half_ = next_half;
    return true;
}

// Hands slice s to the sink in file order: values, bad entries and long
// lines as the plain loader meets them, up to the capacity.
void BlockReader::take_slice(Sink& sink, const Slice& s) const {
    size_t taken = 0;
    for (uint32_t i = 0; i < s.mark_count; ++i) {
        const Mark& m = s.marks[i];
        sink.store(s.values + taken, m.values_before - taken);
        taken = m.values_before;
        if (sink.done()) return;  // the entry is never read
        if (m.nul) sink.nul();
        if (m.long_line) sink.long_line();
        if (m.extra_text) sink.extra_text();
        if (m.bad) {
            char text[kEntryMax + 1];
            std::memcpy(text, block_ + m.offset, m.length);
            text[m.length] = '\0';
            sink.bad(text);
        }
    }
    sink.store(s.values + taken, s.value_count - taken);
}

void BlockReader::take_block(Sink& sink) {
    const uint32_t before = sink.counts.values;
    for (size_t k = 0; k < count_ && !sink.done(); ++k) {
        Slice& s = slices_[k];
        take_slice(sink, s);
        while (s.mark_count == kMarksPerSlice && s.stop < s.end && !sink.done()) {
            parse_slice(s, s.stop, sink.wanted());
            take_slice(sink, s);
        }
    }
    last_values_ = sink.counts.values - before;
    if (sink.done()) return;  // nothing more is read
    // Only the last slice can stop short of the block's end, on an entry
    // that the next block completes (empty slices sit at the end).
    size_t stop = len_;
    for (size_t k = 0; k < count_; ++k)
        if (slices_[k].begin < len_ && slices_[k].end == len_) stop = slices_[k].stop;
    carry_ = block_ + stop;
    carry_size_ = len_ - stop;
    line_start_ = starts_line(stop);
}

}  // namespace

// Files that can block (pipes, terminals, sockets) are read by the plain
// loader: a block read would wait for text the record may never need.
LoadCounts load_values_fast(FILE* f, float* array, uint32_t capacity, const LoadEcho* echo, size_t window,
                            ReadTo read_to) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode))
        return load_values_scalar(f, array, capacity, echo, read_to);
    BlockReader reader(f, window, static_cast<size_t>(st.st_size), echo);
    if (!reader.has_memory()) return load_values_scalar(f, array, capacity, echo, read_to);
    Sink sink{array, capacity, echo, {}, read_to == ReadTo::end};
    while (!sink.done() && reader.next_block(sink.wanted())) reader.take_block(sink);
    return sink.finish();
}

LoadCounts load_values(FILE* f, float* array, uint32_t capacity, const LoadEcho* echo, ReadTo read_to) {
    return load_values_fast(f, array, capacity, echo, kLoaderWindow, read_to);
}

}  // namespace pdcnn
