// The once-a-second load report, read off the wire by the coordinator's end of
// a real connection, and the population figures behind it.
#include "Common/GameObjects/Projectile.h"
#include "Server/ServerConsole.h"
#include "Server/ServerMainLoop.h"
#include "tests/Server/ServerNetTestSupport.h"

namespace {

using namespace servernet;

// Creates a Red-team player called "p" at the given point with identity orientation, attached to
// the singleton scene graph, where the fixture's SetUp and TearDown reset it between tests.
Player* playerAt(Vector3 at) {
    return SceneObjectFactory::getInstance()->createAndAttachPlayer(*SceneGraph::getInstance(), "p", at, Quaternion(),
                                                                    100.0f, Team::Red, 0);
}
// Adds a Red-team projectile with zero velocity at the given point; the scene graph keeps it, so
// nothing is returned.
void shotAt(Vector3 at) {
    SceneObjectFactory::getInstance()->createAndAttachProjectile(*SceneGraph::getInstance(), at, Quaternion(),
                                                                 Vector3(), Team::Red, 0, 0);
}

// Each report builds a temporary MainLoop over the fixture's network and regions and the
// ResourceMonitor and General singletons, so no loop state carries from one report to the next;
// only the logger and console are this fixture's own.
class ServerLoadReportTest : public ServerNet {
protected:
    /// Sends one report and flushes; the status the coordinator reads, or null.
    Veltra::ServerStatus const* report(std::string* output = nullptr) {
        // Standard output of the send and the flush is captured, so tests can look for diagnostics
        // such as the one printed when an overloaded server has no regions.
        const std::string out = quietly([&] {
            ServerProgram::MainLoop(ServerProgram::LoopParts{*SceneGraph::getInstance(), network, regions,
                                                             *ResourceMonitor::getInstance(),
                                                             *General::getInstance(), logger, console})
                .sendLoadReport();
            // Flushing the sender here means the report goes out within this call instead of
            // waiting on a tick that never runs.
            network.getSender()->sendMessages();
        });
        if (output) *output = out;
        // Null when no ServerStatus reaches the coordinator within 500 ms; the no-region test
        // depends on that.
        last = coordinator->next(MessageTypes::ServerStatus, std::chrono::milliseconds(500));
        return last ? &as<Veltra::ServerStatus>(last) : nullptr;
    }
    // Kept as a member because the pointer that report returns points into this event; it stays
    // valid only until the next report.
    NetworkEventPtr last;
    Logger logger;
    ServerConsole::Buffer console;
};

TEST_F(ServerLoadReportTest, BelowTheBorderOnlyTheFigureGoesOut) {
    regions.myself->AddRegion(Vector3(0, 0, 0), Vector3(100, 100, 100), 1);
    playerAt(Vector3(10, 10, 10));
    // The fixture's SetUp sets the border to 90, so 90 is not above it and still reports Normal,
    // with only the CPU figure filled in.
    for (short cpu : {0, 90}) {
        ResourceMonitor::getInstance()->SetCPUusageCache(cpu);
        auto const* status = report();
        ASSERT_NE(nullptr, status) << cpu;
        EXPECT_EQ(Veltra::ServerStatus::Normal, status->status());
        EXPECT_EQ(static_cast<uint32_t>(cpu), status->cpuload());
        EXPECT_FALSE(status->has_futureregions());
        EXPECT_EQ(0, status->existingregionstatus_size());
    }
}

// The region spans 0..100, so 2x2x2 cells are 50 wide and 3x3x3 cells about 33.3 wide, with x
// varying fastest. (10,10,10) falls in cell 0 of both grids. (60,10,10) gives x index 1 in both
// grids, so cell 1 in each. (90,90,90) gives 1+2+4=7 in the 2x2x2 grid and 2+6+18=26 in the 3x3x3
// grid.
TEST_F(ServerLoadReportTest, OverloadedWithOneRegionSendsTheEightAndTwentySevenCells) {
    regions.myself->AddRegion(Vector3(0, 0, 0), Vector3(100, 100, 100), 1);
    playerAt(Vector3(10, 10, 10));
    playerAt(Vector3(60, 10, 10));
    playerAt(Vector3(90, 90, 90));
    ResourceMonitor::getInstance()->SetCPUusageCache(99);
    auto const* status = report();
    ASSERT_NE(nullptr, status);
    EXPECT_EQ(Veltra::ServerStatus::Overloaded, status->status());
    EXPECT_EQ(99u, status->cpuload());
    ASSERT_TRUE(status->has_futureregions());
    auto const& future = status->futureregions();
    ASSERT_EQ(8, future.twoxtwoxtwo_size());
    ASSERT_EQ(27, future.threexthreexthree_size());
    std::vector<unsigned int> two(future.twoxtwoxtwo().begin(), future.twoxtwoxtwo().end());
    std::vector<unsigned int> three(future.threexthreexthree().begin(), future.threexthreexthree().end());
    EXPECT_EQ((std::vector<unsigned int>{1, 1, 0, 0, 0, 0, 0, 1}), two);
    std::vector<unsigned int> expected(27, 0);
    expected[0] = expected[1] = expected[26] = 1;
    EXPECT_EQ(expected, three);
    EXPECT_EQ(0, status->existingregionstatus_size());
}

// Region 7 holds (10,10,10) and (50,50,50), so its population is 2; region 3 holds (-50,10,10), so
// its population is 1. The player at (500,0,0) is counted in neither. With more than one region,
// no cell figures are sent.
TEST_F(ServerLoadReportTest, OverloadedWithSeveralRegionsSendsOneEntryPerRegion) {
    regions.myself->AddRegion(Vector3(0, 0, 0), Vector3(100, 100, 100), 7);
    regions.myself->AddRegion(Vector3(-100, 0, 0), Vector3(0, 100, 100), 3);
    playerAt(Vector3(10, 10, 10));
    playerAt(Vector3(50, 50, 50));
    playerAt(Vector3(-50, 10, 10));
    playerAt(Vector3(500, 0, 0));  // on no region
    ResourceMonitor::getInstance()->SetCPUusageCache(95);
    auto const* status = report();
    ASSERT_NE(nullptr, status);
    EXPECT_EQ(Veltra::ServerStatus::Overloaded, status->status());
    ASSERT_EQ(2, status->existingregionstatus_size());
    EXPECT_EQ(3u, status->existingregionstatus(0).regionid()) << "ascending region id";
    EXPECT_EQ(1u, status->existingregionstatus(0).population());
    EXPECT_EQ(7u, status->existingregionstatus(1).regionid());
    EXPECT_EQ(2u, status->existingregionstatus(1).population());
    EXPECT_FALSE(status->has_futureregions());
}

// Without any region, an overloaded server sends no status at all, so the coordinator's 500 ms
// wait ends empty.
TEST_F(ServerLoadReportTest, OverloadedWithoutRegionsSendsNothing) {
    ResourceMonitor::getInstance()->SetCPUusageCache(99);
    std::string out;
    EXPECT_EQ(nullptr, report(&out));
    EXPECT_NE(std::string::npos, out.find("Overloaded but does not have any regions\n")) << out;
    // The border the coordinator's welcome sets decides, compared unsigned.
    General::getInstance()->overloadedCPUBorder = 99;
    // Once the border is 99, a figure of 99 is not above it, so a Normal report goes out even
    // though there are no regions.
    auto const* status = report();
    ASSERT_NE(nullptr, status);
    EXPECT_EQ(Veltra::ServerStatus::Normal, status->status());
}

// The figures alone, for the cases the wire tests do not reach.
class ServerPopulationTest : public ServerNet {};

// The shot at (10,10,10) lies in cell 0 of both grids. The player at (90,10,10) gives 90/50 → x
// index 1 in the 2x2x2 grid and 90/33.3 → x index 2 in the 3x3x3 grid.
TEST_F(ServerPopulationTest, ProjectilesCountInTheCellsOnlyWithCollideAll) {
    regions.myself->AddRegion(Vector3(0, 0, 0), Vector3(100, 100, 100), 1);
    shotAt(Vector3(10, 10, 10));
    playerAt(Vector3(90, 10, 10));
    std::vector<unsigned int> two, three;
    for (bool collideAll : {false, true}) {
        SCOPED_TRACE(collideAll);
        regions.countProjectilesInCells = collideAll;
        regions.getPopulationForSingleRegion(two, three);
        EXPECT_EQ(collideAll ? 1u : 0u, two[0]);
        EXPECT_EQ(collideAll ? 1u : 0u, three[0]);
        EXPECT_EQ(1u, two[1]);
        EXPECT_EQ(1u, three[2]);
        std::map<unsigned int, unsigned int> perRegion;
        regions.getPopulationForExistingRegions(perRegion);
        // The per-region count stays at one, the player alone, in both modes.
        EXPECT_EQ(1u, perRegion[1]) << "projectiles never count per region";
    }
}

// The region spans 0..90, so 2x2x2 cells are 45 wide and 3x3x3 cells 30 wide. The flat index x +
// n·y + n²·z is checked only against the grid size. So x=90 gives index 2 (or 3), which lands in
// the next row. z=90 gives 8 (or 27), which is past the end and is dropped. (45,45,45) gives
// 1+2+4=7 and 1+3+9=13.
TEST_F(ServerPopulationTest, CellIndexIsBoundedAsAWholeNotPerAxis) {
    regions.myself->AddRegion(Vector3(0, 0, 0), Vector3(90, 90, 90), 1);
    struct Case {
        Vector3 at;
        int two;    // expected 2x2x2 cell, -1 for none
        int three;  // expected 3x3x3 cell, -1 for none
    } cases[] = {
        {Vector3(-20, 10, 10), 0, 0},   // less than a cell below min truncates to 0
        {Vector3(90, 10, 10), 2, 3},    // on the max face of x: next row's first cell
        {Vector3(10, 10, 90), -1, -1},  // on the max face of z: beyond the last cell
        {Vector3(45, 45, 45), 7, 13},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.at.toString());
        // Each case starts from an empty scene, so exactly one player is counted.
        quietly([] { SceneGraph::getInstance()->reset(); });
        playerAt(c.at);
        std::vector<unsigned int> two, three;
        regions.getPopulationForSingleRegion(two, three);
        std::vector<unsigned int> expectTwo(8, 0), expectThree(27, 0);
        if (c.two >= 0) expectTwo[static_cast<size_t>(c.two)] = 1;
        if (c.three >= 0) expectThree[static_cast<size_t>(c.three)] = 1;
        EXPECT_EQ(expectTwo, two);
        EXPECT_EQ(expectThree, three);
    }
}

// The region has zero depth in z. Both players are left out, the one on the plane as well as the
// one above it, yet the vectors still come back sized 8 and 27.
TEST_F(ServerPopulationTest, AFlatRegionCountsNoOneInsteadOfDividingByZero) {
    regions.myself->AddRegion(Vector3(0, 0, 0), Vector3(100, 100, 0), 1);
    playerAt(Vector3(10, 10, 0));
    playerAt(Vector3(10, 10, 5));
    std::vector<unsigned int> two, three;
    regions.getPopulationForSingleRegion(two, three);
    EXPECT_EQ(8u, two.size());
    EXPECT_EQ(27u, three.size());
    unsigned int total = 0;
    for (unsigned int v : two) total += v;
    EXPECT_EQ(0u, total);
}

}  // namespace
