// The headless player's frame work on the main thread, without sockets: apply
// one ObjectUpdate for every known ship (the worst case: all of them changed
// since the last frame), predict the whole scene one frame on, apply the
// remove list. At 60 frames per second a frame is due every 16.7 ms; the time
// per frame times 60 is the share of one core the frame takes.
#include "ClientCommon/Network/ClientMessageDispatcher.h"
#include "ClientCommon/NetworkHelper.h"
#include "Common/Debug/Debug.h"
#include "Common/Network/Network.h"
#include "Common/Network/ProtobufConversion.h"
#include "Common/Scene/SceneGraph.h"
#include "tests/Support/CaptureStdout.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

constexpr float Dt = 1.0f / 60.0f;

class ClientWorld {
public:
    explicit ClientWorld(int ships) : dispatcher(network, &io, helper) {
        quietReset();
        helper.master.endpoint = std::make_shared<CommEndpoint>(CommEndpointTypes::Server);
        for (int i = 0; i < ships; ++i) {
            Veltra::ObjectInfo info;
            info.set_id((1ull << 32) + 2 + static_cast<uint64_t>(i));
            info.set_objecttype(0);
            info.set_timestamp(0);
            ProtobufConversion::toPosition(position(i, 0), info.mutable_position());
            ProtobufConversion::toOrientation(Quaternion(), info.mutable_orientation());
            info.mutable_playerdata()->set_health(100.0f);
            info.mutable_playerdata()->set_blueteam(i % 2 == 0);
            info.mutable_playerdata()->set_name("bench");
            dispatcher.dispatchObjectInfo(helper.master.endpoint.get(), &info);
            Veltra::ObjectUpdate update;
            update.set_id(info.id());
            ProtobufConversion::toOrientation(Quaternion(), update.mutable_orientation());
            updates.push_back(update);
        }
    }
    ~ClientWorld() { quietReset(); }

    void frame() {
        ++frames;
        const uint32_t now = frames * 17;
        for (size_t i = 0; i < updates.size(); ++i) {
            updates[i].set_timestamp(now);
            ProtobufConversion::toPosition(position(static_cast<int>(i), frames), updates[i].mutable_position());
            dispatcher.dispatchObjectUpdate(helper.master.endpoint.get(), &updates[i]);
        }
        SceneGraph::getInstance()->update(Dt);
        SceneGraph::getInstance()->applyRemoveList();
    }

private:
    // The scene graph reports every object it deletes.
    static void quietReset() {
        TestSupport::captureStdout([] { SceneGraph::getInstance()->reset(); });
    }
    // Ships on a grid, each drifting along x.
    static Vector3 position(int i, uint32_t frame) {
        return Vector3(static_cast<float>(i % 20) * 30.0f + static_cast<float>(frame) * 0.8f,
                       static_cast<float>((i / 20) % 20) * 30.0f, static_cast<float>(i / 400) * 30.0f);
    }

    boost::asio::io_context io;
    Network network;
    NetworkHelper helper{*SceneGraph::getInstance()};
    ClientMessageDispatcher dispatcher;
    std::vector<Veltra::ObjectUpdate> updates;
    uint32_t frames = 0;
};

void BM_ClientFrame(benchmark::State& state) {
    ClientWorld world(static_cast<int>(state.range(0)));
    for (auto _ : state) world.frame();
    state.counters["ships"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ClientFrame)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
