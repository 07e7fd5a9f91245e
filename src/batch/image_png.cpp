// The PNG of the amplitude-time image.
#include "image_png.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "new_file.h"
#include "fp_rules.h"

namespace pdcnn {

namespace {

// Nine evenly spaced stops of a perceptually uniform colour map (dark
// violet through teal to yellow), linearly interpolated between.
constexpr uint8_t kStops[9][3] = {{68, 1, 84},    {71, 44, 122},  {59, 81, 139},
                                  {44, 113, 142}, {33, 144, 141}, {39, 173, 129},
                                  {92, 200, 99},  {170, 220, 50}, {253, 231, 37}};

void colour(float t, uint8_t rgb[3]) {  // t in [0, 1]
    const float x = std::min(std::max(t, 0.0f), 1.0f) * 8.0f;
    const int i = std::min(static_cast<int>(x), 7);
    const float f = x - static_cast<float>(i);
    for (int c = 0; c < 3; ++c)
        rgb[c] = static_cast<uint8_t>(std::lround(kStops[i][c] + f * (kStops[i + 1][c] - kStops[i][c])));
}

}  // namespace

std::vector<uint8_t> image_pixels(const float* image) {
    float top = 0.0f;
    for (uint32_t i = 0; i < kImageSide * kImageSide; ++i) top = std::max(top, image[i]);
    const float log_top = std::log1p(top);

    std::vector<uint8_t> px(size_t{kPictureSide} * kPictureSide * 3, 0);
    for (uint32_t r = 0; r < kImageSide; ++r) {
        for (uint32_t q = 0; q < kImageSide; ++q) {
            const float count = image[r * kImageSide + q];
            uint8_t rgb[3] = {0, 0, 0};  // empty cell
            if (count > 0.0f) colour(std::log1p(count) / log_top, rgb);
            // Amplitude row r is drawn kImageSide - 1 - r cells from the top.
            for (uint32_t y = 0; y < kCellPixels; ++y) {
                uint8_t* row = px.data() + (size_t{kImageSide - 1 - r} * kCellPixels + y) * kPictureSide * 3;
                for (uint32_t x = 0; x < kCellPixels; ++x) std::memcpy(row + (q * kCellPixels + x) * 3, rgb, 3);
            }
        }
    }
    return px;
}

bool write_image_png(const char* path, const float* image, std::string& error) {
    const std::vector<uint8_t> px = image_pixels(image);
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = kPictureSide;
    png.height = kPictureSide;
    png.format = PNG_FORMAT_RGB;
    // Speed before size: a picture per recording must keep up with a
    // stream of them (the default compression takes four times as long).
    png.flags = PNG_IMAGE_FLAG_FAST;
    if (png_image_write_to_file(&png, path, 0, px.data(), kPictureSide * 3, nullptr)) return true;
    error = png.message;
    png_image_free(&png);
    return false;
}

std::string write_picture(const std::string& png, const float* image) {
    const std::string why = write_new_file(png, [&](const char* temp, std::string& reason) {
        return write_image_png(temp, image, reason);
    });
    return why.empty() ? "" : "image not written: " + png + ": " + why;
}

}  // namespace pdcnn
