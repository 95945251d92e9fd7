/*
 * Turns about the camera's axes are multiplied into a pending quaternion, and are applied to
 * forward, up and orientation only in applyRotation. Several turns in one frame therefore all use
 * the axes from the start of that frame.
 */
#include "GUIClient/Gamelogic/Camera.h"

#include <GL/glu.h>

void Camera::turn(float angle, Vector3 axis) {
    Quaternion step = Quaternion::FromAxisAngle(angle, axis);
    step.normalise();
    rotation = rotation * step;
    rotation.normalise();
}

void Camera::yaw(float angle) { turn(angle, up); }

void Camera::pitch(float angle) {
    Vector3 axis = forward.crossProduct(up);
    axis.normalise();
    turn(angle, axis);
}

void Camera::roll(float angle) { turn(angle, forward); }

void Camera::applyRotation() {
    forward = rotation.rotate(forward);
    up = rotation.rotate(up);
    orientation = rotation * orientation;
    // Reset to identity so the next frame starts collecting from nothing.
    rotation = Quaternion();
}

Vector3 Camera::setCamera() {
    applyRotation();
    const Vector3 centre = position + forward;
    gluLookAt(position.x, position.y, position.z, centre.x, centre.y, centre.z, up.x, up.y, up.z);
    return position;
}
