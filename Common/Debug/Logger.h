#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

/// Traffic slots of the counter arrays: queue (CS = client-facing sender,
/// SS = server-facing sender), transport and direction.
namespace LogSlot {
enum LogSlot {
    CsTcpSent = 0,
    CsTcpReceived = 1,
    CsUdpSent = 2,
    CsUdpReceived = 3,
    SsTcpSent = 4,
    SsTcpReceived = 5,
    SsUdpSent = 6,
    SsUdpReceived = 7,
};
constexpr int Count = 8;
}  // namespace LogSlot

/// Process-wide measurement: traffic counters, frame rate, ping round trip,
/// hand-over counts, and the once-a-second statistics file.
///
/// Counters are bumped from the I/O thread and the main thread alike, so they
/// are relaxed atomics; rates, the ping ring and the file belong to the main
/// thread.
class Logger {
public:
    static Logger* getInstance();

    // --- counting (any thread) -------------------------------------------
    /// One packet of `n` bytes in a traffic slot.
    void countPacket(LogSlot::LogSlot slot, uint64_t n) {
        packets[slot].fetch_add(1, std::memory_order_relaxed);
        bytes[slot].fetch_add(n, std::memory_order_relaxed);
    }
    void countDroppedUdp() { droppedUdp.fetch_add(1, std::memory_order_relaxed); }
    void countRespawn() { respawns.fetch_add(1, std::memory_order_relaxed); }
    void gotControlOverProjectile() { projectileControls.fetch_add(1, std::memory_order_relaxed); }
    void gotControlOverPlayer() { playerControls.fetch_add(1, std::memory_order_relaxed); }

    std::atomic<uint64_t> packets[LogSlot::Count]{};
    std::atomic<uint64_t> bytes[LogSlot::Count]{};
    std::atomic<uint64_t> droppedUdp{0};
    std::atomic<uint32_t> respawns{0};
    std::atomic<uint64_t> projectileControls{0};
    std::atomic<uint64_t> playerControls{0};

    // The rest (rates, ping ring, statistics file) is declared by the
    // statistics implementation below this line.
};
