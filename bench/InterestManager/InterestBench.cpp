// The interest rules of one flush: every client of a server decided for, with
// players and shots spread over the whole world (2000 units a side). Measures
// the main-thread cost the interest radius adds to a tick (framing and
// sending are the broadcast benchmark's).
#include "Common/InterestManager/InterestManager.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

void BM_InterestFlush(benchmark::State& state) {
    const int players = static_cast<int>(state.range(0));
    const int shots = static_cast<int>(state.range(1));
    std::mt19937 random(7);
    std::uniform_real_distribution<float> where(-1000.0f, 1000.0f);
    std::uniform_real_distribution<float> way(-1.0f, 1.0f);
    std::vector<InterestManager::Object> objects;
    for (int i = 0; i < players + shots; ++i) {
        InterestManager::Object object;
        object.id = 0x100000000ull + static_cast<uint64_t>(i) + 2;
        object.type = i < players ? 0 : 1;
        object.position = Vector3(where(random), where(random), where(random));
        Vector3 direction(way(random), way(random), way(random));
        direction.normalise();
        object.velocity = direction * (i < players ? 50.0f : 120.0f);
        object.lifetimeLeft = 20.0f * (way(random) + 1.0f) / 2.0f;
        objects.push_back(object);
    }
    InterestManager interest(300.0f);
    size_t told = 0;
    std::vector<InterestManager::Request> requests;
    std::vector<InterestManager::Change> changes;  // kept, as the server's broadcaster keeps them
    for (auto _ : state) {
        for (auto const& object : objects) interest.note(object);
        // All of them in one go, as the server's flush asks.
        requests.clear();
        for (int p = 0; p < players; ++p)
            requests.push_back({static_cast<uint32_t>(p + 2), objects[static_cast<size_t>(p)].id, std::nullopt});
        interest.decideAll(requests, changes);
        for (InterestManager::Change const& change : changes)
            told += change.enter.size() + change.leave.size();
        interest.endFlush();
        // The world moves on a little between flushes; what reaches its edge
        // turns back, so the crowd stays as dense from flush to flush.
        for (auto& object : objects) {
            object.position += object.velocity * (1.0f / 30.0f);
            for (float* axis : {&object.position.x, &object.position.y, &object.position.z}) {
                float& speed = axis == &object.position.x ? object.velocity.x
                                                          : (axis == &object.position.y ? object.velocity.y
                                                                                        : object.velocity.z);
                if ((*axis > 1000.0f && speed > 0.0f) || (*axis < -1000.0f && speed < 0.0f)) speed = -speed;
            }
        }
    }
    benchmark::DoNotOptimize(told);
    state.counters["players"] = players;
    state.counters["shots"] = shots;
}
// About 9.5 shots per player, as many as the wandering players fire, and the
// crowd of a thousand players with 10 000 shots.
BENCHMARK(BM_InterestFlush)
    ->Args({100, 950})
    ->Args({200, 1900})
    ->Args({400, 3800})
    ->Args({1000, 10000})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
