// pdcnn._core: the library's network value and classify for Python. Signals
// are read in place (float32, C order) or converted per recording on the
// worker thread (float64, rounded to the nearest float32 as pdcnn-batch
// rounds a float64 .npy); the interpreter lock is released while C++ runs.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "classify_file.h"
#include "cnn_fast.h"
#include "content_hash.h"
#include "entry_reader.h"
#include "image_png.h"
#include "model_files.h"
#include "new_file.h"
#include "recording.h"
#include "network.h"
#include "pipeline.h"
#include "fp_rules.h"

namespace py = pybind11;

namespace pdcnn {
namespace {

// One signal as handed in: its values in place, float32 or float64.
struct Signal {
    const void* data = nullptr;
    size_t n = 0;
    bool is_double = false;
};

// Whether a has dtype T in this machine's byte order: by the dtype's type
// number, as numpy compares dtypes (an unpickled array's float32 is equal
// to, not the same object as, numpy's own).
template <class T>
bool has_native_dtype(const py::array& a) {
    const py::dtype d = a.dtype();
    const char order = d.byteorder();
    return d.num() == py::dtype::of<T>().num() && (order == '=' || order == '|' || order == py::dtype::of<T>().byteorder());
}

// The signal of a numpy array: one-dimensional, not empty, float32 or
// float64 in this machine's byte order, C order (pdcnn.Classifier converts
// any other float array first). Anything else is a ValueError that names
// what was given.
Signal signal_of(const py::array& a, const std::string& what) {
    if (a.ndim() != 1) {
        std::string shape = "(";
        for (py::ssize_t i = 0; i < a.ndim(); i++) shape += (i ? ", " : "") + std::to_string(a.shape(i));
        shape += a.ndim() == 1 ? ",)" : ")";
        throw py::value_error(what + " has shape " + shape + "; a recording is one-dimensional");
    }
    const bool f32 = has_native_dtype<float>(a);
    const bool f64 = has_native_dtype<double>(a);
    if (!f32 && !f64)
        throw py::value_error(what + " has dtype " + std::string(py::str(a.dtype())) +
                              "; a recording is float32 or float64 in this machine's byte order");
    if (a.shape(0) == 0) throw py::value_error(what + ": the array is empty");
    if (!(a.flags() & py::array::c_style))
        throw py::value_error(what + " is not contiguous in memory");
    return {a.data(), static_cast<size_t>(a.shape(0)), f64};
}

// Whether a signal is classified from a copy: a float64 one (rounded) or a
// float32 one shorter than the program's signal (padded with zeros).
bool needs_copy(const Signal& s) { return s.is_double || s.n < kSignalLength; }

// The signal's first values in buffer [kSignalLength], a float64 one's each
// rounded to the nearest float32 as pdcnn-batch rounds them, then zeros.
const float* full_length_copy(const Signal& s, float* buffer) {
    const size_t kept = std::min<size_t>(s.n, kSignalLength);
    if (s.is_double) {
        const double* x = static_cast<const double*>(s.data);
        for (size_t i = 0; i < kept; i++) buffer[i] = static_cast<float>(x[i]);  // nearest
    } else {
        const float* x = static_cast<const float*>(s.data);
        std::copy(x, x + kept, buffer);
    }
    std::fill(buffer + kept, buffer + kSignalLength, 0.0f);
    return buffer;
}

// The kSignalLength values to classify: the signal in place, or its copy
// in buffer.
const float* full_length(const Signal& s, float* buffer) {
    return needs_copy(s) ? full_length_copy(s, buffer) : static_cast<const float*>(s.data);
}

// A result of the kSignalLength values classified for s, counted as s's.
void count_as_given(const Signal& s, Result& r) {
    r.given = s.n;
    r.samples = static_cast<uint32_t>(std::min<size_t>(s.n, kSignalLength));
}

// How many of the values used are NaN or infinite. Only counted when the
// gate's figures are not all finite: otherwise there are none.
uint64_t nonfinite_used(const Signal& s, const Result& r) {
    if (std::isfinite(r.max) && std::isfinite(r.mean) && std::isfinite(r.std)) return 0;
    const size_t n = std::min<size_t>(s.n, kSignalLength);
    uint64_t count = 0;
    if (s.is_double) {
        const double* x = static_cast<const double*>(s.data);
        for (size_t i = 0; i < n; i++) count += !std::isfinite(static_cast<float>(x[i]));
    } else {
        const float* x = static_cast<const float*>(s.data);
        for (size_t i = 0; i < n; i++) count += !std::isfinite(x[i]);
    }
    return count;
}

// (given, samples, max, mean, std, discharge, confidence, (scores), label,
// nonfinite, image or None)
py::tuple as_tuple(Result& r, uint64_t nonfinite) {
    py::object image = py::none();
    if (!r.image.empty()) {
        py::array_t<float> a({py::ssize_t{kImageSide}, py::ssize_t{kImageSide}});
        std::copy(r.image.begin(), r.image.end(), a.mutable_data());
        image = std::move(a);
    }
    py::tuple scores(kClasses);
    for (uint32_t i = 0; i < kClasses; i++) scores[i] = r.scores[i];
    return py::make_tuple(r.given, r.samples, r.max, r.mean, r.std, r.discharge, r.confidence, scores,
                          r.label, nonfinite, image);
}

Options options_of(bool want_image, bool scalar_twins, size_t workers, bool image_ahead) {
    Options o;
    o.want_image = want_image;
    o.scalar_twins = scalar_twins;
    o.workers = workers;
    o.image_ahead = image_ahead;
    return o;
}

// Signal buffers [kSignalLength] kept between calls: the files classify_files
// reads (a Dask worker calls it task after task) and the copies of short or
// float64 recordings. Fresh pages cost a fault and their zeroing every time
// (for a task of 50 recordings, as much CPU as reading them; for a short
// recording, more than its gate). At most kKept are kept (about 83 MB);
// more, for more threads, are made and given back to the system.
class BufferShelf {
public:
    static constexpr size_t kKept = 2 * fast::kGateRecordings;

    // n buffers, the kept ones first.
    std::vector<std::vector<float>> take(size_t n) {
        std::vector<std::vector<float>> out;
        {
            std::lock_guard<std::mutex> hold(lock_);
            while (out.size() < n && !kept_.empty()) {
                out.push_back(std::move(kept_.back()));
                kept_.pop_back();
            }
        }
        while (out.size() < n) out.emplace_back(kSignalLength);
        return out;
    }

    void give_back(std::vector<std::vector<float>>& buffers) {
        std::lock_guard<std::mutex> hold(lock_);
        for (std::vector<float>& b : buffers)
            if (kept_.size() < kKept) kept_.push_back(std::move(b));
        buffers.clear();
    }

private:
    std::mutex lock_;
    std::vector<std::vector<float>> kept_;
};

BufferShelf g_shelf;

// Runs work() on up to n threads, the calling one included, and waits for
// them. A thread the system refuses (a process limit, ulimit -u) is not
// an error: the work runs on the threads that started -- at least the
// caller's -- as pdcnn's own pool degrades. work takes its share from a
// common counter, so any number of threads finishes it.
template <class Work>
void run_on_threads(size_t n, Work& work) {
    std::vector<std::thread> pool;
    try {
        pool.reserve(n);
        for (size_t t = 1; t < n; t++) pool.emplace_back(std::ref(work));
    } catch (const std::exception&) {  // std::system_error (EAGAIN), or no memory for the list
    }
    work();
    for (std::thread& t : pool) t.join();
}

py::tuple classify_one(const Network& net, const py::array& signal, bool want_image, bool scalar_twins,
                       size_t workers) {
    const Signal s = signal_of(signal, "the signal");
    const Options options = options_of(want_image, scalar_twins, workers, true);
    Result r;
    uint64_t nonfinite = 0;
    {
        py::gil_scoped_release unlocked;
        std::vector<std::vector<float>> buffer = g_shelf.take(needs_copy(s) ? 1 : 0);
        r = classify(net, full_length(s, buffer.empty() ? nullptr : buffer[0].data()), kSignalLength, options);
        count_as_given(s, r);
        nonfinite = nonfinite_used(s, r);
        g_shelf.give_back(buffer);
    }
    return as_tuple(r, nonfinite);
}

// The recordings split over `threads` threads, each taking the next group
// of fast::kGateRecordings in turn: a group's gates run side by side, then
// each discharge goes through the network on that thread alone (a batch:
// the image after the gate).
py::list classify_many(const Network& net, const std::vector<py::array>& signals, size_t threads,
                       bool scalar_twins) {
    std::vector<Signal> list;
    list.reserve(signals.size());
    for (size_t i = 0; i < signals.size(); i++) list.push_back(signal_of(signals[i], "recording " + std::to_string(i)));
    std::vector<Result> results(list.size());
    std::vector<uint64_t> nonfinite(list.size());
    {
        py::gil_scoped_release unlocked;
        const Options options = options_of(false, scalar_twins, 1, false);
        const size_t group = fast::kGateRecordings;
        std::atomic<size_t> next{0};
        std::exception_ptr failure;
        std::atomic<bool> failed{false};
        const bool copies = std::any_of(list.begin(), list.end(), needs_copy);
        const std::vector<size_t> lengths(group, kSignalLength);
        auto work = [&] {
            try {
                // Short and float64 recordings are copied, full length, into
                // buffers that outlive the call.
                std::vector<std::vector<float>> buffers = g_shelf.take(copies ? group : 0);
                for (size_t first; !failed && (first = next.fetch_add(group)) < list.size();) {
                    const size_t count = std::min(group, list.size() - first);
                    std::vector<const float*> data(count);
                    for (size_t k = 0; k < count; k++)
                        data[k] = full_length(list[first + k], copies ? buffers[k].data() : nullptr);
                    std::vector<Result> done = classify_together(net, data.data(), lengths.data(), count, options);
                    for (size_t k = 0; k < count; k++) {
                        count_as_given(list[first + k], done[k]);
                        nonfinite[first + k] = nonfinite_used(list[first + k], done[k]);
                        results[first + k] = std::move(done[k]);
                    }
                }
                g_shelf.give_back(buffers);
            } catch (...) {
                if (!failed.exchange(true)) failure = std::current_exception();
            }
        };
        const size_t groups = (list.size() + group - 1) / group;
        run_on_threads(std::max<size_t>(1, std::min(threads, groups)), work);
        if (failure) std::rethrow_exception(failure);
    }
    py::list out;
    for (size_t i = 0; i < results.size(); i++) out.append(as_tuple(results[i], nonfinite[i]));
    return out;
}

// Text that may hold a path's bytes, decoded as Python decodes file names.
py::str fs_text(const std::string& s) {
    return py::reinterpret_steal<py::str>(PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<py::ssize_t>(s.size())));
}

// The picture of image at png, written whole and never over another file
// (write_new_file): an empty string, or why not. Two recordings of the
// same content (a station names pictures by content) may be drawn to one
// png at once, by two threads or two processes: the second finds the same
// picture there, which is no error.
std::string write_picture(const std::string& png, const std::vector<float>& image) {
    const std::string why = write_new_file(png, [&](const char* temp, std::string& reason) {
        return write_image_png(temp, image.data(), reason);
    });
    return why.empty() ? "" : "image not written: " + png + ": " + why;
}

// A batch table row by column name (table.h's row_cells): its value, or
// None where the table's field is empty. Texts that may hold a path's bytes
// are decoded as Python decodes file names.
py::dict row_dict(const ResultRow& r) {
    py::dict d;
    for (const Cell& c : row_cells(r)) {
        py::object v = py::none();
        if (c.present) {
            switch (c.kind) {
                case Cell::Kind::text: v = fs_text(c.text); break;
                case Cell::Kind::count: v = py::int_(c.count); break;
                case Cell::Kind::number: v = py::float_(c.number); break;
                case Cell::Kind::flag: v = py::bool_(c.flag); break;
            }
        }
        d[c.column] = v;
    }
    return d;
}

// [(column, kind)] of the batch table in order; kind "text", "count",
// "number" or "flag".
py::list table_column_kinds() {
    static const char* const kKinds[] = {"text", "count", "number", "flag"};
    py::list out;
    for (const Cell& c : row_cells(ResultRow{})) out.append(py::make_tuple(c.column, kKinds[static_cast<int>(c.kind)]));
    return out;
}

// Where a picture goes: png, or with a folder ("dir/") the file there named
// by the content hash.
std::string picture_path(const std::string& png, const std::string& hash) {
    if (png.empty() || png.back() != '/') return png;
    return png + hash.substr(0, 32) + ".png";
}

// Recording files read and classified as pdcnn-batch does, split over
// `threads` threads, each with its own signal buffers: one row per path, a
// dict by column name (row_dict). Paths are file-system bytes. With pngs (one per path, empty
// for none), each classified recording's picture is written there as
// pdcnn-batch writes it; a failed write is the row's error, as there.
//
// With hashes, also each file's content hash (hex, "" for a file
// that could not be opened), made in the same read; a png that ends in "/"
// is then a folder, the picture named there by the hash: <first 32 hex>.png.
py::list classify_files_hashing(const Network& net, const std::vector<std::string>& paths, size_t threads,
                                const std::vector<std::string>& pngs, std::vector<std::string>* hashes) {
    if (!pngs.empty() && pngs.size() != paths.size())
        throw py::value_error(std::to_string(pngs.size()) + " picture paths for " + std::to_string(paths.size()) +
                              " recordings");
    std::vector<ResultRow> rows(paths.size());
    if (hashes) hashes->assign(paths.size(), "");
    auto picture = [&](size_t i) { return !pngs.empty() && !pngs[i].empty(); };
    auto any_picture = [&](size_t first, size_t count) {
        for (size_t i = first; i < first + count; i++)
            if (picture(i)) return true;
        return false;
    };
    {
        py::gil_scoped_release unlocked;
        // Each thread takes the next group of (up to fast::kGateRecordings)
        // files, reads them and classifies them together; one that ran short
        // of memory beside the others is tried again alone. A short list is
        // shared out evenly.
        const size_t share = (paths.size() + std::max<size_t>(threads, 1) - 1) / std::max<size_t>(threads, 1);
        const size_t group = std::max<size_t>(1, std::min(fast::kGateRecordings, share));
        const size_t n = std::max<size_t>(1, std::min(threads, (paths.size() + group - 1) / group));
        // The network of a recording gets the threads that no group takes:
        // one when the groups fill them (a Dask worker's single thread, one
        // process per core), where more would only wait for each other.
        const size_t workers = std::max<size_t>(1, threads / n);
        std::atomic<size_t> next{0};
        std::exception_ptr failure;
        std::atomic<bool> failed{false};
        auto work = [&] {
            try {
                std::vector<std::vector<float>> buffers = g_shelf.take(group);
                std::vector<float*> own;
                for (std::vector<float>& b : buffers) own.push_back(b.data());
                for (size_t first; !failed && (first = next.fetch_add(group)) < paths.size();) {
                    const size_t count = std::min(group, paths.size() - first);
                    const std::vector<std::string> mine(paths.begin() + first, paths.begin() + first + count);
                    std::vector<FileResult> done = classify_files_together(net, mine, own.data(),
                                                                           any_picture(first, count), workers,
                                                                           hashes != nullptr);
                    for (size_t k = 0; k < count; k++) {
                        const size_t i = first + k;
                        if (done[k].out_of_memory)
                            done[k] = classify_file(net, paths[i], own[0], picture(i), workers, hashes != nullptr);
                        if (picture(i) && !done[k].image.empty())
                            done[k].row.error = write_picture(picture_path(pngs[i], done[k].content_hash), done[k].image);
                        if (hashes) (*hashes)[i] = std::move(done[k].content_hash);
                        rows[i] = std::move(done[k].row);
                    }
                }
                g_shelf.give_back(buffers);
            } catch (...) {
                if (!failed.exchange(true)) failure = std::current_exception();
            }
        };
        run_on_threads(n, work);
        if (failure) std::rethrow_exception(failure);
    }
    py::list out;
    for (const ResultRow& r : rows) out.append(row_dict(r));
    return out;
}

py::list classify_files(const Network& net, const std::vector<std::string>& paths, size_t threads,
                        const std::vector<std::string>& pngs) {
    return classify_files_hashing(net, paths, threads, pngs, nullptr);
}

py::tuple classify_files_hashed(const Network& net, const std::vector<std::string>& paths, size_t threads,
                                const std::vector<std::string>& pngs) {
    std::vector<std::string> hashes;
    py::list rows = classify_files_hashing(net, paths, threads, pngs, &hashes);
    return py::make_tuple(rows, hashes);
}

// A network with a NaN or infinite parameter is refused, by tensor name.
Network finite_network(Network net) {
    const std::string nonfinite = nonfinite_parameter(net);
    if (!nonfinite.empty()) throw NetworkError(nonfinite);
    return net;
}

Network network_from_arrays(const std::vector<py::array_t<float, py::array::c_style>>& arrays) {
    if (arrays.size() != kTensorCount)
        throw py::value_error("a network has " + std::to_string(kTensorCount) + " tensors, got " +
                              std::to_string(arrays.size()));
    std::array<const float*, kTensorCount> data{};
    std::array<size_t, kTensorCount> lengths{};
    for (size_t i = 0; i < kTensorCount; i++) {
        data[i] = arrays[i].data();
        lengths[i] = static_cast<size_t>(arrays[i].size());
    }
    return finite_network(Network::from_arrays(data, lengths));
}

py::tuple network_from_folder(const std::string& dir) {
    std::vector<std::string> notes;
    std::optional<Network> net;
    {
        py::gil_scoped_release unlocked;
        net = Network::from_folder(dir, &notes);
    }
    const std::string nonfinite = nonfinite_parameter(*net);
    if (!nonfinite.empty()) throw NetworkError("model " + dir + ": " + nonfinite);
    return py::make_tuple(*net, notes);
}

// Copies of the ten tensors, flat, in table order.
py::list network_arrays(const Network& net) {
    py::list out;
    for (size_t i = 0; i < kTensorCount; i++) {
        const size_t n = kTensors[i].count();
        py::array_t<float> a(static_cast<py::ssize_t>(n));
        std::copy(net.tensor(static_cast<TensorId>(i)), net.tensor(static_cast<TensorId>(i)) + n, a.mutable_data());
        out.append(std::move(a));
    }
    return out;
}

py::list tensor_table() {
    py::list out;
    for (const TensorShape& t : kTensors) {
        py::tuple dims(t.rank);
        for (uint8_t i = 0; i < t.rank; i++) dims[i] = t.dims[i];
        out.append(py::make_tuple(t.name, dims));
    }
    return out;
}

// The program's text loader on one file: (float32 values [n], entries without
// a number, long lines), at most `capacity` values; OSError naming the file
// when it cannot be opened.
py::tuple read_text(const std::string& path, uint32_t capacity) {
    FILE* f = open_for_reading(path.c_str());
    if (!f) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
    py::array_t<float> values(static_cast<py::ssize_t>(capacity));
    LoadCounts counts;
    {
        py::gil_scoped_release unlocked;
        counts = load_values(f, values.mutable_data(), capacity, nullptr);
        std::fclose(f);
    }
    values.resize({static_cast<py::ssize_t>(counts.values)}, false);
    return py::make_tuple(std::move(values), counts.bad_entries, counts.long_lines);
}

// The input check every reader of recordings makes (open_input): an open
// descriptor and the file's size, which the caller owns; OSError with the
// reason ("not a regular file ...") otherwise.
py::tuple open_input_file(const std::string& path) {
    std::string why;
    InputFile in;
    {
        py::gil_scoped_release unlocked;
        in = open_input(path, why);
    }
    if (in.fd < 0) {
        if (in.error == EINVAL) throw py::value_error(why);
        PyErr_SetObject(PyExc_OSError, py::make_tuple(in.error, why, fs_text(path)).ptr());
        throw py::error_already_set();
    }
    return py::make_tuple(in.fd, in.size);
}

// The content hash (hex) of a whole file of the given kind ("xxh3-128",
// "sha256"), opened as open_input opens it; OSError naming why not.
std::string file_hash(const std::string& path, const std::string& kind_name) {
    HashKind kind;
    if (!hash_kind_named(kind_name, kind)) throw py::value_error("no content hash of the kind '" + kind_name + "'");
    FileHash h;
    {
        py::gil_scoped_release unlocked;
        h = file_content_hash(path, kind);
    }
    if (h.hex.empty()) {
        PyErr_SetObject(PyExc_OSError, py::make_tuple(h.error, h.why, fs_text(path)).ptr());
        throw py::error_already_set();
    }
    return h.hex;
}

// numpy's text of a float32 (str(np.float32(v))), then a newline: the
// shortest digits that read back to v, positional for 1e-4 <= |v| < 1e16
// (with ".0" after a whole number), else d.ddde+XX.
void append_value_line(std::string& out, float v) {
    if (std::isnan(v)) return out.append("nan\n"), void();
    if (std::isinf(v)) return out.append(v < 0 ? "-inf\n" : "inf\n"), void();
    if (v == 0.0f) return out.append(std::signbit(v) ? "-0.0\n" : "0.0\n"), void();
    char buf[48];
    const char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    const char* e = std::find(static_cast<const char*>(buf), end, 'e');
    std::string digits;
    for (const char* p = buf; p < e; p++)
        if (*p >= '0' && *p <= '9') digits += *p;
    int exponent = 0;
    std::from_chars(e + 1 + (e[1] == '+'), end, exponent);
    if (v < 0) out += '-';
    const double magnitude = std::fabs(static_cast<double>(v));
    if (magnitude >= 1e-4 && magnitude < 1e16) {
        const int n = static_cast<int>(digits.size());
        if (exponent >= 0) {
            out.append(digits, 0, std::min(n, exponent + 1));
            if (n <= exponent + 1) out.append(static_cast<size_t>(exponent + 1 - n), '0').append(".0");
            else out.append(".").append(digits, static_cast<size_t>(exponent + 1), std::string::npos);
        } else {
            out.append("0.").append(static_cast<size_t>(-exponent - 1), '0').append(digits);
        }
    } else {
        out += digits[0];
        if (digits.size() > 1) out.append(".").append(digits, 1, std::string::npos);
        const int a = std::abs(exponent);
        out.append(exponent < 0 ? "e-" : "e+");
        if (a < 10) out += '0';
        out.append(std::to_string(a));
    }
    out += '\n';
}

// The text pdcnn.write_values writes: one value a line, as numpy prints it.
py::bytes value_lines(py::array_t<float, py::array::c_style | py::array::forcecast> values) {
    const float* v = values.data();
    const size_t n = static_cast<size_t>(values.size());
    std::string out;
    {
        py::gil_scoped_release unlocked;
        out.reserve(n * 14);
        for (size_t i = 0; i < n; i++) append_value_line(out, v[i]);
    }
    return py::bytes(out);
}

}  // namespace
}  // namespace pdcnn

PYBIND11_MODULE(_core, m) {
    using namespace pdcnn;
    m.doc() = "The pdcnn C++ core: the network value and classify (see pdcnn.Classifier).";
    py::register_exception<NetworkError>(m, "NetworkError", PyExc_ValueError);
    m.attr("SIGNAL_LENGTH") = kSignalLength;
    m.attr("IMAGE_SIDE") = kImageSide;
    m.attr("CLASS_COUNT") = kClasses;
    m.attr("TABLE_COLUMNS") = table_columns();
    m.def("table_column_kinds", &table_column_kinds,
          "[(column, kind)] of the batch table in order; kind 'text', 'count', 'number' or 'flag'.");
    m.def("tensor_table", &tensor_table, "[(name, dims)] of the ten tensors, in file order.");
    py::class_<Network>(m, "Network", "The ten tensors, read-only; usable from any number of threads.")
        .def_static("from_folder", &network_from_folder, py::arg("folder"),
                    "(Network, notes) from folder/<name>.txt, strictly; NetworkError names a bad file.")
        .def_static("from_arrays", &network_from_arrays, py::arg("arrays"),
                    "Network from ten flat float32 arrays in table order (copied).")
        .def("arrays", &network_arrays, "Copies of the ten tensors, flat, in table order.");
    m.def("write_picture", [](const std::string& png, py::array_t<float, py::array::c_style | py::array::forcecast> image) {
              if (image.ndim() != 2 || image.shape(0) != kImageSide || image.shape(1) != kImageSide)
                  throw py::value_error("an image is float32 [100, 100]");
              const std::vector<float> cells(image.data(), image.data() + image.size());
              py::gil_scoped_release unlocked;
              return write_picture(png, cells);
          }, py::arg("png"), py::arg("image"),
          "pdcnn-batch's picture of an image [100, 100] at png (written whole or not at all): '' or why not.");
    m.def("open_input", &open_input_file, py::arg("path"),
          "(fd, size) of a recording file opened for reading as pdcnn-batch opens it (a regular file only,\n"
          "never blocking); OSError naming why not. The caller closes fd.");
    m.def("row_note", &row_note, py::arg("samples"), py::arg("used"), py::arg("std"), py::arg("nonfinite"),
          "The table's note of a classified recording: the values unused, a NaN standard deviation of finite\n"
          "values; '' for none.");
    m.def("read_text", &read_text, py::arg("path"), py::arg("capacity"),
          "(float32 values, entries without a number, long lines) of a text file, as the program loads it.");
    m.def("value_lines", &value_lines, py::arg("values"),
          "The values (float32, C order) one a line, each as numpy prints it: pdcnn.write_values' bytes.");
    m.def("classify", &classify_one, py::arg("network"), py::arg("signal"), py::arg("want_image") = false,
          py::arg("scalar_twins") = false, py::arg("workers") = 0,
          "(given, samples, max, mean, std, discharge, confidence, scores, label, image) of one signal.");
    m.def("classify_many", &classify_many, py::arg("network"), py::arg("signals"), py::arg("threads"),
          py::arg("scalar_twins") = false, "classify's tuples for many signals, split over threads.");
    m.def("classify_files", &classify_files, py::arg("network"), py::arg("paths"), py::arg("threads"),
          py::arg("pngs") = std::vector<std::string>(),
          "pdcnn-batch's rows (dicts by column, None where a field is empty) for recording files (paths as\n"
          "bytes), split over threads; with pngs,\n"
          "each classified recording's picture written there.");
    m.def("classify_files_hashed", &classify_files_hashed, py::arg("network"), py::arg("paths"),
          py::arg("threads"), py::arg("pngs") = std::vector<std::string>(),
          "classify_files' rows and each file's content hash (hex, of the kind CONTENT_HASH_KIND; '' when it\n"
          "could not be opened) from the same read; a png ending in '/' is a folder, the picture named there by\n"
          "the hash's first 32 digits.");
    m.attr("CONTENT_HASH_KIND") = hash_kind_name(kContentHashKind);
    m.def("file_content_hash", &file_hash, py::arg("path"), py::arg("kind"),
          "The content hash (hex) of the whole file at path, of the kind 'xxh3-128' or 'sha256', opened as\n"
          "open_input opens it; OSError naming why not.");
}
