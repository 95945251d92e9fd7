// The coordinator's partition, merge and removal flows on a real pool: who is
// chosen, what each server is told (and that nobody is told twice or after it
// left), and the split log's blocks.
#include "Coordinator/Evaluator/Tolvar.h"
#include "tests/Coordinator/CoordinatorTestSupport.h"

#include <algorithm>
#include <random>

namespace CoordinatorTest {
namespace {

using Coordination = Map;

// Counts the "########\n" markers that open each split-log block. The search restarts one past the
// last hit, so each marker is counted once; the doubled log checked at 284 gives 2.
int blocksIn(std::string const& log) {
    int n = 0;
    for (size_t at = log.find("########\n"); at != std::string::npos; at = log.find("########\n", at + 1)) ++n;
    return n;
}

// The expected text shows a block's layout: the marker, the synced time, then one tab-indented
// line per server in pool order (server 3 before 0), and under each server its regions on two
// tabs. A region line holds the region id, the min and max corners to six decimals, the population
// and a trailing space. Server 3 holds no regions, so its line has nothing under it.
TEST_F(Coordination, SplitLogBlockListsEveryServerAndRegion) {
    initialServer(0);
    login(3);
    advance(1234);
    handler->LogRegionMap();
    std::string const expected =
        "########\n"
        "1234\n"
        "\t3\n"
        "\t0\n"
        "\t\t1 (-1000.000000,-1000.000000,-1000.000000) (1000.000000,1000.000000,1000.000000) 0 \n";
    EXPECT_EQ(splitLog(), expected);
    // Each call appends a block rather than replacing the file.
    handler->LogRegionMap();
    EXPECT_EQ(splitLog(), expected + expected);

    // A log path that cannot be opened must not throw out of LogRegionMap.
    handler->splitLogFile = "/nonexistent-dir/splitlog.txt";
    EXPECT_NO_THROW(handler->LogRegionMap());
}

// The matrix technique along X halves the world server at x = 0 and hands one half to the free
// server 1.
TEST_F(Coordination, OverloadedWorldServerSplitsOntoTheFreeServer) {
    captured([&] { handler->setMatrixTechnique(Dimension::X); });
    ControllingServer* zero = initialServer(0);
    ControllingServer* other = login(1);
    // Advancing 2000 ms makes both servers' last change old enough to allow another one; the test
    // at 327 shows that 1999 ms is still too recent.
    advance(2000);

    bool ok = false;
    std::string const out = captured([&] { ok = handler->PartitionServer(zero, {}, {}); });
    ASSERT_TRUE(ok);
    EXPECT_TRUE(mentions(out, "Server 0 partitioned its regions with server 1 \n")) << out;
    EXPECT_TRUE(other->inUse);
    EXPECT_EQ(zero->lastAltered, Timer::getCurSyncedTime());
    EXPECT_EQ(other->lastAltered, Timer::getCurSyncedTime());
    EXPECT_FALSE(zero->MayAlterRegions());

    // Each changed server gets one update, and its own id is listed first among the hosts.
    ASSERT_EQ(outlet->sent.size(), 2u);
    EXPECT_EQ(outlet->sent[0].target, 0u);
    EXPECT_EQ(outlet->sent[0].hosts(), (std::vector<unsigned int>{0, 1}));
    EXPECT_EQ(outlet->sent[1].target, 1u);
    EXPECT_EQ(outlet->sent[1].hosts(), (std::vector<unsigned int>{1, 0}));
    EXPECT_EQ(outlet->sent[0].update.regions_size(), 2);
    EXPECT_EQ(outlet->sent[0].update.hosts(1).port(), "21043");

    // A successful partition writes exactly one block. Server 1 gets a new region id 2 for x in
    // [0,1000], and server 0 keeps region 1, shrunk to x in [-1000,0].
    std::string const log = splitLog();
    EXPECT_EQ(blocksIn(log), 1);
    EXPECT_TRUE(mentions(log, "\t1\n\t\t2 (0.000000,-1000.000000,-1000.000000) (1000.000000,1000.000000,1000.000000) 0 \n"))
        << log;
    EXPECT_TRUE(mentions(log, "\t0\n\t\t1 (-1000.000000,-1000.000000,-1000.000000) (0.000000,1000.000000,1000.000000) 0 \n"))
        << log;
}

// Neither candidate qualifies: server 1 is in use and server 2 changed only 1999 ms ago. The
// failure must leave no updates and no split-log block.
TEST_F(Coordination, PartitionNeedsAFreeServerThatMayChange) {
    ControllingServer* zero = initialServer(0);
    ControllingServer* busy = login(1);
    busy->inUse = true;
    ControllingServer* fresh = login(2);
    advance(2000);
    fresh->lastAltered = Timer::getCurSyncedTime() - 1999;

    bool ok = true;
    std::string out = captured([&] { ok = handler->PartitionServer(zero, {}, {}); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(mentions(out, "Server 0 could not partition its regions \n")) << out;
    EXPECT_TRUE(outlet->sent.empty());
    EXPECT_EQ(splitLog(), "");

    // A free server never picks itself.
    out = captured([&] { ok = handler->PartitionServer(fresh, {}, {}); });
    EXPECT_FALSE(ok);
    EXPECT_FALSE(fresh->inUse);
}

// Cell vectors of the wrong sizes (2 and 1 instead of 8 and 27) make the Tolvar evaluator decline.
// The handler prints its error and leaves everything as it was, including lastAltered at 0.
TEST_F(Coordination, DecliningTechniqueChangesNothing) {
    captured([&] { handler->setTolvarTechnique(0); });
    ControllingServer* zero = initialServer(0);
    ControllingServer* other = login(1);
    advance(2000);
    bool ok = true;
    std::string const out = captured([&] { ok = handler->PartitionServer(zero, {1, 2}, {3}); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(mentions(out, "ARGH some unknow error, Evaluator did not partiton\n")) << out;
    EXPECT_FALSE(other->inUse);
    EXPECT_EQ(zero->regions.size(), 1u);
    EXPECT_TRUE(outlet->sent.empty());
    EXPECT_EQ(zero->lastAltered, 0u);
}

// With 8 and 27 equally populated cells, Tolvar cuts the world into 27 regions: 14 stay with
// server 0 and 13 go to server 1. Server 0's update lists all 27.
TEST_F(Coordination, TolvarPartitionThroughTheHandler) {
    captured([&] { handler->setTolvarTechnique(0); });
    ControllingServer* zero = initialServer(0);
    ControllingServer* other = login(1);
    advance(2000);
    std::vector<int> three(27, 1);
    bool ok = false;
    captured([&] { ok = handler->PartitionServer(zero, std::vector<int>(8, 1), three); });
    ASSERT_TRUE(ok);
    EXPECT_EQ(other->regions.size(), 13u);
    EXPECT_EQ(zero->regions.size(), 14u);
    EXPECT_EQ(outlet->targets(), (std::vector<unsigned int>{0, 1}));
    EXPECT_EQ(outlet->sent[0].update.regions_size(), 27);
}

// A row of one-slab servers along x, linked in pool order of the given ids.
class Row : public Map {
protected:
    // Each id is logged in, marked in use and given a 100-wide slab along x starting at 0, linked
    // to the previous slab. Pool order therefore equals `order`, and only consecutive slabs touch.
    // The closing advance makes every server eligible to change.
    void build(std::vector<unsigned int> const& order) {
        captured([&] { handler->setMatrixTechnique(Dimension::X); });
        Region* previous = nullptr;
        float x = 0;
        for (unsigned int id : order) {
            ControllingServer* s = login(id);
            s->inUse = true;
            Region* r = s->AddRegion(Vector3(x, 0, 0), Vector3(x + 100, 100, 100));
            if (previous != nullptr) r->AddNeighbour(previous);
            previous = r;
            x += 100;
        }
        advance(2000);
    }
    // Returns nullptr once the server has left the pool; the removal tests rely on that.
    ControllingServer* at(unsigned int id) { return handler->getControllingServer(id); }
};

// With the fixture's settings the cases put the border at exactly 40: a partner load of 40 or 0
// merges, and 41 does not. After the border is raised to 60, a load of 55 merges.
TEST_F(Row, MergePartnerMustBeAtOrBelowTheAverageBorder) {
    struct Case {
        unsigned int partnerLoad;
        bool merged;
    } const cases[] = {{40, true}, {41, false}, {0, true}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.partnerLoad);
        // The pool and the sent list are reset so that every case starts from two fresh servers.
        handler->clearPool();
        outlet->sent.clear();
        build({1, 2});
        at(1)->cpuLoad = c.partnerLoad;
        bool ok = false;
        captured([&] { ok = handler->MergeServer(at(2)); });
        EXPECT_EQ(ok, c.merged);
        EXPECT_EQ(at(2)->regions.empty(), c.merged);
        EXPECT_EQ(at(2)->inUse, !c.merged);
        EXPECT_EQ(outlet->sent.empty(), !c.merged);
    }
    General::getInstance()->averageloadedCPUBorder = 60;
    handler->clearPool();
    build({1, 2});
    at(1)->cpuLoad = 55;
    captured([&] { EXPECT_TRUE(handler->MergeServer(at(2))); });
}

TEST_F(Row, MergedDonorIsFreeAndTellsEveryoneOnce) {
    build({1, 2, 3, 4});
    at(4)->cpuLoad = 90;
    // 3 merges into 2 (smaller id): 2 gets (2,3), 3 gets (3,2), 4 and 1 one each.
    std::string out;
    bool ok = false;
    out = captured([&] { ok = handler->MergeServer(at(3)); });
    ASSERT_TRUE(ok);
    EXPECT_TRUE(mentions(out, "Server 3 merged to server 2 \n")) << out;
    EXPECT_FALSE(at(3)->inUse);
    EXPECT_TRUE(at(3)->regions.empty());
    // The two changed servers come first, then their neighbours 4 and 1, each told once.
    EXPECT_EQ(outlet->targets(), (std::vector<unsigned int>{2, 3, 4, 1}));
    EXPECT_EQ(outlet->sent[0].hosts(), (std::vector<unsigned int>{2, 4, 1, 3}));
    EXPECT_EQ(outlet->sent[1].hosts(), (std::vector<unsigned int>{3, 2, 4, 1}));
    EXPECT_EQ(blocksIn(splitLog()), 1);
    // Both servers just changed regions, so neither may change again until time advances.
    EXPECT_FALSE(at(2)->MayAlterRegions());
    EXPECT_FALSE(at(3)->MayAlterRegions());

    // The donor, newest free server in the pool, is the next partition target.
    advance(2000);
    ControllingServer* older = nullptr;
    captured([&] { older = handler->AddServerToPool(9); });
    // Moves server 9 to the end of the pool list. The partition of server 4 must still pick server
    // 3, not the last-listed server 9.
    handler->servers.splice(handler->servers.end(), handler->servers, std::find_if(handler->servers.begin(), handler->servers.end(), [](ControllingServer const& s) { return s.id == 9; }));
    EXPECT_EQ(handler->servers.back().id, 9u);
    captured([&] { ok = handler->PartitionServer(at(4), {}, {}); });
    ASSERT_TRUE(ok);
    EXPECT_TRUE(at(3)->inUse);
    EXPECT_FALSE(older->inUse);
}

TEST_F(Row, EachNeighbourOfBothChangedServersHearsExactlyOnce) {
    // 1 | 2 | 3 with 5 touching both 1 and 3 from above.
    build({1, 2, 3});
    ControllingServer* above = login(5);
    above->inUse = true;
    Region* top = above->AddRegion(Vector3(0, 100, 0), Vector3(300, 200, 100));
    top->AddNeighbour(&at(1)->regions.front());
    top->AddNeighbour(&at(3)->regions.front());
    captured([&] { handler->sendRegionChangedFor(at(1), at(3)); });
    // 5 and 2 neighbour both changed servers: told once each, in 3's order.
    EXPECT_EQ(outlet->targets(), (std::vector<unsigned int>{1, 3, 5, 2}));

    // Changing server 2 alone tells 2 first, then its neighbours 3 and 1.
    outlet->sent.clear();
    captured([&] { handler->sendRegionChangedFor(at(2), nullptr); });
    EXPECT_EQ(outlet->targets(), (std::vector<unsigned int>{2, 3, 1}));
}

// A server whose endpoint type is not a server is skipped with an error message. Only server 1
// receives an update.
TEST_F(Row, RegionUpdatesGoOnlyToServerEndpoints) {
    build({1, 2});
    at(2)->type = CommEndpointTypes::Unknown;
    std::string const out = captured([&] { handler->sendRegionChangedFor(at(1), nullptr); });
    EXPECT_TRUE(mentions(out, "Error, trying to send region update to a non server.\n")) << out;
    EXPECT_EQ(outlet->targets(), std::vector<unsigned int>{1});
}

// Server 3 is loaded, so server 2 merges into the lighter server 1. Server 1 keeps its region id
// and its slab grows to x = 200, now linked only to 3's slab. Server 2 is forgotten while it is
// still in the pool, and the merge message comes before the removal message.
TEST_F(Row, LeavingServerMergesIntoASmallerNeighbour) {
    build({1, 2, 3});
    at(3)->cpuLoad = 90;
    unsigned int const keptId = at(1)->regions.front().id;
    std::string const out = captured([&] { handler->RemoveServerFromPool(at(2)); });
    EXPECT_EQ(at(2), nullptr);
    ASSERT_EQ(at(1)->regions.size(), 1u);
    EXPECT_EQ(at(1)->regions.front().id, keptId);
    EXPECT_EQ(at(1)->regions.front().max.x, 200.0f);
    EXPECT_EQ(ids(at(1)->regions.front().neighbours), std::vector<unsigned int>{at(3)->regions.front().id});
    EXPECT_EQ(outlet->targets(), (std::vector<unsigned int>{1, 3}));
    EXPECT_EQ(outlet->forgotten, std::vector<unsigned int>{2});
    EXPECT_TRUE(outlet->stillPooledWhenForgotten);
    EXPECT_EQ(blocksIn(splitLog()), 1);
    size_t const merged = out.find("Server 2 merged to server 1 \n");
    size_t const removed = out.find("Server removed: 2\n");
    EXPECT_NE(merged, std::string::npos) << out;
    EXPECT_NE(removed, std::string::npos) << out;
    EXPECT_LT(merged, removed);
}

TEST_F(Row, LeavingServerWithTheSmallerIdDoesNotTakeItsPartnerAlong) {
    // Server 1 leaves; its only partner is 2, which has the larger id. The
    // merged slab must end up on 2, not vanish with 1.
    build({1, 2});
    std::string const out = captured([&] { handler->RemoveServerFromPool(at(1)); });
    EXPECT_EQ(at(1), nullptr);
    ASSERT_NE(at(2), nullptr);
    ASSERT_EQ(at(2)->regions.size(), 1u);
    Region const& whole = at(2)->regions.front();
    EXPECT_EQ(whole.min.x, 0.0f);
    EXPECT_EQ(whole.max.x, 200.0f);
    EXPECT_EQ(whole.owner, at(2));
    EXPECT_TRUE(at(2)->inUse);
    EXPECT_EQ(outlet->targets(), std::vector<unsigned int>{2}) << "nothing may be queued for the leaving server";
    EXPECT_EQ(outlet->sent[0].hosts(), std::vector<unsigned int>{2});
    EXPECT_EQ(outlet->forgotten, std::vector<unsigned int>{1});
    EXPECT_TRUE(mentions(out, "Server 1 merged to server 2 \n")) << out;
}

TEST_F(Row, RegionsPassedOnFromALeavingSmallerIdGetFreshIdsAndKeepTheirLinks) {
    // 1 leaves; the merge joins 1 and 2 on 1, and the joined slab goes on to
    // 2. Server 2 knows 1's region ids as 1's, so the slab must not keep one.
    build({1, 2, 3});
    at(3)->cpuLoad = 90;
    unsigned int const oneId = at(1)->regions.front().id;
    unsigned int const twoId = at(2)->regions.front().id;
    unsigned int const threeId = at(3)->regions.front().id;
    captured([&] { handler->RemoveServerFromPool(at(1)); });
    ASSERT_EQ(at(2)->regions.size(), 1u);
    Region const& slab = at(2)->regions.front();
    EXPECT_NE(slab.id, oneId);
    EXPECT_NE(slab.id, twoId);
    EXPECT_EQ(slab.min.x, 0.0f);
    EXPECT_EQ(slab.max.x, 200.0f);
    // Links are rewired both ways: the slab points to 3's region, and 3's region points back to
    // the slab's new id.
    EXPECT_EQ(ids(slab.neighbours), std::vector<unsigned int>{threeId});
    EXPECT_EQ(ids(at(3)->regions.front().neighbours), std::vector<unsigned int>{slab.id});
    EXPECT_EQ(outlet->targets(), (std::vector<unsigned int>{2, 3}));
    ASSERT_EQ(outlet->sent[0].update.regions_size(), 2);
    EXPECT_EQ(outlet->sent[0].update.regions(0).regionid(), slab.id);
}

// Servers 1 and 3 are too loaded to merge, so the free server 7 takes server 2's slab. The slab
// keeps its bounds, population, grid index and links, and server 7 inherits 2's split history and
// grid dimension. Only the region id is new, and the old id no longer resolves.
TEST_F(Row, LeavingServerHandsItsRegionsToAFreeServerUnderFreshIds) {
    build({1, 2, 3});
    for (unsigned int id : {1u, 3u}) at(id)->cpuLoad = 90;
    ControllingServer* spare = login(7);
    Region* middle = &at(2)->regions.front();
    unsigned int const middleId = middle->id;
    middle->population = 12;
    middle->gridIndex = 5;
    at(2)->splitHistory = {-42, 10000};
    at(2)->gridDimension = 3;

    std::string const out = captured([&] { handler->RemoveServerFromPool(at(2)); });
    EXPECT_TRUE(mentions(out, "Last server is going to be removed!\n")) << out;
    EXPECT_TRUE(mentions(out, "Server removed: 2\n")) << out;
    ASSERT_EQ(spare->regions.size(), 1u);
    Region const& taken = spare->regions.front();
    // Servers 1 and 3 know the old id as server 2's and drop it with server 2.
    EXPECT_NE(taken.id, middleId);
    EXPECT_EQ(handler->getRegion(middleId), nullptr);
    EXPECT_EQ(taken.owner, spare);
    EXPECT_EQ(taken.min.x, 100.0f);
    EXPECT_EQ(taken.max.x, 200.0f);
    EXPECT_EQ(taken.population, 12u);
    EXPECT_EQ(taken.gridIndex, 5);
    EXPECT_EQ(taken.NumberOfNeighbours(), 2u);
    EXPECT_EQ(ids(at(1)->regions.front().neighbours), std::vector<unsigned int>{taken.id});
    EXPECT_EQ(at(1)->regions.front().GetNeighboursParents().front(), spare);
    EXPECT_TRUE(spare->inUse);
    EXPECT_EQ(spare->splitHistory, (std::deque<int>{-42, 10000}));
    EXPECT_EQ(spare->gridDimension, 3);
    // The new owner is told first, then the old neighbours, in the order the slab lists them.
    EXPECT_EQ(outlet->targets(), (std::vector<unsigned int>{7, 3, 1}));
    EXPECT_EQ(outlet->forgotten, std::vector<unsigned int>{2});
}

TEST_F(Row, RegionsHandedOnTogetherStayLinkedToEachOther) {
    // Server 2 holds two touching slabs; server 1 (busy) touches the first.
    build({1, 2});
    at(1)->cpuLoad = 90;
    Region* first = &at(2)->regions.front();
    Region* second = at(2)->AddRegion(Vector3(200, 0, 0), Vector3(300, 100, 100));
    second->AddNeighbour(first);
    ControllingServer* spare = login(7);
    captured([&] { handler->RemoveServerFromPool(at(2)); });
    ASSERT_EQ(spare->regions.size(), 2u);
    Region const* lower = nullptr;
    Region const* upper = nullptr;
    // The original slab starts at x = 100 and the added one at x = 200; this picks out each one.
    for (Region const& r : spare->regions) (r.min.x == 100.0f ? lower : upper) = &r;
    ASSERT_TRUE(lower && upper);
    EXPECT_EQ(upper->min.x, 200.0f);
    std::vector<unsigned int> lowerLinks = ids(lower->neighbours);
    std::sort(lowerLinks.begin(), lowerLinks.end());
    std::vector<unsigned int> expected{at(1)->regions.front().id, upper->id};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lowerLinks, expected);
    EXPECT_EQ(ids(upper->neighbours), std::vector<unsigned int>{lower->id});
    EXPECT_EQ(ids(at(1)->regions.front().neighbours), std::vector<unsigned int>{lower->id});
}

// A lone server leaves with its regions, and no update is sent to anyone.
TEST_F(Row, TheLastServerLeavesWithItsRegions) {
    build({1});
    std::string const out = captured([&] { handler->RemoveServerFromPool(at(1)); });
    EXPECT_TRUE(mentions(out, "Last server is going to be removed!\n")) << out;
    EXPECT_EQ(at(1), nullptr);
    EXPECT_TRUE(outlet->sent.empty());
}

TEST_F(Row, WithNoMergeAndNoFreeServerTheLeastLoadedNeighbourTakesTheRegions) {
    // 1 - 2 - 3 all busy, no free server: 2's slab goes to 3, the lighter of
    // its neighbours, next to 3's own; nothing is lost and both sides are told.
    build({1, 2, 3});
    // Server 1 at 95 and server 3 at 91 are both too loaded to merge, and no free server exists.
    // Server 3 is lighter than 1, so it takes the slab.
    at(1)->cpuLoad = 95;
    at(2)->cpuLoad = 90;
    at(3)->cpuLoad = 91;
    std::string const out = captured([&] { handler->RemoveServerFromPool(at(2)); });
    EXPECT_FALSE(mentions(out, "ARGH")) << out;
    EXPECT_TRUE(mentions(out, "Server 2's regions go to the least loaded server 3\n")) << out;
    ASSERT_EQ(at(3)->regions.size(), 2u);
    Region const& taken = at(3)->regions.front();  // new regions go first
    EXPECT_EQ(taken.min.x, 100.0f);
    EXPECT_EQ(taken.max.x, 200.0f);
    EXPECT_EQ(taken.NumberOfNeighbours(), 2u) << "still linked to 1's and 3's slabs";
    EXPECT_EQ(at(1)->regions.front().GetNeighboursParents().front(), at(3));
    EXPECT_EQ(outlet->targets(), (std::vector<unsigned int>{3, 1}));
    EXPECT_EQ(blocksIn(splitLog()), 1);
}

/// Volume of the intersection of two boxes (0 when they only touch).
double overlap(Region const& a, Region const& b) {
    const double x = std::min(a.max.x, b.max.x) - std::max(a.min.x, b.min.x);
    const double y = std::min(a.max.y, b.max.y) - std::max(a.min.y, b.min.y);
    const double z = std::min(a.max.z, b.max.z) - std::max(a.min.z, b.min.z);
    return x > 0 && y > 0 && z > 0 ? x * y * z : 0.0;
}

/// The regions of the pool tile the world: they lie inside it, do not
/// overlap and their volumes add up to it.
void expectWorldTiled(CoordinatorRegionHandler const& handler, std::string const& after) {
    SCOPED_TRACE(after);
    std::vector<Region const*> all;
    for (ControllingServer const& s : handler.servers)
        for (Region const& r : s.regions) all.push_back(&r);
    double volume = 0.0;
    for (size_t i = 0; i < all.size(); ++i) {
        Region const& r = *all[i];
        EXPECT_TRUE(r.min.x >= -1000 && r.min.y >= -1000 && r.min.z >= -1000 && r.max.x <= 1000 &&
                    r.max.y <= 1000 && r.max.z <= 1000);
        volume += double(r.max.x - r.min.x) * double(r.max.y - r.min.y) * double(r.max.z - r.min.z);
        for (size_t j = i + 1; j < all.size(); ++j) EXPECT_EQ(overlap(r, *all[j]), 0.0) << r.id << " " << all[j]->id;
    }
    EXPECT_NEAR(volume, 8.0e9, 8.0e9 * 1e-6);
}

TEST_F(Coordination, EveryMapChangeKeepsTheWorldsVolume) {
    // Random splits, merges and departures (new servers keep joining) under
    // both techniques: after each, the regions still tile the whole world.
    for (int technique = 0; technique < 2; ++technique) {
        SCOPED_TRACE(technique == 0 ? "matrix" : "tolvar");
        handler->clearPool();
        outlet->sent.clear();
        captured([&] {
            if (technique == 0)
                handler->setMatrixTechnique(Dimension::X);
            else
                handler->setTolvarTechnique(0);
        });
        // A fixed seed per technique makes every run replay the same sequence of actions.
        std::mt19937 random(7 + technique);
        initialServer(0);
        unsigned int nextId = 1;
        for (int i = 0; i < 4; ++i) login(nextId++);
        for (int step = 0; step < 150; ++step) {
            advance(2500);
            std::vector<ControllingServer*> pool;
            for (ControllingServer& s : handler->servers) pool.push_back(&s);
            // The server is drawn before the loads, so the loads also shape whether its merge or
            // partition succeeds.
            ControllingServer* s = pool[random() % pool.size()];
            for (ControllingServer* each : pool) each->cpuLoad = random() % 100;
            const int action = static_cast<int>(random() % 3);
            std::string what;
            bool departed = false;
            captured([&] {
                // A split or merge drawn for a server without regions falls through to the
                // departure branch.
                if (action == 0 && !s->regions.empty()) {
                    std::vector<int> eight, twentySeven;
                    for (int c = 0; c < 8; ++c) eight.push_back(static_cast<int>(random() % 20));
                    for (int c = 0; c < 27; ++c) twentySeven.push_back(static_cast<int>(random() % 20));
                    for (Region& r : s->regions) r.population = random() % 20;
                    // Cell counts are passed only when the server holds a single region; otherwise
                    // both vectors are empty.
                    handler->PartitionServer(s, s->regions.size() == 1 ? eight : std::vector<int>(),
                                             s->regions.size() == 1 ? twentySeven : std::vector<int>());
                    what = "split of " + std::to_string(s->id);
                } else if (action == 1 && !s->regions.empty()) {
                    handler->MergeServer(s);
                    what = "merge of " + std::to_string(s->id);
                } else if (pool.size() > 1) {
                    what = "departure of " + std::to_string(s->id);
                    handler->RemoveServerFromPool(s);
                    departed = true;
                }
            });
            // Each departure is replaced by a newly logged-in server, so the pool keeps offering
            // free servers.
            if (departed) login(nextId++);
            if (!what.empty()) expectWorldTiled(*handler, what + " at step " + std::to_string(step));
            // The run stops at the first failure rather than repeating it on later steps.
            if (HasFailure()) return;
        }
    }
}

// Removing a free server without regions sends nothing, writes no block and prints no last-server
// message.
TEST_F(Row, FreeServerLeavesQuietly) {
    build({1});
    ControllingServer* spare = login(4);
    std::string const out = captured([&] { handler->RemoveServerFromPool(spare); });
    EXPECT_TRUE(mentions(out, "Server removed: 4\n")) << out;
    EXPECT_FALSE(mentions(out, "Last server")) << out;
    EXPECT_TRUE(outlet->sent.empty());
    EXPECT_EQ(handler->servers.size(), 1u);
    EXPECT_EQ(blocksIn(splitLog()), 0);
}

TEST_F(Coordination, TolvarGridSurvivesAHandOverAndMergesBack) {
    // 0 splits with 1; 1 leaves while 0 is too loaded to merge, so the free
    // server 2 takes 1's cells. Having the grid's history, 2 can later merge
    // with 0 and the world collapses back into one region.
    captured([&] { handler->setTolvarTechnique(0); });
    ControllingServer* zero = initialServer(0);
    login(1);
    advance(2000);
    // Only the first and last of the 27 cells hold population; this gives the split its two sides.
    std::vector<int> three(27, 0);
    three[0] = 10;
    three[26] = 10;
    bool split = false;
    captured([&] { split = handler->PartitionServer(zero, {}, three); });
    ASSERT_TRUE(split);
    ControllingServer* spare = login(2);
    // Server 0 is loaded, so server 1 cannot merge into it when it leaves, and the spare server 2
    // takes 1's cells.
    zero->cpuLoad = 95;
    advance(2000);
    captured([&] { handler->RemoveServerFromPool(handler->getControllingServer(1)); });
    ASSERT_EQ(spare->regions.size(), 1u);

    // With server 0 light again, the spare server's merge back into 0 is allowed.
    zero->cpuLoad = 10;
    advance(2000);
    bool ok = false;
    captured([&] { ok = handler->MergeServer(spare); });
    ASSERT_TRUE(ok);
    ASSERT_EQ(zero->regions.size(), 1u);
    EXPECT_EQ(zero->regions.front().min, Vector3(-1000, -1000, -1000));
    EXPECT_EQ(zero->regions.front().max, Vector3(1000, 1000, 1000));
    // The full merge unwinds the grid: the split history returns to {-42} and the grid dimension
    // to 0.
    EXPECT_EQ(zero->splitHistory, std::deque<int>{-42});
    EXPECT_EQ(zero->gridDimension, 0);
    EXPECT_FALSE(spare->inUse);
}

}  // namespace
}  // namespace CoordinatorTest
