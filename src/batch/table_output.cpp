#include "table_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "new_file.h"

namespace pdcnn {

namespace {

// The temporary file's name for the signal handler, which may only make
// async-signal-safe calls: an interrupted batch leaves no partial table.
char g_temp_name[PATH_MAX + 32];

extern "C" void remove_table_and_end(int sig) {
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
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) std::signal(sig, remove_table_and_end);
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

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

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

}  // namespace

void remove_partial_table() {
    if (g_temp_name[0]) unlink(g_temp_name);
    g_temp_name[0] = '\0';
}

std::string Output::open(const std::string& path, const Inputs& inputs) {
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
    const int fd = make_replacement(final_path, exists ? &st : nullptr, name);
    if (fd < 0) return errno_text(errno);
    temp_path = name;
    std::memcpy(g_temp_name, name.c_str(), name.size() + 1);
    remove_partial_table_on_signals();
    file = fdopen(fd, "w");
    return file ? "" : errno_text(errno);
}

bool Output::flush() {
    errno = 0;
    if ((std::fflush(file) != 0 || std::ferror(file)) && !error) error = errno ? errno : EIO;
    return error == 0;
}

void Output::discard() {
    if (temp_path.empty()) return;
    std::fclose(file);
    unlink(temp_path.c_str());
    g_temp_name[0] = '\0';
    temp_path.clear();
}

std::string Output::commit() {
    if (!flush()) {
        discard();
        return errno_text(error);
    }
    if (file == stdout) return "";
    int e = 0;
    if (temp_path.empty()) {
        if (std::fclose(file) != 0) e = errno;
    } else {
        e = put_in_place(file, temp_path, final_path);
        g_temp_name[0] = '\0';
    }
    return e ? errno_text(e) : "";
}

}  // namespace pdcnn
