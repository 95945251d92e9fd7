#pragma once
#include "Common/Math/Quaternion.h"
#include "Common/Math/Vector3.h"

#include <cstdint>

class NetworkObject;

/// Dead reckoning of one networked object from its samples (synced-time
/// stamped positions and orientations): extrapolates with the velocity
/// measured between the two newest samples, blends out the error of the old
/// prediction over half a second, snaps when the error exceeds 10 units,
/// turns towards the newest orientation, and declares the object gone after
/// 15 seconds without a sample. Fixed-size state; allocates nothing.
class PredictionManager {
public:
    /// Position error (units) beyond which a sample is shown as a jump.
    static constexpr float SnapDistance = 10.0f;
    /// Seconds over which a smaller error is blended out.
    static constexpr float BlendSeconds = 0.5f;
    /// Seconds without a sample after which the object is removed.
    static constexpr float SilenceLimitSeconds = 15.0f;
    /// Per-second rate of the orientation slerp: at 30 frames a second each
    /// frame closes half the remaining angle.
    static constexpr float TurnRate = 15.0f;

    PredictionManager() = default;

    /// A sample's age beyond which it is not carried further forward.
    static constexpr float MaxSampleAgeSeconds = 0.5f;
    /// How far a sample stamped after the receiver's instant (clocks a few
    /// milliseconds apart) is carried back at most.
    static constexpr float MaxSampleLeadSeconds = 0.1f;

    /// Takes a sample stamped with synced time (ms). reset starts the history
    /// afresh (the sample that creates the object). Samples with a non-finite
    /// component are reported and ignored (returns false): one NaN from a peer
    /// would otherwise stick to the prediction for good.
    ///
    /// `ageSeconds`: how long ago (synced time) the sample was taken. The
    /// object has moved on since at the velocity measured; the correction
    /// aims at where it is now, not where it was (at most
    /// MaxSampleAgeSeconds ahead; a negative age carries it back, at most
    /// MaxSampleLeadSeconds).
    bool addSample(uint32_t timestamp, Vector3 const& position, Quaternion const& orientation,
                   bool reset, float ageSeconds = 0.0f);

    /// Where the newest sample puts the object at the moment it was taken in:
    /// the blend's start plus the correction it makes.
    Vector3 correctedPosition() const { return blendStart + positionError; }

    /// Where the newest sample alone puts the object now: the sample carried
    /// forward by its age, then on at the measured velocity. What the
    /// receiver knows of the object, without the blend that hides corrections.
    Vector3 believedPosition() const { return believed; }

    /// Whether a sample stamped `timestamp` is older than the newest one taken,
    /// in the synced clock's wrapping arithmetic: a stamp up to 2^31 - 1 ms
    /// after the newest counts as later, also across the wrap.
    bool isOlderThanNewest(uint32_t timestamp) const { return syncedTimeBefore(timestamp, timestamps[0]); }
    /// `a` lies before `b` on the wrapping 32-bit synced clock.
    static bool syncedTimeBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

    /// Advances the prediction by dt seconds.
    void updatePrediction(float dt);

    /// Shows the prediction on the object and counts silence; after more than
    /// 15 s without a sample the object (unless its id is 0) is queued for removal.
    void realUpdate(NetworkObject* object, float dt);

    float timeSinceSample = 0.0f;
    Vector3 velocities[2];
    Vector3 currentVelocity;
    Vector3 velocityChange;
    Vector3 predictedPosition;
    Vector3 positionError;
    Vector3 blendStart;
    float blendTime = 0.0f;
    Quaternion predictedOrientation;
    Quaternion angularDelta;
    uint32_t timestamps[3] = {0, 0, 0};
    Vector3 positions[3];
    Quaternion orientations[3];

private:
    Vector3 believed;
};
