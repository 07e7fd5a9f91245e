// A record: a named float array with its capacity, and for a weight its
// channels and kernels. The kernels read every tensor and map through one;
// the parameter store (cnn_model.h) keeps its eleven arrays in them.
#pragma once

#include <cstdint>

namespace pdcnn {

// A plain value: copying it copies the pointers, not the array.
struct Model {
    const char* name;      // registry key and stem of the parameter file
    const char* dname;     // signal set held (data record only), else null
    float* array;          // [maxlength] floats, or null while released
    uint32_t maxlength;    // capacity in floats, fixed by model_init
    uint32_t realength;    // values stored by the last load (0 after release)
    uint8_t channel;       // input channels of a convolution weight record
    uint8_t num_kernels;   // kernels of a conv weight record; classes of fc2_weight
};

// A record over an array the caller owns, as the stages read the store's:
// length floats, and for a weight its channels and kernels. The stages
// only read through it, so a const array is fine.
inline Model view_of(const float* array, uint32_t length, uint8_t channel = 0, uint8_t num_kernels = 0) {
    Model m{};
    m.name = "view";
    m.array = const_cast<float*>(array);
    m.maxlength = length;
    m.realength = length;
    m.channel = channel;
    m.num_kernels = num_kernels;
    return m;
}

}  // namespace pdcnn
