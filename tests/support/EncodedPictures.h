// Real JPEG pictures for tests, made at test time: a synthetic photograph-like
// image (gradients, edges and noise, so that its scan data has the statistics
// of a photo) written as PPM and encoded by cjpeg with the options given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace karvex::testing {

// The JPEG cjpeg writes for a `width` × `height` image drawn from `seed` with
// `cjpeg_options` (e.g. "-progressive", "-restart 1"); `grayscale` draws a
// one-component image. Pictures are cached per process. Throws
// std::runtime_error when cjpeg fails.
std::vector<std::uint8_t> EncodePicture(int width, int height, unsigned seed,
                                        const std::string& cjpeg_options, bool grayscale = false);

// The offset of the first byte of entropy-coded data of the first scan.
std::int64_t FirstScanData(const std::vector<std::uint8_t>& jpeg);

}  // namespace karvex::testing
