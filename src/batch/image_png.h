// The amplitude-time image as a picture for people: a PNG in which each
// cell is a square of kCellPixels, amplitude increasing upward, time to the
// right, and counts on a logarithmic colour scale (empty cells black).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "network.h"

namespace pdcnn {

constexpr uint32_t kCellPixels = 5;
constexpr uint32_t kPictureSide = kImageSide * kCellPixels;  // 500

// RGB pixels [kPictureSide rows, top first][kPictureSide][3] of the image
// [100 amplitude rows, row 0 the smallest][100 time columns].
std::vector<uint8_t> image_pixels(const float* image);

// Writes image_pixels(image) as an 8-bit RGB PNG (libpng). False with the
// library's reason in error when the file cannot be written.
bool write_image_png(const char* path, const float* image, std::string& error);

// The picture of image [100][100] at png, written whole and never over
// another file (write_new_file): empty, or "image not written: PNG: why".
// Two recordings of the same content (a station names pictures by content)
// may be drawn to one png at once, by two threads or two processes: the
// second finds the same picture there, which is no error.
std::string write_picture(const std::string& png, const float* image);

}  // namespace pdcnn
