#include "GUIClient/ClientProgram.h"

#include "ClientCommon/Network/ClientObserver.h"
#include "ClientCommon/NetworkHelper.h"
#include "Common/Debug/Debug.h"
#include "Common/Debug/Logger.h"
#include "Common/Engine/CommandLine.h"
#include "Common/Engine/Helpers.h"
#include "Common/Engine/Timer.h"
#include "Common/Network/Network.h"
#include "Common/Network/Sender.h"
#include "Common/Scene/SceneGraph.h"
#include "GUIClient/ClientOptions.h"
#include "GUIClient/Engine/Veltra.h"
#include "GUIClient/GameObjects/Billboard.h"
#include "Common/Replay/ReplayTimeline.h"
#include "Common/Replay/RunFolder.h"
#include "GUIClient/Gamelogic/ReplayView.h"
#include "GUIClient/Gamelogic/VTEntryPoint.h"

#include <SDL.h>

namespace {

/// Explosions where projectiles end, facing the camera; a new master gets
/// the controls in the next frame, not at the next interval.
class ExplosionObserver : public ClientObserver {
public:
    ExplosionObserver(SceneGraph& world, VTEntryPoint& game) : world(world), game(game) {}
    void onExplosion(Vector3 const& position) override {
        createAndAttachBillboard(world, position, *game.camera.getOrientation());
    }
    void onMasterChanged(std::string const&) override { game.throttle.totalTime = Controls::Throttle::Interval; }

private:
    SceneGraph& world;
    VTEntryPoint& game;
};

/// The game against a server: the client's network, world and game, handed
/// in once (none owned); the scheduler calls its members.
class GameClient {
public:
    GameClient(NetworkHelper& helper, SceneGraph& world, VTEntryPoint& game, Logger& logger)
        : helper(helper), world(world), game(game), logger(logger) {}

    /// The next frame's step counts from here.
    void startFrames() { timer.getTimeDiff(); }

    void maintenanceOnceEverySecond() {
        Network& network = helper.getNetwork();
        network.disconnectFromDistantServers();
        network.sendOutWatchUDPHolePunch();
    }

    void drawGL() {
        const auto dt = static_cast<float>(timer.getTimeDiff());
        logger.frameDone(dt);
        VT.input.handleEvents();
        Network& network = helper.getNetwork();
        network.dispatchReceivedMessages();
        game.update(dt);
        world.update(dt);
        game.followOwnShip();
        world.applyRemoveList();
        game.renderScene();
        game.renderHud();
        game.takeScreenshotIfAsked();
        SDL_GL_SwapBuffers();
        network.getSender()->sendMessages();
    }

private:
    NetworkHelper& helper;
    SceneGraph& world;
    VTEntryPoint& game;
    Logger& logger;
    Timer timer;
};

/// `--replay`: the run folder's records and split log, played back with no
/// server in `world`. Status 1 when there is nothing to play.
int runReplay(std::string const& folder, SceneGraph& world) {
    ReplayTimeline timeline;
    const std::size_t files = RunFolder::load(folder, timeline);
    if (!timeline.problem().empty()) DebugPrint("%s\n", timeline.problem().c_str());
    if (timeline.empty()) {
        DebugPrint("Nothing to replay in %s\n", folder.c_str());
        return 1;
    }
    DebugPrint("Replaying %s: %u record files, synced time %lld to %lld ms, %u region maps\n", folder.c_str(),
               static_cast<unsigned>(files), static_cast<long long>(timeline.startMs()),
               static_cast<long long>(timeline.endMs()), static_cast<unsigned>(timeline.splitTimes().size()));
    VT.init();
    ReplayView view(timeline, world);
    view.init();
    Timer timer;
    Helpers::registerMainLoopFunction([&view, &timer] { view.frame(static_cast<float>(timer.getTimeDiff())); }, 60);
    timer.getTimeDiff();
    Helpers::run();
    DebugPrint("Replay: %llu frames, mean frame time %.2f ms, longest %.2f ms\n",
               static_cast<unsigned long long>(view.frameCount()), view.meanFrameMs(), view.longestFrameMs());
    SDL_Quit();
    return 0;
}

}  // namespace

int SDL_main(int argc, char** argv) {
    Debug::makeOutputLineBuffered();
    ClientOptions options;
    try {
        options = CommandLine::parse<ClientOptions>(argc, argv, &makeClientOptionsDescription);
    } catch (std::exception const& e) {
        DebugPrint("%s\n", e.what());
        return 1;
    }
    if (auto status = CommandLine::refusal(options, &makeClientOptionsDescription)) return *status;

    Logger& logger = *Logger::getInstance();
    logger.setProgram(LogProgram::Client);
    Timer::sync_clock(0);
    SceneGraph& world = *SceneGraph::getInstance();
    if (!options.replay.empty()) return runReplay(options.replay, world);

    VTEntryPoint& game = *VTEntryPoint::getInstance();
    NetworkHelper& helper = *NetworkHelper::getInstance();
    // Lives as long as the process: the I/O thread's handlers may report to it.
    static ExplosionObserver explosions(world, game);
    helper.setObserver(&explosions);
    // The first server is reached before any window opens; a server that
    // cannot be reached ends the client with status 1 there.
    if (!helper.connect(options.host, options.port, options.udpTimeout) || !helper.waitForConnection()) return 1;

    VT.init();
    game.setNetworkHelper(&helper);
    game.setWorld(world);
    game.init();

    GameClient client(helper, world, game, logger);
    Helpers::registerMainLoopFunction([&client] { client.maintenanceOnceEverySecond(); }, 1);
    Helpers::registerMainLoopFunction([&client] { client.drawGL(); }, 60);
    client.startFrames();
    Helpers::run();

    helper.disconnect();
    SDL_Quit();
    return 0;
}
