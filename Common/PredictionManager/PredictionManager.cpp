#include "Common/PredictionManager/PredictionManager.h"

#include "Common/Debug/Debug.h"
#include "Common/PredictionManager/NetworkObject.h"
#include "Common/Scene/SceneGraph.h"

#include <algorithm>
#include <cmath>

namespace {

bool finite(Vector3 const& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
bool finite(Quaternion const& q) {
    return std::isfinite(q.w) && std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z);
}

// Bounds the orientation step count: beyond it the float-to-int conversion of
// a long frame over a short sample interval would overflow.
constexpr float MaxOrientationSteps = 1 << 20;

}  // namespace

bool PredictionManager::addSample(uint32_t timestamp, Vector3 const& position,
                                  Quaternion const& orientation, bool reset, float ageSeconds) {
    if (!finite(position) || !finite(orientation)) {
        DebugPrint("Dropping prediction sample with a non-finite position or orientation\n");
        return false;
    }
    timeSinceSample = 0.0f;

    if (reset) {
        for (int i = 0; i < 3; ++i) {
            timestamps[i] = timestamp;
            positions[i] = position;
            orientations[i] = orientation;
        }
    } else {
        for (int i = 2; i > 0; --i) {
            timestamps[i] = timestamps[i - 1];
            positions[i] = positions[i - 1];
            orientations[i] = orientations[i - 1];
        }
        timestamps[0] = timestamp;
        positions[0] = position;
        orientations[0] = orientation;
    }

    if (reset) {
        predictedPosition = position;
        velocities[1] = velocities[0];
        currentVelocity = velocities[0];
    } else {
        velocities[1] = velocities[0];
        if (timestamps[0] == timestamps[1]) {
            velocities[0] = Vector3();
        } else {
            // Unsigned difference: correct across the synced clock's wrap.
            const uint32_t interval = timestamps[0] - timestamps[1];
            velocities[0] = (positions[0] - positions[1]) * (1000.0f / static_cast<float>(interval));
        }
    }
    velocityChange = velocities[0] - velocities[1];
    // Where the sample's object is by now; the history keeps the sample itself.
    const float age = std::clamp(ageSeconds, -MaxSampleLeadSeconds, MaxSampleAgeSeconds);
    const Vector3 current = positions[0] + velocities[0] * age;
    believed = current;
    positionError = current - predictedPosition;

    if (positionError.length() > SnapDistance) {
        for (int i = 0; i < 3; ++i) {
            timestamps[i] = timestamp;
            positions[i] = position;
            orientations[i] = orientation;
        }
        // The jump loses the velocity: the object waits where it was seen.
        predictedPosition = position;
        believed = position;
        velocities[0] = Vector3();
        velocities[1] = Vector3();
        positionError = Vector3();
        currentVelocity = Vector3();
        // The jump is no acceleration: carrying the change measured across it
        // would send the object off at jump speed per second.
        velocityChange = Vector3();
    }

    blendStart = predictedPosition;
    currentVelocity = velocities[0];
    blendTime = 0.0f;

    angularDelta = ~predictedOrientation * orientations[0];
    angularDelta.normalise();
    return true;
}

void PredictionManager::updatePrediction(float dt) {
    blendTime += dt;
    currentVelocity += velocityChange * dt;
    believed += currentVelocity * dt;

    if (blendTime <= BlendSeconds) {
        const Vector3 target = blendStart + positionError + currentVelocity * BlendSeconds;
        predictedPosition = Vector3::lerp(blendStart, target, blendTime / BlendSeconds);
    } else {
        predictedPosition += currentVelocity * dt;
    }

    // Equal stamps (always so right after a reset or a snap) give no interval:
    // take zero steps, so the target is the newest sample orientation itself.
    const float interval = static_cast<float>(timestamps[0] - timestamps[1]) * 0.001f;
    int steps = 0;
    if (interval > 0.0f && dt > 0.0f)
        steps = static_cast<int>(std::min(dt / interval, MaxOrientationSteps));
    const Quaternion target = angularDelta.exponentiation(steps) * orientations[0];
    // Capped at 1: a long frame reaches the target instead of overshooting it.
    const float t = std::clamp(dt * TurnRate, 0.0f, 1.0f);
    predictedOrientation = Quaternion::Slerp(predictedOrientation, target, t);
}

void PredictionManager::realUpdate(NetworkObject* object, float dt) {
    object->position = predictedPosition;
    object->orientation = predictedOrientation;
    timeSinceSample += dt;
    if (timeSinceSample > SilenceLimitSeconds && object->id != 0)
        if (SceneGraph* world = object->getWorld()) world->addToRemoveList(object);
}
