// Float32 values as text the way numpy prints them: what pdcnn.write_values
// writes (one value a line), from the Python module.
#pragma once

#include <cstddef>
#include <string>

namespace pdcnn {

// The values one a line, each as numpy prints a float32 (str(np.float32(v))):
// the shortest digits that read back to v, positional for 1e-4 <= |v| < 1e16
// (with ".0" after a whole number), else d.ddde+XX; nan, inf, -inf.
std::string numpy_value_lines(const float* values, size_t n);

}  // namespace pdcnn
