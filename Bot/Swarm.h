#pragma once
#include "Bot/HeadlessPlayer.h"
#include "Bot/SwarmOptions.h"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class IoThread;
class NetworkHelper;
class SceneGraph;

/// Many headless players in one process. Each player is a whole client: a
/// world, a network facade with its own UDP socket and connections, and a
/// pilot. They share one I/O context, run by a single I/O thread, and the
/// main thread runs every player's frame in turn; there is no thread per
/// player.
///
/// A player that ends (its master closes the connection, 15 s of UDP
/// silence, its duration) is retired: its connections are closed and it
/// takes no more frames, but its parts stay until the swarm goes, since
/// handlers on the shared I/O thread may still refer to them.
class Swarm {
public:
    /// The figures of the whole swarm at one moment.
    struct Totals {
        unsigned int started = 0;   ///< players whose login was tried
        unsigned int connected = 0; ///< of those, connected to their server
        unsigned int alive = 0;     ///< connected and not ended
        unsigned int shipsKnown = 0;///< alive players that know their own ship
        std::map<std::string, unsigned int> endings;  ///< ended players by reason
        unsigned long long handOvers = 0;
        unsigned long long watches = 0;
        uint64_t bytesIn = 0;
        uint64_t bytesOut = 0;
        uint64_t datagramsIn = 0;
        unsigned long long controls = 0;
        double objectsMean = 0.0;        ///< objects each alive player knows, on average
        double longestGapMedian = 0.0;   ///< per player longest own-update gap: median, max (s)
        double longestGapMax = 0.0;
        double handOverGapMax = 0.0;     ///< longest gap near a hand-over, any player (s)
        size_t delaySamples = 0;         ///< control-to-update delays, all players pooled
        double delayP50 = 0.0;
        double delayP99 = 0.0;
    };

    explicit Swarm(SwarmOptions options);
    /// Stops the I/O thread, then lets every player go.
    ~Swarm();
    Swarm(Swarm const&) = delete;
    Swarm& operator=(Swarm const&) = delete;

    /// Starts the I/O thread. Before the first login.
    void start();
    /// Creates and logs in the next player (blocking connect); false when all
    /// are started.
    bool loginNext();
    bool allStarted() const { return members.size() >= options.players; }
    /// One frame of every live player; retires players that ended.
    void frame(float dt);
    /// Every live player's once-a-second work.
    void everySecond();
    /// Ends every live player with `reason`.
    void endAll(int status, std::string const& reason);
    /// True once every player was started and none is alive.
    bool finished() const;

    Totals totals() const;
    /// Control-to-update delays of every player since the last call.
    std::vector<double> takeFreshDelays();
    /// One "bot summary:" field list per player, in login order.
    std::vector<std::string> playerSummaries() const;
    /// "<index> at (x,y,z) master <peer>" of every alive player whose ship
    /// is known, in login order.
    std::vector<std::string> playerPlaces() const;

private:
    struct Member {
        std::unique_ptr<SceneGraph> world;
        std::unique_ptr<NetworkHelper> helper;
        std::unique_ptr<HeadlessPlayer> player;
        bool connected = false;
        bool retired = false;
    };

    void retire(Member& member);

    SwarmOptions options;
    // Declared first, destroyed last: every player's sockets live on it.
    // Run by the one I/O thread only: completions skip the shared queue.
    boost::asio::io_context io{1};
    std::vector<std::unique_ptr<Member>> members;
    unsigned int live = 0;
    // Declared last, stopped first.
    std::unique_ptr<IoThread> ioThread;
};

/// The value below which `fraction` of `values` lie (nearest rank); 0 for none.
double percentile(std::vector<double> values, double fraction);
