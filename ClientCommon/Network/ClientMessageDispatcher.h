#pragma once
#include "ClientCommon/Network/WatchedHost.h"
#include "Common/Math/Quaternion.h"
#include "Common/Network/MessageDispatcher.h"

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

class NetworkHelper;
class Transform;

/// The client's dispatcher: the master/watcher bookkeeping on top of the
/// shared object handling.
///
/// The master (kept by the NetworkHelper) receives the ClientUpdates and may
/// ask the client to watch a neighbouring server or to take it as its new
/// master (ConnectToNearBy). Watched servers stay connected until the own ship
/// is more than DistantServerMargin outside their box. A master swap never
/// opens a new connection when the new master is already watched.
///
/// Main thread only.
class ClientMessageDispatcher : public MessageDispatcher {
public:
    /// Units beyond a watched server's box before its connection is closed.
    static constexpr float DistantServerMargin = 120.0f;
    /// Units beyond a watched server's box within which it gets a copy of
    /// every control (a third of a second at top speed).
    static constexpr float ControlCopyMargin = 15.0f;

    /// `network` owns this dispatcher; `helper` keeps the master and outlives it.
    ClientMessageDispatcher(Network& network, boost::asio::io_context* io, NetworkHelper& helper);
    /// Closes the watch connections still open.
    ~ClientMessageDispatcher() override;

    CommEndpoint* lookUpCommEndpointUdp(boost::asio::ip::udp::endpoint const* source, uint32_t qport) override;
    CommEndpoint* lookUpCommEndpointTcp(TcpSocketPtr const& socket) override;
    /// The master's connection closing ends the client (status 0); a watched
    /// server's is ignored (its entry stays until it is closed for distance).
    bool dispatchClosedConnection(CommEndpoint* endpoint) override;
    bool dispatchWelcome(CommEndpoint* endpoint, Veltra::Welcome const* message) override;
    bool dispatchObjectInfo(CommEndpoint* endpoint, Veltra::ObjectInfo const* message) override;
    bool dispatchObjectUpdate(CommEndpoint* endpoint, Veltra::ObjectUpdate const* message) override;
    bool dispatchObjectDestroy(CommEndpoint* endpoint, Veltra::ObjectDestroy const* message) override;
    /// From the synced clock: an update is some tens of milliseconds old when
    /// it arrives, and the ship has flown on meanwhile; measured to the
    /// instant the predictions stand at (see secondsBeforeWorldInstant).
    float sampleAgeSeconds(uint32_t timestamp) const override;
    bool dispatchConnectToNearBy(CommEndpoint* endpoint, Veltra::ConnectToNearBy const* message) override;

    /// Makes `host` the master; the former master is watched from now on.
    void changeMasterTo(watched_host& host);
    /// The watched host whose TCP peer is `peer`, else the master if it is,
    /// else null.
    watched_host* isConnectedTo(boost::asio::ip::tcp::endpoint const& peer);
    /// Closes, with a watcher Logout, every watch connection whose box grown by
    /// DistantServerMargin no longer holds the own ship. Once a second.
    void disconnectFromDistantServers() override;
    /// Sends a control (heading and booster bits) to the master, and a copy
    /// to every watched server whose box grown by ControlCopyMargin holds the
    /// own ship. The server that takes the ship over keeps the newest copy
    /// and applies it the moment it takes over, so the ship is steered on
    /// without waiting for the client to hear of its new master. Nothing goes
    /// out before the master is known.
    void sendControls(Quaternion const& orientation, uint32_t bits);
    /// Sends every watched server an ObjectUpdate of the own ship (keeps their
    /// UDP path to us open) and the master a Ping. Once a second.
    void sendOutWatchUDPHolePunch() override;

    /// Newest first, except that former masters join at the end.
    std::list<watched_host> watchedHosts;

    /// Servers being connected to for a ConnectToNearBy: the connect runs on
    /// the I/O thread, and the watch (or the master change) follows when it
    /// ends, while the frames go on.
    size_t connectsPending() const { return pendingWatches.size(); }

private:
    /// A ConnectToNearBy waiting for its connection; later ones naming the
    /// same host and port join it.
    struct PendingWatch {
        std::string host;
        std::string port;
        bool newMaster = false;
        std::vector<watched_host::Box> boxes;
        int64_t serverId = -1;  ///< as the newest request named it; -1: not named
    };
    /// Notes the boxes on `existing` and makes it the master if asked.
    void joinExisting(watched_host& existing, std::vector<watched_host::Box> const& boxes, int64_t serverId,
                      bool newMaster);
    /// The connect for `key` ended: watch the server (or make it the master),
    /// or report why not.
    void finishWatch(std::string const& key, TcpSocketPtr socket, boost::asio::ip::tcp::endpoint const& server,
                     std::string const& error);

    /// The own ship, or null before it arrived.
    Transform* ownShip() const;
    /// ConnectToNearBy, ObjectInfo and ObjectDestroy come from our servers only.
    bool fromOurServer(CommEndpoint const* endpoint);

    NetworkHelper& helper;
    /// By "host:port" as the server named it.
    std::map<std::string, PendingWatch> pendingWatches;
};
