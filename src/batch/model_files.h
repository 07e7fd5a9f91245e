// Loading the ten network tensors once for a whole batch, strictly: unlike
// the single-recording program, a batch never runs on a model with a file
// missing or short.
#pragma once

#include <optional>
#include <string>

#include "network.h"

namespace pdcnn {

// The network of dir/<name>.txt, in the strict rules of
// Network::from_folder. Empty, with its English message naming the file in
// error; lines without a number and overlong lines are reported once per
// file on standard error either way.
std::optional<Network> load_model_files(const std::string& dir, std::string& error);

}  // namespace pdcnn
