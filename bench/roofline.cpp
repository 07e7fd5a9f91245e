// The roofline of one recording on one core: what this machine allows
// against what each stage takes, per instruction-set form, in one run.
//
//     bench_roofline MODEL_DIR RECORDING...      (bench/roofline.py makes the mix)
//
// ROOFLINE_FORMS=avx512f,avx2 in the environment measures those forms alone.
//
// Measured first, in the same run:
//  - peak: vector multiplies then adds, separately rounded (no fusion, as
//    every sum of the network requires), on many independent chains, in
//    each form's widest vectors -- the kernels' own instruction mix;
//  - read: one core summing a buffer far larger than the caches.
// Then each stage's CPU time on one core (PDCNN_WORKERS=1) -- fc1 alone and
// per input when eight go through it at once, as classify_together runs it
// -- its floor --
// its floating-point work at the form's peak, or its bytes at the read
// rate, whichever is longer -- and the ratio time / floor; then the whole
// mix through classify_together, CPU per recording, against its floor: the
// network's work for each discharge at peak plus one pass over every
// recording (fc1's weights are left out of the floor: they are read once
// for a group of discharges). Ratios are the figures of record: on a shared
// machine absolute times move with the load, the ratios much less.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "cnn.h"
#include "cnn_fast.h"
#include "network.h"
#include "pipeline.h"
#include "recording.h"
#include "fp_rules.h"
#include "measure.h"

using namespace pdcnn;

namespace {

using bench::cpu_seconds;
using bench::median_seconds;

// ---- Peak of multiply then add -------------------------------------------

typedef float Floats16 __attribute__((vector_size(64)));
typedef float Floats8 __attribute__((vector_size(32)));
typedef float Floats4 __attribute__((vector_size(16)));

volatile float g_factor = 1.0f;  // unknown to the compiler: the products are real

// `Chains` independent product chains m = m * f, each product added to its
// own sum s = s + m: one multiply and one add per lane and chain and step,
// each rounded (fp_rules.h), enough chains to cover both latencies.
template <class V, int Chains>
[[gnu::always_inline]] inline float mul_add_chains(size_t steps) {
    const float f = g_factor;
    V m[Chains], s[Chains];
    for (int c = 0; c < Chains; c++) {
        m[c] = V{} + (1.0f + static_cast<float>(c));
        s[c] = V{};
    }
    for (size_t i = 0; i < steps; i++) {
        for (int c = 0; c < Chains; c++) {
            m[c] = m[c] * f;
            s[c] = s[c] + m[c];
        }
    }
    float out = 0;
    for (int c = 0; c < Chains; c++) out += s[c][0] + m[c][0];
    return out;
}

// Enough chains to cover both latencies: 12 with 32 registers, 6 with 16
// (two registers per chain), in the form's widest vectors.
template <size_t Lanes>
using FloatsOf = std::conditional_t<Lanes == 16, Floats16, std::conditional_t<Lanes == 8, Floats8, Floats4>>;
#define PEAK_LOOP(id, name, runs_here, target, lanes, registers)                         \
    target float peak_##id(size_t steps) {                                                \
        return mul_add_chains<FloatsOf<lanes>, (registers) * 3 / 8>(steps);              \
    }
PDCNN_KERNEL_FORM_LIST(PEAK_LOOP)
#undef PEAK_LOOP

// Floating-point operations per second of the form's mul-then-add loop.
double peak_flops(fast::Isa isa) {
    float (*loop)(size_t) = nullptr;
    size_t lanes = 0, chains = 0;
    switch (isa) {
#define PEAK_OF(id, name, runs_here, target, lanes_, registers) \
    case fast::Isa::id: loop = peak_##id, lanes = lanes_, chains = (registers) * 3 / 8; break;
        PDCNN_KERNEL_FORM_LIST(PEAK_OF)
#undef PEAK_OF
    }
    constexpr size_t kSteps = 1 << 20;
    volatile float sink = 0;
    const double seconds = median_seconds([&] { sink = sink + loop(kSteps); });
    return 2.0 * static_cast<double>(kSteps * lanes * chains) / seconds;
}

// ---- Read rate ---------------------------------------------------------------

// Bytes per second one core reads from memory: a 256 MiB buffer, 32 times
// the largest last-level cache of these machines, read start to end.
double read_bytes_per_second() { return bench::read_bytes_per_second(size_t{256} << 20); }

// ---- Stages ------------------------------------------------------------------

struct Row {
    std::string stage;
    double seconds;  // CPU per call
    double floor;    // its floor on this machine
};

void print_rows(const char* form, const std::vector<Row>& rows) {
    for (const Row& r : rows) {
        std::printf("| %-8s | %-22s | %9.3f | %9.3f | %5.2f |\n", form, r.stage.c_str(), r.seconds * 1e3,
                    r.floor * 1e3, r.seconds / r.floor);
    }
}

// Multiply-adds of one convolution: K kernels of C channels over R x R.
double conv_macs(size_t K, size_t C, size_t R) { return static_cast<double>(K * C * 9 * R * R); }

struct Mix {
    Network network;
    std::vector<std::vector<float>> recordings;  // [kSignalLength] each
    size_t discharges = 0;
    size_t first_discharge = 0;  // index of the recording the stage rows use
};

Model record_of(const float* x, uint32_t n) {
    Model m{};
    m.array = const_cast<float*>(x);
    m.maxlength = m.realength = n;
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_roofline MODEL_DIR RECORDING...\n");
        return 2;
    }
    setenv("PDCNN_WORKERS", "1", 1);  // one core: every stage on the calling thread
    Mix mix{Network::from_folder(argv[1]), {}, 0, 0};
    for (int a = 2; a < argc; a++) {
        std::vector<float> signal(kSignalLength, 0.0f);
        const RecordingRead r = read_recording(argv[a], signal.data());
        if (!r.ok) {
            std::fprintf(stderr, "%s: %s\n", argv[a], r.error.c_str());
            return 2;
        }
        mix.recordings.push_back(std::move(signal));
    }
    const Network& net = mix.network;
    const size_t count = mix.recordings.size();
    std::vector<const float*> signals;
    std::vector<size_t> lengths(count, kSignalLength);
    for (const auto& s : mix.recordings) signals.push_back(s.data());
    {
        Options o;
        o.workers = 1;
        const std::vector<Result> results = classify_together(net, signals.data(), lengths.data(), count, o);
        for (size_t r = count; r-- > 0;) {
            if (results[r].discharge) mix.discharges++, mix.first_discharge = r;
        }
    }
    if (mix.discharges == 0) {
        std::fprintf(stderr, "the mix holds no discharge\n");
        return 2;
    }

    // The stage inputs, once, from the first discharge.
    const Model signal = record_of(mix.recordings[mix.first_discharge].data(), kSignalLength);
    float value[3];
    calculate_statistics(signal, value);
    const Model w1 = tensor_record(net, kConv1Weight), b1 = tensor_record(net, kConv1Bias);
    const Model w2 = tensor_record(net, kConv2Weight), b2 = tensor_record(net, kConv2Bias);
    const Model w3 = tensor_record(net, kConv3Weight), b3 = tensor_record(net, kConv3Bias);
    const Model f1 = tensor_record(net, kFc1Weight), fb1 = tensor_record(net, kFc1Bias);
    const std::vector<float> image = scalar::generateMatrix(signal, value);
    const std::vector<float> in1 = expand(image.data(), kSide1, 1);
    const std::vector<float> c1 = scalar::convolution(w1, b1, in1.data(), kSide1 + 2);
    const std::vector<float> p1 = scalar::pooling(w1, c1.data(), kSide1);
    const std::vector<float> in2 = expand(p1.data(), kSide2, kConv1Kernels);
    const std::vector<float> c2 = scalar::convolution(w2, b2, in2.data(), kSide2 + 2);
    const std::vector<float> p2 = scalar::pooling(w2, c2.data(), kSide2);
    const std::vector<float> in3 = expand(p2.data(), kSide3, kConv2Kernels);
    const std::vector<float> c3 = scalar::convolution(w3, b3, in3.data(), kSide3 + 2);
    const std::vector<float> p3 = scalar::pooling(w3, c3.data(), kSide3);

    const double read = read_bytes_per_second();
    const double signal_bytes = static_cast<double>(kSignalLength) * sizeof(float);
    const double fc1_bytes = static_cast<double>(kTensors[kFc1Weight].count()) * sizeof(float);
    const double conv_total = conv_macs(kConv1Kernels, 1, kSide1) + conv_macs(kConv2Kernels, kConv1Kernels, kSide2) +
                              conv_macs(kConv3Kernels, kConv2Kernels, kSide3);
    const double network_flops = 2.0 * (conv_total + kHidden * double(kFlat) + kClasses * double(kHidden));

    std::printf("recordings %zu (%zu with a discharge); read %.1f GB/s on one core\n", count, mix.discharges,
                read / 1e9);
    std::printf("network %.1f MFLOP per discharge; floors: conv at the form's peak, passes at the read rate\n\n",
                network_flops / 1e6);
    std::printf("| form     | stage                  |   CPU ms  |  floor ms | ratio |\n");
    std::printf("|----------|------------------------|-----------|-----------|-------|\n");
    for (const fast::Isa isa : fast::runnable_isas()) {
        const char* only = std::getenv("ROOFLINE_FORMS");  // e.g. "avx512f,avx2": those forms alone
        if (only && !std::strstr(only, fast::isa_name(isa))) continue;
        const double peak = peak_flops(isa);
        Options o;
        o.workers = 1;
        o.isa = isa;
        const auto at_peak = [&](double flops) { return flops / peak; };
        std::vector<Row> rows;
        rows.push_back({"peak GFLOP/s " + std::to_string(static_cast<int>(peak / 1e9)), 0, 1});
        std::vector<std::array<float, 3>> values(count);
        std::vector<uint32_t> kept(count, kSignalLength);
        rows.push_back({"gate (per recording)",
                        median_seconds([&] {
                            fast::gate_statistics(signals.data(), kept.data(), count, kSignalLength, values.data(), isa);
                            for (size_t r = 0; r < count; r++) {
                                fast::check_threshold(record_of(signals[r], kSignalLength), values[r].data(), isa);
                            }
                        }) / static_cast<double>(count),
                        signal_bytes / read});
        rows.push_back({"image", median_seconds([&] { fast::generateMatrix(signal, value, 1, isa); }),
                        signal_bytes / read});
        const std::vector<float>* inputs[3] = {&in1, &in2, &in3};
        const double macs[3] = {conv_macs(kConv1Kernels, 1, kSide1), conv_macs(kConv2Kernels, kConv1Kernels, kSide2),
                                conv_macs(kConv3Kernels, kConv2Kernels, kSide3)};
        std::vector<float> next(in2.size());  // the largest block output
        for (size_t b = 0; b < 3; b++) {
            rows.push_back({"conv" + std::to_string(b + 1) + " block",
                            median_seconds([&] { fast::conv_block(net, b, inputs[b]->data(), next.data(), 1, isa); }),
                            at_peak(2 * macs[b])});
        }
        rows.push_back({"fc1", median_seconds([&] { fast::hidden(f1, fb1, p3.data(), 1, isa); }),
                        std::max(fc1_bytes / read, at_peak(2.0 * kHidden * kFlat))});
        {
            // As classify_together runs it: eight discharges' inputs at once.
            constexpr size_t kGroup = 8;
            std::vector<std::vector<float>> ins(kGroup, p3), outs(kGroup, std::vector<float>(kHidden));
            std::vector<const float*> in_ptrs;
            std::vector<float*> out_ptrs;
            for (size_t r = 0; r < kGroup; r++) in_ptrs.push_back(ins[r].data()), out_ptrs.push_back(outs[r].data());
            rows.push_back({"fc1, 8 at once, per one",
                            median_seconds([&] {
                                fast::hidden_together(f1, fb1, in_ptrs.data(), kGroup, out_ptrs.data(), 1, isa);
                            }) / kGroup,
                            std::max(fc1_bytes / read / kGroup, at_peak(2.0 * kHidden * kFlat))});
        }
        const double whole = median_seconds([&] {
                                 classify_together(net, signals.data(), lengths.data(), count, o);
                             }, 5) / static_cast<double>(count);
        const double whole_floor =
            (static_cast<double>(mix.discharges) * at_peak(network_flops) + count * signal_bytes / read) /
            static_cast<double>(count);
        rows.push_back({"whole mix, per recording", whole, whole_floor});
        rows.front().seconds = rows.front().floor = 0;  // the peak row carries only its figure
        std::printf("| %-8s | %-22s |           |           |       |\n", fast::isa_name(isa),
                    rows.front().stage.c_str());
        rows.erase(rows.begin());
        print_rows(fast::isa_name(isa), rows);
    }
    return 0;
}
