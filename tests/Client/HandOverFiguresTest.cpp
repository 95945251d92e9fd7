#include "Bot/HandOverFigures.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

int oldMaster = 0;
int newMaster = 0;
int thirdServer = 0;

TEST(HandOverFigures, TheJumpIsTheNewMastersFirstSampleAndTheGapRunsFromTheLastControlToTheNext) {
    HandOverFigures figures;
    figures.controlSent(10.00);
    figures.ownSample(10.01, &oldMaster, 0.8, true);
    figures.controlSent(10.05);
    figures.masterChanged(10.06, &newMaster);
    // A late sample from the old master says nothing about the new one.
    figures.ownSample(10.07, &oldMaster, 3.0);
    EXPECT_TRUE(figures.jumps().empty());
    figures.controlSent(10.12);
    figures.ownSample(10.16, &newMaster, 0.4, true);
    figures.ownSample(11.16, &newMaster, 5.0, true);  // later samples are ordinary ones

    ASSERT_EQ(figures.jumps().size(), 1u);
    EXPECT_DOUBLE_EQ(figures.jumps()[0], 0.4);
    ASSERT_EQ(figures.controlGaps().size(), 1u);
    EXPECT_NEAR(figures.controlGaps()[0], 0.07, 1e-9);
    ASSERT_EQ(figures.firstSampleDelays().size(), 1u);
    EXPECT_NEAR(figures.firstSampleDelays()[0], 0.10, 1e-9);
    EXPECT_EQ(figures.ordinaryJumps(), (std::vector<double>{0.8, 5.0}));
}

TEST(HandOverFigures, ANewMastersSampleThatOvertookTheAnnouncementCounts) {
    HandOverFigures figures;
    figures.ownSample(1.0, &oldMaster, 0.5);
    figures.ownSample(1.1, &newMaster, 0.3);  // came by the watch connection, before the new-master message
    figures.masterChanged(1.2, &newMaster);
    figures.ownSample(1.3, &newMaster, 2.0);
    ASSERT_EQ(figures.jumps().size(), 1u);
    EXPECT_DOUBLE_EQ(figures.jumps()[0], 0.3);
    EXPECT_EQ(figures.firstSampleDelays(), std::vector<double>{0.0});

    // A hand-over whose new master never sends the ship has no jump, and
    // without a control before it no gap either.
    figures.masterChanged(2.0, &thirdServer);
    EXPECT_EQ(figures.jumps().size(), 1u);
    EXPECT_TRUE(figures.controlGaps().empty());
}

TEST(HandOverFigures, ARespawnElsewhereIsARelocationNotAJump) {
    HandOverFigures figures;
    figures.ownSample(1.0, &oldMaster, 0.2, true);
    figures.masterChanged(2.0, &newMaster);
    figures.ownSample(2.1, &newMaster, 340.0, true);  // placed anew across the world
    figures.masterChanged(3.0, &thirdServer);
    figures.ownSample(3.1, &thirdServer, 0.6, true);  // an ordinary hand-over
    // One that overtook its announcement is told apart the same way.
    figures.ownSample(3.9, &oldMaster, 55.0);
    figures.masterChanged(4.0, &oldMaster);
    // A respawn without a hand-over: the master's next sample puts the ship at
    // the spawn, far from where it died. It is no ordinary update's jump either.
    figures.ownSample(5.0, &oldMaster, 0.3, true);
    figures.ownSample(6.0, &oldMaster, 588.9, true);
    figures.ownSample(6.1, &oldMaster, 10.0, true);  // at the snap distance: still corrected smoothly

    EXPECT_EQ(figures.relocations(), 3u);
    EXPECT_EQ(figures.jumps(), std::vector<double>{0.6});
    EXPECT_EQ(figures.firstSampleDelays().size(), figures.jumps().size());
    EXPECT_EQ(figures.ordinaryJumps(), (std::vector<double>{0.2, 0.3, 10.0}));
}

}  // namespace
