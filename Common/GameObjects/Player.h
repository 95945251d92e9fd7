#pragma once
#include "Common/Collision/CollisionObject.h"
#include "Common/GameObjects/Team.h"
#include "Common/Network/CommEndpoint.h"

#include <cstdint>
#include <string>

/// The thruster and command bits of a ClientUpdate, acting for one frame.
namespace Boosters {
constexpr uint32_t Forward = 0x1;     ///< +1 along local z (the firing direction)
constexpr uint32_t Backward = 0x2;    ///< -1 along local z
constexpr uint32_t Left = 0x4;        ///< -1 along local x
constexpr uint32_t Right = 0x8;       ///< +1 along local x
constexpr uint32_t Up = 0x10;         ///< +1 along local y
constexpr uint32_t Down = 0x20;       ///< -1 along local y
constexpr uint32_t Die = 0x10000000;  ///< die now
constexpr uint32_t Brake = 0x20000000;
constexpr uint32_t Fire = 0x40000000;
}  // namespace Boosters

/// A player's ship, and at the same time the endpoint of the client that
/// controls it, so the two are created, handed over and deleted together.
///
/// The server runs the rules on the players it controls: thrust, brake and
/// top speed, firing, damage and death. The client only shows what it is sent.
/// Fields marked (server) are unused in the client.
///
/// Note: both bases have a `type` (scene category and endpoint role); name the
/// base (Transform::type, CommEndpoint::type) or use getType().
class Player : public CollisionObject, public CommEndpoint {
public:
    static constexpr float CollisionRadius = 4.0f;
    static constexpr float FullHealth = 100.0f;
    static constexpr float HitDamage = -42.42f;     ///< added to health per hit
    static constexpr float TopSpeed = 50.0f;        ///< units per second
    static constexpr float BrakeRate = 10.0f;       ///< units per second, per second
    static constexpr float ShotInterval = 0.5f;     ///< seconds between shots, at least
    static constexpr float ShotSpeed = 100.0f;      ///< relative to the ship, forward
    static constexpr float SilenceLimitSeconds = 15.0f;

    /// Server: the player is respawned at once (full health, at the centre of
    /// this server's region). Client: health as given.
    Player(unsigned int high, unsigned int low, Team::Team team, float health);
    Player(unsigned long long id, Team::Team team, float health);
    /// Tells the network layer the endpoint is going away.
    ~Player() override;

    /// Server: full health, at rest, unturned, at the centre of this server's
    /// first region. Does not revive a dead player (isDead stays).
    void respawn();

    /// (server) Marks the player dead, stops it and hands it to the coordinator
    /// once the endpoint is complete. Dying twice does nothing.
    void justDied();

    /// (server) Applies one frame of the booster bits: thrust, die, brake,
    /// top speed, firing; then consumes the bits. Dead players are ignored.
    void applyBoosters(float dt);

    void realUpdate(float dt) override;
    /// Drawn by the installed WorldDrawHooks (nothing outside the graphical client).
    void realDraw() override;

    /// (server) A projectile fired by someone else takes 42.42 health.
    void collisionResponse(CollisionObject* other) override;

    void addScore();
    void subScore() { --score; }

    /// Client: the velocity measured between the two newest samples.
    Vector3 getEstimatedVelocity() const { return getPredictor().velocities[0]; }
    /// Client: a sample of this player (newUpdateMessage).
    bool updateInfo(uint32_t timestamp, Vector3 const& position, Quaternion const& orientation, bool reset) {
        return newUpdateMessage(timestamp, position, orientation, reset);
    }

    /// Whether the client endpoint can be sent to: UDP address and TCP connection.
    bool endpointComplete() const;

    std::string name;
    Team::Team team;
    int32_t score = 0;
    float health;
    uint32_t boosters = 0;       ///< (server) bits of the latest ClientUpdate
    float shotTimer = 0.0f;      ///< (server) seconds since the last shot
    bool transferSent = false;   ///< (server) the coordinator has this dead player
    bool isDead = false;         ///< (server) died; the respawn has not arrived
    float silenceTimer = 0.0f;   ///< seconds since the last sample (replicas, client)
    /// (server) Synced time of the newest control applied here; valid once
    /// controlApplied is set.
    uint32_t lastControlSynced = 0;
    bool controlApplied = false;     ///< (server) a control was applied here since control arrived
    bool awaitingFirstControl = false;  ///< (server) control arrived by hand-over; no control applied yet
    bool shipDueOnFirstControl = false;  ///< (server) taken over on a watcher's connection: send the ship on its first control

protected:
    bool followsPrediction() const override;
    void onSampleReceived() override { silenceTimer = 0.0f; }

private:
    bool transferReported = false;  ///< this death's hand-off has been reported

    /// The program's part of construction.
    void init();
    /// Reports `message` (with the id) and hands the dead player to the coordinator.
    void sendToCoordinator(char const* message);
    /// Queues the player's removal once nothing was heard of it for too long.
    void checkSilence();
};
