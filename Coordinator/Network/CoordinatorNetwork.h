#pragma once
#include "Common/Network/Network.h"
#include "Coordinator/CoordinatorRegionHandler.h"

#include <memory>

/// The coordinator's parts of the network facade: its dispatcher and its
/// accepting receiver, both working on one region handler's pool.
class CoordinatorNetworkProgram : public NetworkProgram {
public:
    /// `regions` (not owned) outlives the facade built from these parts.
    explicit CoordinatorNetworkProgram(CoordinatorRegionHandler& regions);

    /// The coordinator: it listens and answers logins as the coordinator;
    /// its own handlers take every message, and no game object reaches it.
    static Conduct coordinatorConduct() {
        Conduct c;
        c.listens = true;
        c.serverQueues = true;
        c.provesAsCoordinator = true;
        return c;
    }

    std::unique_ptr<MessageDispatcher> makeDispatcher(Network& network, boost::asio::io_context* io) override;
    /// Listens on `port`; throws when it cannot be bound.
    std::unique_ptr<AbstractPacketReceiver> makeReceiver(Network& network, boost::asio::io_context* io,
                                                         boost::asio::ip::udp::socket* udpSocket,
                                                         short port) override;
    RegionHandler* regionHandler() override { return &regions; }

private:
    CoordinatorRegionHandler& regions;
};

/// Where the region handler's updates leave: the facade's send queues.
class SenderRegionUpdateOutlet : public RegionUpdateOutlet {
public:
    /// `network` (not owned) outlives the outlet.
    explicit SenderRegionUpdateOutlet(Network& network) : network(network) {}
    void queueRegionUpdate(ControllingServer* target, Veltra::RegionUpdate const& update) override;
    void forgetEndpoint(ControllingServer* server) override;

private:
    Network& network;
};

namespace CoordinatorNetwork {
/// Builds `network` as the coordinator's facade on `port` (TCP listener and
/// UDP socket) and routes `regions`' updates through it. `world` is the
/// facade's world, which no game object reaches here: it stays empty. Throws
/// when the port cannot be bound. Start the I/O thread afterwards.
void init(Network& network, short port, boost::asio::io_context* io, CoordinatorRegionHandler& regions,
          SceneGraph& world);
}  // namespace CoordinatorNetwork
