/*
 * Supplies the generic network facade with the game server's parts: a ServerMessageDispatcher, a
 * qport-headed listening receiver and a WatcherManager. The facade calls the make methods, and
 * each part is wired to the same region handler. init builds the facade from these parts and then
 * points the region handler at that network and world.
 */
#include "Server/Network/ServerNetwork.h"

#include "Common/Network/WatcherManager.h"
#include "Server/Gamelogic/ServerRegionHandler.h"
#include "Server/Network/ServerMessageDispatcher.h"
#include "Server/Network/ServerPacketReceiver.h"

ServerNetworkProgram::ServerNetworkProgram(ServerRegionHandler& regions_)
    : NetworkProgram(serverConduct()), regions(regions_) {}

std::unique_ptr<MessageDispatcher> ServerNetworkProgram::makeDispatcher(Network& network,
                                                                        boost::asio::io_context* io) {
    return std::make_unique<ServerMessageDispatcher>(network, io, regions);
}

std::unique_ptr<AbstractPacketReceiver> ServerNetworkProgram::makeReceiver(Network&, boost::asio::io_context* io,
                                                                           boost::asio::ip::udp::socket* udpSocket,
                                                                           short port) {
    // The port is passed twice because the receiver's first port parameter is ignored; only the
    // second is used for listening.
    return std::make_unique<ServerPacketReceiver>(io, udpSocket, port, port);
}

std::unique_ptr<WatcherRegistry> ServerNetworkProgram::makeWatcherManager(Network& network) {
    return std::make_unique<WatcherManager>(network);
}

RegionHandler* ServerNetworkProgram::regionHandler() { return &regions; }

namespace ServerNetwork {
void init(Network& network, short port, boost::asio::io_context* io, ServerRegionHandler& regions, SceneGraph& world) {
    // parts is a local that lives only for this call, so everything the facade needs from it must
    // be taken during network.init.
    ServerNetworkProgram parts(regions);
    network.init(port, io, parts, world);
    // The region handler is given the network and world only after network.init returns, so it is
    // never handed a facade that is still being built.
    regions.setNetwork(&network);
    regions.setScene(&world);
}
}  // namespace ServerNetwork
