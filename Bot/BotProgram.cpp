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

struct BotState {
    std::unique_ptr<HeadlessPlayer> player;
    Timer timer;
};

BotState* state = nullptr;
volatile std::sig_atomic_t signalled = 0;

void onSignal(int) {
    signalled = 1;
    Helpers::stop();
}

void frame() {
    HeadlessPlayer& player = *state->player;
    if (signalled) player.end(0, "stopped by signal");
    if (player.ended()) {
        Helpers::stop();
        return;
    }
    const auto dt = static_cast<float>(state->timer.getTimeDiff());
    Logger::getInstance()->frameDone(dt);
    player.frame(dt);
}

void maintenanceOnceEverySecond() {
    // Where the ship is, on the synced clock of the prefix: experiments draw it.
    if (Transform const* ship = state->player->ownShip())
        DebugPrint("bot: at %s\n", ship->position.toString().c_str());
    state->player->everySecond();
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void printSummary(std::string const& reason) {
    HeadlessPlayer const& player = *state->player;
    const double cpu = cpuSeconds();
    const double played = player.secondsPlayed();
    const double load = played > 0.0 ? 100.0 * cpu / played : 0.0;
    char cpuText[64];
    std::snprintf(cpuText, sizeof cpuText, "%.2fs (%.1f%%)", cpu, load);
    DebugPrint("bot summary: %s\n", player.summaryFields(cpuText, reason).c_str());
}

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
    if (auto status = CommandLine::refusal(options, &makeBotOptionsDescription)) return *status;

    HeadlessPlayer::Settings settings;
    std::string error;
    options.pilotConfig(settings.pilot, error);
    settings.host = options.host;
    settings.port = options.port;
    settings.name = options.name;
    settings.seed = options.seed != 0 ? options.seed : static_cast<uint32_t>(::getpid());
    settings.team = options.team;
    settings.duration = options.duration;

    static BotState bot;
    state = &bot;

    std::signal(SIGINT, &onSignal);
    std::signal(SIGTERM, &onSignal);

    Logger::getInstance()->setProgram(LogProgram::Client);
    Timer::sync_clock(0);

    NetworkHelper* helper = NetworkHelper::getInstance();
    helper->setUdpSilenceLimit(std::chrono::seconds(options.udpTimeout));
    bot.player = std::make_unique<HeadlessPlayer>(settings, *helper, *SceneGraph::getInstance());
    bot.player->setOnEnd([] { Helpers::stop(); });
    if (!bot.player->connect() || !helper->waitForConnection()) {
        printSummary("could not connect");
        return 1;
    }

    Helpers::registerMainLoopFunction(&maintenanceOnceEverySecond, 1);
    Helpers::registerMainLoopFunction(&frame, options.fps);
    bot.timer.getTimeDiff();
    Helpers::run();

    if (signalled) bot.player->end(0, "stopped by signal");
    printSummary(bot.player->exitReason());
    helper->disconnect();
    return bot.player->exitStatus();
}

}  // namespace BotProgram
