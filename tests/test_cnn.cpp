// The inference stages and the run: gate, image, conv blocks, dense head,
// softmax and label, the score printout, and whole runs on small
// hand-built networks. Every expected value below is worked out by hand
// (the arithmetic is noted beside it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cnn.h"
#include "cnn_model.h"
#include "huge_pages.h"
#include "pipeline.h"
#include "refuse_blocks.h"
#include "run.h"
#include "test_support.h"

using namespace pdcnn;
using pdcnn_test::capture;
using pdcnn_test::gbk_to_utf8;
using pdcnn_test::bits;
using pdcnn_test::record;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The stages below run in their fast forms; test_cnn_fast checks those
// against the scalar twins bit for bit.
const Options kFastForms;
const Options kTwins = [] {
    Options o;
    o.scalar_twins = true;
    return o;
}();


// Points the eleven global records at test-owned zeroed arrays of their real
// capacities and shapes; puts the old records back when it goes away.
class GlobalRecords {
public:
    GlobalRecords() {
        for (size_t i = 0; i < kCount; i++) {
            saved_[i] = *records()[i];
            // The network's records as the tensor table gives them, the signal last.
            const bool signal = i == kTensorCount;
            store_[i].assign(signal ? kSignalLength : kTensors[i].count(), 0.0f);
            Model m{};
            m.name = signal ? "data" : kTensors[i].name;
            m.array = store_[i].data();
            m.maxlength = static_cast<uint32_t>(store_[i].size());
            m.channel = signal ? 0 : kTensors[i].channels();
            m.num_kernels = signal ? 0 : kTensors[i].kernels();
            *records()[i] = m;
        }
    }
    ~GlobalRecords() {
        for (size_t i = 0; i < kCount; i++) *records()[i] = saved_[i];
    }
    GlobalRecords(const GlobalRecords&) = delete;
    GlobalRecords& operator=(const GlobalRecords&) = delete;

private:
    static constexpr size_t kCount = kTensorCount + 1;
    static Model* const* records() {
        static Model* const r[kCount] = {&conv1_bias, &conv1_weight, &conv2_bias, &conv2_weight,
                                         &conv3_bias, &conv3_weight, &fc1_bias,   &fc1_weight,
                                         &fc2_bias,   &fc2_weight,   &data};
        return r;
    }
    Model saved_[kCount];
    std::vector<float> store_[kCount];
};

constexpr uint32_t kN = 1300000;  // entries of the signal record

// ---- Signal gate -----------------------------------------------------------

struct GateCase {
    const char* what;
    std::vector<std::pair<uint32_t, float>> entries;  // (index, value); the rest are 0
    uint8_t verdict;
};

TEST(Gate, VerdictOnSparseSignals) {
    // n = 1,300,000. One entry s among zeros scores sqrt(n - 1) ~ 1140 unless
    // s*s overflows (s > ~1.8e19): then the deviation is inf and every
    // score 0. k ones: mean k/n, deviation sqrt(k/n - (k/n)^2); the score
    // (1 - mean)/deviation is 20.0028 at k = 3241 and 19.9997 at k = 3242.
    std::vector<std::pair<uint32_t, float>> ones3241, ones3242;
    for (uint32_t i = 0; i < 3241; i++) ones3241.push_back({kN - 1 - i, 1.0f});
    ones3242 = ones3241;
    ones3242.push_back({0, -1.0f});
    const GateCase cases[] = {
        {"all zero: 0/0 scores", {}, 0},
        {"spike 0.001", {{650000, 0.001f}}, 1},
        {"spike 1", {{0, 1.0f}}, 1},
        {"spike -1000 at the end", {{kN - 1, -1000.0f}}, 1},
        {"spike whose square overflows", {{7, 1e20f}}, 0},
        {"3241 ones", ones3241, 1},
        {"3242 ones", ones3242, 0},
        {"spike and a NaN", {{5, 1.0f}, {9, kNaN}}, 0},
        {"spike and an inf", {{5, 1.0f}, {9, -kInf}}, 0},
    };
    std::vector<float> signal(kN);
    for (const GateCase& c : cases) {
        std::fill(signal.begin(), signal.end(), 0.0f);
        for (auto [i, v] : c.entries) signal[i] = v;
        float value[3];
        calculate_statistics(record(signal), value);
        EXPECT_EQ(check_threshold(record(signal), value, kFastForms), c.verdict) << c.what;
    }
}

TEST(Gate, StatisticsOfOneSpike) {
    std::vector<float> signal(kN, 0.0f);
    signal[123] = -2.0f;
    float value[3];
    calculate_statistics(record(signal), value);
    EXPECT_EQ(value[0], 2.0f);
    // sum = 2 and sum_sq = 4 exactly; mean = 2/n, variance = 4/n - mean^2.
    const float n = 1300000.0f;
    const float mean = 2.0f / n;
    EXPECT_EQ(value[1], mean);
    EXPECT_EQ(value[2], std::sqrt(4.0f / n - mean * mean));
    EXPECT_NEAR(value[2], std::sqrt(4.0 / 1300000 - 4.0 / 1300000 / 1300000), 1e-9);
}

TEST(Gate, StatisticsWithNaNAndInfinity) {
    std::vector<float> signal(kN, 0.0f);
    signal[10] = 3.0f;
    float value[3];

    signal[0] = kNaN;  // entry 0 NaN: nothing compares greater, it stays the max
    calculate_statistics(record(signal), value);
    EXPECT_TRUE(std::isnan(value[0]) && std::isnan(value[1]) && std::isnan(value[2]));

    signal[0] = 0.0f;
    signal[500] = kNaN;  // elsewhere: the max ignores it, the sums do not
    calculate_statistics(record(signal), value);
    EXPECT_EQ(value[0], 3.0f);
    EXPECT_TRUE(std::isnan(value[1]) && std::isnan(value[2]));

    signal[500] = -kInf;  // inf max and mean, inf - inf variance
    calculate_statistics(record(signal), value);
    EXPECT_EQ(value[0], kInf);
    EXPECT_EQ(value[1], kInf);
    EXPECT_TRUE(std::isnan(value[2]));
    EXPECT_EQ(check_threshold(record(signal), value, kFastForms), 0);
}

TEST(Gate, NegatedSignalGivesTheSameTriple) {
    std::vector<float> signal(kN), negated(kN);
    for (uint32_t i = 0; i < kN; i++) {
        signal[i] = static_cast<float>(static_cast<int32_t>(i % 13) - 6) * 0.37f;
        negated[i] = -signal[i];
    }
    signal[777777] = 90.0f;
    negated[777777] = -90.0f;
    float a[3], b[3];
    calculate_statistics(record(signal), a);
    calculate_statistics(record(negated), b);
    for (int i = 0; i < 3; i++) EXPECT_EQ(bits(a[i]), bits(b[i])) << i;
    EXPECT_EQ(a[0], 90.0f);
    EXPECT_EQ(check_threshold(record(signal), a, kFastForms), 1);
    EXPECT_EQ(check_threshold(record(negated), b, kFastForms), 1);
}

// ---- Amplitude-time image --------------------------------------------------

float cell(const std::vector<float>& image, int row, int column) { return image[row * kImageSide + column]; }

float total(const std::vector<float>& v) {
    float s = 0.0f;
    for (float x : v) s += x;
    return s;
}

TEST(Image, TimeColumnsOf13000Entries) {
    // maxlength 1,300,000: 13,000 entries per column. Magnitude 1 with max 1:
    // 1 / (1/100 rounded) = 100.0 -> clamped to row 99.
    std::vector<float> signal(kN, 0.0f);
    for (uint32_t i : {12999u, 13000u, 650000u, kN - 1}) signal[i] = -1.0f;
    const float value[3] = {1.0f, 0.0f, 0.0f};
    std::vector<float> image = generateMatrix(record(signal), value, kFastForms);
    ASSERT_EQ(image.size(), 10000u);
    EXPECT_EQ(cell(image, 99, 0), 1.0f);
    EXPECT_EQ(cell(image, 99, 1), 1.0f);
    EXPECT_EQ(cell(image, 99, 50), 1.0f);
    EXPECT_EQ(cell(image, 99, 99), 1.0f);
    EXPECT_EQ(total(image), 4.0f);
}

TEST(Image, AmplitudeRows) {
    // maxlength 150 -> 1 entry per column, entries 99..149 all in column 99.
    // Max 100 -> row width exactly 1.0, so the row is the truncated magnitude.
    struct Entry {
        uint32_t index;
        float value;
        int row;  // -1: not counted
    };
    const Entry entries[] = {
        {0, 1.0f, 1},                         // equal to the width -> row 1
        {1, std::nextafter(1.0f, 0.0f), 0},   // just below the width -> row 0
        {2, -1.0f, 1},                        // by magnitude
        {3, 50.5f, 50},
        {4, 99.99f, 99},
        {5, 100.0f, 99},                      // the maximum itself: 100 -> 99
        {6, 0.0f, -1},                        // zeros are skipped ...
        {7, -0.0f, -1},                       // ... negative zero too
        {8, kNaN, 0},                         // NaN is counted, in row 0
        {9, 1000.0f, 99},                     // above the maximum -> clamped
        {120, 7.0f, 7},                       // beyond column 99 -> column 99
        {149, 7.5f, 7},
    };
    std::vector<float> signal(150, 0.0f);
    for (const Entry& e : entries) signal[e.index] = e.value;
    const float value[3] = {100.0f, 0.0f, 0.0f};
    std::vector<float> image = generateMatrix(record(signal), value, kFastForms);

    std::vector<float> expected(10000, 0.0f);
    for (const Entry& e : entries) {
        if (e.row >= 0) expected[e.row * kImageSide + std::min<uint32_t>(e.index, 99)] += 1.0f;
    }
    for (int i = 0; i < 10000; i++) ASSERT_EQ(image[i], expected[i]) << "cell " << i;
    EXPECT_EQ(total(image), 10.0f);  // the ten nonzero entries
}

TEST(Image, UnderflowedRowWidthPutsEverythingInRow0) {
    // max 1e-44 -> width 1e-46 underflows to 0 -> every quotient is +inf.
    std::vector<float> signal(100, 0.0f);
    signal[3] = 1e-44f;
    signal[42] = -1e-45f;
    const float value[3] = {1e-44f, 0.0f, 0.0f};
    std::vector<float> image = generateMatrix(record(signal), value, kFastForms);
    EXPECT_EQ(cell(image, 0, 3), 1.0f);
    EXPECT_EQ(cell(image, 0, 42), 1.0f);
    EXPECT_EQ(total(image), 2.0f);
}

// ---- Convolution stage -----------------------------------------------------

TEST(Expand, BordersEachChannelAndCopiesBits) {
    const float one[1] = {2.5f};
    std::vector<float> m = expand(one, 1, 1);
    const std::vector<float> want1 = {0, 0, 0, 0, 2.5f, 0, 0, 0, 0};
    EXPECT_EQ(m, want1);

    const float two[8] = {1, 2, 3, 4, kNaN, -0.0f, 7, 8};  // [2][2][2]
    m = expand(two, 2, 2);
    const float want2[32] = {0, 0, 0, 0, 0, 1,    2,     0, 0, 3, 4, 0, 0, 0, 0, 0,
                             0, 0, 0, 0, 0, kNaN, -0.0f, 0, 0, 7, 8, 0, 0, 0, 0, 0};
    ASSERT_EQ(m.size(), 32u);
    for (int i = 0; i < 32; i++) EXPECT_EQ(bits(m[i]), bits(want2[i])) << i;
}

TEST(Convolution, KernelLayoutIsUnflippedKernelMajor) {
    // X[r][q] = 5r + q on a 5x5 map -> 3x3 outputs.
    // Kernel 0: weight 1 at (row 0, col 2) -> X[r][q+2] = 5r + q + 2.
    // Kernel 1: weight 1 at (row 2, col 0), bias -12 -> relu(5r + q - 2).
    std::vector<float> X(25);
    for (int i = 0; i < 25; i++) X[i] = static_cast<float>(i);
    std::vector<float> W(2 * 9, 0.0f), B = {0.0f, -12.0f};
    W[0 * 9 + 2] = 1.0f;
    W[1 * 9 + 6] = 1.0f;
    std::vector<float> out = convolution(record(W, 1, 2), record(B), X.data(), 5, kFastForms);
    ASSERT_EQ(out.size(), 18u);
    for (int r = 0; r < 3; r++) {
        for (int q = 0; q < 3; q++) {
            EXPECT_EQ(out[r * 3 + q], 5.0f * r + q + 2) << r << "," << q;
            float k1 = 5.0f * r + q - 2;
            EXPECT_EQ(out[9 + r * 3 + q], k1 > 0 ? k1 : 0.0f) << r << "," << q;
        }
    }
}

TEST(Convolution, ChannelSumsAreAddedSeparately) {
    // Channel 0: 1e8 and eight zeros; channel 1: nine ones. Per channel:
    // 1e8 and 9, 1e8 + 9 rounds to 100000008 (spacing 8). One running sum
    // over all 18 products would stay at 1e8.
    std::vector<float> X(18, 0.0f);
    X[0] = 1e8f;
    for (int i = 9; i < 18; i++) X[i] = 1.0f;
    std::vector<float> W(18, 1.0f), B = {0.0f};
    std::vector<float> out = convolution(record(W, 2, 1), record(B), X.data(), 3, kFastForms);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], 100000008.0f);
}

TEST(Convolution, NaNInAWindowGivesPositiveZeroForEveryKernel) {
    // Two channels of 4x4, NaN only at channel 1 (0,0): only output (0,0)
    // sees it. Kernel 0 has zero weights (0 * NaN is NaN) and bias 5;
    // kernel 1 has unit weights over channel 0's ones -> 9.
    std::vector<float> X(32, 0.0f);
    for (int i = 0; i < 16; i++) X[i] = 1.0f;
    X[16] = kNaN;
    std::vector<float> W(2 * 2 * 9, 0.0f), B = {5.0f, 0.0f};
    for (int i = 18; i < 36; i++) W[i] = 1.0f;
    std::vector<float> out = convolution(record(W, 2, 2), record(B), X.data(), 4, kFastForms);
    const float want[8] = {0, 5, 5, 5, 0, 9, 9, 9};
    ASSERT_EQ(out.size(), 8u);
    for (int i = 0; i < 8; i++) EXPECT_EQ(bits(out[i]), bits(want[i])) << i;
}

TEST(Convolution, BiasAndRectification) {
    struct Case {
        float centre, bias, want;
    };
    const Case cases[] = {
        {2.5f, -2.5f, 0.0f},  // exactly zero -> +0.0
        {2.5f, -3.0f, 0.0f},  // negative -> +0.0
        {2.5f, 0.5f, 3.0f},
        {0.0f, -0.0f, 0.0f},
        {kInf, -kInf, 0.0f},  // NaN -> +0.0
    };
    std::vector<float> W(9, 0.0f);
    W[4] = 1.0f;
    for (const Case& c : cases) {
        std::vector<float> X(9, 0.0f), B = {c.bias};
        X[4] = c.centre;
        std::vector<float> out = convolution(record(W, 1, 1), record(B), X.data(), 3, kFastForms);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(bits(out[0]), bits(c.want)) << c.centre << " + " << c.bias;
    }
}

TEST(Pooling, WindowMaximaFromZero) {
    // Four channels of one 2x2 window each.
    std::vector<float> X = {-1, -2, -3, -4,  kNaN, 2, kNaN, 1,  kNaN, kNaN, kNaN, kNaN,  1, 3, 3, 2};
    std::vector<float> W;
    std::vector<float> out = pooling(record(W, 0, 4), X.data(), 2, kFastForms);
    const float want[4] = {0.0f, 2.0f, 0.0f, 3.0f};
    ASSERT_EQ(out.size(), 4u);
    for (int i = 0; i < 4; i++) EXPECT_EQ(bits(out[i]), bits(want[i])) << i;
}

TEST(Pooling, OddSideDropsTheLastRowAndColumn) {
    // 5x5 -> 2x2; row 4 and column 4 hold 1e30 and must not be read.
    std::vector<float> X(25, 1e30f);
    for (int r = 0; r < 4; r++)
        for (int q = 0; q < 4; q++) X[r * 5 + q] = static_cast<float>(r * 4 + q);
    std::vector<float> W;
    std::vector<float> out = pooling(record(W, 0, 1), X.data(), 5, kFastForms);
    // windows: {0,1,4,5} {2,3,6,7} {8,9,12,13} {10,11,14,15}
    EXPECT_EQ(out, (std::vector<float>{5, 7, 13, 15}));
}

// ---- Classifier head -------------------------------------------------------

TEST(Dense, HiddenLayer) {
    GlobalRecords g;
    std::vector<float> map(kFlat, 0.0f);

    // Zero map: hidden n = relu(bias n).
    for (uint32_t n = 0; n < 128; n++) fc1_bias.array[n] = static_cast<float>(n) - 63.5f;
    fc1_bias.array[0] = -0.0f;
    std::vector<float> h = hidden(fc1_weight, fc1_bias, map.data(), kFastForms);
    ASSERT_EQ(h.size(), 128u);
    for (uint32_t n = 0; n < 128; n++) {
        float want = n >= 64 ? static_cast<float>(n) - 63.5f : 0.0f;
        EXPECT_EQ(bits(h[n]), bits(want)) << n;
    }

    // Weights [128][18432] row-major: with W[j] = j and map = unit vector at
    // 7, hidden n = n*18432 + 7 (exact, below 2^24).
    std::fill(fc1_bias.array, fc1_bias.array + 128, 0.0f);
    for (uint32_t j = 0; j < fc1_weight.maxlength; j++) fc1_weight.array[j] = static_cast<float>(j);
    map[7] = 1.0f;
    h = hidden(fc1_weight, fc1_bias, map.data(), kFastForms);
    for (uint32_t n = 0; n < 128; n++) EXPECT_EQ(h[n], static_cast<float>(n * 18432 + 7)) << n;

    // Ascending single-precision sum: 1e8 first, then 18431 ones, each lost
    // in rounding (spacing 8). Reversed, or in double, it would be 100018432.
    std::fill(fc1_weight.array, fc1_weight.array + fc1_weight.maxlength, 1.0f);
    std::fill(map.begin(), map.end(), 1.0f);
    map[0] = 1e8f;
    h = hidden(fc1_weight, fc1_bias, map.data(), kFastForms);
    EXPECT_EQ(h[0], 1e8f);
    EXPECT_EQ(h[127], 1e8f);
}

TEST(Dense, OutputLayer) {
    GlobalRecords g;
    const float bias[4] = {-3.5f, 0.0f, 2.25f, -0.001f};
    std::copy(bias, bias + 4, fc2_bias.array);
    for (uint32_t j = 0; j < 512; j++) fc2_weight.array[j] = static_cast<float>(j);

    std::vector<float> h(128, 0.0f);  // zero hidden vector: score n = bias n
    std::vector<float> s = output(fc2_weight, fc2_bias, h.data());
    ASSERT_EQ(s.size(), 4u);
    for (int n = 0; n < 4; n++) EXPECT_EQ(s[n], bias[n]) << n;

    h[5] = 1.0f;  // weights [4][128] row-major: score n = (n*128 + 5) + bias n
    s = output(fc2_weight, fc2_bias, h.data());
    for (int n = 0; n < 4; n++) EXPECT_EQ(s[n], static_cast<float>(n * 128 + 5) + bias[n]) << n;
}

struct HeadCase {
    const char* what;
    float scores[4];
    float confidence;  // percent
    float tolerance;   // 0: exact
    int label;
};

TEST(Head, ConfidenceAndLabel) {
    const HeadCase cases[] = {
        // e / (2e + 2); the first of the equal probabilities, the last of the equal scores
        {"1 1 0 0", {1, 1, 0, 0}, 36.552929f, 2e-4f, 1},
        {"equal scores", {2, 2, 2, 2}, 25.0f, 0, 3},
        // e^100 overflows: relative to 200 -> (0, e^-100, 0, 1)
        {"overflow", {0, 100, 0, 200}, 100.0f, 0, 3},
        // 1 / (1 + e^-1)
        {"overflow, two classes", {1000, 999, 0, 0}, 73.105858f, 2e-4f, 0},
        {"two +inf", {0, kInf, kInf, 0}, 50.0f, 0, 2},
        // every exponential is 0: relative to -200 all are 1
        {"underflow", {-200, -200, -200, -200}, 25.0f, 0, 0},
        {"all -inf", {-kInf, -kInf, -kInf, -kInf}, 25.0f, 0, 0},
        // e^-101 is a nonzero subnormal, the rest 0: probabilities 0 0 0 1
        {"below -100", {-150, -120, -110, -101}, 100.0f, 0, 0},
        {"below -100 reversed", {-101, -110, -120, -150}, 100.0f, 0, 0},
        // a NaN score makes every probability 1; the label skips it
        {"NaN score", {kNaN, 0, 1, 2}, 100.0f, 0, 3},
        {"NaN and low scores", {-150, kNaN, -200, -300}, 100.0f, 0, 0},
    };
    Model w{};
    w.num_kernels = 4;
    for (const HeadCase& c : cases) {
        float conf = calculate_probabilities(w, c.scores);
        if (c.tolerance == 0)
            EXPECT_EQ(conf, c.confidence) << c.what;
        else
            EXPECT_NEAR(conf, c.confidence, c.tolerance) << c.what;
        int label = -1;
        capture([&] { label = calculate_layer(w, c.scores); });
        EXPECT_EQ(label, c.label) << c.what;
    }
}

TEST(Head, LabelPrintsTheScores) {
    Model w{};
    w.num_kernels = 4;
    const float scores[4] = {1, 1, 0, -2.5f};
    auto out = capture([&] { calculate_layer(w, scores); }).out;
    EXPECT_EQ(out, "[0:0]1.000000 1.000000 0.000000 -2.500000 \n[1:4]\r\n");
}

TEST(Head, PrintRsltFormat) {
    struct Case {
        std::vector<float> values;
        uint8_t row;
        const char* want;
    };
    const Case cases[] = {
        {{}, 4, "[0:0]\r\n"},
        {{1.5f, -2, 0, 3.25f}, 4, "[0:0]1.500000 -2.000000 0.000000 3.250000 \n[1:4]\r\n"},
        {{1, 2, 3, 4, 5, 6, 7, 8},
         4,
         "[0:0]1.000000 2.000000 3.000000 4.000000 \n[1:4]"
         "5.000000 6.000000 7.000000 8.000000 \n[2:8]\r\n"},
        {{1, 2, 3, 4, 5}, 2, "[0:0]1.000000 2.000000 \n[1:2]3.000000 4.000000 \n[2:4]5.000000 \r\n"},
        {{0.0000004f}, 1, "[0:0]0.000000 \n[1:1]\r\n"},
    };
    for (const Case& c : cases) {
        auto out = capture([&] {
                       print_rslt(c.values.data(), c.row, static_cast<uint32_t>(c.values.size()));
                   }).out;
        EXPECT_EQ(out, c.want);
    }
}

// ---- Inference run ---------------------------------------------------------

TEST(Run, SignalNotLoaded) {
    GlobalRecords g;
    data.array = nullptr;
    auto c = capture([] { cnn_run(kFastForms); });
    EXPECT_EQ(gbk_to_utf8(c.out), "Data数据集未加载，跳过推理\r\n");
    EXPECT_EQ(c.err, "");
}

TEST(Run, NoDischarge) {
    GlobalRecords g;
    // 1, -2, 3, -4 repeated: magnitudes sum 3,250,000 and squares 9,750,000
    // (exact integers), mean 2.5, variance 7.5 - 6.25 = 1.25, deviation
    // sqrt(1.25) = 1.118034; the top score (4 - 2.5)/1.118 is 1.34.
    const float pattern[4] = {1, -2, 3, -4};
    for (uint32_t i = 0; i < kN; i++) data.array[i] = pattern[i % 4];
    auto c = capture([] { cnn_run(kFastForms); });
    EXPECT_EQ(gbk_to_utf8(c.out), "未放电！最大值:4.000000 平均值:2.500000 标准差:1.118034\r\n");
}

// A discharge and a network that carries it through every layer to the
// scores 1.75, 3, -3, 0.
void route_a_discharge_through_every_layer() {
    // Signal: 1.0 at index 0 (the maximum, row 99, column 0) and 0.5 at index
    // 650,000 (0.5 / 0.01 = 50: row 50, column 50). The gate passes (two
    // spikes among 1.3 million zeros score about 1000).
    data.array[0] = 1.0f;
    data.array[650000] = -0.5f;
    // Each conv block copies one channel through a centre weight of 1:
    //   image -> conv1 kernel 5 -> conv2 kernel 7 (reads channel 5)
    //         -> conv3 kernel 3 (reads channel 7).
    // The count at (50,50) pools to (25,25), (12,12), then (6,6) of channel
    // 3: map index 3*144 + 6*12 + 6 = 510. The count at (99,0) reaches row 24
    // of the 25x25 map, which the last pooling drops.
    conv1_weight.array[(5 * 1 + 0) * 9 + 4] = 1.0f;
    conv2_weight.array[(7 * 32 + 5) * 9 + 4] = 1.0f;
    conv3_weight.array[(3 * 64 + 7) * 9 + 4] = 1.0f;
    // Negative biases elsewhere are rectified away.
    for (int k = 0; k < 32; k++) conv1_bias.array[k] = k == 5 ? 0.0f : -1.0f;
    for (int k = 0; k < 64; k++) conv2_bias.array[k] = k == 7 ? 0.0f : -1.0f;
    // hidden 9 = 3 * map[510]; scores = hidden 9 * (0.5, 1, -1, 0) + (0.25, 0, 0, 0).
    fc1_weight.array[9 * 18432 + 510] = 3.0f;
    const float w9[4] = {0.5f, 1.0f, -1.0f, 0.0f};
    for (int n = 0; n < 4; n++) fc2_weight.array[n * 128 + 9] = w9[n];
    fc2_bias.array[0] = 0.25f;
}

TEST(Run, DischargeIsRoutedThroughEveryLayer) {
    GlobalRecords g;
    route_a_discharge_through_every_layer();
    std::string out = gbk_to_utf8(capture([] { cnn_run(kFastForms); }).out);
    // Scores 1.75, 3, -3, 0: label 1, confidence e^3 / (e^1.75 + e^3 + e^-3 + 1).
    const std::string prefix = "概率：";
    ASSERT_EQ(out.compare(0, prefix.size(), prefix), 0) << out;
    size_t end = out.find("\r\n");
    ASSERT_NE(end, std::string::npos);
    std::string figure = out.substr(prefix.size(), end - prefix.size());
    EXPECT_EQ(figure.size(), 9u) << figure;  // six decimals: "74.695395"
    EXPECT_NEAR(std::strtod(figure.c_str(), nullptr), 74.695395, 2e-5);
    EXPECT_EQ(out.substr(end + 2),
              "[0:0]1.750000 3.000000 -3.000000 0.000000 \n[1:4]\r\n"
              "Label is:1\r\n");
}

TEST(Run, BufferThatCannotBeMadeEndsTheRunWithAMessage) {
    GlobalRecords g;
    data.array[5] = 1.0f;  // a discharge, so the network runs
    // The fast form's maps are refused (648,080 bytes); of the twins, the
    // image and the bordered image (40,000 and 41,616 bytes) are made, the
    // first convolution result (1,280,000 bytes) is refused.
    RefuseBlocks refuse(600000);
    auto c = capture([] { cnn_run(kFastForms); });
    EXPECT_EQ(gbk_to_utf8(c.out), "内存不足，推理中止\r\n");
}

TEST(Run, FastFormShortOfMemoryFallsBackAndPrintsTheTwinsBytes) {
    GlobalRecords g;
    route_a_discharge_through_every_layer();
    const std::string twins = capture([] { cnn_run(kTwins); }).out;
    ASSERT_NE(gbk_to_utf8(twins).find("Label is:1"), std::string::npos) << twins;
    // Blocks of 600,000 bytes or more: the fast form's maps (4 MiB with
    // their huge-page slack, then 648,080 bytes on ordinary pages), and the
    // twins' largest buffers (1,280,000 and 640,000 bytes).
    struct Case {
        int refusals;     // how many such blocks are refused
        const char* out;  // null: the twins' bytes
    } const cases[] = {
        {0, nullptr},  // maps on huge pages
        {1, nullptr},  // maps on ordinary pages
        {2, nullptr},  // the scalar twins
        {-1, "内存不足，推理中止\r\n"},  // no such block at all
    };
    for (const Case& c : cases) {
        RefuseBlocks refuse(600000, c.refusals);
        const std::string out = capture([] { cnn_run(kFastForms); }).out;
        if (c.refusals >= 0) {
            EXPECT_EQ(refuse.refused(), c.refusals);
        }
        EXPECT_EQ(c.out ? gbk_to_utf8(out) : out, c.out ? c.out : twins) << c.refusals;
    }
}

TEST(Run, ARecordWithoutArraySkipsTheRun) {
    // The first record without an array, in registry order, is named; the
    // signal has its own line. The signal holds a discharge, so the network
    // would otherwise be read.
    struct Case {
        std::vector<Model*> released;
        const char* out;
    } const cases[] = {
        {{&fc1_weight}, "模型参数[fc1_weight]未加载，跳过推理\r\n"},
        {{&conv1_bias}, "模型参数[conv1_bias]未加载，跳过推理\r\n"},
        {{&fc2_bias}, "模型参数[fc2_bias]未加载，跳过推理\r\n"},
        {{&data, &conv3_weight}, "模型参数[conv3_weight]未加载，跳过推理\r\n"},
        {{&fc2_weight, &conv2_bias}, "模型参数[conv2_bias]未加载，跳过推理\r\n"},
        {{&data}, "Data数据集未加载，跳过推理\r\n"},
    };
    for (bool twins : {false, true}) {
        for (const Case& c : cases) {
            GlobalRecords g;
            route_a_discharge_through_every_layer();
            for (Model* m : c.released) m->array = nullptr;
            auto out = capture([twins] { cnn_run(twins ? kTwins : kFastForms); });
            EXPECT_EQ(gbk_to_utf8(out.out), c.out) << twins;
            EXPECT_EQ(out.err, "");
        }
    }
}

}  // namespace
