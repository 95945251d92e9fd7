#pragma once
#include "Common/Math/Vector3.h"
#include "Common/Network/OutgoingConnector.h"
#include "Common/Region/RegionHandler.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class Network;
class SceneGraph;

/// The game server's view of the region map: the pool of known servers, which
/// entry is this server (`myself`), the player populations of the load report,
/// and the TCP links to the other servers (the lower id connects).
///
/// The program uses getInstance(); tests may build their own. Main thread only.
class ServerRegionHandler : public RegionHandler {
public:
    /// The process's handler; created on first use, installed as the program's
    /// region handler, never destroyed.
    static ServerRegionHandler* getInstance();

    ServerRegionHandler() = default;
    ~ServerRegionHandler() override;

    ControllingServer* AddServerToPool(unsigned int id) override;
    /// Our own entry is never removed: `myself` would dangle.
    void RemoveServerFromPool(ControllingServer* s) override;

    /// Regions `myself` controls; 0 without `myself`.
    unsigned int regionsControlled() const;

    /// Players (replicas included) per region of `myself`, by region id. A
    /// player in no region counts nowhere.
    void getPopulationForExistingRegions(std::map<unsigned int, unsigned int>& populations) const;
    /// Players, and projectiles when countProjectilesInCells, per cell of the
    /// first region of `myself` cut 2x2x2 (cell ix + 2iy + 4iz) and 3x3x3
    /// (cell ix + 3iy + 9iz). Only the combined index is bounded: objects on a
    /// max face or just outside may land in another cell or be dropped.
    void getPopulationForSingleRegion(std::vector<unsigned int>& twoCells,
                                      std::vector<unsigned int>& threeCells) const;

    /// Starts connecting to every pool server with a higher id than ours that
    /// has no TCP connection and no connect under way, unless its back-off
    /// still runs; logs in there once connected (in a later dispatch). Never
    /// waits on the network.
    void testConnectionToNeighbours();
    /// The back-off of the link to server `id` (created on first use).
    ConnectBackoff& backoffOf(unsigned int id) { return links[id].backoff; }
    /// Milliseconds of the clock the back-offs run on; tests set their own.
    std::function<int64_t()> clock;

    /// Centre of the first region of `myself`; the origin while it has none.
    Vector3 centerOfFirstRegion() const;

    /// The facade connections go through (not owned); null: Network::getInstance().
    void setNetwork(Network* value) { network = value; }
    /// The scene the populations count (not owned); null: the game's current one.
    void setScene(SceneGraph* value) { scene = value; }

    /// This server's own entry; set once at start-up.
    ControllingServer* myself = nullptr;
    /// Projectiles count in the single-region cuts (option collide-all).
    bool countProjectilesInCells = false;

private:
    /// The state of the link to one higher-id server.
    struct Link {
        ConnectBackoff backoff;
        bool connecting = false;
        std::string host;  ///< the address the back-off belongs to
        std::string port;
    };

    SceneGraph* currentScene() const;
    Network* currentNetwork() const;
    int64_t now() const;
    void linkEnded(unsigned int id, std::string const& host, std::string const& port, TcpSocketPtr socket,
                   std::string const& error);
    /// Whether a link to server `id` at host:port is still missing and wanted.
    bool stillWanted(unsigned int id, std::string const& host, std::string const& port);

    std::map<unsigned int, Link> links;

    Network* network = nullptr;
    SceneGraph* scene = nullptr;
};
