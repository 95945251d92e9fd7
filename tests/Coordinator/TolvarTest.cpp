// Tolvar: the divisions its scans choose, the connectivity rule of re-splits,
// the cell geometry and links of a new split, and merges that collapse a grid.
#include "Coordinator/Evaluator/Tolvar.h"
#include "tests/Coordinator/CoordinatorTestSupport.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

namespace CoordinatorTest {
namespace {

// The fixture adds one helper to Map for tests that need a single cube of a chosen size beside a
// free server.
class TolvarGrid : public Map {
protected:
    /// A fresh pool: server 0 with one cube of `extent` at the origin, and a free server 1.
    std::pair<ControllingServer*, ControllingServer*> cubeAndFreeServer(float extent) {
        // The pool is cleared first, so repeated calls inside one case loop never see regions left
        // by the last case.
        handler->clearPool();
        ControllingServer* from = login(0);
        from->AddRegion(Vector3(0, 0, 0), Vector3(extent, extent, extent));
        return {from, login(1)};
    }
};

// Returns the grid indexes of a server's regions as a set, so comparisons ignore the order of
// regions.
std::set<int> cellsOf(ControllingServer const* s) {
    std::set<int> out;
    for (Region const& r : s->regions) out.insert(r.gridIndex);
    return out;
}

// Returns the first region of s with the given grid index, or nullptr if s holds none.
Region* cell(ControllingServer* s, int index) {
    for (Region& r : s->regions) {
        if (r.gridIndex == index) return &r;
    }
    return nullptr;
}

// A link counts only if it is stored on both regions. A one-sided link is reported as a failure in
// its own right and gives false.
bool linked(Region const* a, Region const* b) {
    bool const ab = std::find(a->neighbours.begin(), a->neighbours.end(), b->id) != a->neighbours.end();
    bool const ba = std::find(b->neighbours.begin(), b->neighbours.end(), a->id) != b->neighbours.end();
    EXPECT_EQ(ab, ba) << "one-sided link between " << a->id << " and " << b->id;
    return ab && ba;
}

TEST_F(TolvarGrid, NewSplitOfTheWorldFollowsTheWorkedExamples) {
    // Cells 0 and 26 get 10 each and the rest 0, so moving cell 0 alone already makes 10 against
    // 10.
    std::vector<int> twoHot(27, 0);
    twoHot[0] = 10;
    twoHot[26] = 10;
    struct Case {
        char const* name;
        std::vector<int> three;
        std::set<int> moved;
    } const cases[] = {
        {"two hot cells: the first step already balances", twoHot, {0}},
        {"all ones: TBColumns beats LRRows on spread", std::vector<int>(27, 1), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 15}},
        {"all zeros: the first step has difference 0", std::vector<int>(27, 0), {0}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        handler->clearPool();
        // The counter is reset so every case numbers its 27 cells from the same start.
        ControllingServer::regionIdCounter = 1;
        ControllingServer* from = initialServer(0);
        ControllingServer* to = login(1);
        Tolvar t(0);
        bool ok = false;
        // The 8-value vector is all zeros and the 27-value vector decides the division. Output
        // printed during the call goes to captured instead of the test log.
        captured([&] { ok = t.Partition(from, to, std::vector<int>(8, 0), c.three); });
        ASSERT_TRUE(ok);
        EXPECT_EQ(cellsOf(to), c.moved);
        std::set<int> stays;
        for (int i = 0; i < 27; ++i) {
            // Every cell not moved must stay with from, so the two servers share all 27 cells
            // between them.
            if (!c.moved.count(i)) stays.insert(i);
        }
        EXPECT_EQ(cellsOf(from), stays);
        EXPECT_EQ(t.parts, 3);
        // A new split appends a new level, 10000, to the history the initial server starts with,
        // and both servers carry that same history.
        EXPECT_EQ(from->splitHistory, (std::deque<int>{-42, 10000}));
        EXPECT_EQ(to->splitHistory, from->splitHistory);
        EXPECT_EQ(from->gridDimension, 3);
        EXPECT_EQ(to->gridDimension, 3);
        // Opening level 10000 moves the counter on to 10001. The single record remembers the
        // parent level (-42), the parent's grid size (0) and the split region's box.
        EXPECT_EQ(t.splitCounter, 10001);
        ASSERT_EQ(t.splitRecords.size(), 1u);
        EXPECT_EQ(t.splitRecords.front().parentSplit, -42);
        EXPECT_EQ(t.splitRecords.front().gridDimension, 0);
        EXPECT_EQ(t.splitRecords.front().max, Vector3(1000, 1000, 1000));
    }
}

// This case checks the division chosen for 27 cells of value 1 in more detail than the loop above.
TEST_F(TolvarGrid, AllOnesRecordsTheWorkedBestDivision) {
    ControllingServer* from = initialServer(0);
    ControllingServer* to = login(1);
    Tolvar t(0);
    captured([&] { t.Partition(from, to, {}, std::vector<int>(27, 1)); });
    // 13 cells move and 14 stay, a difference of 1.
    EXPECT_EQ(t.bestDifference, 1);
    EXPECT_NEAR(t.bestSpread, 13.0f / 11 + 14.0f / 16, 1e-5);
}

// The world cube is cut into a 3x3x3 grid whose index is x + 3y + 9z. Cell 4 is (1,1,0), diagonal
// to cell 0 across an edge, and cell 13 is (1,1,1), diagonal across a corner.
TEST_F(TolvarGrid, NewSplitCellsTileTheRegionAndLinkAcrossFacesEdgesAndCorners) {
    ControllingServer* from = login(0);
    ControllingServer* outside = login(5);
    // beyond lies flush against the world's x = 1000 face, and its link to the world must be
    // handed down to the cells on that face.
    Region* world = from->AddRegion(Vector3(-1000, -1000, -1000), Vector3(1000, 1000, 1000));
    Region* beyond = outside->AddRegion(Vector3(1000, -1000, -1000), Vector3(3000, 1000, 1000));
    world->AddNeighbour(beyond);
    from->splitHistory = {-42};
    ControllingServer* to = login(1);
    Tolvar t(0);
    std::vector<int> three(27, 0);
    three[0] = 10;
    three[26] = 10;
    bool ok = false;
    captured([&] { ok = t.Partition(from, to, {}, three); });
    ASSERT_TRUE(ok);

    Region* c0 = cell(to, 0);
    ASSERT_NE(c0, nullptr);
    // Ids follow the cell index.
    unsigned int previousId = c0->id;
    for (int i = 1; i < 27; ++i) {
        ASSERT_NE(cell(from, i), nullptr);
        EXPECT_GT(cell(from, i)->id, previousId);
        previousId = cell(from, i)->id;
    }
    ASSERT_NE(c0, nullptr);
    EXPECT_EQ(c0->min, Vector3(-1000, -1000, -1000));
    Region* c26 = cell(from, 26);
    // The outer cells must end exactly on the region's faces; sizes summed in floats could leave a
    // gap at the edge.
    EXPECT_EQ(c26->max, Vector3(1000, 1000, 1000)) << "outer cells must end on the split region's faces";
    EXPECT_EQ(cell(from, 2)->max.x, 1000.0f);
    // Adjacent cells share their bound exactly, so no gap or overlap is left between columns.
    EXPECT_EQ(cell(from, 1)->max.x, cell(from, 2)->min.x);

    EXPECT_TRUE(linked(c0, cell(from, 1)));   // face
    EXPECT_TRUE(linked(c0, cell(from, 4)));   // edge
    EXPECT_TRUE(linked(c0, cell(from, 13)));  // corner
    // Cell 2 is two columns away on x, and cell 8 is (2,2,0), neither touching c0.
    EXPECT_FALSE(linked(c0, cell(from, 2)));
    EXPECT_FALSE(linked(c0, cell(from, 8)));
    // The region beyond x = 1000 now touches the x = 2 column only.
    for (int i = 0; i < 27; ++i) {
        Region* r = i == 0 ? c0 : cell(from, i);
        // i % 3 is the x column, so only the nine cells with x = 2 touch beyond.
        EXPECT_EQ(linked(r, beyond), i % 3 == 2) << "cell " << i;
    }
    // Exactly nine means the old link from beyond to the undivided world was dropped, not kept
    // beside the new cell links.
    EXPECT_EQ(beyond->NumberOfNeighbours(), 9u);
}

TEST_F(TolvarGrid, GridSizeFollowsTheRegionExtent) {
    struct Case {
        float extent;
        bool split;
        int parts;
    } const cases[] = {{2000, true, 3}, {31, true, 3}, {25, true, 2}, {21, true, 2}, {20, false, 0}, {15, false, 0}};
    for (Case const& c : cases) {
        SCOPED_TRACE("extent " + std::to_string(c.extent));
        ControllingServer *from, *to;
        std::tie(from, to) = cubeAndFreeServer(c.extent);
        Tolvar t(0);
        bool ok = false;
        captured([&] { ok = t.Partition(from, to, std::vector<int>(8, 1), std::vector<int>(27, 1)); });
        EXPECT_EQ(ok, c.split);
        if (c.split) {
            // The two servers together hold every cell of the grid, parts^3 of them: 27 or 8.
            EXPECT_EQ(from->regions.size() + to->regions.size(), static_cast<size_t>(c.parts * c.parts * c.parts));
            EXPECT_EQ(from->gridDimension, c.parts);
        } else {
            EXPECT_EQ(from->regions.size(), 1u);
            EXPECT_TRUE(to->regions.empty());
            // A refused split leaves the cube whole and adds no split record.
            EXPECT_TRUE(t.splitRecords.empty());
        }
    }
}

// Each case gives how many 2-grid and 3-grid values are passed and what must follow, so short
// vectors are rejected or shrink the grid instead of being read past their end.
TEST_F(TolvarGrid, FutureRegionCountsAreNeverReadPastTheirEnd) {
    struct Case {
        size_t two;
        size_t three;
        float extent;
        int parts;  // 0: no split
        bool complains;
    } const cases[] = {
        {8, 27, 2000, 3, false}, {5, 27, 2000, 3, false}, {8, 26, 2000, 2, false}, {8, 30, 2000, 2, false},
        {7, 26, 2000, 0, true},  {0, 0, 2000, 0, true},   {8, 0, 25, 2, false},    {0, 27, 25, 0, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.two) + "/" + std::to_string(c.three) + " values, extent " +
                     std::to_string(c.extent));
        ControllingServer *from, *to;
        std::tie(from, to) = cubeAndFreeServer(c.extent);
        Tolvar t(0);
        bool ok = false;
        std::string const out = captured(
            [&] { ok = t.Partition(from, to, std::vector<int>(c.two, 1), std::vector<int>(c.three, 1)); });
        // The split succeeds exactly when the case names a grid size.
        EXPECT_EQ(ok, c.parts != 0);
        EXPECT_EQ(mentions(out, "ARGH ERROR did't not have corret data for split\n"), c.complains) << out;
        if (ok) {
            EXPECT_EQ(t.parts, c.parts);
        } else {
            EXPECT_EQ(from->regions.size(), 1u);
        }
    }
}

// Cells marked 1 form one side and the rest the other. Both sides must be non-empty and connected
// across faces, and fixed cells do not count as a path.
TEST(TolvarCoherence, BothSidesMustBeConnectedOverOwnCells) {
    Tolvar t(0);
    // Passed whenever a case fixes nothing, so no cell is excluded.
    int noneFixed[27] = {};
    struct Case {
        char const* name;
        std::vector<int> marked;
        std::vector<int> fixed;
        bool coherent;
    } const cases[] = {
        {"one cell off a corner", {0}, {}, true},
        {"a whole layer", {0, 1, 2, 3, 4, 5, 6, 7, 8}, {}, true},
        {"two cells touching at an edge only", {0, 4}, {}, false},
        {"the centre cell leaves the rest connected", {13}, {}, true},
        {"a middle layer splits the rest in two", {9, 10, 11, 12, 13, 14, 15, 16, 17}, {}, false},
        {"everything on one side", {}, {}, false},
        {"a fixed cell does not connect", {0, 2}, {1, 4, 10}, false},
        {"own cells connected around a fixed one", {0, 3, 4, 5, 2}, {1}, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        int work[27] = {};
        int fixed[27] = {};
        for (int i : c.marked) work[i] = 1;
        for (int i : c.fixed) fixed[i] = 1;
        EXPECT_EQ(t.CheckIsCoherent(work, c.fixed.empty() ? noneFixed : fixed, 27), c.coherent);
    }
}

// A server holding all 8 cells of a 2-grid with the given populations.
struct Resplit {
    // from holds the grid cells, to is the free server, and outside is a region on another server
    // beside the grid.
    ControllingServer* from;
    ControllingServer* to;
    Region* outside;
};

class TolvarResplit : public Map {
protected:
    // Cell i sits at x = i % 2, y = (i / 2) % 2, z = i / 4, with 50-unit sides; for example, i = 5
    // gives min (50, 0, 50). from is already at level 10000 on a 2-grid, so Partition re-splits
    // it.
    Resplit build(std::vector<unsigned int> const& population, std::vector<int> const& held) {
        ControllingServer* from = login(2);
        ControllingServer* other = login(8);
        ControllingServer* to = login(3);
        from->splitHistory = {-42, 10000};
        from->gridDimension = 2;
        for (int i : held) {
            int const x = i % 2, y = (i / 2) % 2, z = i / 4;
            Region* r = from->AddRegion(Vector3(x * 50.0f, y * 50.0f, z * 50.0f),
                                        Vector3(x * 50.0f + 50, y * 50.0f + 50, z * 50.0f + 50));
            r->gridIndex = i;
            r->population = population[static_cast<size_t>(i)];
        }
        Tolvar finder(0);
        std::list<Region*> all;
        for (Region& r : from->regions) all.push_back(&r);
        // outside spans x from 100 to 200, so it touches only the x = 1 cells, which are the odd
        // indexes.
        Region* outside = other->AddRegion(Vector3(100, 0, 0), Vector3(200, 100, 100));
        all.push_back(outside);
        // Every region is run through FindNeighbours against the whole list, which builds the
        // links among the cells and to outside before the test begins.
        for (Region* r : all) finder.FindNeighbours(r, all);
        return {from, to, outside};
    }
};

TEST_F(TolvarResplit, TheLessPopulatedConnectedSideMoves) {
    struct Case {
        char const* name;
        int threshold;
        std::vector<unsigned int> population;
        std::set<int> moved;
    } const cases[] = {
        // x = 1 half against x = 0 half, 8 players each: the cells marked 0 move.
        {"equal sides", 0, {1, 1, 1, 1, 3, 3, 3, 3}, {0, 2, 4, 6}},
        // The first valid step is accepted: cell 0 alone against the rest.
        {"marked side is smaller", 100, {1, 1, 1, 1, 1, 1, 1, 1}, {0}},
        {"marked side is larger", 100, {10, 1, 1, 1, 1, 1, 1, 1}, {1, 2, 3, 4, 5, 6, 7}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        handler->clearPool();
        Resplit s = build(c.population, {0, 1, 2, 3, 4, 5, 6, 7});
        Tolvar t(c.threshold);
        // A re-split reuses the current level, so the counter must stay at 10005 and no record is
        // added.
        t.splitCounter = 10005;
        bool ok = false;
        captured([&] { ok = t.Partition(s.from, s.to, {}, {}); });
        ASSERT_TRUE(ok);
        EXPECT_EQ(cellsOf(s.to), c.moved);
        EXPECT_EQ(cellsOf(s.from).size() + c.moved.size(), 8u);
        EXPECT_EQ(s.to->splitHistory, (std::deque<int>{-42, 10000}));
        EXPECT_EQ(s.to->gridDimension, 2);
        EXPECT_EQ(t.splitCounter, 10005) << "a re-split opens no new level";
        EXPECT_TRUE(t.splitRecords.empty());
        for (Region const& r : s.to->regions) {
            // Moved cells change owner and start with no population on the new server.
            EXPECT_EQ(r.population, 0u);
            EXPECT_EQ(r.owner, s.to);
            // Moved cells keep their links, outside ones included.
            bool const onOuterFace = r.gridIndex % 2 == 1;
            EXPECT_EQ(linked(&r, s.outside), onOuterFace) << "cell " << r.gridIndex;
        }
        for (Region const& r : s.from->regions) {
            for (Region const& m : s.to->regions) {
                Vector3 const d = r.min - m.min;
                // In a 2-grid each pair of cells differs by 0 or 50 on every axis, so every
                // remaining cell must stay linked with every moved cell.
                bool const touching = std::fabs(d.x) <= 50 && std::fabs(d.y) <= 50 && std::fabs(d.z) <= 50;
                EXPECT_EQ(linked(&r, &m), touching);
            }
        }
    }
}

TEST_F(TolvarResplit, NoConnectedDivisionChangesNothing) {
    // Cells 0, 3 and 5 of a 2-grid touch only along edges: any two of them on
    // one side are not face-connected.
    Resplit s = build({1, 0, 0, 1, 0, 1, 0, 0}, {0, 3, 5});
    // The ids are kept so the check can show that no region was replaced.
    std::vector<unsigned int> const before = regionIdsOf(s.from);
    Tolvar t(0);
    bool ok = true;
    std::string const out = captured([&] { ok = t.Partition(s.from, s.to, {}, {}); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(mentions(out, "Didt not find a way to split correct, doing nothing\n")) << out;
    // The same ids mean the cells were left as they were, not removed and added again.
    EXPECT_EQ(regionIdsOf(s.from), before);
    EXPECT_TRUE(s.to->regions.empty());
}

class TolvarMerge : public Map {
protected:
    // Server 4 holds a 25-unit cube beside server 9's region; it is split with
    // the free server 6 on a 2-grid.
    void splitOnce() {
        owner = login(4);
        neighbourServer = login(9);
        free = login(6);
        Region* parent = owner->AddRegion(Vector3(0, 0, 0), Vector3(25, 25, 25));
        // The parent is cell 7 of a 3-grid at level 10000, and the collapse must give back both
        // its index and that grid size.
        parent->gridIndex = 7;
        owner->splitHistory = {-42, 10000};
        owner->gridDimension = 3;
        beside = neighbourServer->AddRegion(Vector3(25, 0, 0), Vector3(50, 25, 25));
        parent->AddNeighbour(beside);
        parentId = parent->id;
        // The split opens level 10001 under 10000, and its record is what Merge needs later to
        // rebuild the parent.
        t.splitCounter = 10001;
        bool ok = false;
        captured([&] { ok = t.Partition(owner, free, {0, 0, 0, 0, 1, 1, 1, 1}, {}); });
        ASSERT_TRUE(ok);
        ASSERT_FALSE(owner->regions.empty());
        ASSERT_FALSE(free->regions.empty());
    }

    // t is kept by the fixture, so the split records made in splitOnce are still there for the
    // test's Merge.
    Tolvar t{0};
    ControllingServer* owner = nullptr;
    ControllingServer* neighbourServer = nullptr;
    ControllingServer* free = nullptr;
    Region* beside = nullptr;
    unsigned int parentId = 0;
};

TEST_F(TolvarMerge, WholeGridCollapsesBackToItsParentRegion) {
    splitOnce();
    EXPECT_EQ(owner->splitHistory, (std::deque<int>{-42, 10000, 10001}));
    ControllingServer* receiver = nullptr;
    ControllingServer* donor = nullptr;
    // Asked by the server with the larger id: the smaller id receives.
    ASSERT_TRUE(t.Merge(free, {owner}, &receiver, &donor));
    EXPECT_EQ(receiver, owner);
    EXPECT_EQ(donor, free);
    EXPECT_TRUE(free->regions.empty());
    // The donor leaves the grid completely: no regions, no history and no grid size.
    EXPECT_TRUE(free->splitHistory.empty());
    EXPECT_EQ(free->gridDimension, 0);

    ASSERT_EQ(owner->regions.size(), 1u);
    Region const& whole = owner->regions.front();
    // The region is rebuilt from the split record rather than kept, so it takes a new id while
    // box, index and grid size match the parent.
    EXPECT_NE(whole.id, parentId) << "re-created with a fresh id";
    EXPECT_EQ(whole.min, Vector3(0, 0, 0));
    EXPECT_EQ(whole.max, Vector3(25, 25, 25));
    EXPECT_EQ(whole.gridIndex, 7);
    EXPECT_EQ(owner->gridDimension, 3);
    // The collapse removes level 10001, returning the owner to the level it had before the split.
    EXPECT_EQ(owner->splitHistory, (std::deque<int>{-42, 10000}));
    // The link to the neighbouring region is given back, on both sides, to the rebuilt region.
    EXPECT_EQ(ids(whole.neighbours), std::vector<unsigned int>{beside->id});
    EXPECT_EQ(ids(beside->neighbours), std::vector<unsigned int>{whole.id});
    EXPECT_TRUE(t.splitRecords.empty());
}

TEST_F(TolvarMerge, OnlyServersOfTheSameGridAreMerged) {
    splitOnce();
    ControllingServer* receiver = nullptr;
    ControllingServer* donor = nullptr;
    // Server 9 touches the grid but belongs to another level.
    neighbourServer->splitHistory = {-42};
    EXPECT_FALSE(t.Merge(owner, {neighbourServer}, &receiver, &donor));
    // An empty history names no grid at all.
    std::deque<int> const kept = free->splitHistory;
    free->splitHistory.clear();
    EXPECT_FALSE(t.Merge(owner, {free}, &receiver, &donor));
    // The history is put back so the last merge has a partner of the same grid.
    free->splitHistory = kept;
    // A merge succeeds once the list holds a partner from the same grid, even after one from
    // another level.
    EXPECT_TRUE(t.Merge(owner, {neighbourServer, free}, &receiver, &donor));
}

TEST_F(TolvarMerge, SiblingSubGridsCollapseIntoTheirOwnParentCells) {
    // Two servers each hold one cell of grid 10000 and each splits it; the
    // second collapse must find its own record, not its sibling's.
    ControllingServer* b = login(1);
    ControllingServer* c = login(2);
    ControllingServer* d = login(3);
    ControllingServer* e = login(4);
    Region* cellB = b->AddRegion(Vector3(0, 0, 0), Vector3(25, 25, 25));
    cellB->gridIndex = 0;
    Region* cellC = c->AddRegion(Vector3(25, 0, 0), Vector3(50, 25, 25));
    cellC->gridIndex = 1;
    cellB->AddNeighbour(cellC);
    for (ControllingServer* s : {b, c}) {
        s->splitHistory = {-42, 10000};
        s->gridDimension = 2;
    }
    Tolvar t(0);
    t.splitCounter = 10001;
    std::vector<int> const half{0, 0, 0, 0, 1, 1, 1, 1};
    bool ok = false;
    // The && only runs the second split if the first succeeded; each split opens its own sub-grid
    // and record under level 10000.
    captured([&] { ok = t.Partition(b, d, half, {}) && t.Partition(c, e, half, {}); });
    ASSERT_TRUE(ok);
    ControllingServer* receiver = nullptr;
    ControllingServer* donor = nullptr;
    // e (id 4) merges into c (id 2) and c's own parent cell returns at (25..50), index 1.
    ASSERT_TRUE(t.Merge(e, {c}, &receiver, &donor));
    ASSERT_EQ(c->regions.size(), 1u);
    EXPECT_EQ(c->regions.front().min, Vector3(25, 0, 0));
    EXPECT_EQ(c->regions.front().max, Vector3(50, 25, 25));
    EXPECT_EQ(c->regions.front().gridIndex, 1);
    ASSERT_TRUE(t.Merge(d, {b}, &receiver, &donor));
    ASSERT_EQ(b->regions.size(), 1u);
    EXPECT_EQ(b->regions.front().min, Vector3(0, 0, 0));
    EXPECT_EQ(b->regions.front().gridIndex, 0);
    // The two rebuilt parent cells are linked again after both collapses.
    EXPECT_TRUE(linked(&b->regions.front(), &c->regions.front()));
    // Every collapse removed its record, so none are left.
    EXPECT_TRUE(t.splitRecords.empty());
}

// This test uses its own RegionHandler as the program handler and resets it to nullptr at the end,
// so no later test sees this pool.
TEST(TolvarNeighbours, SameSizeFaceNeighboursOnly) {
    RegionHandler pool;
    RegionHandler::setProgramHandler(&pool);
    ControllingServer* a = nullptr;
    ControllingServer* b = nullptr;
    captured([&] {
        a = pool.AddServerToPool(1);
        b = pool.AddServerToPool(2);
    });
    a->AddRegion(Vector3(0, 0, 0), Vector3(10, 10, 10));
    struct Case {
        Vector3 min;
        float size;
        bool neighbours;
    } const cases[] = {
        {{10, 0, 0}, 10, true}, {{0, -10, 0}, 10, true}, {{10, 10, 0}, 10, false},
        {{20, 0, 0}, 10, false}, {{10.05f, 0.05f, 0}, 10, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.min.toString());
        // b's previous region is removed first, so b holds exactly the one cube under test.
        if (!b->regions.empty()) b->RemoveRegion(b->regions.front().id);
        b->AddRegion(c.min, c.min + Vector3(c.size, c.size, c.size));
        EXPECT_EQ(isNeighbours(a, b), c.neighbours);
    }
    b->RemoveRegion(b->regions.front().id);
    // A server without regions has no neighbours.
    EXPECT_FALSE(isNeighbours(a, b));
    RegionHandler::setProgramHandler(nullptr);
}

}  // namespace
}  // namespace CoordinatorTest
