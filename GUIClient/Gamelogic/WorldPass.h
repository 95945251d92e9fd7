#pragma once
#include "Common/Math/Vector3.h"
#include "GUIClient/Engine/RegionBoxes.h"
#include "GUIClient/GameObjects/DistantMarkers.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class Camera;
class SceneGraph;

/// One frame's picture as the game and the replay draw it: the sky, the world
/// and the region boxes from the camera, then the head-up layer with the
/// markers of distant ships and the boxes' labels, under the view's own
/// lines. Holds what the world pass found for the head-up layer. Main thread,
/// with the window open.
class WorldPass {
public:
    /// Clears the frame, applies `camera`, draws the sky, `world` and
    /// `boxes` (null: none), and finds the markers of the ships other than
    /// `ownId` and the labels of the boxes. Returns the eye.
    Vector3 drawWorld(SceneGraph& world, Camera& camera, int64_t ownId, std::vector<RegionBoxes::Box> const* boxes);
    /// The head-up layer: a flat projection over the window with (0, 0) at
    /// the top left and y growing downwards, without lighting or depth test;
    /// the markers and the box labels (in `font`), then `lines` draws the
    /// view's own text. The GL state from before is restored.
    void drawOverlay(char const* font, std::function<void()> const& lines) const;

private:
    std::vector<DistantMarkers::Marker> markers;
    std::vector<RegionBoxes::Label> regionLabels;
};
