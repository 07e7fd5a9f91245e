// pdcnn: classifies one recorded discharge signal with a small CNN.
#include <cstdio>

#include "cnn_model.h"
#include "pipeline.h"
#include "run.h"
#include "console_text.h"
#include "fp_rules.h"

int main() {
    using namespace pdcnn;
    Options options = default_options();
#ifdef PDCNN_SCALAR_TWINS
    options.scalar_twins = true;  // the comparison build: plain loops only
#endif
    model_init();
    model_write("all", options.scalar_twins);
    model_switchdata("split_3", options.scalar_twins);
    cnn_run(options);
    std::printf(text::kRunDone);
    return 0;
}
