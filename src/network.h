// The network as a value: the one table of its ten tensors, and Network,
// the ten tensors themselves, read-only once made. Nothing here is global
// state: several networks can live in one process, and each can be read by
// any number of threads at once.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pdcnn {

// ---- Geometry ----------------------------------------------------------------

constexpr uint32_t kImageSide = 100;   // amplitude bins x time bins
constexpr uint32_t kConv1Kernels = 32;
constexpr uint32_t kConv2Kernels = 64;
constexpr uint32_t kConv3Kernels = 128;
constexpr uint32_t kPooledSide = 12;   // 100 -> 50 -> 25 -> 12
// The side each conv block computes (its input has one more cell of border
// on every side), halved by each block's pooling.
constexpr uint32_t kSide1 = kImageSide;  // 100
constexpr uint32_t kSide2 = kSide1 / 2;  // 50
constexpr uint32_t kSide3 = kSide2 / 2;  // 25
constexpr uint32_t kHidden = 128;
constexpr uint32_t kClasses = 4;
constexpr uint32_t kFlat = kConv3Kernels * kPooledSide * kPooledSide;
constexpr uint32_t kSignalLength = 1300000;
static_assert(kSide3 / 2 == kPooledSide, "three 2x2 poolings");
static_assert(kFlat == 18432, "the dense layer reads 128*12*12 values");

// ---- The tensor table ----------------------------------------------------------

// One tensor of the network: its name (the stem of its parameter file) and
// its dimensions, outermost first, stored flat in C order.
struct TensorShape {
    const char* name;
    uint8_t rank;
    uint32_t dims[4];

    constexpr uint32_t count() const {
        uint32_t n = 1;
        for (uint8_t i = 0; i < rank; i++) n *= dims[i];
        return n;
    }
    // Input channels of a convolution weight [K][C][3][3], else 0.
    constexpr uint8_t channels() const { return rank == 4 ? static_cast<uint8_t>(dims[1]) : 0; }
    // Kernels of a convolution weight, classes of the output weight
    // [4][128] (the one matrix that reads the hidden layer): what the stages
    // take as num_kernels. 0 for the others.
    constexpr uint8_t kernels() const {
        return rank == 4 || (rank == 2 && dims[1] == kHidden) ? static_cast<uint8_t>(dims[0]) : 0;
    }
};

// The ten tensors, in the order of the parameter store's registry.
enum TensorId : uint8_t {
    kConv1Bias, kConv1Weight, kConv2Bias, kConv2Weight, kConv3Bias, kConv3Weight,
    kFc1Bias, kFc1Weight, kFc2Bias, kFc2Weight,
    kTensorCount
};

inline constexpr TensorShape kTensors[kTensorCount] = {
    {"conv1_bias", 1, {kConv1Kernels}},
    {"conv1_weight", 4, {kConv1Kernels, 1, 3, 3}},
    {"conv2_bias", 1, {kConv2Kernels}},
    {"conv2_weight", 4, {kConv2Kernels, kConv1Kernels, 3, 3}},
    {"conv3_bias", 1, {kConv3Kernels}},
    {"conv3_weight", 4, {kConv3Kernels, kConv2Kernels, 3, 3}},
    {"fc1_bias", 1, {kHidden}},
    {"fc1_weight", 2, {kHidden, kFlat}},
    {"fc2_bias", 1, {kClasses}},
    {"fc2_weight", 2, {kClasses, kHidden}},
};
static_assert(kTensors[kConv3Weight].count() == 73728 && kTensors[kFc1Weight].count() == 2359296,
              "the table's element counts");
static_assert(kTensors[kFc2Bias].kernels() == 0 && kTensors[kFc2Weight].kernels() == kClasses &&
                  kTensors[kFc1Weight].kernels() == 0 && kTensors[kConv2Weight].channels() == 32,
              "only the conv weights and the output weight carry kernels");

// Floats of all ten tensors together.
inline constexpr size_t kNetworkFloats = [] {
    size_t n = 0;
    for (const TensorShape& t : kTensors) n += t.count();
    return n;
}();

// "[64][32][3][3]".
std::string shape_text(const TensorShape& t);

// The tensor called name, or null.
const TensorShape* find_tensor(const std::string& name);

// ---- Packed convolution weights ----------------------------------------------------
//
// The fast convolution reads its weights in the order it uses them: kernels
// in groups of kConvGroup (one group fills the lanes of its registers), and
// in each group, channel by channel, tap by tap (kernel row-major), the
// group's kConvGroup weights side by side: [groups][C][9][kConvGroup], the
// kernels past K (in a last, partial group) with zero weights. The biases
// follow, [groups][kConvGroup], zeros past K.
constexpr size_t kConvGroup = 32;
constexpr size_t conv_groups(size_t K) { return (K + kConvGroup - 1) / kConvGroup; }
constexpr size_t packed_conv_floats(size_t K, size_t C) { return conv_groups(K) * kConvGroup * (C * 9 + 1); }

// Packs W [K][C][3][3] and B [K] into out[packed_conv_floats(K, C)]. Inline,
// as the kernels pack too and sit below the pipeline that holds networks.
inline void pack_conv(const float* W, const float* B, size_t K, size_t C, float* out) {
    const size_t groups = conv_groups(K);
    std::fill(out, out + packed_conv_floats(K, C), 0.0f);
    float* bias = out + groups * C * 9 * kConvGroup;
    for (size_t k = 0; k < K; k++) {
        const size_t g = k / kConvGroup, lane = k % kConvGroup;
        for (size_t c = 0; c < C; c++) {
            for (size_t t = 0; t < 9; t++) out[((g * C + c) * 9 + t) * kConvGroup + lane] = W[(k * C + c) * 9 + t];
        }
        bias[k] = B[k];
    }
}

// The weights of the three conv blocks, and where block b starts among them packed.
inline constexpr TensorId kConvWeights[3] = {kConv1Weight, kConv2Weight, kConv3Weight};
constexpr size_t packed_conv_offset(size_t b) {
    size_t offset = 0;
    for (size_t i = 0; i < b; i++) {
        const TensorShape& t = kTensors[kConvWeights[i]];
        offset += packed_conv_floats(t.kernels(), t.channels());
    }
    return offset;
}

// ---- The network value -------------------------------------------------------------

// Why a network could not be made: a file that cannot be read or is short,
// an array of the wrong size. The message names the file or the tensor.
struct NetworkError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The ten tensors, read-only. A copy shares the same floats. Made by
// from_folder or from_arrays it owns them (one block of kNetworkFloats);
// made by borrow it reads arrays that the caller keeps alive and unchanged.
class Network {
public:
    // Reads dir/<name>.txt for each tensor in the loader's entry rules.
    // Strict: a file that cannot be opened or read, or that holds fewer
    // values than its tensor, throws NetworkError naming the file and the
    // counts. Lines without a number and overlong lines are loaded as the
    // program loads them, and said once per file in `notes` when given.
    static Network from_folder(const std::string& dir, std::vector<std::string>* notes = nullptr);

    // Copies ten flat arrays in table order; an array of the wrong length
    // throws NetworkError naming the tensor, its shape and the two counts.
    static Network from_arrays(const std::array<const float*, kTensorCount>& arrays,
                               const std::array<size_t, kTensorCount>& lengths);

    // Reads arrays the caller owns (each of its table count), without a copy.
    static Network borrow(const std::array<const float*, kTensorCount>& arrays);

    const float* tensor(TensorId id) const { return tensors_[id]; }
    // Conv block b's (0, 1, 2) weights and biases, packed (pack_conv) when
    // the network was made (null for a borrowed one whose arrays are null).
    const float* packed_conv(size_t b) const { return packed_ ? packed_->data() + packed_conv_offset(b) : nullptr; }
    // Whether the floats are the network's own (false: borrowed).
    bool owns() const { return storage_ != nullptr; }

    using Storage = std::shared_ptr<std::vector<float>>;  // [kNetworkFloats], table order

private:
    Network() = default;
    explicit Network(Storage storage);
    static float* writable(TensorId id, const Storage& storage);

    std::shared_ptr<const std::vector<float>> storage_;  // null when borrowed
    std::array<const float*, kTensorCount> tensors_{};
    std::shared_ptr<const std::vector<float>> packed_;  // the three conv blocks, packed
    void pack();
};

}  // namespace pdcnn
