// The client's dispatcher under any sequence of messages from any kind of
// peer: peer 0 is the master it logged in to, a peer that a ConnectToNearBy
// named is a server it watches (or its new master), the others are strangers.
// After each input come the once-a-second hole punch and distance check, the
// removals and the flush.
//
// The servers a client is told of are the peers: the connector takes dotted
// IPv4 addresses only (no name is ever looked up) and gives port p the
// connection of peer p mod 8, so nothing connects anywhere else.
#include "ClientCommon/Network/ClientMessageDispatcher.h"
#include "ClientCommon/Network/ClientObserver.h"
#include "ClientCommon/Network/ServerConnector.h"
#include "ClientCommon/NetworkHelper.h"
#include "Common/Scene/SceneGraph.h"
#include "fuzz/DispatcherFuzz.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdlib>

namespace {

class PeerConnector : public ServerConnector {
public:
    explicit PeerConnector(dispatcherfuzz::Harness& harness_) : harness(harness_) {}

    /// Answers at once: the peer's own connection, or the reason there is none.
    void connect(std::string const& host, std::string const& port, Done done) override {
        boost::system::error_code error;
        boost::asio::ip::make_address_v4(host, error);
        char* end = nullptr;
        const unsigned long number = std::strtoul(port.c_str(), &end, 10);
        if (error || port.empty() || *end != '\0') {
            done(nullptr, {}, "host not found");
            return;
        }
        const size_t peer = number % dispatcherfuzz::PeerCount;
        if (!harness.peers->sockets[peer]->is_open()) {
            done(nullptr, {}, "connection refused");
            return;
        }
        done(harness.peers->sockets[peer], peerAddress(peer), std::string());
    }

    /// Where the client finds peer i: its TCP peer and its datagram source.
    boost::asio::ip::tcp::endpoint peerAddress(size_t i) const {
        auto const& address = harness.peers->addresses[i];
        return {address.address(), address.port()};
    }

private:
    dispatcherfuzz::Harness& harness;
};

/// Takes every call, so the observer's paths run too.
struct QuietObserver : ClientObserver {};

struct ClientWorld : dispatcherfuzz::Harness {
    ClientWorld() : helper(network, io, *SceneGraph::getInstance()) {
        makePeers();
        auto owned = std::make_unique<PeerConnector>(*this);
        connector = owned.get();
        helper.setConnector(std::move(owned));
        helper.setObserver(&observer);
        helper.setExitHandler([](int, std::string const&) {});
        if (!helper.connect("127.0.0.1", "0", 10)) std::abort();
    }

    /// The master at the start of every input: peer 0, as after a login.
    void makeMaster() {
        if (helper.master.endpoint) network.wantToDeleteEndpoint(helper.master.endpoint.get());
        auto endpoint = std::make_shared<CommEndpoint>(CommEndpointTypes::Server);
        const auto target = connector->peerAddress(0);
        endpoint->setTcpSocket(peers->sockets[0]);
        endpoint->setUdpEndpoint(boost::asio::ip::udp::endpoint(target.address(), target.port()));
        helper.master = watched_host();
        helper.master.endpoint = endpoint;
        helper.master.peerEndpoint = target;
    }

    /// Forgets the connections of this input (the peers' sockets stay) and
    /// the identity the welcome gave.
    void forgetConnections(ClientMessageDispatcher& dispatcher) {
        for (watched_host& host : dispatcher.watchedHosts)
            if (host.endpoint) network.wantToDeleteEndpoint(host.endpoint.get());
        dispatcher.watchedHosts.clear();
        if (helper.master.endpoint) network.wantToDeleteEndpoint(helper.master.endpoint.get());
        helper.master = watched_host();
        network.setNodeId(0);
        network.setQport(0xFFFFFFFFu);
    }

    NetworkHelper helper;
    PeerConnector* connector = nullptr;
    QuietObserver observer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    static ClientWorld* world = new ClientWorld();
    // The input runs as a handler of the I/O context, as if the main thread
    // were the I/O thread too: the watcher Logout of a connection closed for
    // distance then writes at once instead of waiting for an I/O thread that
    // the harness does not have. The same poll runs the flush's writes.
    boost::asio::post(world->io, [data, size] {
        SceneGraph* scene = SceneGraph::getInstance();
        world->makeMaster();
        dispatcherfuzz::feed(data, size, *world, 0);
        dispatcherfuzz::fakeNow() += 1000;
        world->network.sendOutWatchUDPHolePunch();
        world->network.disconnectFromDistantServers();
        scene->applyRemoveList();
        world->network.getSender()->sendMessages();
    });
    world->io.poll();

    boost::asio::post(world->io, [] {
        world->forgetConnections(static_cast<ClientMessageDispatcher&>(*world->network.getDispatcher()));
        SceneGraph::getInstance()->reset();
    });
    world->endInput();
    return 0;
}
