#pragma once
// Program parts for running real Network instances side by side in one test
// process: a server with an acceptor, player lookups and a watcher list, and a
// peer (a client's conduct unless told otherwise) that keeps every event it is
// handed.
#include "ClientCommon/Network/ClientNetworkProgram.h"
#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/SceneObjectFactory.h"
#include "Common/Gamelogic/Game.h"
#include "Common/Network/Network.h"
#include "Common/Region/RegionHandler.h"
#include "Common/Scene/SceneGraph.h"
#include "Server/Network/ServerNetwork.h"
#include "NetTestSupport.h"
#include "tests/Support/FreePort.h"

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <memory>
#include <vector>

namespace prototest {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;

/// A receiver that accepts connections on `port`, like the server's.
class AcceptingReceiver : public AbstractPacketReceiver {
public:
    AcceptingReceiver(boost::asio::io_context* io, udp::socket* udpSocket, unsigned short port)
        : AbstractPacketReceiver(io, udpSocket, DatagramHead::Qport),
          acceptor(*io, tcp::endpoint(nettest::loopback(), port)) {
        boost::asio::post(*io, [this] { acceptNext(); });
    }

private:
    void acceptNext() {
        auto socket = std::make_shared<tcp::socket>(*ioService);
        acceptor.async_accept(*socket, [this, socket](boost::system::error_code const& error) {
            if (error) return;
            auto event = std::make_shared<NetworkEvent>();
            event->eventType = EventTypes::NewConnection;
            event->setTcpSocket(socket);
            addTCPNetworkEvent(event);
            asyncReceive(socket);
            acceptNext();
        });
    }
    tcp::acceptor acceptor;
};

class WatcherList : public WatcherRegistry {
public:
    void addNewWatcher(std::unique_ptr<CommEndpoint> endpoint) override { watchers.push_back(std::move(endpoint)); }
    std::list<CommEndpoint*> watcherEndpoints() const override {
        std::list<CommEndpoint*> out;
        for (auto const& w : watchers) out.push_back(w.get());
        return out;
    }
    std::vector<std::unique_ptr<CommEndpoint>> watchers;
};

bool samePeerAddress(TcpSocketPtr const& socket, udp::endpoint const& source) {
    if (!socket) return false;
    boost::system::error_code error;
    auto const peer = socket->remote_endpoint(error);
    return !error && peer.address() == source.address();
}

/// The server's lookups: players by connection or by qport and address, then
/// neighbouring servers of the region handler.
class ServerDispatcher : public MessageDispatcher {
public:
    ServerDispatcher(Network& network, boost::asio::io_context* io)
        : MessageDispatcher(network, io) {}

    CommEndpoint* lookUpCommEndpointUdp(udp::endpoint const* source, uint32_t qport) override {
        for (Player* p : players())
            if (p->qport == qport && samePeerAddress(p->getTcpSocket(), *source)) return p;
        return regionHandler() ? regionHandler()->getServer(source, qport) : nullptr;
    }
    CommEndpoint* lookUpCommEndpointTcp(TcpSocketPtr const& socket) override {
        for (Player* p : players())
            if (p->getTcpSocket() == socket) return p;
        return regionHandler() ? regionHandler()->getServer(socket) : nullptr;
    }
    static std::vector<Player*> players() {
        std::vector<Player*> out;
        if (auto* list = SceneGraph::getInstance()->getListOfType(SceneGraphType::Player))
            for (Transform* t : *list)
                if (auto* p = dynamic_cast<Player*>(t)) out.push_back(p);
        return out;
    }
    /// Logouts are only counted: a test sends one to see when everything a
    /// connection sent before it has been handled.
    bool dispatchLogout(CommEndpoint*, Veltra::Logout const*) override {
        ++logouts;
        return true;
    }
    int logouts = 0;
};

/// Keeps every event; the peer's own world stays untouched.
class RecordingPeerDispatcher : public MessageDispatcher {
public:
    RecordingPeerDispatcher(Network& network, boost::asio::io_context* io)
        : MessageDispatcher(network, io) {}
    bool dispatchEvent(NetworkEventPtr event) override {
        events.push_back(std::move(event));
        return true;
    }
    /// The messages of `type` received so far, in order.
    template <class M>
    std::vector<M const*> messages(MessageTypes::MessageType type) const {
        std::vector<M const*> out;
        for (auto const& e : events)
            if (e->eventType == EventTypes::Message && e->messageType == type)
                out.push_back(static_cast<M const*>(e->message.get()));
        return out;
    }
    std::vector<NetworkEventPtr> events;
};

class ServerProgram : public NetworkProgram {
public:
    explicit ServerProgram(RegionHandler* handler_)
        : NetworkProgram(ServerNetworkProgram::serverConduct()), handler(handler_) {}
    std::unique_ptr<MessageDispatcher> makeDispatcher(Network& network, boost::asio::io_context* io) override {
        return std::make_unique<ServerDispatcher>(network, io);
    }
    std::unique_ptr<AbstractPacketReceiver> makeReceiver(Network&, boost::asio::io_context* io,
                                                         udp::socket* udpSocket, short port) override {
        return std::make_unique<AcceptingReceiver>(io, udpSocket, static_cast<unsigned short>(port));
    }
    std::unique_ptr<WatcherRegistry> makeWatcherManager(Network&) override { return std::make_unique<WatcherList>(); }
    RegionHandler* regionHandler() override { return handler; }
    RegionHandler* handler;
};

/// A program of the given conduct without acceptor, which the world does not
/// report to; its dispatcher records.
class PeerProgram : public NetworkProgram {
public:
    explicit PeerProgram(Conduct conduct_ = ClientNetworkProgram::clientConduct())
        : NetworkProgram(apartFromWorld(conduct_)) {}
    std::unique_ptr<MessageDispatcher> makeDispatcher(Network& network, boost::asio::io_context* io) override {
        return std::make_unique<RecordingPeerDispatcher>(network, io);
    }
    std::unique_ptr<AbstractPacketReceiver> makeReceiver(Network&, boost::asio::io_context* io,
                                                         udp::socket* udpSocket, short) override {
        return std::make_unique<AbstractPacketReceiver>(
            io, udpSocket,
            conduct.listens ? AbstractPacketReceiver::DatagramHead::Qport : AbstractPacketReceiver::DatagramHead::None);
    }

private:
    static Conduct apartFromWorld(Conduct c) {
        c.connectsWorld = false;
        return c;
    }
};

inline RecordingPeerDispatcher& recorder(Network& network) {
    return static_cast<RecordingPeerDispatcher&>(*network.getDispatcher());
}

/// The frames of a queued buffer, decoded.
inline std::list<NetworkEventPtr> decode(std::string const& bytes) {
    std::string leftovers;
    return MessageSerializer::deserializeMessageArray(bytes.data(), bytes.size(), &leftovers);
}

}  // namespace prototest
