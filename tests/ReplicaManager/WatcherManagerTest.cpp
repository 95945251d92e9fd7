// The watcher manager: departing players' connections become watchers once
// per tick, lookups by connection and address, removal. Queues are read back
// from the facade's real senders; one flush goes over a loopback connection.
#include "ReplicaTestSupport.h"

#include <boost/asio/read.hpp>

#include <chrono>
#include <cstdio>

namespace replicatest {
namespace {

// Lower-case hex without a prefix, e.g. 255 gives "ff", which is how the conversion log prints
// ids.
std::string hex(unsigned long long value) {
    char text[32];
    std::snprintf(text, sizeof text, "%llx", value);
    return text;
}

class WatcherManagerTest : public ServerWorld {
protected:
    // Runs one conversion stage and returns its log.
    std::string convert() {
        return quietly([&] { watchers().convertPlayersToWatchers(); });
    }
};

TEST_F(WatcherManagerTest, DepartingPlayerBecomesOneWatcherToldItsNewMaster) {
    Player* p = connectedPlayer(Vector3(-50, 0, 0));
    auto socket = p->getTcpSocket();
    // A queued message for the player lets the test show, at the tcpQueueOf check, that conversion
    // drops the player's queues.
    quietly([&] { network.getSender()->sendObjectDestroy(p, p); });  // something still queued for the player
    // The same bounds as region B in SetUp.
    const Vector3 min(0, -100, -100), max(300, 100, 100);
    watchers().playerToWatcher(p, "127.0.0.1", "21099", min, max, static_cast<int>(RegionB));
    // Only the first request of a tick counts, so the new-master message below still carries the
    // first host and port.
    watchers().playerToWatcher(p, "10.0.0.9", "1", Vector3(), Vector3(1, 1, 1), -1);  // same tick: ignored
    ASSERT_EQ(watchers().pendingConversions().size(), 1u);

    const std::string out = convert();
    EXPECT_NE(out.find("Chaning active region for player (id:" + hex(p->id) +
                       ") to region 20 and server 2"),
              std::string::npos)
        << out;
    ASSERT_EQ(watchers().numberOfWatchers(), 1u);
    CommEndpoint* watcher = watchers().watcherEndpoints().front();
    EXPECT_EQ(watcher->type, CommEndpointTypes::Watcher);
    EXPECT_EQ(watcher->getTcpSocket(), socket);
    EXPECT_EQ(watcher->qport, p->qport);
    // The player stays in the scene as a replica, while its connection and qport move to the
    // watcher.
    EXPECT_TRUE(p->isReplica());
    EXPECT_EQ(p->CommEndpoint::type, CommEndpointTypes::Unknown);
    EXPECT_EQ(p->getTcpSocket(), nullptr);
    EXPECT_EQ(p->host, "127.0.0.1");  // from its UDP address
    // The socket is still open because the watcher now uses it.
    EXPECT_TRUE(socket->is_open());
    EXPECT_EQ(clientSide().tcpQueueOf(p), nullptr);  // nothing refers to the player's endpoint
    EXPECT_TRUE(watchers().pendingConversions().empty());

    // The next tick's stage has nothing left to do.
    convert();
    EXPECT_EQ(watchers().numberOfWatchers(), 1u);

    // The flush delivers exactly one new-master message on the same connection.
    quietly([&] { network.getSender()->sendMessages(); });
    auto far = farEnds.back();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string bytes;
    std::list<NetworkEventPtr> received;
    // Each pass runs pending handlers, restarts the context that poll left stopped, reads only the
    // bytes already available so it never blocks, and re-parses everything read so far until a
    // whole message decodes or 5 s pass.
    while (received.empty() && std::chrono::steady_clock::now() < deadline) {
        io.poll();
        io.restart();
        if (far->available() == 0) continue;
        std::string chunk(far->available(), '\0');
        boost::asio::read(*far, boost::asio::buffer(&chunk[0], chunk.size()));
        bytes += chunk;
        std::string leftovers;
        received = MessageSerializer::deserializeMessageArray(bytes.data(), bytes.size(), &leftovers);
    }
    ASSERT_EQ(received.size(), 1u);
    ASSERT_EQ(received.front()->messageType, MessageTypes::ConnectToNearBy);
    auto const& message = static_cast<Veltra::ConnectToNearBy const&>(*received.front()->message);
    EXPECT_TRUE(message.isyournewmaster());
    EXPECT_EQ(message.host(), "127.0.0.1");
    EXPECT_EQ(message.port(), "21099");
    // The bounds sent are the min and max passed to playerToWatcher.
    EXPECT_FLOAT_EQ(message.min().x(), 0.0f);
    EXPECT_FLOAT_EQ(message.max().x(), 300.0f);
}

TEST_F(WatcherManagerTest, ConversionReportsWhereThePlayerGoes) {
    struct Case {
        int regionId;
        char const* log;
    };
    // -1 takes the coordinator branch; 99 is a region that the map does not hold.
    const Case cases[] = {
        {-1, ") ( from coordinator )"},
        {99, ") (could not find region) BADDDDDD!!!!!!!!"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.regionId);
        Player* p = player(Vector3(-50, 0, 0));
        connect(*p);  // TCP only: the host comes from the connection's peer
        watchers().playerToWatcher(p, "127.0.0.1", "21099", Vector3(), Vector3(1, 1, 1), c.regionId);
        const std::string out = convert();
        EXPECT_NE(out.find(c.log), std::string::npos) << out;
        EXPECT_EQ(p->host, "127.0.0.1");
        // The newest watcher is last in the list; take empties its queue, so the next case counts
        // only its own message.
        EXPECT_EQ(count(take(clientSide(), watchers().watcherEndpoints().back()), MessageTypes::ConnectToNearBy),
                  1u);
    }
    // One watcher per case, including the one with an unknown region.
    EXPECT_EQ(watchers().numberOfWatchers(), 2u);
}

TEST_F(WatcherManagerTest, PlayerWithoutAnyAddressIsRemovedInsteadOfConverted) {
    // Neither a connection nor a UDP address, so no host can be set.
    Player* p = player(Vector3(-50, 0, 0));
    const auto id = p->id;
    watchers().playerToWatcher(p, "127.0.0.1", "21099", Vector3(), Vector3(1, 1, 1), static_cast<int>(RegionB));
    const std::string out = convert();
    EXPECT_NE(out.find("Error Could not set host string for (id:"), std::string::npos) << out;
    EXPECT_EQ(watchers().numberOfWatchers(), 0u);
    EXPECT_TRUE(scene().isQueuedForRemoval(p));
    quietly([&] { scene().applyRemoveList(); });
    // Removal takes effect only once the remove list is applied.
    EXPECT_EQ(scene().getOBjectById(static_cast<long long>(id)), nullptr);
}

TEST_F(WatcherManagerTest, ConversionOfAPlayerDeletedMeanwhileIsDropped) {
    Player* p = connectedPlayer(Vector3(-50, 0, 0));
    // The request is made before the player is deleted, so conversion must find it gone.
    watchers().playerToWatcher(p, "127.0.0.1", "21099", Vector3(), Vector3(1, 1, 1), -1);
    quietly([&] {
        scene().addToRemoveList(p);
        scene().applyRemoveList();
    });
    const std::string out = convert();
    EXPECT_EQ(watchers().numberOfWatchers(), 0u);
    EXPECT_TRUE(watchers().pendingConversions().empty());
    EXPECT_EQ(out.find("Chaning active region"), std::string::npos);
}

TEST_F(WatcherManagerTest, LookupsByConnectionAndByAddressWithQport) {
    auto make = [&](uint32_t qport, bool connected) {
        auto endpoint = std::make_unique<CommEndpoint>(CommEndpointTypes::Watcher);
        endpoint->qport = qport;
        if (connected) connect(*endpoint);
        // The raw pointer is taken before ownership moves into the manager.
        CommEndpoint* raw = endpoint.get();
        watchers().addNewWatcher(std::move(endpoint));
        return raw;
    };
    // Has the same qport 7 as a, and comes first in the list, so the address lookup below must
    // skip an endpoint without a connection.
    CommEndpoint* unconnected = make(7, false);
    CommEndpoint* a = make(7, true);
    CommEndpoint* b = make(8, true);
    EXPECT_EQ(watchers().watcherEndpoints(), (std::list<CommEndpoint*>{unconnected, a, b}));

    EXPECT_EQ(watchers().findByTcpSocket(a->getTcpSocket()), a);
    EXPECT_EQ(watchers().findByTcpSocket(b->getTcpSocket()), b);
    EXPECT_EQ(watchers().findByTcpSocket(nullptr), nullptr);

    // The port differs from the connection's, showing that only the address and qport are
    // compared.
    const udp::endpoint loopbackAnyPort(boost::asio::ip::make_address_v4("127.0.0.1"), 40000);
    const udp::endpoint elsewhere(boost::asio::ip::make_address_v4("127.0.0.2"), 40000);
    EXPECT_EQ(watchers().findByUdpEndpoint(&loopbackAnyPort, 7), a);  // the one with a connection; port ignored
    EXPECT_EQ(watchers().findByUdpEndpoint(&loopbackAnyPort, 8), b);
    EXPECT_EQ(watchers().findByUdpEndpoint(&loopbackAnyPort, 9), nullptr);  // address matches, qport does not
    EXPECT_EQ(watchers().findByUdpEndpoint(&elsewhere, 7), nullptr);
    // A null address finds nothing rather than matching.
    EXPECT_EQ(watchers().findByUdpEndpoint(nullptr, 7), nullptr);

    const std::string printed = quietly([&] { watchers().printWatchers(); });
    EXPECT_NE(printed.find("EP qport:8 host:127.0.0.1"), std::string::npos) << printed;
}

TEST_F(WatcherManagerTest, RemovingAWatcherForgetsItsQueuesAndLeavesTheConnection) {
    auto endpoint = std::make_unique<CommEndpoint>(CommEndpointTypes::Watcher);
    connect(*endpoint);
    auto socket = endpoint->getTcpSocket();
    CommEndpoint* watcher = endpoint.get();
    watchers().addNewWatcher(std::move(endpoint));
    // Queues a message so the test can show that removal forgets the watcher's queue.
    quietly([&] { network.getSender()->sendConnectToAsWatcher("h", "1", Vector3(), Vector3(), watcher); });
    ASSERT_NE(clientSide().tcpQueueOf(watcher), nullptr);

    // Never added, so the removal below only logs an error and leaves the count at 1.
    CommEndpoint stranger(CommEndpointTypes::Watcher);
    EXPECT_NE(quietly([&] { watchers().removeWatcher(&stranger); }).find("Error could not find watcher to remove"),
              std::string::npos);
    EXPECT_EQ(watchers().numberOfWatchers(), 1u);

    quietly([&] { watchers().removeWatcher(watcher); });
    EXPECT_EQ(watchers().numberOfWatchers(), 0u);
    EXPECT_EQ(clientSide().tcpQueueOf(watcher), nullptr);
    // Removing the watcher leaves its connection open.
    EXPECT_TRUE(socket->is_open());
}

}  // namespace
}  // namespace replicatest
