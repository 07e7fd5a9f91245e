// Which implementation runs. The loader and every kernel have a fast form
// and a plain scalar twin: the straightforward loop, kept as the reference
// that the fast form must match bit for bit. The program uses the fast
// forms; the comparison build (pdcnn_literal) and the tests switch this on.
#pragma once

namespace pdcnn {

inline bool use_scalar_twins = false;

}  // namespace pdcnn
