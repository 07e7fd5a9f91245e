// The batch's model load: the core's strict folder load, its notes on
// standard error.
#include "model_files.h"

#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

namespace pdcnn {

std::optional<Network> load_model_files(const std::string& dir, std::string& error) {
    std::vector<std::string> notes;  // filled up to the file in error, if any
    std::optional<Network> network;
    try {
        // notes is filled even when from_folder throws, so the reports below are printed in either
        // case.
        network = Network::from_folder(dir, &notes);
    } catch (const NetworkError& e) {
        error = e.what();
    } catch (const std::bad_alloc&) {
        error = "out of memory: no room for the network's tensors";
    }
    for (const std::string& note : notes) std::fprintf(stderr, "pdcnn-batch: %s\n", note.c_str());
    // Only a loaded network is scanned. A non-finite parameter overwrites error and empties the
    // result.
    const std::string nonfinite = network ? nonfinite_parameter(*network) : "";
    if (!nonfinite.empty()) {
        error = "model " + dir + ": " + nonfinite;
        network.reset();
    }
    return network;
}

std::string nonfinite_parameter(const Network& network) {
    // Tensors are checked in TensorId order, stopping at the first bad value. The position is
    // 1-based, so index 1 of four reads "value 2 of 4".
    for (size_t t = 0; t < kTensorCount; ++t) {
        const float* v = network.tensor(static_cast<TensorId>(t));
        const size_t n = kTensors[t].count();
        for (size_t i = 0; i < n; ++i)
            if (!std::isfinite(v[i]))
                return std::string(kTensors[t].name) + " holds a NaN or infinite value (value " + std::to_string(i + 1) +
                       " of " + std::to_string(n) + ": " + (std::isnan(v[i]) ? "nan" : v[i] > 0 ? "inf" : "-inf") + ")";
    }
    return "";
}

}  // namespace pdcnn
