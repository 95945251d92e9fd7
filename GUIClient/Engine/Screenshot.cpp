/*
 * Captures the frame just drawn and stores it as a PNG. save reads the back buffer into a tightly
 * packed RGB vector and picks an unused file name with nextName. writePng then writes the image
 * through libpng, reversing the row order. On any failure the partly written file is removed, and
 * save returns an empty name.
 */
#include "GUIClient/Engine/Screenshot.h"

#include "Common/Engine/Timer.h"

#include <GL/gl.h>
#include <png.h>

#include <cstdio>
#include <memory>

#include <unistd.h>

namespace Screenshot {

namespace {
// libpng reports a write error by jumping back to the setjmp: nothing here
// is used after such a jump but the return value.
bool writeImage(png_structp png, png_infop info, std::FILE* file, int width, int height,
                std::vector<uint8_t> const& rgb) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const size_t stride = static_cast<size_t>(width) * 3;
    // OpenGL's rows run from the bottom up, so the last row in the buffer is written first: at a
    // height of 600, row 599 goes out first and row 0 goes out last.
    for (int row = height - 1; row >= 0; --row)
        png_write_row(png, const_cast<png_bytep>(rgb.data() + static_cast<size_t>(row) * stride));
    png_write_end(png, nullptr);
    return true;
}
}  // namespace

bool writePng(std::string const& path, int width, int height, std::vector<uint8_t> const& rgb) {
    // An 800 x 600 image must come with exactly 1,440,000 bytes.
    if (width <= 0 || height <= 0 || rgb.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 3)
        return false;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = png && info && writeImage(png, info, file, width, height, rgb);
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    // A failed close, where buffered data could not be flushed, also counts as a failed write.
    if (std::fclose(file) != 0) ok = false;
    if (!ok) std::remove(path.c_str());
    return ok;
}

std::string nextName() {
    const std::string stem = "veltra-" + std::to_string(Timer::getCurrentTime());
    std::string name = stem + ".png";
    for (int n = 1; ::access(name.c_str(), F_OK) == 0 && n < 1000; ++n) name = stem + "-" + std::to_string(n) + ".png";
    return name;
}

std::string save(int width, int height) {
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    // An alignment of 1 packs rows at exactly width * 3 bytes, which matches the vector's size. At
    // the default of 4, a width of 801 would pad each 2403-byte row to 2404.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
    const std::string name = nextName();
    return writePng(name, width, height, rgb) ? name : std::string();
}

}  // namespace Screenshot
