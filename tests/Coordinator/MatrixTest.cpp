// Matrix: slabs along one axis, halved on a split and joined on a merge, each
// linked only to the slabs directly before and after it.
#include "Coordinator/Evaluator/Matrix.h"
#include "tests/Coordinator/CoordinatorTestSupport.h"

namespace CoordinatorTest {
namespace {

using MatrixSlabs = Map;

// Returns a copy of v with one component set to value: axis 0 picks x, 1 picks y, and any other
// number picks z. For example, withAxis((1000,1000,1000), 2, 0) gives (1000,1000,0).
Vector3 withAxis(Vector3 v, int axis, float value) {
    (axis == 0 ? v.x : axis == 1 ? v.y : v.z) = value;
    return v;
}

TEST_F(MatrixSlabs, SplitHalvesTheFirstRegionAlongTheChosenAxis) {
    struct Case {
        int dimension;
        int axis;
    } const cases[] = {{0, 0}, {1, 1}, {2, 2}, {5, 2}, {-1, 2}};
    for (Case const& c : cases) {
        SCOPED_TRACE("split-dimension " + std::to_string(c.dimension));
        // The pool is emptied and the id counter reset in every case, so the world region gets id
        // 1 and the new slab gets id 2 each time.
        handler->clearPool();
        ControllingServer::regionIdCounter = 1;
        ControllingServer* from = initialServer(0);
        ControllingServer* to = login(1);
        Matrix m(c.dimension);

        // The initial region is the cube from -1000 to 1000 on each axis, so halving it along the
        // chosen axis puts the cut at 0.
        ASSERT_TRUE(m.Partition(from, to, {}, {}));
        ASSERT_EQ(from->regions.size(), 1u);
        ASSERT_EQ(to->regions.size(), 1u);
        Region const& lower = from->regions.front();
        Region const& upper = to->regions.front();
        EXPECT_EQ(lower.id, 1u) << "the overloaded server keeps its region id";
        EXPECT_EQ(upper.id, 2u);
        EXPECT_EQ(lower.min, Vector3(-1000, -1000, -1000));
        EXPECT_EQ(lower.max, withAxis(Vector3(1000, 1000, 1000), c.axis, 0));
        EXPECT_EQ(upper.min, withAxis(Vector3(-1000, -1000, -1000), c.axis, 0));
        EXPECT_EQ(upper.max, Vector3(1000, 1000, 1000));
        EXPECT_EQ(ids(lower.neighbours), std::vector<unsigned int>{2});
        EXPECT_EQ(ids(upper.neighbours), std::vector<unsigned int>{1});
    }
}

// Four servers stand in a row along x: a, b and c hold 100-wide slabs linked a-b-c, and d is free
// to take half of b.
TEST_F(MatrixSlabs, SplittingTheMiddleSlabKeepsAChainOfDirectNeighbours) {
    ControllingServer* a = login(1);
    ControllingServer* b = login(2);
    ControllingServer* c = login(3);
    ControllingServer* d = login(4);
    Region* ra = a->AddRegion(Vector3(0, 0, 0), Vector3(100, 10, 10));
    Region* rb = b->AddRegion(Vector3(100, 0, 0), Vector3(200, 10, 10));
    Region* rc = c->AddRegion(Vector3(200, 0, 0), Vector3(300, 10, 10));
    ra->AddNeighbour(rb);
    rb->AddNeighbour(rc);

    Matrix m(Dimension::X);
    ASSERT_TRUE(m.Partition(b, d, {}, {}));
    Region* rd = &d->regions.front();
    // The midpoint of b's slab is (100 + 200) / 2 = 150. b keeps the lower half and d takes the
    // upper half.
    EXPECT_EQ(rb->max.x, 150.0f);
    EXPECT_EQ(rd->min.x, 150.0f);
    EXPECT_EQ(rd->max.x, 200.0f);
    // The slab before the split one keeps its single link to b. Only c's link moves from b over to
    // the new slab d.
    EXPECT_EQ(ids(ra->neighbours), std::vector<unsigned int>{rb->id});
    EXPECT_EQ(ids(rb->neighbours), (std::vector<unsigned int>{ra->id, rd->id}));
    EXPECT_EQ(ids(rd->neighbours), (std::vector<unsigned int>{rb->id, rc->id}));
    EXPECT_EQ(ids(rc->neighbours), std::vector<unsigned int>{rd->id});
}

// The slabs form a row rl | r1 | r2 | rr along x, and the merge joins r1 (0..500) with r2
// (500..1000) into one slab from 0 to 1000.
TEST_F(MatrixSlabs, MergeJoinsTwoSlabsOnTheSmallerIdAndRelinksTheRow) {
    ControllingServer* left = login(1);
    ControllingServer* low = login(2);
    ControllingServer* high = login(5);
    ControllingServer* right = login(6);
    Region* rl = left->AddRegion(Vector3(-500, 0, 0), Vector3(0, 10, 10));
    Region* r1 = low->AddRegion(Vector3(0, 0, 0), Vector3(500, 10, 10));
    Region* r2 = high->AddRegion(Vector3(500, 0, 0), Vector3(1000, 10, 10));
    Region* rr = right->AddRegion(Vector3(1000, 0, 0), Vector3(1500, 10, 10));
    rl->AddNeighbour(r1);
    r1->AddNeighbour(r2);
    r2->AddNeighbour(rr);
    // The id is copied out before the merge because r2 is expected to leave the handler, and r2
    // must not be read after that.
    unsigned int const r2id = r2->id;

    Matrix m(Dimension::X);
    ControllingServer* receiver = nullptr;
    ControllingServer* donor = nullptr;
    // Asked by the server with the larger id: the smaller id still keeps the slab.
    ASSERT_TRUE(m.Merge(high, {low}, &receiver, &donor));
    EXPECT_EQ(receiver, low);
    EXPECT_EQ(donor, high);
    EXPECT_TRUE(high->regions.empty());
    // The donor's region is gone from the handler, not only from high's list.
    EXPECT_EQ(handler->getRegion(r2id), nullptr);
    ASSERT_EQ(low->regions.size(), 1u);
    EXPECT_EQ(r1->min.x, 0.0f);
    EXPECT_EQ(r1->max.x, 1000.0f);
    EXPECT_EQ(ids(r1->neighbours), (std::vector<unsigned int>{rl->id, rr->id}));
    EXPECT_EQ(ids(rr->neighbours), std::vector<unsigned int>{r1->id});
    EXPECT_EQ(ids(rl->neighbours), std::vector<unsigned int>{r1->id});
}

// The candidate listed first is taken as partner even though later has the smallest id. Between
// server (id 7) and first (id 9), the smaller id receives.
TEST_F(MatrixSlabs, MergePartnerIsTheFirstCandidate) {
    ControllingServer* server = login(7);
    ControllingServer* first = login(9);
    ControllingServer* later = login(3);
    Region* rs = server->AddRegion(Vector3(0, 0, 0), Vector3(10, 10, 10));
    Region* rf = first->AddRegion(Vector3(10, 0, 0), Vector3(20, 10, 10));
    Region* rl = later->AddRegion(Vector3(-10, 0, 0), Vector3(0, 10, 10));
    rs->AddNeighbour(rf);
    rs->AddNeighbour(rl);

    Matrix m(Dimension::X);
    ControllingServer* receiver = nullptr;
    ControllingServer* donor = nullptr;
    ASSERT_TRUE(m.Merge(server, {first, later}, &receiver, &donor));
    EXPECT_EQ(receiver, server);
    EXPECT_EQ(donor, first);
    // rs (0..10) absorbs rf (10..20), so its upper x bound becomes 20.
    EXPECT_EQ(rs->max.x, 20.0f);
    // rf's link leaves with rf, and only the link to rl stays.
    EXPECT_EQ(ids(rs->neighbours), std::vector<unsigned int>{rl->id});
}

// A server without regions cannot be split, and a merge needs a partner that holds regions. Every
// refusal must leave all regions as they were.
TEST_F(MatrixSlabs, DeclinesWithoutRegionsToWorkOn) {
    ControllingServer* empty = login(1);
    ControllingServer* free = login(2);
    ControllingServer* holder = login(3);
    holder->AddRegion(Vector3(0, 0, 0), Vector3(10, 10, 10));
    Matrix m(Dimension::X);
    EXPECT_FALSE(m.Partition(empty, free, {}, {})) << "merged away while its report was under way";
    EXPECT_TRUE(free->regions.empty());

    ControllingServer* receiver = nullptr;
    ControllingServer* donor = nullptr;
    // With no candidates the merge is refused, and receiver keeps its nullptr.
    EXPECT_FALSE(m.Merge(holder, {}, &receiver, &donor));
    EXPECT_FALSE(m.Merge(holder, {empty}, &receiver, &donor));
    EXPECT_EQ(holder->regions.size(), 1u);
    EXPECT_EQ(receiver, nullptr);
}

}  // namespace
}  // namespace CoordinatorTest
