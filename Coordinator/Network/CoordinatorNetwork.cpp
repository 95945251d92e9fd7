/*
 * Builds the coordinator's network facade. CoordinatorNetworkProgram supplies the dispatcher and
 * the listening receiver, both bound to one region handler. init hands those parts to
 * Network::init and then gives the region handler an outlet that turns its region updates into
 * queued messages on the facade's senders.
 */
#include "Coordinator/Network/CoordinatorNetwork.h"

#include "Common/Network/MessageSender.h"
#include "Coordinator/Network/CoordinatorMessageDispatcher.h"
#include "Coordinator/Network/CoordinatorPacketReceiver.h"

CoordinatorNetworkProgram::CoordinatorNetworkProgram(CoordinatorRegionHandler& regions_)
    : NetworkProgram(coordinatorConduct()), regions(regions_) {}

std::unique_ptr<MessageDispatcher> CoordinatorNetworkProgram::makeDispatcher(Network& network,
                                                                             boost::asio::io_context* io) {
    return std::make_unique<CoordinatorMessageDispatcher>(network, io, regions);
}

std::unique_ptr<AbstractPacketReceiver> CoordinatorNetworkProgram::makeReceiver(Network&, boost::asio::io_context* io,
                                                                                boost::asio::ip::udp::socket* udpSocket,
                                                                                short port) {
    // The receiver takes the port as uint16_t. The same value fills both port slots, and
    // CoordinatorPacketReceiver ignores the first.
    const auto listenPort = static_cast<uint16_t>(port);
    return std::make_unique<CoordinatorPacketReceiver>(io, udpSocket, listenPort, listenPort);
}

void SenderRegionUpdateOutlet::queueRegionUpdate(ControllingServer* target, Veltra::RegionUpdate const& update) {
    Sender* sender = network.getSender();
    // With no sender yet or no target, the update is dropped without any error.
    if (sender == nullptr || target == nullptr) return;
    // A local copy is what gets queued; the caller's const update is left untouched.
    Veltra::RegionUpdate copy = update;
    sender->getCorrectSender(target)->queue(copy, target);
}

void SenderRegionUpdateOutlet::forgetEndpoint(ControllingServer* server) { network.wantToDeleteEndpoint(server); }

namespace CoordinatorNetwork {
void init(Network& network, short port, boost::asio::io_context* io, CoordinatorRegionHandler& regions,
          SceneGraph& world) {
    // The program object is local: it is only handed to network.init, which builds the dispatcher
    // and receiver from it before the outlet is installed.
    CoordinatorNetworkProgram parts(regions);
    network.init(port, io, parts, world);
    regions.setRegionUpdateOutlet(std::make_unique<SenderRegionUpdateOutlet>(network));
}
}  // namespace CoordinatorNetwork
