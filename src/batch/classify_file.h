// One recording file through the network: read by the batch's rules,
// classified, and turned into its table row. Shared by pdcnn-batch and the
// Python module, so that both give the same rows.
#pragma once

#include <string>
#include <vector>

#include "network.h"
#include "table.h"

namespace pdcnn {

struct FileResult {
    ResultRow row;
    std::vector<float> image;    // [100][100], when asked for and classified
    bool out_of_memory = false;  // worth a second try with less in hand
};

// Reads the recording at path into buffer [kSignalLength] and classifies
// it (the image after the gate, only for a discharge: the caller keeps the
// other cores busy). Never throws: a file that cannot be read, or memory
// that runs out, is the row's error.
FileResult classify_file(const Network& network, const std::string& path, float* buffer, bool want_image);

}  // namespace pdcnn
