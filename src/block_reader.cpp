// The fast loader: a regular file read as blocks of entries, each block's
// slices parsed on all cores while the next block is read.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "decimal_parse.h"
#include "entry_reader.h"
#include "huge_pages.h"
#include "load_sink.h"
#include "mapping_cache.h"
#include "parallel.h"
#include "fp_rules.h"

namespace pdcnn {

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

using detail::number_length;
using detail::only_blanks;
using detail::parse_other_forms;
using detail::read_plain_decimal;
using detail::Sink;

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
        if (memory_) give_back_mapping({memory_, mapped_size_});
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
        const KeptMapping kept = take_kept_mapping(memory_size);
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

void keep_loader_memory(size_t loads) { keep_mappings(loads); }

}  // namespace pdcnn
