#include "cnn.h"

namespace pdcnn {

void cnn_run() {}

}  // namespace pdcnn
