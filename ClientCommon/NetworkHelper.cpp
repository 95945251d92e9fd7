/*
 * Brings a client onto the network. connect sets up the facade with a ClientNetworkProgram, starts
 * an I/O thread only when the helper owns its context, shields the own ship from removal and asks
 * the connector for the first server. The outcome arrives through a later dispatch. On success it
 * sets the master and queues the login; on failure it ends the client through the exit handler.
 * waitForConnection drives those dispatches at start-up, and closeConnections and the destructor
 * wind the traffic down.
 */
#include "ClientCommon/NetworkHelper.h"

#include "ClientCommon/Network/ClientMessageDispatcher.h"
#include "ClientCommon/Network/ClientNetworkProgram.h"
#include "ClientCommon/Network/ClientObserver.h"
#include "ClientCommon/Network/ClientReceiver.h"
#include "ClientCommon/Network/ServerConnector.h"
#include "Common/Debug/Debug.h"
#include "Common/Network/IoThread.h"
#include "Common/Network/Network.h"
#include "Common/Scene/SceneGraph.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>

using boost::asio::ip::tcp;

namespace {
// std::_Exit skips atexit handlers and static destructors, so output still buffered would be lost
// without the flush; the reason text is not used.
void exitNow(int status, std::string const&) {
    std::fflush(stdout);
    std::_Exit(status);
}
}  // namespace

// Created on the first call under C++'s thread-safe static initialisation, around the process-wide
// facade and world; the static never frees it.
NetworkHelper* NetworkHelper::getInstance() {
    static NetworkHelper* instance = new NetworkHelper(*Network::getInstance(), *SceneGraph::getInstance());
    return instance;
}

// io and network bind to ownedIo and ownedNetwork, so those members must stay declared before the
// references.
NetworkHelper::NetworkHelper(SceneGraph& world_)
    : ownedIo(std::make_unique<boost::asio::io_context>()),
      io(*ownedIo),
      ownedNetwork(std::make_unique<Network>()),
      network(*ownedNetwork),
      world(world_),
      exitHandler(&exitNow),
      connector(std::make_unique<FacadeConnector>(network)),
      udpQueueCapacity(AbstractPacketReceiver::UdpQueueCapacity) {}

NetworkHelper::NetworkHelper(Network& network_, SceneGraph& world_)
    : ownedIo(std::make_unique<boost::asio::io_context>()),
      io(*ownedIo),
      network(network_),
      world(world_),
      exitHandler(&exitNow),
      connector(std::make_unique<FacadeConnector>(network)),
      udpQueueCapacity(AbstractPacketReceiver::UdpQueueCapacity) {}

NetworkHelper::NetworkHelper(boost::asio::io_context& sharedIo, SceneGraph& world_)
    : io(sharedIo),
      ownedNetwork(std::make_unique<Network>()),
      network(*ownedNetwork),
      world(world_),
      exitHandler(&exitNow),
      connector(std::make_unique<FacadeConnector>(network)),
      udpQueueCapacity(AbstractPacketReceiver::UdpQueueCapacity) {}

NetworkHelper::NetworkHelper(Network& network_, boost::asio::io_context& io_, SceneGraph& world_)
    : io(io_),
      network(network_),
      world(world_),
      exitHandler(&exitNow),
      connector(std::make_unique<FacadeConnector>(network)),
      udpQueueCapacity(AbstractPacketReceiver::UdpQueueCapacity) {}

// disconnect joins an owned I/O thread before anything is torn down. The filter holds a pointer to
// the facade, so it is removed before ownedNetwork may free that facade.
NetworkHelper::~NetworkHelper() {
    disconnect();
    if (filterInstalled) world.setRemovalFilter(nullptr);
    if (master.endpoint) master.endpoint->deleteTcpSocket();
    master.endpoint.reset();
    ownedNetwork.reset();
}

// A null value is ignored, which keeps getConnector's dereference valid.
void NetworkHelper::setConnector(std::unique_ptr<ServerConnector> value) {
    if (value) connector = std::move(value);
}

void NetworkHelper::sendControls(Quaternion const& orientation, uint32_t bits) {
    if (auto* dispatcher = dynamic_cast<ClientMessageDispatcher*>(network.getDispatcher()))
        dispatcher->sendControls(orientation, bits);
}

void NetworkHelper::exitProgram(int status, std::string const& reason) {
    if (exitHandler) exitHandler(status, reason);
}

bool NetworkHelper::connect(std::string const& host, std::string const& port, unsigned int /*udpTimeout*/) {
    ClientNetworkProgram program(*this);
    network.init(&io, program, world);
    // On a shared or caller-provided context no thread is started; the caller drives io.
    if (ownedIo) ioThread = std::make_unique<IoThread>(io);

    // The own ship is never removed: it is the camera's anchor, and the
    // master's updates keep it current.
    // Reported once: a silent own ship would be refused every frame.
    Network* facade = &network;
    // The flag is shared by every copy of the filter, so the log line appears once per connect.
    auto reported = std::make_shared<bool>(false);
    filterInstalled = true;
    world.setRemovalFilter([facade, reported](Transform const& object) {
        // While the node id is 0 nothing is protected; afterwards only the object with that id is
        // refused removal.
        if (facade->getNodeId() == 0 || object.id != facade->getNodeId()) return false;
        if (!*reported)
            DebugLog(LogType::Info, "Not removing the own player (id:%llx)\n",
                     static_cast<unsigned long long>(object.id));
        *reported = true;
        return true;
    });

    DebugPrint("Attempting to connect to %s:%s\n", host.c_str(), port.c_str());
    // Set before the call because a connector may run done at once, which then clears it.
    connecting = true;
    connector->connect(host, port, [this, host, port](TcpSocketPtr socket, tcp::endpoint const& server,
                                                      std::string const& error) {
        connecting = false;
        if (!socket) {
            DebugPrint("Could not connect to %s:%s\n", host.c_str(), port.c_str());
            DebugPrint("Exception: %s\n", error.c_str());
            exitProgram(1, "could not connect");
            return;
        }
        DebugPrint("Connected!\n");
        auto endpoint = std::make_shared<CommEndpoint>(CommEndpointTypes::Server);
        // Servers take UDP on the same port number as TCP.
        endpoint->setUdpEndpoint(boost::asio::ip::udp::endpoint(server.address(), server.port()));
        endpoint->setTcpSocket(socket);
        master.endpoint = endpoint;
        master.peerEndpoint = server;
        network.getReceiver()->asyncReceive(socket);
        network.getSender()->sendLogin(name, endpoint.get());
        if (observer) observer->onConnected(master.peerText());
    });
    return true;
}

// The outcome only reaches this thread through dispatchReceivedMessages, so this polls every 2 ms.
// The extra second past the deadline leaves room for an outcome posted right at it.
bool NetworkHelper::waitForConnection() {
    // Nothing but the connect's outcome can come in before the login goes out.
    const auto giveUp = std::chrono::steady_clock::now() + OutgoingConnector::DefaultDeadline + std::chrono::seconds(1);
    while (connecting && std::chrono::steady_clock::now() < giveUp) {
        network.dispatchReceivedMessages();
        if (connecting) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A failure clears connecting but leaves master.endpoint null, and a timeout leaves connecting
    // set; both return false.
    return !connecting && master.endpoint != nullptr;
}

// With a shared or caller-provided context ioThread is null and this does nothing.
void NetworkHelper::disconnect() { ioThread.reset(); }

// TCP sockets are deleted from the main thread. The timer and UDP socket belong to the I/O thread,
// so they are handled in a posted job. Stopping the timer there means that no silence is reported
// after the close.
void NetworkHelper::closeConnections() {
    if (master.endpoint) master.endpoint->deleteTcpSocket();
    if (auto* dispatcher = dynamic_cast<ClientMessageDispatcher*>(network.getDispatcher()))
        for (watched_host& host : dispatcher->watchedHosts)
            if (host.endpoint) host.endpoint->deleteTcpSocket();
    auto* receiver = dynamic_cast<ClientReceiver*>(network.getReceiver());
    boost::asio::ip::udp::socket* udp = network.getUdpSocket();
    boost::asio::post(io, [receiver, udp] {
        if (receiver) receiver->stopTimer();
        boost::system::error_code ignored;
        if (udp) udp->close(ignored);
    });
}

// Each counter reads 0 while the facade has no receiver or sender.
uint64_t NetworkHelper::bytesReceived() const {
    AbstractPacketReceiver const* receiver = network.getReceiver();
    return receiver ? receiver->bytesReceived() : 0;
}

uint64_t NetworkHelper::datagramsReceived() const {
    AbstractPacketReceiver const* receiver = network.getReceiver();
    return receiver ? receiver->datagramsReceived() : 0;
}

uint64_t NetworkHelper::bytesSent() const {
    MessageSender const* sender = network.getClientSideSender();
    return sender ? sender->bytesSent() : 0;
}
