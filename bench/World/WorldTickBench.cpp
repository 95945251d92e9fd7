// One server tick's world stages (collision passes, scene-graph update, remove
// list) with 500 controlled players and 500 projectiles, and each stage alone.
// The tick is due every 33 ms; the stages must stay well below that on one core.
#include "Common/Collision/CollisionHandler.h"
#include "Common/GameObjects/Player.h"
#include "Common/GameObjects/Projectile.h"
#include "Common/GameObjects/SceneObjectFactory.h"
#include "Common/Gamelogic/VTEntryPoint.h"
#include "Common/Scene/SceneGraph.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <unistd.h>

namespace {

// One tick's time step in seconds, matching the 33 ms tick interval.
constexpr float Dt = 1.0f / 30.0f;

class World {
public:
    // The seed drives every position, heading and projectile direction, so two worlds built with
    // the same arguments start the same.
    World(int players, int projectiles, uint32_t seed) : rng(seed), wantedProjectiles(projectiles) {
        // The reset's output goes to /dev/null through quiet.
        quiet([] { SceneGraph::getInstance()->reset(); });
        SceneObjectFactory::getInstance()->init(1);
        VTEntryPoint::getInstance()->init(*SceneGraph::getInstance());
        // Headings are drawn over a full turn (0 to 2π) about the y axis.
        std::uniform_real_distribution<float> angle(0.0f, 6.2831853f);
        for (int i = 0; i < players; ++i) {
            Player* p = SceneObjectFactory::getInstance()->createAndAttachPlayer(
                *SceneGraph::getInstance(), "bench", randomPoint(),
                Quaternion::FromAxisAngle(angle(rng), Vector3(0, 1, 0)), 100.0f, Team::Automatic, 0);
            allPlayers.push_back(p);
        }
        refill();
    }
    ~World() {
        quiet([] { SceneGraph::getInstance()->reset(); });
    }

    // Every player steers as a client holding keys would; none fires, so the
    // projectile count stays where the benchmark puts it.
    void steer() {
        // Alternates on tickCount's parity: tick 0 brakes, tick 1 holds Forward and Right, tick 2
        // brakes again, and so on.
        uint32_t bits = (tickCount & 1) ? (Boosters::Forward | Boosters::Right) : Boosters::Brake;
        for (Player* p : allPlayers) p->boosters = bits;
        ++tickCount;
    }
    void collide(bool all) { CollisionHandler::handleServerCollisions(scene(), all); }
    void update() { scene().update(Dt); }
    void applyRemoveList() { scene().applyRemoveList(); }

    // Replaces projectiles that hit something or expired.
    void refill() {
        auto* shots = scene().getListOfType(SceneGraphType::Projectile);
        // A missing projectile list counts as zero, so the first call creates every wanted
        // projectile.
        std::size_t have = shots ? shots->size() : 0;
        std::uniform_real_distribution<float> dir(-1.0f, 1.0f);
        for (; have < static_cast<std::size_t>(wantedProjectiles); ++have) {
            Vector3 v(dir(rng), dir(rng), dir(rng));
            // The random direction is normalised and then scaled by 100, so every projectile
            // starts with speed 100.
            v.normalise();
            SceneObjectFactory::getInstance()->createAndAttachProjectile(*SceneGraph::getInstance(), randomPoint(),
                                                                         Quaternion(), v * 100.0f, Team::Red, 0, 0);
        }
    }
    // Queues `n` projectiles for removal, as hits and expiry do.
    void queueRemovals(int n) {
        auto* shots = scene().getListOfType(SceneGraphType::Projectile);
        // Takes projectiles in list order; if the list is shorter than n, all of them are queued.
        for (Transform* t : *shots) {
            // The post-decrement lets exactly n through: for n = 50, entries 0 to 49 are queued.
            if (n-- <= 0) break;
            scene().addToRemoveList(t);
        }
    }

    // Static because every World uses the one SceneGraph singleton.
    static SceneGraph& scene() { return *SceneGraph::getInstance(); }

private:
    Vector3 randomPoint() {
        std::uniform_real_distribution<float> d(-1000.0f, 1000.0f);
        return Vector3(d(rng), d(rng), d(rng));
    }
    template <class F>
    static void quiet(F&& f) {
        std::fflush(stdout);
        int saved = dup(1);
        std::FILE* sink = std::fopen("/dev/null", "w");
        if (sink) dup2(fileno(sink), 1);
        f();
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        if (sink) std::fclose(sink);
    }

    std::mt19937 rng;
    // The projectile count that refill restores after each tick.
    int wantedProjectiles;
    std::vector<Player*> allPlayers;
    // Only its parity is used, by steer.
    unsigned tickCount = 0;
};

void BM_WorldTick(benchmark::State& state) {
    World world(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 42);
    // The third argument is passed to collide as its all flag.
    const bool collideAll = state.range(2) != 0;
    for (auto _ : state) {
        world.steer();
        world.collide(collideAll);
        world.update();
        world.applyRemoveList();
        // Refilling is excluded from the timing, so a tick is measured with the projectile count
        // that the benchmark arguments set.
        state.PauseTiming();
        world.refill();
        state.ResumeTiming();
    }
}
// The last case, with 100 players and 100 projectiles, gives a smaller comparison point for the
// 500 and 500 cases.
BENCHMARK(BM_WorldTick)
    ->ArgNames({"players", "shots", "collideAll"})
    ->Args({500, 500, 0})
    ->Args({500, 500, 1})
    ->Args({100, 100, 0})
    ->Unit(benchmark::kMicrosecond);

void BM_CollisionPasses(benchmark::State& state) {
    World world(500, 500, 42);
    // Without update nothing moves, so every pass tests the same positions.
    for (auto _ : state) world.collide(false);
}
BENCHMARK(BM_CollisionPasses)->Unit(benchmark::kMicrosecond);

void BM_SceneGraphUpdate(benchmark::State& state) {
    World world(500, 500, 42);
    for (auto _ : state) {
        world.steer();
        world.update();
    }
}
BENCHMARK(BM_SceneGraphUpdate)->Unit(benchmark::kMicrosecond);

// 50 of the 500 projectiles leave in one tick (a burst of hits and expiries).
void BM_ApplyRemoveList(benchmark::State& state) {
    World world(500, 500, 42);
    for (auto _ : state) {
        // Refilling first restores 500 projectiles, so each iteration queues and removes 50 from a
        // full set, with the setup excluded from the timing.
        state.PauseTiming();
        world.refill();
        world.queueRemovals(50);
        state.ResumeTiming();
        world.applyRemoveList();
    }
}
BENCHMARK(BM_ApplyRemoveList)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
