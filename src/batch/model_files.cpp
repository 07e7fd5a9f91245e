// The batch's model load: the core's strict folder load, its notes on
// standard error.
#include "model_files.h"

#include <cstdio>
#include <new>
#include <vector>

namespace pdcnn {

std::optional<Network> load_model_files(const std::string& dir, std::string& error) {
    std::vector<std::string> notes;  // filled up to the file in error, if any
    std::optional<Network> network;
    try {
        network = Network::from_folder(dir, &notes);
    } catch (const NetworkError& e) {
        error = e.what();
    } catch (const std::bad_alloc&) {
        error = "out of memory: no room for the network's tensors";
    }
    for (const std::string& note : notes) std::fprintf(stderr, "pdcnn-batch: %s\n", note.c_str());
    return network;
}

}  // namespace pdcnn
