// The text loader: entries and their fast parse, the plain fgets + strtof
// loop, and the fast form that reads a file as blocks of entries parsed on
// all cores.
#include "entry_reader.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "parallel.h"
#include "twins.h"
#include "fp_rules.h"

namespace pdcnn {

// ---------------------------------------------------------------------------
// Memory

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t huge_length(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

void* map_plain(size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

void* map_huge(size_t bytes) {
    const size_t length = huge_length(bytes);
    // One huge page more than needed, then both ends trimmed to alignment.
    // Short of address space for that, the length alone, unaligned.
    void* p = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return map_plain(length);
    const uintptr_t base = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = (base + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > base) munmap(p, aligned - base);
    munmap(reinterpret_cast<void*>(aligned + length), base + kHugePage - aligned);
    madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void unmap_huge(void* p, size_t bytes) { munmap(p, huge_length(bytes)); }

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

}  // namespace

// from_chars rounds the decimal to single precision directly and correctly,
// as glibc's strtof does, so wherever it succeeds on the plain form the two
// agree bit for bit. It reports values that round to infinity or to zero
// as out of range and leaves them to strtof, which gives them their value.
// A NUL byte stops from_chars like any other non-digit.
bool parse_entry(const char* first, const char* last, float& value) {
    if (starts_plain_decimal(first, last)) {
        float v;
        if (std::from_chars(first, last, v).ec == std::errc()) {
            value = v;
            return true;
        }
    }
    return parse_with_strtof(first, last, value);
}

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
    uint32_t reported = 0;  // the count the last progress call went to

    bool full() const { return counts.values == capacity; }

    void report(uint32_t to) {
        if (to <= reported) return;
        if (echo && echo->progress) echo->progress(echo->context, reported, to);
        reported = to;
    }

    void store(float v) {
        array[counts.values++] = v;
        if (counts.values % kProgressStep == 0) report(counts.values);
    }

    // Stores values up to the capacity.
    void store(const float* values, size_t n) {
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
        ++counts.bad_entries;
        report(counts.values);
        if (echo && echo->bad_entry) echo->bad_entry(echo->context, counts.values + 1, text);
    }

    LoadCounts finish() {
        report(counts.values);
        return counts;
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// The plain loader

LoadCounts load_values_scalar(FILE* f, float* array, uint32_t capacity, const LoadEcho* echo) {
    Sink sink{array, capacity, echo, {}};
    char entry[kEntryMax + 1];
    bool line_start = true;
    while (!sink.full()) {
        entry[kEntryMax] = 1;  // fgets puts its NUL here only after an entry of kEntryMax bytes
        if (!std::fgets(entry, sizeof entry, f)) break;
        const bool cut = entry[kEntryMax] == '\0' && entry[kEntryMax - 1] != '\n';  // the line goes on
        if (cut && line_start) ++sink.counts.long_lines;
        line_start = !cut;
        char* end = nullptr;
        const float v = std::strtof(entry, &end);
        if (end == entry)
            sink.bad(entry);
        else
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

// An entry that is bad or begins a long line: how many values of its slice
// precede it, and where it is in the block.
struct Mark {
    uint32_t values_before;
    uint32_t offset;
    uint8_t length;
    bool bad;
    bool long_line;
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

struct Blocks {
    FILE* file = nullptr;
    size_t window = 0;  // bytes of text per slice
    // One mapping: two halves, each room for a cut-off entry and then text
    // (one holds this block while the next block's text is read into the
    // other), then the slices' values and marks.
    char* memory = nullptr;
    size_t memory_size = 0;
    size_t half_size = 0;
    float* values = nullptr;  // [values_room(half_size)]
    Mark* marks = nullptr;    // [kSlicesPerBlock][kMarksPerSlice]

    int half = 0;             // the half of the next block
    size_t text_size = 0;     // bytes of text read into it
    bool text_ready = false;  // whether they are read yet
    bool file_done = false;   // the file has no text beyond them
    bool line_start = true;   // the next block starts a line
    const char* carry = nullptr;  // the entry the last block cut off
    size_t carry_size = 0;
    size_t last_values = 0;  // values the last block held

    // The current block.
    const char* block = nullptr;
    size_t len = 0;
    bool at_end = false;  // the file ends with it
    Slice slices[kSlicesPerBlock];
    size_t count = 0;

    Blocks() = default;
    Blocks(const Blocks&) = delete;
    Blocks& operator=(const Blocks&) = delete;
    ~Blocks() {
        if (memory) unmap_huge(memory, memory_size);
    }
};

size_t line_start_from(const char* block, size_t len, size_t at) {
    if (at == 0 || at >= len || block[at - 1] == '\n') return std::min(at, len);
    const void* nl = std::memchr(block + at, '\n', len - at);
    return nl ? static_cast<const char*>(nl) - block + 1 : len;
}

bool starts_line(const Blocks& b, size_t at) { return at == 0 ? b.line_start : b.block[at - 1] == '\n'; }

// Parses slice s of the current block from `from` on, until its end, its
// `wanted`th value, an entry that the next block completes, or its last
// free mark.
void parse_slice(const Blocks& b, Slice& s, size_t from, uint32_t wanted) {
    const char* block = b.block;
    bool line_start = starts_line(b, from);
    uint32_t values = 0, marks = 0;
    size_t p = from;
    while (p < s.end && values < wanted && marks < kMarksPerSlice) {
        const size_t n = entry_length(block + p, b.len - p, b.at_end);
        if (n == 0) break;  // the next block completes it
        const bool cut = n == kEntryMax && block[p + n - 1] != '\n';  // the line goes on
        const bool long_line = cut && line_start;
        line_start = !cut;
        float v;
        const bool ok = parse_entry(block + p, block + p + n, v);
        if (!ok || long_line)
            s.marks[marks++] = {values, static_cast<uint32_t>(p), static_cast<uint8_t>(n), !ok, long_line};
        if (ok) s.values[values++] = v;
        p += n;
    }
    s.stop = p;
    s.value_count = values;
    s.mark_count = marks;
}

char* text_of(Blocks& b, int half) { return b.memory + half * b.half_size + kRoom; }

// Reads the text of a block into a half of the buffer.
void read_text(Blocks& b, int half) {
    const size_t ask = b.half_size - kRoom;
    b.text_size = std::fread(text_of(b, half), 1, ask, b.file);
    b.file_done = b.text_size < ask;
    b.text_ready = true;
}

// Takes the memory for reading f in blocks of kSlicesPerBlock windows, no
// bigger than the file needs. Short of memory, smaller windows; false when
// not even a small block can be had.
bool start_blocks(Blocks& b, FILE* f, size_t window, size_t file_size) {
    b.file = f;
    for (window = std::max<size_t>(window, 1);; window /= 4) {
        b.window = window;
        b.half_size = std::max(std::min(kSlicesPerBlock * window, kRoom + file_size + 1), kEntryMax);
        auto aligned = [](size_t at) { return (at + 63) / 64 * 64; };
        const size_t values_at = aligned(2 * b.half_size);
        const size_t marks_at = aligned(values_at + values_room(b.half_size) * sizeof(float));
        b.memory_size = marks_at + kSlicesPerBlock * kMarksPerSlice * sizeof(Mark);
        b.memory = static_cast<char*>(map_huge(b.memory_size));
        if (b.memory) {
            // The slices' values start spread over their room and fill little
            // of it: small pages there keep what is touched small.
            const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
            const size_t small_from = (values_at + page - 1) / page * page;
            if (small_from < b.memory_size) madvise(b.memory + small_from, b.memory_size - small_from, MADV_NOHUGEPAGE);
            b.values = reinterpret_cast<float*>(b.memory + values_at);
            b.marks = reinterpret_cast<Mark*>(b.memory + marks_at);
            return true;
        }
        if (window < 4096) return false;
    }
}

// Reads the next block and parses its slices on worker_count() threads,
// each stopping after `wanted` values. False at the end of the file.
bool next_block(Blocks& b, uint32_t wanted) {
    b.count = 0;
    if (!b.text_ready) {
        if (b.file_done) return false;
        read_text(b, b.half);
    }
    b.text_ready = false;
    b.at_end = b.file_done;
    char* block = text_of(b, b.half) - b.carry_size;
    if (b.carry_size) std::memcpy(block, b.carry, b.carry_size);
    b.block = block;
    b.len = b.carry_size + b.text_size;
    b.carry_size = 0;
    if (b.len == 0) return false;

    const size_t len = b.len;
    const size_t count = std::min<size_t>(kSlicesPerBlock, (len + b.window - 1) / b.window);
    for (size_t k = 0; k < count; ++k) {
        Slice& s = b.slices[k];
        s.begin = k == 0 ? 0 : line_start_from(block, len, len * k / count);
        s.end = k + 1 == count ? len : line_start_from(block, len, len * (k + 1) / count);
        s.values = b.values + s.begin / 2 + k;
        s.marks = b.marks + k * kMarksPerSlice;
    }
    // Reading ahead pays unless this block is likely to fill the record: if
    // it holds as many values as the last one, or, for a first block, one
    // per byte.
    const size_t likely = b.last_values ? b.last_values : len;
    const bool read_ahead = !b.at_end && likely < wanted;
    std::atomic<size_t> next{0};
    auto parse = [&](size_t first, size_t) {
        if (first == 0 && read_ahead) read_text(b, 1 - b.half);
        for (size_t k; (k = next++) < count;) parse_slice(b, b.slices[k], b.slices[k].begin, wanted);
    };
    try {
        parallel_for(std::min<size_t>(worker_count(), count), parse);
    } catch (...) {
        // A slice passed on an exception (none is expected: parsing allocates
        // nothing): this thread parses every slice again.
        next = 0;
        parse(b.text_ready ? 1 : 0, 0);
    }
    b.count = count;
    b.half = 1 - b.half;
    return true;
}

// Hands slice s to the sink in file order: values, bad entries and long
// lines as the plain loader meets them, up to the capacity.
void take_slice(Sink& sink, const Blocks& b, const Slice& s) {
    size_t taken = 0;
    for (uint32_t i = 0; i < s.mark_count; ++i) {
        const Mark& m = s.marks[i];
        sink.store(s.values + taken, m.values_before - taken);
        taken = m.values_before;
        if (sink.full()) return;  // the entry is never read
        if (m.long_line) ++sink.counts.long_lines;
        if (m.bad) {
            char text[kEntryMax + 1];
            std::memcpy(text, b.block + m.offset, m.length);
            text[m.length] = '\0';
            sink.bad(text);
        }
    }
    sink.store(s.values + taken, s.value_count - taken);
}

// Takes the current block's slices, parsing on where one ran out of marks,
// and keeps the entry that the block cut off for the next one.
void take_block(Sink& sink, Blocks& b) {
    const uint32_t before = sink.counts.values;
    for (size_t k = 0; k < b.count && !sink.full(); ++k) {
        Slice& s = b.slices[k];
        take_slice(sink, b, s);
        while (s.mark_count == kMarksPerSlice && s.stop < s.end && !sink.full()) {
            parse_slice(b, s, s.stop, sink.capacity - sink.counts.values);
            take_slice(sink, b, s);
        }
    }
    b.last_values = sink.counts.values - before;
    if (sink.full()) return;  // nothing more is read
    // Only the last slice can stop short of the block's end, on an entry
    // that the next block completes (empty slices sit at the end).
    size_t stop = b.len;
    for (size_t k = 0; k < b.count; ++k)
        if (b.slices[k].begin < b.len && b.slices[k].end == b.len) stop = b.slices[k].stop;
    b.carry = b.block + stop;
    b.carry_size = b.len - stop;
    b.line_start = starts_line(b, stop);
}

}  // namespace

// Files that can block (pipes, terminals, sockets) are read by the plain
// loader: a block read would wait for text the record may never need.
LoadCounts load_values_fast(FILE* f, float* array, uint32_t capacity, const LoadEcho* echo, size_t window) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return load_values_scalar(f, array, capacity, echo);
    Blocks b;
    if (!start_blocks(b, f, window, static_cast<size_t>(st.st_size)))
        return load_values_scalar(f, array, capacity, echo);
    Sink sink{array, capacity, echo, {}};
    while (!sink.full() && next_block(b, capacity - sink.counts.values)) take_block(sink, b);
    return sink.finish();
}

LoadCounts load_values(FILE* f, float* array, uint32_t capacity, const LoadEcho* echo) {
    if (use_scalar_twins) return load_values_scalar(f, array, capacity, echo);
    return load_values_fast(f, array, capacity, echo);
}

}  // namespace pdcnn
