// The fast kernels against their scalar twins, bit for bit: on random data
// sprinkled with NaN (quiet and signalling, either sign), infinities, -0.0
// and subnormals; on sides and counts that leave partial vectors and
// partial kernel groups; on the network's real shapes; and each in every
// instruction-set form this processor can run (fast::runnable_isas), the
// twin's result computed once and every form compared with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cnn.h"
#include "cnn_fast.h"
#include "cnn_model.h"
#include "test_support.h"

using namespace pdcnn;
using pdcnn_test::bits;
using pdcnn_test::from_bits;
using pdcnn_test::record;

namespace {

// A uniform value in (-scale, scale), or with probability special_rate one
// of NaN (quiet or signalling, either sign), +-inf, -0.0, +0.0 or a
// subnormal.
float awkward(std::mt19937& rng, float scale, double special_rate) {
    if (std::uniform_real_distribution<double>(0, 1)(rng) >= special_rate) {
        return std::uniform_real_distribution<float>(-scale, scale)(rng);
    }
    const uint32_t sign = (rng() & 1u) << 31;
    switch (rng() % 8) {
        case 0: return from_bits(sign | 0x7FC00000u | (rng() & 0x3FFFFFu));        // quiet NaN
        case 1: return from_bits(sign | 0x7F800000u | (1u + rng() % 0x3FFFFFu));  // signalling NaN
        case 2: return from_bits(sign | 0x7F800000u);                              // +-inf
        case 3: case 4: return -0.0f;
        case 5: return 0.0f;
        default: return from_bits(sign | (1u + rng() % 0x7FFFFFu));                // subnormal
    }
}

// With finite_only, NaN and infinities become ordinary values: long
// signals then keep finite sums (-0.0 and subnormals stay).
std::vector<float> awkward_vector(std::mt19937& rng, size_t n, float scale,
                                  double special_rate = 0.08, bool finite_only = false) {
    std::vector<float> v(n);
    for (float& x : v) {
        x = awkward(rng, scale, special_rate);
        if (finite_only && !std::isfinite(x)) x = scale / 2;
    }
    return v;
}


void expect_same_bits(const std::vector<float>& fast, const std::vector<float>& twin,
                      const std::string& what) {
    ASSERT_EQ(fast.size(), twin.size()) << what;
    for (size_t i = 0; i < fast.size(); i++) {
        ASSERT_EQ(bits(fast[i]), bits(twin[i])) << what << ", index " << i << ": fast " << fast[i]
                                                << ", twin " << twin[i];
    }
}

// Every instruction-set form of the kernels this processor can run.
const std::vector<fast::Isa>& each_kernel_isa() {
    static const std::vector<fast::Isa> forms = fast::runnable_isas();
    return forms;
}

std::string form_name(fast::Isa isa) { return std::string(fast::isa_name(isa)) + ": "; }

TEST(KernelIsa, TheDefaultIsTheBestAndEveryFormRunsHere) {
    const std::vector<fast::Isa> forms = fast::runnable_isas();
    EXPECT_NE(std::find(forms.begin(), forms.end(), fast::best_isa()), forms.end());
    EXPECT_NE(std::find(forms.begin(), forms.end(), fast::Isa::vec128), forms.end());
    for (size_t i = 0; i < forms.size(); i++) {
        for (size_t j = 0; j < i; j++) EXPECT_STRNE(fast::isa_name(forms[i]), fast::isa_name(forms[j]));
    }
}

// ---- Signal gate -----------------------------------------------------------

enum class Fill { any, finite, subnormal };  // what the random entries may be

struct SignalCase {
    const char* what;
    uint32_t length;
    Fill fill;
    std::vector<std::pair<uint32_t, float>> entries;  // set after the random fill
};

std::vector<float> random_signal(std::mt19937& rng, uint32_t length, Fill fill) {
    std::vector<float> signal = awkward_vector(rng, length, 2.0f, 0.08, fill != Fill::any);
    if (fill == Fill::subnormal) {
        for (float& x : signal) x = from_bits(((rng() & 1u) << 31) | (rng() % 0x7FFFFFu));
    }
    return signal;
}

TEST(FastGate, MaximumAndVerdictMatchTheTwin) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const SignalCase cases[] = {
        {"one entry", 1, Fill::finite, {}},
        {"one NaN entry", 1, Fill::any, {{0, -kNaN}}},
        {"short, with specials", 17, Fill::any, {}},
        {"NaN at entry 0 stays the max", 1001, Fill::finite, {{0, kNaN}}},
        {"NaN elsewhere never replaces it", 1001, Fill::finite, {{1000, kNaN}, {3, 7.0f}}},
        {"spike in the last partial block", 100003, Fill::finite, {{100002, -5000.0f}}},
        {"spike in a middle block", 100003, Fill::finite, {{4242, 5000.0f}}},
        {"infinity", 12345, Fill::finite, {{77, -kInf}}},
        {"subnormals only", 999, Fill::subnormal, {}},
        {"the data record's capacity", kSignalLength, Fill::finite, {{650000, 300.0f}}},
    };
    std::mt19937 rng(11);
    for (const SignalCase& c : cases) {
        std::vector<float> signal = random_signal(rng, c.length, c.fill);
        for (auto [i, v] : c.entries) signal[i] = v;
        const Model m = record(signal);

        float twin[3];
        calculate_statistics(m, twin);
        const uint8_t verdict = scalar::check_threshold(m, twin);
        for (fast::Isa isa : each_kernel_isa()) {
            EXPECT_EQ(bits(fast::max_magnitude(m.array, m.maxlength, isa)), bits(twin[0])) << form_name(isa) << c.what;
            EXPECT_EQ(fast::check_threshold(m, twin, isa), verdict) << form_name(isa) << c.what;
        }
    }
}

TEST(FastGate, StatisticsSideBySideMatchTheLoopOneByOne) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    // Recordings of one length, each with its own awkward values: NaN at entry 0
    // or later, infinities, -0.0 and subnormals, large spikes. Counts below,
    // at and above one group, and a last group of one.
    for (uint32_t length : {1u, 17u, 100003u}) {
        for (size_t count : {size_t{1}, size_t{3}, fast::kGateRecordings, fast::kGateRecordings * 2 + 1}) {
            std::mt19937 rng(static_cast<uint32_t>(length * 31 + count));
            std::vector<std::vector<float>> signals(count);
            std::vector<const float*> pointers(count);
            for (size_t r = 0; r < count; r++) {
                signals[r] = random_signal(rng, length, r % 3 == 0 ? Fill::any : Fill::finite);
                if (r % 4 == 1) signals[r][0] = kNaN;
                if (r % 4 == 2) signals[r][length / 2] = 1e30f;
                pointers[r] = signals[r].data();
            }
            std::vector<std::array<float, 3>> twins(count);
            for (size_t r = 0; r < count; r++) calculate_statistics(record(signals[r]), twins[r].data());
            for (fast::Isa isa : each_kernel_isa()) {
                std::vector<std::array<float, 3>> values(count);
                fast::gate_statistics(pointers.data(), count, length, values.data(), isa);
                for (size_t r = 0; r < count; r++) {
                    const std::array<float, 3>& twin = twins[r];
                    // A NaN figure is compared as NaN: which of two NaN
                    // operands an add passes on, and a NaN's sign through a
                    // subtraction, are the compiler's choice (it may commute
                    // an add or negate and add), so its bits differ between
                    // builds of one loop.
                    for (int k = 0; k < 3; k++)
                        EXPECT_TRUE(std::isnan(twin[k]) ? std::isnan(values[r][k])
                                                        : bits(values[r][k]) == bits(twin[k]))
                            << form_name(isa) << length << " entries, " << count << " recordings, recording " << r
                            << " figure " << k << ": " << values[r][k] << " against " << twin[k];
                }
            }
        }
    }
}

TEST(FastGate, ScanFindsAPassingEntryWherever) {
    // Mean 0, deviation 1: only entries above 20 pass. One such entry at
    // each position of a length that leaves a partial scan block.
    constexpr uint32_t kLength = 64 * 3 + 5;
    const float value[3] = {0.0f, 0.0f, 1.0f};
    for (fast::Isa isa : each_kernel_isa()) {
        std::vector<float> signal(kLength, 1.0f);
        for (uint32_t at = 0; at < kLength; at++) {
            signal[at] = at % 2 ? -20.5f : 20.5f;
            EXPECT_EQ(fast::check_threshold(record(signal), value, isa), 1) << form_name(isa) << at;
            signal[at] = 20.0f;  // not strictly above
            EXPECT_EQ(fast::check_threshold(record(signal), value, isa), 0) << form_name(isa) << at;
            signal[at] = 1.0f;
        }
        // A zero deviation: entries above the mean score +inf and pass,
        // equal ones NaN and fail.
        const float flat[3] = {0.0f, 1.0f, 0.0f};
        EXPECT_EQ(fast::check_threshold(record(signal), flat, isa), 0) << form_name(isa);
        signal[kLength - 1] = 1.5f;
        EXPECT_EQ(fast::check_threshold(record(signal), flat, isa), 1) << form_name(isa);
    }
}

// ---- Amplitude-time image --------------------------------------------------

TEST(FastImage, MatchesTheTwin) {
    struct Case {
        uint32_t length;
        float max;           // value[0]; 0 means "the signal's own maximum"
        uint32_t zeros = 0;  // entries at the end set to zero, -0.0 among them
    };
    const Case cases[] = {
        {100, 0},       {150, 0},         {1234, 0},       {99999, 0},    {1300037, 0},
        {kSignalLength, 0, kSignalLength - 10000},  // a short recording's zero tail
        {5000, 0, 2549},                            // ending inside a column
        {5000, 0, 5000},                            // all zeros
        {5000, 1e-44f},  // the row width underflows: every quotient is +inf
        {5000, -3.0f},   // negative width: negative quotients go to row 0
        {5000, std::numeric_limits<float>::quiet_NaN()},
        {5000, 1e-40f},  // subnormal width
        {5000, 0.25f},   // most entries above the maximum: clamped to row 99
    };
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        // Finite entries (an inf would be the maximum and put everything in
        // row 0), -0.0 and subnormals among them, and a NaN every 97.
        std::vector<float> signal = awkward_vector(rng, c.length, 3.0f, 0.08, true);
        for (uint32_t i = 1; i < c.length; i += 97) signal[i] = -std::numeric_limits<float>::quiet_NaN();
        for (uint32_t i = c.length - c.zeros; i < c.length; i++) signal[i] = i % 5 ? 0.0f : -0.0f;
        float value[3] = {c.max, 0.0f, 0.0f};
        if (c.max == 0.0f) calculate_statistics(record(signal), value);
        const std::vector<float> twin = scalar::generateMatrix(record(signal), value);
        const std::string what = "length " + std::to_string(c.length) + ", max " + std::to_string(value[0]);
        for (fast::Isa isa : each_kernel_isa()) {
            expect_same_bits(fast::generateMatrix(record(signal), value, 0, isa), twin, form_name(isa) + what);
        }
        if (c.max == 0.0f && c.zeros < c.length) {
            EXPECT_GT(std::count_if(twin.begin(), twin.end(), [](float n) { return n > 0.0f; }), 50)
                << "too few cells to compare, " << what;
        }
    }
}

// ---- Convolution stage -----------------------------------------------------

struct ConvShape {
    int32_t side;  // bordered input side L; output side L - 2
    uint8_t channels, kernels;
};

void check_convolution(std::mt19937& rng, const ConvShape& s, float input_scale) {
    // A NaN or inf among an output's 9*C inputs decides it; at this rate
    // most outputs see none and come out as ordinary sums. (A NaN or inf
    // weight would decide every output of its kernel: weights get only
    // -0.0 and subnormals.)
    const double rate = 0.4 / (9.0 * std::max<int>(s.channels, 1));
    std::vector<float> X =
        awkward_vector(rng, size_t{s.channels} * s.side * s.side, input_scale, rate);
    std::vector<float> W =
        awkward_vector(rng, size_t{s.kernels} * s.channels * 9, 1.0f, 0.05, true);
    std::vector<float> B = awkward_vector(rng, s.kernels, 0.5f, 0.1, true);
    const Model mw = record(W, s.channels, s.kernels), mb = record(B);
    const std::vector<float> twin = scalar::convolution(mw, mb, X.data(), s.side);
    if (s.channels > 0 && twin.size() >= 100) {
        const size_t ordinary = static_cast<size_t>(std::count_if(
            twin.begin(), twin.end(), [](float v) { return v > 0.0f && std::isfinite(v); }));
        EXPECT_GT(ordinary, twin.size() / 8) << "too few live outputs to compare";
    }
    for (fast::Isa isa : each_kernel_isa()) {
        expect_same_bits(fast::convolution(mw, mb, X.data(), s.side, isa), twin,
                         form_name(isa) + "side " + std::to_string(s.side) + " C " + std::to_string(s.channels) +
                             " K " + std::to_string(s.kernels));
    }
}

TEST(FastConvolution, EverySideUpTo40) {
    std::mt19937 rng(3);
    for (int32_t side = 2; side <= 42; side++) check_convolution(rng, {side, 3, 5}, 2.0f);
}

TEST(FastConvolution, KernelAndChannelCountsOffTheGroups) {
    std::mt19937 rng(5);
    for (int32_t side : {3, 4, 9, 18, 19, 33, 42}) {
        for (auto [channels, kernels] : {std::pair{1, 17}, {17, 3}, {3, 17}, {2, 1}, {0, 6}}) {
            check_convolution(rng, {side, static_cast<uint8_t>(channels), static_cast<uint8_t>(kernels)},
                              2.0f);
        }
    }
}

TEST(FastConvolution, TheNetworksShapes) {
    std::mt19937 rng(9);
    check_convolution(rng, {kSide1 + 2, 1, kConv1Kernels}, 100.0f);  // counts of the image
    check_convolution(rng, {kSide2 + 2, kConv1Kernels, kConv2Kernels}, 2.0f);
    check_convolution(rng, {kSide3 + 2, kConv2Kernels, kConv3Kernels}, 2.0f);
}

// The fused blocks classify runs -- each window pooled as its outputs are
// made, only the outputs the pooling reads computed, the weights packed
// once with the network -- against convolution then pooling, every output
// of every block, on inputs and weights with NaN, inf, -0.0 and subnormals.
TEST(FastConvolution, FusedBlocksMatchConvolutionThenPooling) {
    std::mt19937 rng(17);
    std::vector<std::vector<float>> tensors(kTensorCount);
    std::array<const float*, kTensorCount> arrays{};
    std::array<size_t, kTensorCount> lengths{};
    for (size_t i = 0; i < kTensorCount; i++) {
        tensors[i] = awkward_vector(rng, kTensors[i].count(), 1.0f, 0.05, true);
        arrays[i] = tensors[i].data();
        lengths[i] = tensors[i].size();
    }
    const Network network = Network::from_arrays(arrays, lengths);
    struct Block {
        TensorId weight, bias;
        uint32_t side, channels, kernels;
    };
    const Block blocks[3] = {{kConv1Weight, kConv1Bias, kSide1, 1, kConv1Kernels},
                             {kConv2Weight, kConv2Bias, kSide2, kConv1Kernels, kConv2Kernels},
                             {kConv3Weight, kConv3Bias, kSide3, kConv2Kernels, kConv3Kernels}};
    for (size_t b = 0; b < 3; b++) {
        const Block& k = blocks[b];
        const std::vector<float> x =
            awkward_vector(rng, size_t{k.channels} * k.side * k.side, 2.0f, 0.4 / (9.0 * k.channels));
        const std::vector<float> bordered = expand(x.data(), static_cast<int32_t>(k.side), k.channels);
        const Model mw = record(tensors[k.weight], static_cast<uint8_t>(k.channels), static_cast<uint8_t>(k.kernels));
        const Model mb = record(tensors[k.bias]);
        const std::vector<float> conv = scalar::convolution(mw, mb, bordered.data(), static_cast<int32_t>(k.side + 2));
        const std::vector<float> twin = scalar::pooling(mw, conv.data(), static_cast<uint8_t>(k.side));
        const size_t H = k.side / 2, S = b < 2 ? H + 2 : H;  // the next block's bordered side, or 12
        for (fast::Isa isa : each_kernel_isa()) {
            std::vector<float> next(size_t{k.kernels} * S * S, 0.0f);
            fast::conv_block(network, b, bordered.data(), next.data(), 0, isa);
            std::vector<float> inside(size_t{k.kernels} * H * H);  // [K][H][H]
            for (size_t n = 0; n < k.kernels; n++) {
                for (size_t r = 0; r < H; r++) {
                    for (size_t q = 0; q < H; q++) {
                        inside[(n * H + r) * H + q] = next[n * S * S + (b < 2) * (S + 1) + r * S + q];  // past the border
                    }
                }
            }
            expect_same_bits(inside, twin, form_name(isa) + "block " + std::to_string(b + 1));
        }
    }
}

TEST(FastPooling, MatchesTheTwin) {
    // Every side up to 41, even and odd, for kernel counts off the groups;
    // then the network's own blocks.
    std::vector<std::pair<uint32_t, uint32_t>> shapes;  // side, kernels
    for (uint32_t kernels : {1u, 3u, 17u}) {
        for (uint32_t side = 0; side <= 41; side++) shapes.push_back({side, kernels});
    }
    shapes.insert(shapes.end(), {{kSide1, kConv1Kernels}, {kSide2, kConv2Kernels}, {kSide3, kConv3Kernels}});
    std::mt19937 rng(13);
    for (auto [side, kernels] : shapes) {
        std::vector<float> X = awkward_vector(rng, size_t{kernels} * side * side, 2.0f);
        std::vector<float> none;
        const Model mw = record(none, 0, static_cast<uint8_t>(kernels));
        const uint8_t L = static_cast<uint8_t>(side);
        const std::vector<float> twin = scalar::pooling(mw, X.data(), L);
        for (fast::Isa isa : each_kernel_isa()) {
            expect_same_bits(fast::pooling(mw, X.data(), L, isa), twin,
                             form_name(isa) + "side " + std::to_string(side) + " K " + std::to_string(kernels));
        }
    }
}

// ---- Classifier head and the whole network ---------------------------------

// Points the network's global records at random test arrays of their real
// shapes, the signal at a random signal with a few spikes; puts the old
// records back when it goes away.
class RandomNetwork {
public:
    RandomNetwork(uint32_t seed, uint32_t signal_length, float special_weight_rate) {
        std::mt19937 rng(seed);
        Model* const records[] = {&conv1_bias, &conv1_weight, &conv2_bias, &conv2_weight,
                                  &conv3_bias, &conv3_weight, &fc1_bias,   &fc1_weight,
                                  &fc2_bias,   &fc2_weight,   &data};
        // He-like scales keep the activations alive through all the layers;
        // the first block reads counts of up to a few thousand.
        const float scales[] = {0.1f, 0.002f, 0.1f, 0.08f, 0.1f, 0.06f, 0.1f, 0.01f, 0.1f, 0.2f, 1.0f};
        for (size_t i = 0; i < 11; i++) {
            const bool signal = i == kTensorCount;  // the rest as the tensor table gives them
            saved_[i] = *records[i];
            std::normal_distribution<float> normal(0.0f, scales[i]);
            arrays_[i].resize(signal ? signal_length : kTensors[i].count());
            for (float& v : arrays_[i]) {
                v = std::uniform_real_distribution<float>(0, 1)(rng) < special_weight_rate
                        ? awkward(rng, scales[i], 1.0)
                        : normal(rng);
            }
            *records[i] = signal ? record(arrays_[i])
                                 : record(arrays_[i], kTensors[i].channels(), kTensors[i].kernels());
            records_[i] = records[i];
        }
        for (int spike = 0; spike < 20; spike++) arrays_[10][rng() % signal_length] = 40.0f - spike;
    }
    ~RandomNetwork() {
        for (size_t i = 0; i < 11; i++) *records_[i] = saved_[i];
    }
    RandomNetwork(const RandomNetwork&) = delete;
    RandomNetwork& operator=(const RandomNetwork&) = delete;

private:
    Model* records_[11];
    Model saved_[11];
    std::vector<float> arrays_[11];
};

// The scalar twins one stage after another, as the run's literal path.
std::vector<float> scalar_scores(const float value[3]) {
    std::vector<float> map = scalar::generateMatrix(data, value);
    const Model* blocks[3][2] = {{&conv1_weight, &conv1_bias}, {&conv2_weight, &conv2_bias},
                                 {&conv3_weight, &conv3_bias}};
    int32_t side = static_cast<int32_t>(kImageSide);
    int32_t channels = 1;
    for (auto [w, b] : blocks) {
        std::vector<float> bordered = expand(map.data(), side, channels);
        std::vector<float> conv = scalar::convolution(*w, *b, bordered.data(), side + 2);
        map = scalar::pooling(*w, conv.data(), static_cast<uint8_t>(side));
        side /= 2;
        channels = w->num_kernels;
    }
    std::vector<float> h = scalar::hidden(fc1_weight, fc1_bias, map.data());
    return output(fc2_weight, fc2_bias, h.data());
}

TEST(FastHead, HiddenLayerMatchesTheTwin) {
    // About one special weight in 50,000: some rows get a NaN or an inf.
    RandomNetwork net(21, 1000, 2e-5f);
    std::mt19937 rng(22);
    std::vector<std::pair<std::string, std::vector<float>>> maps;
    for (float scale : {0.01f, 1.0f, 1e30f}) {
        maps.push_back({"scale " + std::to_string(scale), awkward_vector(rng, kFlat, scale, 0.05, true)});
    }
    maps.push_back({"a NaN input", awkward_vector(rng, kFlat, 1.0f, 0.0)});
    maps.back().second[9000] = -std::numeric_limits<float>::quiet_NaN();  // every row NaN -> +0

    for (const auto& [what, map] : maps) {
        const std::vector<float> twin = scalar::hidden(fc1_weight, fc1_bias, map.data());
        if (what == "scale 1.000000") {
            EXPECT_GT(std::count_if(twin.begin(), twin.end(), [](float v) { return v > 0.0f; }), 16)
                << "too few live outputs to compare";
        }
        for (fast::Isa isa : each_kernel_isa()) {
            expect_same_bits(fast::hidden(fc1_weight, fc1_bias, map.data(), 0, isa), twin, form_name(isa) + what);
        }
    }
}

TEST(FastHead, HiddenLayerOfSeveralInputsMatchesTheTwinForEach) {
    // Counts around the inputs one kernel call takes (4 or 8 by form), each
    // input its own mix of scales and specials, one with a NaN.
    RandomNetwork net(23, 1000, 2e-5f);
    std::mt19937 rng(24);
    const float scales[] = {0.01f, 1.0f, 1e30f};
    for (size_t count : {size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{8}, size_t{9}, size_t{17}}) {
        std::vector<std::vector<float>> inputs(count);
        std::vector<const float*> pointers(count);
        for (size_t r = 0; r < count; r++) {
            inputs[r] = awkward_vector(rng, kFlat, scales[r % 3], 0.05, r % 3 != 2);
            if (r == 2) inputs[r][777] = std::numeric_limits<float>::quiet_NaN();
            pointers[r] = inputs[r].data();
        }
        for (fast::Isa isa : each_kernel_isa()) {
            std::vector<std::vector<float>> outs(count, std::vector<float>(kHidden, -1.0f));
            std::vector<float*> out_pointers(count);
            for (size_t r = 0; r < count; r++) out_pointers[r] = outs[r].data();
            fast::hidden_together(fc1_weight, fc1_bias, pointers.data(), count, out_pointers.data(), 0, isa);
            for (size_t r = 0; r < count; r++) {
                expect_same_bits(outs[r], scalar::hidden(fc1_weight, fc1_bias, inputs[r].data()),
                                 form_name(isa) + std::to_string(count) + " inputs, input " + std::to_string(r));
            }
        }
    }
}

TEST(FastNetwork, ClassifyMatchesTheGateAndTheStageByStageTwins) {
    struct Case {
        uint32_t seed, signal_length;
        float special_rate;
        uint8_t verdict;
    };
    const Case cases[] = {
        {31, kSignalLength, 0.0f, 1},
        {32, 123457, 0.0f, 1},
        {33, 20000, 1e-5f, 1},
        {34, 5000, 0.01f, 0},  // NaN and inf in the signal: no discharge
    };
    for (const Case& c : cases) {
        RandomNetwork net(c.seed, c.signal_length, c.special_rate);
        float twin_value[3];
        calculate_statistics(data, twin_value);
        ASSERT_EQ(scalar::check_threshold(data, twin_value), c.verdict) << c.seed;
        const std::vector<float> twin = c.verdict ? scalar_scores(twin_value) : std::vector<float>();
        for (fast::Isa isa : each_kernel_isa()) {
            for (bool image_ahead : {true, false}) {
                const std::string what = form_name(isa) + "seed " +
                                         std::to_string(c.seed) + (image_ahead ? "" : ", image after the gate");
                float value[3] = {0.0f, 0.0f, 0.0f};
                std::vector<float> scores;
                EXPECT_EQ(fast::classify(store_network(), data, value, scores, image_ahead, 0, isa), c.verdict)
                    << what;
                for (int i = 0; i < 3; i++) EXPECT_EQ(bits(value[i]), bits(twin_value[i])) << what;
                expect_same_bits(scores, twin, what);
            }
        }
    }
}


// ---- Zero tails ------------------------------------------------------------
//
// A recording shorter than the data record is classified with zeros after
// its values, and the fast gate stops at its last non-zero value. Its
// figures and verdict must still be the twin's, over every entry, divided
// by the full length.

// The gate's three figures against the twin's; a NaN figure as NaN (see
// StatisticsSideBySideMatchTheLoopOneByOne).
void expect_same_figures(const float* fast_value, const float* twin, const std::string& what) {
    for (int k = 0; k < 3; k++) {
        EXPECT_TRUE(std::isnan(twin[k]) ? std::isnan(fast_value[k]) : bits(fast_value[k]) == bits(twin[k]))
            << what << ", figure " << k << ": " << fast_value[k] << " against " << twin[k];
    }
}

// length entries: `values` random ones (finite unless fill says so), then
// zeros with a -0.0 every `negative_every` (0: none), then `entries` set.
struct TailCase {
    const char* what;
    uint32_t length, values;
    Fill fill;
    uint32_t negative_every;
    std::vector<std::pair<uint32_t, float>> entries;
};

std::vector<float> tail_signal(std::mt19937& rng, const TailCase& c) {
    std::vector<float> signal(c.length, 0.0f);
    const std::vector<float> head = random_signal(rng, c.values, c.fill);
    std::copy(head.begin(), head.end(), signal.begin());
    for (uint32_t i = c.values; c.negative_every && i < c.length; i += c.negative_every) signal[i] = -0.0f;
    for (auto [i, v] : c.entries) signal[i] = v;
    return signal;
}

TEST(FastGate, ZeroTailGivesTheTwinsFiguresAndVerdict) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    constexpr uint32_t kN = kSignalLength;
    constexpr uint32_t kShort = 100003;  // a length that leaves partial blocks
    const TailCase cases[] = {
        {"10,000 values then zeros", kN, 10000, Fill::finite, 0, {}},
        {"10,000 values then zeros, a spike last", kN, 10000, Fill::finite, 0, {{9999, 5.0f}}},
        {"values ending inside a block, -0.0 in the zeros", kShort, 64 * 40 + 5, Fill::finite, 7, {}},
        {"-0.0 last", kShort, 3000, Fill::finite, 1000, {{kShort - 1, -0.0f}}},
        {"all zeros", kShort, 0, Fill::finite, 0, {}},
        {"all zeros, some -0.0, -0.0 first", kShort, 0, Fill::finite, 3, {{0, -0.0f}}},
        {"a NaN before the zeros", kShort, 5000, Fill::finite, 0, {{4000, kNaN}}},
        {"a NaN first, then zeros", kShort, 1, Fill::finite, 0, {{0, -kNaN}}},
        {"an infinity before the zeros", kShort, 5000, Fill::finite, 0, {{4999, -kInf}}},
        {"subnormals then zeros", kShort, 777, Fill::subnormal, 5, {}},
        {"one non-zero, at the start", kShort, 0, Fill::finite, 0, {{0, 3.0f}}},
        {"one non-zero, at the very end", kShort, 0, Fill::finite, 0, {{kShort - 1, -3.0f}}},
        {"one subnormal, at the very end", kShort, 0, Fill::finite, 0, {{kShort - 1, from_bits(1)}}},
        {"full, no zero tail", kShort, kShort, Fill::finite, 0, {{kShort / 2, 40.0f}}},
        {"full length, no zero tail", kN, kN, Fill::finite, 0, {}},
    };
    RandomNetwork net(41, 1000, 0.0f);  // weights for a signal that passes
    std::mt19937 rng(43);
    int passed = 0;
    for (const TailCase& c : cases) {
        std::vector<float> signal = tail_signal(rng, c);
        const Model m = record(signal);
        float twin[3];
        calculate_statistics(m, twin);
        const uint8_t verdict = scalar::check_threshold(m, twin);
        passed += verdict;
        for (fast::Isa isa : each_kernel_isa()) {
            const std::string what = form_name(isa) + c.what;
            std::array<float, 3> grouped;
            const float* one = signal.data();
            fast::gate_statistics(&one, 1, c.length, &grouped, isa);
            expect_same_figures(grouped.data(), twin, what + ", gate_statistics");
            EXPECT_EQ(fast::check_threshold(m, twin, isa), verdict) << what;
            for (bool image_ahead : {true, false}) {
                float value[3] = {0.0f, 0.0f, 0.0f};
                std::vector<float> scores;
                EXPECT_EQ(fast::classify(store_network(), m, value, scores, image_ahead, 0, isa), verdict)
                    << what << (image_ahead ? "" : ", image after the gate");
                expect_same_figures(value, twin, what + ", classify");
            }
        }
    }
    EXPECT_GE(passed, 3) << "too few cases pass the gate";
}

TEST(FastGate, GroupsOfDifferentEndsMatchTheTwin) {
    // One group of recordings ending anywhere -- nothing at all, one value,
    // block edges, one short of full, full -- and a second, short group.
    constexpr uint32_t kLength = 100003;
    const uint32_t ends[] = {5000, 0, kLength, 1, 65, kLength - 1, 63, 64, 7, 0, 99999};
    const size_t count = sizeof(ends) / sizeof(ends[0]);
    static_assert(sizeof(ends) / sizeof(ends[0]) > fast::kGateRecordings, "two groups");
    std::mt19937 rng(47);
    std::vector<std::vector<float>> signals;
    for (uint32_t end : ends) {
        const TailCase c{"", kLength, end, Fill::finite, 11, {}};
        signals.push_back(tail_signal(rng, c));
        if (end > 0) signals.back()[end - 1] = end % 2 ? 30.0f : -2.5f;  // the end is where this says
    }
    // The same recordings stored without their zero tails -- up to their
    // end, or a few zeros further -- and NaN after that, which must not be
    // read.
    std::vector<std::vector<float>> stored(count);
    std::vector<uint32_t> lengths(count);
    std::vector<const float*> pointers, stored_pointers;
    for (size_t r = 0; r < count; r++) {
        lengths[r] = std::min(kLength, ends[r] + (r % 3 == 0 ? 5u : 0u));
        stored[r].assign(signals[r].begin(), signals[r].begin() + lengths[r]);
        stored[r].resize(lengths[r] + 4096, std::numeric_limits<float>::quiet_NaN());
        pointers.push_back(signals[r].data());
        stored_pointers.push_back(stored[r].data());
    }
    for (fast::Isa isa : each_kernel_isa()) {
        std::vector<std::array<float, 3>> values(count), from_stored(count);
        fast::gate_statistics(pointers.data(), count, kLength, values.data(), isa);
        fast::gate_statistics(stored_pointers.data(), lengths.data(), count, kLength, from_stored.data(), isa);
        for (size_t r = 0; r < count; r++) {
            float twin[3];
            const Model m = record(signals[r]);
            calculate_statistics(m, twin);
            const uint8_t verdict = scalar::check_threshold(m, twin);
            const std::string what = form_name(isa) + "recording " + std::to_string(r) + " ending at " +
                                     std::to_string(ends[r]);
            expect_same_figures(values[r].data(), twin, what);
            expect_same_figures(from_stored[r].data(), twin, what + ", stored without its tail");
            EXPECT_EQ(fast::check_threshold(m, values[r].data(), isa), verdict) << what;
            std::vector<float> prefix(signals[r].begin(), signals[r].begin() + lengths[r]);
            EXPECT_EQ(fast::check_threshold(record(prefix), twin, isa), verdict) << what << ", stored";
        }
    }
}

}  // namespace
