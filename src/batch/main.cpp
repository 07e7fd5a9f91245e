// pdcnn-batch: classifies a batch of recordings with one model load and
// writes one table row per recording.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "network.h"
#include "pipeline.h"
#include "entry_reader.h"
#include "classify_file.h"
#include "image_png.h"
#include "model_files.h"
#include "new_file.h"
#include "ood_file.h"
#include "npy.h"
#include "recording.h"
#include "table.h"

#ifndef PDCNN_BATCH_VERSION
#define PDCNN_BATCH_VERSION "unknown"
#endif

namespace pdcnn {
namespace {

constexpr const char* kUsage =
    "Usage: pdcnn-batch [--model DIR] [--format csv|jsonl] [--images DIR] [--output FILE|-]\n"
    "                   [--files-from FILE|- [-0]] [--] SIGNAL...";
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

std::string errno_text(int e) { return std::strerror(e ? e : EIO); }

// ---------------------------------------------------------------------------
// The recordings named by the arguments, in order: a file as given, a folder
// as its *.txt and *.npy files sorted by name (not recursive), hidden names
// (starting with '.', as macOS's "._x.npy" copies) left out as a shell glob
// leaves them. A folder without any, or a name that does not exist, is an
// item with its error.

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
            if (name[0] != '.' && is_recording_name(name) && !it->is_directory(ec)) names.push_back(name);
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

// The paths listed in a file (or standard input for "-"), one per line (a
// "\r\n" line end, from Windows, is a line end too) or, with
// nul_separated, each ended by a NUL byte; empty entries are skipped.
// False with the reason when the list cannot be read.
bool read_path_list(const std::string& from, bool nul_separated, std::vector<std::string>& paths,
                    std::string& error) {
    FILE* f = from == "-" ? stdin : std::fopen(from.c_str(), "rb");
    if (!f) {
        error = errno_text(errno);
        return false;
    }
    char* line = nullptr;
    size_t size = 0;
    ssize_t n;
    while ((n = getdelim(&line, &size, nul_separated ? '\0' : '\n', f)) > 0) {
        std::string path(line, static_cast<size_t>(n));
        if (path.back() == (nul_separated ? '\0' : '\n')) path.pop_back();
        if (!nul_separated && !path.empty() && path.back() == '\r') path.pop_back();
        if (!path.empty()) paths.push_back(path);
    }
    std::free(line);
    const bool failed = std::ferror(f) != 0;
    if (failed) error = errno_text(errno);
    if (f != stdin) std::fclose(f);
    return !failed;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// ---------------------------------------------------------------------------
// Images

// Makes the folder (and its parents) if need be and tries a file in it:
// empty, or why no image could be written there.
std::string usable_folder(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return ec.message();
    if (!std::filesystem::is_directory(dir, ec)) return errno_text(ENOTDIR);
    std::string probe;
    const int fd = make_temp_beside((std::filesystem::path(dir) / "probe").string(), probe, true);
    if (fd < 0) return errno_text(errno);
    close(fd);
    unlink(probe.c_str());
    return "";
}

struct ImageWriter {
    std::string dir;                 // empty: no images
    std::vector<std::string> stems;  // [item]: its file stem
    std::vector<bool> renamed;       // [item]: its stem has a "-2", "-3", ...

    // The file stems of all recordings, in order: a name without its
    // extension, with "-2", "-3", ... when an earlier recording had it.
    void plan(const std::vector<Item>& items) {
        std::set<std::string> taken;
        for (const Item& item : items) {
            const std::string stem = std::filesystem::path(item.path).stem().string();
            std::string unique = stem;
            for (int k = 2; !taken.insert(unique).second; ++k) unique = stem + "-" + std::to_string(k);
            stems.push_back(unique);
            renamed.push_back(unique != stem);
        }
    }

    std::string file(size_t index, const char* extension) const {
        return (std::filesystem::path(dir) / (stems[index] + extension)).string();
    }

    // An image never replaces a file: a recording of the batch, an earlier
    // run's image, anything. Empty, or the first file in the way.
    std::string file_in_the_way() const {
        for (size_t i = 0; i < stems.size(); ++i)
            for (const char* extension : {".png", ".npy"}) {
                struct stat st;
                if (lstat(file(i, extension).c_str(), &st) == 0) return file(i, extension);
            }
        return "";
    }

    // Writes dir/<stem>.png and .npy of image [100][100]; an empty string, or why not.
    std::string write(size_t index, const std::string& path, const std::vector<float>& image) {
        if (renamed[index])
            message(path + ": image written as " + stems[index] + ".png/.npy (an earlier recording has the name " +
                    std::filesystem::path(path).stem().string() + ")");
        const std::string png = file(index, ".png"), npy = file(index, ".npy");
        std::string reason = write_new_file(png, [&](const char* temp, std::string& why) {
            return write_image_png(temp, image.data(), why);
        });
        if (!reason.empty()) return "image not written: " + png + ": " + reason;
        reason = write_new_file(npy, [&](const char* temp, std::string&) {
            return write_npy_matrix(temp, image.data(), kImageSide, kImageSide);
        });
        if (reason.empty()) return "";
        unlink(png.c_str());  // the pair is written whole or not at all
        return "image not written: " + npy + ": " + reason;
    }
};

// ---------------------------------------------------------------------------
// The table's destination: standard output; a device or FIFO, written
// straight; or a regular file (a symlink's target), written as a temporary
// file beside it that replaces it, with its permissions, only when the
// table is complete.

// The temporary file's name for the signal handler, which may only make
// async-signal-safe calls: an interrupted batch leaves no partial table.
char g_temp_name[PATH_MAX + 32];

extern "C" void remove_partial_table(int sig) {
    if (g_temp_name[0]) unlink(g_temp_name);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// The handler, for the signals that end a program -- but not for one that
// was ignored when the batch started (nohup, a background job of a
// script): that stays ignored.
void remove_partial_table_on_signals() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) std::signal(sig, remove_partial_table);
    }
}

// The file a path names, its symlinks followed (also a dangling one, to
// the file it would create).
std::string follow_symlinks(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        const ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size()) return path;
        const std::string t(target.data(), static_cast<size_t>(n));
        path = t[0] == '/' ? t : (std::filesystem::path(path).parent_path() / t).string();
    }
    return path;  // a loop: opening it says so
}

// What a batch reads, which its table never takes the place of: the
// recordings, the model folder's files, the --files-from list, and the
// images in the --images folder (earlier ones, and the ones to be written).
struct Inputs {
    const std::vector<Item>& items;
    std::string model_dir, list, images_dir;
};

bool has_image_extension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".png" || ext == ".npy";
}

// Which input the table's file at path (st: its status, when it exists)
// would take the place of; empty for none.
std::string input_at(const std::string& path, const struct stat* st, const Inputs& in) {
    namespace fs = std::filesystem;
    struct stat r;
    auto is = [&](const std::string& input) { return st && stat(input.c_str(), &r) == 0 && same_file(r, *st); };
    for (const Item& item : in.items)
        if (item.error.empty() && is(item.path)) return "it is one of the recordings (" + item.path + ")";
    std::error_code ec;
    for (fs::directory_iterator it(in.model_dir, ec), end; !ec && it != end; it.increment(ec))
        if (is(it->path().string())) return "it is a file of the model (" + it->path().string() + ")";
    if (!in.list.empty() && in.list != "-" && is(in.list)) return "it is the --files-from list";
    struct stat folder, images;
    const std::string parent = fs::path(path).parent_path().string();
    if (!in.images_dir.empty() && has_image_extension(path) && stat(parent.empty() ? "." : parent.c_str(), &folder) == 0 &&
        stat(in.images_dir.c_str(), &images) == 0 && same_file(folder, images))
        return "it would take the place of an image in the --images folder";
    return "";
}

struct Output {
    FILE* file = stdout;
    std::string final_path, temp_path;  // temp_path: a regular file's table, until complete
    int error = 0;                      // errno of the first write that failed

    // Prepares the destination for path ("-": standard output). Empty, or
    // why not: a folder, one of the batch's inputs, no such folder, no
    // permission.
    std::string open(const std::string& path, const Inputs& inputs) {
        if (path == "-") return "";
        final_path = follow_symlinks(path);
        struct stat st;
        const bool exists = stat(final_path.c_str(), &st) == 0;
        if (!exists && errno != ENOENT) return errno_text(errno);
        if (exists && S_ISDIR(st.st_mode)) return errno_text(EISDIR);
        if (exists && !S_ISREG(st.st_mode)) {  // a device, a FIFO: written straight
            const int fd = ::open(final_path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) return errno_text(errno);
            file = fdopen(fd, "w");
            return file ? "" : errno_text(errno);
        }
        const std::string input = input_at(final_path, exists ? &st : nullptr, inputs);
        if (!input.empty()) return input;
        if (exists && access(final_path.c_str(), W_OK) != 0) return errno_text(errno);
        std::string name;
        if (final_path.size() + 16 >= sizeof g_temp_name) return errno_text(ENAMETOOLONG);
        const int fd = make_temp_beside(final_path, name, false);
        if (fd < 0) return errno_text(errno);
        temp_path = name;
        std::memcpy(g_temp_name, name.c_str(), name.size() + 1);
        remove_partial_table_on_signals();
        if (exists) {  // the table replaces the file: as it was, but for its contents
            fchmod(fd, st.st_mode & 07777);
            if (fchown(fd, st.st_uid, st.st_gid) != 0) fchmod(fd, st.st_mode & 0777);
        }
        file = fdopen(fd, "w");
        return file ? "" : errno_text(errno);
    }

    // Pushes the rows written so far out; false once a write has failed.
    bool flush() {
        errno = 0;
        if ((std::fflush(file) != 0 || std::ferror(file)) && !error) error = errno ? errno : EIO;
        return error == 0;
    }

    void discard() {
        if (temp_path.empty()) return;
        std::fclose(file);
        unlink(temp_path.c_str());
        g_temp_name[0] = '\0';
        temp_path.clear();
    }

    // Completes the table. Empty, or why it could not be written.
    std::string commit() {
        if (!flush()) {
            discard();
            return errno_text(error);
        }
        if (file == stdout) return "";
        int e = 0;
        if (!temp_path.empty() && fsync(fileno(file)) != 0) e = errno;
        if (std::fclose(file) != 0 && !e) e = errno;
        if (!temp_path.empty()) {
            if (!e && std::rename(temp_path.c_str(), final_path.c_str()) != 0) e = errno;
            if (e) unlink(temp_path.c_str());
            g_temp_name[0] = '\0';
        }
        return e ? errno_text(e) : "";
    }
};

// ---------------------------------------------------------------------------
// The batch

// One recording, read and classified: its row, and its image when asked for.
using Done = FileResult;

Done read_and_classify(const Network& network, const Item& item, float* buffer, bool want_image) {
    if (item.error.empty()) return classify_file(network, item.path, buffer, want_image);
    Done d;
    d.row.path = item.path;
    d.row.error = item.error;
    return d;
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

// Runs the batch. Up to three recordings are in hand at a time, each on its
// own thread with its own signal buffer: while one is classified the next
// are parsed (and, the gate's sums being one long chain of dependent adds,
// the recordings' gates also share the cores). The third keeps the cores
// busy while the oldest, say with a discharge, takes longer than the one
// after it, whose row must wait. Rows, messages and images are written
// here, in the order given.
//
// Short of memory, fewer recordings are in hand (down to one); refused a
// thread, the batch reads them one at a time on its own thread; a
// recording that ran out of memory beside others is tried once more
// alone. The rows are the same.
BatchEnd run_batch(const Network& network, const std::optional<OodFit>& ood, const std::vector<Item>& items, Output& out,
                   TableFormat format, ImageWriter& images) {
    constexpr size_t kInHand = 3;
    std::vector<std::vector<float>> buffers;
    try {
        while (buffers.size() < kInHand) buffers.emplace_back(kSignalLength);
    } catch (const std::bad_alloc&) {
        if (buffers.empty()) throw;
    }
    size_t k = buffers.size();
    try {
        keep_loader_memory(k);  // file after file: the loader's buffers stay mapped
    } catch (const std::bad_alloc&) {
        keep_loader_memory(0);
    }
    const bool want_images = !images.dir.empty();
    struct InHand {
        std::future<Done> done;
        size_t index;
        bool alone;  // started with nothing else in hand, after the batch went lean
    };
    std::deque<InHand> in_hand;
    size_t most_in_hand = k;
    bool degraded = false;  // one recording at a time, nothing kept between loads

    bool all_ok = true, table_ok = true;
    size_t written = 0;
    const bool shared_terminal = isatty(fileno(out.file)) != 0;
    g_progress.total = items.size();
    g_progress.start = std::chrono::steady_clock::now();
    write_table_header(out.file, format);
    auto finish_oldest = [&] {
        Done d = in_hand.front().done.get();
        const size_t index = in_hand.front().index;
        const bool alone = in_hand.front().alone;
        in_hand.pop_front();
        if (d.out_of_memory && !alone) {
            // The rest of the batch runs as lean as it can: the others in
            // hand finish (their rows need no buffer), their buffers and
            // the loader's kept memory are given back, and this one is
            // read again alone -- as is any other that ran short beside it.
            for (InHand& h : in_hand) h.done.wait();
            if (!degraded) {
                degraded = true;
                most_in_hand = k = 1;
                buffers.resize(1);
                keep_loader_memory(0);
            }
            d = read_and_classify(network, items[index], buffers[0].data(), want_images);
        }
        if (!table_ok) return;
        ResultRow& row = d.row;
        if (ood) apply_ood(*ood, row);
        if (!d.image.empty()) row.error = images.write(index, row.path, d.image);
        report_recording(row);
        all_ok = all_ok && row.error.empty();
        if (shared_terminal) g_progress.clear();  // the row starts its own line
        write_table_row(out.file, format, row);
        table_ok = out.flush();
        g_progress.update(++written);
    };
    for (size_t i = 0; i < items.size() && table_ok; ++i) {
        while (in_hand.size() >= most_in_hand) finish_oldest();  // frees buffer i % k
        float* buffer = buffers[i % k].data();
        std::future<Done> done;
        try {
            done = std::async(std::launch::async, read_and_classify, std::cref(network), std::cref(items[i]), buffer,
                              want_images);
        } catch (const std::exception&) {  // no thread: this one reads it when its row is due
            most_in_hand = 1;
            done = std::async(std::launch::deferred, read_and_classify, std::cref(network), std::cref(items[i]), buffer,
                              want_images);
        }
        in_hand.push_back({std::move(done), i, degraded});
    }
    while (!in_hand.empty()) finish_oldest();
    return !table_ok ? BatchEnd::table_failed : all_ok ? BatchEnd::all_classified : BatchEnd::some_failed;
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

// Single-character edits (insert, delete, replace, swap of neighbours) from
// a to b: how far a typed name is from an option's.
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// A usage error's hint for an argument starting with '-' that is no option:
// the option it most likely meant (at most two edits away, or shortened),
// or else how to name a recording whose name starts with '-'.
std::string dash_hint(int argc, char** argv) {
    static const char* const kOptions[] = {"--model", "--format", "--images", "--output", "--files-from",
                                           "-0", "--null", "--help", "-h", "--version"};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") break;
        if (a.size() < 2 || a[0] != '-') continue;
        const std::string name = a.substr(0, a.find('='));
        if (std::find(std::begin(kOptions), std::end(kOptions), name) != std::end(kOptions)) continue;
        const char* meant = nullptr;
        size_t fewest = 3;
        for (const char* option : kOptions) {
            const bool shortened = name.size() > 3 && std::strncmp(option, name.c_str(), name.size()) == 0;
            const size_t edits = shortened ? 1 : edit_distance(name, option);
            if (std::strlen(option) > 2 && edits < fewest) fewest = edits, meant = option;
        }
        if (meant) return "Unknown option " + name + ": did you mean " + meant + "?\n";
        return "A recording named " + a + "? Put -- before it (-- " + a + ") or write ./" + a + ".\n";
    }
    return "";
}

int usage_error(const std::string& what, const std::string& hint = "") {
    std::fprintf(stderr, "pdcnn-batch: %s\n%s%s\nRun 'pdcnn-batch --help' for more.\n", what.c_str(), hint.c_str(),
                 kUsage);
    return kCannotStart;
}

int run(int argc, char** argv) {
    CLI::App app{"Classifies recorded discharge signals with one load of the network and writes one\n"
                 "table row per recording (CSV, or JSON Lines), in the order given.",
                 "pdcnn-batch"};
    std::string model_dir = "./dataset", format_name = "csv", images_dir, output_path = "-", files_from;
    bool nul_separated = false;
    std::vector<std::string> signals;
    app.add_option("--model", model_dir, "Folder of the ten parameter files (default ./dataset)")
        ->type_name("DIR");
    app.add_option("--format", format_name, "Table format: csv (default) or jsonl")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"csv", "jsonl"}));
    app.add_option("--images", images_dir,
                   "Also write each recording's image as DIR/<name>.png and .npy (never replacing a file)")
        ->type_name("DIR");
    app.add_option("--output", output_path,
                   "Write the table to FILE (complete or not at all), not stdout; - is stdout")
        ->type_name("FILE");
    app.add_option("--files-from", files_from, "Also classify the recordings listed in FILE (- for stdin), one a line")
        ->type_name("FILE");
    app.add_flag("-0,--null", nul_separated, "The --files-from list is NUL-separated (find -print0)");
    app.add_option("SIGNAL", signals, "Recordings (.txt or .npy) and folders of them")->type_name("PATH");
    app.set_version_flag("--version", std::string("pdcnn-batch ") + PDCNN_BATCH_VERSION);
    app.footer(
        "Columns: path, samples, bad_lines, long_lines, extra_text_lines, nonfinite_samples, max, mean,\n"
        "std, discharge, confidence, score0..score3, label, note, error, ood_score, ood_flag (the last two\n"
        "from the model folder's ood.txt, if any).\n"
        "Exit status: 0 every recording classified, 1 some recording failed (see its error),\n"
        "2 nothing done (usage error, broken model, table not writable, images would replace a file).");
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);  // --help, --version
    } catch (const CLI::ParseError& e) {
        return usage_error(e.what(), dash_hint(argc, argv));
    }
    for (const char* option : {"--model", "--images", "--output", "--files-from"}) {
        const std::string* value = option == std::string("--model")    ? &model_dir
                                   : option == std::string("--images") ? &images_dir
                                   : option == std::string("--output") ? &output_path
                                                                       : &files_from;
        if (app.count(option) && value->empty()) return usage_error(std::string(option) + " was given an empty name");
    }
    if (nul_separated && files_from.empty()) return usage_error("-0 applies to a --files-from list");
    if (signals.empty() && files_from.empty())
        return usage_error("no recordings given (SIGNAL... or --files-from)", dash_hint(argc, argv));
    const TableFormat format = format_name == "jsonl" ? TableFormat::jsonl : TableFormat::csv;
    check_workers_variable();
    new_file_mode();  // read the umask now, before any other thread runs

    std::string error;
    if (!files_from.empty() && !read_path_list(files_from, nul_separated, signals, error)) {
        message("cannot read the list " + files_from + ": " + error);
        return kCannotStart;
    }
    const std::vector<Item> items = list_recordings(signals);

    ImageWriter images{images_dir, {}, {}};
    if (!images_dir.empty()) {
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
    error = output.open(output_path, Inputs{items, model_dir, files_from, images_dir});
    if (!error.empty()) {
        message("cannot write the table " + output_path + ": " + error);
        return kCannotStart;
    }
    const std::optional<Network> network = load_model_files(model_dir, error);
    if (!network) {
        message(error);
        output.discard();
        return kCannotStart;
    }
    const std::optional<OodFit> ood = read_ood_file(model_dir, error);
    if (!error.empty()) {
        message(error);
        output.discard();
        return kCannotStart;
    }
    error = images_dir.empty() ? "" : usable_folder(images_dir);
    if (!error.empty()) {
        message("images folder " + images_dir + " cannot be used: " + error);
        output.discard();
        return kCannotStart;
    }

    g_progress.on = isatty(fileno(stderr)) != 0;
    const BatchEnd end = run_batch(*network, ood, items, output, format, images);
    error = output.commit();
    if (end == BatchEnd::table_failed || !error.empty()) {
        message("cannot write the table " + (output_path == "-" ? "to standard output" : output_path) + ": " +
                (error.empty() ? errno_text(output.error) : error));
        return kCannotStart;
    }
    return end == BatchEnd::all_classified ? kAllClassified : kSomeFailed;
}

}  // namespace
}  // namespace pdcnn

// Out of memory before the batch could start (the model's arrays) or
// outside any recording: nothing done, no partial table.
int main(int argc, char** argv) {
    try {
        return pdcnn::run(argc, argv);
    } catch (const std::exception& e) {
        if (pdcnn::g_temp_name[0]) unlink(pdcnn::g_temp_name);
        std::fprintf(stderr, "pdcnn-batch: %s\n",
                     dynamic_cast<const std::bad_alloc*>(&e) ? "out of memory" : e.what());
        return pdcnn::kCannotStart;
    }
}
