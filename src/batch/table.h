// The batch result table: one row per recording, as CSV (RFC 4180, with a
// header line) or as JSON Lines (one object per recording, the same keys).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "network.h"

namespace pdcnn {

// What one recording gave. Fields that do not apply are written empty (CSV)
// or null (JSON): the counts of a recording that could not be read, the
// line counts of a .npy, the result of a recording without a discharge.
// The columns: path, the fields below in their order up to note, error,
// then ood_score and ood_flag (added last, so every earlier column keeps
// its place).
struct ResultRow {
    std::string path;        // as given on the command line (or folder + '/' + name)
    bool counted = false;    // the file was read: samples (and for text the line counts) apply
    bool read = false;       // classified: the statistics and nonfinite_samples apply
    bool text = false;       // bad_lines, long_lines and extra_text_lines apply
    uint64_t samples = 0;    // values the file holds (the first kSignalLength are used)
    uint64_t bad_lines = 0;  // entries with no number
    uint64_t long_lines = 0; // lines of 110 characters or more
    uint64_t extra_text_lines = 0;  // lines with more than blanks after their number
    uint64_t nonfinite_samples = 0; // NaN or infinite values among those used
    float value[3] = {0, 0, 0};  // max, mean, std of the magnitudes
    bool discharge = false;
    float confidence = 0;        // percent; with a discharge only
    float scores[kClasses] = {};
    uint8_t label = 0;
    std::string note;        // a remark on a classified recording (values unused), or empty
    std::string error;       // empty when all went well
    // The out-of-distribution score (ood_file.h): with a discharge, when the
    // model folder has an ood file.
    bool ood = false;
    float ood_score = 0;
    bool ood_flag = false;
};

enum class TableFormat { csv, jsonl };

// One column of a row: its name, its kind and its value, absent where the
// field does not apply (an empty CSV field, a JSON null). The table's
// columns are declared once, by row_cells: the CSV header, the lines, the
// JSON keys and the Python module's rows (by name) all come from it.
struct Cell {
    enum class Kind { text, count, number, flag };
    const char* column;
    Kind kind;
    bool present;
    std::string text;   // Kind::text
    uint64_t count;     // Kind::count
    float number;       // Kind::number
    bool flag;          // Kind::flag
};

// Every column of row in table order, path first.
std::vector<Cell> row_cells(const ResultRow& row);

// The columns in their order: the CSV header's names and the JSON keys
// (path_bytes, only for a path that is not UTF-8, aside).
std::vector<std::string> table_columns();

// The CSV header line (with its '\n'); JSON Lines has none.
void write_table_header(FILE* out, TableFormat format);
void write_table_row(FILE* out, TableFormat format, const ResultRow& row);

// A float so that it reads back to the same float32: "%.9g", with "nan",
// "inf" and "-inf" for the special values.
std::string format_float(float v);

// A CSV field, quoted (and its quotes doubled) when it holds a comma, a
// quote or a line break.
std::string csv_field(const std::string& s);

// csv_field of a text cell, the file staying UTF-8 (as CSV readers expect):
// text that is not UTF-8 (a path's bytes) as escaped_bytes writes it.
std::string csv_text(const std::string& s);

// A JSON string literal: quotes, backslashes and control characters
// escaped; a byte that is not part of valid UTF-8 becomes U+FFFD.
std::string json_string(const std::string& s);

// Whether s is valid UTF-8 throughout.
bool is_utf8(const std::string& s);

// s with each byte that is not part of valid UTF-8 as \xHH and each
// backslash doubled, everything else as it is: Python's
// codecs.escape_decode gives the bytes back. JSON Lines rows carry it as
// path_bytes for a path that is not UTF-8.
std::string escaped_bytes(const std::string& s);

}  // namespace pdcnn
