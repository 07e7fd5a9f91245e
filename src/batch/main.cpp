// pdcnn-batch: classifies a batch of recordings with one model load and
// writes one table row per recording. The command line (batch_cli.h), the
// recordings and their images' names (recording_list.h) and the table's
// destination (table_output.h) are in files of their own; the recordings
// are classified by classify_set, which hands the results back in order.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "batch_cli.h"
#include "classify_set.h"
#include "entry_reader.h"
#include "model_files.h"
#include "network.h"
#include "new_file.h"
#include "ood_file.h"
#include "parallel.h"
#include "recording_list.h"
#include "table.h"
#include "table_output.h"

namespace pdcnn {
namespace {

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

// text with its control bytes (a file name's escape sequences, bells,
// line breaks) as \xNN: a name never drives the terminal.
std::string printable(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b != 0x7F) {
            out += c;
            continue;
        }
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", b);
        out += hex;
    }
    return out;
}

void message(const std::string& text) {
    g_progress.clear();
    std::fprintf(stderr, "pdcnn-batch: %s\n", printable(text).c_str());
}

// "1 line", "2 lines".
std::string count_of(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}


// What standard error says of a recording beside its row.
void report_recording(const ResultRow& row) {
    if (row.long_lines)
        message(row.path + ": " + count_of(row.long_lines, "line", "lines") +
                " of 110 characters or more, each read as several values "
                "(a 2-D array saved without ravel()?)");
    if (row.extra_text_lines)
        message(row.path + ": " + count_of(row.extra_text_lines, "line", "lines") +
                " with more text after their number than blanks; only the first number of a line is read "
                "(several columns? save one value per line: np.savetxt(path, array.ravel()))");
    if (row.read && !row.discharge && row.nonfinite_samples)
        message(row.path + ": " + count_of(row.nonfinite_samples, "sample is", "samples are") +
                " NaN or infinite: the gate's standard deviation is then NaN, so no discharge can be found");
    if (!row.note.empty()) message(row.path + ": " + row.note);
    if (!row.error.empty()) message(row.path + ": " + row.error);
}

enum class BatchEnd { all_classified, some_failed, table_failed };

// What the batch works with once it starts.
struct Batch {
    const Network& network;
    const std::optional<OodFit>& ood;
    const std::vector<Item>& items;
    Output& out;
    TableFormat format;
    const ImageWriter& images;
};

// Classifies the recordings (classify_set: groups of them on every
// thread, a group's gates side by side, files read as they lie) and
// writes each one's row, messages and images as its result comes back, in
// the order given. Stops at the first row the table cannot take.
BatchEnd run_batch(const Batch& b) {
    try {
        keep_loader_memory(worker_count());  // file after file: the loader's buffers stay mapped
    } catch (const std::bad_alloc&) {
        keep_loader_memory(0);
    }
    std::vector<SetRecording> set(b.items.size());
    for (size_t i = 0; i < set.size(); ++i) {
        set[i].path = b.items[i].path;
        set[i].error = b.items[i].error;
        set[i].want_image = !b.images.dir.empty();
    }
    bool all_ok = true;
    size_t written = 0;
    const bool shared_terminal = isatty(fileno(b.out.file)) != 0;
    g_progress.total = b.items.size();
    g_progress.start = std::chrono::steady_clock::now();
    write_table_header(b.out.file, b.format);
    const bool complete = classify_set(b.network, set, SetOptions{}, [&](size_t index, FileResult& d) {
        ResultRow& row = d.row;
        if (b.ood) apply_ood(*b.ood, row);
        if (!d.image.empty()) {
            std::string note;
            row.error = b.images.write(index, row.path, d.image.data(), note);
            if (!note.empty()) message(note);
        }
        report_recording(row);
        all_ok = all_ok && row.error.empty();
        if (shared_terminal) g_progress.clear();  // the row starts its own line
        write_table_row(b.out.file, b.format, row);
        if (!b.out.flush()) return false;
        g_progress.update(++written);
        return true;
    });
    return !complete ? BatchEnd::table_failed : all_ok ? BatchEnd::all_classified : BatchEnd::some_failed;
}

// PDCNN_WORKERS as the thread pool takes it: a whole number from 1 to
// 1024. Anything else is ignored there; here it is also said.
void check_workers_variable() {
    const char* text = std::getenv("PDCNN_WORKERS");
    if (!text) return;
    char* end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || errno || n < 1 || n > 1024)
        message(std::string("PDCNN_WORKERS=") + text +
                " is not a number of threads from 1 to 1024: using the default (one per hardware thread)");
}


// Everything the batch needs before its first recording -- the list, the
// images' folder and names, the table's destination, the model and its OOD
// fit -- or the exit status when it cannot start (said on standard error,
// no table left behind).
int prepare_and_run(const BatchArgs& a) {
    std::vector<std::string> signals = a.signals;
    std::string error;
    if (!a.files_from.empty() && !read_path_list(a.files_from, a.nul_separated, signals, error)) {
        message("cannot read the list " + a.files_from + ": " + error);
        return kCannotStart;
    }
    const std::vector<Item> items = list_recordings(signals);
    ImageWriter images{a.images_dir, {}, {}};
    if (!a.images_dir.empty()) {
        images.plan(items);
        const std::string in_the_way = images.file_in_the_way();
        if (!in_the_way.empty()) {
            message("images: " + in_the_way +
                    " already exists, and an image never replaces a file (a recording, an earlier "
                    "run's image): give an empty or new folder");
            return kCannotStart;
        }
    }
    Output output;
    error = output.open(a.output_path, Inputs{items, a.model_dir, a.files_from, a.images_dir});
    if (!error.empty()) {
        message("cannot write the table " + a.output_path + ": " + error);
        return kCannotStart;
    }
    const std::optional<Network> network = load_model_files(a.model_dir, error);
    std::optional<OodFit> ood;
    if (network) ood = read_ood_file(a.model_dir, error);
    if (network && error.empty() && !a.images_dir.empty()) {
        error = usable_folder(a.images_dir);
        if (!error.empty()) error = "images folder " + a.images_dir + " cannot be used: " + error;
    }
    if (!network || !error.empty()) {
        message(error);
        output.discard();
        return kCannotStart;
    }
    g_progress.on = isatty(fileno(stderr)) != 0;
    const BatchEnd end = run_batch(Batch{*network, ood, items, output, a.format, images});
    error = output.commit();
    if (end == BatchEnd::table_failed || !error.empty()) {
        message("cannot write the table " + (a.output_path == "-" ? "to standard output" : a.output_path) + ": " +
                (error.empty() ? errno_text(output.error) : error));
        return kCannotStart;
    }
    return end == BatchEnd::all_classified ? kAllClassified : kSomeFailed;
}

int run(int argc, char** argv) {
    BatchArgs args;
    if (const std::optional<int> status = parse_batch_args(argc, argv, args)) return *status;
    check_workers_variable();
    new_file_mode();  // read the umask now, before any other thread runs
    return prepare_and_run(args);
}

}  // namespace
}  // namespace pdcnn

// Out of memory before the batch could start (the model's arrays) or
// outside any recording: nothing done, no partial table.
int main(int argc, char** argv) {
    try {
        return pdcnn::run(argc, argv);
    } catch (const std::exception& e) {
        pdcnn::remove_partial_table();
        std::fprintf(stderr, "pdcnn-batch: %s\n",
                     dynamic_cast<const std::bad_alloc*>(&e) ? "out of memory" : e.what());
        return pdcnn::kCannotStart;
    }
}
