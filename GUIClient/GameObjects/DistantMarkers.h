#pragma once
#include "Common/GameObjects/Team.h"
#include "Common/Math/Vector3.h"

#include <vector>

class SceneGraph;

/// Markers for ships too far away to be seen: a fighter a few units long is
/// under a pixel at a few hundred units. Such a ship gets a bracket of fixed
/// size on the screen in its team's colour, so a crowd can be seen, and
/// flown to, from anywhere in the world.
namespace DistantMarkers {

/// A fighter's length at its drawing scale, in world units.
constexpr float FighterLength = 3.2f;
/// A ship drawn shorter than this many pixels gets a marker.
constexpr float BelowPixels = 10.0f;
/// Half the edge of a marker's square, in pixels.
constexpr float HalfSize = 7.0f;

/// How many pixels an object `size` long spans at `distance` in a view
/// `viewportHeight` pixels high with a vertical field of view of
/// `fovDegrees` (seen from the side, at the centre of the view).
float pixelsAcross(float size, float distance, int viewportHeight, float fovDegrees);

/// Whether a fighter at `distance` is small enough to need a marker.
bool wanted(float distance, int viewportHeight, float fovDegrees);

/// A marker's place on the window: pixels from the top left.
struct Marker {
    float x, y;
    Team::Team team;
};

/// The markers of every player but `ownId` in `scene` that needs one and is
/// in front of the camera at `eye`, under the current matrices of a
/// `width` x `height` window. Call in the scene's pass; draw them in the
/// head-up display's.
std::vector<Marker> find(SceneGraph& scene, long long ownId, Vector3 const& eye, int width, int height,
                         float fovDegrees);

/// Four corner brackets round each marker's point, in its team's colour,
/// in the head-up display's top-left pixel coordinates.
void draw(std::vector<Marker> const& markers);

}  // namespace DistantMarkers
