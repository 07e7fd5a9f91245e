// The loader's text entries: how a file splits into them, how one parses,
// and how a whole file is read block by block and parsed on all cores.
//
// An entry is what one fgets into the loader's 111-byte line buffer takes:
// the bytes up to and including the next '\n', but at most 110 of them. A
// line longer than 109 characters is therefore several entries, and the
// split restarts after every '\n'. NUL bytes are ordinary bytes for the
// split, but the entry's text (what is parsed and printed) ends at the
// first one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "cnn_model.h"

namespace pdcnn {

constexpr size_t kEntryMax = 110;

// Length of the entry that starts at p, with avail bytes readable from p.
// Returns 0 when the entry may go on past them: no '\n' among fewer than
// kEntryMax bytes and more of the file to come (at_end false).
size_t entry_length(const char* p, size_t avail, bool at_end);

// Parses the entry [first, last), at most kEntryMax bytes, exactly as
// strtof parses its text in the C locale. False when no number starts.
bool parse_entry(const char* first, const char* last, float& value);

// ---------------------------------------------------------------------------
// A file as blocks of parsed entries

// An entry with no number: how many values of its slice precede it, and its
// bytes in the block.
struct BadEntry {
    uint32_t values_before;
    const char* text;
    uint32_t length;
};

// The entries of one slice of a block, in file order.
struct alignas(64) Slice {  // each on its own cache lines: two threads fill two slices
    size_t begin, end;  // the slice holds the entries starting in [begin, end)
    size_t stop;        // where parsing stopped
    std::vector<float> values;
    std::vector<BadEntry> bad;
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
    const char* carry = nullptr;  // the entry the last block cut off
    size_t carry_size = 0;
    size_t last_values = 0;  // values the last block held
    std::vector<Slice> slices;
    size_t count = 0;  // slices of the current block
};

// A block is kSlicesPerBlock windows of text. In the program that is 2 MiB:
// large enough that starting threads costs little, small enough that a
// record filled early wastes little.
constexpr size_t kSlicesPerBlock = 8;
constexpr size_t kLoaderWindow = size_t{256} << 10;

// Starts reading f. The buffers of an earlier use are kept. False when
// there is no memory for them.
bool start_blocks(EntryBlocks& b, FILE* f, size_t window);

// Reads and parses the next block on worker_count() threads, each slice
// stopping after `wanted` values. False at the end of the file. Call again
// only while the record being filled wants more values than all slices so
// far held.
bool next_block(EntryBlocks& b, uint32_t wanted);

// Zero-filled memory of at least `bytes` in its own 2 MiB-aligned anonymous
// mapping, with transparent huge pages advised: the first touch of a 4 KiB
// page costs a fault, and here they fault in 2 MiB at a time. Null when the
// mapping fails. unmap_huge takes the same byte count.
void* map_huge(size_t bytes);
void unmap_huge(void* p, size_t bytes);

// ---------------------------------------------------------------------------
// The two loaders, defined with the store: they fill m.array from index 0
// until it is full or the file ends, with the same error lines and progress
// bars, and return the number of values stored. read_values is the scalar
// twin (fgets and strtof); read_values_fast reads f in blocks of
// kSlicesPerBlock windows.

uint32_t read_values(FILE* f, Model& m);
uint32_t read_values_fast(FILE* f, Model& m, size_t window = kLoaderWindow);

}  // namespace pdcnn
