// The text loader: how a file splits into entries, how one parses, and how
// a whole file fills an array of floats, block by block on all cores or
// with the plain fgets + strtof loop. It knows nothing of the store: the
// caller passes the array and an echo for what a console should show.
//
// An entry is what one fgets into the loader's 111-byte line buffer takes:
// the bytes up to and including the next '\n', but at most 110 of them. A
// line of 110 characters or more (before its '\n') is therefore several
// entries, and the split restarts after every '\n'. NUL bytes are ordinary
// bytes for the split, but the entry's text (what is parsed and printed)
// ends at the first one.
//
// Behind this header: entry_reader.cpp (files, entries, the plain loop),
// decimal_parse.h/.cpp (the entry parser), load_sink.h (where a load's
// values and echo calls go) and block_reader.cpp (the fast loader, its
// memory from mapping_cache.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct stat;

namespace pdcnn {

constexpr size_t kEntryMax = 110;

// Opens a text file for reading. A folder opens on some systems but yields
// no lines, so it counts as a file that cannot be opened (errno EISDIR).
FILE* open_for_reading(const char* path);

// open_for_reading's verdict on an open file from its fstat: the call's
// result, errno after it, and the status it fills in (which holds nothing
// meaningful when the call failed). 0 when the file can be read, else the
// errno to fail with.
int reading_error(int fstat_result, int fstat_errno, const struct stat& st);

// What one load met, beside the values it stored. The counts but `values`
// are 64-bit: a file's size drives them (4.4 GB of blank lines are more than
// 2^32 bad entries). Entries past the capacity are counted only in
// values_beyond and nul_entries, and only by a load to the file's end.
struct LoadCounts {
    uint32_t values = 0;            // values stored, from index 0
    uint64_t bad_entries = 0;       // entries with no number (skipped)
    uint64_t long_lines = 0;        // lines of 110 characters or more (not counting '\n'): split into entries
    uint64_t extra_text_lines = 0;  // lines whose first entry holds more than blanks after its number
    uint64_t nul_entries = 0;       // entries holding a NUL byte (binary data, not text)
    uint64_t values_beyond = 0;     // ReadTo::end: values past the capacity
};

// How far a load reads: up to the capacity (what the store does), or on to
// the file's end, counting what lies beyond (what a batch wants to know).
enum class ReadTo { capacity, end };

// What a caller shows while a file loads; null function pointers show nothing.
struct LoadEcho {
    void* context = nullptr;
    void (*bad_entry)(void* context, uint32_t line, const char* text) = nullptr;  // line = values so far + 1
    void (*progress)(void* context, uint32_t from, uint32_t to) = nullptr;        // stored count from -> to
    // The file's bytes as the fast loader reads them, in order from where the
    // load starts (a content hash made in the same pass); the plain loader
    // does not call it.
    void (*bytes)(void* context, const char* data, size_t size) = nullptr;
};

// progress is called for the values stored since its last call: whenever
// the count reaches a multiple of kProgressStep, before each bad_entry call,
// and when the load ends. The calls are the same whichever loader runs.
constexpr uint32_t kProgressStep = 65536;

// Fills array[0..capacity) from f in the store's entry rules (110-byte entries, strtof forms) until it is
// full or the file ends; entries past capacity are not read. The fast block reader; its plain fgets +
// strtof twin, load_values_scalar, gives the same values, counts and echo calls. Never throws.
// With ReadTo::end the load goes on past a full array to the end of the file; echo calls stop with the
// array full.
LoadCounts load_values(FILE* f, float* array, uint32_t capacity, const LoadEcho* echo,
                       ReadTo read_to = ReadTo::capacity);

// The two loaders behind load_values. The fast one reads a regular file in
// blocks of kSlicesPerBlock windows of text, with memory taken for the load
// and given back at its end; short of memory it takes smaller windows, and
// without any, or for a file that can block (a pipe), it is the plain one.
// Tests pass small windows to cut files at every kind of place.
constexpr size_t kSlicesPerBlock = 8;
constexpr size_t kLoaderWindow = size_t{256} << 10;
LoadCounts load_values_scalar(FILE* f, float* array, uint32_t capacity, const LoadEcho* echo,
                              ReadTo read_to = ReadTo::capacity);
LoadCounts load_values_fast(FILE* f, float* array, uint32_t capacity, const LoadEcho* echo,
                            size_t window = kLoaderWindow, ReadTo read_to = ReadTo::capacity);

// A program that loads file after file has the fast loader's memory kept
// between loads instead, for up to `loads` loads at once on any threads:
// fresh pages cost a fault and their zeroing every time. 0 (as at start)
// gives back what is kept.
void keep_loader_memory(size_t loads);

// Length of the entry that starts at p, with avail bytes readable from p.
// Returns 0 when the entry may go on past them: no '\n' among fewer than
// kEntryMax bytes and more of the file to come (at_end false).
size_t entry_length(const char* p, size_t avail, bool at_end);

// Parses the entry [first, last), at most kEntryMax bytes, exactly as
// strtof parses its text in the C locale. False when no number starts.
bool parse_entry(const char* first, const char* last, float& value);

// parse_entry's quick path for the usual numbers ("-1.25e-02", "%.18e",
// "0.5"): the count of bytes of [first, last) that make the number, with its
// value as strtof gives it; 0 for any other text, and for the rare value
// that double arithmetic cannot round with certainty.
size_t parse_plain_decimal(const char* first, const char* last, float& value);

}  // namespace pdcnn
