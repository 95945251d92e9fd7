#pragma once
// An RGB picture read back from a PNG, for the tests that look at what a
// window showed (the client's F12 screenshots). Link PNG::PNG.
#include <png.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct Picture {
    unsigned width = 0, height = 0;
    std::vector<uint8_t> rgb;
    uint8_t const* at(unsigned x, unsigned y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

/// The picture in `path`, or nothing if it cannot be read as a PNG.
inline std::optional<Picture> readPng(std::string const& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
    image.format = PNG_FORMAT_RGB;
    Picture picture;
    picture.width = image.width;
    picture.height = image.height;
    picture.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr)) return std::nullopt;
    return picture;
}

}  // namespace testsupport
