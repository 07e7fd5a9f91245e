// make_demo_dataset: writes a complete, deterministic working directory for
// pdcnn -- the ten network parameter files under OUTDIR/dataset and the
// signal set OUTDIR/dataset/_data/split_3.txt.
//
//   make_demo_dataset OUTDIR [--seed N] [--signal pulses|noise] [--signal-only]
//
//   --seed N         seed of every random stream (default 1); the same seed
//                    always gives the same bytes.
//   --signal pulses  (default) noise, a weak mains-frequency wave and a few
//                    dozen sharp, damped discharge pulses far above the
//                    20-standard-deviation gate.
//   --signal noise   the same noise and wave without pulses: the gate finds
//                    no discharge.
//   --signal-only    write only the signal file (the parameter files of
//                    another directory can then be shared by links).
//
// Every number is written the way numpy's savetxt writes float32 data by
// default: "%.18e" of the float's exact value, one per line, "\n" endings.
// The weights are random, He-scaled (standard deviation sqrt(2 / fan_in));
// the first convolution is scaled down further because the image it reads
// holds counts of up to 13,000 per cell. With these scales the four class
// scores of the demo come out in the range of a few units.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "network.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// splitmix64: tiny, fast and fully deterministic.
struct Rng {
    uint64_t state;
    explicit Rng(uint64_t seed) : state(seed) {}
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in (0, 1): never exactly 0, so log() below is finite.
    double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * (1.0 / 9007199254740992.0); }
    // Standard normal by Box-Muller, one value per call (the pair's second
    // half is kept for the next call).
    double normal() {
        if (have_spare) {
            have_spare = false;
            return spare;
        }
        double u1 = uniform(), u2 = uniform();
        double r = std::sqrt(-2.0 * std::log(u1));
        spare = r * std::sin(2.0 * kPi * u2);
        have_spare = true;
        return r * std::cos(2.0 * kPi * u2);
    }
    bool have_spare = false;
    double spare = 0.0;
};

// An independent stream per purpose, so that one file never shifts another.
Rng stream(uint64_t seed, uint64_t purpose) {
    Rng mix(seed * 0x100000001B3ull + purpose);
    return Rng(mix.next());
}

using pdcnn::kSignalLength;
using pdcnn::TensorShape;

// Inputs each output of a weight sums (the product of the dimensions after
// the first); 0 for a bias.
uint32_t fan_in(const TensorShape& t) { return t.rank > 1 ? t.count() / t.dims[0] : 0; }

// The first layer reads counts (up to 13,000); this brings its outputs to
// the order of the later layers' inputs.
constexpr double kFirstLayerScale = 1.0 / 2000.0;
constexpr double kBiasStd = 0.05;

// Signal shape, in the recording's units.
constexpr double kNoiseStd = 0.01;
constexpr double kMainsAmplitude = 0.02;
constexpr int kPulses = 40;
constexpr int kPulseLength = 64;

class Writer {
public:
    explicit Writer(const std::string& path) : path_(path) {
        file_ = std::fopen(path.c_str(), "wb");
        if (!file_) {
            std::fprintf(stderr, "make_demo_dataset: cannot create %s\n", path.c_str());
            std::exit(1);
        }
        buffer_.resize(1 << 20);
        std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
    }
    void put(float v) {
        char line[48];
        int n = std::snprintf(line, sizeof line, "%.18e\n", static_cast<double>(v));
        std::fwrite(line, 1, static_cast<size_t>(n), file_);
    }
    ~Writer() {
        if (std::fclose(file_) != 0) {
            std::fprintf(stderr, "make_demo_dataset: cannot write %s\n", path_.c_str());
            std::exit(1);
        }
    }

private:
    std::string path_;
    std::FILE* file_;
    std::vector<char> buffer_;
};

void write_tensor(const std::string& dir, const TensorShape& t, uint64_t seed, uint64_t purpose) {
    Rng rng = stream(seed, purpose);
    double std_dev = kBiasStd;
    if (fan_in(t) != 0) {
        std_dev = std::sqrt(2.0 / fan_in(t));
        if (std::strcmp(t.name, "conv1_weight") == 0) std_dev *= kFirstLayerScale;
    }
    Writer w(dir + "/" + t.name + ".txt");
    for (uint32_t i = 0; i < t.count(); ++i) w.put(static_cast<float>(rng.normal() * std_dev));
}

void write_signal(const std::string& path, uint64_t seed, bool pulses) {
    std::vector<double> s(kSignalLength);
    Rng noise = stream(seed, 100);
    // One mains cycle over the record, plus white noise.
    for (uint32_t i = 0; i < kSignalLength; ++i)
        s[i] = kMainsAmplitude * std::sin(2.0 * kPi * i / kSignalLength) + kNoiseStd * noise.normal();
    if (pulses) {
        // Discharges cluster around the crests of the wave: near a quarter
        // and three quarters of the record, with the wave's sign.
        Rng rng = stream(seed, 101);
        for (int p = 0; p < kPulses; ++p) {
            double centre = (p % 2 == 0) ? 0.25 : 0.75;
            double pos = centre + 0.12 * (rng.uniform() - 0.5);
            uint32_t start = static_cast<uint32_t>(pos * (kSignalLength - kPulseLength));
            double amplitude = (0.4 + 0.8 * rng.uniform()) * (p % 2 == 0 ? 1.0 : -1.0);
            double tau = 4.0 + 6.0 * rng.uniform();
            double period = 6.0 + 6.0 * rng.uniform();
            for (int t = 0; t < kPulseLength; ++t)
                s[start + t] += amplitude * std::exp(-t / tau) * std::sin(2.0 * kPi * (t + 1) / period);
        }
    }
    Writer w(path);
    for (double v : s) w.put(static_cast<float>(v));
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: make_demo_dataset OUTDIR [--seed N] [--signal pulses|noise] [--signal-only]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') usage();
    std::string out = argv[1];
    uint64_t seed = 1;
    bool pulses = true;
    bool signal_only = false;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seed" && i + 1 < argc) {
            char* end = nullptr;
            seed = std::strtoull(argv[++i], &end, 10);
            if (*end != '\0') usage();
        } else if (a == "--signal" && i + 1 < argc) {
            std::string kind = argv[++i];
            if (kind == "pulses") pulses = true;
            else if (kind == "noise") pulses = false;
            else usage();
        } else if (a == "--signal-only") {
            signal_only = true;
        } else {
            usage();
        }
    }

    const std::string dataset = out + "/dataset";
    std::error_code ec;
    std::filesystem::create_directories(dataset + "/_data", ec);
    if (ec) {
        std::fprintf(stderr, "make_demo_dataset: cannot create %s/_data: %s\n", dataset.c_str(),
                     ec.message().c_str());
        return 1;
    }
    if (!signal_only) {
        uint64_t purpose = 0;
        for (const TensorShape& t : pdcnn::kTensors) write_tensor(dataset, t, seed, purpose++);
    }
    write_signal(dataset + "/_data/split_3.txt", seed, pulses);
    return 0;
}
