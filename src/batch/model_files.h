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
// A network with a NaN or infinite parameter is refused too
// (nonfinite_parameter says which).
std::optional<Network> load_model_files(const std::string& dir, std::string& error);

// The first tensor holding a NaN or infinite value, named: "fc2_bias holds
// a NaN or infinite value (value 2 of 4: nan)"; empty when every value is
// finite. Such a network gives confident labels from NaN scores, so the
// batch and the Python module refuse it (the program reads what it is given).
std::string nonfinite_parameter(const Network& network);

}  // namespace pdcnn
