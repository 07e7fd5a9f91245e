// Formatting the batch result table.
#include "table.h"

#include <cmath>
#include <vector>

namespace pdcnn {

namespace {

// Each builder sets only the field of its kind and zeroes the rest, in the order of Cell's
// members.
Cell text_cell(const char* column, bool present, const std::string& text) {
    return {column, Cell::Kind::text, present, text, 0, 0.0f, false};
}
Cell count_cell(const char* column, bool present, uint64_t count) {
    return {column, Cell::Kind::count, present, {}, count, 0.0f, false};
}
Cell number_cell(const char* column, bool present, float number) {
    return {column, Cell::Kind::number, present, {}, 0, number, false};
}
Cell flag_cell(const char* column, bool present, bool flag) {
    return {column, Cell::Kind::flag, present, {}, 0, 0.0f, flag};
}

// JSON has no NaN or infinities; these are the tokens Python's json module
// (and so pandas) writes and reads for them.
std::string json_number(const std::string& csv_text) {
    // Maps exactly the three tokens that format_float produces for special values.
    if (csv_text == "nan") return "NaN";
    if (csv_text == "inf") return "Infinity";
    if (csv_text == "-inf") return "-Infinity";
    return csv_text;
}

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_length(const std::string& s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t n;
    uint32_t cp;
    if (c < 0x80) return 1;
    // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and bytes above 0xF4
    // could only encode code points past U+10FFFF, so both are rejected.
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
    else return 0;
    // A sequence cut short by the end of the string is invalid.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        // Example: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // No overlong forms, surrogates or code points past U+10FFFF.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

}  // namespace

std::vector<Cell> row_cells(const ResultRow& r) {
    // Confidence, scores and label apply only to a classified recording with a discharge.
    const bool result = r.read && r.discharge;
    const bool counted = r.read || r.counted;
    std::vector<Cell> c;
    c.push_back(text_cell("path", true, r.path));
    c.push_back(count_cell("samples", counted, r.samples));
    // Line counts exist only for text recordings that were at least counted.
    c.push_back(count_cell("bad_lines", counted && r.text, r.bad_lines));
    c.push_back(count_cell("long_lines", counted && r.text, r.long_lines));
    c.push_back(count_cell("extra_text_lines", counted && r.text, r.extra_text_lines));
    c.push_back(count_cell("nonfinite_samples", r.read, r.nonfinite_samples));
    c.push_back(number_cell("max", r.read, r.value[0]));
    c.push_back(number_cell("mean", r.read, r.value[1]));
    c.push_back(number_cell("std", r.read, r.value[2]));
    c.push_back(flag_cell("discharge", r.read, r.discharge));
    c.push_back(number_cell("confidence", result, r.confidence));
    static const char* const kScoreKeys[kClasses] = {"score0", "score1", "score2", "score3"};
    // One score column per class, named from kScoreKeys.
    for (uint32_t i = 0; i < kClasses; ++i) c.push_back(number_cell(kScoreKeys[i], result, r.scores[i]));
    c.push_back(count_cell("label", result, r.label));
    // An empty note or error is absent, so it is written as null in JSON, not as an empty string.
    c.push_back(text_cell("note", !r.note.empty(), r.note));
    c.push_back(text_cell("error", !r.error.empty(), r.error));
    // The out-of-distribution score (ood_file.h), added last so that every
    // earlier column keeps its place.
    c.push_back(number_cell("ood_score", r.ood, r.ood_score));
    c.push_back(flag_cell("ood_flag", r.ood, r.ood_flag));
    return c;
}

// An empty string counts as valid.
bool is_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string escaped_bytes(const std::string& s) {
    std::string e;
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8_length(s, i);
        if (n == 0) {
            char buf[8];
            // Example: the byte 0xFF becomes the four characters \xff.
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
            e += buf;
            ++i;
            continue;
        }
        // Doubling backslashes makes every \x in the output an escape, so "a\b" comes out as
        // "a\\b".
        if (s[i] == '\\') e += '\\';
        e.append(s, i, n);
        i += n;
    }
    return e;
}

std::string format_float(float v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[32];
    // Nine significant digits always round-trip a float32; for example, 0.1f is written as
    // 0.100000001.
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
    return buf;
}

std::string csv_field(const std::string& s) {
    // Example: a"b becomes "a""b", while plain text stays unquoted.
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + '"';
}

std::string csv_text(const std::string& s) { return csv_field(is_utf8(s) ? s : escaped_bytes(s)); }

std::string json_string(const std::string& s) {
    std::string j = "\"";
    for (size_t i = 0; i < s.size();) {
        // Only single-byte characters can match the escape tests below, since every multi-byte
        // lead byte is at least 0xC2.
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const size_t n = utf8_length(s, i);
        if (n == 0) {
            // Each invalid byte becomes its own replacement character, and the scan resumes at the
            // next byte.
            j += "\\ufffd";
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            j += '\\';
            j += static_cast<char>(c);
        } else if (c == '\n') {
            j += "\\n";
        } else if (c == '\r') {
            j += "\\r";
        } else if (c == '\t') {
            j += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            j += buf;
        } else {
            j.append(s, i, n);
        }
        i += n;
    }
    return j + '"';
}

std::vector<std::string> table_columns() {
    std::vector<std::string> columns;
    // A default row is enough, because column names do not depend on presence.
    for (const Cell& c : row_cells(ResultRow{})) columns.push_back(c.column);
    return columns;
}

void write_table_header(FILE* out, TableFormat format) {
    if (format != TableFormat::csv) return;
    std::string line;
    for (const std::string& column : table_columns()) line += (line.empty() ? "" : ",") + column;
    line += "\n";
    std::fputs(line.c_str(), out);
}

namespace {

// A present cell's CSV text; in JSON a number (NaN and the infinities as
// Python's json writes them), true/false, or a string literal.
std::string csv_text(const Cell& c) {
    // Called only for present cells; absent ones stay empty fields.
    switch (c.kind) {
        case Cell::Kind::text: return ::pdcnn::csv_text(c.text);
        case Cell::Kind::count: return std::to_string(c.count);
        case Cell::Kind::number: return format_float(c.number);
        case Cell::Kind::flag: return c.flag ? "1" : "0";
    }
    return "";
}

std::string json_value(const Cell& c) {
    if (!c.present) return "null";
    switch (c.kind) {
        case Cell::Kind::text: return json_string(c.text);
        case Cell::Kind::count: return std::to_string(c.count);
        case Cell::Kind::number: return json_number(format_float(c.number));
        case Cell::Kind::flag: return c.flag ? "true" : "false";
    }
    return "null";
}

}  // namespace

void write_table_row(FILE* out, TableFormat format, const ResultRow& row) {
    const std::vector<Cell> cells = row_cells(row);
    std::string line;
    for (const Cell& c : cells) {
        if (format == TableFormat::csv) {
            if (!line.empty()) line += ",";
            // An absent cell leaves nothing between its commas.
            if (c.present) line += csv_text(c);
            continue;
        }
        line += line.empty() ? "{" : ", ";
        line += "\"" + std::string(c.column) + "\": " + json_value(c);
        // path_bytes goes right after the path key, and only when the path is not UTF-8. The
        // escaped form is always valid UTF-8, so json_string keeps it byte for byte.
        if (&c == &cells.front() && !is_utf8(row.path))
            line += ", \"path_bytes\": " + json_string(escaped_bytes(row.path));
    }
    line += format == TableFormat::csv ? "\n" : "}\n";
    // fwrite with an explicit size also writes NUL bytes, which CSV text cells keep as they are.
    std::fwrite(line.data(), 1, line.size(), out);
}

}  // namespace pdcnn
