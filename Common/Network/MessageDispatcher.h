#pragma once
#include "Common/Network/CommEndpoint.h"
#include "Common/Network/NetworkEvent.h"
#include "Common/Network/UdpPeerIndex.h"

#include "Object.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <list>
#include <string>

class Network;
class Player;
class RegionHandler;
class SceneGraph;

/// Decides on the main thread what each received event means: finds the
/// sending peer, then calls the handler for the event or message type.
///
/// Each program derives its own dispatcher (ServerMessageDispatcher,
/// CoordinatorMessageDispatcher, ClientMessageDispatcher) and overrides the
/// handlers it needs; the base carries the behaviour the programs share, with
/// the small differences inside it read from the facade's conduct.
/// Message pointers handed to handlers belong to the event: a handler that
/// keeps data copies it. Handlers return whether the event had an effect.
///
/// Main thread only. The handlers run while the receiver holds the queue being
/// emptied, so they must not queue received events; sends only fill the send
/// queues, which the tick flushes later.
class MessageDispatcher {
public:
    /// A dispatcher with no network behind it: every shared handler does
    /// nothing. For receivers tested on their own.
    MessageDispatcher();
    /// `network` (not owned) owns this dispatcher and outlives it.
    MessageDispatcher(Network& network, boost::asio::io_context* ioService);
    virtual ~MessageDispatcher() = default;

    MessageDispatcher(MessageDispatcher const&) = delete;
    MessageDispatcher& operator=(MessageDispatcher const&) = delete;

    /// Handles one event; called by the receiver once per event. Exceptions
    /// are caught and reported by the caller.
    virtual bool dispatchEvent(NetworkEventPtr event);

    /// The known peer the event came from, or null.
    virtual CommEndpoint* lookUpCommEndpoint(NetworkEventPtr const& event);
    /// Program searches over the peers it keeps; the base knows none.
    virtual CommEndpoint* lookUpCommEndpointUdp(boost::asio::ip::udp::endpoint const* source, uint32_t qport);
    virtual CommEndpoint* lookUpCommEndpointTcp(TcpSocketPtr const& socket);

    virtual bool dispatchLogout() { return false; }
    virtual bool dispatchNewConnection(CommEndpoint* endpoint);
    virtual bool dispatchClosedConnection(CommEndpoint* /*endpoint*/) { return false; }
    virtual bool dispatchWelcome(CommEndpoint* /*endpoint*/, Veltra::Welcome const* /*message*/) { return false; }
    virtual bool dispatchObjectInfo(CommEndpoint* endpoint, Veltra::ObjectInfo const* message);
    virtual bool dispatchObjectUpdate(CommEndpoint* endpoint, Veltra::ObjectUpdate const* message);
    virtual bool dispatchObjectDestroy(CommEndpoint* endpoint, Veltra::ObjectDestroy const* message);
    /// How old an update stamped `timestamp` is as it is taken in (seconds;
    /// see PredictionManager::addSample). Here 0: a server's replicas take
    /// the samples as they are.
    virtual float sampleAgeSeconds(uint32_t /*timestamp*/) const { return 0.0f; }
    /// Notes the synced time at which a batch of received events is taken in.
    /// The network facade calls it before each batch.
    void beforeBatch();
    /// Resets the silence timer of the player whose client sent it.
    virtual bool dispatchClientUpdate(CommEndpoint* endpoint, Veltra::ClientUpdate const* message, uint32_t qport);
    /// By loginType (LoginType): NewUser, AdditionalUser, NearServer.
    virtual bool dispatchClientLogin(CommEndpoint* endpoint, Veltra::Login const* message);
    virtual bool dispatchServerWelcome(CommEndpoint*, Veltra::ServerWelcome const*) { return false; }
    virtual bool dispatchConnectToNearBy(CommEndpoint*, Veltra::ConnectToNearBy const*) { return false; }
    virtual bool dispatchCoordinatorWelcome(CommEndpoint*, Veltra::CoordinatorWelcome const*) { return false; }
    virtual bool dispatchTransferPlayerTo(CommEndpoint*, Veltra::TransferPlayerTo const*) { return false; }
    virtual bool dispatchTransferControl(CommEndpoint*, Veltra::TransferControl const*) { return false; }
    /// A first login: a new player whose endpoint is the sender's.
    virtual bool newUserLogin(CommEndpoint* endpoint, Veltra::Login const* message);
    /// A client coming back for a player that waits for it, or else a watcher.
    virtual bool additionalUserLogin(CommEndpoint* endpoint, Veltra::Login const* message);
    /// A neighbouring server logging in.
    virtual bool nearServerUserLogin(CommEndpoint* endpoint, Veltra::Login const* message);
    virtual bool dispatchLogout(CommEndpoint*, Veltra::Logout const*) { return false; }
    virtual bool dispatchRegionUpdate(CommEndpoint*, Veltra::RegionUpdate const*) { return false; }
    virtual bool dispatchServerStatus(CommEndpoint*, Veltra::ServerStatus const*) { return false; }

    /// Client: the facade forwards these to the client's dispatcher.
    virtual void sendOutWatchUDPHolePunch() {}
    virtual void disconnectFromDistantServers() {}

    /// Server: (own server id * 65536) + counter, then the counter moves on.
    /// Elsewhere 0. The facade takes the first one for the server itself.
    uint32_t getNextQport();

    /// Forget a waiting player, and the datagram look-up entry, of an
    /// endpoint that is about to go away.
    void wantToDeleteEndpoint(CommEndpoint* endpoint);

    /// The clients (players and watchers) datagrams are matched to, by
    /// address and qport. Filled at logins and hand-overs, emptied as their
    /// endpoints go (wantToDeleteEndpoint).
    UdpPeerIndex& udpPeers() { return clientPeers; }

    /// Server: the endpoint's UDP address becomes the datagram's source.
    void updateUdpEndpoint(CommEndpoint* endpoint, NetworkEventPtr const& event);

    /// Players whose client is gone or not yet connected, waiting for a type 1
    /// login from the same address and qport. Not owned: the scene graph owns
    /// players, and a player being destroyed leaves through wantToDeleteEndpoint.
    std::list<Player*> playersWithoutClient;

    /// Longest player name taken from a login; the rest is cut off.
    static constexpr size_t MaxNameBytes = 64;

protected:
    /// The id whose qports this server issues: its own controlling server's
    /// id. The facade's node id holds the same number (the server's main sets
    /// it before init); a server dispatcher may look it up elsewhere.
    virtual uint32_t ownServerId() const;

    /// The program's region handler: the facade's, else the installed one.
    RegionHandler* regionHandler() const;

    /// The world the handlers change: the facade's. Only with a facade behind
    /// this dispatcher (a detached one handles nothing that needs it).
    SceneGraph& world() const;

    /// A peer's name made safe to keep and print: capped, control bytes replaced.
    static std::string cleanName(std::string const& name);

    /// Host and port texts from a peer: capped, every byte outside printable
    /// ASCII replaced, so they are safe to keep, print and connect with.
    static std::string printableText(std::string const& text, size_t maxBytes);

    /// Seconds from synced time `timestamp` to the instant the world stands at
    /// while a batch is dispatched. That is the previous batch's instant: the
    /// objects were last moved by the frame or tick that followed it, and the
    /// frame after this batch moves them on from there. Negative for a stamp
    /// after that instant; 0 while this program's clock is not synced.
    float secondsBeforeWorldInstant(uint32_t timestamp) const;

    Network* network = nullptr;  ///< not owned; null for a detached dispatcher
    boost::asio::io_context* ioService = nullptr;

private:
    uint16_t qportCounter = 1;
    UdpPeerIndex clientPeers;
    // Synced times of the previous and the current batch (see beforeBatch).
    uint32_t previousBatchMs = 0;
    uint32_t currentBatchMs = 0;
    bool batchSeen = false;
};
