/*
 * Turns the shared counters into per-second rates in calcPrS, matches ping answers against a
 * mutex-guarded ring of send times, and appends comma-separated statistics rows built cell by
 * cell. The program kind from setProgram decides which cells are filled or blank; rows show the
 * rates of the last calcPrS.
 */
#include "Common/Debug/Logger.h"

#include "Common/Debug/Debug.h"
#include "Common/Debug/ResourceMonitor.h"
#include "Common/Engine/Timer.h"

#include <cstdarg>

namespace {
// Order must match the order rowLine adds cells in: 42 names, one per Logger::Columns entry.
char const* const ColumnNames[Logger::Columns] = {
    "Timestamp",
    "TCP pkg sent CS", "TCP pkg rcvd CS", "UDP pkg sent CS", "UDP pkg rcvd CS",
    "TCP bw sent CS", "TCP bw rcvd CS", "UDP bw sent CS", "UDP bw rcvd CS",
    "TCP pkg sent SS", "TCP pkg rcvd SS", "UDP pkg sent SS", "UDP pkg rcvd SS",
    "TCP bw sent SS", "TCP bw rcvd SS", "UDP bw sent SS", "UDP bw rcvd SS",
    "TCP pkg sent", "TCP pkg rcvd", "UDP pkg sent", "UDP pkg rcvd",
    "TCP bw sent", "TCP bw rcvd", "UDP bw sent", "UDP bw rcvd",
    "Players", "Watchers", "Projectiles", "CPU", "MEMORY", "FPS", "Latency",
    "Position X", "Position Y", "Position Z", "Srv change", "Srv connect",
    "Respawn rate", "Num Replicas", "Dropped UDP Pgk", "Projectile ctrl", "Players ctrl",
};

// A row is built one column at a time; the separator goes before every
// column but the first.
class RowBuilder {
public:
    void add(char const* format, ...) __attribute__((format(printf, 2, 3))) {
        if (!row.empty()) row += ',';
        // vsnprintf cuts each cell at 127 characters.
        char cell[128];
        va_list args;
        va_start(args, format);
        std::vsnprintf(cell, sizeof cell, format, args);
        va_end(args);
        row += cell;
    }
    // Pads an empty cell to the 15-character column width so blank columns line up with filled
    // ones.
    void blank() { add("%*s", Logger::ColumnWidth, ""); }
    std::string finish() { return row + '\n'; }

private:
    std::string row;
};
}  // namespace

Logger* Logger::getInstance() {
    static Logger* instance = new Logger();  // never destroyed: used until exit
    return instance;
}

// Rates are measured from construction, so the first calcPrS covers the time since the Logger was
// made.
Logger::Logger() : lastRateTime(static_cast<uint64_t>(Timer::getCurrentTime())) {}

Logger::~Logger() = default;

void Logger::setProgram(LogProgram::LogProgram newProgram, LogRowSource const* source) {
    program = newProgram;
    rowSource = source;
}

void Logger::frameDone(float dt) {
    ++frames;
    // Only the client runs the connection timers; other programs' frames just count toward the
    // frame rate.
    if (program == LogProgram::Client) {
        srvConnectTime += dt;
        srvChangeTime += dt;
    }
    calcPrS();
}

void Logger::calcPrS() {
    uint64_t const now = static_cast<uint64_t>(Timer::getCurrentTime());
    uint64_t const elapsed = now - lastRateTime;
    // Waiting over a second keeps the divisor large; elapsed 1250 ms gives k = 0.8, so 50 frames
    // read as 40 fps.
    if (elapsed <= 1000) return;
    float const k = 1000.0f / static_cast<float>(elapsed);
    fps = static_cast<float>(frames) * k;
    frames = 0;
    for (int i = 0; i < LogSlot::Count; ++i) {
        uint64_t const p = packets[i].load(std::memory_order_relaxed);
        uint64_t const b = bytes[i].load(std::memory_order_relaxed);
        // Counts since the previous snapshot times k give per-second rates; the snapshot then
        // moves forward.
        packetRate[i] = static_cast<float>(p - lastPackets[i]) * k;
        byteRate[i] = static_cast<float>(b - lastBytes[i]) * k;
        lastPackets[i] = p;
        lastBytes[i] = b;
    }
    lastRateTime = now;
}

// Returns the value before the increment, so the first serial is 0.
unsigned int Logger::getPingSerialNum() { return nextPingSerial.fetch_add(1, std::memory_order_relaxed); }

void Logger::sending_latency_serial(unsigned int serial) {
    uint64_t const now = static_cast<uint64_t>(Timer::getCurrentTime());
    std::lock_guard<std::mutex> lock(pingMutex);
    pingSerials[pingIndex] = serial;
    pingSendTimes[pingIndex] = now;
    // Once 300 pings have gone out, each send overwrites the oldest slot.
    pingIndex = (pingIndex + 1) % PingRingSize;
}

void Logger::received_latency_serial(unsigned int serial) {
    int64_t const now = Timer::getCurrentTime();
    std::lock_guard<std::mutex> lock(pingMutex);
    // Oldest slot first, then newest to oldest. An empty slot (send time 0)
    // that matches ends the search without a reading: serial 0 of an empty
    // slot is not a ping.
    for (int j = PingRingSize; j >= 0; --j) {
        uint32_t const slot = (static_cast<uint32_t>(j) + pingIndex) % PingRingSize;
        if (pingSerials[slot] != serial) continue;
        if (pingSendTimes[slot] != 0)
            latency.store(now - static_cast<int64_t>(pingSendTimes[slot]), std::memory_order_relaxed);
        return;
    }
}

void Logger::setFileToWriteTo(std::string name) {
    fileName = std::move(name);
    file.reset();
    file.reset(std::fopen(fileName.c_str(), "a"));
    if (!file) DebugLog(LogType::Error, "Error could not open log file\n");
}

void Logger::cleanup() { file.reset(); }

std::string Logger::headerLine() const {
    std::string header;
    char cell[32];
    for (char const* name : ColumnNames) {
        // Each name is left-aligned, padded to 15 characters and followed by a comma; 32 bytes fit
        // the longest name.
        std::snprintf(cell, sizeof cell, "%-15s,", name);
        header += cell;
    }
    return header + '\n';
}

std::string Logger::rowLine() {
    bool const server = program != LogProgram::Coordinator;
    ResourceMonitor* monitor = ResourceMonitor::getInstance();
    RowBuilder row;
    // %u rather than %d: the synced time is unsigned and would print negative past 2^31.
    row.add("%15u", Timer::getCurSyncedTime());
    for (int i = 0; i < 4; ++i) row.add("%15.0f", packetRate[i]);
    for (int i = 0; i < 4; ++i) row.add("%15.0f", byteRate[i]);
    for (int i = 4; i < 8; ++i) server ? row.add("%15.0f", packetRate[i]) : row.blank();
    for (int i = 4; i < 8; ++i) server ? row.add("%15.0f", byteRate[i]) : row.blank();
    // Totals add the CS and SS rates of the same transport and direction: slot i plus slot i+4.
    for (int i = 0; i < 4; ++i) row.add("%15.0f", packetRate[i] + packetRate[i + 4]);
    for (int i = 0; i < 4; ++i) row.add("%15.0f", byteRate[i] + byteRate[i + 4]);
    if (server) {
        row.add("%15u", rowSource ? rowSource->players() : 0u);
        row.add("%15u", rowSource ? rowSource->watchers() : 0u);
        row.add("%15u", rowSource ? rowSource->projectiles() : 0u);
    } else {
        row.blank();
        row.blank();
        row.blank();
    }
    row.add("%15d", static_cast<int>(monitor->GetCPUusage()));
    row.add("%15lu", static_cast<unsigned long>(monitor->GetMemoryUsage()));
    row.add("%4.10f", static_cast<double>(fps));
    // Latency stays blank and the three position columns always print 0.
    row.blank();  // Latency
    for (int i = 0; i < 3; ++i) row.add("%10.4f", 0.0);  // Position X, Y, Z
    row.add("%10.4f", static_cast<double>(srvChangeTime));
    row.add("%10.4f", static_cast<double>(srvConnectTime));
    if (server) {
        row.blank();
        row.add("%15u", rowSource ? rowSource->replicas() : 0u);
        // exchange: an increment on the I/O thread between read and reset is kept for the next row
        row.add("%15llu", static_cast<unsigned long long>(droppedUdp.exchange(0, std::memory_order_relaxed)));
        row.add("%15llu", static_cast<unsigned long long>(projectileControls.exchange(0, std::memory_order_relaxed)));
        row.add("%15llu", static_cast<unsigned long long>(playerControls.exchange(0, std::memory_order_relaxed)));
    } else {
        // Read and zeroed in one exchange, so each row shows respawns since the previous row.
        row.add("%15u", respawns.exchange(0, std::memory_order_relaxed));
        for (int i = 0; i < 4; ++i) row.blank();
    }
    return row.finish();
}

void Logger::writeMeasurementToFile() {
    if (!file) return;
    // rowsWritten is never reset, so reopening a file with setFileToWriteTo writes no second
    // header.
    if (rowsWritten == 0) {
        std::string const header = headerLine();
        std::fwrite(header.data(), 1, header.size(), file.get());
    }
    std::string const row = rowLine();
    std::fwrite(row.data(), 1, row.size(), file.get());
    // Flushing each row lets the file be read while the program runs.
    std::fflush(file.get());
    ++rowsWritten;
}
