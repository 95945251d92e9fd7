#include "GUIClient/ClientProgram.h"

#include "ClientCommon/Network/ClientObserver.h"
#include "ClientCommon/NetworkHelper.h"
#include "Common/Debug/Debug.h"
#include "Common/Debug/Logger.h"
#include "Common/Engine/CommandLine.h"
#include "Common/Engine/Helpers.h"
#include "Common/Engine/Timer.h"
#include "Common/Gamelogic/Game.h"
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

Timer timer;

/// Explosions where projectiles end, facing the camera; a new master gets
/// the controls in the next frame, not at the next interval.
class ExplosionObserver : public ClientObserver {
public:
    void onExplosion(Vector3 const& position) override {
        createAndAttachBillboard(position, *VTEntryPoint::getInstance()->camera.getOrientation());
    }
    void onMasterChanged(std::string const&) override {
        VTEntryPoint::getInstance()->throttle.totalTime = Controls::Throttle::Interval;
    }
};

void maintenanceOnceEverySecond() {
    Network& network = NetworkHelper::getInstance()->getNetwork();
    network.disconnectFromDistantServers();
    network.sendOutWatchUDPHolePunch();
}

ReplayView* replay = nullptr;

void drawReplay() { replay->frame(static_cast<float>(timer.getTimeDiff())); }

/// `--replay`: the run folder's records and split log, played back with no
/// server. Status 1 when there is nothing to play.
int runReplay(std::string const& folder) {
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
    ReplayView view(timeline);
    replay = &view;
    view.init();
    Helpers::registerMainLoopFunction(&drawReplay, 60);
    timer.getTimeDiff();
    Helpers::run();
    DebugPrint("Replay: %llu frames, mean frame time %.2f ms, longest %.2f ms\n",
               static_cast<unsigned long long>(view.frameCount()), view.meanFrameMs(), view.longestFrameMs());
    replay = nullptr;
    SDL_Quit();
    return 0;
}

void drawGL() {
    const auto dt = static_cast<float>(timer.getTimeDiff());
    Logger::getInstance()->frameDone(dt);
    VT.input.handleEvents();
    Network& network = NetworkHelper::getInstance()->getNetwork();
    SceneGraph* scene = Game::getInstance()->getCurrentScenegraph();
    network.dispatchReceivedMessages(scene);
    VTEntryPoint* game = VTEntryPoint::getInstance();
    game->update(dt);
    scene->update(dt);
    game->followOwnShip();
    scene->applyRemoveList();
    game->renderScene();
    game->renderHud();
    game->takeScreenshotIfAsked();
    SDL_GL_SwapBuffers();
    network.getSender()->sendMessages();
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

    Logger::getInstance()->setProgram(LogProgram::Client);
    Timer::sync_clock(0);
    if (!options.replay.empty()) return runReplay(options.replay);

    static ExplosionObserver explosions;
    NetworkHelper* helper = NetworkHelper::getInstance();
    helper->setObserver(&explosions);
    // The first server is reached before any window opens; a server that
    // cannot be reached ends the client with status 1 there.
    if (!helper->connect(options.host, options.port, options.udpTimeout) || !helper->waitForConnection()) return 1;

    VT.init();
    VTEntryPoint* game = VTEntryPoint::getInstance();
    game->setNetworkHelper(helper);
    game->init();

    Helpers::registerMainLoopFunction(&maintenanceOnceEverySecond, 1);
    Helpers::registerMainLoopFunction(&drawGL, 60);
    timer.getTimeDiff();
    Helpers::run();

    helper->disconnect();
    SDL_Quit();
    return 0;
}
