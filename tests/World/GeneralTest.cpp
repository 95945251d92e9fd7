// Spawn areas and start points of the three spawn types.
#include "Common/Gamelogic/General.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Fixture for the process-wide General singleton: each test starts with the Point spawn type,
// empty team areas, two players, blue seed 0, red seed 1 and no installed player-count or
// region-centre source.
class GeneralTest : public ::testing::Test {
protected:
    // Every field the tests read is reset here because the instance is shared, so an Even or Plane
    // type, a moved seed or an installed source would otherwise carry into the next test.
    void SetUp() override {
        General& g = *General::getInstance();
        g.spawnType = spwanType::Point;
        g.redSpawn = SpawnArea();
        g.blueSpawn = SpawnArea();
        g.numberOfPlayers = 2;
        g.blueSeed = 0;
        g.redSeed = 1;
        g.setPlayerCountSource(nullptr);
        g.setRegionCenterSource(nullptr);
    }
    // Repeating SetUp leaves the singleton in its default state for whatever runs after this
    // suite.
    void TearDown() override { SetUp(); }
    General& general() { return *General::getInstance(); }
};

TEST_F(GeneralTest, PointTypeAlwaysGivesTheTeamPointAndDefaultsAreTheOrigin) {
    EXPECT_EQ(general().redStart(), Vector3());  // before setSpwanType
    EXPECT_EQ(general().blueStart(), Vector3());
    // With Point, repeated calls return the same fixed point per team: red at x = +500, blue at x
    // = -500.
    general().setSpwanType(spwanType::Point, 10);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(general().redStart(), Vector3(500.0f, 0.0f, 0.0f));
        EXPECT_EQ(general().blueStart(), Vector3(-500.0f, 0.0f, 0.0f));
    }
    // Casting 7 makes a value outside the named enumerators, which reaches the fallback branch.
    general().setSpwanType(static_cast<spwanType::spwanType>(7), 10);  // unknown: point areas
    EXPECT_EQ(general().redStart(), Vector3(500.0f, 0.0f, 0.0f));
}

TEST_F(GeneralTest, EvenGridWorkedExample) {
    // The 750-unit box centred on the origin splits into 150-unit columns and rows and 187.5-unit
    // layers. Cell n sits at column n % 5, row (n / 5) % 5 and layer n / 25, so cell 2 gives x =
    // -375 + 2 * 150 = -75.
    general().setSpwanType(spwanType::Even, 100);  // 4 layers of 5 x 5 cells
    EXPECT_EQ(general().blueStart(), Vector3(-75.0f, -375.0f, -375.0f));
    EXPECT_EQ(general().redStart(), Vector3(75.0f, -375.0f, -375.0f));
    // The first calls returned cells 2 and 3 and left the seeds at 2 and 3. Blue keeps to even
    // cells and red to odd ones.
    EXPECT_EQ(general().blueSeed, 2);
    EXPECT_EQ(general().redSeed, 3);
    EXPECT_EQ(general().blueStart(), Vector3(225.0f, -375.0f, -375.0f));  // seed 4
    EXPECT_EQ(general().redStart(), Vector3(-375.0f, -225.0f, -375.0f));  // seed 5: next row

    // Cell 99 is the last one (top layer, far corner); seed 100 is cell 0 again.
    EXPECT_EQ(general().getStartingPointWithin(Vector3(), Vector3(750, 750, 750), false, 99),
              Vector3(225.0f, 225.0f, 187.5f));
    // Cell 99 is column 4, row 4 and layer 3, which gives 225, 225 and -375 + 3 * 187.5 = 187.5.
    // Seed 100 wraps to cell 0 because the grid has 100 cells.
    EXPECT_EQ(general().getStartingPointWithin(Vector3(), Vector3(750, 750, 750), false, 100),
              Vector3(-375.0f, -375.0f, -375.0f));
}

TEST_F(GeneralTest, EvenGridSizesFromThePlayerCountSource) {
    general().setSpwanType(spwanType::Even, 100);
    // With 9 cells per layer and 2 layers, cell 9 is the first cell of layer 1, at z = -375 + 750
    // / 2 = 0.
    general().setPlayerCountSource([] { return 8u; });  // 2 -> 3 x 3 columns and rows, 2 layers
    EXPECT_EQ(general().getStartingPointWithin(Vector3(), Vector3(750, 750, 750), false, 9),
              Vector3(-375.0f, -375.0f, 0.0f));
    // With a count of zero the grid has one cell, so any seed maps to the box's low corner.
    general().setPlayerCountSource([] { return 0u; });  // one cell, never a division by zero
    EXPECT_EQ(general().getStartingPointWithin(Vector3(), Vector3(750, 750, 750), false, 5),
              Vector3(-375.0f, -375.0f, -375.0f));
}

TEST_F(GeneralTest, PlanePointsLieInTheUpperInclusiveSlabOnAHundredthGrid) {
    general().setSpwanType(spwanType::Plane, 2);
    // 500 draws sample the random slab. Each bound is exclusive below and inclusive above, and y
    // is checked against a 0.01 grid.
    for (int i = 0; i < 500; ++i) {
        const Vector3 red = general().redStart();
        EXPECT_GT(red.x, 499.5f);
        EXPECT_LE(red.x, 500.5f);
        EXPECT_GT(red.y, -250.0f);
        EXPECT_LE(red.y, 250.0f);
        EXPECT_GT(red.z, -250.0f);
        EXPECT_LE(red.z, 250.0f);
        EXPECT_NEAR(red.y * 100.0f, std::round(red.y * 100.0f), 0.05f);
        const Vector3 blue = general().blueStart();
        EXPECT_GT(blue.x, -500.5f);
        EXPECT_LE(blue.x, -499.5f);
    }
}

TEST_F(GeneralTest, SeededRandomPointsRepeatAndThinAxesGiveTheCentre) {
    // Passing true with the same seed gives the same point twice, so seeded random spawns can be
    // repeated.
    const Vector3 a = general().getStartingPointWithin(Vector3(), Vector3(10, 10, 10), true, 77);
    const Vector3 b = general().getStartingPointWithin(Vector3(), Vector3(10, 10, 10), true, 77);
    EXPECT_EQ(a, b);
    // The first argument is the box centre, so axes of size 0 or 0.001 leave no room and the
    // result is the centre itself.
    const Vector3 flat = general().getStartingPointWithin(Vector3(1, 2, 3), Vector3(0, 0.001f, 0), true, 5);
    EXPECT_EQ(flat, Vector3(1, 2, 3));
}

TEST_F(GeneralTest, RegionCentreComesFromTheInstalledSource) {
    // With no source installed, the centre is the origin.
    EXPECT_EQ(general().getCenterOfCurrentRegion(), Vector3());
    general().setRegionCenterSource([] { return Vector3(250.0f, -10.0f, 0.0f); });
    EXPECT_EQ(general().getCenterOfCurrentRegion(), Vector3(250.0f, -10.0f, 0.0f));
}

TEST_F(GeneralTest, SpawnIntersectionUsesBothTeamAreas) {
    general().setSpwanType(spwanType::Plane, 2);  // slabs at x = +-500 (+-0.5)
    // A box whose far face reaches x = 499.5 touches the red slab's boundary, and that counts as
    // an intersection.
    EXPECT_TRUE(general().spawnIntersectWithBox(Vector3(400, -10, -10), Vector3(499.5f, 10, 10)));
    // This box ends at x = -550, clear of the blue slab around -500.
    EXPECT_FALSE(general().spawnIntersectWithBox(Vector3(-600, 0, 0), Vector3(-550, 0, 0)));
    EXPECT_TRUE(general().spawnIntersectWithBox(Vector3(-1000, -1000, -1000), Vector3(-500, 1000, 1000)));
    // A box around the origin meets neither team's slab.
    EXPECT_FALSE(general().spawnIntersectWithBox(Vector3(-100, -100, -100), Vector3(100, 100, 100)));
}

}  // namespace
