// One frame of the graphical client's render step, in a real window: sky,
// scene and head-up display, with 500 fighters and 500 shots in view, and
// the head-up display alone (seven strings rendered into new textures every
// frame). Run it under an X server; with Mesa's software OpenGL:
//
//   xvfb-run -s "-screen 0 1024x768x24" build/bin/bench_gui_frame
//
// Every iteration ends with glFinish, so the time is the whole frame's.
#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/GameObjects/SceneObjectFactory.h"
#include "Common/Gamelogic/Game.h"
#include "Common/Scene/SceneGraph.h"
#include "GUIClient/Engine/Veltra.h"
#include "GUIClient/Gamelogic/VTEntryPoint.h"
#include "tests/Support/CaptureStdout.h"

#include <benchmark/benchmark.h>
#include <GL/gl.h>
#include <SDL.h>

#include <cmath>
#include <cstdlib>

namespace {

bool windowOpen = false;

/// The window and the client's game, once per process.
bool openWindow() {
    if (windowOpen) return true;
    if (!std::getenv("DISPLAY")) return false;
    TestSupport::captureStdout([] {
        VT.init();
        VTEntryPoint::getInstance()->setWorld(*Game::getInstance()->getCurrentScenegraph());
        VTEntryPoint::getInstance()->init();
    });
    windowOpen = true;
    return true;
}

/// `fighters` players and `shots` projectiles spread over a box in front of
/// the camera, which sits behind the first fighter (that player's HUD).
void populate(int fighters, int shots) {
    SceneGraph* scene = Game::getInstance()->getCurrentScenegraph();
    for (auto type : {SceneGraphType::Player, SceneGraphType::Projectile})
        if (auto* list = scene->getListOfType(type))
            for (Transform* object : *list) scene->addToRemoveList(object);
    scene->applyRemoveList();
    auto spot = [](int i, float depth) {
        return Vector3(std::fmod(i * 37.0f, 200.0f) - 100.0f, std::fmod(i * 53.0f, 120.0f) - 60.0f,
                       40.0f + std::fmod(i * 17.0f, depth));
    };
    SceneObjectFactory* factory = SceneObjectFactory::getInstance();
    const unsigned long long base = 1ull << 32;
    for (int i = 0; i < fighters; ++i)
        factory->createAndAttachPlayer(*SceneGraph::getInstance(), "bench", spot(i, 300.0f),
                                       Quaternion::FromAxisAngle(i * 0.1f, Vector3(0, 1, 0)),
                                       i % 3 == 0 ? 15.0f : 100.0f, i % 2 ? Team::Red : Team::Blue, base + 2 + i);
    for (int i = 0; i < shots; ++i)
        factory->createAndAttachProjectile(*SceneGraph::getInstance(), spot(i * 7 + 3, 300.0f), Quaternion(),
                                           Vector3(0, 0, 100), i % 2 ? Team::Red : Team::Blue, base + 100000 + i, 0);
    VTEntryPoint* game = VTEntryPoint::getInstance();
    game->playerId = fighters > 0 ? static_cast<int64_t>(base + 2) : 0;
    game->setCameraPosition(Vector3(0.0f, 2.0f, -5.0f));
}

void frame(bool withHud) {
    VTEntryPoint* game = VTEntryPoint::getInstance();
    game->renderScene();
    if (withHud) game->renderHud();
    glFinish();
    SDL_GL_SwapBuffers();
}

void BM_Frame(benchmark::State& state) {
    if (!openWindow()) {
        state.SkipWithError("no display");
        return;
    }
    const int ships = static_cast<int>(state.range(0));
    const int shots = static_cast<int>(state.range(1));
    const bool hud = state.range(2) != 0;
    populate(ships, shots);
    frame(hud);  // loads what the first frame loads
    for (auto _ : state) frame(hud);
    state.SetLabel(std::to_string(ships) + " fighters, " + std::to_string(shots) + " shots, " +
                   (hud ? "sky+scene+hud" : "sky+scene"));
}
BENCHMARK(BM_Frame)
    ->Args({500, 500, 1})
    ->Args({500, 500, 0})
    ->Args({0, 0, 1})
    ->Args({100, 0, 1})
    ->Args({150, 0, 1})
    ->Args({200, 0, 1})
    ->Args({250, 0, 1})
    ->Args({500, 0, 1})
    ->Args({1000, 0, 1})
    ->Args({2000, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

/// The head-up display alone: seven strings, each a new texture per frame.
void BM_HudOnly(benchmark::State& state) {
    if (!openWindow()) {
        state.SkipWithError("no display");
        return;
    }
    populate(1, 0);
    for (auto _ : state) {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        VTEntryPoint::getInstance()->renderHud();
        glFinish();
    }
}
BENCHMARK(BM_HudOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
