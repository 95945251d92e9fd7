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
