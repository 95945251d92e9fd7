// The dispatcher base, the protocol sender and the network facade, between
// real Network instances on 127.0.0.1.
#include "Common/GameObjects/Projectile.h"
#include "Common/GameObjects/WorldNetworkHooks.h"
#include "Common/Engine/Timer.h"
#include "Common/Network/ProtobufConversion.h"
#include "Coordinator/Network/CoordinatorNetwork.h"
#include "ProtocolTestSupport.h"
#include "tests/Support/CaptureStdout.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace prototest;
using nettest::waitUntil;

namespace {

// Server 7's qports begin at 7 × 65536 = 458752. The server takes +1, and logins are numbered from
// +2.
constexpr uint32_t ServerId = 7;
constexpr uint32_t ServerQport = ServerId * 65536;

Veltra::Login login(uint32_t type) {
    Veltra::Login message;
    message.set_logintype(type);
    return message;
}

void setPosition(Veltra::Position* p, float x, float y, float z) {
    p->set_x(x);
    p->set_y(y);
    p->set_z(z);
}

// A minimal ObjectInfo with timestamp 1000 and a position of 500 on each axis, inside the
// fixture's region of −1000..1000.
Veltra::ObjectInfo objectInfo(uint64_t id, uint32_t type) {
    Veltra::ObjectInfo info;
    info.set_id(id);
    info.set_objecttype(type);
    info.set_timestamp(1000);
    setPosition(info.mutable_position(), 500, 500, 500);
    ProtobufConversion::toOrientation(Quaternion(), info.mutable_orientation());
    return info;
}

/// A server Network (id 7, one region covering the world) on a free port, and
/// peers that connect to it; one I/O thread runs them all.
class ServerFixture : public ::testing::Test {
protected:
    // world is the SceneGraph singleton, reset so objects from an earlier test are gone. The
    // region handler and its one region exist before server.init, which takes the program and the
    // world.
    void SetUp() override {
        world.reset();
        SceneObjectFactory::getInstance()->init(ServerId);
        RegionHandler::setProgramHandler(&regions);
        regions.AddServerToPool(ServerId)->AddRegion(Vector3(-1000, -1000, -1000), Vector3(1000, 1000, 1000), 1);
        port = testsupport::freePort();
        server.setNodeId(ServerId);
        server.init(static_cast<short>(port), &io.io, serverProgram, world);
    }

    // The I/O thread stops before the world is reset, so no handler runs against objects being
    // removed.
    void TearDown() override {
        io.stop();
        world.reset();
        RegionHandler::setProgramHandler(nullptr);
    }

    // Peers share the fixture's I/O thread but use peerWorld, so nothing they receive lands in the
    // server's world.
    Network& addPeer() {
        peers.push_back(std::make_unique<Network>());
        peers.back()->init(&io.io, peerProgram, peerWorld);
        return *peers.back();
    }

    /// A new connection from `peer` to the server.
    CommEndpoint& connect(Network& peer) {
        endpoints.push_back(std::make_unique<CommEndpoint>(CommEndpointTypes::Server));
        // connectTo returns true only when the connection was made.
        EXPECT_TRUE(peer.connectTo(endpoints.back().get(), "127.0.0.1", std::to_string(port), nullptr));
        return *endpoints.back();
    }

    /// One tick of every program.
    void tick() {
        // The server dispatches what it received and then sends. Each peer does the same
        // afterwards, so one tick can carry a request in and its reply out.
        server.dispatchReceivedMessages();
        server.getSender()->sendMessages();
        for (auto& peer : peers) {
            peer->dispatchReceivedMessages();
            peer->getSender()->sendMessages();
        }
    }

    // Runs a full tick on every wait step until done holds, up to waitUntil's 5 s default.
    bool tickUntil(std::function<bool()> const& done) {
        return waitUntil([&] {
            tick();
            return done();
        });
    }

    /// Welcomes `peer` has received on `endpoint`'s connection.
    static std::vector<Veltra::Welcome const*> welcomesOn(Network& peer, CommEndpoint& endpoint) {
        std::vector<Veltra::Welcome const*> out;
        // One peer may hold several connections to the server. Welcomes are kept only when their
        // socket is the one this endpoint holds.
        for (auto const& e : recorder(peer).events)
            if (e->messageType == MessageTypes::Welcome && e->getTcpSocket() == endpoint.getTcpSocket())
                out.push_back(static_cast<Veltra::Welcome const*>(e->message.get()));
        return out;
    }

    Player* loginPlayer(Network& peer, CommEndpoint& endpoint, std::string const& name) {
        peer.getSender()->sendLogin(name, &endpoint);
        // A null result means no Welcome arrived within 5 s.
        if (!tickUntil([&] { return welcomesOn(peer, endpoint).size() == 1; })) return nullptr;
        const uint64_t id = welcomesOn(peer, endpoint).front()->id();
        // The Welcome's id names the player the server made, looked up in the server's own world.
        return dynamic_cast<Player*>(world.getOBjectById(static_cast<long long>(id)));
    }

    MessageDispatcher& dispatcher() { return *server.getDispatcher(); }
    WatcherList& watchers() { return static_cast<WatcherList&>(*server.getWatcherManager()); }

    nettest::IoThread io;  // first: outlives every socket
    RegionHandler regions;
    ServerProgram serverProgram{&regions};
    PeerProgram peerProgram;
    unsigned short port = 0;
    SceneGraph& world = *SceneGraph::getInstance();  ///< the server's
    SceneGraph peerWorld;  ///< the peers' world; nothing reaches it
    Network server;
    SceneGraph otherWorld;
    ServerProgram otherProgram{&regions};
    Network otherServer;  ///< a second server, for the tests that need one
    // unique_ptr keeps each Network and CommEndpoint at a fixed address while the vectors grow.
    // connect() and addPeer() return references into them.
    std::vector<std::unique_ptr<Network>> peers;
    std::vector<std::unique_ptr<CommEndpoint>> endpoints;
};

TEST_F(ServerFixture, ServerTakesFirstQportAndLoginsGetTheNextOnes) {
    // setNodeId(7) gives the server 458752 + 1.
    EXPECT_EQ(server.getQport(), ServerQport + 1);

    Network& peer = addPeer();
    CommEndpoint& first = connect(peer);
    // Two connections from one peer become two players with qports in login order: alice +2, then
    // bob +3.
    CommEndpoint& second = connect(peer);
    Player* alice = loginPlayer(peer, first, "alice");
    Player* bob = loginPlayer(peer, second, "bob");
    ASSERT_NE(alice, nullptr);
    ASSERT_NE(bob, nullptr);

    EXPECT_EQ(welcomesOn(peer, first).front()->qport(), ServerQport + 2);
    EXPECT_EQ(welcomesOn(peer, second).front()->qport(), ServerQport + 3);
    EXPECT_EQ(alice->qport, ServerQport + 2);
    EXPECT_EQ(alice->CommEndpoint::type, CommEndpointTypes::Client);
    EXPECT_EQ(alice->name, "alice");
    EXPECT_TRUE(alice->isDead) << "a new player is placed through the coordinator";
    // The welcome names the one region the player is in.
    Veltra::Welcome const* welcome = welcomesOn(peer, second).front();
    // The welcome's bounds are those of the region added in SetUp.
    EXPECT_EQ(welcome->min().x(), -1000.0f);
    EXPECT_EQ(welcome->max().z(), 1000.0f);
    EXPECT_EQ(welcome->playerdata().name(), "bob");
}

TEST_F(ServerFixture, NewPlayerNamesComeFromTheLoginCleaned) {
    struct Case {
        bool hasName;
        std::string name;
        std::string expected;
    };
    // The third case shows the cleaning: newline and \x01 become '?', and the name is cut to 64
    // characters. "bad?name?" is 9 characters, followed by 55 x.
    const Case cases[] = {
        {false, "", "Player"},
        {true, "zed", "zed"},
        {true, "bad\nname\x01" + std::string(100, 'x'), "bad?name?" + std::string(55, 'x')},
    };
    Network& peer = addPeer();
    for (Case const& c : cases) {
        SCOPED_TRACE(c.expected);
        CommEndpoint& endpoint = connect(peer);
        Veltra::Login message = login(0);
        if (c.hasName) message.set_name(c.name);
        // Queued through the client-side sender directly, so a Login with no name field at all can
        // be sent.
        peer.getClientSideSender()->queue(message, &endpoint);
        ASSERT_TRUE(tickUntil([&] { return welcomesOn(peer, endpoint).size() == 1; }));
        auto* player = dynamic_cast<Player*>(
            world.getOBjectById(static_cast<long long>(welcomesOn(peer, endpoint).front()->id())));
        ASSERT_NE(player, nullptr);
        EXPECT_EQ(player->name, c.expected);
    }
}

TEST_F(ServerFixture, ReturningClientGetsItsWaitingPlayerOnlyFromTheSameAddress) {
    struct Case {
        char const* waitingHost;
        bool adopted;
    };
    // A waiting player whose host matches the connection's loopback address is adopted. Any other
    // host leaves it waiting and makes the connection a watcher.
    const Case cases[] = {{"127.0.0.1", true}, {"10.9.8.7", false}};
    Network& peer = addPeer();
    // Each case uses its own qport, 41 then 42 above the server's base, so the second case cannot
    // match the first player.
    uint32_t qport = ServerQport + 40;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.waitingHost);
        ++qport;
        Player* waiting = SceneObjectFactory::getInstance()->createAndAttachPlayer(world, "carol", Vector3(),
                                                                                   Quaternion(), 100.0f, Team::Red, 0);
        // The waiting player has no connection. Its qport and host are what an additional login
        // must match.
        waiting->resetEndpoint(CommEndpointTypes::Unknown);
        waiting->qport = qport;
        waiting->host = c.waitingHost;
        dispatcher().playersWithoutClient = {waiting};
        const size_t watchersBefore = watchers().watchers.size();
        const size_t playersInScene = ServerDispatcher::players().size();

        CommEndpoint& endpoint = connect(peer);
        // An additional login names the waiting player by qport instead of asking for a new one.
        peer.getSender()->sendAdditionalLogin("carol", qport, &endpoint);
        // Either way the client is told of every player (one ObjectInfo each).
        auto infosOnConnection = [&] {
            size_t n = 0;
            for (auto const& e : recorder(peer).events)
                if (e->messageType == MessageTypes::ObjectInfo && e->getTcpSocket() == endpoint.getTcpSocket()) ++n;
            return n;
        };
        // Waits until one ObjectInfo per player in the scene has arrived on this connection. No
        // Welcome is sent in either case.
        ASSERT_TRUE(tickUntil([&] { return infosOnConnection() == playersInScene; }));
        EXPECT_TRUE(welcomesOn(peer, endpoint).empty());

        if (c.adopted) {
            EXPECT_TRUE(dispatcher().playersWithoutClient.empty());
            // The dispatcher now resolves the connection's socket to an endpoint holding that same
            // socket. The player became a Client, kept its qport, and no watcher was added.
            EXPECT_EQ(waiting->getTcpSocket(), server.getDispatcher()->lookUpCommEndpointTcp(waiting->getTcpSocket())
                                                   ->getTcpSocket());
            EXPECT_EQ(waiting->CommEndpoint::type, CommEndpointTypes::Client);
            EXPECT_EQ(waiting->qport, qport);
            EXPECT_EQ(watchers().watchers.size(), watchersBefore);
        } else {
            EXPECT_EQ(dispatcher().playersWithoutClient.size(), 1u);
            EXPECT_EQ(waiting->getTcpSocket(), nullptr);
            // The refused adoption creates a new watcher carrying the requested qport and the live
            // connection.
            ASSERT_EQ(watchers().watchers.size(), watchersBefore + 1);
            CommEndpoint const& watcher = *watchers().watchers.back();
            EXPECT_EQ(watcher.type, CommEndpointTypes::Watcher);
            EXPECT_EQ(watcher.qport, qport);
            EXPECT_NE(watcher.getTcpSocket(), nullptr);
        }
    }
}

TEST_F(ServerFixture, NeighbourServerLoginAndItsObjectInfos) {
    Network& neighbour = addPeer();
    CommEndpoint& link = connect(neighbour);
    // A server login carries its server id, 3, and its own qport, 3 × 65536 + 1.
    Veltra::Login serverLogin = login(2);
    serverLogin.set_serverid(3);
    serverLogin.set_qport(3 * 65536 + 1);
    neighbour.getClientSideSender()->queue(serverLogin, &link);
    ASSERT_TRUE(tickUntil([&] {
        return !recorder(neighbour).messages<Veltra::ServerWelcome>(MessageTypes::ServerWelcome).empty();
    }));
    // The ServerWelcome gives the neighbour this server's qport, +1.
    EXPECT_EQ(recorder(neighbour).messages<Veltra::ServerWelcome>(MessageTypes::ServerWelcome).front()->qport(),
              ServerQport + 1);
    // The login registered server 3 in the region handler's pool as a Server endpoint.
    ControllingServer* three = regions.getControllingServer(3);
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->type, CommEndpointTypes::Server);
    EXPECT_EQ(three->qport, 3u * 65536 + 1);

    Player* known = SceneObjectFactory::getInstance()->createAndAttachPlayer(world, "known", Vector3(10, 20, 30),
                                                                             Quaternion(), 100.0f, Team::Red, 0);
    const uint64_t knownId = known->id;
    // These ids carry 3 in their upper 32 bits, unlike knownId, which the server made.
    const uint64_t newPlayerId = (3ull << 32) + 5, nameless = (3ull << 32) + 6, shot = (3ull << 32) + 7;

    // Five infos: an update for a known player, a player without a name, a projectile with id 0, a
    // projectile with an id, and a named new player.
    Veltra::ObjectInfo update = objectInfo(knownId, 0);
    update.mutable_playerdata()->set_health(33);
    update.mutable_playerdata()->set_blueteam(true);
    update.mutable_playerdata()->set_name("renamed");
    Veltra::ObjectInfo noName = objectInfo(nameless, 0);
    noName.mutable_playerdata()->set_health(50);
    noName.mutable_playerdata()->set_blueteam(true);
    Veltra::ObjectInfo zero = objectInfo(0, 1);
    auto* data = zero.mutable_projectiledata();
    setPosition(data->mutable_velocity(), 1, 0, 0);
    data->set_blueteam(false);
    data->set_shooterid(0);
    Veltra::ObjectInfo projectile = zero;
    projectile.set_id(shot);
    Veltra::ObjectInfo newPlayer = noName;
    newPlayer.set_id(newPlayerId);
    newPlayer.mutable_playerdata()->set_name("dave");

    // Queued in this order on one connection, so once newPlayer exists, every earlier one has been
    // handled.
    for (auto* m : {&update, &noName, &zero, &projectile, &newPlayer}) neighbour.getClientSideSender()->queue(*m, &link);
    SceneGraph* graph = &world;
    // One connection keeps its order: once the last is in, all are.
    ASSERT_TRUE(tickUntil([&] { return graph->getOBjectById(static_cast<long long>(newPlayerId)) != nullptr; }));

    // For a known object, only health changes. Position, name and the replica mark stay as they
    // were.
    EXPECT_EQ(known->position, Vector3(10, 20, 30)) << "an ObjectInfo never moves a known object";
    EXPECT_EQ(known->health, 33.0f);
    EXPECT_EQ(known->name, "known");
    EXPECT_FALSE(known->isReplica());
    // A player info without a name creates no player.
    EXPECT_EQ(graph->getOBjectById(static_cast<long long>(nameless)), nullptr);

    auto* madeShot = dynamic_cast<Projectile*>(graph->getOBjectById(static_cast<long long>(shot)));
    ASSERT_NE(madeShot, nullptr);
    EXPECT_TRUE(madeShot->isReplica());
    EXPECT_EQ(madeShot->velocity, Vector3(1, 0, 0));
    // blueteam false gives Team::Red.
    EXPECT_EQ(madeShot->team, Team::Red);
    auto* dave = dynamic_cast<Player*>(graph->getOBjectById(static_cast<long long>(newPlayerId)));
    ASSERT_NE(dave, nullptr);
    EXPECT_TRUE(dave->isReplica());
    EXPECT_EQ(dave->team, Team::Blue);
    EXPECT_EQ(dave->health, 50.0f);
    // Id 0 made nothing: the projectile list holds the one shot only.
    EXPECT_EQ(graph->getListOfType(SceneGraphType::Projectile)->size(), 1u);
}

TEST_F(ServerFixture, ClientsCannotCreateOrDestroyObjects) {
    Network& peer = addPeer();
    CommEndpoint& endpoint = connect(peer);
    Player* player = loginPlayer(peer, endpoint, "mallory");
    ASSERT_NE(player, nullptr);
    Player* victim = SceneObjectFactory::getInstance()->createAndAttachPlayer(world, "victim", Vector3(), Quaternion(),
                                                                              100.0f, Team::Red, 0);
    // A projectile info under an id the server did not make, sent on a client's connection.
    Veltra::ObjectInfo fake = objectInfo((9ull << 32) + 2, 1);
    setPosition(fake.mutable_projectiledata()->mutable_velocity(), 0, 0, 0);
    fake.mutable_projectiledata()->set_blueteam(true);
    fake.mutable_projectiledata()->set_shooterid(0);
    Veltra::ObjectDestroy destroy;
    destroy.set_id(victim->id);
    peer.getClientSideSender()->queue(fake, &endpoint);
    peer.getClientSideSender()->queue(destroy, &endpoint);
    // A logout on the same connection, handled after both, marks when they were.
    Veltra::Logout marker;
    marker.set_logoutastype(LogoutType::AsWatcher);
    peer.getClientSideSender()->queue(marker, &endpoint);
    auto const& dispatcher = static_cast<prototest::ServerDispatcher const&>(*server.getDispatcher());
    // logouts counts Logout messages handled by the test dispatcher.
    ASSERT_TRUE(tickUntil([&] { return dispatcher.logouts == 1; }));

    EXPECT_EQ(world.getOBjectById(static_cast<long long>(fake.id())), nullptr);
    // Neither message had an effect: no object under the fake id, and the victim is not queued for
    // removal.
    EXPECT_FALSE(world.isQueuedForRemoval(victim));
}

TEST_F(ServerFixture, DatagramFromAKnownClientOnANewPortUpdatesItsAddress) {
    Network& peer = addPeer();
    CommEndpoint& endpoint = connect(peer);
    Player* player = loginPlayer(peer, endpoint, "erin");
    ASSERT_NE(player, nullptr);

    Veltra::ClientUpdate clientUpdate;
    ProtobufConversion::toOrientation(Quaternion(), clientUpdate.mutable_orientation());
    clientUpdate.set_boosterson(0);
    // A datagram is the player's qport prefix followed by a serialized message.
    const std::string datagram =
        MessageSerializer::qportToString(player->qport) + MessageSerializer::serializeMessage(clientUpdate);

    // Each round sends from a fresh port, so the player's UDP endpoint must follow the newest
    // source each time.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        udp::socket source(io.io, udp::endpoint(nettest::loopback(), testsupport::freePort()));
        const udp::endpoint from = source.local_endpoint();
        // Set non-zero, so the reset to 0 shows the datagram counted as a sign of life.
        player->silenceTimer = 5.0f;
        source.send_to(boost::asio::buffer(datagram), udp::endpoint(nettest::loopback(), port));
        ASSERT_TRUE(tickUntil([&] { return player->getUdpEndpoint() && *player->getUdpEndpoint() == from; }));
        EXPECT_EQ(player->silenceTimer, 0.0f);
    }
}

TEST_F(ServerFixture, WantToDeleteEndpointForgetsQueuesAndTheWaitingPlayer) {
    // A second server made later, on a world of its own, keeps its hooks
    // there: the players of the first server's world still report to it.
    otherServer.init(static_cast<short>(testsupport::freePort()), &io.io, otherProgram, otherWorld);
    // The second server's world has hooks of its own, distinct from the first world's.
    ASSERT_NE(otherWorld.getNetworkHooks(), nullptr);
    EXPECT_NE(otherWorld.getNetworkHooks(), world.getNetworkHooks());

    Player* player = SceneObjectFactory::getInstance()->createAndAttachPlayer(world, "gone", Vector3(), Quaternion(),
                                                                              100.0f, Team::Blue, 0);
    dispatcher().playersWithoutClient = {player};
    Veltra::ObjectDestroy destroy;
    destroy.set_id(1);
    // Queues for the player on both senders and on the client-side UDP path, so the removal below
    // must clear all three.
    server.getClientSideSender()->queue(destroy, player);
    server.getServerSideSender()->queue(destroy, player);
    Veltra::ObjectUpdate update;
    update.set_id(1);
    server.getClientSideSender()->queue(update, player);
    ASSERT_NE(server.getClientSideSender()->tcpQueueOf(player), nullptr);

    // Destroying the player reaches the facade through the world's hooks.
    world.addToRemoveList(player);
    world.applyRemoveList();
    EXPECT_TRUE(dispatcher().playersWithoutClient.empty());
    EXPECT_EQ(server.getClientSideSender()->tcpQueueOf(player), nullptr);
    EXPECT_EQ(server.getClientSideSender()->udpQueueOf(player), nullptr);
    EXPECT_EQ(server.getServerSideSender()->tcpQueueOf(player), nullptr);
}

TEST_F(ServerFixture, WorldBroadcastsAndDeadPlayersReachTheQueues) {
    Projectile* shot = SceneObjectFactory::getInstance()->createAndAttachProjectile(world, Vector3(), Quaternion(),
                                                                                    Vector3(1, 0, 0), Team::Red, 0, 0);
    ASSERT_NE(shot, nullptr);
    // Creating a projectile queues its ObjectInfo for the TCP broadcast to clients.
    EXPECT_EQ(server.getClientSideSender()->tcpBroadcastQueue().size(), 1u) << "the shot's ObjectInfo";
    WorldNetworkHooks::of(&world).broadcastObjectDestroy(*shot);
    EXPECT_EQ(server.getClientSideSender()->udpBroadcastQueue().size(), 1u) << "a projectile's destroy goes by UDP";
    EXPECT_TRUE(server.getServerSideSender()->tcpBroadcastQueue().empty()) << "nothing would ever flush it";

    // A dead player goes to the coordinator only once its link exists.
    Player* player = SceneObjectFactory::getInstance()->createAndAttachPlayer(world, "dead", Vector3(), Quaternion(),
                                                                              100.0f, Team::Red, 0);
    // With no coordinator endpoint yet, the dead player cannot be sent and the call returns false.
    EXPECT_FALSE(WorldNetworkHooks::of(&world).sendDeadPlayerToCoordinator(*player));
    tcp::acceptor coordinator(io.io, tcp::endpoint(nettest::loopback(), testsupport::freePort()));
    // The acceptor never accepts, but the kernel completes the handshake, so the link exists.
    ASSERT_TRUE(server.connectToCoordinator("127.0.0.1", std::to_string(coordinator.local_endpoint().port()), nullptr));
    EXPECT_TRUE(WorldNetworkHooks::of(&world).sendDeadPlayerToCoordinator(*player));
    auto const* queued = server.getServerSideSender()->tcpQueueOf(server.getCoordinatorEndpoint());
    ASSERT_NE(queued, nullptr);
    // The player has no client connection here, so the host is missing and a
    // peer would refuse the frame; read the body leniently.
    std::string const& frame = queued->front();
    ASSERT_GT(frame.size(), 3u);
    EXPECT_EQ(static_cast<unsigned char>(frame[2]), MessageTypes::TransferControl);
    Veltra::TransferControl transfer;
    ASSERT_TRUE(transfer.ParsePartialFromString(frame.substr(3)));
    EXPECT_EQ(transfer.id(), player->id);
    EXPECT_TRUE(transfer.has_objectinfo());
}

// --- the sender without a running peer -------------------------------------------

/// The three programs' conducts by name, for tables of cases.
NetworkProgram::Conduct conductOf(std::string const& program) {
    // Any name other than server or coordinator gets the client conduct.
    if (program == "server") return ServerNetworkProgram::serverConduct();
    if (program == "coordinator") return CoordinatorNetworkProgram::coordinatorConduct();
    return ClientNetworkProgram::clientConduct();
}

// A Network on its own io_context, which is never run, so sends only fill queues. Only a listening
// program registers the region handler.
struct Standalone {
    explicit Standalone(std::string const& programName) : program(conductOf(programName)) {
        if (program.conduct.listens) RegionHandler::setProgramHandler(&regions);
        network.init(static_cast<short>(testsupport::freePort()), &io, program, world);
    }
    ~Standalone() { RegionHandler::setProgramHandler(nullptr); }
    boost::asio::io_context io;
    RegionHandler regions;
    PeerProgram program;
    SceneGraph world;
    Network network;
};

TEST(ProtocolSender, QueueChoiceFollowsProgramAndRole) {
    struct Case {
        char const* program;
        CommEndpointTypes::CommEndpoint role;
        bool serverSide;
    };
    const Case cases[] = {
        {"server", CommEndpointTypes::Client, false},
        {"server", CommEndpointTypes::Watcher, false},
        {"server", CommEndpointTypes::Unknown, false},
        {"server", CommEndpointTypes::Server, true},
        {"server", CommEndpointTypes::Coordinator, true},
        {"coordinator", CommEndpointTypes::Server, false},
        {"coordinator", CommEndpointTypes::Client, false},
        {"client", CommEndpointTypes::Server, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.program << " role " << c.role);
        Standalone node(c.program);
        CommEndpoint destination(c.role);
        // The program and the destination's role together pick the sender. On a server, Server and
        // Coordinator roles go to the server-side sender.
        node.network.getSender()->sendServerWelcome(1, &destination);
        MessageSender* expected = c.serverSide ? node.network.getServerSideSender() : node.network.getClientSideSender();
        MessageSender* other = c.serverSide ? node.network.getClientSideSender() : node.network.getServerSideSender();
        EXPECT_NE(expected->tcpQueueOf(&destination), nullptr);
        // A program may have no sender for the other side, so other is checked before use.
        if (other) {
            EXPECT_EQ(other->tcpQueueOf(&destination), nullptr);
        }
    }
}

TEST(ProtocolSender, RegionUpdateListsTargetAndNeighboursThenTheOthersNewOnes) {
    Standalone node("server");
    RegionHandler& h = node.regions;
    // Index 0 stays unused, so s[id] is server id. Each server owns region 10 + id, 11 to 14.
    ControllingServer* s[5] = {nullptr};
    for (unsigned id = 1; id <= 4; ++id) {
        s[id] = h.AddServerToPool(id);
        s[id]->host = "h" + std::to_string(id);
        s[id]->AddRegion(Vector3(), Vector3(1, 1, 1), 10 + id);
    }
    h.getRegion(11)->AddNeighbour(12u);
    h.getRegion(11)->AddNeighbour(13u);
    h.getRegion(12)->AddNeighbour(13u);
    h.getRegion(12)->AddNeighbour(14u);

    Sender* sender = node.network.getSender();
    CommEndpoint client(CommEndpointTypes::Client);
    sender->sendRegionUpdate(&client, s[2]);
    // A region update addressed to a client is not queued at all.
    EXPECT_EQ(node.network.getClientSideSender()->tcpQueueOf(&client), nullptr);

    sender->sendRegionUpdate(s[1], s[2]);
    auto const* queued = node.network.getServerSideSender()->tcpQueueOf(s[1]);
    ASSERT_NE(queued, nullptr);
    auto events = decode(queued->front());
    ASSERT_EQ(events.size(), 1u);
    auto const& update = static_cast<Veltra::RegionUpdate const&>(*events.front()->message);
    std::vector<uint32_t> hosts, regionOwners;
    for (auto const& host : update.hosts()) hosts.push_back(host.serverid());
    for (auto const& region : update.regions()) regionOwners.push_back(region.hostid());
    // 1's neighbours come newest owner first (3, 2); 2 is then listed already,
    // and of its neighbours (4, 3, 1) only 4 is new.
    EXPECT_EQ(hosts, (std::vector<uint32_t>{1, 3, 2, 4}));
    EXPECT_EQ(regionOwners, (std::vector<uint32_t>{1, 3, 2, 4}));
    EXPECT_EQ(update.hosts(1).host(), "h3");
    // Empties the pool before the node and its handler go away.
    h.clearPool();
}

TEST(ProtocolSender, ServerStatusCarriesRegionListsOnlyWhenOverloaded) {
    // two holds 8 entries and three holds 30. The status carries all 8 of two, but only 27 of
    // three (3 × 3 × 3).
    const std::vector<unsigned int> two(8, 2), three(30, 3);
    const std::map<unsigned int, unsigned int> populations{{9, 1}, {4, 5}};
    struct Case {
        bool overloaded;
        bool withPopulations;
        bool withCells;
        int existing;
        int cells3;
    };
    // Lists appear only when overloaded. Populations fill the existing-region list (2 entries
    // here), and without populations, the given cells fill the future-region lists.
    const Case cases[] = {
        {false, true, true, 0, 0},
        {true, true, true, 2, 0},
        {true, false, true, 0, 27},
        {true, false, false, 0, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.overloaded << c.withPopulations << c.withCells);
        Standalone node("server");
        CommEndpoint coordinator(CommEndpointTypes::Coordinator);
        node.network.getSender()->sendServerStatus(55, c.overloaded, c.withCells ? &two : nullptr,
                                                   c.withCells ? &three : nullptr,
                                                   c.withPopulations ? &populations : nullptr, &coordinator);
        auto const* queued = node.network.getServerSideSender()->tcpQueueOf(&coordinator);
        ASSERT_NE(queued, nullptr);
        auto events = decode(queued->front());
        ASSERT_EQ(events.size(), 1u);
        auto const& status = static_cast<Veltra::ServerStatus const&>(*events.front()->message);
        EXPECT_EQ(status.status(), c.overloaded ? Veltra::ServerStatus::Overloaded : Veltra::ServerStatus::Normal);
        EXPECT_EQ(status.cpuload(), 55u);
        EXPECT_EQ(status.existingregionstatus_size(), c.existing);
        EXPECT_EQ(status.futureregions().threexthreexthree_size(), c.cells3);
        EXPECT_EQ(status.futureregions().twoxtwoxtwo_size(), c.cells3 ? 8 : 0);
        if (c.existing) {
            // The population map is ordered by key, so region 4 comes before 9.
            EXPECT_EQ(status.existingregionstatus(0).regionid(), 4u) << "ascending region ids";
        }
    }
}

TEST(ProtocolSender, PingDatagramStartsWithTheClientsQport) {
    nettest::IoThread io;
    PeerProgram program;
    SceneGraph world;
    Network client;
    // A client is initialised without a port.
    client.init(&io.io, program, world);
    EXPECT_EQ(client.getPortText(), "12345");
    EXPECT_NE(client.getUdpSocket()->local_endpoint().port(), 12345) << "the client binds a free port";
    client.setQport(5 * 65536 + 2);

    udp::socket target(io.io, udp::endpoint(nettest::loopback(), testsupport::freePort()));
    // Non-blocking, so receive reports an error until the datagram arrives and waitUntil keeps
    // polling.
    target.non_blocking(true);
    CommEndpoint master(CommEndpointTypes::Server);
    master.setUdpEndpoint(target.local_endpoint());
    client.getSender()->sendPing(&master);

    char buffer[256];
    size_t n = 0;
    ASSERT_TRUE(waitUntil([&] {
        boost::system::error_code error;
        n = target.receive(boost::asio::buffer(buffer), 0, error);
        return !error;
    }));
    // Four qport bytes come before the serialized message, whose type is its third byte, at offset
    // 4 + 2 = 6. The qport 5 × 65536 + 2 = 0x00050002 appears low byte first.
    ASSERT_GE(n, 7u);
    EXPECT_EQ(std::string(buffer, 4), std::string("\x02\x00\x05\x00", 4));
    EXPECT_EQ(static_cast<unsigned char>(buffer[6]), MessageTypes::Ping);
    io.stop();
}

TEST(ProtocolSender, LogoutIsWrittenWithoutAFlushThenTheConnectionCloses) {
    nettest::IoThread io;
    PeerProgram program;
    SceneGraph world;
    Network client;
    client.init(&io.io, program, world);
    tcp::acceptor listener(io.io, tcp::endpoint(nettest::loopback(), testsupport::freePort()));
    CommEndpoint server(CommEndpointTypes::Server);
    ASSERT_TRUE(client.connectTo(&server, "127.0.0.1", std::to_string(listener.local_endpoint().port()), nullptr));
    tcp::socket accepted(io.io);
    listener.accept(accepted);

    // Written at once, without waiting for the next sendMessages.
    client.getSender()->sendLogoutImmidiately(LogoutType::AsWatcher, &server);
    EXPECT_EQ(server.getTcpSocket(), nullptr) << "the endpoint forgets the connection at once";
    // The Logout, then the end of the stream: the connection is closed after it.
    std::string received;
    boost::system::error_code error;
    char buffer[64];
    while (!error && received.size() < 4096) received.append(buffer, accepted.read_some(boost::asio::buffer(buffer), error));
    EXPECT_EQ(error, boost::asio::error::eof);
    auto events = decode(received);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events.front()->messageType, MessageTypes::Logout);
    EXPECT_EQ(static_cast<Veltra::Logout const&>(*events.front()->message).logoutastype(), 1u);

    CommEndpoint unconnected(CommEndpointTypes::Server);
    // With no socket on the endpoint, the immediate write throws.
    EXPECT_THROW(client.getSender()->sendLogoutImmidiately(LogoutType::AsWatcher, &unconnected),
                 boost::system::system_error);
    io.stop();
}

// The shared ObjectInfo handler in each program: the server marks what it
// creates as replicas, the client aligns its clock on the first one, the
// coordinator ignores objects.
TEST(ProtocolDispatcher, ObjectInfoPerProgram) {
    struct Case {
        char const* program;
        bool named;
        bool created;
        bool replica;
        bool synced;
    };
    const Case cases[] = {
        {"server", true, true, true, false},
        {"client", true, true, false, true},
        {"client", false, false, false, false},
        {"coordinator", true, false, false, false},
    };
    const uint64_t id = (4ull << 32) + 9;
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.program << " named " << c.named);
        // Reset per case, because the client case sets it while handling the info.
        Timer::isSynced = false;
        Standalone node(c.program);
        MessageDispatcher& dispatcher = *node.network.getDispatcher();
        CommEndpoint server(CommEndpointTypes::Server);
        Veltra::ObjectInfo info = objectInfo(id, 0);
        info.set_timestamp(123456);
        info.mutable_playerdata()->set_health(70);
        info.mutable_playerdata()->set_blueteam(false);
        if (c.named) info.mutable_playerdata()->set_name("far");

        // Called directly, without a network, so only the handler's effect on this node's world
        // and on Timer is seen.
        dispatcher.dispatchObjectInfo(&server, &info);
        auto* player = dynamic_cast<Player*>(node.world.getOBjectById(static_cast<long long>(id)));
        EXPECT_EQ(player != nullptr, c.created);
        if (player) {
            EXPECT_EQ(player->isReplica(), c.replica);
            EXPECT_EQ(player->health, 70.0f);
        }
        EXPECT_EQ(Timer::isSynced, c.synced);
        if (c.synced) {
            // The client aligned its synced clock on the info's timestamp, 123456.
            EXPECT_GE(Timer::getCurSyncedTime(), 123456u);
        }
    }
    Timer::isSynced = false;
}

// The fake clock source. Setting instantTestNow moves Timer's time.
int64_t instantTestNow = 0;
int64_t instantTestClock() { return instantTestNow; }

// A sample's age is measured to the instant the receiver's world stands at
// while a batch is dispatched: the previous batch's. A client counts ages only
// once its clock is synced; a server always.
TEST(WorldInstant, SampleAgesCountFromThePreviousBatch) {
    // Exposes the protected secondsBeforeWorldInstant.
    struct Probe : MessageDispatcher {
        using MessageDispatcher::MessageDispatcher;
        float age(uint32_t timestamp) const { return secondsBeforeWorldInstant(timestamp); }
    };
    // Both Networks build Probes through this override, which makes the static_casts below valid.
    struct ProbeProgram : PeerProgram {
        using PeerProgram::PeerProgram;
        std::unique_ptr<MessageDispatcher> makeDispatcher(Network& network, boost::asio::io_context* io) override {
            return std::make_unique<Probe>(network, io);
        }
    };
    instantTestNow = 5'000'000;
    Timer::setClockSource(&instantTestClock);
    // Synced time reads 10 000 at the fake now of 5 000 000 ms, and later steps move both
    // together.
    Timer::sync_clock(10'000);
    Timer::isSynced = false;
    boost::asio::io_context io;
    ProbeProgram clientProgram(conductOf("client")), serverProgram(conductOf("server"));
    SceneGraph clientWorld, serverWorld;
    Network clientNetwork, serverNetwork;
    clientNetwork.init(&io, clientProgram, clientWorld);
    serverNetwork.init(static_cast<short>(testsupport::freePort()), &io, serverProgram, serverWorld);
    auto& client = static_cast<Probe&>(*clientNetwork.getDispatcher());
    auto& server = static_cast<Probe&>(*serverNetwork.getDispatcher());
    // Advances the fake clock, then starts a batch on both dispatchers.
    auto batch = [&](int64_t ms) {
        instantTestNow += ms;
        client.beforeBatch();
        server.beforeBatch();
    };

    // 10 000 − 9 900 = 100 ms, or 0.1 s.
    EXPECT_NEAR(server.age(9'900), 0.1f, 1e-6f) << "outside a batch: against now";
    batch(0);
    EXPECT_EQ(client.age(9'900), 0.0f) << "a client not synced yet";
    EXPECT_NEAR(server.age(9'900), 0.1f, 1e-6f) << "the first batch is its own previous one";
    Timer::isSynced = true;
    batch(50);  // now 10 050; the world stands at 10 000
    // The world stands at 10 000, so 10 000 − 9 960 = 40 ms.
    EXPECT_NEAR(client.age(9'960), 0.04f, 1e-6f);
    EXPECT_NEAR(client.age(10'030), -0.03f, 1e-6f) << "a stamp after the instant";
    EXPECT_NEAR(server.age(9'960), 0.04f, 1e-6f);

    // Across the clock's wrap.
    Timer::sync_clock(0xFFFF'FFF0u);
    batch(0);
    batch(40);  // the world stands at 0xFFFFFFF0, now is 0x18
    // 0xFFFFFFF0 − 0xFFFFFFE0 = 16 ms. Stamp 0x8 lies 24 ms past the instant, counted across the
    // wrap.
    EXPECT_NEAR(client.age(0xFFFF'FFE0u), 0.016f, 1e-6f);
    EXPECT_NEAR(client.age(0x8u), -0.024f, 1e-6f);

    // Restores the shared Timer state for later tests.
    Timer::isSynced = false;
    Timer::setClockSource(nullptr);
}

TEST(ProtocolNetwork, FailedConnectLeavesTheEndpointWithoutSocket) {
    nettest::IoThread io;
    PeerProgram program;
    SceneGraph world;
    Network client;
    client.init(&io.io, program, world);
    // The test relies on nothing listening on this fresh port.
    const std::string closedPort = std::to_string(testsupport::freePort());
    CommEndpoint endpoint(CommEndpointTypes::Server);
    const std::string out = TestSupport::captureStdout([&] {
        EXPECT_FALSE(client.connectTo(&endpoint, "127.0.0.1", closedPort, nullptr));
        EXPECT_EQ(endpoint.getTcpSocket(), nullptr);
        // A second attempt on the same endpoint. The absent warning shows the first failure left
        // no socket behind.
        EXPECT_FALSE(client.connectTo(&endpoint, "127.0.0.1", closedPort, nullptr));
    });
    EXPECT_EQ(out.find("Error tcp socket is getting set twice"), std::string::npos) << out;
    io.stop();
}

TEST(ProtocolNetwork, ConnectWithoutAnyIoServiceFails) {
    // Never initialised, so it has no io service to connect with.
    Network network;
    CommEndpoint endpoint(CommEndpointTypes::Server);
    const std::string out =
        TestSupport::captureStdout([&] { EXPECT_FALSE(network.connectTo(&endpoint, "127.0.0.1", "1", nullptr)); });
    EXPECT_NE(out.find("Missing io service in connect to"), std::string::npos);
}

}  // namespace
