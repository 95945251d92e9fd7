// The server's handling of what peers send: hand-overs, player moves, logouts,
// client input, the coordinator's welcome and closed connections. Every peer
// is a real loopback connection to the server's facade.
#include "Common/Debug/RateLimit.h"
#include "Common/Engine/Timer.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/Network/Sender.h"
#include "tests/Server/ServerNetTestSupport.h"

#include <boost/asio/ip/udp.hpp>

#include <algorithm>

namespace {

using namespace servernet;
using boost::asio::ip::udp;

// Server id of the neighbour; it is used in logins, object ids and qports below.
constexpr unsigned int NeighbourId = 2;
// The neighbour's id in the upper 32 bits and 5 below: (2 << 32) + 5.
constexpr unsigned long long HandedId = (static_cast<unsigned long long>(NeighbourId) << 32) + 5;
// The neighbour's id in the upper 16 bits: (2 << 16) + 3 = 131075.
constexpr uint32_t ClientQport = (NeighbourId << 16) + 3;

// Type 0 logs in a new player, 1 a watcher and 2 a server (judging by the log lines the tests wait
// for). Only type 2 carries NeighbourId, and a qport of 0 leaves that field unset.
Veltra::Login login(uint32_t type, uint32_t qport = 0) {
    Veltra::Login message;
    message.set_logintype(type);
    message.set_name("tester");
    if (type == 2) message.set_serverid(NeighbourId);
    if (qport) message.set_qport(qport);
    return message;
}

// The transfer part puts the player at (-10, 5, 0) moving at -3 along x. The optional description
// places it at +10 with health 58 on the blue team, stamped now. The optional player info names
// the client's qport and host. The flags drop parts for the tests that expect a hand-over to be
// thrown away.
Veltra::TransferControl handOver(std::string const& host, bool withInfo = true, bool withPlayer = true) {
    Veltra::TransferControl message;
    message.set_id(HandedId);
    setPosition(message.mutable_data()->mutable_position(), -10, 5, 0);
    setPosition(message.mutable_data()->mutable_velocity(), -3, 0, 0);
    if (withPlayer) {
        message.mutable_playerinfo()->set_qport(ClientQport);
        message.mutable_playerinfo()->set_host(host);
    }
    if (withInfo) {
        Veltra::ObjectInfo* info = message.mutable_objectinfo();
        info->set_id(HandedId);
        // Type 0 yields a Player; the shot test uses 1 for a Projectile.
        info->set_objecttype(0);
        info->set_timestamp(Timer::getCurSyncedTime());
        setPosition(info->mutable_position(), 10, 5, 0);
        ProtobufConversion::toOrientation(Quaternion(), info->mutable_orientation());
        info->mutable_playerdata()->set_health(58.0f);
        info->mutable_playerdata()->set_blueteam(true);
        info->mutable_playerdata()->set_name("handed");
    }
    return message;
}

class ServerDispatcherTest : public ServerNet {
protected:
    void SetUp() override {
        ServerNet::SetUp();
        // New players are welcomed with the region they start in.
        regions.myself->AddRegion(Vector3(-1000, -1000, -1000), Vector3(1000, 1000, 1000), 1);
    }
    /// A neighbouring server logged in on its own connection.
    std::unique_ptr<WireLink> loggedInServer() {
        // Returns only after the server has logged the connection and answered with ServerWelcome,
        // so later messages come from a registered neighbour.
        auto peer = connectPeer();
        peer->send(login(2, (NeighbourId << 16) + 1));
        pumpUntilLine("has connected to us");
        EXPECT_TRUE(peer->next(MessageTypes::ServerWelcome));
        return peer;
    }
    /// A client logged in as a new player; returns its peer, the player in `player`.
    std::unique_ptr<WireLink> newPlayer(Player*& player) {
        auto peer = connectPeer();
        peer->send(login(0));
        pumpUntilLine("Player connected");
        // The player's id is read from Welcome and looked up in the scene; player stays null if no
        // welcome came, and callers assert on that.
        auto welcome = peer->next(MessageTypes::Welcome);
        EXPECT_TRUE(welcome);
        player = nullptr;
        if (welcome)
            player = dynamic_cast<Player*>(
                SceneGraph::getInstance()->getOBjectById(static_cast<long long>(as<Veltra::Welcome>(welcome).id())));
        return peer;
    }
    bool waiting(Player* player) {
        // The server's list of players that have no client connection yet.
        auto const& list = dispatcher().playersWithoutClient;
        return std::find(list.begin(), list.end(), player) != list.end();
    }
    Player* handed() { return dynamic_cast<Player*>(SceneGraph::getInstance()->getOBjectById(HandedId)); }
};

// Players may log in before the coordinator has given this server any region
// (a crowd started with the servers): they are welcomed all the same.
class ServerWithoutRegionTest : public ServerNet {};

TEST_F(ServerWithoutRegionTest, ANewPlayerIsWelcomedBeforeTheServerHasARegion) {
    auto peer = connectPeer();
    peer->send(login(0));
    const std::string out = pumpUntilLine("Player connected");
    auto welcome = peer->next(MessageTypes::Welcome);
    ASSERT_TRUE(welcome) << out;
    auto const& message = as<Veltra::Welcome>(welcome);
    auto* player = dynamic_cast<Player*>(SceneGraph::getInstance()->getOBjectById(static_cast<long long>(message.id())));
    ASSERT_NE(nullptr, player);
    // Without a region, Welcome's min and max both sit at the player's own x.
    EXPECT_FLOAT_EQ(player->position.x, message.min().x());
    EXPECT_FLOAT_EQ(player->position.x, message.max().x());
}

TEST_F(ServerDispatcherTest, HandOverOfAWatchingClientsPlayerAdoptsTheWatcherConnection) {
    auto neighbour = loggedInServer();
    auto client = connectPeer();
    // The client first joins as a watcher, with the qport that the hand-over will name.
    client->send(login(1, ClientQport));
    pumpUntilLine("Adding Watcher");
    ASSERT_EQ(1u, watchers().numberOfWatchers());
    // Kept so the test can check that the handed player takes over this very socket.
    TcpSocketPtr const watcherSocket = watchers().watcherEndpoints().front()->getTcpSocket();

    neighbour->send(handOver("127.0.0.1"));
    const std::string out = pumpUntilLine("and host 127.0.0.1");
    Player* player = handed();
    ASSERT_NE(nullptr, player) << out;
    EXPECT_FALSE(player->isReplica());
    EXPECT_EQ(CommEndpointTypes::Client, player->CommEndpoint::type);
    EXPECT_EQ(watcherSocket, player->getTcpSocket());
    EXPECT_EQ(ClientQport, player->qport);
    // Carried on by the transfer's age (milliseconds here): -10, not the +10 of the description.
    EXPECT_NEAR(-10.0f, player->position.x, 0.3f) << "the hand-over's state wins over the description";
    EXPECT_FLOAT_EQ(-3.0f, player->velocity.x);
    EXPECT_FLOAT_EQ(58.0f, player->health);
    // The watcher entry is consumed by the hand-over, and the player is not left waiting.
    EXPECT_EQ(0u, watchers().numberOfWatchers());
    EXPECT_FALSE(waiting(player));
    EXPECT_NE(std::string::npos, out.find("got control over player")) << out;

    // The connection now speaks for the player: a watcher logout on it makes
    // the player wait for its client again.
    Veltra::Logout logout;
    // A watcher logout on a connection that now belongs to a player is logged as wrong, but the
    // socket is detached and the player goes back on the waiting list.
    logout.set_logoutastype(LogoutType::AsWatcher);
    client->send(logout);
    pumpUntilLine("Got wrong logout from client");
    EXPECT_EQ(CommEndpointTypes::Unknown, player->CommEndpoint::type);
    EXPECT_EQ(nullptr, player->getTcpSocket());
    EXPECT_TRUE(waiting(player));
}

TEST_F(ServerDispatcherTest, AcceptedConnectionsSendEachWriteAtOnce) {
    Player* player = nullptr;
    auto client = newPlayer(player);
    ASSERT_NE(nullptr, player);
    ASSERT_TRUE(player->getTcpSocket());
    // The option reads true when Nagle's algorithm is off on the server's accepted socket.
    boost::asio::ip::tcp::no_delay nagleOff;
    player->getTcpSocket()->get_option(nagleOff);
    EXPECT_TRUE(nagleOff.value()) << "a hand-over in a tick's write would wait for the last write's acknowledgement";
}

TEST_F(ServerDispatcherTest, ShotReplicaFromANeighbourFliesOnWithItsVelocity) {
    auto neighbour = loggedInServer();
    // (2 << 32) + 9, an id in the neighbour's range.
    constexpr unsigned long long ShotId = (static_cast<unsigned long long>(NeighbourId) << 32) + 9;
    Veltra::ObjectInfo info;
    info.set_id(ShotId);
    // Type 1 makes the server create a Projectile replica.
    info.set_objecttype(1);
    info.set_timestamp(Timer::getCurSyncedTime());
    setPosition(info.mutable_position(), -5, 2, 0);
    ProtobufConversion::toOrientation(Quaternion(), info.mutable_orientation());
    setPosition(info.mutable_projectiledata()->mutable_velocity(), 30, 0, 0);
    info.mutable_projectiledata()->set_blueteam(false);
    info.mutable_projectiledata()->set_shooterid(0);
    neighbour->send(info);

    Projectile* shot = nullptr;
    // Polls the scene after each pumped batch until the replica exists.
    pumpUntil([&](std::string const&) {
        shot = dynamic_cast<Projectile*>(SceneGraph::getInstance()->getOBjectById(static_cast<long long>(ShotId)));
        return shot != nullptr;
    });
    ASSERT_TRUE(shot);
    EXPECT_TRUE(shot->isReplica());
    // Shots get no updates: the replica moves on its own, from the start.
    quietly([] {
        // Four steps of 0.25 s make one second: x = -5 + 30 × 1 = 25, and y stays 2 because the
        // velocity has no y part.
        for (int i = 0; i < 4; ++i) SceneGraph::getInstance()->update(0.25f);
    });
    EXPECT_NEAR(shot->position.x, 25.0f, 0.01f);
    EXPECT_NEAR(shot->position.y, 2.0f, 0.01f);
}

TEST_F(ServerDispatcherTest, HandOversThatFindNoClientLeaveThePlayerWaitingForIt) {
    auto neighbour = loggedInServer();
    struct Case {
        const char* name;
        std::string host;
    } cases[] = {
        {"client not connected here", "127.0.0.1"},
        {"host names nothing", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The scene and the waiting list are cleared so each case starts with no handed player.
        quietly([] { SceneGraph::getInstance()->reset(); });
        dispatcher().playersWithoutClient.clear();
        neighbour->send(handOver(c.host));
        pumpUntilLine("got control over player");
        Player* player = handed();
        ASSERT_NE(nullptr, player);
        EXPECT_FALSE(player->isReplica());
        EXPECT_TRUE(waiting(player));
        // Exactly one entry: the handed player, added once.
        EXPECT_EQ(1u, dispatcher().playersWithoutClient.size());
    }
}

TEST_F(ServerDispatcherTest, TheHandedStateIsCarriedOnByItsAgeWithinBounds) {
    auto neighbour = loggedInServer();
    // The state left the old master at -10 moving at -3 units/s along x.
    struct Case {
        const char* name;
        int stampMsBeforeNow;
        float x;
    } cases[] = {
        {"200 ms old: carried 0.6 on", 200, -10.6f},
        {"2 s old: carried at most half a second", 2000, -11.5f},
        {"a second ahead of our clock: set back at most 0.1 s", -1000, -9.7f},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        quietly([] { SceneGraph::getInstance()->reset(); });
        dispatcher().playersWithoutClient.clear();
        pumpUntil([](std::string const&) { return true; });  // a batch now: the next ones follow every 2 ms
        Veltra::TransferControl message = handOver("127.0.0.1");
        // The age is cast to uint32_t and subtracted modulo 2^32, so the -1000 case puts the stamp
        // 1000 ms ahead of the clock.
        message.mutable_objectinfo()->set_timestamp(Timer::getCurSyncedTime() -
                                                    static_cast<uint32_t>(c.stampMsBeforeNow));
        neighbour->send(message);
        pumpUntilLine("got control over player");
        Player* player = handed();
        ASSERT_NE(nullptr, player);
        // The age counts to the batch before the one that took the message:
        // some milliseconds after the send, more on a loaded machine.
        EXPECT_NEAR(c.x, player->position.x, 0.2f);
        // y is not carried on, because the handed velocity has no y part.
        EXPECT_FLOAT_EQ(5.0f, player->position.y);
    }
}

TEST_F(ServerDispatcherTest, HandOversOfUnknownObjectsOrFromNonServersAreDropped) {
    auto neighbour = loggedInServer();
    // With neither a description nor player info, the server logs the hand-over as a thrown-away
    // shot.
    neighbour->send(handOver("127.0.0.1", /*withInfo=*/false, /*withPlayer=*/false));
    std::string out = pumpUntilLine("Threw away shot\n");
    EXPECT_NE(std::string::npos, out.find("Threw away shot\n")) << out;

    auto client = connectPeer();
    // The same full hand-over, sent from a connection that never logged in as a server, creates
    // nothing.
    client->send(handOver("127.0.0.1"));
    out = pumpUntilLine("from a peer that is no server");
    EXPECT_NE(std::string::npos, out.find("from a peer that is no server")) << out;
    EXPECT_EQ(nullptr, handed());
}

TEST_F(ServerDispatcherTest, CoordinatorMovesAPlayerAndItsConnectionBecomesAWatcher) {
    Player* player = nullptr;
    auto client = newPlayer(player);
    ASSERT_NE(nullptr, player);

    Veltra::TransferPlayerTo move;
    // The coordinator orders this player to a new host and port, with a region box from 0 to 100.
    move.set_playerid(player->id);
    move.set_host("127.0.0.1");
    move.set_port("23456");
    setPosition(move.mutable_min(), 0, 0, 0);
    setPosition(move.mutable_max(), 100, 100, 100);
    coordinator->send(move);
    pumpUntilLine("Got dispatchTransferPlayerTo");
    quietly([&] {
        // Runs the conversion to watchers and flushes queued messages, so the client receives both
        // notices before the checks.
        watchers().convertPlayersToWatchers();
        network.getSender()->sendMessages();
    });

    // Told twice: once by the move itself, once by the conversion.
    for (int i = 0; i < 2; ++i) {
        auto told = client->next(MessageTypes::ConnectToNearBy);
        ASSERT_TRUE(told) << i;
        EXPECT_TRUE(as<Veltra::ConnectToNearBy>(told).isyournewmaster());
        EXPECT_EQ("23456", as<Veltra::ConnectToNearBy>(told).port());
    }
    // The player's connection is now one watcher, and the player itself has no endpoint type.
    EXPECT_EQ(1u, watchers().numberOfWatchers());
    EXPECT_EQ(CommEndpointTypes::Unknown, player->CommEndpoint::type);

    // Repeated with an id no player here has; the server only logs that it found none.
    move.set_playerid(HandedId);
    coordinator->send(move);
    const std::string out = pumpUntilLine("Did not find player to send change server to");
    EXPECT_NE(std::string::npos, out.find("Did not find player")) << out;
}

TEST_F(ServerDispatcherTest, OnlyWatcherLogoutsFromAPlayersClientAreActedOn) {
    Player* player = nullptr;
    auto client = newPlayer(player);
    ASSERT_NE(nullptr, player);
    Veltra::Logout other;
    // Logout type 0 is not the watcher kind, so it must change nothing.
    other.set_logoutastype(0);
    client->send(other);
    // Events of one connection are handled in order: once the marker is
    // refused, the logout before it has been handled.
    Veltra::CoordinatorWelcome marker;
    marker.set_timestamp(0);
    marker.set_overloadedcpuborder(90);
    marker.set_underloadedcpuborder(10);
    marker.set_averageloadedcpuborder(40);
    client->send(marker);
    pumpUntilLine("Ignoring coordinator welcome");
    // Still the player's client, and not waiting.
    EXPECT_EQ(CommEndpointTypes::Client, player->CommEndpoint::type);
    EXPECT_FALSE(waiting(player));

    Veltra::Logout asWatcher;
    asWatcher.set_logoutastype(LogoutType::AsWatcher);
    client->send(asWatcher);
    pumpUntilLine("Got wrong logout");
    EXPECT_TRUE(waiting(player));
    // The waiting player keeps the host of its old connection.
    EXPECT_EQ("127.0.0.1", player->host);

    // The same client coming back with the player's qport gets it again.
    auto again = connectPeer();
    // A watcher login with the waiting player's qport reattaches the new connection to that
    // player.
    again->send(login(1, player->qport));
    const std::string out = pumpUntilLine("Yay we found a client");
    EXPECT_NE(std::string::npos, out.find("Yay we found a client")) << out;
    EXPECT_EQ(CommEndpointTypes::Client, player->CommEndpoint::type);
    EXPECT_FALSE(waiting(player));
}

TEST_F(ServerDispatcherTest, ClientInputOverUdpSteersOnlyThePlayerOfThatClient) {
    Player* player = nullptr;
    auto client = newPlayer(player);
    ASSERT_NE(nullptr, player);
    auto watcher = connectPeer();
    // A qport no player owns, used by the watcher connection.
    const uint32_t watcherQport = 0x70009;
    watcher->send(login(1, watcherQport));
    pumpUntilLine("Adding Watcher");

    // A loopback UDP socket; port 0 lets the system choose one.
    udp::socket sock(peerIo, udp::endpoint(loopback(), 0));
    auto sendInput = [&](uint32_t qport, Quaternion q, uint32_t bits) {
        Veltra::ClientUpdate update;
        ProtobufConversion::toOrientation(q, update.mutable_orientation());
        update.set_boosterson(bits);
        // Each datagram is the qport prefix followed by the serialized update.
        const std::string datagram =
            MessageSerializer::qportToString(qport) + MessageSerializer::serializeMessage(update);
        sock.send_to(boost::asio::buffer(datagram), udp::endpoint(loopback(), serverPort()));
    };
    const Quaternion turned(0.0f, 0.0f, 1.0f, 0.0f);
    // The watcher's and an unknown qport send a turned orientation with boosters 7; only the third
    // datagram uses the player's qport, with x = 1 and boosters 5.
    sendInput(watcherQport, turned, 7);
    sendInput(player->qport + 100, turned, 7);  // nobody's qport
    sendInput(player->qport, Quaternion(0.0f, 1.0f, 0.0f, 0.0f), 5);
    pumpUntil([&](std::string const&) { return player->boosters != 0; });
    // Boosters 5 and x = 1 show that the first two datagrams changed nothing on this player.
    EXPECT_EQ(5u, player->boosters);
    EXPECT_FLOAT_EQ(1.0f, player->orientation.x) << "only the player's own input counted";
}

TEST_F(ServerDispatcherTest, CoordinatorWelcomeSetsTheBordersAndTheClock) {
    Veltra::CoordinatorWelcome welcome;
    welcome.set_timestamp(123456789);
    welcome.set_overloadedcpuborder(70);
    welcome.set_underloadedcpuborder(5);
    welcome.set_averageloadedcpuborder(30);

    auto client = connectPeer();
    client->send(welcome);
    // From a peer that is not the coordinator the welcome is ignored, and the border keeps its
    // value of 90.
    pumpUntilLine("Ignoring coordinator welcome");
    EXPECT_EQ(90u, General::getInstance()->overloadedCPUBorder);

    coordinator->send(welcome);
    pumpUntilLine("Got coordinator welcome");
    EXPECT_EQ(70u, General::getInstance()->overloadedCPUBorder);
    EXPECT_EQ(5u, General::getInstance()->underloadedCPUBorder);
    EXPECT_EQ(30u, General::getInstance()->averageloadedCPUBorder);
    // The synced clock is set to the stamp and runs on from there, so it lies within a minute
    // above it.
    EXPECT_GE(Timer::getCurSyncedTime(), 123456789u);
    EXPECT_LT(Timer::getCurSyncedTime(), 123456789u + 60000u);
    // Puts the underloaded and average borders back to 10 and 40 for later tests.
    General::getInstance()->underloadedCPUBorder = 10;
    General::getInstance()->averageloadedCPUBorder = 40;
}

TEST_F(ServerDispatcherTest, ClosedConnectionsAreHandledByTheRoleOfThePeer) {
    Player* player = nullptr;
    auto client = newPlayer(player);
    auto watcher = connectPeer();
    watcher->send(login(1, 0x70009));
    pumpUntilLine("Adding Watcher");
    auto neighbour = loggedInServer();

    client->socket->close();
    std::string out = pumpUntilLine("Player Disconnected.\n");
    // A closed player connection queues the player for removal from the scene.
    EXPECT_TRUE(SceneGraph::getInstance()->isQueuedForRemoval(player)) << out;
    watcher->socket->close();
    out = pumpUntilLine("Watcher Disconnected.\n");
    EXPECT_EQ(0u, watchers().numberOfWatchers()) << out;
    neighbour->socket->close();
    out = pumpUntilLine("Server closed connection.\n");
    // A closed server connection keeps the region pool entry but clears its socket.
    ASSERT_NE(nullptr, regions.getControllingServer(NeighbourId)) << "the pool entry stays";
    EXPECT_EQ(nullptr, regions.getControllingServer(NeighbourId)->getTcpSocket());
    coordinator->socket->close();
    out = pumpUntilLine("Coordinator closed connection, logging in again once it answers\n");
    EXPECT_NE(std::string::npos, out.find("Coordinator closed connection")) << out;
    // A closed coordinator connection clears the coordinator endpoint's socket.
    EXPECT_EQ(nullptr, network.getCoordinatorEndpoint()->getTcpSocket());
}

TEST_F(ServerDispatcherTest, TenThousandLoginsOnOneConnectionMakeOneWatcherThatGoesWithIt) {
    auto peer = connectPeer();
    std::string logins;
    // Ten thousand identical watcher logins sent in one write on one connection.
    for (int i = 0; i < 10000; ++i) logins += MessageSerializer::serializeMessage(login(1, 0x70009));
    boost::asio::write(*peer->socket, boost::asio::buffer(logins));
    const std::string refusal = "Error, a second login (type 1) on one connection, refused";
    // Pumps until at least RateLimiter::PerSecond refusal lines have appeared.
    std::string out = pumpUntil([&](std::string const& text) {
        size_t n = 0;
        for (size_t at = text.find(refusal); at != std::string::npos; at = text.find(refusal, at + 1)) ++n;
        return n >= RateLimiter::PerSecond;
    });
    // Whatever is left of the stream is read within the second; once it is
    // over, the refusals beyond the first ten are reported as one count.
    const std::string counted = "more suppressed: Error, a second login (type %u)";
    std::string flushed;
    // Flushes suppressed diagnostics after each batch until the summary count line shows up.
    out += pumpUntil([&](std::string const&) {
        flushed += quietly([] { Debug::flushSuppressed(); });
        return flushed.find(counted) != std::string::npos;
    });
    out += flushed;
    EXPECT_NE(std::string::npos, out.find(counted)) << out;
    EXPECT_EQ(1u, watchers().numberOfWatchers()) << out;
    EXPECT_NE(std::string::npos, out.find("Error, a second login (type 1) on one connection, refused")) << out;
    // The flood produces fewer than 100 output lines in total.
    EXPECT_LT(std::count(out.begin(), out.end(), '\n'), 100) << "diagnostics are capped";

    // Every kind of first login takes the same rule: a player's connection
    // makes no watcher and no second player.
    Player* player = nullptr;
    auto client = newPlayer(player);
    // On a player's connection, both a watcher login and a new-player login are refused.
    client->send(login(1, 0x70009));
    client->send(login(0));
    pumpUntilLine("Error, a second login (type 0)");
    EXPECT_EQ(1u, watchers().numberOfWatchers());
    EXPECT_EQ(1u, players().size());

    // Closing the flooding connection removes the one watcher it made.
    peer->socket->close();
    out = pumpUntilLine("Watcher Disconnected.\n");
    EXPECT_EQ(0u, watchers().numberOfWatchers()) << out;
}

TEST_F(ServerDispatcherTest, WatchersBeyondTheCapAreRefused) {
    watchers().maxWatchers = 3;
    std::vector<std::unique_ptr<WireLink>> peers;
    for (uint32_t i = 0; i < 5; ++i) {
        peers.push_back(connectPeer());
        // Qports 0x70010 to 0x70014, one per connection, with the cap at 3.
        peers.back()->send(login(1, 0x70010 + i));
    }
    const std::string out = pumpUntil([&](std::string const& text) {
        return std::count(text.begin(), text.end(), '\n') >= 5 &&
               text.find("watchers already, watcher (qport:70014) refused") != std::string::npos;
    });
    EXPECT_EQ(3u, watchers().numberOfWatchers()) << out;
    for (auto& p : peers) p->socket->close();
    // Closing every peer has to remove all accepted watchers.
    pumpUntil([&](std::string const&) { return watchers().numberOfWatchers() == 0; });
    EXPECT_EQ(0u, watchers().numberOfWatchers());
}

TEST_F(ServerDispatcherTest, ALoginAsOurOwnIdOrAsAConnectedServerIsRefusedAndCutOff) {
    auto neighbour = loggedInServer();
    ControllingServer* entry = regions.getControllingServer(NeighbourId);
    ASSERT_NE(nullptr, entry);
    const TcpSocketPtr link = entry->getTcpSocket();

    auto stranger = connectPeer();
    // A second connection claims the neighbour's server id while the neighbour is still connected.
    stranger->send(login(2, 0x20099));
    std::string out = pumpUntilLine("login as server 2 refused: it is connected already");
    EXPECT_EQ(link, entry->getTcpSocket()) << "the real link stays" << out;
    // No ServerWelcome reaches the refused peer within 300 ms.
    EXPECT_FALSE(stranger->next(MessageTypes::ServerWelcome, std::chrono::milliseconds(300)));

    auto impostor = connectPeer();
    Veltra::Login own = login(2, 0x10099);
    // A login that names this server's own id.
    own.set_serverid(OwnId);
    impostor->send(own);
    out = pumpUntilLine("login as server 1 refused: that is our own id");
    EXPECT_FALSE(impostor->next(MessageTypes::ServerWelcome, std::chrono::milliseconds(300)));

    // The real neighbour is still served on its link.
    EXPECT_EQ(link, regions.getControllingServer(NeighbourId)->getTcpSocket());
}

}  // namespace
