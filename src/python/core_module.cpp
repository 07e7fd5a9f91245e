// pdcnn._core: the library's network value and its classification of
// recordings for Python -- conversion of arguments and results, the
// interpreter lock released while C++ runs, one library call each. Signals
// are read in place (float32, C order) or copied per recording on the
// worker thread (float64, rounded to the nearest float32 as pdcnn-batch
// rounds a float64 .npy); sets of them and of files are split over threads
// by classify_set.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "classify_set.h"
#include "content_hash.h"
#include "entry_reader.h"
#include "float_text.h"
#include "image_png.h"
#include "model_files.h"
#include "network.h"
#include "pipeline.h"
#include "recording.h"
#include "table.h"

namespace py = pybind11;

namespace pdcnn {
namespace {

// Whether a has dtype T in this machine's byte order: by the dtype's type
// number, as numpy compares dtypes (an unpickled array's float32 is equal
// to, not the same object as, numpy's own).
template <class T>
bool has_native_dtype(const py::array& a) {
    const py::dtype d = a.dtype();
    const char order = d.byteorder();
    return d.num() == py::dtype::of<T>().num() && (order == '=' || order == '|' || order == py::dtype::of<T>().byteorder());
}

// The recording of a numpy array: one-dimensional, not empty, float32 or
// float64 in this machine's byte order, C order (pdcnn.Classifier converts
// any other float array first). Anything else is a ValueError that names
// what was given.
SetRecording values_of(const py::array& a, const std::string& what) {
    if (a.ndim() != 1) {
        std::string shape = "(";
        for (py::ssize_t i = 0; i < a.ndim(); i++) shape += (i ? ", " : "") + std::to_string(a.shape(i));
        throw py::value_error(what + " has shape " + shape + (a.ndim() == 1 ? ",)" : ")") +
                              "; a recording is one-dimensional");
    }
    const bool f32 = has_native_dtype<float>(a), f64 = has_native_dtype<double>(a);
    if (!f32 && !f64)
        throw py::value_error(what + " has dtype " + std::string(py::str(a.dtype())) +
                              "; a recording is float32 or float64 in this machine's byte order");
    if (a.shape(0) == 0) throw py::value_error(what + ": the array is empty");
    if (!(a.flags() & py::array::c_style)) throw py::value_error(what + " is not contiguous in memory");
    SetRecording r;
    r.values = a.data();
    r.n = static_cast<size_t>(a.shape(0));
    r.is_double = f64;
    return r;
}

// Text that may hold a path's bytes, decoded as Python decodes file names.
py::str fs_text(const std::string& s) {
    return py::reinterpret_steal<py::str>(PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<py::ssize_t>(s.size())));
}

// A table cell's value: None where the table's field is empty; a text
// decoded as a file name.
py::object cell_value(const Cell& c) {
    if (!c.present) return py::none();
    switch (c.kind) {
        case Cell::Kind::text: return fs_text(c.text);
        case Cell::Kind::count: return py::int_(c.count);
        case Cell::Kind::number: return py::float_(c.number);
        case Cell::Kind::flag: return py::bool_(c.flag);
    }
    return py::none();
}

// {column: value} of a result's row, in table order.
py::dict row_columns(const FileResult& r) {
    py::dict d;
    for (const Cell& c : row_cells(r.row)) d[c.column] = cell_value(c);
    return d;
}

// The image as an array [100, 100], or None.
py::object image_array(const FileResult& r) {
    if (r.image.empty()) return py::none();
    py::array_t<float> a({py::ssize_t{kImageSide}, py::ssize_t{kImageSide}});
    std::copy(r.image.begin(), r.image.end(), a.mutable_data());
    return std::move(a);
}

FileResult classify_one(const Network& net, const py::array& signal, bool want_image, bool scalar_twins,
                        size_t workers) {
    const SetRecording r = values_of(signal, "the signal");
    Options options = default_options();
    options.want_image = want_image;
    options.scalar_twins = scalar_twins;
    options.workers = workers;
    options.image_ahead = true;
    py::gil_scoped_release unlocked;
    return classify_values(net, r, options);
}

std::vector<FileResult> classify_many(const Network& net, const std::vector<py::array>& signals, size_t threads,
                                      bool scalar_twins) {
    std::vector<SetRecording> set;
    for (size_t i = 0; i < signals.size(); i++) set.push_back(values_of(signals[i], "recording " + std::to_string(i)));
    py::gil_scoped_release unlocked;
    return classify_set(net, set, SetOptions{threads, false, scalar_twins});
}

// Recording files (paths as file-system bytes) as classify_files_to_pictures
// classifies them.
std::vector<FileResult> classify_files(const Network& net, const std::vector<std::string>& paths, size_t threads,
                                       const std::vector<std::string>& pngs, bool hashes) {
    if (!pngs.empty() && pngs.size() != paths.size())
        throw py::value_error(std::to_string(pngs.size()) + " picture paths for " + std::to_string(paths.size()) +
                              " recordings");
    py::gil_scoped_release unlocked;
    return classify_files_to_pictures(net, paths, threads, pngs, hashes);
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
    Network net = Network::from_arrays(data, lengths);
    const std::string nonfinite = nonfinite_parameter(net);  // a NaN or infinite parameter, by tensor name
    if (!nonfinite.empty()) throw NetworkError(nonfinite);
    return net;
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
        const float* t = net.tensor(static_cast<TensorId>(i));
        out.append(py::array_t<float>(static_cast<py::ssize_t>(kTensors[i].count()), t));
    }
    return out;
}

py::list tensor_table() {
    py::list out;
    for (const TensorShape& t : kTensors)
        out.append(py::make_tuple(t.name, py::tuple(py::cast(std::vector<uint32_t>(t.dims, t.dims + t.rank)))));
    return out;
}

// The program's text loader on one file: (float32 values [n], entries
// without a number, long lines), at most `capacity` values.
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

// OSError(error, why, path).
[[noreturn]] void throw_os_error(int error, const std::string& why, const std::string& path) {
    PyErr_SetObject(PyExc_OSError, py::make_tuple(error, why, fs_text(path)).ptr());
    throw py::error_already_set();
}

// The input check every reader of recordings makes (open_input).
py::tuple open_input_file(const std::string& path) {
    std::string why;
    InputFile in;
    {
        py::gil_scoped_release unlocked;
        in = open_input(path, why);
    }
    if (in.fd < 0 && in.error == EINVAL) throw py::value_error(why);
    if (in.fd < 0) throw_os_error(in.error, why, path);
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
    if (h.hex.empty()) throw_os_error(h.error, h.why, path);
    return h.hex;
}

}  // namespace
}  // namespace pdcnn

PYBIND11_MODULE(_core, m) {
    using namespace pdcnn;
    using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;
    m.doc() = "The pdcnn C++ core: the network value and classify (see pdcnn.Classifier).";
    py::register_exception<NetworkError>(m, "NetworkError", PyExc_ValueError);
    m.attr("SIGNAL_LENGTH") = kSignalLength;
    m.attr("IMAGE_SIDE") = kImageSide;
    m.attr("CLASS_COUNT") = kClasses;
    m.attr("TABLE_COLUMNS") = table_columns();
    m.def("table_column_kinds", [] {
        static const char* const kKinds[] = {"text", "count", "number", "flag"};
        std::vector<std::pair<std::string, std::string>> out;
        for (const Cell& c : row_cells(ResultRow{})) out.emplace_back(c.column, kKinds[static_cast<int>(c.kind)]);
        return out;
    }, "[(column, kind)] of the batch table in order; kind 'text', 'count', 'number' or 'flag'.");
    m.def("tensor_table", &tensor_table, "[(name, dims)] of the ten tensors, in file order.");
    py::class_<Network>(m, "Network", "The ten tensors, read-only; usable from any number of threads.")
        .def_static("from_folder", &network_from_folder, py::arg("folder"),
                    "(Network, notes) from folder/<name>.txt, strictly; NetworkError names a bad file.")
        .def_static("from_arrays", &network_from_arrays, py::arg("arrays"),
                    "Network from ten flat float32 arrays in table order (copied).")
        .def("arrays", &network_arrays, "Copies of the ten tensors, flat, in table order.");
    py::class_<FileResult> row(m, "Row", "One recording's result: the batch table's row, by column name (None where\n"
                                         "the table's field is empty), its image and its file's content hash.");
    const std::vector<Cell> columns = row_cells(ResultRow{});
    for (size_t i = 0; i < columns.size(); i++)
        row.def_property_readonly(columns[i].column, [i](const FileResult& r) { return cell_value(row_cells(r.row)[i]); });
    row.def_property_readonly("image", &image_array, "float32 [100, 100] when asked for and classified, else None.")
        .def_property_readonly("content_hash", [](const FileResult& r) { return r.content_hash; },
                               "The file's content hash (hex, of the kind CONTENT_HASH_KIND) when asked for\n"
                               "('' when it could not be opened).")
        .def("columns", &row_columns, "{column: value} in table order.");
    m.def("write_picture", [](const std::string& png, Floats image) {
              if (image.ndim() != 2 || image.shape(0) != kImageSide || image.shape(1) != kImageSide)
                  throw py::value_error("an image is float32 [100, 100]");
              py::gil_scoped_release unlocked;
              return write_picture(png, image.data());
          }, py::arg("png"), py::arg("image"),
          "pdcnn-batch's picture of an image [100, 100] at png (written whole or not at all): '' or why not.");
    m.def("open_input", &open_input_file, py::arg("path"),
          "(fd, size) of a recording file opened for reading as pdcnn-batch opens it (a regular file only,\n"
          "never blocking); OSError naming why not. The caller closes fd.");
    m.def("read_text", &read_text, py::arg("path"), py::arg("capacity"),
          "(float32 values, entries without a number, long lines) of a text file, as the program loads it.");
    m.def("value_lines", [](Floats values) {
              std::string text;
              {
                  py::gil_scoped_release unlocked;
                  text = numpy_value_lines(values.data(), static_cast<size_t>(values.size()));
              }
              return py::bytes(text);
          }, py::arg("values"),
          "The values (float32, C order) one a line, each as numpy prints it: pdcnn.write_values' bytes.");
    m.def("classify", &classify_one, py::arg("network"), py::arg("signal"), py::arg("want_image") = false,
          py::arg("scalar_twins") = false, py::arg("workers") = 0, "The Row of one signal (its image with want_image).");
    m.def("classify_many", &classify_many, py::arg("network"), py::arg("signals"), py::arg("threads"),
          py::arg("scalar_twins") = false, "classify's Rows for many signals, split over threads.");
    m.def("classify_files", &classify_files, py::arg("network"), py::arg("paths"), py::arg("threads"),
          py::arg("pngs") = std::vector<std::string>(), py::arg("hashes") = false,
          "pdcnn-batch's Rows for recording files (paths as bytes), split over threads; with pngs, each\n"
          "classified recording's picture written there (a png ending in '/' is a folder, the picture named\n"
          "there by the content hash's first 32 digits); with hashes, each file's content hash (of the kind\n"
          "CONTENT_HASH_KIND) from the same read.");
    m.attr("CONTENT_HASH_KIND") = hash_kind_name(kContentHashKind);
    m.def("file_content_hash", &file_hash, py::arg("path"), py::arg("kind"),
          "The content hash (hex) of the whole file at path, of the kind 'xxh3-128' or 'sha256', opened as\n"
          "open_input opens it; OSError naming why not.");
}
