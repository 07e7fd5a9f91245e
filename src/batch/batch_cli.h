// pdcnn-batch's command line: its options, checked, and the usage errors
// with their hints.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "table.h"

namespace pdcnn {

constexpr int kAllClassified = 0, kSomeFailed = 1, kCannotStart = 2;  // exit statuses

struct BatchArgs {
    std::string model_dir = "./dataset";
    TableFormat format = TableFormat::csv;
    std::string images_dir;          // empty: no images
    std::string output_path = "-";   // "-": standard output
    std::string files_from;          // empty: no list
    bool nul_separated = false;
    std::vector<std::string> signals;
};

// The arguments, or the exit status when the run ends here: --help and
// --version printed (0), a usage error said on standard error (2).
std::optional<int> parse_batch_args(int argc, char** argv, BatchArgs& args);

}  // namespace pdcnn
