#include "new_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace pdcnn {

namespace {

// Whether the files at a and b hold the same bytes.
bool same_contents(const std::string& a, const std::string& b) {
    FILE* fa = std::fopen(a.c_str(), "rb");
    FILE* fb = fa ? std::fopen(b.c_str(), "rb") : nullptr;
    bool same = fa && fb;
    std::vector<char> x(1 << 16), y(1 << 16);
    while (same) {
        const size_t n = std::fread(x.data(), 1, x.size(), fa), m = std::fread(y.data(), 1, y.size(), fb);
        same = n == m && std::memcmp(x.data(), y.data(), n) == 0;
        if (n < x.size()) break;
    }
    same = same && !std::ferror(fa) && !std::ferror(fb);
    if (fa) std::fclose(fa);
    if (fb) std::fclose(fb);
    return same;
}

}  // namespace

std::string errno_text(int e) { return std::strerror(e ? e : EIO); }

unsigned new_file_mode() {
    static const mode_t mode = [] {
        const mode_t mask = umask(0);
        umask(mask);
        return 0666 & ~mask;
    }();
    return mode;
}

int make_temp_beside(const std::string& path, std::string& temp, bool hidden) {
    constexpr size_t kNameMax = 255;  // bytes of a file name (NAME_MAX)
    constexpr char kSuffix[] = ".partial-XXXXXX";
    const std::filesystem::path p(path);
    std::string name = p.filename().string();
    const size_t room = kNameMax - (sizeof kSuffix - 1) - (hidden ? 1 : 0);
    if (name.size() > room) name.resize(room);  // a temporary name: a cut character does no harm
    temp = (p.parent_path() / ((hidden ? "." : "") + name + kSuffix)).string();
    const int fd = mkstemp(temp.data());
    if (fd >= 0) fchmod(fd, new_file_mode());  // as an ordinary new file, not mkstemp's 0600
    return fd;
}

int make_replacement(const std::string& path, const struct stat* existing, std::string& temp) {
    const int fd = make_temp_beside(path, temp, false);
    if (fd >= 0 && existing) {  // the new contents replace the file: as it was, but for them
        fchmod(fd, existing->st_mode & 07777);
        if (fchown(fd, existing->st_uid, existing->st_gid) != 0) fchmod(fd, existing->st_mode & 0777);
    }
    return fd;
}

int put_in_place(FILE* f, const std::string& temp, const std::string& path) {
    int e = fsync(fileno(f)) != 0 ? errno : 0;
    if (std::fclose(f) != 0 && !e) e = errno;
    if (!e && std::rename(temp.c_str(), path.c_str()) != 0) e = errno;
    if (e) unlink(temp.c_str());
    return e;
}

std::string write_new_file(const std::string& path, const std::function<bool(const char*, std::string&)>& write) {
    std::string temp;
    const int fd = make_temp_beside(path, temp, true);
    if (fd < 0) return std::strerror(errno);
    close(fd);
    std::string reason;
    errno = 0;
    if (!write(temp.c_str(), reason)) {
        const int e = errno;
        unlink(temp.c_str());
        return e ? std::strerror(e) : reason;
    }
    // link() puts it in place only where no file is; a file system without
    // hard links gets a rename once the name is seen to be free.
    int e = link(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
    if (e == EPERM || e == ENOTSUP || e == EXDEV || e == EMLINK) {
        struct stat st;
        e = lstat(path.c_str(), &st) == 0 ? EEXIST : std::rename(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
    }
    if (e == EEXIST && same_contents(temp, path)) e = 0;
    unlink(temp.c_str());
    return e ? std::strerror(e) : "";
}

}  // namespace pdcnn
