#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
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

/// Which program the Logger serves: decides the statistics row layout and
/// whether frames also advance the client's server-connection timers.
namespace LogProgram {
enum LogProgram {
    Server = 0,       ///< full row, population columns from the LogRowSource
    Coordinator = 1,  ///< server-only columns blank, respawn column filled
    Client = 2,       ///< never writes a file; frameDone runs the connection timers
};
}  // namespace LogProgram

/// The server's population figures for a statistics row. The Logger sits below
/// the scene graph and the watcher manager, so the server program supplies
/// them through this interface instead of the Logger reaching up.
class LogRowSource {
public:
    virtual ~LogRowSource() = default;
    /// Players this server controls.
    virtual unsigned int players() const = 0;
    /// Watcher connections of the watcher manager (0 if there is none).
    virtual unsigned int watchers() const = 0;
    /// Length of the projectile list (0 if there is none).
    virtual unsigned int projectiles() const = 0;
    /// Replicas held in the scene graph.
    virtual unsigned int replicas() const = 0;
};

/// Process-wide measurement: traffic counters, frame rate, ping round trip,
/// hand-over counts, and the once-a-second statistics file.
///
/// Counters are bumped from the I/O thread and the main thread alike, so they
/// are relaxed atomics. The ping ring is written on the main thread (pings go
/// out from the sender) and read on the I/O thread (pongs are handled on
/// receipt), so it has a lock of its own. Rates, timers and the file belong to
/// the main thread.
///
/// Programs use getInstance(); tests may construct their own.
class Logger {
public:
    static Logger* getInstance();

    Logger();
    ~Logger();
    Logger(Logger const&) = delete;
    Logger& operator=(Logger const&) = delete;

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

    // --- program set-up (main thread) ------------------------------------
    /// Row layout and frame behaviour for `program`. `source` (not owned, must
    /// outlive its use here; may be null: columns read 0) feeds the server's
    /// population columns.
    void setProgram(LogProgram::LogProgram program, LogRowSource const* source = nullptr);

    // --- rates (main thread) ---------------------------------------------
    /// One frame of `dt` seconds has passed; recomputes the rates once a second.
    void frameDone(float dt);
    /// Turns the counters into per-second rates once more than 1000 ms have
    /// passed since the last computation; otherwise does nothing.
    void calcPrS();

    float getPacketRate(int slot) const { return packetRate[slot]; }
    float getByteRate(int slot) const { return byteRate[slot]; }
    /// Frames per second of the last computation; -1 before the first.
    float getFps() const { return fps; }
    uint32_t getFrames() const { return frames; }

    /// Client connection timers (seconds), advanced by frameDone in the client.
    float getSrvConnectTime() const { return srvConnectTime; }
    float getSrvChangeTime() const { return srvChangeTime; }
    /// The client connected to a server.
    void resetSrvConnectTime() { srvConnectTime = 0.0f; }
    /// The client's master server changed.
    void resetSrvChangeTime() { srvChangeTime = 0.0f; }

    // --- ping round trip -------------------------------------------------
    /// The serial for the next ping (main thread).
    unsigned int getPingSerialNum();
    /// A ping with `serial` is being sent now (main thread).
    void sending_latency_serial(unsigned int serial);
    /// The answer to ping `serial` arrived (any thread). Unknown serials are ignored.
    void received_latency_serial(unsigned int serial);
    /// Last measured round trip in ms; 0 until one is measured.
    int64_t getLatency() const { return latency.load(std::memory_order_relaxed); }

    // --- statistics file (main thread) -----------------------------------
    /// Opens `name` for appending (closing any open file). Reports a failure
    /// once and leaves no file open; counting goes on regardless.
    void setFileToWriteTo(std::string name);
    /// Appends one row (and before the first row of the process, the header).
    /// Does nothing without an open file.
    void writeMeasurementToFile();
    /// Closes the statistics file if one is open.
    void cleanup();

    std::string const& getFileName() const { return fileName; }
    int32_t getRowsWritten() const { return rowsWritten; }

    static constexpr int PingRingSize = 300;
    static constexpr int Columns = 42;
    static constexpr int ColumnWidth = 15;

private:
    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };

    std::string headerLine() const;
    std::string rowLine();

    float packetRate[LogSlot::Count]{};
    float byteRate[LogSlot::Count]{};
    std::string fileName;
    int32_t rowsWritten = 0;
    uint64_t lastRateTime = 0;
    uint64_t lastPackets[LogSlot::Count]{};
    uint64_t lastBytes[LogSlot::Count]{};
    std::atomic<int64_t> latency{0};
    uint32_t frames = 0;
    float fps = -1.0f;
    float srvConnectTime = 0.0f;
    float srvChangeTime = 0.0f;
    std::unique_ptr<std::FILE, FileCloser> file;

    std::mutex pingMutex;
    uint32_t pingSerials[PingRingSize]{};
    uint64_t pingSendTimes[PingRingSize]{};  ///< 0 = empty slot
    uint32_t pingIndex = 0;
    std::atomic<uint32_t> nextPingSerial{0};

    LogProgram::LogProgram program = LogProgram::Server;
    LogRowSource const* rowSource = nullptr;
};
