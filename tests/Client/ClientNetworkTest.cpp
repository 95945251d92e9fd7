// The client's networking against servers played by the test over real
// loopback sockets: first connection and welcome, master/watcher swaps, closing
// distant watch connections, hole punching, and the two ways the network ends
// the client.
#include "ClientCommon/Network/ClientMessageDispatcher.h"
#include "ClientCommon/Network/ClientObserver.h"
#include "ClientCommon/NetworkHelper.h"
#include "Common/Engine/Timer.h"
#include "Common/Network/Network.h"
#include "Common/Network/OutgoingConnector.h"
#include "Common/Network/ProtobufConversion.h"
#include "Common/PredictionManager/NetworkObject.h"
#include "Common/Scene/SceneGraph.h"
#include "tests/Network/NetTestSupport.h"
#include "tests/Support/BlackHole.h"
#include "tests/Support/CaptureStdout.h"
#include "tests/Support/ScriptedPeer.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using boost::asio::ip::udp;

// Drives a real NetworkHelper against ScriptedListener servers on loopback, one frame at a time.
// The test plays the servers, sending protobuf messages over TCP or UDP, and pump() stands in for
// the client's frame loop. RecordingObserver collects what the client reports, and the exit
// handler records how the network ends the client. The scene graph is a process-wide singleton, so
// SetUp and TearDown reset it. A test must call connectClient (and usually welcomeClient) before
// network() or dispatcher() can be used. PlayerId and PlayerQport are the identity that every
// welcome hands out.
constexpr uint64_t PlayerId = (3ull << 32) + 7;
constexpr uint32_t PlayerQport = 3 * 65536 + 2;

// The welcome fixes the client's node id and qport and names server id 3 as the welcoming server;
// min/max become the master's single box.
Veltra::Welcome welcome(Vector3 min, Vector3 max) {
    Veltra::Welcome w;
    w.set_id(PlayerId);
    w.set_qport(PlayerQport);
    w.set_serverid(3);
    w.mutable_playerdata()->set_health(100.0f);
    ProtobufConversion::toPosition(min, w.mutable_min());
    ProtobufConversion::toPosition(max, w.mutable_max());
    return w;
}

// Names `server` by its loopback port. newMaster chooses between a hand-over (true) and a plain
// watch request (false), and min/max give the region that server holds.
Veltra::ConnectToNearBy connectTo(ScriptedListener const& server, bool newMaster, Vector3 min, Vector3 max) {
    Veltra::ConnectToNearBy c;
    c.set_host("127.0.0.1");
    c.set_port(server.portText());
    c.set_isyournewmaster(newMaster);
    ProtobufConversion::toPosition(min, c.mutable_min());
    ProtobufConversion::toPosition(max, c.mutable_max());
    return c;
}

// Players get health, team and name; any other type is filled as a projectile shot by the own
// player, flying along +z. The timestamp is fixed at 1000, so tests that need other stamps
// overwrite it.
Veltra::ObjectInfo objectInfo(uint64_t id, SceneGraphType::SceneGraphType type, Vector3 position) {
    Veltra::ObjectInfo info;
    info.set_id(id);
    info.set_objecttype(static_cast<uint32_t>(type));
    info.set_timestamp(1000);
    ProtobufConversion::toPosition(position, info.mutable_position());
    ProtobufConversion::toOrientation(Quaternion(), info.mutable_orientation());
    if (type == SceneGraphType::Player) {
        info.mutable_playerdata()->set_health(100.0f);
        info.mutable_playerdata()->set_blueteam(true);
        info.mutable_playerdata()->set_name("pilot");
    } else {
        ProtobufConversion::toPosition(Vector3(0, 0, 1), info.mutable_projectiledata()->mutable_velocity());
        info.mutable_projectiledata()->set_blueteam(false);
        info.mutable_projectiledata()->set_shooterid(PlayerId);
    }
    return info;
}

// Records each callback's argument in arrival order, so tests assert on counts and values after
// pumping.
struct RecordingObserver : ClientObserver {
    void onMasterChanged(std::string const& peer) override { masters.push_back(peer); }
    void onWatchConnected(std::string const& peer) override { watches.push_back(peer); }
    void onWatchClosed(std::string const& peer) override { closed.push_back(peer); }
    void onExplosion(Vector3 const& position) override { explosions.push_back(position); }
    // The sample as the ship's predictor took it in (what the server sent,
    // before it is carried forward by its age).
    void onOwnShipSample(CommEndpoint const*, Vector3 const&, Vector3 const&) override {
        // Reads the predictor's slot 0 rather than the callback's arguments, so the test sees what
        // the predictor stored; nothing is recorded while the own ship is absent or not a
        // NetworkObject.
        if (auto* ship = dynamic_cast<NetworkObject*>(SceneGraph::getInstance()->getOBjectById(PlayerId)))
            ownSamples.push_back(ship->getPredictor().positions[0]);
    }
    std::vector<std::string> masters, watches, closed;
    std::vector<Vector3> explosions, ownSamples;
};

class ClientNetworkTest : public ::testing::Test {
protected:
    // The scene and the clock's sync flag are global, so both are cleared to keep one test's
    // objects and sync from reaching the next.
    void SetUp() override {
        SceneGraph::getInstance()->reset();
        Timer::isSynced = false;
    }
    void TearDown() override {
        // The helper was built with a reference to the scene graph, so it is destroyed before that
        // scene is reset.
        helper.reset();
        SceneGraph::getInstance()->reset();
    }

    /// A client connected to `master`, whose login has gone out and been read.
    void connectClient(std::chrono::milliseconds silenceLimit = std::chrono::seconds(15)) {
        // Silence limit, observer and exit handler are set before connect, so everything the
        // connection reports reaches them. The handler locks exitMutex because exits can be
        // reported while no frame is pumped, as the UDP silence test relies on.
        helper = std::make_unique<NetworkHelper>(*SceneGraph::getInstance());
        helper->setUdpSilenceLimit(silenceLimit);
        helper->setObserver(&observer);
        helper->setExitHandler([this](int status, std::string const& reason) {
            std::lock_guard<std::mutex> lock(exitMutex);
            exits.emplace_back(status, reason);
        });
        // connect only starts the attempt; the listener must accept and frames must be pumped
        // before the master endpoint appears.
        ASSERT_TRUE(helper->connect("127.0.0.1", master.portText(), 10));
        ASSERT_TRUE(master.accept());
        ASSERT_TRUE(pumpUntil([this] { return helper->master.endpoint != nullptr; }));
        EXPECT_FALSE(helper->isConnecting());
        // A first login to a master carries type 0; logins to watched servers later carry type 1.
        auto login = master.link().next(MessageTypes::Login);
        ASSERT_TRUE(login);
        EXPECT_EQ(as<Veltra::Login>(login).logintype(), 0u);
        EXPECT_EQ(as<Veltra::Login>(login).name(), "Unnamed Client");
    }
    // The default box spans x from -1000 to 0, which later tests rely on. The node id turning into
    // PlayerId is the sign that the welcome was dispatched.
    void welcomeClient(Vector3 min = Vector3(-1000, -1000, -1000), Vector3 max = Vector3(0, 1000, 1000)) {
        master.link().send(welcome(min, max));
        ASSERT_TRUE(pumpUntil([this] { return network().getNodeId() == PlayerId; }));
    }

    /// The master names `neighbour` to be watched, with its box; the client
    /// connects there.
    void watch(ScriptedListener& neighbour, Vector3 min, Vector3 max) {
        // The watched host is recorded before the listener accepts, because the connect runs
        // beside the frames. The wait is for exactly one entry, so this helper suits only the
        // first watch of a test.
        master.link().send(connectTo(neighbour, false, min, max));
        ASSERT_TRUE(pumpUntil([&] { return dispatcher().watchedHosts.size() == 1; }));
        ASSERT_TRUE(neighbour.accept());
    }
    /// The own ship as the master describes it at `at`; null if it never came.
    Transform* ownShipAt(Vector3 at) {
        // A timeout of pumpUntil is ignored here; the null return lets callers assert instead. The
        // position is written directly, so distance checks see exactly `at`.
        master.link().send(objectInfo(PlayerId, SceneGraphType::Player, at));
        pumpUntil([] { return SceneGraph::getInstance()->getOBjectById(PlayerId) != nullptr; });
        Transform* ship = SceneGraph::getInstance()->getOBjectById(PlayerId);
        if (ship) ship->position = at;
        return ship;
    }

    Network& network() { return helper->getNetwork(); }
    // static_cast assumes the network's dispatcher is a ClientMessageDispatcher; only valid after
    // connectClient has built the helper.
    ClientMessageDispatcher& dispatcher() { return static_cast<ClientMessageDispatcher&>(*network().getDispatcher()); }

    /// One frame's network work: dispatch what came in, flush what is queued.
    void pump() {
        // Dispatch comes first, then removals are applied, so objects destroyed by this frame's
        // messages are gone (the projectile test waits for that). Queued messages are sent last,
        // so controls queued by the test leave in this frame.
        network().dispatchReceivedMessages();
        SceneGraph::getInstance()->applyRemoveList();
        network().getSender()->sendMessages();
    }
    // Always pumps once before the first check, then every 2 ms. The deadline is tested after the
    // condition, so a condition met on the last frame still counts. Tests pass `[]{ return false;
    // }` to simply run frames for a fixed time.
    bool pumpUntil(std::function<bool()> const& done, std::chrono::milliseconds timeout = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            pump();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
    }
    /// The client's UDP address as the servers see it.
    udp::endpoint clientUdp() {
        // The port comes from the client's bound UDP socket, so a scripted server can send
        // datagrams straight to it.
        return udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"),
                             network().getUdpSocket()->local_endpoint().port());
    }
    // Returns a copy taken under the lock, so assertions never read the vector while the handler
    // appends.
    std::vector<std::pair<int, std::string>> exitsSoFar() {
        std::lock_guard<std::mutex> lock(exitMutex);
        return exits;
    }

    ScriptedListener master;
    RecordingObserver observer;
    std::unique_ptr<NetworkHelper> helper;
    std::mutex exitMutex;
    std::vector<std::pair<int, std::string>> exits;
};

TEST_F(ClientNetworkTest, WelcomeGivesIdentityAndMasterBoxAndControlsCarryTheQport) {
    connectClient();
    const std::string out = TestSupport::captureStdout([&] { welcomeClient(Vector3(-10, -20, -30), Vector3(1, 2, 3)); });
    // The log prints in hex: 3·2^32+7 is 0x300000007 and 3·65536+2 is 0x30002.
    EXPECT_NE(out.find("got welcome with: qport 30002 id:300000007"), std::string::npos) << out;
    EXPECT_EQ(network().getQport(), PlayerQport);
    boost::asio::ip::tcp::no_delay nagleOff;
    helper->master.endpoint->getTcpSocket()->get_option(nagleOff);
    EXPECT_TRUE(nagleOff.value()) << "controls of a new master and logins wait for no acknowledgement";
    ASSERT_EQ(helper->master.boxes.size(), 1u);
    EXPECT_EQ(helper->master.boxes.front().min.y, -20.0f);
    EXPECT_EQ(helper->master.boxes.front().max.z, 3.0f);
    EXPECT_EQ(helper->master.serverId, 3) << "the welcoming server's id";

    const Quaternion heading;
    // sendClientData only queues; the pump flushes it as a datagram carrying the welcome's qport
    // and the control bits unchanged.
    network().getSender()->sendClientData(&heading, 0x40000009, helper->master.endpoint.get());
    pump();
    auto datagram = master.nextDatagramWith(MessageTypes::ClientUpdate);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->qport, PlayerQport);
    EXPECT_EQ(as<Veltra::ClientUpdate>(datagram->events.front()).boosterson(), 0x40000009u);
}

TEST_F(ClientNetworkTest, FirstConnectionFailureIsReportedAndEndsTheClient) {
    // Built directly instead of through connectClient, because nothing listens on the chosen port
    // and the connect must fail.
    helper = std::make_unique<NetworkHelper>(*SceneGraph::getInstance());
    helper->setExitHandler([this](int status, std::string const& reason) {
        std::lock_guard<std::mutex> lock(exitMutex);
        exits.emplace_back(status, reason);
    });
    const uint16_t closedPort = testsupport::freePort();
    bool started = false;
    bool connected = true;
    const std::string out = TestSupport::captureStdout([&] {
        started = helper->connect("127.0.0.1", std::to_string(closedPort), 10);
        // waitForConnection blocks until the outcome; the failure both reaches the exit handler as
        // status 1 and leaves no master endpoint.
        connected = helper->waitForConnection();
    });
    EXPECT_TRUE(started) << "the attempt starts without waiting for its outcome";
    EXPECT_FALSE(connected);
    EXPECT_NE(out.find("Could not connect to 127.0.0.1:" + std::to_string(closedPort)), std::string::npos) << out;
    EXPECT_NE(out.find("Exception: "), std::string::npos);
    EXPECT_EQ(helper->master.endpoint, nullptr);
    ASSERT_EQ(exitsSoFar().size(), 1u);
    EXPECT_EQ(exitsSoFar()[0], std::make_pair(1, std::string("could not connect")));
}

TEST_F(ClientNetworkTest, FramesGoOnWhileANewMasterDoesNotAnswerAndTheHandOverWaitsForTheOutcome) {
    connectClient();
    welcomeClient();
    BlackHole silent;
    // The hangs flag must hold, so a connect to this port stays pending instead of being refused;
    // without it the test could not show frames going on.
    ASSERT_TRUE(silent.hangs) << "the listener's queue never filled";
    CommEndpoint* const firstMaster = helper->master.endpoint.get();
    // A hand-over request (newMaster true) whose port is redirected to the silent listener.
    Veltra::ConnectToNearBy request = connectTo(master, true, Vector3(), Vector3(10, 10, 10));
    request.set_port(std::to_string(silent.port));

    std::chrono::steady_clock::duration longestFrame{};
    size_t frames = 0;
    const std::string out = TestSupport::captureStdout([&] {
        master.link().send(request);
        pumpUntil([&] {
            // Waits for the connect's outcome: the connector gives up after
            // its deadline.
            const auto start = std::chrono::steady_clock::now();
            // pumpUntil also pumps before every check, so each round runs two frames; only this
            // inner one is timed.
            pump();
            longestFrame = std::max(longestFrame, std::chrono::steady_clock::now() - start);
            ++frames;
            // By frame 5 (about 10 ms in) the connect must still be pending, showing it is not
            // finished inside a frame.
            if (frames == 5) {
                EXPECT_EQ(dispatcher().connectsPending(), 1u) << "the connect runs beside the frames";
            }
            return frames > 5 && dispatcher().connectsPending() == 0;
        }, OutgoingConnector::DefaultDeadline + 3s);
    });
    EXPECT_EQ(dispatcher().connectsPending(), 0u) << out;
    EXPECT_GT(frames, 100u) << "frames went on while the connect was under way";
    EXPECT_LT(longestFrame, 500ms) << "no frame waited for the connect";
    std::printf("longest frame while the connect was under way: %.3f ms of %zu frames\n",
                std::chrono::duration<double, std::milli>(longestFrame).count(), frames);
    EXPECT_NE(out.find("Could not connect to 127.0.0.1:" + std::to_string(silent.port)), std::string::npos) << out;
    EXPECT_EQ(helper->master.endpoint.get(), firstMaster) << "the master stays when the new one cannot be reached";
    EXPECT_TRUE(exitsSoFar().empty());
}

TEST_F(ClientNetworkTest, NeighbourIsWatchedThenBecomesMasterOnTheSameConnection) {
    connectClient();
    welcomeClient();
    ScriptedListener neighbour;
    CommEndpoint* const firstMaster = helper->master.endpoint.get();

    Veltra::ConnectToNearBy named = connectTo(neighbour, false, Vector3(0, -1000, -1000), Vector3(1000, 1000, 1000));
    // Server id 4 lets the test follow ids through the later swap.
    named.set_serverid(4);
    master.link().send(named);
    ASSERT_TRUE(pumpUntil([&] { return dispatcher().watchedHosts.size() == 1; }));
    EXPECT_EQ(dispatcher().watchedHosts.front().serverId, 4) << "the named server's id";
    ASSERT_TRUE(neighbour.accept());
    auto login = neighbour.link().next(MessageTypes::Login);
    ASSERT_TRUE(login);
    EXPECT_EQ(as<Veltra::Login>(login).logintype(), 1u);
    // The watch login carries the qport handed out by the master's welcome.
    EXPECT_EQ(as<Veltra::Login>(login).qport(), PlayerQport);
    EXPECT_EQ(helper->master.endpoint.get(), firstMaster);
    EXPECT_EQ(dispatcher().watchedHosts.front().endpoint->type, CommEndpointTypes::Watcher);
    ASSERT_EQ(dispatcher().watchedHosts.front().boxes.size(), 1u);
    EXPECT_EQ(dispatcher().watchedHosts.front().boxes.front().max.x, 1000.0f);

    // The hand-over: the watched neighbour becomes master without reconnecting.
    std::string out = TestSupport::captureStdout([&] {
        // The same server, now with isyournewmaster set: the existing watch connection is promoted
        // rather than reopened.
        master.link().send(connectTo(neighbour, true, Vector3(0, -1000, -1000), Vector3(1000, 1000, 1000)));
        ASSERT_TRUE(pumpUntil([&] { return helper->master.endpoint.get() != firstMaster; }));
    });
    EXPECT_NE(out.find("Already connected to 127.0.0.1:" + neighbour.portText()), std::string::npos) << out;
    EXPECT_FALSE(neighbour.connectionPending(200ms));
    // link(0) is the connection already accepted, so a second login would have to arrive there.
    EXPECT_FALSE(neighbour.link(0).next(MessageTypes::Login, 200ms)) << "no second login";
    EXPECT_EQ(helper->master.endpoint->type, CommEndpointTypes::Server);
    EXPECT_EQ(helper->master.serverId, 4) << "ids go with their servers through the swap";
    ASSERT_EQ(dispatcher().watchedHosts.size(), 1u);
    // The old master keeps its connection as the only watched host, with its id 3 and Watcher
    // type.
    EXPECT_EQ(dispatcher().watchedHosts.back().endpoint.get(), firstMaster);
    EXPECT_EQ(dispatcher().watchedHosts.back().serverId, 3);
    EXPECT_EQ(firstMaster->type, CommEndpointTypes::Watcher);
    ASSERT_EQ(observer.masters.size(), 1u);
    EXPECT_EQ(observer.masters[0], "127.0.0.1:" + neighbour.portText());

    // Controls now go to the new master.
    const Quaternion heading;
    network().getSender()->sendClientData(&heading, 0x1, helper->master.endpoint.get());
    pump();
    EXPECT_TRUE(neighbour.nextDatagramWith(MessageTypes::ClientUpdate));

    // Naming the master again changes nothing.
    out = TestSupport::captureStdout([&] {
        // Naming the current master again, even with an empty box, only logs and leaves the
        // watched list as it was.
        master.link().send(connectTo(neighbour, true, Vector3(), Vector3()));
        pumpUntil([] { return false; }, 300ms);
    });
    EXPECT_NE(out.find("Already Master"), std::string::npos) << out;
    EXPECT_EQ(dispatcher().watchedHosts.size(), 1u);
}

TEST_F(ClientNetworkTest, NewMasterNotYetConnectedGetsAConnectionAndLoginAndOldMasterIsWatched) {
    connectClient();
    welcomeClient();
    ScriptedListener next;
    CommEndpoint* const firstMaster = helper->master.endpoint.get();

    master.link().send(connectTo(next, true, Vector3(0, -1000, -1000), Vector3(1000, 1000, 1000)));
    // The master switches before the test accepts the new connection; the login then arrives with
    // watch type 1.
    ASSERT_TRUE(pumpUntil([&] { return helper->master.endpoint.get() != firstMaster; }));
    ASSERT_TRUE(next.accept());
    auto login = next.link().next(MessageTypes::Login);
    ASSERT_TRUE(login);
    EXPECT_EQ(as<Veltra::Login>(login).logintype(), 1u);
    EXPECT_EQ(helper->master.endpoint->type, CommEndpointTypes::Server);
    ASSERT_EQ(dispatcher().watchedHosts.size(), 1u);
    EXPECT_EQ(dispatcher().watchedHosts.front().endpoint.get(), firstMaster);
    EXPECT_EQ(firstMaster->type, CommEndpointTypes::Watcher);
}

TEST_F(ClientNetworkTest, UnreachableNeighbourIsDroppedAndNothingChanges) {
    connectClient();
    welcomeClient();
    const uint16_t closedPort = testsupport::freePort();
    Veltra::ConnectToNearBy request = connectTo(master, true, Vector3(), Vector3());
    // A hand-over to a refused port; unlike a first connection failure, this must not end the
    // client.
    request.set_port(std::to_string(closedPort));
    CommEndpoint* const firstMaster = helper->master.endpoint.get();

    const std::string out = TestSupport::captureStdout([&] {
        master.link().send(request);
        pumpUntil([] { return false; }, 300ms);
    });
    EXPECT_NE(out.find("Could not connect to 127.0.0.1:" + std::to_string(closedPort)), std::string::npos) << out;
    EXPECT_EQ(helper->master.endpoint.get(), firstMaster);
    EXPECT_TRUE(dispatcher().watchedHosts.empty());
    EXPECT_TRUE(exitsSoFar().empty());
}

TEST_F(ClientNetworkTest, ControlsGoToTheMasterAndCopiesToTheWatchedServerTheShipIsAboutToEnter) {
    connectClient();
    // The master holds x up to 0 and the neighbour x from 0 to 100, so ship positions -100, -16,
    // -14 and 5 lie 100, 16 and 14 units from the neighbour's box and inside it. The copy
    // threshold therefore lies between 14 and 16 units.
    welcomeClient();  // master: x up to 0
    ScriptedListener neighbour;
    watch(neighbour, Vector3(0, -1000, -1000), Vector3(100, 1000, 1000));
    // ASSERTs inside watch() only leave that helper, so the test stops here itself.
    if (HasFatalFailure()) return;
    Transform* ship = ownShipAt(Vector3(-100, 0, 0));
    ASSERT_NE(ship, nullptr);

    struct Case {
        const char* name;
        float x;
        bool copied;
    } cases[] = {
        {"far from the neighbour: the master only", -100.0f, false},
        {"16 from its box: the master only", -16.0f, false},
        {"14 from its box: both", -14.0f, true},
        {"inside its box: both", 5.0f, true},
    };
    // Incremented before each send, giving 0x11 to 0x14, so each datagram can be matched to its
    // case.
    uint32_t bits = 0x10;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ship->position = Vector3(c.x, 0, 0);
        helper->sendControls(Quaternion(), ++bits);
        pump();
        auto toMaster = master.nextDatagramWith(MessageTypes::ClientUpdate);
        ASSERT_TRUE(toMaster);
        EXPECT_EQ(as<Veltra::ClientUpdate>(toMaster->events.front()).boosterson(), bits);
        // Waits long where a copy is expected and only 200 ms where its absence is checked.
        auto copy = neighbour.nextDatagramWith(MessageTypes::ClientUpdate, c.copied ? 5000ms : 200ms);
        ASSERT_EQ(copy.has_value(), c.copied);
        if (copy) {
            EXPECT_EQ(copy->qport, PlayerQport);
            EXPECT_EQ(as<Veltra::ClientUpdate>(copy->events.front()).boosterson(), bits);
        }
    }
}

TEST_F(ClientNetworkTest, AWatchedServerNamedForASecondRegionGetsCopiesAndStaysWatchedThere) {
    connectClient();
    welcomeClient();
    ScriptedListener neighbour;
    watch(neighbour, Vector3(0, -1000, -1000), Vector3(100, 1000, 1000));
    if (HasFatalFailure()) return;
    // At x=-905 the ship is 905 units from the neighbour's first box, well past the copy distance.
    ASSERT_NE(ownShipAt(Vector3(-905, 0, 0)), nullptr);

    // Far from the first region: no copy.
    helper->sendControls(Quaternion(), 0x21);
    pump();
    EXPECT_FALSE(neighbour.nextDatagramWith(MessageTypes::ClientUpdate, 200ms));

    // The same server holds a region around the ship too (after a split, say).
    master.link().send(connectTo(neighbour, false, Vector3(-1000, -1000, -1000), Vector3(-900, 1000, 1000)));
    // A second request for an already watched server adds a box to the same entry instead of a
    // connection.
    ASSERT_TRUE(pumpUntil([&] { return dispatcher().watchedHosts.front().boxes.size() == 2; }));
    EXPECT_EQ(dispatcher().watchedHosts.size(), 1u) << "no second connection to a server already watched";

    helper->sendControls(Quaternion(), 0x22);
    pump();
    auto copy = neighbour.nextDatagramWith(MessageTypes::ClientUpdate);
    ASSERT_TRUE(copy);
    EXPECT_EQ(as<Veltra::ClientUpdate>(copy->events.front()).boosterson(), 0x22u);

    // 1005 units from the first box, inside the second: kept.
    network().disconnectFromDistantServers();
    // Kept because the ship lies inside the second box (-1000 to -900), though far from the first.
    EXPECT_EQ(dispatcher().watchedHosts.size(), 1u);
    EXPECT_TRUE(observer.closed.empty());
}

TEST_F(ClientNetworkTest, DistantWatchConnectionIsClosedWithAWatcherLogoutAndNearOneIsKept) {
    connectClient();
    welcomeClient();
    ScriptedListener neighbour;
    watch(neighbour, Vector3(0, -1000, -1000), Vector3(100, 1000, 1000));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(neighbour.link().next(MessageTypes::Login));

    // No own ship yet: nothing is closed, nothing is punched.
    network().disconnectFromDistantServers();
    EXPECT_EQ(dispatcher().watchedHosts.size(), 1u);

    Transform* ship = ownShipAt(Vector3(219, 0, 0));
    ASSERT_NE(ship, nullptr);

    // The box ends at x=100, so 219 is 119 beyond and 221 is 121 beyond; the close threshold lies
    // between them.
    ship->position = Vector3(219, 0, 0);  // 119 beyond the box: kept
    network().disconnectFromDistantServers();
    EXPECT_EQ(dispatcher().watchedHosts.size(), 1u);

    // Hole punching: the ship's state to the watched server, a ping to the master.
    network().sendOutWatchUDPHolePunch();
    pump();
    auto punch = neighbour.nextDatagramWith(MessageTypes::ObjectUpdate);
    ASSERT_TRUE(punch);
    EXPECT_EQ(punch->qport, PlayerQport);
    EXPECT_EQ(as<Veltra::ObjectUpdate>(punch->events.front()).id(), PlayerId);
    EXPECT_TRUE(master.nextDatagramWith(MessageTypes::Ping));

    ship->position = Vector3(221, 0, 0);  // 121 beyond: closed
    const std::string out = TestSupport::captureStdout([&] { network().disconnectFromDistantServers(); });
    EXPECT_NE(out.find("Disconnecting from host 127.0.0.1:" + neighbour.portText()), std::string::npos) << out;
    EXPECT_TRUE(dispatcher().watchedHosts.empty());
    // Logout type 1 closes the connection as a watcher; the link then ends and the observer hears
    // of one close.
    auto logout = neighbour.link().next(MessageTypes::Logout);
    ASSERT_TRUE(logout);
    EXPECT_EQ(as<Veltra::Logout>(logout).logoutastype(), 1u);
    EXPECT_TRUE(neighbour.link(0).ended());
    ASSERT_EQ(observer.closed.size(), 1u);

    // The closed connection's end reaches the dispatcher and changes nothing.
    pumpUntil([] { return false; }, 200ms);
    EXPECT_TRUE(exitsSoFar().empty());
}

TEST_F(ClientNetworkTest, ProjectileDestroyLeavesAnExplosionWhereItWasUnlessItOnlyLeftTheServersInterest) {
    connectClient();
    welcomeClient();
    // A shot that hit something explodes; one that flew out of the server's
    // interest radius (it flies on, unseen) vanishes quietly.
    struct Case {
        uint64_t id;
        bool outOfInterest;
        size_t explosions;
    };
    // Only the second case sets outofinterest, so one explosion is expected for the first and none
    // for the second.
    const Case cases[] = {{(3ull << 32) + 9, false, 1}, {(3ull << 32) + 10, true, 0}};
    for (Case const& c : cases) {
        observer.explosions.clear();
        master.link().send(objectInfo(c.id, SceneGraphType::Projectile, Vector3(5, 6, 7)));
        ASSERT_TRUE(pumpUntil([&] { return SceneGraph::getInstance()->getOBjectById(c.id) != nullptr; }));
        // Set directly so the explosion's position can be checked against where the object last
        // was (z=7).
        SceneGraph::getInstance()->getOBjectById(c.id)->position = Vector3(5, 6, 7);
        Veltra::ObjectDestroy destroy;
        destroy.set_id(c.id);
        if (c.outOfInterest) destroy.set_outofinterest(true);
        master.link().send(destroy);
        // Waiting for null needs the remove list applied, which pump() does after dispatching.
        ASSERT_TRUE(pumpUntil([&] { return SceneGraph::getInstance()->getOBjectById(c.id) == nullptr; }));
        ASSERT_EQ(observer.explosions.size(), c.explosions) << "out of interest: " << c.outOfInterest;
        if (c.explosions) {
            EXPECT_EQ(observer.explosions[0].z, 7.0f);
        }
    }
}

TEST_F(ClientNetworkTest, UpdatesOlderThanTheNewestTakenAreIgnoredAlsoAcrossTheClockWrap) {
    connectClient();
    welcomeClient();
    auto info = objectInfo(PlayerId, SceneGraphType::Player, Vector3());
    // With stamps compared modulo 2^32, 5 counts as 11 after 0xFFFFFFFA. 0xFFFFFFFC counts as 9
    // before 5, and 0x7FFFFFF0 counts as 0x7FFFFFEB after 5, still under half the clock.
    info.set_timestamp(0xFFFFFFF0u);  // 16 ms before the synced clock wraps
    master.link().send(info);
    ASSERT_TRUE(pumpUntil([&] { return SceneGraph::getInstance()->getOBjectById(PlayerId) != nullptr; }));

    struct Case {
        uint32_t stamp;
        float x;  // the sample's position; taken ones are 1, 2, 3, ...
    };
    const Case cases[] = {
        {0xFFFFFFFAu, 1},  // later, before the wrap
        {0xFFFFFFF5u, 50},  // earlier than that one
        {5u, 2},            // later, across the wrap
        {0xFFFFFFFCu, 60},  // earlier, from the other side of the wrap
        {3u, 70},           // earlier, both after the wrap
        {5u, 3},            // the same stamp again is no older
        {0x7FFFFFF0u, 4},   // almost half the clock later still counts as later
    };
    for (Case const& c : cases) {
        Veltra::ObjectUpdate update;
        update.set_id(PlayerId);
        update.set_timestamp(c.stamp);
        ProtobufConversion::toPosition(Vector3(c.x, 0, 0), update.mutable_position());
        master.link().send(update);
    }
    // Updates travel in order on one TCP link, so once x=4 is seen every earlier case has been
    // handled.
    ASSERT_TRUE(pumpUntil([&] { return !observer.ownSamples.empty() && observer.ownSamples.back().x == 4.0f; }));
    std::vector<float> taken;
    for (Vector3 const& sample : observer.ownSamples) taken.push_back(sample.x);
    EXPECT_EQ(taken, (std::vector<float>{1, 2, 3, 4}));
    auto* ship = dynamic_cast<NetworkObject*>(SceneGraph::getInstance()->getOBjectById(PlayerId));
    ASSERT_NE(ship, nullptr);
    // Slot 0 holds the newest stamp taken, the last case's.
    EXPECT_EQ(ship->getPredictor().timestamps[0], 0x7FFFFFF0u);
}

TEST_F(ClientNetworkTest, MasterClosingEndsTheClientWithStatusZeroButAWatcherClosingDoesNot) {
    connectClient();
    welcomeClient();
    ScriptedListener neighbour;
    watch(neighbour, Vector3(), Vector3(1, 1, 1));
    if (HasFatalFailure()) return;

    // Closing the watch connection from the server side neither ends the client nor drops the
    // host.
    neighbour.link(0).close();
    pumpUntil([] { return false; }, 300ms);
    EXPECT_TRUE(exitsSoFar().empty());
    EXPECT_EQ(dispatcher().watchedHosts.size(), 1u) << "kept until closed for distance";

    const std::string out = TestSupport::captureStdout([&] {
        master.link(0).close();
        ASSERT_TRUE(pumpUntil([&] { return !exitsSoFar().empty(); }));
    });
    EXPECT_NE(out.find("Connection closed - exiting"), std::string::npos) << out;
    // A master that closes ends the client with status 0, unlike UDP silence, which gives 1.
    EXPECT_EQ(exitsSoFar().at(0).first, 0);
}

TEST_F(ClientNetworkTest, UdpSilenceEndsTheClientWithStatusOneAndDatagramsPostponeIt) {
    const auto limit = 1000ms;
    // No welcome is sent; the silence check already runs once connected.
    connectClient(limit);
    // Any datagram from a server keeps the client alive, well past the limit.
    Veltra::Pong pong;
    pong.set_ping_serial_num(1);
    const auto start = std::chrono::steady_clock::now();
    // A pong every 50 ms for 2.5 s, two and a half limits, keeps the client running.
    while (std::chrono::steady_clock::now() - start < 2500ms) {
        master.sendUdp(pong, clientUdp());
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(exitsSoFar().empty());

    std::string out = TestSupport::captureStdout(
        [&] { ASSERT_TRUE(nettest::waitUntil([&] { return !exitsSoFar().empty(); }, 5000ms)); });
    EXPECT_NE(out.find("No UDP packet received in 1 seconds - exiting with error"), std::string::npos) << out;
    EXPECT_EQ(exitsSoFar().at(0).first, 1);
}

}  // namespace
