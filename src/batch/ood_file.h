// The out-of-distribution score beside a model: ood.txt in the model folder
// (written by pdcnn.train or `python3 -m pdcnn.ood fit`; the program ignores
// it). With top the largest class score, margin its lead over the second
// and c the row's label, the score is
//     max(top_limit[c] - top, margin_limit[c] - margin)
// (float32, NaN when a score is NaN), and a recording is flagged when the
// score is not at or below 0 (NaN is). pdcnn.ood computes the same bits.
#pragma once

#include <optional>
#include <string>

#include "table.h"

namespace pdcnn {

constexpr const char* kOodFileName = "ood.txt";
constexpr int kOodFormat = 3;

struct OodFit {
    float top_limit[kClasses] = {};     // the lowest top score accepted, per label
    float margin_limit[kClasses] = {};  // the lowest lead over the runner-up accepted, per label
};

// The fit of dir/ood.txt. Empty with error empty when the folder has no such
// file; empty with an English error (naming the file, what it holds and how
// to fit it again) when the file is of another format or is damaged.
std::optional<OodFit> read_ood_file(const std::string& dir, std::string& error);

// Fills row's ood fields from its scores and label when it was classified
// with a discharge; leaves them absent otherwise.
void apply_ood(const OodFit& fit, ResultRow& row);

}  // namespace pdcnn
