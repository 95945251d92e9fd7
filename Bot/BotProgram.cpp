/*
 * Runs one bot from command line to exit status. Options are parsed, refused early when unusable,
 * turned into HeadlessPlayer settings, and the player connects through the process's
 * NetworkHelper. Two scheduled functions then drive it, a frame step and a once-a-second upkeep,
 * until the player's end callback or a signal stops the main loop. The summary line is printed and
 * the helper disconnected on both the failed-connection path and the normal path.
 */
#include "Bot/BotProgram.h"

#include "Bot/BotOptions.h"
#include "Bot/HeadlessPlayer.h"
#include "ClientCommon/NetworkHelper.h"
#include "Common/Debug/Debug.h"
#include "Common/Debug/Logger.h"
#include "Common/Engine/CommandLine.h"
#include "Common/Engine/Helpers.h"
#include "Common/Engine/Timer.h"
#include "Common/Scene/SceneGraph.h"
#include "Common/Scene/Transform.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>

namespace BotProgram {
namespace {

// Written only by the signal handler and read by the main loop; sig_atomic_t keeps that write
// whole.
volatile std::sig_atomic_t signalled = 0;

void onSignal(int) {
    // The flag lets the main thread record the ending itself, in frame() or after the loop
    // returns.
    signalled = 1;
    Helpers::stop();
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // User plus system CPU time of the process: 1 s 200000 µs user and 0 s 300000 µs system give
    // 1.5.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void printSummary(HeadlessPlayer const& player, std::string const& reason) {
    const double cpu = cpuSeconds();
    const double played = player.secondsPlayed();
    // Percent of one core over the time played, e.g. 0.42 s of CPU in 30 s played gives 1.4%; with
    // nothing played it is 0 instead of a division by zero.
    const double load = played > 0.0 ? 100.0 * cpu / played : 0.0;
    char cpuText[64];
    std::snprintf(cpuText, sizeof cpuText, "%.2fs (%.1f%%)", cpu, load);
    DebugPrint("bot summary: %s\n", player.summaryFields(cpuText, reason).c_str());
}

/// The bot's player and frame clock; the scheduler calls its members.
class Bot {
public:
    Bot(HeadlessPlayer& player, Logger& logger) : player(player), logger(logger) {}

    /// The next frame's step counts from here.
    void startFrames() { timer.getTimeDiff(); }

    void frame() {
        // The signal's ending is recorded here on the main thread; end() keeps any reason given
        // earlier.
        if (signalled) player.end(0, "stopped by signal");
        if (player.ended()) {
            Helpers::stop();
            return;
        }
        // Time since the previous frame, or since startFrames for the first one.
        const auto dt = static_cast<float>(timer.getTimeDiff());
        logger.frameDone(dt);
        player.frame(dt);
    }

    void maintenanceOnceEverySecond() {
        // Where the ship is, on the synced clock of the prefix: experiments draw it.
        if (Transform const* ship = player.ownShip()) DebugPrint("bot: at %s\n", ship->position.toString().c_str());
        player.everySecond();
    }

private:
    HeadlessPlayer& player;
    Logger& logger;
    Timer timer;
};

}  // namespace

int run(int argc, char** argv) {
    Debug::makeOutputLineBuffered();
    BotOptions options;
    try {
        options = parseBotOptions(argc, argv);
    } catch (std::exception const& e) {
        DebugPrint("%s\n", e.what());
        return 1;
    }
    // When a status comes back, run returns it before anything connects.
    if (auto status = CommandLine::refusal(options, &makeBotOptionsDescription)) return *status;

    HeadlessPlayer::Settings settings;
    std::string error;
    options.pilotConfig(settings.pilot, error);
    settings.host = options.host;
    settings.port = options.port;
    settings.name = options.name;
    // Seed 0 is replaced by the process id, so bots started together get different seeds.
    settings.seed = options.seed != 0 ? options.seed : static_cast<uint32_t>(::getpid());
    settings.team = options.team;
    settings.duration = options.duration;

    std::signal(SIGINT, &onSignal);
    std::signal(SIGTERM, &onSignal);

    Logger& logger = *Logger::getInstance();
    logger.setProgram(LogProgram::Client);
    Timer::sync_clock(0);

    NetworkHelper& helper = *NetworkHelper::getInstance();
    helper.setUdpSilenceLimit(std::chrono::seconds(options.udpTimeout));
    HeadlessPlayer player(settings, helper);
    // The end may come from the I/O thread; stopping the loop here is what lets Helpers::run
    // return.
    player.setOnEnd([] { Helpers::stop(); });
    if (!player.connect() || !helper.waitForConnection()) {
        printSummary(player, "could not connect");
        // The I/O thread's handlers may call into the player: stopped first.
        helper.disconnect();
        return 1;
    }

    Bot bot(player, logger);
    Helpers::registerMainLoopFunction([&bot] { bot.maintenanceOnceEverySecond(); }, 1);
    Helpers::registerMainLoopFunction([&bot] { bot.frame(); }, options.fps);
    // Resets the frame clock after the connection wait, so the first frame's dt does not include
    // it.
    bot.startFrames();
    Helpers::run();

    // A signal that stopped the loop before a frame could see it is still recorded as the ending.
    if (signalled) player.end(0, "stopped by signal");
    printSummary(player, player.exitReason());
    helper.disconnect();
    return player.exitStatus();
}

}  // namespace BotProgram
