#pragma once
#include "Common/Math/Vector3.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

/// Translucent boxes of the world's regions, coloured by the server that
/// controls each, with the server's id written at each box. The colours are
/// the report's region maps' (matplotlib's "tab10", by server id modulo 10),
/// so a box in the view and a box in a figure of the same run look alike.
namespace RegionBoxes {

/// The id of a server the client was not told.
constexpr uint32_t UnknownServer = 0xffffffffu;

struct Box {
    Vector3 min;
    Vector3 max;
    uint32_t serverId = 0;
};

struct Rgb {
    float r, g, b;
    bool operator==(Rgb const& o) const { return r == o.r && g == o.g && b == o.b; }
};

/// The colour of server `serverId`'s boxes and label (grey for UnknownServer).
Rgb colourOf(uint32_t serverId);

/// A server id written at a point of the window: pixels from the top left.
struct Label {
    float x, y;
    uint32_t serverId;
};

/// Draws the boxes in world coordinates with the current matrices:
/// translucent faces (they do not hide what is behind them, nor write depth)
/// and opaque edges. Leaves the GL state as it found it.
void draw(std::vector<Box> const& boxes);

/// Where each box's id goes on a `width` x `height` window under the current
/// matrices: the box's centre, or the point of the box nearest `eye` when
/// the centre is behind the camera; boxes wholly behind the camera get none.
/// Call in the same pass as draw(); write them with drawLabels in the
/// head-up display's pass.
std::vector<Label> labels(std::vector<Box> const& boxes, Vector3 const& eye, int width, int height);

/// Writes "server <id>" ("server ?" if unknown) at each label in its
/// server's colour with `writeText(text, x, y)` (top-left coordinates).
void drawLabels(std::vector<Label> const& labels,
                std::function<void(std::string const&, float, float)> const& writeText);

}  // namespace RegionBoxes
