// Prints the name of the kernel form pdcnn picks on this processor
// ("avx512f", "avx2", "x86-64" or "vec128"): lets an emulated run show which
// path it really took.
#include <cstdio>

#include "cnn_fast.h"

int main() {
    std::printf("%s\n", pdcnn::fast::isa_name(pdcnn::fast::best_isa()));
    return 0;
}
