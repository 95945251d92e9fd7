#pragma once
#include <cstdint>

/// The program's CPU-load figure and its memory reading.
///
/// The CPU figure is never measured: it is whatever was last stored with
/// SetCPUusageCache (0 at start). The server's console and fake-CPU mode set
/// it, and the load report carries it to the coordinator, where it drives
/// splitting and merging. Main thread only.
class ResourceMonitor {
public:
    /// Created on first use, never destroyed.
    static ResourceMonitor* getInstance();

    /// The CPU-load figure in percent (same value as GetCPUusageCached).
    short GetCPUusage() const { return cpuUsage; }
    short GetCPUusageCached() const { return cpuUsage; }
    void SetCPUusageCache(short usage) { cpuUsage = usage; }

    /// Unshared data plus unshared stack size from getrusage(), divided by the
    /// CPU figure when that is not 0. If the query fails the previous reading
    /// is returned. Platforms that leave these sizes 0 (Linux) read 0.
    int64_t GetMemoryUsage();

private:
    ResourceMonitor() = default;

    short cpuUsage = 0;
    int64_t memoryUsage = 0;
};
