#pragma once
#include "Common/Math/Quaternion.h"
#include "Common/Network/MessageDispatcher.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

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
    /// The shared handling; a watcher's report of its own ship also tells the
    /// broadcast filter where that client is.
    bool dispatchObjectUpdate(CommEndpoint* endpoint, Veltra::ObjectUpdate const* message) override;
    bool dispatchServerWelcome(CommEndpoint* endpoint, Veltra::ServerWelcome const* message) override;
    bool dispatchConnectToNearBy(CommEndpoint* endpoint, Veltra::ConnectToNearBy const* message) override;
    bool dispatchCoordinatorWelcome(CommEndpoint* endpoint, Veltra::CoordinatorWelcome const* message) override;
    /// `welcomed` runs after each coordinator welcome is applied (the login
    /// at the coordinator is complete then); empty: nothing runs.
    void onCoordinatorWelcome(std::function<void()> welcomed) { coordinatorWelcomed = std::move(welcomed); }
    bool dispatchTransferPlayerTo(CommEndpoint* endpoint, Veltra::TransferPlayerTo const* message) override;
    bool dispatchTransferControl(CommEndpoint* endpoint, Veltra::TransferControl const* message) override;
    bool dispatchLogout(CommEndpoint* endpoint, Veltra::Logout const* message) override;
    bool dispatchRegionUpdate(CommEndpoint* endpoint, Veltra::RegionUpdate const* message) override;
    /// The shared handling; a player that waited for its client sends it its
    /// state at once when the client comes.
    bool additionalUserLogin(CommEndpoint* endpoint, Veltra::Login const* message) override;

protected:
    uint32_t ownServerId() const override;

private:
    std::function<void()> coordinatorWelcomed;
    /// Whether `endpoint` is the coordinator's connection; logs a refusal of
    /// `what` otherwise.
    bool fromCoordinator(CommEndpoint const* endpoint, char const* what) const;
    WatcherManager* watcherManager() const;
    /// `player` waits for its client (once).
    void waitForClient(Player* player);
    /// A control that came from a watcher: its client may have been told
    /// that this server is its new master before the hand-over arrived here.
    void keepEarlyControl(uint32_t qport, Veltra::ClientUpdate const& message);
    /// Applies the early control of the player's client, if one is fresh.
    void applyEarlyControl(Player& player);
    /// Whether a player here waits for the client with this qport at the
    /// address `from`.
    bool waitingForClient(uint32_t qport, boost::asio::ip::udp::endpoint const* from) const;

    /// How long a watcher's control stays usable for a take-over.
    static constexpr int64_t EarlyControlKeepMs = 250;
    /// How far a taken-over object's state is carried forward by the
    /// transfer's age at most, and back for a stamp ahead of our instant.
    static constexpr float MaxTakeOverAgeSeconds = 0.5f;
    static constexpr float MaxTakeOverLeadSeconds = 0.1f;
    struct EarlyControl {
        bool hasOrientation = false;
        Quaternion orientation;
        uint32_t boosters = 0;
        int64_t receivedMs = 0;
    };

    ServerRegionHandler& regions;
    /// By the client's qport; only qports of watchers and of clients a player
    /// waits for get here. Clients near our regions send every control here
    /// too, so entries older than EarlyControlKeepMs are swept out at most
    /// once per EarlyControlKeepMs, not on every insert.
    std::unordered_map<uint32_t, EarlyControl> earlyControls;
    int64_t earlyControlsSweptMs = 0;
};
