#pragma once
#include "Common/Math/Vector3.h"
#include "Common/Network/CommEndpoint.h"
#include "Common/Network/WatcherRegistry.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <list>
#include <memory>
#include <string>

class Network;
class Player;

/// One pending hand-over of a player's client connection (see
/// WatcherManager::playerToWatcher).
struct convert_to_watcher {
    /// Destination region, or -1 when the coordinator ordered the move.
    int regionId = -1;
    std::string host;  ///< the player's new master server
    std::string port;
    Vector3 min;       ///< the destination region's box
    Vector3 max;
    Player* player = nullptr;  ///< not owned
    /// The player's id when queued: the conversion only touches the player
    /// if the scene graph still holds it under this id.
    unsigned long long playerId = 0;
    /// The client was told its new master when the hand-over was decided;
    /// the conversion does not tell it again.
    bool clientTold = false;
};

/// The server's watchers: clients connected here without controlling a player
/// here (they watch this server's objects because their ship is near or has
/// just left). Owns the watcher endpoints. Once per tick it turns the
/// connections of players that left this server into watcher connections.
///
/// Main thread only.
class WatcherManager : public WatcherRegistry {
public:
    /// `network` owns this manager and outlives it.
    explicit WatcherManager(Network& network);
    ~WatcherManager() override;
    WatcherManager(WatcherManager const&) = delete;
    WatcherManager& operator=(WatcherManager const&) = delete;

    /// Takes `endpoint` (role Watcher) and appends it.
    void addNewWatcher(std::unique_ptr<CommEndpoint> endpoint) override;
    std::list<CommEndpoint*> watcherEndpoints() const override;

    /// Forgets and destroys the watcher; its socket is left alone (it was
    /// closed already, or a player has taken it over).
    void removeWatcher(CommEndpoint* endpoint);

    /// The first watcher on this connection, or null.
    CommEndpoint* findByTcpSocket(boost::asio::ip::tcp::socket const* socket) const;
    CommEndpoint* findByTcpSocket(TcpSocketPtr const& socket) const { return findByTcpSocket(socket.get()); }
    /// The first watcher with this qport whose TCP peer has e's address (ports
    /// are not compared); null if none or if e is null.
    CommEndpoint* findByUdpEndpoint(boost::asio::ip::udp::endpoint const* e, unsigned int qport) const;

    /// Queues the conversion of `player`'s client connection into a watcher
    /// that is told its new master is host:port. A player already queued keeps
    /// its first request.
    /// `clientTold`: the caller has queued the client's new-master message
    /// itself already.
    void playerToWatcher(Player* player, std::string host, std::string port, Vector3 min, Vector3 max,
                         int regionId, bool clientTold = false);

    /// Carries out every queued conversion, in order; once per tick.
    void convertPlayersToWatchers();

    void printWatchers() const;

    std::size_t numberOfWatchers() const override { return watchers.size(); }
    std::list<convert_to_watcher> const& pendingConversions() const { return conversions; }

private:
    void convert(convert_to_watcher const& entry);

    Network& network;
    std::list<convert_to_watcher> conversions;
    std::list<std::unique_ptr<CommEndpoint>> watchers;
};
