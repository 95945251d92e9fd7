#pragma once
#include "Common/Math/Vector3.h"

#include <string>

/// The sky: the inside of a cube as large as the far clipping distance,
/// centred on the eye, textured from one picture (see SkyboxFaces.h).
class VT_Skybox {
public:
    /// Precaches the texture.
    explicit VT_Skybox(std::string name);
    /// Draws the six inner faces around `centre`, with an edge of `edge`
    /// (the window's far clipping distance), unlit and opaque.
    void draw(Vector3 const& centre, float edge) const;

    std::string const& getName() const { return name; }

private:
    std::string name;
};
