// pdcnn-batch: classifies a batch of recordings with one model load and
// writes one table row per recording.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "network.h"
#include "pipeline.h"
#include "entry_reader.h"
#include "image_png.h"
#include "model_files.h"
#include "npy.h"
#include "recording.h"
#include "table.h"

#ifndef PDCNN_BATCH_VERSION
#define PDCNN_BATCH_VERSION "unknown"
#endif

namespace pdcnn {
namespace {

constexpr const char* kUsage =
    "Usage: pdcnn-batch [--model DIR] [--format csv|jsonl] [--images DIR] [--output FILE] SIGNAL...";
constexpr int kAllClassified = 0, kSomeFailed = 1, kCannotStart = 2;

// ---------------------------------------------------------------------------
// Standard error: messages, and the progress line while it is a terminal.

struct Progress {
    bool on = false;
    bool shown = false;
    size_t total = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now(), last{};

    void clear() {
        if (shown) std::fputs("\r\033[K", stderr);
        shown = false;
    }
    void update(size_t done) {
        if (!on) return;
        const auto now = std::chrono::steady_clock::now();
        if (done < total && now - last < std::chrono::milliseconds(200)) return;
        last = now;
        const double secs = std::chrono::duration<double>(now - start).count();
        const double rate = secs > 0 ? static_cast<double>(done) / secs : 0.0;
        const long left = rate > 0 ? std::lround(static_cast<double>(total - done) / rate) : 0;
        std::fprintf(stderr, "\r\033[K%zu/%zu recordings, %.1f/s, %ld:%02ld left", done, total, rate,
                     left / 60, left % 60);
        shown = true;
        if (done == total) {
            std::fputc('\n', stderr);
            shown = false;
        }
    }
};

Progress g_progress;

void message(const std::string& text) {
    g_progress.clear();
    std::fprintf(stderr, "pdcnn-batch: %s\n", text.c_str());
}

// ---------------------------------------------------------------------------
// The recordings named by the arguments, in order: a file as given, a folder
// as its *.txt and *.npy files sorted by name (not recursive). A folder
// without any, or a name that does not exist, is an item with its error.

struct Item {
    std::string path;
    std::string error;
};

std::vector<Item> list_recordings(const std::vector<std::string>& args) {
    namespace fs = std::filesystem;
    std::vector<Item> items;
    for (const std::string& arg : args) {
        std::error_code ec;
        const fs::file_status st = fs::status(arg, ec);
        if (ec || !fs::exists(st)) {
            items.push_back({arg, ec ? ec.message() : "No such file or directory"});
            continue;
        }
        if (!fs::is_directory(st)) {
            items.push_back({arg, ""});
            continue;
        }
        std::vector<std::string> names;
        for (fs::directory_iterator it(arg, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (is_recording_name(name) && !it->is_directory(ec)) names.push_back(name);
        }
        if (ec) {
            items.push_back({arg, "cannot list the folder: " + ec.message()});
            continue;
        }
        if (names.empty()) {
            items.push_back({arg, "no .txt or .npy recordings in the folder"});
            continue;
        }
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) items.push_back({(fs::path(arg) / n).string(), ""});
    }
    return items;
}

// ---------------------------------------------------------------------------
// Images

struct ImageWriter {
    std::string dir;  // empty: no images
    std::set<std::string> stems;

    // The file stem for a recording: its name without the extension, with
    // "-2", "-3", ... when an earlier recording of the batch had the same.
    std::string stem_for(const std::string& path) {
        std::string stem = std::filesystem::path(path).stem().string();
        std::string unique = stem;
        for (int k = 2; !stems.insert(unique).second; ++k) unique = stem + "-" + std::to_string(k);
        if (unique != stem)
            message(path + ": image written as " + unique + ".png/.npy (an earlier recording has the name " +
                    stem + ")");
        return unique;
    }

    // Writes dir/<stem>.png and .npy of image [100][100]; an empty string, or why not.
    std::string write(const std::string& path, const std::vector<float>& image) {
        const std::string base = (std::filesystem::path(dir) / stem_for(path)).string();
        std::string reason;
        errno = 0;
        if (!write_image_png((base + ".png").c_str(), image.data(), reason))
            return "image not written: " + base + ".png: " + (errno ? std::strerror(errno) : reason);
        if (!write_npy_matrix((base + ".npy").c_str(), image.data(), kImageSide, kImageSide))
            return "image not written: " + base + ".npy: " + std::strerror(errno);
        return "";
    }
};

// ---------------------------------------------------------------------------
// The table's destination: standard output, or a temporary file beside
// FILE that is renamed to FILE only when the table is complete.

// The temporary file's name for the signal handler, which may only make
// async-signal-safe calls: an interrupted batch leaves no partial table.
char g_temp_name[4096];

extern "C" void remove_partial_table(int sig) {
    if (g_temp_name[0]) unlink(g_temp_name);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

struct Output {
    FILE* file = stdout;
    std::string final_path, temp_path;

    bool open(const std::string& path) {
        if (path.empty()) return true;
        final_path = path;
        std::vector<char> name(path.begin(), path.end());
        const char suffix[] = ".partial-XXXXXX";
        name.insert(name.end(), suffix, suffix + sizeof suffix);
        if (name.size() > sizeof g_temp_name) {
            errno = ENAMETOOLONG;
            return false;
        }
        const int fd = mkstemp(name.data());
        if (fd < 0) return false;
        temp_path = name.data();
        std::memcpy(g_temp_name, name.data(), name.size());
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, remove_partial_table);
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);  // as an ordinary new file, not mkstemp's 0600
        file = fdopen(fd, "w");
        return file != nullptr;
    }
    void discard() {
        if (temp_path.empty()) return;
        std::fclose(file);
        std::remove(temp_path.c_str());
        g_temp_name[0] = '\0';
    }
    bool commit() {
        if (temp_path.empty()) return std::fflush(file) == 0 && !std::ferror(file);
        bool ok = std::fflush(file) == 0 && !std::ferror(file) && fsync(fileno(file)) == 0;
        ok = std::fclose(file) == 0 && ok;
        ok = ok && std::rename(temp_path.c_str(), final_path.c_str()) == 0;
        if (!ok) std::remove(temp_path.c_str());
        g_temp_name[0] = '\0';
        return ok;
    }
};

// ---------------------------------------------------------------------------
// The batch

// Classifies the signal read into row (kSignalLength values); fills the
// statistics and, for a discharge, the result, and the image when asked
// for. False with row.error set when memory ran out.
bool classify_into(const Network& network, const float* signal, ResultRow& row, std::vector<float>* image) {
    Options options = default_options();
    options.scalar_twins = false;
    // The other recordings in hand keep the cores busy: no image ahead of
    // the gate's verdict.
    options.image_ahead = false;
    options.want_image = image != nullptr;
    Result r;
    try {
        r = classify(network, signal, kSignalLength, options);
    } catch (const std::bad_alloc&) {
        row.error = "out of memory during the inference";
        return false;
    }
    row.read = true;
    row.value[0] = r.max;
    row.value[1] = r.mean;
    row.value[2] = r.std;
    row.discharge = r.discharge;
    if (row.discharge) {
        row.confidence = r.confidence;
        std::copy(r.scores, r.scores + kClasses, row.scores);
        row.label = r.label;
    }
    if (image) *image = std::move(r.image);
    return true;
}

// One recording, read and classified: its row, and its image when asked for.
struct Done {
    ResultRow row;
    std::vector<float> image;  // [100][100], with --images
};

Done read_and_classify(const Network& network, const Item& item, float* buffer, bool want_image) {
    Done d;
    d.row.path = item.path;
    if (!item.error.empty()) {
        d.row.error = item.error;
        return d;
    }
    const RecordingRead r = read_recording(item.path, buffer);
    d.row.text = r.text;
    d.row.samples = r.samples;
    d.row.bad_lines = r.bad_lines;
    d.row.long_lines = r.long_lines;
    if (!r.ok) {
        d.row.error = r.error;
        return d;
    }
    classify_into(network, buffer, d.row, want_image ? &d.image : nullptr);
    return d;
}

// Runs the batch. Three recordings are in hand at a time, each on its own
// thread with its own signal buffer: while one is classified the next are
// parsed (and, the gate's sums being one long chain of dependent adds, the
// recordings' gates also share the cores). The third keeps the cores busy
// while the oldest, say with a discharge, takes longer than the one after
// it, whose row must wait. Rows, messages and images are written here, in
// the order given. Returns whether every recording was classified.
bool run_batch(const Network& network, const std::vector<Item>& items, FILE* out, TableFormat format,
               ImageWriter& images) {
    constexpr size_t kInHand = 3;
    keep_loader_memory(kInHand);  // file after file: the loader's buffers stay mapped
    std::vector<std::vector<float>> buffers(kInHand, std::vector<float>(kSignalLength));
    const bool want_images = !images.dir.empty();
    std::deque<std::future<Done>> in_hand;

    bool all_ok = true;
    size_t written = 0;
    g_progress.total = items.size();
    g_progress.start = std::chrono::steady_clock::now();
    write_table_header(out, format);
    auto finish_oldest = [&] {
        Done d = in_hand.front().get();
        in_hand.pop_front();
        ResultRow& row = d.row;
        if (row.long_lines)
            message(row.path + ": " + std::to_string(row.long_lines) +
                    " lines of 110 characters or more, each read as several values "
                    "(a 2-D array saved without ravel()?)");
        if (!d.image.empty()) row.error = images.write(row.path, d.image);
        if (!row.error.empty()) {
            message(row.path + ": " + row.error);
            all_ok = false;
        }
        write_table_row(out, format, row);
        std::fflush(out);
        g_progress.update(++written);
    };
    for (size_t i = 0; i < items.size(); ++i) {
        if (in_hand.size() == kInHand) finish_oldest();  // frees buffer i % kInHand
        float* buffer = buffers[i % kInHand].data();
        in_hand.push_back(std::async(std::launch::async, read_and_classify, std::cref(network), std::cref(items[i]),
                                     buffer, want_images));
    }
    while (!in_hand.empty()) finish_oldest();
    return all_ok;
}

int run(int argc, char** argv) {
    CLI::App app{"Classifies recorded discharge signals with one load of the network and writes one\n"
                 "table row per recording (CSV, or JSON Lines), in the order given.",
                 "pdcnn-batch"};
    std::string model_dir = "./dataset", format_name = "csv", images_dir, output_path;
    std::vector<std::string> signals;
    app.add_option("--model", model_dir, "Folder of the ten parameter files (default ./dataset)")
        ->type_name("DIR");
    app.add_option("--format", format_name, "Table format: csv (default) or jsonl")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"csv", "jsonl"}));
    app.add_option("--images", images_dir, "Also write each recording's image as DIR/<name>.png and .npy")
        ->type_name("DIR");
    app.add_option("--output", output_path, "Write the table to FILE (complete or not at all), not stdout")
        ->type_name("FILE");
    app.add_option("SIGNAL", signals, "Recordings (.txt or .npy) and folders of them")
        ->type_name("PATH")
        ->required();
    app.set_version_flag("--version", std::string("pdcnn-batch ") + PDCNN_BATCH_VERSION);
    app.footer(
        "Columns: path, samples, bad_lines, long_lines, max, mean, std, discharge, confidence,\n"
        "score0..score3, label, error.\n"
        "Exit status: 0 every recording classified, 1 some recording failed (see its error),\n"
        "2 nothing done (usage error, broken model, table not writable).");
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);  // --help, --version
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "pdcnn-batch: %s\n%s\nRun 'pdcnn-batch --help' for more.\n", e.what(), kUsage);
        return kCannotStart;
    }
    const TableFormat format = format_name == "jsonl" ? TableFormat::jsonl : TableFormat::csv;

    Output output;
    if (!output.open(output_path)) {
        message("cannot write the table " + output_path + ": " + std::strerror(errno));
        return kCannotStart;
    }
    std::string error;
    const std::optional<Network> network = load_model_files(model_dir, error);
    if (!network) {
        message(error);
        output.discard();
        return kCannotStart;
    }

    ImageWriter images{images_dir, {}};
    if (!images_dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(images_dir, ec);
        if (ec) message("images folder " + images_dir + " cannot be made: " + ec.message());
    }

    g_progress.on = isatty(fileno(stderr)) != 0;
    const bool all_ok = run_batch(*network, list_recordings(signals), output.file, format, images);
    if (!output.commit()) {
        message("cannot write the table " + (output_path.empty() ? "to standard output" : output_path));
        return kCannotStart;
    }
    return all_ok ? kAllClassified : kSomeFailed;
}

}  // namespace
}  // namespace pdcnn

int main(int argc, char** argv) { return pdcnn::run(argc, argv); }
