// The tensor table's helpers and the network value's three makers.
#include "network.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>

#include "entry_reader.h"

namespace pdcnn {

std::string shape_text(const TensorShape& t) {
    std::string s;
    // For conv2_weight this gives "[64][32][3][3]".
    for (uint8_t i = 0; i < t.rank; i++) s += "[" + std::to_string(t.dims[i]) + "]";
    return s;
}

const TensorShape* find_tensor(const std::string& name) {
    // A linear search over the ten entries, by exact name.
    for (const TensorShape& t : kTensors)
        if (name == t.name) return &t;
    return nullptr;
}

namespace {

// A fresh zeroed block for all ten tensors, and the network pointing into it.
Network::Storage make_storage() { return std::make_shared<std::vector<float>>(kNetworkFloats, 0.0f); }

// "1 line", "3 lines".
std::string lines(uint64_t n) { return std::to_string(n) + (n == 1 ? " line" : " lines"); }

}  // namespace

// The tensors lie back to back in table order, each starting after the counts of all earlier ones,
// so storage must hold kNetworkFloats floats.
Network::Network(Storage storage) : storage_(std::move(storage)) {
    const float* p = storage_->data();
    for (size_t i = 0; i < kTensorCount; i++) {
        tensors_[i] = p;
        p += kTensors[i].count();
    }
    // Packing here means every copy of the network shares the same packed block.
    pack();
}

void Network::pack() {
    for (const TensorId w : kConvWeights) {
        // The enum puts each conv bias just before its weight, so w - 1 is that block's bias; a
        // missing one leaves packed_ null and packed_conv returns null.
        if (!tensors_[w] || !tensors_[w - 1]) return;  // a store that could not create them: nothing to pack
    }
    // The offset past the third block is the total size of all three packed blocks.
    auto packed = std::make_shared<std::vector<float>>(packed_conv_offset(3));
    for (size_t b = 0; b < 3; b++) {
        const TensorId w = kConvWeights[b];
        const TensorShape& t = kTensors[w];
        pack_conv(tensors_[w], tensors_[w - 1], t.kernels(), t.channels(), packed->data() + packed_conv_offset(b));
    }
    packed_ = std::move(packed);
}

// The same running sum the constructor walks: kConv2Bias starts at 32 + 288 = 320.
float* Network::writable(TensorId id, const Storage& storage) {
    size_t offset = 0;
    for (size_t i = 0; i < id; i++) offset += kTensors[i].count();
    return storage->data() + offset;
}

Network Network::from_folder(const std::string& dir, std::vector<std::string>* notes) {
    Storage storage = make_storage();
    for (size_t i = 0; i < kTensorCount; i++) {
        const TensorShape& t = kTensors[i];
        const std::string path = (std::filesystem::path(dir) / (std::string(t.name) + ".txt")).string();
        FILE* f = open_for_reading(path.c_str());
        if (!f) throw NetworkError("model file " + path + " cannot be read: " + std::strerror(errno));
        // Read to the end: a file with more values than its tensor is as wrong
        // as a short one (another tensor's file, say).
        const LoadCounts c =
            load_values(f, writable(static_cast<TensorId>(i), storage), t.count(), nullptr, ReadTo::end);
        // The error flag is read before fclose, since the stream cannot be used after closing it.
        const bool failed = std::ferror(f) != 0;
        std::fclose(f);
        if (failed) throw NetworkError("model file " + path + " cannot be read: read error");
        if (notes && c.bad_entries)
            notes->push_back("model file " + path + ": " + lines(c.bad_entries) + " without a number (skipped)");
        if (notes && c.long_lines)
            notes->push_back("model file " + path + ": " + lines(c.long_lines) +
                             " of 110 characters or more (each read as several entries)");
        // With ReadTo::end, values past the tensor's count land in values_beyond, so the message
        // reports the file's full total.
        if (c.values < t.count() || c.values_beyond)
            throw NetworkError("model file " + path + " holds " + std::to_string(c.values + c.values_beyond) +
                               " values; " + t.name + " " + shape_text(t) + " needs " + std::to_string(t.count()));
    }
    return Network(std::move(storage));
}

Network Network::from_arrays(const std::array<const float*, kTensorCount>& arrays,
                             const std::array<size_t, kTensorCount>& lengths) {
    for (size_t i = 0; i < kTensorCount; i++) {
        const TensorShape& t = kTensors[i];
        // All lengths are checked before any storage is made, so a bad call allocates nothing.
        if (lengths[i] != t.count() || (!arrays[i] && t.count()))
            throw NetworkError(std::string(t.name) + " " + shape_text(t) + " needs " + std::to_string(t.count()) +
                               " values, got " + std::to_string(lengths[i]));
    }
    Storage storage = make_storage();
    for (size_t i = 0; i < kTensorCount; i++)
        std::memcpy(writable(static_cast<TensorId>(i), storage), arrays[i], lengths[i] * sizeof(float));
    return Network(std::move(storage));
}

Network Network::borrow(const std::array<const float*, kTensorCount>& arrays) {
    // The private default constructor leaves storage_ null, so owns() is false.
    Network n;
    n.tensors_ = arrays;
    // The packed weights are copied from the caller's arrays now; later changes to those arrays
    // reach tensor() but not packed_conv().
    n.pack();
    return n;
}

}  // namespace pdcnn
