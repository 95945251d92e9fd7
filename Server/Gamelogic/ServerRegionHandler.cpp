/*
 * Keeps the game server's side of the region map. A process-wide handler tracks this server's own
 * pool entry and counts players per region of that entry. It can also count players, and
 * optionally projectiles, per cell of its first region. It keeps outgoing TCP links to servers
 * with a higher id. testConnectionToNeighbours starts asynchronous connects, each gated by a
 * per-server back-off. linkEnded takes each result and hands a connected socket to the cluster
 * login. The login callback attaches the socket to the server's entry only if stillWanted still
 * holds. The scene, network and clock can each be set, falling back to the game's scene, the
 * Network singleton and Timer.
 */
#include "Server/Gamelogic/ServerRegionHandler.h"

#include "Common/Debug/Debug.h"
#include "Common/Debug/RateLimit.h"
#include "Common/Engine/Timer.h"
#include "Common/Gamelogic/Game.h"
#include "Common/Network/Network.h"
#include "Common/Scene/SceneGraph.h"

#include <cmath>

namespace {

// Quotients beyond this are far outside any cell; kept out of the integer
// conversion (a degenerate region divides by zero).
constexpr float MaxCellQuotient = 1.0e6;

// The cell coordinate d / cellSize truncated toward zero, or false when it is
// not a usable number.
bool cellCoordinate(float d, float cellSize, long long& out) {
    // Division happens in float; a cell size of 0 from a flat region gives an infinite or NaN
    // quotient, which the check below turns away before the integer cast. Example: d 7.5 with cell
    // size 5 gives q 1.5 and out 1; d -0.5 gives q -0.1 and out 0, because truncation toward zero
    // puts a point just below min into cell 0.
    const float q = d / cellSize;
    if (!std::isfinite(q) || std::fabs(q) > MaxCellQuotient) return false;
    out = static_cast<long long>(q);
    return true;
}

}  // namespace

ServerRegionHandler* ServerRegionHandler::getInstance() {
    // Function-local static initialisation runs the lambda once, so the handler is created and
    // registered with RegionHandler before any caller gets the pointer.
    static ServerRegionHandler* instance = [] {
        auto* handler = new ServerRegionHandler();
        RegionHandler::setProgramHandler(handler);
        return handler;
    }();
    return instance;
}

ServerRegionHandler::~ServerRegionHandler() {
    // Cleared before the pool is emptied, so myself never points into an emptied pool.
    myself = nullptr;
    clearPool();
}

ControllingServer* ServerRegionHandler::AddServerToPool(unsigned int id) { return RegionHandler::AddServerToPool(id); }

void ServerRegionHandler::RemoveServerFromPool(ControllingServer* s) {
    // A null s is passed on to the base class; only our own entry is refused, with a logged error.
    if (s != nullptr && s == myself) {
        DebugLog(LogType::Error, "Trying to remove our selfs.. NOT GOOD!!!!!\n");
        return;
    }
    RegionHandler::RemoveServerFromPool(s);
}

unsigned int ServerRegionHandler::regionsControlled() const {
    return myself ? static_cast<unsigned int>(myself->regions.size()) : 0u;
}

SceneGraph* ServerRegionHandler::currentScene() const {
    // The fallback is chosen on every call, so a scene set later, or cleared with
    // setScene(nullptr), takes effect at once.
    return scene ? scene : Game::getInstance()->getCurrentScenegraph();
}

Network* ServerRegionHandler::currentNetwork() const { return network ? network : Network::getInstance(); }

void ServerRegionHandler::getPopulationForExistingRegions(std::map<unsigned int, unsigned int>& populations) const {
    // Every region of myself gets an entry of 0 before counting, so a region without players still
    // appears; a player accepted by several regions counts in each, since the inner loop does not
    // stop at the first match.
    populations.clear();
    if (!myself) return;
    for (Region const& region : myself->regions) populations[region.id] = 0;
    // A scene without a player list leaves every count at 0.
    SceneGraph::ObjectList const* players = currentScene()->getListOfType(SceneGraphType::Player);
    if (!players) return;
    for (Transform const* player : *players) {
        for (Region const& region : myself->regions)
            if (region.PointIn(player->position, 0.0f)) ++populations[region.id];
    }
}

void ServerRegionHandler::getPopulationForSingleRegion(std::vector<unsigned int>& twoCells,
                                                       std::vector<unsigned int>& threeCells) const {
    // Both vectors are resized and zeroed up front, so callers get TwoCells and ThreeCells entries
    // even when myself is null or has no region.
    twoCells.assign(TwoCells, 0u);
    threeCells.assign(ThreeCells, 0u);
    if (!myself || myself->regions.empty()) return;
    Region const& region = myself->regions.front();
    const Vector3 size = region.max - region.min;

    // Each axis is cut at halves and at thirds of the region's extent. Example: min (0,0,0), max
    // (10,10,10), object at (7,2,4): halves of 5 give x 1, y 0, z 0, so cell 1; thirds of 3.33
    // give x 2, y 0, z 1, so cell 2 + 0 + 9 = 11.
    auto count = [&](Transform const* object) {
        const Vector3 d = object->position - region.min;
        long long x, y, z;
        if (cellCoordinate(d.x, size.x * 0.5f, x) && cellCoordinate(d.y, size.y * 0.5f, y) &&
            cellCoordinate(d.z, size.z * 0.5f, z)) {
            const long long index = x + 2 * y + 4 * z;
            if (index >= 0 && index < static_cast<long long>(TwoCells)) ++twoCells[static_cast<size_t>(index)];
        }
        if (cellCoordinate(d.x, size.x / 3.0f, x) && cellCoordinate(d.y, size.y / 3.0f, y) &&
            cellCoordinate(d.z, size.z / 3.0f, z)) {
            const long long index = x + 3 * y + 9 * z;
            if (index >= 0 && index < static_cast<long long>(ThreeCells)) ++threeCells[static_cast<size_t>(index)];
        }
    };

    SceneGraph* graph = currentScene();
    if (SceneGraph::ObjectList const* players = graph->getListOfType(SceneGraphType::Player))
        for (Transform const* object : *players) count(object);
    // Projectiles go through the same cell mapping only when the option is on; otherwise only
    // players count.
    if (countProjectilesInCells)
        if (SceneGraph::ObjectList const* shots = graph->getListOfType(SceneGraphType::Projectile))
            for (Transform const* object : *shots) count(object);
}

// A test clock, when set, replaces Timer::getCurrentTime for every back-off decision.
int64_t ServerRegionHandler::now() const { return clock ? clock() : Timer::getCurrentTime(); }

void ServerRegionHandler::testConnectionToNeighbours() {
    if (!myself) return;
    Network* net = currentNetwork();
    for (ControllingServer& server : servers) {
        // Skips our own entry, servers that already hold a socket, and servers whose id is not
        // above ours, so of each pair only the lower id dials.
        if (&server == myself || server.getTcpSocket() || myself->id >= server.id) continue;
        // operator[] creates the Link on first use, with a default back-off and an empty address.
        Link& link = links[server.id];
        // At most one connect per server is under way; linkEnded or the login callback clears the
        // flag.
        if (link.connecting) continue;
        if (link.host != server.host || link.port != server.port) {
            // A new address is worth a try at once.
            link.backoff.succeeded();
            link.host = server.host;
            link.port = server.port;
        }
        // The back-off only gates the attempt here; success or failure is reported to it later, in
        // linkEnded or the login callback.
        if (!link.backoff.mayTry(now())) continue;
        link.connecting = true;
        const unsigned int id = server.id;
        // The callback captures the id and the address as they were at dial time, so stillWanted
        // can tell whether the map changed meanwhile. It also captures this, so the handler must
        // outlive the connect.
        net->connectAsync(server.host, server.port,
                          [this, id, host = server.host, port = server.port](TcpSocketPtr socket,
                                                                           std::string const& error) {
                              linkEnded(id, host, port, std::move(socket), error);
                          });
    }
}

void ServerRegionHandler::linkEnded(unsigned int id, std::string const& host, std::string const& port,
                                    TcpSocketPtr socket, std::string const& error) {
    Link& link = links[id];
    // A failed connect counts against the back-off, and the log reports the wait until the next
    // allowed attempt.
    if (!socket) {
        link.connecting = false;
        link.backoff.failed(now());
        RateLimitedLog(LogType::Info, "Connection to server %s:%s failed (%s), next try in %lld ms\n", host.c_str(),
                       port.c_str(), error.c_str(), static_cast<long long>(link.backoff.nextTry() - now()));
        return;
    }
    // A socket for a server that left the pool, moved to another address or got connected
    // meanwhile is closed without counting as a failure, so the back-off is not lengthened.
    if (!stillWanted(id, host, port)) {
        link.connecting = false;
        closeTcpSocket(socket);
        return;
    }
    DebugLog(LogType::Info, "Connected to server %d %s:%s\n", static_cast<int>(id), host.c_str(), port.c_str());
    ClusterLogin* logins = currentNetwork()->getClusterLogin();
    // Without a cluster login the socket cannot log in, so it is closed and the back-off state is
    // left as it was.
    if (!logins) {
        link.connecting = false;
        closeTcpSocket(socket);
        return;
    }
    // The link stays "connecting" until the login's first steps are through;
    // only then does the server's endpoint take the connection.
    logins->logIn(std::move(socket), myself->id, LoginAcceptor::server(id),
                  "server " + std::to_string(id) + " at " + host + ":" + port,
                  [this, id, host, port](TcpSocketPtr connected, std::string const& why) -> CommEndpoint* {
                      // Every outcome of the login clears connecting, so the next pass of
                      // testConnectionToNeighbours may dial again.
                      Link& link = links[id];
                      link.connecting = false;
                      if (!connected) {
                          link.backoff.failed(now());
                          RateLimitedLog(LogType::Info, "Login at server %u %s:%s failed (%s), next try in %lld ms\n",
                                         id, host.c_str(), port.c_str(), why.c_str(),
                                         static_cast<long long>(link.backoff.nextTry() - now()));
                          return nullptr;
                      }
                      // A login that finished for a link no longer wanted returns null without
                      // touching the back-off, so no endpoint takes the connection.
                      if (!stillWanted(id, host, port)) return nullptr;
                      // Only a completed login resets the back-off, so a server that accepts TCP
                      // but fails logins keeps backing off.
                      link.backoff.succeeded();
                      // stillWanted just returned true for this id, which needs a non-null entry,
                      // so server is non-null here.
                      ControllingServer* server = getControllingServer(id);
                      server->setTcpSocket(std::move(connected));
                      return server;
                  });
}

bool ServerRegionHandler::stillWanted(unsigned int id, std::string const& host, std::string const& port) {
    // The map may have moved on while connecting: only a link to the same
    // server at the same address that is still missing is kept.
    ControllingServer* server = getControllingServer(id);
    return server && server != myself && !server->getTcpSocket() && server->host == host && server->port == port;
}

Vector3 ServerRegionHandler::centerOfFirstRegion() const {
    if (!myself || myself->regions.empty()) return Vector3(0.0f, 0.0f, 0.0f);
    Region const& region = myself->regions.front();
    // Example: min (0,0,0) and max (10,4,2) give the centre (5,2,1).
    return region.min + (region.max - region.min) * 0.5f;
}
