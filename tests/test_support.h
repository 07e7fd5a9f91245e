// Small helpers shared by the unit tests: capturing what a call prints,
// decoding GBK console bytes, and scratch working directories.
#pragma once

#include <iconv.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "../tools/float_bits.h"
#include "cnn_model.h"

namespace pdcnn_test {

// Bytes written to standard output and standard error while fn ran.
struct Captured {
    std::string out;
    std::string err;
};

inline std::string slurp_fd(int fd) {
    std::string s;
    lseek(fd, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

// Runs fn with file descriptors 1 and 2 sent to out and err.
template <class Fn>
void redirected(Fn&& fn, FILE* out, FILE* err) {
    std::fflush(stdout);
    std::fflush(stderr);
    int saved_out = dup(1), saved_err = dup(2);
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    fn();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
}

template <class Fn>
Captured capture(Fn&& fn) {
    FILE* out_tmp = std::tmpfile();
    FILE* err_tmp = std::tmpfile();
    redirected(fn, out_tmp, err_tmp);
    Captured c{slurp_fd(fileno(out_tmp)), slurp_fd(fileno(err_tmp))};
    std::fclose(out_tmp);
    std::fclose(err_tmp);
    return c;
}

// Both streams into one file, in the order the bytes were written.
template <class Fn>
std::string capture_interleaved(Fn&& fn) {
    FILE* tmp = std::tmpfile();
    redirected(fn, tmp, tmp);
    std::string s = slurp_fd(fileno(tmp));
    std::fclose(tmp);
    return s;
}

using pdcnn::bits;  // a float's bit pattern and back (tools/float_bits.h)
using pdcnn::from_bits;

// A record over a caller-owned buffer, as the stages see the store's.
inline pdcnn::Model record(std::vector<float>& v, uint8_t channel = 0, uint8_t num_kernels = 0) {
    pdcnn::Model m{};
    m.name = "test";
    m.array = v.data();
    m.maxlength = static_cast<uint32_t>(v.size());
    m.channel = channel;
    m.num_kernels = num_kernels;
    return m;
}

// GBK console bytes -> UTF-8, so tests can state expected text as written.
inline std::string gbk_to_utf8(const std::string& gbk) {
    iconv_t cd = iconv_open("UTF-8", "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no GBK converter");
    std::string out(gbk.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(gbk.data());
    size_t in_left = gbk.size();
    char* o = out.data();
    size_t o_left = out.size();
    if (iconv(cd, &in, &in_left, &o, &o_left) == static_cast<size_t>(-1)) {
        iconv_close(cd);
        throw std::runtime_error("output is not valid GBK");
    }
    iconv_close(cd);
    out.resize(out.size() - o_left);
    return out;
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// A fresh scratch directory holding dataset/ and dataset/_data/; the process
// works inside it while the object lives.
class ScratchDir {
public:
    ScratchDir() {
        char tmpl[] = "/tmp/pdcnn_test_XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) throw std::runtime_error("getcwd failed");
        old_ = cwd;
        if (chdir(path_.c_str()) != 0) throw std::runtime_error("chdir failed");
        mkdir("dataset", 0755);
        mkdir("dataset/_data", 0755);
    }
    ~ScratchDir() {
        if (chdir(old_.c_str()) != 0) std::perror("chdir");
        std::string cmd = "rm -rf '" + path_ + "'";
        if (std::system(cmd.c_str()) != 0) std::perror("rm");
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_, old_;
};

}  // namespace pdcnn_test
