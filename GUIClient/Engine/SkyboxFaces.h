#pragma once
#include <array>

/// The sky's cube and where each face takes its picture from in the sky
/// texture: a 4 x 3 grid of cells (columns of width 1/4, rows of height 1/3,
/// v = 0 at the first pixel row), each face using its cell inset by 0.0007 on
/// every side so that no face samples its neighbour's cell.
///
/// Positions are in units of the cube's edge (-1/2 to 1/2). Faces that meet
/// on the cube meet in the picture too wherever their cells are neighbours,
/// so a picture painted from the directions of this table is seamless. The
/// asset generator paints skybox.png from it; the renderer draws it.
namespace SkyboxFaces {

constexpr float Inset = 0.0007f;

struct Corner {
    float x, y, z;
    float u, v;
};

struct Face {
    char const* name;
    std::array<Corner, 4> corners;  ///< in order round the quad
};

constexpr float L = -0.5f;
constexpr float H = 0.5f;
constexpr float RowLow = 1.0f / 3.0f + Inset;    // 0.33403
constexpr float RowHigh = 2.0f / 3.0f - Inset;   // 0.66597

constexpr std::array<Face, 6> faces = {{
    // column 2, middle row: u from x = +1/2 to x = -1/2
    {"z-", {{{H, L, L, 0.2507f, RowLow}, {L, L, L, 0.4993f, RowLow}, {L, H, L, 0.4993f, RowHigh}, {H, H, L, 0.2507f, RowHigh}}}},
    // column 1, middle row: u from z = +1/2 to z = -1/2
    {"x+", {{{H, L, H, 0.0007f, RowLow}, {H, L, L, 0.2493f, RowLow}, {H, H, L, 0.2493f, RowHigh}, {H, H, H, 0.0007f, RowHigh}}}},
    // column 4, middle row: u from x = -1/2 to x = +1/2
    {"z+", {{{L, L, H, 0.7507f, RowLow}, {H, L, H, 0.9993f, RowLow}, {H, H, H, 0.9993f, RowHigh}, {L, H, H, 0.7507f, RowHigh}}}},
    // column 3, middle row: u from z = -1/2 to z = +1/2
    {"x-", {{{L, L, L, 0.5007f, RowLow}, {L, L, H, 0.7493f, RowLow}, {L, H, H, 0.7493f, RowHigh}, {L, H, L, 0.5007f, RowHigh}}}},
    // column 2, top row: continues the z- face upwards (v from z = -1/2 to z = +1/2)
    {"y+", {{{H, H, L, 0.2507f, 0.66737f}, {L, H, L, 0.4993f, 0.66737f}, {L, H, H, 0.4993f, 0.9993f}, {H, H, H, 0.2507f, 0.9993f}}}},
    // column 2, bottom row: continues the z- face downwards (v from z = -1/2 to z = +1/2)
    {"y-", {{{H, L, L, 0.2507f, 0.33263f}, {L, L, L, 0.4993f, 0.33263f}, {L, L, H, 0.4993f, 0.0007f}, {H, L, H, 0.2507f, 0.0007f}}}},
}};

}  // namespace SkyboxFaces
