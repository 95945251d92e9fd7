#pragma once
#include <cstdint>
#include <string>
#include <vector>

/// F12's picture of the current frame, as a PNG in the working directory.
namespace Screenshot {

/// Writes `rgb` (width * height pixels of 3 bytes, rows from the bottom up,
/// as OpenGL reads them) as an 8-bit RGB PNG with the top row first. False,
/// with nothing left behind, when the file cannot be written.
bool writePng(std::string const& path, int width, int height, std::vector<uint8_t> const& rgb);

/// "veltra-<wall-clock ms>.png", or with "-<n>" added while such a file exists.
std::string nextName();

/// Reads the frame just drawn (back buffer) and writes it under nextName().
/// The file name, or empty when it could not be written.
std::string save(int width, int height);

}  // namespace Screenshot
