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
// format, classes, top limits, margin limits, flagged fraction, held-out count
constexpr uint32_t kOodValues = 2 + 2 * kClasses + 2;

// What the formats this reader refuses held, for its message.
const char* old_format_holds(float version) {
    // 1.0 and 2.0 are exact in float, so the first value matches only when it reads as exactly 1
    // or 2; NaN matches neither.
    if (version == 1.0f) return "a distance of the 128 hidden values to the class centres";
    if (version == 2.0f) return "one threshold on the top class score for all classes";
    return nullptr;
}
}  // namespace

std::optional<OodFit> read_ood_file(const std::string& dir, std::string& error) {
    const std::string path = dir + "/" + kOodFileName;
    const std::string refit = "; fit it again with: python3 -m pdcnn.ood fit --model " + dir;
    error.clear();
    FILE* f = open_for_reading(path.c_str());
    if (!f) {
        // Only a missing file counts as having no fit; error was cleared above, so it stays empty.
        if (errno == ENOENT) return std::nullopt;  // no file: no score
        error = path + ": cannot be read: " + std::strerror(errno);
        return std::nullopt;
    }
    // Zero-filled so that positions the file does not supply read as 0.
    float v[kOodValues] = {};
    const LoadCounts counts = load_values(f, v, kOodValues, nullptr, ReadTo::end);
    std::fclose(f);
    bool limits_ok = true;
    // Only the limits, at indexes 2 up to 2 + 2 * kClasses, are checked for NaN; the last two
    // values are not.
    for (uint32_t k = 2; k < 2 + 2 * kClasses; ++k) limits_ok = limits_ok && !std::isnan(v[k]);
    // The old-format message takes precedence, then the wrong-format one, then the count, class
    // and NaN check.
    const char* old = counts.values >= 1 ? old_format_holds(v[0]) : nullptr;
    if (old) {
        error = path + " is an OOD file of format " + std::to_string(static_cast<int>(v[0])) + " (" + old +
                "); pdcnn reads format 3 (limits of the top score and its margin per class)" + refit;
    } else if (counts.values < 1 || v[0] != static_cast<float>(kOodFormat)) {
        error = path + " is not an OOD file of format 3" + refit;
    } else if (counts.values != kOodValues || counts.values_beyond != 0 || v[1] != static_cast<float>(kClasses) ||
               !limits_ok) {
        error = path + ": format 3 holds 12 numbers, the second 4, then 8 limits that are not NaN" + refit;
    }
    if (!error.empty()) return std::nullopt;
    OodFit fit;
    // With 4 classes, class 1's top limit is v[3] and its margin limit is v[7].
    for (uint32_t k = 0; k < kClasses; ++k) {
        fit.top_limit[k] = v[2 + k];
        fit.margin_limit[k] = v[2 + kClasses + k];
    }
    return fit;
}

void apply_ood(const OodFit& fit, ResultRow& row) {
    // Only read rows with a discharge are scored; others get ood false and their other ood fields
    // untouched.
    row.ood = row.read && row.discharge;
    if (!row.ood) return;
    bool nan = false;
    // A score equal to top goes to second, so two highest scores of 0.7 give a margin of 0.
    float top = -INFINITY, second = -INFINITY;
    for (uint32_t k = 0; k < kClasses; ++k) {
        const float s = row.scores[k];
        if (std::isnan(s)) {
            nan = true;
        } else if (s > top) {
            second = top;
            top = s;
        } else if (s > second) {
            second = s;
        }
    }
    // An out-of-range label is scored with class 0's limits.
    const uint32_t c = row.label < kClasses ? row.label : 0;
    const float margin = top - second;
    const float low_top = fit.top_limit[c] - top;
    const float low_margin = fit.margin_limit[c] - margin;
    // Top limit 0.6, top 0.5, margin limit 0.2 and margin 0.3 give shortfalls of 0.1 and -0.1, so
    // the score is 0.1 and the row is flagged.
    row.ood_score = nan || std::isnan(low_top) || std::isnan(low_margin) ? NAN
                    : (low_margin > low_top ? low_margin : low_top);
    // Written as a negated <= so that a NaN score is flagged.
    row.ood_flag = !(row.ood_score <= 0.0f);
}

}  // namespace pdcnn
