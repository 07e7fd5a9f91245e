// Formatting the batch result table.
#include "table.h"

#include <cmath>
#include <vector>

namespace pdcnn {

namespace {

// One field of a row: its text, or nothing when it does not apply.
struct Field {
    const char* key;
    bool present;
    std::string text;  // CSV text; in JSON a number or true/false
};

std::vector<Field> fields_of(const ResultRow& r) {
    const bool result = r.read && r.discharge;
    const bool counted = r.read || r.counted;
    std::vector<Field> f;
    f.push_back({"samples", counted, std::to_string(r.samples)});
    f.push_back({"bad_lines", counted && r.text, std::to_string(r.bad_lines)});
    f.push_back({"long_lines", counted && r.text, std::to_string(r.long_lines)});
    f.push_back({"extra_text_lines", counted && r.text, std::to_string(r.extra_text_lines)});
    f.push_back({"nonfinite_samples", r.read, std::to_string(r.nonfinite_samples)});
    f.push_back({"max", r.read, format_float(r.value[0])});
    f.push_back({"mean", r.read, format_float(r.value[1])});
    f.push_back({"std", r.read, format_float(r.value[2])});
    f.push_back({"discharge", r.read, r.discharge ? "1" : "0"});
    f.push_back({"confidence", result, format_float(r.confidence)});
    static const char* const kScoreKeys[kClasses] = {"score0", "score1", "score2", "score3"};
    for (uint32_t i = 0; i < kClasses; ++i) f.push_back({kScoreKeys[i], result, format_float(r.scores[i])});
    f.push_back({"label", result, std::to_string(r.label)});
    f.push_back({"note", !r.note.empty(), r.note});  // a string: quoted, escaped
    return f;
}

// JSON has no NaN or infinities; these are the tokens Python's json module
// (and so pandas) writes and reads for them.
std::string json_number(const std::string& csv_text) {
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
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // No overlong forms, surrogates or code points past U+10FFFF.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

}  // namespace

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
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
            e += buf;
            ++i;
            continue;
        }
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
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
    return buf;
}

std::string csv_field(const std::string& s) {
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
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const size_t n = utf8_length(s, i);
        if (n == 0) {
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
    std::vector<std::string> columns = {"path"};
    for (const Field& f : fields_of(ResultRow{})) columns.push_back(f.key);
    for (const char* key : {"error", "ood_score", "ood_flag"}) columns.push_back(key);
    return columns;
}

void write_table_header(FILE* out, TableFormat format) {
    if (format != TableFormat::csv) return;
    std::string line;
    for (const std::string& column : table_columns()) line += (line.empty() ? "" : ",") + column;
    line += "\n";
    std::fputs(line.c_str(), out);
}

void write_table_row(FILE* out, TableFormat format, const ResultRow& row) {
    const std::vector<Field> fields = fields_of(row);
    std::string line;
    if (format == TableFormat::csv) {
        line = csv_text(row.path);
        for (const Field& f : fields) line += "," + (f.present ? csv_text(f.text) : std::string());
        line += "," + csv_text(row.error);
        line += row.ood ? "," + format_float(row.ood_score) + (row.ood_flag ? ",1\n" : ",0\n") : ",,\n";
    } else {
        line = "{\"path\": " + json_string(row.path);
        if (!is_utf8(row.path)) line += ", \"path_bytes\": " + json_string(escaped_bytes(row.path));
        for (const Field& f : fields) {
            const std::string key = f.key;
            std::string v = "null";
            if (f.present)
                v = key == "discharge" ? (row.discharge ? "true" : "false")
                    : key == "note"    ? json_string(f.text)
                                       : json_number(f.text);
            line += ", \"" + key + "\": " + v;
        }
        line += ", \"error\": " + (row.error.empty() ? std::string("null") : json_string(row.error));
        line += row.ood ? ", \"ood_score\": " + json_number(format_float(row.ood_score)) +
                              (row.ood_flag ? ", \"ood_flag\": true}\n" : ", \"ood_flag\": false}\n")
                        : ", \"ood_score\": null, \"ood_flag\": null}\n";
    }
    std::fwrite(line.data(), 1, line.size(), out);
}

}  // namespace pdcnn
