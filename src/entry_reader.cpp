// The text loader: entries and their fast parse, the plain fgets + strtof
// loop, and the fast form that reads a file as blocks of entries parsed on
// all cores.
#include "entry_reader.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <sys/mman.h>

#include "parallel.h"
#include "twins.h"

namespace pdcnn {

// ---------------------------------------------------------------------------
// Memory

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t huge_length(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void* map_huge(size_t bytes) {
    const size_t length = huge_length(bytes);
    // One huge page more than needed, then both ends trimmed to alignment.
    void* p = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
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

namespace {

// An entry that is bad or begins a long line: how many values of its slice
// precede it, and its bytes in the block.
struct Mark {
    uint32_t values_before;
    uint8_t length;
    bool bad;
    bool long_line;
    const char* text;
};

// The entries of one slice of a block, in file order.
struct alignas(64) Slice {  // each on its own cache lines: two threads fill two slices
    size_t begin, end;  // the slice holds the entries starting in [begin, end)
    size_t stop;        // where parsing stopped
    std::vector<float> values;
    std::vector<Mark> marks;
};

struct EntryBlocks {
    FILE* file = nullptr;
    size_t window = 0;  // bytes of text per slice
    // Two halves from map_huge, each room for a cut-off entry and then text:
    // one holds this block while the next block's text is read into the other.
    char* buffer = nullptr;
    size_t half_size = 0;
    int half = 0;             // the half of the next block
    size_t text_size = 0;     // bytes of text read into it
    bool text_ready = false;  // whether they are read yet
    bool file_done = false;   // the file has no text beyond them
    bool line_start = true;   // the next block starts a line
    const char* carry = nullptr;  // the entry the last block cut off
    size_t carry_size = 0;
    size_t last_values = 0;  // values the last block held
    std::vector<Slice> slices;
    size_t count = 0;  // slices of the current block

    EntryBlocks() = default;
    EntryBlocks(const EntryBlocks&) = delete;
    EntryBlocks& operator=(const EntryBlocks&) = delete;
    ~EntryBlocks() {
        if (buffer) unmap_huge(buffer, 2 * half_size);
    }
};

constexpr size_t kRoom = kEntryMax - 1;  // a cut-off entry has no '\n' and fewer than kEntryMax bytes

size_t line_start_from(const char* block, size_t len, size_t at) {
    if (at == 0 || at >= len || block[at - 1] == '\n') return std::min(at, len);
    const void* nl = std::memchr(block + at, '\n', len - at);
    return nl ? static_cast<const char*>(nl) - block + 1 : len;
}

void parse_slice(Slice& s, const char* block, size_t len, bool at_end, uint32_t wanted, bool line_start) {
    s.values.clear();
    s.marks.clear();
    size_t p = s.begin;
    while (p < s.end && s.values.size() < wanted) {
        const size_t n = entry_length(block + p, len - p, at_end);
        if (n == 0) break;  // the next block completes it
        const bool cut = n == kEntryMax && block[p + n - 1] != '\n';  // the line goes on
        const bool long_line = cut && line_start;
        line_start = !cut;
        float v;
        const bool ok = parse_entry(block + p, block + p + n, v);
        if (!ok || long_line)
            s.marks.push_back(
                {static_cast<uint32_t>(s.values.size()), static_cast<uint8_t>(n), !ok, long_line, block + p});
        if (ok) s.values.push_back(v);
        p += n;
    }
    s.stop = p;
}

char* text_of(EntryBlocks& b, int half) { return b.buffer + half * b.half_size + kRoom; }

// Reads the text of a block into a half of the buffer.
void read_text(EntryBlocks& b, int half) {
    const size_t ask = b.half_size - kRoom;
    b.text_size = std::fread(text_of(b, half), 1, ask, b.file);
    b.file_done = b.text_size < ask;
    b.text_ready = true;
}

// Starts reading f. The buffers of an earlier use are kept. False when
// there is no memory for them.
bool start_blocks(EntryBlocks& b, FILE* f, size_t window) {
    b.file = f;
    b.window = std::max<size_t>(window, 1);
    b.half = 0;
    b.text_ready = b.file_done = false;
    b.line_start = true;
    b.carry = nullptr;
    b.carry_size = 0;
    b.count = 0;
    b.last_values = 0;
    const size_t half_size = std::max(kSlicesPerBlock * b.window, kEntryMax);
    if (b.half_size != half_size) {
        if (b.buffer) unmap_huge(b.buffer, 2 * b.half_size);
        b.buffer = static_cast<char*>(map_huge(2 * half_size));
        b.half_size = b.buffer ? half_size : 0;
    }
    b.slices.resize(kSlicesPerBlock);
    // Room for the values of an even share, so that the lists seldom grow.
    for (Slice& s : b.slices) s.values.reserve(half_size / kSlicesPerBlock + kEntryMax);
    return b.buffer != nullptr;
}

// Reads and parses the next block on worker_count() threads, each slice
// stopping after `wanted` values. False at the end of the file. Call again
// only while the record being filled wants more values than all slices so
// far held.
bool next_block(EntryBlocks& b, uint32_t wanted) {
    b.count = 0;
    if (!b.text_ready) {
        if (b.file_done) return false;
        read_text(b, b.half);
    }
    b.text_ready = false;
    const bool at_end = b.file_done;
    char* block = text_of(b, b.half) - b.carry_size;
    if (b.carry_size) std::memcpy(block, b.carry, b.carry_size);
    const size_t len = b.carry_size + b.text_size;
    b.carry_size = 0;
    if (len == 0) return false;

    const size_t count = std::min<size_t>(kSlicesPerBlock, (len + b.window - 1) / b.window);
    for (size_t k = 0; k < count; ++k) {
        b.slices[k].begin = k == 0 ? 0 : line_start_from(block, len, len * k / count);
        b.slices[k].end = k + 1 == count ? len : line_start_from(block, len, len * (k + 1) / count);
    }
    // Reading ahead pays unless this block is likely to fill the record: if
    // it holds as many values as the last one, or, for a first block, one
    // per byte.
    const size_t likely = b.last_values ? b.last_values : len;
    const bool read_ahead = !at_end && likely < wanted;
    const bool first_line_start = b.line_start;
    std::atomic<size_t> next{0};
    parallel_for(std::min<size_t>(worker_count(), count), [&](size_t first, size_t) {
        if (first == 0 && read_ahead) read_text(b, 1 - b.half);
        for (size_t k; (k = next++) < count;) {
            Slice& s = b.slices[k];
            parse_slice(s, block, len, at_end, wanted, s.begin == 0 ? first_line_start : block[s.begin - 1] == '\n');
        }
    });
    b.count = count;
    b.half = 1 - b.half;
    b.last_values = 0;
    for (size_t k = 0; k < count; ++k) b.last_values += b.slices[k].values.size();
    b.line_start = block[len - 1] == '\n';

    // Only the slice that reaches the end of the block can stop short of it,
    // on an entry that the next block completes. A slice that stopped at
    // `wanted` values fills the record: nothing more is read.
    for (size_t k = 0; k < count; ++k) {
        const Slice& s = b.slices[k];
        if (s.values.size() == wanted) {
            b.text_ready = false;
            b.file_done = true;
            b.carry_size = 0;
            break;
        }
        if (s.begin < len && s.end == len) {
            b.carry = block + s.stop;
            b.carry_size = len - s.stop;
            if (b.carry_size) b.line_start = s.stop == 0 ? first_line_start : block[s.stop - 1] == '\n';
        }
    }
    return true;
}

// Hands a parsed slice to the sink in file order: values, bad entries and
// long lines as the plain loader meets them, up to the capacity.
void take_slice(Sink& sink, const Slice& s) {
    size_t taken = 0;
    for (const Mark& m : s.marks) {
        sink.store(s.values.data() + taken, m.values_before - taken);
        taken = m.values_before;
        if (sink.full()) return;  // the entry is never read
        if (m.long_line) ++sink.counts.long_lines;
        if (m.bad) {
            char text[kEntryMax + 1];
            std::memcpy(text, m.text, m.length);
            text[m.length] = '\0';
            sink.bad(text);
        }
    }
    sink.store(s.values.data() + taken, s.values.size() - taken);
}

LoadCounts load_blocks(EntryBlocks& blocks, FILE* f, float* array, uint32_t capacity, const LoadEcho* echo,
                       size_t window) {
    if (!start_blocks(blocks, f, window)) return load_values_scalar(f, array, capacity, echo);
    Sink sink{array, capacity, echo, {}};
    while (!sink.full() && next_block(blocks, capacity - sink.counts.values))
        for (size_t k = 0; k < blocks.count && !sink.full(); ++k) take_slice(sink, blocks.slices[k]);
    return sink.finish();
}

}  // namespace

LoadCounts load_values_fast(FILE* f, float* array, uint32_t capacity, const LoadEcho* echo, size_t window) {
    // Kept from one load to the next: fresh buffers would cost their page
    // faults again for every file. A second load at the same time gets its
    // own.
    static EntryBlocks kept;
    static std::mutex kept_in_use;
    std::unique_lock<std::mutex> lock(kept_in_use, std::try_to_lock);
    if (lock) return load_blocks(kept, f, array, capacity, echo, window);
    EntryBlocks own;
    return load_blocks(own, f, array, capacity, echo, window);
}

LoadCounts load_values(FILE* f, float* array, uint32_t capacity, const LoadEcho* echo) {
    if (use_scalar_twins) return load_values_scalar(f, array, capacity, echo);
    return load_values_fast(f, array, capacity, echo);
}

}  // namespace pdcnn
