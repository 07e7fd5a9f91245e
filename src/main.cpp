// pdcnn: classifies one recorded discharge signal with a small CNN.
#include <cstdio>

#include "cnn_model.h"
#include "run.h"
#include "console_text.h"
#include "twins.h"
#include "fp_rules.h"

int main() {
    using namespace pdcnn;
#ifdef PDCNN_SCALAR_TWINS
    use_scalar_twins = true;  // the comparison build: plain loops only
#endif
    model_init();
    model_write("all");
    model_switchdata("split_3");
    cnn_run();
    std::printf(text::kRunDone);
    return 0;
}
