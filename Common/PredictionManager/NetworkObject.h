#pragma once
#include "Common/PredictionManager/InterestHook.h"
#include "Common/PredictionManager/PredictionManager.h"
#include "Common/PredictionManager/ReplicaHook.h"
#include "Common/Scene/Transform.h"

#include <cstdint>
#include <memory>

/// A scene object whose state travels between programs. The server moves the
/// objects it controls by their velocity and shows replicas (objects another
/// server controls) by prediction; the client shows every networked object by
/// prediction (its variants of the game objects say so via followsPrediction).
class NetworkObject : public Transform {
public:
    NetworkObject(unsigned int high, unsigned int low);
    explicit NetworkObject(unsigned long long id);
    ~NetworkObject() override;

    NetworkObject* asNetworkObject() override { return this; }

    /// Nothing to set up; kept for symmetry with the game objects.
    void init() {}

    bool isReplica() const override { return replica; }
    void setIsReplica(bool value) { replica = value; }

    /// Prediction; then the replica hook; then either the prediction is shown
    /// (followsPrediction) or the object moves by its velocity; last the
    /// interest hook.
    void realUpdate(float dt) override;

    /// A sample from the network: the predictor takes it and the object has
    /// heard from its controller (onSampleReceived). Returns false when the
    /// sample was unusable and dropped (the silence goes on counting).
    /// `ageSeconds`: PredictionManager::addSample.
    bool newUpdateMessage(uint32_t timestamp, Vector3 const& position,
                          Quaternion const& orientation, bool reset, float ageSeconds = 0.0f);

    PredictionManager& getPredictor() { return predictor; }
    PredictionManager const& getPredictor() const { return predictor; }
    /// The replica manager, or null when none is installed.
    ReplicaHook* getReplicaHook() const { return replicaHook.get(); }
    void setReplicaHook(std::unique_ptr<ReplicaHook> hook) { replicaHook = std::move(hook); }

    /// Every networked object constructed after this call gets a hook made by
    /// `factory` (the server installs its replica manager here). Empty: none.
    static void setReplicaHookFactory(ReplicaHookFactory factory);
    /// Told of every networked object after each of its updates (not owned;
    /// null: nobody).
    static void setInterestHook(InterestHook* hook);
    static InterestHook* getInterestHook();

protected:
    /// Whether the object shows the predictor's output instead of moving by
    /// its own velocity. Server: replicas only.
    virtual bool followsPrediction() const { return replica; }
    /// Called for every usable sample received from the network.
    virtual void onSampleReceived() {}

private:
    bool replica = false;
    std::unique_ptr<ReplicaHook> replicaHook;
    PredictionManager predictor;
};
