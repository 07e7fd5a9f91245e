// Loading the ten network tensors once for a whole batch, strictly: unlike
// the single-recording program, a batch never runs on a model with a file
// missing or short.
#pragma once

#include <string>

namespace pdcnn {

// Fills the ten network records (model_init must have run) from
// dir/<name>.txt in the loader's entry rules. False, with an English message
// naming the file in error, when a file cannot be opened or read or holds
// fewer or more values than its tensor. Lines without a number and overlong lines
// are counted and reported once per file on standard error.
bool load_model_files(const std::string& dir, std::string& error);

}  // namespace pdcnn
