// Region decisions of the coordinator: the Tolvar search and partition, and
// telling a 64-server pool about a change (RegionUpdate contents for every
// affected server plus the split-log block).
#include "Common/Region/ControllingServer.h"
#include "Common/Region/RegionUpdateBuilder.h"
#include "Coordinator/CoordinatorRegionHandler.h"
#include "Coordinator/Evaluator/Tolvar.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<int> randomPopulation(size_t n, unsigned int seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> players(0, 20);
    std::vector<int> out(n);
    for (int& p : out) p = players(rng);
    return out;
}

// The search alone over a 3x3x3 grid of a single region (a new split).
void BM_TolvarSearchNewSplit(benchmark::State& state) {
    Tolvar t(static_cast<int>(state.range(0)));
    std::vector<std::vector<int>> populations;
    for (unsigned int seed = 1; seed <= 64; ++seed) populations.push_back(randomPopulation(27, seed));
    int const noneFixed[27] = {};
    size_t i = 0;
    for (auto _ : state) {
        t.found = false;
        benchmark::DoNotOptimize(t.FindBestSolution(3, noneFixed, true, nullptr, populations[i++ % 64].data()));
        benchmark::DoNotOptimize(t.found);
    }
}
BENCHMARK(BM_TolvarSearchNewSplit)->Arg(0)->Arg(10);

// The search of a re-split: 14 cells held, every candidate checked for connectivity.
void BM_TolvarSearchResplit(benchmark::State& state) {
    Tolvar t(0);
    int fixed[27];
    for (int i = 0; i < 27; ++i) fixed[i] = i < 14 ? 0 : 1;
    std::vector<int> population = randomPopulation(27, 7);
    for (int i = 14; i < 27; ++i) population[static_cast<size_t>(i)] = 0;
    for (auto _ : state) {
        t.found = false;
        benchmark::DoNotOptimize(t.FindBestSolution(3, fixed, false, nullptr, population.data()));
        benchmark::DoNotOptimize(t.found);
    }
}
BENCHMARK(BM_TolvarSearchResplit);

// A whole Partition of the world region: search, 27 cells created and linked.
void BM_TolvarPartitionWorld(benchmark::State& state) {
    std::vector<int> const three = randomPopulation(27, 3);
    std::vector<int> const two = randomPopulation(8, 3);
    for (auto _ : state) {
        state.PauseTiming();
        auto pool = std::make_unique<RegionHandler>();
        RegionHandler::setProgramHandler(pool.get());
        ControllingServer* from = pool->AddServerToPool(0);
        ControllingServer* to = pool->AddServerToPool(1);
        from->AddRegion(Vector3(-1000, -1000, -1000), Vector3(1000, 1000, 1000));
        from->splitHistory.push_back(-42);
        Tolvar t(0);
        state.ResumeTiming();

        benchmark::DoNotOptimize(t.Partition(from, to, two, three));

        state.PauseTiming();
        pool.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TolvarPartitionWorld)->Unit(benchmark::kMicrosecond);

class CountingOutlet : public RegionUpdateOutlet {
public:
    void queueRegionUpdate(ControllingServer*, Veltra::RegionUpdate const& update) override {
        ++messages;
        bytes += update.ByteSizeLong();
    }
    void forgetEndpoint(ControllingServer*) override {}
    size_t messages = 0;
    size_t bytes = 0;
};

// 64 servers, one cube each in a 4x4x4 block, linked with every cube they
// touch (faces, edges, corners: up to 26 neighbours).
struct Pool64 {
    Pool64() {
        handler.splitLogFile = "/dev/null";
        auto counting = std::make_unique<CountingOutlet>();
        outlet = counting.get();
        handler.setRegionUpdateOutlet(std::move(counting));
        RegionHandler::setProgramHandler(&handler);
        std::list<Region*> all;
        for (unsigned int id = 0; id < 64; ++id) {
            ControllingServer* s = handler.AddServerToPool(id);
            s->host = "127.0.0.1";
            s->port = std::to_string(21042 + id);
            s->inUse = true;
            float const x = static_cast<float>(id % 4) * 500 - 1000;
            float const y = static_cast<float>((id / 4) % 4) * 500 - 1000;
            float const z = static_cast<float>(id / 16) * 500 - 1000;
            all.push_back(s->AddRegion(Vector3(x, y, z), Vector3(x + 500, y + 500, z + 500)));
        }
        Tolvar linker(0);
        for (Region* r : all) linker.FindNeighbours(r, all);
    }
    ~Pool64() { RegionHandler::setProgramHandler(nullptr); }

    CoordinatorRegionHandler handler;
    CountingOutlet* outlet = nullptr;
};

void BM_SendRegionChangedFor64(benchmark::State& state) {
    Pool64 pool;
    // Two inner servers that touch: the busiest case of the block.
    ControllingServer* first = pool.handler.getControllingServer(21);
    ControllingServer* second = pool.handler.getControllingServer(22);
    for (auto _ : state) pool.handler.sendRegionChangedFor(first, second);
    state.counters["updates/op"] =
        benchmark::Counter(static_cast<double>(pool.outlet->messages) / static_cast<double>(state.iterations()));
    state.counters["bytes/op"] =
        benchmark::Counter(static_cast<double>(pool.outlet->bytes) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SendRegionChangedFor64)->Unit(benchmark::kMicrosecond);

void BM_BuildRegionUpdate64(benchmark::State& state) {
    Pool64 pool;
    ControllingServer* first = pool.handler.getControllingServer(21);
    ControllingServer* second = pool.handler.getControllingServer(22);
    for (auto _ : state) benchmark::DoNotOptimize(RegionUpdateBuilder::build(first, second));
}
BENCHMARK(BM_BuildRegionUpdate64)->Unit(benchmark::kMicrosecond);

void BM_LogRegionMap64(benchmark::State& state) {
    Pool64 pool;
    for (auto _ : state) pool.handler.LogRegionMap();
}
BENCHMARK(BM_LogRegionMap64)->Unit(benchmark::kMicrosecond);

}  // namespace

// The techniques print their choices on standard output; the report goes to
// the original standard output, the diagnostics to /dev/null.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::fflush(stdout);
    int const realOut = ::dup(1);
    std::ofstream report("/dev/fd/" + std::to_string(realOut));
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    benchmark::ConsoleReporter console(benchmark::ConsoleReporter::OO_Tabular);
    console.SetOutputStream(&report);
    console.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&console);
    benchmark::Shutdown();
    return 0;
}
