/*
 * Builds a gtest fixture that runs one server's networking in-process for replica and watcher
 * tests. SetUp installs the fake clock and resets the singleton scene graph. It then registers
 * this fixture's region map with two servers and their regions, opens a loopback acceptor,
 * initialises the network facade and installs a replica context. Helpers create players and
 * projectiles in the scene, give endpoints real TCP connections through that acceptor, and run one
 * tick with the transfer budget re-armed. The take helpers decode what the facade's senders queued
 * and empty those queues, so each check sees only messages queued since the previous take.
 */
#pragma once
// A server's world for replica and watcher tests: a real network facade (its
// send queues are inspected, not mocked), a region map with this server (1)
// and a neighbour (2), loopback TCP connections for peers, an explicit clock.
//
//   own region A: (-300,-100,-100) .. (0,100,100), server 1 (myself)
//   region B:     (0,-100,-100) .. (300,100,100),  server 2, reached at 127.0.0.1:21099
#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/GameObjects/SceneObjectFactory.h"
#include "Common/Network/AbstractPacketReceiver.h"
#include "Common/Network/MessageDispatcher.h"
#include "Common/Network/MessageSerializer.h"
#include "Common/Network/Network.h"
#include "Common/Network/WatcherManager.h"
#include "Common/Region/RegionHandler.h"
#include "Common/ReplicaManager/ReplicaManager.h"
#include "Common/Scene/SceneGraph.h"
#include "tests/Support/CaptureStdout.h"
#include "tests/Support/FakeClock.h"
#include "tests/Support/FreePort.h"
#include "tests/Support/ServerParts.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace replicatest {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;

using testsupport::ServerParts;

/// One decoded message of a queue.
struct Sent {
    // Copied from the event so that counting by type needs no cast.
    MessageTypes::MessageType type;
    std::shared_ptr<NetworkEvent> event;
    template <class M>
    M const& as() const {
        // Unchecked static cast: the caller must pick the M that matches type, as countFor does by
        // switching on type first.
        return static_cast<M const&>(*event->message);
    }
};

class ServerWorld : public ::testing::Test {
protected:
    static constexpr unsigned int OwnId = 1;
    static constexpr unsigned int NeighbourId = 2;
    // Region ids handed to AddRegion in SetUp; the watcher test expects RegionB (20) and
    // NeighbourId (2) in its conversion log.
    static constexpr unsigned int RegionA = 10;
    static constexpr unsigned int RegionB = 20;

    void SetUp() override {
        // Installed first, so every later step of SetUp and the test reads the fake clock.
        FakeClock::install(100000);
        // The scene graph is a process-wide singleton, so each test resets it to start from an
        // empty scene; quietly swallows what the reset prints.
        quietly([] { SceneGraph::getInstance()->reset(); });
        SceneObjectFactory::getInstance()->init(OwnId);
        // Makes this fixture's map the one reached through RegionHandler's static handler; it must
        // outlive the test, which it does as a member.
        RegionHandler::setProgramHandler(&regions);
        quietly([&] {
            myself = regions.AddServerToPool(OwnId);
            neighbour = regions.AddServerToPool(NeighbourId);
        });
        // A spans x from -300 to 0 and B from 0 to 300, so the tests' players at x = -50 start
        // inside this server's own region.
        myself->AddRegion(Vector3(-300, -100, -100), Vector3(0, 100, 100), RegionA);
        neighbour->AddRegion(Vector3(0, -100, -100), Vector3(300, 100, 100), RegionB);
        // The address that the watcher test expects to see in the new-master message.
        neighbour->host = "127.0.0.1";
        neighbour->port = "21099";
        // The acceptor listens before any connect() call, which relies on it to complete loopback
        // connections.
        acceptor.open(tcp::v4());
        acceptor.bind(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), testsupport::freePort()));
        acceptor.listen();
        quietly([&] {
            network.setNodeId(OwnId);
            network.init(static_cast<short>(testsupport::freePort()), &io, parts, scene());
        });
        // Points ReplicaManager's static calls at this fixture's network and its own-server
        // lookup.
        ReplicaManager::install(&context);
        ReplicaManager::ResetHasTransfered();
    }

    void TearDown() override {
        quietly([] { SceneGraph::getInstance()->reset(); });
        // Cleared because context is a member destroyed with the fixture, so the installed pointer
        // must not outlive it.
        ReplicaManager::install(nullptr);
        FakeClock::uninstall();
    }

    template <class F>
    static std::string quietly(F&& f) {
        // Returns the captured stdout, so tests can search the log while keeping test output
        // quiet.
        return TestSupport::captureStdout(std::forward<F>(f));
    }

    /// Gives `endpoint` a real loopback connection; returns the peer's end.
    std::shared_ptr<tcp::socket> connect(CommEndpoint& endpoint) {
        auto near = std::make_shared<tcp::socket>(io);
        // A blocking connect completes because the listening backlog holds the connection until
        // the accept on the next lines.
        near->connect(acceptor.local_endpoint());
        auto far = std::make_shared<tcp::socket>(io);
        acceptor.accept(*far);
        endpoint.setTcpSocket(near);
        // Far ends are kept here so the peer side stays open for the whole test; the watcher test
        // reads from farEnds.back().
        farEnds.push_back(far);
        return far;
    }

    Player* player(Vector3 at) {
        return SceneObjectFactory::getInstance()->createAndAttachPlayer(scene(), "p", at, Quaternion(), 100.0f,
                                                                        Team::Red, 0);
    }
    /// A player whose client is connected (TCP and UDP address).
    Player* connectedPlayer(Vector3 at) {
        Player* p = player(at);
        // This server's id goes in the high 16 bits and 2 in the low ones: (1 << 16) + 2 = 65538.
        p->qport = (OwnId << 16) + 2;
        connect(*p);
        // Conversion to a watcher takes the player's host from this UDP address.
        p->setUdpEndpoint(udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 23456));
        return p;
    }
    Projectile* projectile(Vector3 at, Vector3 velocity = Vector3()) {
        return SceneObjectFactory::getInstance()->createAndAttachProjectile(scene(), at, Quaternion(), velocity,
                                                                            Team::Red, 0, 0);
    }

    /// One tick's world stages: the budget is re-armed, the scene updates,
    /// removals are applied; the clock moves on by dt. Returns the output.
    std::string tick(float dt = 0.125f) {
        return quietly([&] {
            // Re-armed before the update, so transfers made during this tick are counted against a
            // fresh budget.
            ReplicaManager::ResetHasTransfered();
            // At the default dt of 0.125 s the clock advances by 125 ms before the scene sees the
            // update.
            FakeClock::advanceMs(static_cast<int64_t>(dt * 1000.0f));
            scene().update(dt);
            // Applied after the update, so objects queued for removal during the tick are gone
            // before the caller's checks.
            scene().applyRemoveList();
        });
    }

    SceneGraph& scene() { return *SceneGraph::getInstance(); }
    // The cast assumes that the facade's watcher manager really is a WatcherManager.
    WatcherManager& watchers() { return static_cast<WatcherManager&>(*network.getWatcherManager()); }
    MessageSender& serverSide() { return *network.getServerSideSender(); }
    MessageSender& clientSide() { return *network.getClientSideSender(); }

    /// Everything queued for `destination` on `sender`, decoded in queue
    /// order (TCP first, then UDP); the queues are emptied.
    static std::vector<Sent> take(MessageSender& sender, CommEndpoint* destination) {
        std::vector<Sent> out;
        // skip drops a prefix of each buffer before decoding; trailing bytes that do not form a
        // whole message land in leftovers and are ignored.
        auto decode = [&](std::list<std::string> const* queue, size_t skip) {
            if (!queue) return;
            for (std::string const& buffer : *queue) {
                std::string leftovers;
                for (auto& e : MessageSerializer::deserializeMessageArray(buffer.data() + skip, buffer.size() - skip,
                                                                         &leftovers))
                    out.push_back(Sent{e->messageType, e});
            }
        };
        decode(sender.tcpQueueOf(destination), 0);
        // UDP buffers for an endpoint that uses a qport start with 4 extra bytes, which are
        // skipped here.
        decode(sender.udpQueueOf(destination), MessageSender::useQport(destination) ? 4 : 0);
        // Runs after both decodes, so a second take for the same destination finds no queues.
        sender.wantToDeleteEndpoint(destination);
        return out;
    }
    /// The client-side UDP broadcasts queued so far (decoded), emptied.
    std::vector<Sent> takeBroadcasts() {
        std::vector<Sent> out;
        // Broadcast buffers are decoded without a qport skip, TCP queue first, then UDP.
        for (auto const* queue : {&clientSide().tcpBroadcastQueue(), &clientSide().udpBroadcastQueue()})
            for (std::string const& buffer : *queue) {
                std::string leftovers;
                for (auto& e : MessageSerializer::deserializeMessageArray(buffer.data(), buffer.size(), &leftovers))
                    out.push_back(Sent{e->messageType, e});
            }
        // The queues are emptied only after everything in them has been decoded.
        clientSide().sendQueuedBroadcastMessages({});
        return out;
    }
    static size_t count(std::vector<Sent> const& sent, MessageTypes::MessageType type) {
        size_t n = 0;
        // The comparison adds 1 for each match and 0 otherwise.
        for (Sent const& s : sent) n += s.type == type;
        return n;
    }
    static size_t countFor(std::vector<Sent> const& sent, MessageTypes::MessageType type, unsigned long long id);

    boost::asio::io_context io;  // first: outlives every socket
    RegionHandler regions;
    ServerParts parts{&regions};
    Network network;
    ControllingServer* myself = nullptr;
    ControllingServer* neighbour = nullptr;
    // The lambda reads myself when it is called, so it sees the server set in SetUp even though
    // context is built before SetUp runs.
    NetworkReplicaContext context{network, [this] { return myself; }};
    tcp::acceptor acceptor{io};
    // Keeps the peer end of every connection made by connect() alive.
    std::vector<std::shared_ptr<tcp::socket>> farEnds;
};

/// Messages of `type` about object `id` (ObjectInfo, ObjectUpdate,
/// ObjectDestroy and TransferControl carry one).
inline size_t ServerWorld::countFor(std::vector<Sent> const& sent, MessageTypes::MessageType type,
                                    unsigned long long id) {
    size_t n = 0;
    for (Sent const& s : sent) {
        if (s.type != type) continue;
        switch (type) {
            case MessageTypes::ObjectInfo: n += s.as<Veltra::ObjectInfo>().id() == id; break;
            case MessageTypes::ObjectUpdate: n += s.as<Veltra::ObjectUpdate>().id() == id; break;
            case MessageTypes::ObjectDestroy: n += s.as<Veltra::ObjectDestroy>().id() == id; break;
            case MessageTypes::TransferControl: n += s.as<Veltra::TransferControl>().id() == id; break;
            // Any other type is counted without an id check; for example, every ConnectToNearBy
            // counts whatever id is passed.
            default: ++n;
        }
    }
    return n;
}

}  // namespace replicatest
