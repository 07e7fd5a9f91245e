// Reading ood.txt and scoring a row with it.
#include "ood_file.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "entry_reader.h"
#include "fp_rules.h"

namespace pdcnn {

namespace {
constexpr uint32_t kOodValues = 5;  // format, classes, threshold, flagged fraction, held-out count
}

std::optional<OodFit> read_ood_file(const std::string& dir, std::string& error) {
    const std::string path = dir + "/" + kOodFileName;
    const std::string refit = "; fit it again with: python3 -m pdcnn.ood fit " + dir;
    error.clear();
    FILE* f = open_for_reading(path.c_str());
    if (!f) {
        if (errno == ENOENT) return std::nullopt;  // no file: no score
        error = path + ": cannot be read: " + std::strerror(errno);
        return std::nullopt;
    }
    float v[kOodValues] = {};
    const LoadCounts counts = load_values(f, v, kOodValues, nullptr, ReadTo::end);
    std::fclose(f);
    if (counts.values >= 1 && v[0] == 1.0f) {
        error = path + " is an OOD file of format 1 (a distance of the hidden values), which this version no "
                       "longer computes" + refit;
    } else if (counts.values < 1 || v[0] != static_cast<float>(kOodFormat)) {
        error = path + " is not an OOD file of format 2" + refit;
    } else if (counts.values != kOodValues || counts.values_beyond != 0 || v[1] != static_cast<float>(kClasses) ||
               !std::isfinite(v[2])) {
        error = path + ": format 2 holds 5 numbers, the second 4 and a finite threshold third" + refit;
    }
    if (!error.empty()) return std::nullopt;
    return OodFit{v[2]};
}

void apply_ood(const OodFit& fit, ResultRow& row) {
    row.ood = row.read && row.discharge;
    if (!row.ood) return;
    float top = row.scores[0];
    for (uint32_t k = 1; k < kClasses; ++k) {
        if (std::isnan(row.scores[k]) || row.scores[k] > top) top = row.scores[k];  // NaN anywhere stays
    }
    row.ood_score = -top;
    row.ood_flag = !(row.ood_score <= fit.threshold);
}

}  // namespace pdcnn
