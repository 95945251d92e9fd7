#pragma once
#include "Common/Network/Network.h"

#include <memory>

class ServerRegionHandler;

/// The game server's parts of the network facade: its dispatcher, its
/// accepting receiver (qport-headed datagrams) and the watcher manager, all
/// working on one server region handler.
class ServerNetworkProgram : public NetworkProgram {
public:
    /// `regions` (not owned) outlives the facade built from these parts.
    explicit ServerNetworkProgram(ServerRegionHandler& regions);

    /// The game server: it listens, keeps the servers' and the coordinator's
    /// queues apart, serves players and takes in every login and object.
    static Conduct serverConduct() {
        Conduct c;
        c.listens = true;
        c.serverQueues = true;
        c.peersOnServerQueues = true;
        c.servesPlayers = true;
        c.connectsWorld = true;
        c.updatesUdpEndpoint = true;
        c.acceptsNewPlayers = true;
        c.acceptsPeers = true;
        c.handlesObjects = true;
        c.marksReplicas = true;
        c.objectsFromServersOnly = true;
        c.issuesQports = true;
        return c;
    }

    std::unique_ptr<MessageDispatcher> makeDispatcher(Network& network, boost::asio::io_context* io) override;
    /// Listens on `port`; throws when it cannot be bound.
    std::unique_ptr<AbstractPacketReceiver> makeReceiver(Network& network, boost::asio::io_context* io,
                                                         boost::asio::ip::udp::socket* udpSocket,
                                                         short port) override;
    std::unique_ptr<WatcherRegistry> makeWatcherManager(Network& network) override;
    RegionHandler* regionHandler() override;

private:
    ServerRegionHandler& regions;
};

namespace ServerNetwork {
/// Builds `network` as the game server's facade on `port` (TCP listener and
/// UDP socket), working on `world`, and makes `regions` connect through it
/// and count that world's populations. The node id must be set first. Throws
/// when the port cannot be bound. Start the I/O thread afterwards.
void init(Network& network, short port, boost::asio::io_context* io, ServerRegionHandler& regions, SceneGraph& world);
}  // namespace ServerNetwork
