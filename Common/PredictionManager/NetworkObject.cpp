/*
 * Keeps the replica-hook factory and the interest hook in statics shared by every networked
 * object, gives each object its replica hook when it is built, and runs each frame in a fixed
 * order: prediction, replica hook, movement, then interest hook.
 */
#include "Common/PredictionManager/NetworkObject.h"

namespace {
// A function-local static is built on first call, so a factory set during another file's static
// initialisation does not depend on initialisation order.
ReplicaHookFactory& hookFactory() {
    static ReplicaHookFactory factory;
    return factory;
}

// Returns a reference so that setInterestHook can assign through the same function.
InterestHook*& interestHook() {
    static InterestHook* hook = nullptr;
    return hook;
}
}  // namespace

// high becomes the upper 32 bits and low the lower: high 1, low 2 gives id 0x100000002.
NetworkObject::NetworkObject(unsigned int high, unsigned int low)
    : NetworkObject((static_cast<unsigned long long>(high) << 32) | low) {}

NetworkObject::NetworkObject(unsigned long long id_) : Transform(id_) {
    // Calling an empty std::function would throw bad_function_call, so the test leaves replicaHook
    // null when no factory is set.
    if (hookFactory()) replicaHook = hookFactory()(*this);
}

NetworkObject::~NetworkObject() = default;

void NetworkObject::setReplicaHookFactory(ReplicaHookFactory factory) {
    hookFactory() = std::move(factory);
}

void NetworkObject::setInterestHook(InterestHook* hook) { interestHook() = hook; }

InterestHook* NetworkObject::getInterestHook() { return interestHook(); }

void NetworkObject::realUpdate(float dt) {
    // Runs before the move, so the predictedPosition that predictor.realUpdate copies onto the
    // object already includes this frame's dt.
    predictor.updatePrediction(dt);
    if (replicaHook) replicaHook->update(this, dt);
    if (followsPrediction())
        predictor.realUpdate(this, dt);
    else
        Transform::realUpdate(dt);
    // Runs last, so the hook sees the position after this frame's move.
    if (InterestHook* hook = interestHook()) hook->update(this);
}

bool NetworkObject::newUpdateMessage(uint32_t timestamp, Vector3 const& position,
                                     Quaternion const& orientation, bool reset, float ageSeconds) {
    // A dropped sample skips onSampleReceived, so subclasses hear only of samples the predictor
    // kept.
    if (!predictor.addSample(timestamp, position, orientation, reset, ageSeconds)) return false;
    onSampleReceived();
    return true;
}
