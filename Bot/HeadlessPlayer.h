#pragma once
#include "Bot/HandOverFigures.h"
#include "Bot/Pilot.h"
#include "Bot/UpdateGaps.h"
#include "ClientCommon/Network/ClientObserver.h"
#include "Common/Math/Quaternion.h"
#include "Common/Network/DefaultPorts.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class NetworkHelper;
class SceneGraph;
class Transform;

/// One player without a window: the client's networking (NetworkHelper and
/// its dispatcher, unchanged) and world model, with a scripted pilot steering
/// from the player's own predicted ship. Veltra_bot runs one on the process's
/// world; Veltra_swarm runs many, each on a world and a network of its own.
///
/// Main thread only, except end() and ended(), which the I/O thread may call
/// (silence, a closed master connection).
class HeadlessPlayer : public ClientObserver {
public:
    /// Seconds of control input gathered before one ClientUpdate goes out.
    static constexpr float ControlInterval = 0.05f;
    /// Controls remembered while waiting for the master to show them in an
    /// update of the ship; older ones are forgotten.
    static constexpr size_t MaxPendingControls = 64;
    /// Seconds between two updates of every object the player knows besides
    /// its own ship (see SceneGraph::catchUp).
    static constexpr float CatchUpInterval = 0.5f;
    /// Control-to-update delays kept for the percentiles.
    static constexpr size_t MaxDelaySamples = 4096;

    struct Settings {
        std::string host = "127.0.0.1";
        std::string port = std::to_string(DefaultPorts::Server);
        std::string name = "Unnamed Client";
        Pilot::Config pilot;
        uint32_t seed = 1;
        std::string team = "any";  ///< the team the player expects to join; only reported
        double duration = 0.0;     ///< seconds of play; 0: until the network ends the player
        /// Say where each newly described player is (a swarm keeps quiet:
        /// that is every player to every player).
        bool reportDescribedPlayers = true;
    };

    /// `helper` (not owned) outlives the player, which plays in the helper's
    /// world.
    HeadlessPlayer(Settings settings, NetworkHelper& helper);
    HeadlessPlayer(HeadlessPlayer const&) = delete;
    HeadlessPlayer& operator=(HeadlessPlayer const&) = delete;

    /// Starts connecting; the login follows once the server takes the
    /// connection, and a server that cannot be reached ends the player
    /// ("could not connect") in a later frame. Never waits. False, with the
    /// reason as the ending, when the attempt cannot even start.
    bool connect();
    /// The first server took the connection.
    bool hasConnected() const { return !master.empty(); }
    /// One frame of `dt` seconds: dispatch, steer, predict, remove, flush.
    void frame(float dt);
    /// Once a second: close distant watch connections, punch holes, ping.
    void everySecond();

    /// Ends the player; the first reason given wins. Any thread.
    void end(int status, std::string const& reason);
    bool ended() const { return isEnded.load(std::memory_order_acquire); }
    int exitStatus() const;
    /// The ending's reason, or `fallback` while the player goes on.
    std::string exitReason(std::string const& fallback = "stopped") const;
    /// Called once, on the thread that ends the player.
    void setOnEnd(std::function<void()> callback) { onEnd = std::move(callback); }

    /// The summary line's fields after "bot summary: " (no newline).
    /// `cpuText` is the CPU figure to report, e.g. "0.42s (1.4%)".
    std::string summaryFields(std::string const& cpuText, std::string const& reason) const;
    /// "(x,y,z) master <peer>": where the own ship is and which server is its
    /// master; empty before the ship arrived.
    std::string whereText() const;

    // ClientObserver
    void onConnected(std::string const& peer) override;
    void onWelcome(uint64_t playerId, uint32_t qport) override;
    void onMasterChanged(std::string const& peer) override;
    void onWatchConnected(std::string const& peer) override;
    void onWatchClosed(std::string const& peer) override;
    void onOwnShipSample(CommEndpoint const* source, Vector3 const& predictedBefore,
                         Vector3 const& predictedAfter) override;
    void onPlayerDescribed(uint64_t id, std::string const& name, Vector3 const& position) override;

    NetworkHelper& getHelper() const { return helper; }
    /// The own ship, or null before it arrived.
    Transform* ownShip() const;
    size_t objectsKnown() const;

    unsigned int handOvers() const { return handOverCount; }
    unsigned int watchesOpened() const { return watchOpened; }
    UpdateGaps const& updateGaps() const { return gaps; }
    unsigned long long framesRun() const { return frames; }
    unsigned long long controlsSent() const { return updatesSent; }
    double secondsPlayed() const { return playedSeconds; }
    bool shipKnown() const { return shipSeen; }
    /// Seconds from a control leaving to the first update of the own ship
    /// that shows its orientation, as seen at the next frame's dispatch.
    std::vector<double> const& controlDelays() const { return delays; }
    /// The delays measured since the last call (at most MaxDelaySamples).
    std::vector<double> takeFreshDelays();

    /// Seconds on the steady clock: what gaps and delays are measured with.
    static double steadySeconds();

private:
    struct SentControl {
        double at;
        Quaternion orientation;
    };

    void noteControlSent(Quaternion const& orientation, double now);
    void noteOwnSample(Quaternion const& orientation, double now);
    std::string teamText() const;

    Settings settings;
    NetworkHelper& helper;
    SceneGraph& world;
    Pilot pilot;

    std::atomic<bool> isEnded{false};
    mutable std::mutex endMutex;
    int endStatus = 0;
    std::string endReason;
    std::function<void()> onEnd;

    unsigned int handOverCount = 0;
    unsigned int watchOpened = 0;
    std::string master;
    UpdateGaps gaps;
    HandOverFigures figures;
    /// The new master gets the controls at once, not at the next interval.
    bool controlsDue = false;
    float controlTimer = 0.0f;
    float catchUpTimer = 0.0f;
    double playedSeconds = 0.0;
    unsigned long long frames = 0;
    unsigned long long updatesSent = 0;
    bool shipSeen = false;
    std::deque<SentControl> pendingControls;
    std::vector<double> delays;
    size_t delayCursor = 0;  ///< next slot to overwrite once `delays` is full
    std::vector<double> freshDelays;
};
