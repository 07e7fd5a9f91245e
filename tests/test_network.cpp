// The network value and the pipeline: the tensor table, the three ways to
// make a Network, and classify -- the length rule, its options, several
// networks from several threads at once, all against the scalar twins.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <utility>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cnn.h"
#include "cnn_fast.h"
#include "cnn_model.h"
#include "network.h"
#include "pipeline.h"
#include "test_support.h"

using namespace pdcnn;
using pdcnn_test::bits;

namespace {

// Ten random tensors of the table's sizes, scaled so that the activations
// live through every layer on a spiky signal's image.
std::array<std::vector<float>, kTensorCount> random_tensors(uint32_t seed) {
    // Every value comes from one generator seeded once, so the same seed always gives the same ten
    // tensors, in table order.
    std::mt19937 rng(seed);
    // One standard deviation per tensor, indexed like kTensors.
    const float scales[kTensorCount] = {0.1f, 0.002f, 0.1f, 0.08f, 0.1f, 0.06f, 0.1f, 0.01f, 0.1f, 0.2f};
    std::array<std::vector<float>, kTensorCount> t;
    for (size_t i = 0; i < kTensorCount; i++) {
        std::normal_distribution<float> normal(0.0f, scales[i]);
        // Each vector gets exactly its tensor's count, the length from_arrays requires.
        t[i].resize(kTensors[i].count());
        for (float& v : t[i]) v = normal(rng);
    }
    return t;
}

// Builds a Network from the vectors' data and sizes; the Network returned owns its own copy, as
// NetworkValue.OwnsACopyOrBorrowsTheStoresRecordsInPlace checks, so later edits to the vectors do
// not reach it.
Network network_of(const std::array<std::vector<float>, kTensorCount>& t) {
    std::array<const float*, kTensorCount> data;
    std::array<size_t, kTensorCount> lengths;
    for (size_t i = 0; i < kTensorCount; i++) {
        data[i] = t[i].data();
        lengths[i] = t[i].size();
    }
    return Network::from_arrays(data, lengths);
}

// Noise with a few spikes far above it (a discharge), n values.
std::vector<float> spiky_signal(uint32_t seed, size_t n) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> s(n);
    for (float& v : s) v = noise(rng);
    // Twenty spikes at random positions, valued 400 down to 381; two may land on the same index,
    // the later one winning. n must not be zero, since the position is taken modulo n.
    for (int spike = 0; spike < 20; spike++) s[rng() % n] = 400.0f - spike;
    return s;
}

// Compares two results field by field at the bit level, so a difference in the last bit of any
// score fails; the image is not compared here.
void expect_same(const Result& a, const Result& b, const std::string& what) {
    EXPECT_EQ(a.given, b.given) << what;
    EXPECT_EQ(a.samples, b.samples) << what;
    // A NaN gate figure as NaN: its payload and sign are the compiler's
    // choice (see FastGate.StatisticsSideBySideMatchTheLoopOneByOne).
    for (auto [x, y] : {std::pair{a.max, b.max}, {a.mean, b.mean}, {a.std, b.std}})
        EXPECT_TRUE(std::isnan(y) ? std::isnan(x) : bits(x) == bits(y)) << what << ": " << x << " against " << y;
    EXPECT_EQ(a.discharge, b.discharge) << what;
    EXPECT_EQ(bits(a.confidence), bits(b.confidence)) << what;
    for (uint32_t i = 0; i < kClasses; i++) EXPECT_EQ(bits(a.scores[i]), bits(b.scores[i])) << what << " " << i;
    EXPECT_EQ(a.label, b.label) << what;
}

// Options that run the scalar twins, the reference every fast path is checked against.
Options twins() {
    Options o;
    o.scalar_twins = true;
    return o;
}

TEST(TensorTable, ShapesCountsAndTheStoreDeriveFromIt) {
    EXPECT_EQ(shape_text(kTensors[kConv2Weight]), "[64][32][3][3]");
    EXPECT_EQ(shape_text(kTensors[kFc1Weight]), "[128][18432]");
    // The sum of the ten tensors' counts in table order, e.g. conv1_weight 32·1·3·3 = 288 and
    // fc1_weight 128·18432 = 2359296.
    EXPECT_EQ(kNetworkFloats, 32u + 288 + 64 + 18432 + 128 + 73728 + 128 + 2359296 + 4 + 512);
    EXPECT_EQ(find_tensor("fc2_weight"), &kTensors[kFc2Weight]);
    EXPECT_EQ(find_tensor("data"), nullptr);
    // The store's records must agree with the table: capacity with the count, channel and kernel
    // fields with the shape; the store is released afterwards so nothing stays allocated for later
    // tests.
    model_init();
    for (const TensorShape& t : kTensors) {
        const Model* m = model(t.name);
        ASSERT_NE(m, nullptr) << t.name;
        EXPECT_EQ(m->maxlength, t.count()) << t.name;
        EXPECT_EQ(m->channel, t.channels()) << t.name;
        EXPECT_EQ(m->num_kernels, t.kernels()) << t.name;
    }
    modelmym_free("all");
}

TEST(NetworkValue, ArraysOfTheWrongLengthAreRefusedNamingTheTensor) {
    auto t = random_tensors(1);
    // Cutting conv3_weight to 100 values must make construction throw NetworkError, whose message
    // names the tensor, its shape, the 128·64·3·3 = 73728 values needed and the count given.
    t[kConv3Weight].resize(100);
    try {
        network_of(t);
        FAIL() << "no error";
    } catch (const NetworkError& e) {
        EXPECT_STREQ(e.what(), "conv3_weight [128][64][3][3] needs 73728 values, got 100");
    }
}

TEST(NetworkValue, OwnsACopyOrBorrowsTheStoresRecordsInPlace) {
    auto t = random_tensors(2);
    const Network owned = network_of(t);
    EXPECT_TRUE(owned.owns());
    EXPECT_NE(owned.tensor(kFc1Weight), t[kFc1Weight].data());
    EXPECT_EQ(bits(owned.tensor(kFc1Weight)[12345]), bits(t[kFc1Weight][12345]));
    t[kFc1Weight][12345] += 1.0f;  // the copy does not follow
    EXPECT_NE(bits(owned.tensor(kFc1Weight)[12345]), bits(t[kFc1Weight][12345]));

    model_init();
    // Needs model_init first: the borrowed network's tensors are the store records' own arrays,
    // compared pointer for pointer below.
    const Network borrowed = store_network();
    EXPECT_FALSE(borrowed.owns());
    for (size_t i = 0; i < kTensorCount; i++)
        EXPECT_EQ(borrowed.tensor(static_cast<TensorId>(i)), model(kTensors[i].name)->array) << kTensors[i].name;
    modelmym_free("all");
}

TEST(Classify, ShortAndLongSignalsFollowTheProgramsLengthRule) {
    const Network net = network_of(random_tensors(3));
    const std::vector<float> full = spiky_signal(4, kSignalLength);
    // Short: the values given, then zeros.
    std::vector<float> padded(full.begin(), full.begin() + 700000);
    // Pads the first 700000 values with zeros up to kSignalLength; classifying these must give the
    // same bits as classifying the 700000 values alone.
    padded.resize(kSignalLength, 0.0f);
    Result short_r = classify(net, full.data(), 700000);
    EXPECT_EQ(short_r.given, 700000u);
    EXPECT_EQ(short_r.samples, 700000u);
    Result padded_r = classify(net, padded.data(), padded.size());
    // given and samples record the length passed and the length used, so they are set to the short
    // run's 700000 before the remaining fields are compared.
    padded_r.given = padded_r.samples = 700000;
    expect_same(short_r, padded_r, "short");
    // Long: the first kSignalLength values.
    std::vector<float> longer = full;
    longer.resize(kSignalLength + 5000, 1e9f);  // a tail that would be a discharge of its own
    Result long_r = classify(net, longer.data(), longer.size());
    // given keeps the length passed, samples is capped at kSignalLength, and the 1e9 tail must
    // leave every other field as for the plain signal.
    EXPECT_EQ(long_r.given, kSignalLength + 5000u);
    EXPECT_EQ(long_r.samples, kSignalLength);
    Result full_r = classify(net, full.data(), full.size());
    full_r.given = long_r.given;
    expect_same(long_r, full_r, "long");
}

TEST(Classify, EveryOptionGivesTheTwinsBitsAndTheImageOnRequest) {
    const Network net = network_of(random_tensors(5));
    for (uint32_t seed : {6u, 7u}) {
        std::vector<float> signal = spiky_signal(seed, kSignalLength);
        if (seed == 7) signal[100] = std::numeric_limits<float>::quiet_NaN();  // no discharge
        Options with_image = twins();
        with_image.want_image = true;
        const Result twin = classify(net, signal.data(), signal.size(), with_image);
        // Checks the premise: seed 6 discharges and the NaN at index 100 keeps seed 7 from doing
        // so, so both outcomes of the gate are exercised.
        ASSERT_EQ(twin.discharge, seed == 6);
        // Rebuilds the image with the scalar generateMatrix from the signal and the twin's gate
        // figures max, mean and std, and demands the twin's image bit for bit.
        const std::vector<float> image = scalar::generateMatrix(view_of(signal.data(), kSignalLength),
                                                                std::array<float, 3>{twin.max, twin.mean, twin.std}.data());
        ASSERT_EQ(twin.image.size(), image.size());
        for (size_t i = 0; i < image.size(); i++) ASSERT_EQ(bits(twin.image[i]), bits(image[i])) << i;
        // Every ISA this machine can run, with 0, 1 and 3 workers and the image made before or
        // after the gate, must reproduce the twin's result and image exactly.
        for (fast::Isa isa : fast::runnable_isas()) {
            for (size_t workers : {0, 1, 3}) {
                for (bool ahead : {true, false}) {
                    Options o;
                    o.isa = isa;
                    o.workers = workers;
                    o.image_ahead = ahead;
                    o.want_image = true;
                    const std::string what = "seed " + std::to_string(seed) + ", " + fast::isa_name(isa) + ", " +
                                             std::to_string(workers) + " workers" +
                                             (ahead ? "" : ", image after the gate");
                    const Result fast = classify(net, signal.data(), signal.size(), o);
                    expect_same(fast, twin, what);
                    for (size_t i = 0; i < image.size(); i++) ASSERT_EQ(bits(fast.image[i]), bits(image[i])) << what;
                }
            }
        }
        // With default Options no image is returned.
        EXPECT_TRUE(classify(net, signal.data(), signal.size()).image.empty());
    }
}

TEST(Classify, TwoNetworksFromSeveralThreadsAtOnce) {
    const Network nets[2] = {network_of(random_tensors(8)), network_of(random_tensors(9))};
    const std::vector<float> signals[2] = {spiky_signal(10, kSignalLength), spiky_signal(11, kSignalLength)};
    Result expected[2][2];
    for (int n = 0; n < 2; n++)
        for (int s = 0; s < 2; s++) expected[n][s] = classify(nets[n], signals[s].data(), kSignalLength, twins());
    // Premises: both networks discharge on the first signal and their first scores there differ,
    // so a result computed with the wrong network could not pass as the right one.
    ASSERT_TRUE(expected[0][0].discharge && expected[1][0].discharge);
    ASSERT_NE(bits(expected[0][0].scores[0]), bits(expected[1][0].scores[0])) << "the networks must differ";

    constexpr int kThreads = 4, kRounds = 2;
    Result got[kThreads][kRounds];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // Thread t classifies signal t/2 with network (t + r) % 2, so in each round each network
        // is used by two threads at once, on both signals.
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; r++) {
                Options o;
                o.workers = t % 2 ? 1 : 0;  // alone, or sharing the pool
                // Rounds alternate between the image made ahead of the gate and after it.
                o.image_ahead = r % 2 == 0;
                got[t][r] = classify(nets[(t + r) % 2], signals[t / 2].data(), kSignalLength, o);
            }
        });
    }
    // All threads are joined before got is read; each thread writes only its own row.
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; t++)
        for (int r = 0; r < kRounds; r++)
            expect_same(got[t][r], expected[(t + r) % 2][t / 2], "thread " + std::to_string(t) + " round " + std::to_string(r));
}

TEST(Classify, SeveralRecordingsTogetherGiveTheirOwnBits) {
    const Network net = network_of(random_tensors(12));
    // Discharges, a NaN (no discharge), flat ones (none), short ones (the
    // station's 10,000 values, and none at all) and a long one: more than
    // one group of gates side by side. Each is stored with spikes after its
    // values, which must not be read. More than eight discharges: more
    // than one group through the dense layers together.
    std::vector<std::vector<float>> signals;
    std::vector<size_t> lengths;
    // Lengths by seed, first match wins: 30 gives none, multiples of 5 give 600000, multiples of 7
    // kSignalLength + 100, those leaving 5 mod 6 the station's 10000, the rest kSignalLength; e.g.
    // 35 gives 600000 and 17 gives 10000.
    for (uint32_t seed = 13; seed < 13 + 2 * fast::kGateRecordings + 6; seed++) {
        const size_t n = seed == 30 ? 0
                         : seed % 5 == 0 ? 600000
                         : seed % 7 == 0 ? kSignalLength + 100
                         : seed % 6 == 5 ? 10000
                                         : kSignalLength;
        signals.push_back(n > 0 ? spiky_signal(seed, n) : std::vector<float>());
        // A NaN at index seed for every third seed, placed only when the recording is longer than
        // seed.
        if (seed % 3 == 0 && n > seed) signals.back()[seed] = std::numeric_limits<float>::quiet_NaN();
        // Flattened recordings; this also overwrites any NaN just placed.
        if (seed % 4 == 0 || seed == 29) std::fill(signals.back().begin(), signals.back().end(), 0.25f);
        // 4096 values of 1e30 follow each recording's length, so any read past the length given
        // would meet these spikes.
        signals.back().resize(n + 4096, 1e30f);
        lengths.push_back(n);
    }
    std::vector<const float*> pointers;
    // Pointers are taken only after every resize, so none points into a buffer a resize has
    // replaced.
    for (const auto& s : signals) pointers.push_back(s.data());
    for (bool want_image : {true, false}) {
        Options o;
        o.want_image = want_image;
        const std::vector<Result> together = classify_together(net, pointers.data(), lengths.data(), signals.size(), o);
        ASSERT_EQ(together.size(), signals.size());
        int discharges = 0, short_discharges = 0;
        for (size_t r = 0; r < signals.size(); r++) {
            // Each recording classified alone with the same Options is the reference; without an
            // image the twins are checked as well.
            const Result alone = classify(net, pointers[r], lengths[r], o);
            const std::string what = "recording " + std::to_string(r) + " of " + std::to_string(lengths[r]) +
                                     (want_image ? " values, with its image" : " values");
            expect_same(together[r], alone, what);
            if (!want_image) expect_same(together[r], classify(net, pointers[r], lengths[r], twins()), what + ", twins");
            EXPECT_EQ(together[r].image, alone.image) << what;
            EXPECT_EQ(together[r].image.empty(), !want_image) << what;
            discharges += alone.discharge;
            short_discharges += alone.discharge && lengths[r] < kSignalLength;
        }
        // Premises for the mix: more than eight discharges, at least one among the short
        // recordings, and at least one recording without.
        EXPECT_GT(discharges, 3);
        EXPECT_GT(discharges, 8);  // more than one group through the dense layers together
        EXPECT_GT(short_discharges, 0);
        EXPECT_LT(discharges, static_cast<int>(signals.size()));
    }
}

}  // namespace
