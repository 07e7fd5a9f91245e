// The out-of-distribution score beside a model: ood.txt in the model folder
// (written by pdcnn.train or `python3 -m pdcnn.ood fit`; the program ignores
// it). The score is minus the largest of the four class scores; a recording
// is flagged when it is not at or below the file's threshold (NaN is).
#pragma once

#include <optional>
#include <string>

#include "table.h"

namespace pdcnn {

constexpr const char* kOodFileName = "ood.txt";
constexpr int kOodFormat = 2;

struct OodFit {
    float threshold = 0;
};

// The fit of dir/ood.txt. Empty with error empty when the folder has no such
// file; empty with an English error (naming the file and how to refit it)
// when the file is not format 2 or is damaged.
std::optional<OodFit> read_ood_file(const std::string& dir, std::string& error);

// Fills row's ood fields from its scores when it was classified with a
// discharge; leaves them absent otherwise.
void apply_ood(const OodFit& fit, ResultRow& row);

}  // namespace pdcnn
