#include "Bot/BotProgram.h"

#include "Bot/BotOptions.h"
#include "Bot/HandOverFigures.h"
#include "Bot/Pilot.h"
#include "Bot/UpdateGaps.h"
#include "ClientCommon/Network/ClientObserver.h"
#include "ClientCommon/NetworkHelper.h"
#include "Common/Debug/Debug.h"
#include "Common/Debug/Logger.h"
#include "Common/Engine/CommandLine.h"
#include "Common/Engine/Helpers.h"
#include "Common/Engine/Timer.h"
#include "Common/GameObjects/Player.h"
#include "Common/Network/Network.h"
#include "Common/PredictionManager/NetworkObject.h"
#include "Common/Scene/SceneGraph.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <mutex>
#include <cstdio>
#include <string>
#include <vector>

namespace BotProgram {
namespace {

/// Seconds of control input gathered before one ClientUpdate goes out.
constexpr float ControlInterval = 0.05f;

/// How the bot ends: the first reason given wins.
class Ending {
public:
    void request(int statusValue, std::string const& why) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!requested) {
                requested = true;
                status = statusValue;
                reason = why;
            }
        }
        Helpers::stop();
    }
    bool isRequested() {
        std::lock_guard<std::mutex> lock(mutex);
        return requested;
    }
    int getStatus() {
        std::lock_guard<std::mutex> lock(mutex);
        return status;
    }
    std::string getReason() {
        std::lock_guard<std::mutex> lock(mutex);
        return requested ? reason : std::string("stopped");
    }

private:
    std::mutex mutex;
    bool requested = false;
    int status = 0;
    std::string reason;
};

/// Seconds on the steady clock: what the update gaps are measured with.
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

NetworkHelper* networkHelper();

class BotObserver : public ClientObserver {
public:
    void onWelcome(uint64_t playerId, uint32_t qport) override {
        DebugPrint("bot: welcome id:%llx qport:%x\n", static_cast<unsigned long long>(playerId), qport);
    }
    void onMasterChanged(std::string const& peer) override {
        ++handOvers;
        gaps.masterChanged(steadySeconds());
        master = peer;
        if (NetworkHelper* helper = networkHelper()) figures.masterChanged(steadySeconds(), helper->master.endpoint.get());
        controlsDue = true;
        DebugPrint("bot: master is now %s (hand-over %u)\n", peer.c_str(), handOvers);
    }
    void onOwnShipSample(CommEndpoint const* source, Vector3 const& predictedBefore, Vector3 const& sample) override {
        figures.ownSample(steadySeconds(), source, predictedBefore.distance(sample));
    }
    void onPlayerDescribed(uint64_t id, std::string const& name, Vector3 const& position) override {
        NetworkHelper* helper = networkHelper();
        const uint64_t own = helper ? helper->getNetwork().getNodeId() : 0;
        if (id == own) return;
        Transform* ship = own == 0 ? nullptr : SceneGraph::getInstance()->getOBjectById(static_cast<long long>(own));
        if (ship)
            DebugPrint("bot: described player %s (id:%llx) at %.1f units\n", name.c_str(),
                       static_cast<unsigned long long>(id), static_cast<double>(ship->position.distance(position)));
        else
            DebugPrint("bot: described player %s (id:%llx) before the own ship\n", name.c_str(),
                       static_cast<unsigned long long>(id));
    }
    void onWatchConnected(std::string const& peer) override { DebugPrint("bot: watching %s\n", peer.c_str()); }
    void onWatchClosed(std::string const& peer) override { DebugPrint("bot: stopped watching %s\n", peer.c_str()); }

    unsigned int handOvers = 0;
    std::string master;
    UpdateGaps gaps;  ///< between samples of the own ship, from any server
    HandOverFigures figures;
    /// The new master gets the controls at once, not at the next interval.
    bool controlsDue = false;
};

struct BotState {
    BotOptions options;
    std::unique_ptr<Pilot> pilot;
    NetworkHelper* helper = nullptr;
    BotObserver observer;
    Timer timer;
    float totalTime = 0.0f;
    double playedSeconds = 0.0;
    unsigned long long frames = 0;
    unsigned long long updatesSent = 0;
    bool shipSeen = false;
};

BotState* state = nullptr;
Ending ending;

NetworkHelper* networkHelper() { return state ? state->helper : nullptr; }
volatile std::sig_atomic_t signalled = 0;

void onSignal(int) {
    signalled = 1;
    Helpers::stop();
}

Transform* ownShip() {
    const uint64_t id = state->helper->getNetwork().getNodeId();
    return id == 0 ? nullptr : SceneGraph::getInstance()->getOBjectById(static_cast<long long>(id));
}

/// One frame: dispatch, steer, predict, remove, flush.
void frame() {
    if (signalled) ending.request(0, "stopped by signal");
    if (ending.isRequested()) {
        Helpers::stop();
        return;
    }
    const auto dt = static_cast<float>(state->timer.getTimeDiff());
    Logger::getInstance()->frameDone(dt);
    ++state->frames;
    state->playedSeconds += dt;

    Network& network = state->helper->getNetwork();
    network.dispatchReceivedMessages(SceneGraph::getInstance());

    Transform* ship = ownShip();
    // The predictor counts time since its newest sample on every frame: zero
    // right after dispatching means a sample of the own ship came in.
    if (auto* networked = dynamic_cast<NetworkObject*>(ship))
        if (networked->getPredictor().timeSinceSample == 0.0f) state->observer.gaps.sample(steadySeconds());
    // The server sends the ship only when its prediction drifts, so a steady
    // own ship may stay unsampled for long; it is never stale while the master
    // is there (UDP silence would end the bot first).
    if (auto* player = dynamic_cast<Player*>(ship)) player->silenceTimer = 0.0f;
    if (ship && !state->shipSeen) {
        state->shipSeen = true;
        DebugPrint("bot: ship at %s\n", ship->position.toString().c_str());
    }
    const Pilot::Command command = ship ? state->pilot->steer(ship->position, dt) : state->pilot->withoutShip();
    state->totalTime += dt;
    if ((state->totalTime >= ControlInterval || state->observer.controlsDue) && state->helper->master.endpoint) {
        network.getSender()->sendClientData(&command.orientation, command.bits, state->helper->master.endpoint.get());
        state->observer.figures.controlSent(steadySeconds());
        state->observer.controlsDue = false;
        ++state->updatesSent;
        state->totalTime = 0.0f;
    }

    SceneGraph::getInstance()->update(dt);
    SceneGraph::getInstance()->applyRemoveList();
    network.getSender()->sendMessages();

    if (state->options.duration > 0.0 && state->playedSeconds >= state->options.duration)
        ending.request(0, "duration reached");
}

void maintenanceOnceEverySecond() {
    // Where the ship is, on the synced clock of the prefix: experiments draw it.
    if (Transform const* ship = ownShip()) DebugPrint("bot: at %s\n", ship->position.toString().c_str());
    Network& network = state->helper->getNetwork();
    network.disconnectFromDistantServers();
    network.sendOutWatchUDPHolePunch();
}

size_t objectsKnown() {
    size_t count = 0;
    for (auto type : {SceneGraphType::Player, SceneGraphType::Projectile})
        if (auto* list = SceneGraph::getInstance()->getListOfType(type)) count += list->size();
    return count;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string teamText() {
    auto* player = dynamic_cast<Player*>(ownShip());
    if (!player) return "unknown";
    return player->team == Team::Blue ? "blue" : "red";
}

std::string milliseconds(double seconds) {
    return std::to_string(static_cast<long long>(seconds * 1000.0 + 0.5)) + "ms";
}

std::string unitsText(double units) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2fu", units);
    return text;
}

/// "none", or the values comma-separated.
template <class Format>
std::string listOf(std::vector<double> const& values, Format format) {
    if (values.empty()) return "none";
    std::string text;
    for (double value : values) text += (text.empty() ? "" : ",") + format(value);
    return text;
}

void printSummary(std::string const& reason) {
    const uint64_t id = state->helper ? state->helper->getNetwork().getNodeId() : 0;
    std::string master = state->observer.master;
    // A closed connection has no peer any more: then the last one seen.
    if (state->helper && state->helper->master.endpoint) {
        const std::string live = state->helper->master.peerText();
        if (live != "unknown") master = live;
    }
    const std::string team = state->helper ? teamText() : "unknown";
    const bool mismatch = state->options.team != "any" && team != "unknown" && team != state->options.team;
    const double cpu = cpuSeconds();
    const double load = state->playedSeconds > 0.0 ? 100.0 * cpu / state->playedSeconds : 0.0;
    Transform const* ship = state->helper ? ownShip() : nullptr;
    const std::string position = ship ? ship->position.toString() : std::string("unknown");
    UpdateGaps const& gaps = state->observer.gaps;
    const double now = steadySeconds();
    const std::string ownGap = gaps.samples() == 0 ? "none" : milliseconds(gaps.longest(now));
    const std::string handOverGap =
        gaps.samples() == 0 || gaps.handOvers() == 0 ? "none" : milliseconds(gaps.longestAtHandOver(now));
    HandOverFigures const& figures = state->observer.figures;
    const std::string jumps = listOf(figures.jumps(), [](double units) { return unitsText(units); });
    const std::string controlGaps = listOf(figures.controlGaps(), &milliseconds);
    const std::string firstSamples = listOf(figures.firstSampleDelays(), &milliseconds);
    DebugPrint("bot summary: id:%llx master:%s handovers:%u objects:%zu team:%s%s frames:%llu updates:%llu "
               "played:%.1fs cpu:%.2fs (%.1f%%) own-samples:%zu own-update-gap:%s handover-gap:%s "
               "handover-jumps:%s handover-first-sample:%s control-gaps:%s pos:%s exit:%s\n",
               static_cast<unsigned long long>(id), master.empty() ? "none" : master.c_str(),
               state->observer.handOvers, objectsKnown(), team.c_str(),
               mismatch ? (" (wanted " + state->options.team + ")").c_str() : "", state->frames, state->updatesSent,
               state->playedSeconds, cpu, load, gaps.samples(), ownGap.c_str(), handOverGap.c_str(),
               jumps.c_str(), firstSamples.c_str(), controlGaps.c_str(), position.c_str(), reason.c_str());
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
    Pilot::Config pilotConfig;
    std::string error;
    options.pilotConfig(pilotConfig, error);

    static BotState bot;
    state = &bot;
    bot.options = options;
    const uint32_t seed = options.seed != 0 ? options.seed : static_cast<uint32_t>(::getpid());
    bot.pilot = std::make_unique<Pilot>(pilotConfig, seed);

    std::signal(SIGINT, &onSignal);
    std::signal(SIGTERM, &onSignal);

    Logger::getInstance()->setProgram(LogProgram::Client);
    Timer::sync_clock(0);

    NetworkHelper* helper = NetworkHelper::getInstance();
    helper->name = options.name;
    helper->setObserver(&bot.observer);
    // The bot finishes its frame and prints its summary instead of ending at once.
    helper->setExitHandler([](int status, std::string const& reason) { ending.request(status, reason); });
    bot.helper = helper;
    if (!helper->connect(options.host, options.port, options.udpTimeout)) {
        printSummary("could not connect");
        return 1;
    }
    bot.observer.master = helper->master.peerText();

    Helpers::registerMainLoopFunction(&maintenanceOnceEverySecond, 1);
    Helpers::registerMainLoopFunction(&frame, options.fps);
    bot.timer.getTimeDiff();
    Helpers::run();

    if (signalled) ending.request(0, "stopped by signal");
    printSummary(ending.getReason());
    helper->disconnect();
    return ending.getStatus();
}

}  // namespace BotProgram
