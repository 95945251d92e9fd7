// Hot paths of the runtime foundation: the math run per object per tick, the
// clock read on every scheduler pass and send, and the traffic counters bumped
// per packet.
#include "Common/Debug/Logger.h"
#include "Common/Engine/Timer.h"
#include "Common/Math/Matrix4.h"
#include "Common/Math/Quaternion.h"
#include "Common/Math/Vector3.h"

#include <benchmark/benchmark.h>

namespace {
void BM_QuaternionRotate(benchmark::State& state) {
    // The axis is close to unit length (0.267² + 0.535² + 0.802² ≈ 1.0003), so the rotation is a
    // general one that is not about a coordinate axis.
    Quaternion const q = Quaternion::FromAxisAngle(0.7f, Vector3(0.267f, 0.535f, 0.802f));
    Vector3 v(1, 2, 3);
    for (auto _ : state) {
        // The result is fed back into v, so each rotation depends on the one before and the call
        // cannot be moved out of the loop.
        v = q.rotate(v);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_QuaternionRotate);

void BM_QuaternionProduct(benchmark::State& state) {
    Quaternion const r = Quaternion::FromAxisAngle(0.01f, Vector3(0, 1, 0));
    Quaternion q;
    for (auto _ : state) {
        // Multiplying into the running q keeps each product dependent on the previous one, as in
        // the rotation loop above.
        q = r * q;
        benchmark::DoNotOptimize(q);
    }
}
BENCHMARK(BM_QuaternionProduct);

void BM_Slerp(benchmark::State& state) {
    Quaternion const a = Quaternion::FromAxisAngle(0.2f, Vector3(0, 0, 1));
    Quaternion const b = Quaternion::FromAxisAngle(1.4f, Vector3(0, 0, 1));
    float t = 0.0f;
    for (auto _ : state) {
        // Sweeps t in steps of 0.001 and wraps to 0 once it passes 1, so the interpolation is
        // measured over its whole range rather than at one fraction.
        t = t > 1.0f ? 0.0f : t + 0.001f;
        benchmark::DoNotOptimize(Quaternion::Slerp(a, b, t));
    }
}
BENCHMARK(BM_Slerp);

void BM_RotationMatrixRoundTrip(benchmark::State& state) {
    Quaternion q = Quaternion::FromEuler(10, 20, 30);
    for (auto _ : state) {
        Matrix4 const m(q.toRotationMatrix());
        // CalcRotation writes the recovered rotation back into q, so the next iteration converts
        // the result of this one.
        m.CalcRotation(&q);
        benchmark::DoNotOptimize(q);
    }
}
BENCHMARK(BM_RotationMatrixRoundTrip);

void BM_Matrix4TransformPoint(benchmark::State& state) {
    Matrix4 m(Quaternion::FromEuler(10, 20, 30).toRotationMatrix());
    // Setting element 12 of the array to 5 makes the matrix differ from the pure rotation built
    // just above.
    m.m[12] = 5;
    Vector3 v(1, 2, 3);
    for (auto _ : state) {
        v = m * v;
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_Matrix4TransformPoint);

void BM_GetCurrentTime(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Timer::getCurrentTime());
}
BENCHMARK(BM_GetCurrentTime);

void BM_CountPacket(benchmark::State& state) {
    Logger* logger = Logger::getInstance();
    for (auto _ : state) logger->countPacket(LogSlot::CsUdpSent, 1400);
}
// Runs once with one thread and once with two threads on the same singleton logger, so the second
// figure includes any contention between them.
BENCHMARK(BM_CountPacket)->Threads(1)->Threads(2);

void BM_PongLookupWorstCase(benchmark::State& state) {
    // A local Logger, not the singleton, so its ping ring holds only the serials recorded here.
    Logger logger;
    // Records serials 1 through PingRingSize, none of which equals the serial looked up below.
    for (unsigned int s = 1; s <= Logger::PingRingSize; ++s) logger.sending_latency_serial(s);
    for (auto _ : state) logger.received_latency_serial(999999);  // not found: all 301 probes
}
BENCHMARK(BM_PongLookupWorstCase);
}  // namespace

BENCHMARK_MAIN();
