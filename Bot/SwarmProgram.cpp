#include "Bot/SwarmProgram.h"

#include "Bot/Swarm.h"
#include "Bot/SwarmOptions.h"
#include "Common/Debug/Debug.h"
#include "Common/Debug/Logger.h"
#include "Common/Engine/CommandLine.h"
#include "Common/Engine/Helpers.h"
#include "Common/Engine/Timer.h"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

namespace SwarmProgram {
namespace {

volatile std::sig_atomic_t signalled = 0;
volatile std::sig_atomic_t marked = 0;

void onSignal(int) {
    signalled = 1;
    Helpers::stop();
}

// SIGUSR1: print a swarm line now and start the next interval here, so that
// a script can measure over exactly the window it chooses.
void onMark(int) { marked = 1; }

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string endingsText(Swarm::Totals const& t) {
    if (t.endings.empty()) return "none";
    std::ostringstream out;
    bool first = true;
    for (auto const& [reason, count] : t.endings) {
        out << (first ? "" : ",") << count << "x " << reason;
        first = false;
    }
    return out.str();
}

/// The swarm's figures over a span: CPU as a share of one core, per alive
/// player, and per megabyte received.
struct CostFigures {
    double corePercent = 0.0;
    double perPlayerPercent = 0.0;
    double cpuMsPerMB = 0.0;
};

CostFigures costOver(double cpu, double seconds, uint64_t bytesIn, unsigned int alive) {
    CostFigures c;
    if (seconds <= 0.0) return c;
    c.corePercent = 100.0 * cpu / seconds;
    c.perPlayerPercent = alive > 0 ? c.corePercent / alive : 0.0;
    c.cpuMsPerMB = bytesIn > 0 ? 1000.0 * cpu / (static_cast<double>(bytesIn) / 1e6) : 0.0;
    return c;
}

void printSummary(Swarm::Totals const& t, double seconds, double cpu) {
    const CostFigures cost = costOver(cpu, seconds, t.bytesIn, std::max(1u, t.connected));
    DebugPrint("swarm summary: players:%u connected:%u alive:%u ended:%s handovers:%llu watches:%llu "
               "bytes-in:%llu bytes-out:%llu datagrams-in:%llu controls:%llu played:%.1fs cpu:%.2fs (%.1f%%) "
               "per-player:%.3f%% cpu-per-MB:%.1fms own-update-gap-median:%.0fms own-update-gap-max:%.0fms "
               "handover-gap-max:%.0fms control-delay-p50:%.0fms control-delay-p99:%.0fms delay-samples:%zu\n",
               t.started, t.connected, t.alive, endingsText(t).c_str(), t.handOvers, t.watches,
               static_cast<unsigned long long>(t.bytesIn), static_cast<unsigned long long>(t.bytesOut),
               static_cast<unsigned long long>(t.datagramsIn), t.controls, seconds, cpu, cost.corePercent,
               cost.perPlayerPercent, cost.cpuMsPerMB, 1000.0 * t.longestGapMedian, 1000.0 * t.longestGapMax,
               1000.0 * t.handOverGapMax, 1000.0 * t.delayP50, 1000.0 * t.delayP99, t.delaySamples);
}

/// One run of the swarm: its players, the frame clock, the login ramp and the
/// figures of the previous swarm line. The scheduler calls its members.
class SwarmRun {
public:
    explicit SwarmRun(SwarmOptions options_) : options(std::move(options_)), swarm(options) {}

    /// Starts the I/O thread and the clocks the figures count from.
    void start() {
        swarm.start();
        started = lastReportAt = HeadlessPlayer::steadySeconds();
        cpuAtStart = lastReportCpu = cpuSeconds();
    }
    /// The next frame's step counts from here.
    void startFrames() { timer.getTimeDiff(); }

    /// A "swarm:" line over the interval since the previous one.
    void report() {
        const double now = HeadlessPlayer::steadySeconds();
        const double cpu = cpuSeconds();
        Swarm::Totals const t = swarm.totals();
        const double span = now - lastReportAt;
        const uint64_t in = t.bytesIn - lastReportBytesIn;
        const uint64_t out = t.bytesOut - lastReportBytesOut;
        const CostFigures cost = costOver(cpu - lastReportCpu, span, in, t.alive);
        const std::vector<double> delays = swarm.takeFreshDelays();
        DebugPrint("swarm: t:%.1fs span:%.2fs players:%u alive:%u ships:%u handovers:%llu in:%.1fkB/s "
                   "out:%.1fkB/s objects:%.0f cpu:%.1f%% per-player:%.3f%% cpu-per-MB:%.1fms gap-max:%.0fms "
                   "delay-p50:%.0fms delay-p99:%.0fms delays:%zu\n",
                   now - started, span, t.started, t.alive, t.shipsKnown, t.handOvers,
                   span > 0.0 ? in / span / 1000.0 : 0.0, span > 0.0 ? out / span / 1000.0 : 0.0, t.objectsMean,
                   cost.corePercent, cost.perPlayerPercent, cost.cpuMsPerMB, 1000.0 * t.longestGapMax,
                   1000.0 * percentile(delays, 0.5), 1000.0 * percentile(delays, 0.99), delays.size());
        lastReportAt = now;
        lastReportCpu = cpu;
        lastReportBytesIn = t.bytesIn;
        lastReportBytesOut = t.bytesOut;
    }

    /// One frame of every player, after the logins the ramp allows.
    void frame() {
        if (signalled) {
            Helpers::stop();
            return;
        }
        if (marked) {
            marked = 0;
            report();
        }
        const auto dt = static_cast<float>(timer.getTimeDiff());
        loginCredit += dt * options.ramp;
        while (loginCredit >= 1.0 && !swarm.allStarted()) {
            swarm.loginNext();
            loginCredit -= 1.0;
        }
        if (swarm.allStarted()) loginCredit = 0.0;
        swarm.frame(dt);
        if (swarm.finished()) Helpers::stop();
    }

    void everySecond() { swarm.everySecond(); }

    /// Where every player is, on the synced clock of the prefix: experiments draw it.
    void printPlaces() {
        for (std::string const& line : swarm.playerPlaces()) DebugPrint("swarm: player %s\n", line.c_str());
    }

    /// Ends every player and prints the summary; the exit status.
    int finish() {
        swarm.endAll(0, signalled ? "stopped by signal" : "stopped");
        const double seconds = HeadlessPlayer::steadySeconds() - started;
        const double cpu = cpuSeconds() - cpuAtStart;
        const Swarm::Totals totals = swarm.totals();
        if (options.perPlayer)
            for (std::string const& line : swarm.playerSummaries()) DebugPrint("bot summary: %s\n", line.c_str());
        printSummary(totals, seconds, cpu);
        return totals.connected == 0 ? 1 : 0;
    }

private:
    SwarmOptions options;
    Swarm swarm;
    Timer timer;
    double loginCredit = 1.0;  ///< the first login goes at once
    double started = 0.0;      ///< steady seconds at the start
    double cpuAtStart = 0.0;
    // The figures of the previous swarm line, for rates over its interval.
    double lastReportAt = 0.0;
    double lastReportCpu = 0.0;
    uint64_t lastReportBytesIn = 0;
    uint64_t lastReportBytesOut = 0;
};

}  // namespace

int run(int argc, char** argv) {
    Debug::makeOutputLineBuffered();
    SwarmOptions options;
    try {
        options = parseSwarmOptions(argc, argv);
    } catch (std::exception const& e) {
        DebugPrint("%s\n", e.what());
        return 1;
    }
    if (auto status = CommandLine::refusal(options, &makeSwarmOptionsDescription)) return *status;

    auto owned = std::make_unique<SwarmRun>(options);
    SwarmRun& swarm = *owned;

    std::signal(SIGINT, &onSignal);
    std::signal(SIGTERM, &onSignal);
    std::signal(SIGUSR1, &onMark);

    Logger::getInstance()->setProgram(LogProgram::Client);
    Timer::sync_clock(0);

    // Two sockets a player, and a few for the watch connections.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    swarm.start();

    Helpers::registerMainLoopFunction([&swarm] { swarm.everySecond(); }, 1);
    if (options.report > 0.0)
        Helpers::registerMainLoopFunction([&swarm] { swarm.report(); }, static_cast<float>(1.0 / options.report));
    if (options.positions > 0.0)
        Helpers::registerMainLoopFunction([&swarm] { swarm.printPlaces(); },
                                          static_cast<float>(1.0 / options.positions));
    Helpers::registerMainLoopFunction([&swarm] { swarm.frame(); }, options.bot.fps);
    swarm.startFrames();
    Helpers::run();

    const int status = swarm.finish();
    // Tearing down thousands of worlds one object at a time says nothing new;
    // the process ends here with everything it printed flushed.
    std::fflush(stdout);
    std::_Exit(status);
}

}  // namespace SwarmProgram
