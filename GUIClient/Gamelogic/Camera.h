#pragma once
#include "Common/Math/Quaternion.h"
#include "Common/Math/Vector3.h"

/// The view, and the orientation that steers the player's ship. Turns about
/// the camera's own axes are collected during a frame and applied once, by
/// setCamera, in the render step: until then getOrientation() still gives the
/// previous frame's orientation. Main thread only.
class Camera {
public:
    void setPosition(Vector3 const& value) { position = value; }
    void setOrientation(Quaternion const& value) { orientation = value; }
    Quaternion* getOrientation() { return &orientation; }

    /// Turns (radians) about the current up axis, the axis forward x up, and
    /// the forward axis; collected until the next setCamera.
    void yaw(float angle);
    void pitch(float angle);
    void roll(float angle);

    /// Applies the collected rotation to forward, up and orientation and
    /// clears it. The part of setCamera that needs no GL.
    void applyRotation();
    /// applyRotation, then the look-at view from position along forward with
    /// up. Returns the position.
    Vector3 setCamera();

    Quaternion rotation;     ///< collected since the last setCamera
    Quaternion orientation;  ///< accumulated; sent as the ship's orientation
    Vector3 position{0.0f, 0.0f, 0.0f};
    Vector3 up{0.0f, 1.0f, 0.0f};
    Vector3 forward{0.0f, 0.0f, 1.0f};

private:
    void turn(float angle, Vector3 axis);
};
