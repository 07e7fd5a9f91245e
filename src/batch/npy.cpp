// numpy's .npy format: the header parser, the recording reader and the
// matrix writer.
#include "npy.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace pdcnn {

namespace {

// The six bytes every .npy starts with; compared with memcmp over kMagicSize, so the array's
// closing NUL is never part of the comparison.
constexpr char kMagic[] = "\x93NUMPY";
constexpr size_t kMagicSize = 6;
// Host byte order, known at compile time from the GCC/Clang predefined macros; it resolves a '='
// descr and decides when values are swapped.
constexpr bool kHostLittle = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// A cursor over the header's dict literal: just enough Python syntax for
// what numpy writes (quoted strings, True/False, tuples of integers).
struct Cursor {
    // p is the next unread byte and end is one past the header; every method stops at end, so the
    // header needs no terminating NUL.
    const char* p;
    const char* end;

    void blanks() {
        while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
    }
    // On false only blanks have been consumed, so the caller can try another character at the same
    // place.
    bool take(char c) {
        blanks();
        if (p < end && *p == c) {
            ++p;
            return true;
        }
        return false;
    }
    // Accepts either quote and ends at the next one of the same kind, with no escapes; an
    // unterminated string fails with p at end.
    bool quoted(std::string& s) {
        blanks();
        if (p >= end || (*p != '\'' && *p != '"')) return false;
        const char q = *p++;
        const char* start = p;
        while (p < end && *p != q) ++p;
        if (p >= end) return false;
        s.assign(start, p);
        ++p;
        return true;
    }
    // Reads a run of letters, digits and underscores; false when the run is empty, e.g. at '(' or
    // a quote.
    bool word(std::string& s) {
        blanks();
        const char* start = p;
        while (p < end && (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_')) ++p;
        s.assign(start, p);
        return !s.empty();
    }
    // "(a, b, ...)" with an optional trailing comma; the dimensions in dims.
    bool shape(std::vector<uint64_t>& dims, std::string& text) {
        blanks();
        // The start is taken after the blanks, so text holds the tuple exactly as written, e.g.
        // "(3, 4)", for error messages.
        const char* start = p;
        if (!take('(')) return false;
        for (;;) {
            if (take(')')) break;
            blanks();
            // A digit must follow '(' or ','; "()" closes at the first take(')') with no
            // dimensions, and "(5,)" closes there on the second pass.
            if (p >= end || !std::isdigit(static_cast<unsigned char>(*p))) return false;
            uint64_t d = 0;
            while (p < end && std::isdigit(static_cast<unsigned char>(*p))) {
                // Keeps d * 10 + 9 within uint64_t: with a bound of 1844674407370955160, a longer
                // number fails the whole shape instead of wrapping.
                if (d > (UINT64_MAX - 9) / 10) return false;
                d = d * 10 + static_cast<uint64_t>(*p++ - '0');
            }
            dims.push_back(d);
            if (take(')')) break;
            if (!take(',')) return false;
        }
        text.assign(start, p);
        return true;
    }
};

// Little-endian unsigned value of n bytes, built from the last byte down; bytes 0x76 0x00 give
// 118.
uint32_t read_le(const unsigned char* b, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}

// Reverses each of count items of item bytes in place: with item 4, 01 02 03 04 becomes 04 03 02
// 01.
void swap_bytes(char* p, size_t count, size_t item) {
    for (size_t i = 0; i < count; ++i, p += item)
        for (size_t a = 0, b = item - 1; a < b; ++a, --b) std::swap(p[a], p[b]);
}

}  // namespace

namespace {

// The prefix before the header: the magic, a version numpy writes (1.0,
// 2.0 or 3.0) and the header's length, all within the bytes given.
bool read_prefix(const char* bytes, size_t size, size_t& prefix, size_t& length, std::string& error) {
    const auto* u = reinterpret_cast<const unsigned char*>(bytes);
    // Ten bytes cover the magic, both version bytes and the shorter, two-byte length field.
    if (size < kMagicSize + 4 || std::memcmp(bytes, kMagic, kMagicSize) != 0) {
        error = "not a .npy file (no NUMPY magic at its start)";
        return false;
    }
    const int major = u[6];
    if (major < 1 || major > 3) {
        error = "unsupported .npy format version " + std::to_string(major) + "." + std::to_string(u[7]);
        return false;
    }
    // Version 1 has a 2-byte length ending at byte 10; versions 2 and 3 have a 4-byte one ending
    // at 12.
    prefix = major == 1 ? 10 : 12;
    if (size < prefix) {
        error = "bad .npy header: the file ends inside it";
        return false;
    }
    length = read_le(u + 8, major == 1 ? 2 : 4);
    if (size < prefix + length) {
        error = "bad .npy header: the file ends inside it";
        return false;
    }
    return true;
}

// The header's three entries as written, before they are checked.
struct HeaderDict {
    // descr and order are kept as written, shape_text is the tuple's source text for messages, and
    // dims holds the parsed dimensions.
    std::string descr, order, shape_text;
    std::vector<uint64_t> dims;
};

// Reads the dict literal {'descr': ..., 'fortran_order': ..., 'shape': ...}
// in any order, with an optional trailing comma; each key at least once.
bool read_dict(Cursor c, HeaderDict& d, std::string& error) {
    // Each flag takes the result of its parse, so a failed parse leaves ok false and returns at
    // once.
    bool have_descr = false, have_order = false, have_shape = false;
    if (!c.take('{')) {
        error = "bad .npy header: no dictionary";
        return false;
    }
    // Ends on '}' at the top (an empty dict, or one after a trailing comma) or through the break
    // when a value has no comma after it.
    while (!c.take('}')) {
        std::string key;
        if (!c.quoted(key) || !c.take(':')) {
            error = "bad .npy header: cannot read its dictionary";
            return false;
        }
        // An unknown key leaves ok false, so any extra key fails the header, with the key named in
        // the message.
        bool ok = false;
        if (key == "descr") {
            // A repeated descr or fortran_order overwrites the earlier value; a repeated shape
            // appends its dimensions, so the form check sees more than one.
            ok = have_descr = c.quoted(d.descr);
        } else if (key == "fortran_order") {
            ok = have_order = c.word(d.order) && (d.order == "True" || d.order == "False");
        } else if (key == "shape") {
            ok = have_shape = c.shape(d.dims, d.shape_text);
        }
        if (!ok) {
            error = "bad .npy header: cannot read its '" + key + "' entry";
            return false;
        }
        if (!c.take(',')) {
            if (!c.take('}')) {
                error = "bad .npy header: cannot read its dictionary";
                return false;
            }
            break;
        }
    }
    // "{}" gets through the loop and is refused here.
    if (!have_descr || !have_order || !have_shape) {
        error = "bad .npy header: it lacks descr, fortran_order or shape";
        return false;
    }
    return true;
}

// What a recording may be: one dimension of float32 or float64 in C order,
// either byte order.
bool check_recording_form(const HeaderDict& d, NpyHeader& h, std::string& error) {
    // descr must be exactly a byte-order mark followed by f4 or f8; "<f8" gives f64, read as
    // little-endian.
    const bool f32 = d.descr.size() == 3 && d.descr.compare(1, 2, "f4") == 0;
    const bool f64 = d.descr.size() == 3 && d.descr.compare(1, 2, "f8") == 0;
    // An empty descr gets '?', which fails the check below instead of indexing past its end.
    const char order_mark = d.descr.empty() ? '?' : d.descr[0];
    if (!(f32 || f64) || (order_mark != '<' && order_mark != '>' && order_mark != '=')) {
        error = "dtype '" + d.descr + "' is not float32 or float64";
        return false;
    }
    if (d.order == "True") {
        error = "array in Fortran order; a recording is stored in C order";
        return false;
    }
    // A scalar shape () has zero dimensions and fails here too.
    if (d.dims.size() != 1) {
        error = "shape " + d.shape_text + " has " + std::to_string(d.dims.size()) +
                " dimensions; a recording is one-dimensional";
        return false;
    }
    // '=' means native order: "=f4" on a little-endian host gives big_endian false.
    h.big_endian = order_mark == '>' || (order_mark == '=' && !kHostLittle);
    h.item_size = f32 ? 4 : 8;
    // count may be 0: the header alone does not refuse an empty array.
    h.count = d.dims[0];
    return true;
}

}  // namespace

// The three steps stop at the first failure, each setting its own error; only check_recording_form
// writes h.
bool parse_npy_header(const char* bytes, size_t size, NpyHeader& h, std::string& error) {
    size_t prefix = 0, length = 0;
    HeaderDict dict;
    if (!read_prefix(bytes, size, prefix, length, error) ||
        !read_dict(Cursor{bytes + prefix, bytes + prefix + length}, dict, error) ||
        !check_recording_form(dict, h, error))
        return false;
    // With version 1 and a header length of 118, the data starts at byte 128.
    h.data_offset = prefix + length;
    return true;
}

int64_t read_npy_floats(FILE* f, float* array, uint32_t capacity, std::string& error, uint64_t* held) {
    // The prefix, then the header it announces.
    std::vector<char> head(12);
    // Twelve bytes cover every version's prefix; a file shorter than 10 bytes goes straight to the
    // parse, which reports it.
    size_t got = std::fread(head.data(), 1, head.size(), f);
    if (got >= 10 && std::memcmp(head.data(), kMagic, kMagicSize) == 0) {
        const auto* u = reinterpret_cast<const unsigned char*>(head.data());
        // Any major version other than 1 is sized as 12 here; read_prefix then refuses versions
        // outside 1 to 3.
        const size_t prefix = u[6] == 1 ? 10 : 12;
        const size_t length = got >= prefix ? read_le(u + 8, prefix == 10 ? 2 : 4) : 0;
        // A longer header is not read in: head keeps its 12 bytes, and the parse reports a file
        // that ends inside its header.
        if (length < (size_t{1} << 24)) {  // numpy's own headers stay far below this
            head.resize(prefix + length);
            // got counts only the bytes actually read, so a short read makes the parse fail
            // instead of reading zero-filled bytes.
            if (head.size() > got) got += std::fread(head.data() + got, 1, head.size() - got, f);
        }
    }
    NpyHeader h;
    if (!parse_npy_header(head.data(), got, h, error)) return -1;

    struct stat st;
    if (fstat(fileno(f), &st) != 0) {
        error = std::strerror(errno);
        return -1;
    }
    const uint64_t data_bytes = static_cast<uint64_t>(st.st_size) > h.data_offset
                                    ? static_cast<uint64_t>(st.st_size) - h.data_offset : 0;
    // Dividing instead of multiplying keeps count * item_size from overflowing; 400 data bytes of
    // f4 allow a count of up to 100.
    if (h.count > data_bytes / h.item_size) {
        error = "the file holds " + std::to_string(data_bytes) + " bytes of data, its header promises " +
                std::to_string(h.count) + " values of " + std::to_string(h.item_size) + " bytes";
        return -1;
    }
    // Puts the stream at the first element, whatever the header read consumed.
    if (std::fseek(f, static_cast<long>(h.data_offset), SEEK_SET) != 0) {
        error = std::strerror(errno);
        return -1;
    }

    // held gets the full count even when it exceeds capacity.
    if (held) *held = h.count;
    // Count 5000 with capacity 4096 reads 4096 values and leaves the rest unread.
    const size_t n = h.count < capacity ? static_cast<size_t>(h.count) : capacity;
    // Swaps when the file's order differs from the host's, in either direction.
    const bool swap = h.big_endian == kHostLittle;
    if (h.item_size == 4) {
        if (std::fread(array, 4, n, f) != n) {
            error = "read error";
            return -1;
        }
        if (swap) swap_bytes(reinterpret_cast<char*>(array), n, 4);
    } else {
        // Doubles go through a 16384-element buffer, because array has room for only n floats.
        std::vector<double> chunk(size_t{1} << 14);
        for (size_t done = 0; done < n;) {
            const size_t k = std::min(chunk.size(), n - done);
            if (std::fread(chunk.data(), 8, k, f) != k) {
                error = "read error";
                return -1;
            }
            if (swap) swap_bytes(reinterpret_cast<char*>(chunk.data()), k, 8);
            for (size_t i = 0; i < k; ++i) array[done + i] = static_cast<float>(chunk[i]);  // nearest
            done += k;
        }
    }
    // May return 0 for an empty array; the caller decides what that means.
    return static_cast<int64_t>(n);
}

bool write_npy_matrix(const char* path, const float* values, uint32_t rows, uint32_t cols) {
    // Values are written raw under '<f4', so building for a big-endian host fails to compile.
    static_assert(kHostLittle, "the matrix is written in the host's byte order as '<f4'");
    std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(rows) +
                         ", " + std::to_string(cols) + "), }";
    // numpy pads magic, version, length and header to a multiple of 64 bytes,
    // the header ending in '\n'.
    const size_t total = (10 + header.size() + 1 + 63) / 64 * 64;
    // For (3, 4) the header is 59 bytes: 10 + 59 + 1 rounds up to 128, giving 58 blanks, a
    // 118-byte header, and data at byte 128.
    header.append(total - 10 - header.size() - 1, ' ');
    header += '\n';

    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    // Version 1.0 with the header length in two little-endian bytes; with two uint32 numbers the
    // padded header stays under 128 bytes.
    const unsigned char prefix[10] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0,
                                      static_cast<unsigned char>(header.size() & 0xFF),
                                      static_cast<unsigned char>(header.size() >> 8)};
    // The product is taken in size_t, not uint32_t.
    const size_t n = size_t{rows} * cols;
    // Stops at the first short write; the file at path may then hold only part of the matrix.
    bool ok = std::fwrite(prefix, 1, sizeof prefix, f) == sizeof prefix &&
              std::fwrite(header.data(), 1, header.size(), f) == header.size() &&
              std::fwrite(values, sizeof(float), n, f) == n;
    // fclose runs before ok is tested, so it is never skipped, and a failed close (buffered data
    // not flushed) also yields false.
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

}  // namespace pdcnn
