#include "ClientCommon/NetworkHelper.h"

#include "ClientCommon/Network/BoundedConnect.h"
#include "ClientCommon/Network/ClientNetworkProgram.h"
#include "Common/Debug/Debug.h"
#include "Common/Gamelogic/Game.h"
#include "Common/Network/IoThread.h"
#include "Common/Network/Network.h"
#include "Common/Scene/SceneGraph.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

using boost::asio::ip::tcp;

namespace {
void exitNow(int status, std::string const&) {
    std::fflush(stdout);
    std::_Exit(status);
}
}  // namespace

NetworkHelper* NetworkHelper::getInstance() {
    static NetworkHelper* instance = new NetworkHelper(*Network::getInstance());
    return instance;
}

NetworkHelper::NetworkHelper()
    : ownedNetwork(std::make_unique<Network>()), network(*ownedNetwork), exitHandler(&exitNow) {}

NetworkHelper::NetworkHelper(Network& network_) : network(network_), exitHandler(&exitNow) {}

NetworkHelper::~NetworkHelper() {
    disconnect();
    if (removalFilterInstalled) Game::getInstance()->getCurrentScenegraph()->setRemovalFilter(nullptr);
    if (master.endpoint) master.endpoint->deleteTcpSocket();
    master.endpoint.reset();
    ownedNetwork.reset();
}

void NetworkHelper::exitProgram(int status, std::string const& reason) {
    if (exitHandler) exitHandler(status, reason);
}

bool NetworkHelper::connect(std::string const& host, std::string const& port, unsigned int /*udpTimeout*/) {
    ClientNetworkProgram program(*this);
    network.init(&io, program);
    ioThread = std::make_unique<IoThread>(io);

    // The own ship is never removed: it is the camera's anchor, and the
    // master's updates keep it current.
    // Reported once: a silent own ship would be refused every frame.
    Network* facade = &network;
    auto reported = std::make_shared<bool>(false);
    Game::getInstance()->getCurrentScenegraph()->setRemovalFilter([facade, reported](Transform const& object) {
        if (facade->getNodeId() == 0 || object.id != facade->getNodeId()) return false;
        if (!*reported)
            DebugLog(LogType::Info, "Not removing the own player (id:%llx)\n",
                     static_cast<unsigned long long>(object.id));
        *reported = true;
        return true;
    });
    removalFilterInstalled = true;

    auto endpoint = std::make_shared<CommEndpoint>(CommEndpointTypes::Server);
    auto socket = std::make_shared<tcp::socket>(io);
    try {
        tcp::resolver resolver(io);
        auto const results = resolver.resolve(tcp::v4(), host, port);
        if (results.empty()) throw boost::system::system_error(boost::asio::error::host_not_found);
        const tcp::endpoint target = *results.begin();
        // Servers take UDP on the same port number as TCP.
        endpoint->setUdpEndpoint(boost::asio::ip::udp::endpoint(target.address(), target.port()));
        DebugPrint("Attempting to connect to %s:%s\n", host.c_str(), port.c_str());
        connectWithin(socket, target);
        DebugPrint("Connected!\n");
    } catch (std::exception const& e) {
        closeTcpSocket(socket);
        master.endpoint.reset();
        DebugPrint("Could not connect to %s:%s\n", host.c_str(), port.c_str());
        DebugPrint("Exception: %s\n", e.what());
        return false;
    }
    endpoint->setTcpSocket(socket);
    master.endpoint = endpoint;
    master.peerEndpoint = tcp::endpoint(endpoint->getUdpEndpoint()->address(), endpoint->getUdpEndpoint()->port());
    network.getReceiver()->asyncReceive(socket);
    network.getSender()->sendLogin(name, endpoint.get());
    return true;
}

void NetworkHelper::disconnect() { ioThread.reset(); }
