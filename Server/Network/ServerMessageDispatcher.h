#pragma once
#include "Common/Network/MessageDispatcher.h"

#include <cstddef>
#include <cstdint>
#include <string>

class Player;
class ServerRegionHandler;
class WatcherManager;

/// The game server's side of the conversation: finds which known party an
/// event comes from (watcher, player, neighbouring server, coordinator),
/// applies the coordinator's welcome and region map, takes control of objects
/// handed over to this server, moves players the coordinator sends elsewhere,
/// and handles client input, logouts and closed connections.
///
/// Orders that reshape this server's world are taken only from the peers
/// entitled to give them: the welcome, the region map and player moves from
/// the coordinator's connection, hand-overs from a logged-in server or the
/// coordinator. Main thread only, like every dispatcher.
class ServerMessageDispatcher : public MessageDispatcher {
public:
    /// Longest host and port texts taken from a region update; peers are
    /// reached with these texts.
    static constexpr size_t MaxHostTextBytes = 255;
    static constexpr size_t MaxPortTextBytes = 16;

    /// `network` owns this dispatcher; `regions` (not owned) outlives it.
    ServerMessageDispatcher(Network& network, boost::asio::io_context* ioService, ServerRegionHandler& regions);

    /// A watcher with this qport and address, a player likewise, a server likewise.
    CommEndpoint* lookUpCommEndpointUdp(boost::asio::ip::udp::endpoint const* source, uint32_t qport) override;
    /// The watcher, player, server or coordinator on this connection.
    CommEndpoint* lookUpCommEndpointTcp(TcpSocketPtr const& socket) override;

    bool dispatchClosedConnection(CommEndpoint* endpoint) override;
    /// The shared handling; a shot it creates here as a replica flies on with
    /// the velocity it came with.
    bool dispatchObjectInfo(CommEndpoint* endpoint, Veltra::ObjectInfo const* message) override;
    bool dispatchClientUpdate(CommEndpoint* endpoint, Veltra::ClientUpdate const* message, uint32_t qport) override;
    bool dispatchServerWelcome(CommEndpoint* endpoint, Veltra::ServerWelcome const* message) override;
    bool dispatchConnectToNearBy(CommEndpoint* endpoint, Veltra::ConnectToNearBy const* message) override;
    bool dispatchCoordinatorWelcome(CommEndpoint* endpoint, Veltra::CoordinatorWelcome const* message) override;
    bool dispatchTransferPlayerTo(CommEndpoint* endpoint, Veltra::TransferPlayerTo const* message) override;
    bool dispatchTransferControl(CommEndpoint* endpoint, Veltra::TransferControl const* message) override;
    bool dispatchLogout(CommEndpoint* endpoint, Veltra::Logout const* message) override;
    bool dispatchRegionUpdate(CommEndpoint* endpoint, Veltra::RegionUpdate const* message) override;

protected:
    uint32_t ownServerId() const override;

private:
    /// Whether `endpoint` is the coordinator's connection; logs a refusal of
    /// `what` otherwise.
    bool fromCoordinator(CommEndpoint const* endpoint, char const* what) const;
    WatcherManager* watcherManager() const;
    /// `player` waits for its client (once).
    void waitForClient(Player* player);
    static std::string boundedText(std::string const& text, size_t maxBytes);

    ServerRegionHandler& regions;
};
