// The replica manager ticked with explicit time steps on a real region map:
// neighbour replicas, hand-over, the per-tick budget, the border hold, player
// updates and watch links, read back from the facade's send queues.
#include "ReplicaTestSupport.h"

#include "Common/InterestManager/InterestBroadcaster.h"
#include "Common/InterestManager/InterestManager.h"
#include "Common/PredictionManager/NetworkObject.h"

#include <poll.h>

#include <chrono>
#include <cmath>

namespace replicatest {
namespace {

using MT = MessageTypes::MessageType;

class ReplicaManagerTest : public ServerWorld {};

TEST_F(ReplicaManagerTest, NeighbourReplicaIsCreatedWithinTenAndDroppedOnlyBeyondFifteen) {
    connect(*neighbour);
    Projectile* shot = projectile(Vector3(-10.1f, 0, 0));
    // x is the distance to region B's face at x = 0.
    struct Step {
        float x;
        size_t infos;
        size_t destroys;
    };
    const Step steps[] = {
        {-10.1f, 0, 0},  // not yet within 10
        {-9.9f, 1, 0},   // created
        {-5.0f, 0, 0},   // once only
        {-14.9f, 0, 0},  // kept while within 15
        {-15.1f, 0, 1},  // dropped
        {-20.0f, 0, 0},  // once only
        {-9.0f, 1, 0},   // created again on return
    };
    for (Step const& s : steps) {
        SCOPED_TRACE(s.x);
        shot->position = Vector3(s.x, 0, 0);
        tick();
        auto sent = take(serverSide(), neighbour);
        EXPECT_EQ(countFor(sent, MessageTypes::ObjectInfo, shot->id), s.infos);
        EXPECT_EQ(countFor(sent, MessageTypes::ObjectDestroy, shot->id), s.destroys);
        EXPECT_EQ(count(sent, MessageTypes::TransferControl), 0u);
    }
}

TEST_F(ReplicaManagerTest, HandOverWaitsForHalfASecondOfControlAndAConnection) {
    Projectile* shot = projectile(Vector3(5, 0, 0), Vector3(0, 8, 0));  // in B from the start
    // Without a connection to B: replicated (queued, lost at the flush), never handed over.
    for (int i = 0; i < 8; ++i) tick();
    EXPECT_FALSE(shot->isReplica());
    EXPECT_EQ(countFor(take(serverSide(), neighbour), MessageTypes::TransferControl, shot->id), 0u);

    connect(*neighbour);
    ReplicaManager::controlArrived(shot);  // control time starts anew
    for (int i = 1; i <= 4; ++i) {        // 0.125 .. 0.5 s: not yet (strictly more than 0.5)
        SCOPED_TRACE(i);
        tick();
        EXPECT_FALSE(shot->isReplica());
        EXPECT_EQ(countFor(take(serverSide(), neighbour), MessageTypes::TransferControl, shot->id), 0u);
    }
    const Vector3 at = shot->position;
    tick();  // 0.625 s
    auto sent = take(serverSide(), neighbour);
    ASSERT_EQ(countFor(sent, MessageTypes::TransferControl, shot->id), 1u);
    EXPECT_EQ(ReplicaManager::transfersThisTick(), 1);
    Veltra::TransferControl const* transfer = nullptr;
    for (Sent const& s : sent)
        if (s.type == MessageTypes::TransferControl) transfer = &s.as<Veltra::TransferControl>();
    EXPECT_TRUE(transfer->has_objectinfo());
    EXPECT_FALSE(transfer->has_playerinfo());
    // Stamped with the tick's time, so where the shot stands after this
    // tick's step: 8 units/s for 0.125 s beyond where the tick found it.
    EXPECT_FLOAT_EQ(transfer->data().position().x(), at.x);
    EXPECT_FLOAT_EQ(transfer->data().position().y(), at.y + 1.0f);
    EXPECT_FLOAT_EQ(transfer->objectinfo().position().y(), at.y + 1.0f);
    // Now a replica here, 5 from region A: kept, and quiet.
    EXPECT_TRUE(shot->isReplica());
    ReplicaManager* manager = ReplicaManager::of(shot);
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(manager->replicatedRegions.empty());
    EXPECT_FLOAT_EQ(manager->timeSinceTransfer, 0.0f);
    tick();
    EXPECT_TRUE(take(serverSide(), neighbour).empty());
    EXPECT_FALSE(scene().isQueuedForRemoval(shot));
}

TEST_F(ReplicaManagerTest, EnteringANeighbourEarlyIsReplicatedFirstAndHandedOverAfterHalfASecond) {
    connect(*neighbour);
    // Flies at 10 u/s towards B and is inside it after 0.4 s.
    Projectile* shot = projectile(Vector3(-3.0f, 0, 0), Vector3(10, 0, 0));
    std::vector<MT> order;
    for (int i = 0; i < 6 && !shot->isReplica(); ++i) {
        tick(0.1f);
        for (Sent const& s : take(serverSide(), neighbour)) order.push_back(s.type);
    }
    EXPECT_TRUE(shot->isReplica());
    EXPECT_EQ(order, (std::vector<MT>{MessageTypes::ObjectInfo, MessageTypes::TransferControl}));
}

TEST_F(ReplicaManagerTest, ShotHandedOverFliesOnAsAReplicaUntilTwentyPastTheRegion) {
    connect(*neighbour);
    // 40 u/s from A into B, 5 units a tick: handed over once inside B for
    // more than half a second of control.
    Projectile* shot = projectile(Vector3(-10.0f, 3.0f, 0), Vector3(40, 0, 0));
    const unsigned long long id = shot->id;
    for (int i = 0; i < 8 && !shot->isReplica(); ++i) tick();
    ASSERT_TRUE(shot->isReplica());
    EXPECT_GT(shot->position.x, 0.0f);
    // It gets no samples, yet keeps its course (it does not fall back to
    // where the predictor stood), and goes once more than 20 past region A.
    float last = shot->position.x;
    for (int i = 0; i < 8; ++i) {
        tick();
        if (!scene().getOBjectById(static_cast<long long>(id))) break;
        SCOPED_TRACE(i);
        EXPECT_NEAR(shot->position.x, last + 5.0f, 0.01f);
        EXPECT_NEAR(shot->position.y, 3.0f, 0.01f);
        last = shot->position.x;
    }
    EXPECT_EQ(nullptr, scene().getOBjectById(static_cast<long long>(id))) << "still there at x " << last;
    EXPECT_GT(last, 20.0f) << "kept while within 20 of region A";
    EXPECT_LE(last, 25.0f);
}

TEST_F(ReplicaManagerTest, BudgetOfAHundredHandOversPerTickLetsTheRestFollowNextTick) {
    connect(*neighbour);
    std::vector<Projectile*> shots;
    for (int i = 0; i < 150; ++i) shots.push_back(projectile(Vector3(-50.0f, -90.0f + i, 0)));
    for (int i = 0; i < 5; ++i) tick();  // 0.625 s of control, far from B
    ASSERT_TRUE(take(serverSide(), neighbour).empty());

    for (Projectile* p : shots) p->position.x = 50.0f;  // all cross at once
    tick();
    EXPECT_EQ(count(take(serverSide(), neighbour), MessageTypes::TransferControl), 100u);
    EXPECT_EQ(ReplicaManager::transfersThisTick(), 100);
    EXPECT_FALSE(ReplicaManager::MayTransfer());
    tick();
    EXPECT_EQ(count(take(serverSide(), neighbour), MessageTypes::TransferControl), 50u);
    tick();
    EXPECT_TRUE(take(serverSide(), neighbour).empty());
}

TEST_F(ReplicaManagerTest, ReplicaCreationsShareTheBudget) {
    connect(*neighbour);
    for (int i = 0; i < 150; ++i) projectile(Vector3(-5.0f, -90.0f + i, 0));
    tick();
    EXPECT_EQ(count(take(serverSide(), neighbour), MessageTypes::ObjectInfo), 100u);
    tick();
    EXPECT_EQ(count(take(serverSide(), neighbour), MessageTypes::ObjectInfo), 50u);
}

TEST_F(ReplicaManagerTest, ObjectOutsideEveryRegionIsHeldAtTheNearestRegion) {
    struct Case {
        char const* what;
        bool isPlayer;
        Vector3 from;
        Vector3 heldAt;
    };
    const Case cases[] = {
        {"player 50 beyond A's lower x face", true, Vector3(-350, 0, 0), Vector3(-300, 0, 0)},
        {"projectile 50 beyond B's upper x face", false, Vector3(350, 20, 0), Vector3(300, 20, 0)},
        // At margin 200 both regions qualify; B is first in pool order (newest first).
        {"player found at 200: first region in pool order", true, Vector3(-50, 250, 0), Vector3(0, 100, 0)},
        {"projectile beyond 900 of every region", false, Vector3(-1500, 0, 0), Vector3(-1000, 0, 0)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        NetworkObject* object = c.isPlayer ? static_cast<NetworkObject*>(player(c.from))
                                           : static_cast<NetworkObject*>(projectile(c.from));
        object->velocity = Vector3(-1, 0, 0);
        const std::string out = quietly([&] { object->getReplicaHook()->update(object, 0.125f); });
        EXPECT_FLOAT_EQ(object->position.x, c.heldAt.x);
        EXPECT_FLOAT_EQ(object->position.y, c.heldAt.y);
        EXPECT_FLOAT_EQ(object->position.z, c.heldAt.z);
        EXPECT_FLOAT_EQ(object->velocity.x, -1.0f);  // velocity is left alone
        EXPECT_EQ(out.find("Stopping ") != std::string::npos, c.isPlayer) << out;
        quietly([&] { scene().addToRemoveList(object); scene().applyRemoveList(); });
    }
}

TEST_F(ReplicaManagerTest, PlayerHeldEveryTickItIsOutside) {
    Player* p = player(Vector3(-299, 0, 0));
    p->velocity = Vector3(-30, 0, 0);
    int stops = 0;
    for (int i = 0; i < 6; ++i) {
        if (tick().find("Stopping ") != std::string::npos) ++stops;
        EXPECT_GE(p->position.x, -300.0f - 30.0f * 0.125f - 1e-3f);  // never more than one step out
    }
    EXPECT_GE(stops, 5);
}

TEST_F(ReplicaManagerTest, PlayerUpdatesOnDriftBeyondOneUnitOrAfterOneSecond) {
    Player* p = player(Vector3(-150, 0, 0));
    tick();  // first update: nothing was predicted yet
    auto first = takeBroadcasts();
    ASSERT_EQ(countFor(first, MessageTypes::ObjectUpdate, p->id), 1u);

    // Standing still: one update per second.
    std::vector<int> updateTicks;
    for (int i = 1; i <= 20; ++i) {
        tick();
        if (countFor(takeBroadcasts(), MessageTypes::ObjectUpdate, p->id)) updateTicks.push_back(i);
    }
    EXPECT_EQ(updateTicks, (std::vector<int>{9, 18}));  // 9 * 0.125 s > 1 s

    // A jump of 0.9 units waits for the second; one of 1.1 units goes at once.
    p->position.x += 0.9f;
    tick();
    EXPECT_EQ(countFor(takeBroadcasts(), MessageTypes::ObjectUpdate, p->id), 0u);
    p->position.x += 0.2f;
    tick();
    auto sent = takeBroadcasts();
    ASSERT_EQ(countFor(sent, MessageTypes::ObjectUpdate, p->id), 1u);
    EXPECT_NEAR(p->getPredictor().positions[0].x, p->position.x, 1e-4);  // our prediction follows what was sent

    // Within ten of B, where B's server holds a replica and a hand-over may
    // come any moment: 0.4 units wait, 0.6 go at once.
    connect(*neighbour);
    p->position = Vector3(-5, 0, 0);
    tick();
    ASSERT_FALSE(ReplicaManager::of(p)->replicatedRegions.empty());
    takeBroadcasts();
    p->position.y += 0.4f;
    tick();
    EXPECT_EQ(countFor(takeBroadcasts(), MessageTypes::ObjectUpdate, p->id), 0u);
    p->position.y += 0.2f;
    tick();
    EXPECT_EQ(countFor(takeBroadcasts(), MessageTypes::ObjectUpdate, p->id), 1u);
}

TEST_F(ReplicaManagerTest, ProjectilesAndPlayersWithIdZeroGetNoUpdates) {
    Projectile* shot = projectile(Vector3(-150, 0, 0), Vector3(0, 5, 0));
    Player* zero = SceneObjectFactory::getInstance()->createAndAttachPlayer(scene(), "z", Vector3(-150, 50, 0),
                                                                            Quaternion(), 100.0f, Team::Red, 0);
    const unsigned long long realId = zero->id;
    zero->id = 0;  // as the team ships: never updated
    for (int i = 0; i < 10; ++i) tick();
    EXPECT_EQ(count(takeBroadcasts(), MessageTypes::ObjectUpdate), 0u);
    EXPECT_FALSE(shot->isReplica());
    zero->id = realId;
}

TEST_F(ReplicaManagerTest, UpdatesAndDestroysReachANeighbourOncePerServer) {
    connect(*neighbour);
    // A second region of server 2 just above A: the player is near both B and C.
    neighbour->AddRegion(Vector3(-300, 100, -100), Vector3(0, 300, 100), 30);
    Player* p = player(Vector3(-5, 95, 0));
    tick();
    auto sent = take(serverSide(), neighbour);
    EXPECT_EQ(countFor(sent, MessageTypes::ObjectInfo, p->id), 2u);  // once per region
    EXPECT_EQ(countFor(sent, MessageTypes::ObjectUpdate, p->id), 1u);  // but one update per server

    // Out of B's range, still near C: the server keeps its replica.
    p->position = Vector3(-40, 95, 0);
    tick();
    sent = take(serverSide(), neighbour);
    EXPECT_EQ(countFor(sent, MessageTypes::ObjectDestroy, p->id), 0u);
    EXPECT_EQ(countFor(sent, MessageTypes::ObjectUpdate, p->id), 1u);  // drifted 35 units
    EXPECT_EQ(ReplicaManager::of(p)->replicatedRegions, (std::list<unsigned int>{30}));

    // Out of both: one destroy.
    p->position = Vector3(-40, 50, 0);
    tick();
    sent = take(serverSide(), neighbour);
    EXPECT_EQ(countFor(sent, MessageTypes::ObjectDestroy, p->id), 1u);
    EXPECT_EQ(countFor(sent, MessageTypes::ObjectUpdate, p->id), 0u);
}

TEST_F(ReplicaManagerTest, DeadPlayerIsLeftAloneUntilItsRespawn) {
    connect(*neighbour);
    Player* p = connectedPlayer(Vector3(-5, 0, 0));
    for (int i = 0; i < 5; ++i) tick();
    take(serverSide(), neighbour);
    take(clientSide(), p);
    takeBroadcasts();

    p->isDead = true;
    p->transferSent = true;  // the coordinator has it
    p->position = Vector3(20, 0, 0);  // inside B: would be handed over
    for (int i = 0; i < 12; ++i) tick();
    EXPECT_FALSE(p->isReplica());
    EXPECT_TRUE(take(serverSide(), neighbour).empty());
    EXPECT_TRUE(take(clientSide(), p).empty());
    EXPECT_EQ(count(takeBroadcasts(), MessageTypes::ObjectUpdate), 0u);
    EXPECT_TRUE(watchers().pendingConversions().empty());

    p->isDead = false;  // respawned here
    tick();
    EXPECT_EQ(countFor(take(serverSide(), neighbour), MessageTypes::TransferControl, p->id), 1u);
}

TEST_F(ReplicaManagerTest, ReplicaIsKeptWithinTwentyOfAnOwnRegion) {
    struct Case {
        float x;
        bool kept;
    };
    for (Case c : {Case{19.0f, true}, Case{21.0f, false}}) {
        SCOPED_TRACE(c.x);
        Projectile* replica = projectile(Vector3(c.x, 0, 0));
        replica->setIsReplica(true);
        const unsigned long long id = replica->id;
        tick();
        EXPECT_EQ(scene().getOBjectById(static_cast<long long>(id)) != nullptr, c.kept);
        EXPECT_TRUE(take(serverSide(), neighbour).empty());  // replicas send nothing
    }
}

TEST_F(ReplicaManagerTest, WatchLinksOpenAtAHundredAndAreForgottenBeyondAHundredAndTen) {
    Player* p = connectedPlayer(Vector3(-100.5f, 0, 0));
    struct Step {
        float x;
        size_t links;
    };
    const Step steps[] = {
        {-100.5f, 0},  // not yet
        {-99.5f, 1},   // told to watch server 2
        {-50.0f, 0},   // once
        {-109.0f, 0},  // still remembered
        {-99.0f, 0},   // so not told again
        {-111.0f, 0},  // forgotten, silently
        {-99.0f, 1},   // told again
    };
    auto expectLink = [](std::vector<Sent> const& sent, char const* port) {
        auto const& link = sent.front().as<Veltra::ConnectToNearBy>();
        EXPECT_FALSE(link.isyournewmaster());
        EXPECT_EQ(link.host(), "127.0.0.1");
        EXPECT_EQ(link.port(), port);
        EXPECT_FLOAT_EQ(link.min().x(), 0.0f);
        EXPECT_FLOAT_EQ(link.max().x(), 300.0f);
    };
    for (Step const& s : steps) {
        SCOPED_TRACE(s.x);
        p->position = Vector3(s.x, 0, 0);
        tick();
        auto sent = take(clientSide(), p);
        ASSERT_EQ(count(sent, MessageTypes::ConnectToNearBy), s.links);
        if (s.links) expectLink(sent, "21099");
    }

    // B goes to another server: the client is told of that one too, once.
    ControllingServer* third = nullptr;
    quietly([&] { third = regions.AddServerToPool(3); });
    third->host = "127.0.0.1";
    third->port = "21100";
    neighbour->RemoveRegion(RegionB);
    third->AddRegion(Vector3(0, -100, -100), Vector3(300, 100, 100), RegionB);
    tick();
    auto sent = take(clientSide(), p);
    ASSERT_EQ(count(sent, MessageTypes::ConnectToNearBy), 1u);
    expectLink(sent, "21100");
    tick();
    EXPECT_EQ(count(take(clientSide(), p), MessageTypes::ConnectToNearBy), 0u);
}

TEST_F(ReplicaManagerTest, PlayerWaitingForItsClientIsToldToWatchOnceItIsBack) {
    Player* p = player(Vector3(-50, 0, 0));  // no client connection
    tick();
    EXPECT_TRUE(take(clientSide(), p).empty());
    EXPECT_TRUE(ReplicaManager::of(p)->watchedRegions.empty());
    connect(*p);
    tick();
    EXPECT_EQ(count(take(clientSide(), p), MessageTypes::ConnectToNearBy), 1u);
}

TEST_F(ReplicaManagerTest, PlayerHandOverQueuesTheConversionAndCarriesTheClientsAddress) {
    connect(*neighbour);
    Player* p = connectedPlayer(Vector3(-150, 0, 0));
    for (int i = 0; i < 5; ++i) tick();
    take(clientSide(), p);
    takeBroadcasts();

    // Entering B without a client connection: reported, not handed over.
    auto socket = p->getTcpSocket();
    p->resetEndpoint(CommEndpointTypes::Client);
    p->position = Vector3(10, 0, 0);
    EXPECT_NE(tick().find("Cannot transfer now as we lack tcpsocket to player to send change region to"),
              std::string::npos);
    EXPECT_FALSE(p->isReplica());
    EXPECT_EQ(count(take(serverSide(), neighbour), MessageTypes::TransferControl), 0u);

    // Deep in B, but its client was never told of B's server (as after a
    // split): told to watch it now, handed over once that is a quarter of a
    // second old.
    p->setTcpSocket(socket);
    tick();
    auto told = take(clientSide(), p);
    ASSERT_EQ(count(told, MessageTypes::ConnectToNearBy), 1u);
    EXPECT_FALSE(told.front().as<Veltra::ConnectToNearBy>().isyournewmaster());
    for (int i = 1; i <= 2; ++i) {  // the link is 0.125 and 0.25 s old after these ticks
        SCOPED_TRACE(i);
        tick();
        EXPECT_FALSE(p->isReplica());
        EXPECT_EQ(count(take(serverSide(), neighbour), MessageTypes::TransferControl), 0u);
    }
    tick();
    auto sent = take(serverSide(), neighbour);
    ASSERT_EQ(count(sent, MessageTypes::TransferControl), 1u);
    Veltra::TransferControl const* transfer = nullptr;
    for (Sent const& s : sent)
        if (s.type == MessageTypes::TransferControl) transfer = &s.as<Veltra::TransferControl>();
    EXPECT_EQ(transfer->playerinfo().qport(), p->qport);
    EXPECT_EQ(transfer->playerinfo().host(), "127.0.0.1");
    EXPECT_TRUE(transfer->objectinfo().has_playerdata());
    EXPECT_TRUE(p->isReplica());

    ASSERT_EQ(watchers().pendingConversions().size(), 1u);
    convert_to_watcher const& entry = watchers().pendingConversions().front();
    EXPECT_EQ(entry.player, p);
    EXPECT_EQ(entry.regionId, static_cast<int>(RegionB));
    EXPECT_EQ(entry.host, "127.0.0.1");
    EXPECT_EQ(entry.port, "21099");
    EXPECT_FLOAT_EQ(entry.max.x, 300.0f);
}

TEST_F(ReplicaManagerTest, WithAnInterestRadiusATakenOverShipIsDescribedAndSentInTheSameFlush) {
    // The client follows its ship already; the new master has never told this
    // client of it, so the ship comes into the client's interest here. The
    // description alone is no sample: the update must go along with it.
    InterestManager interest(300.0f);
    InterestBroadcaster broadcaster(interest, *network.getSender(), clientSide(), scene());
    NetworkObject::setInterestHook(&interest);
    network.getSender()->setBroadcastFilter(&broadcaster);
    struct Uninstall {
        Sender* sender;
        ~Uninstall() {
            sender->setBroadcastFilter(nullptr);
            NetworkObject::setInterestHook(nullptr);
        }
    } uninstall{network.getSender()};

    udp::socket client(io, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    Player* p = connectedPlayer(Vector3(-50, 0, 0));
    p->setUdpEndpoint(client.local_endpoint());
    ReplicaManager::controlArrived(p);
    tick();
    quietly([&] { network.getSender()->sendMessages(); });

    size_t updates = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (updates == 0 && std::chrono::steady_clock::now() < deadline) {
        io.poll();
        io.restart();
        pollfd ready{client.native_handle(), POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        std::vector<char> datagram(65536);
        const size_t n = client.receive(boost::asio::buffer(datagram));
        std::string leftovers;
        for (auto& e : MessageSerializer::deserializeMessageArray(datagram.data(), n, &leftovers))
            updates += e->messageType == MessageTypes::ObjectUpdate &&
                       static_cast<Veltra::ObjectUpdate const&>(*e->message).id() == p->id;
    }
    EXPECT_EQ(updates, 1u) << "the own ship's update was held back with its description";
}

TEST_F(ReplicaManagerTest, NothingHappensWithoutOwnServerEntry) {
    connect(*neighbour);
    ControllingServer* saved = myself;
    myself = nullptr;
    Projectile* shot = projectile(Vector3(-5, 0, 0));
    for (int i = 0; i < 6; ++i) tick();
    EXPECT_TRUE(take(serverSide(), neighbour).empty());
    shot->position = Vector3(5, 0, 0);
    tick();
    EXPECT_FALSE(shot->isReplica());
    myself = saved;
}

}  // namespace
}  // namespace replicatest
