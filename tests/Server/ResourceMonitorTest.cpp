/*
 * Checks that the shared ResourceMonitor instance returns any stored CPU figure, including
 * negative and maximum shorts, unchanged from both getters.
 */
#include "Common/Debug/ResourceMonitor.h"

#include <gtest/gtest.h>

namespace {

TEST(ResourceMonitorTest, CpuFigureIsTheStoredValueUnderBothNames) {
    auto* monitor = ResourceMonitor::getInstance();
    EXPECT_EQ(monitor, ResourceMonitor::getInstance());
    for (short figure : {short(0), short(99), short(-5), short(32767)}) {
        monitor->SetCPUusageCache(figure);
        EXPECT_EQ(figure, monitor->GetCPUusage());
        EXPECT_EQ(figure, monitor->GetCPUusageCached());
    }
    // The singleton outlives this test, so its figure is put back to zero.
    monitor->SetCPUusageCache(0);
}

}  // namespace
