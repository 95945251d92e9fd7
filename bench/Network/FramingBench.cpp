// One tick's worth of a busy server's traffic: framing every message, packing
// the frames into 1400-byte buffers, and cutting the buffers back into
// messages as a receiver does.
#include "Common/Network/EventRecycler.h"
#include "Common/Network/MessageSender.h"
#include "Common/Network/MessageSerializer.h"
#include "bench/Network/BenchUpdate.h"

#include <benchmark/benchmark.h>

#include <list>
#include <string>
#include <vector>

namespace {

// A busy server's tick: with the 50 infos, 5 destroys and one status built below, messageCount
// gives 500 + 50 + 5 + 1 = 556 messages per tick.
constexpr int UpdatesPerTick = 500;
constexpr int InfosPerTick = 50;

// Node 1 and a time stamp offset by the id, so each of the 500 updates differs in id, position and
// time stamp.
Veltra::ObjectUpdate makeUpdate(uint64_t id) {
    Veltra::ObjectUpdate message = bench::objectUpdate(1, id, 123456789u + static_cast<uint32_t>(id));
    message.set_latency_serial_num(0);
    return message;
}

// Even ids get player data and odd ids projectile data, so the 50 infos split 25 and 25 and both
// kinds are framed; the pilot name grows by a digit as the id does.
Veltra::ObjectInfo makeInfo(uint64_t id) {
    Veltra::ObjectInfo message;
    message.set_id((uint64_t{1} << 32) + id);
    message.set_objecttype(id % 2);
    message.set_timestamp(123456789u);
    auto* p = message.mutable_position();
    p->set_x(1.f);
    p->set_y(2.f);
    p->set_z(3.f);
    auto* o = message.mutable_orientation();
    o->set_x(0.f);
    o->set_y(0.f);
    o->set_z(0.f);
    o->set_w(1.f);
    if (id % 2 == 0) {
        auto* player = message.mutable_playerdata();
        player->set_health(100.f);
        player->set_blueteam(true);
        player->set_name("pilot" + std::to_string(id));
        player->set_score(3);
        player->set_redteamscore(0);
        player->set_blueteamscore(0);
    } else {
        auto* projectile = message.mutable_projectiledata();
        auto* v = projectile->mutable_velocity();
        v->set_x(10.f);
        v->set_y(0.f);
        v->set_z(-10.f);
        projectile->set_blueteam(false);
        projectile->set_shooterid(7);
    }
    return message;
}

// All messages of one tick, built once so every case frames and parses the same content.
struct Tick {
    std::vector<Veltra::ObjectUpdate> updates;
    std::vector<Veltra::ObjectInfo> infos;
    std::vector<Veltra::ObjectDestroy> destroys;
    Veltra::ServerStatus status;
};

// Destroys take ids 1000 to 1004; the status carries 27 and 8 region entries so it is not a
// near-empty frame.
Tick makeTick() {
    Tick tick;
    for (int i = 0; i < UpdatesPerTick; ++i) tick.updates.push_back(makeUpdate(i));
    for (int i = 0; i < InfosPerTick; ++i) tick.infos.push_back(makeInfo(i));
    for (int i = 0; i < 5; ++i) {
        Veltra::ObjectDestroy destroy;
        destroy.set_id(1000 + i);
        tick.destroys.push_back(destroy);
    }
    tick.status.set_status(Veltra::ServerStatus::Overloaded);
    tick.status.set_cpuload(93);
    auto* future = tick.status.mutable_futureregions();
    for (int i = 0; i < 27; ++i) future->add_threexthreexthree(i);
    for (int i = 0; i < 8; ++i) future->add_twoxtwoxtwo(i);
    return tick;
}

// Frames are appended in the order updates, infos, destroys, status, the same order
// BM_ReframeTickStream concatenates them, so both receiving paths see identical frames. Each call
// starts from an empty list, so every iteration builds its buffers from nothing.
std::list<std::string> packTick(MessageSender& packer, Tick const& tick) {
    std::list<std::string> buffers;
    for (auto const& m : tick.updates)
        packer.appendMsgToQueue(MessageSerializer::serializeMessage(m), buffers, MessageSender::BufferLimitBytes, true);
    for (auto const& m : tick.infos)
        packer.appendMsgToQueue(MessageSerializer::serializeMessage(m), buffers, MessageSender::BufferLimitBytes, true);
    for (auto const& m : tick.destroys)
        packer.appendMsgToQueue(MessageSerializer::serializeMessage(m), buffers, MessageSender::BufferLimitBytes, true);
    packer.appendMsgToQueue(MessageSerializer::serializeMessage(tick.status), buffers, MessageSender::BufferLimitBytes,
                            true);
    return buffers;
}

// The +1 is the status message; receivers compare against this count to detect lost frames.
size_t messageCount(Tick const& tick) { return tick.updates.size() + tick.infos.size() + tick.destroys.size() + 1; }

// Framing and packing only (the send side of a flush, without sockets).
// The tick packed into the datagrams a receiver gets, for the receiving cases.
struct PackedTick {
    // Declared before buffers so it is initialised before the constructor body packs it.
    Tick tick = makeTick();
    std::list<std::string> buffers;
    size_t bytes = 0;

    // A packer with no socket only frames and packs; bytes sums whole buffers, including the qport
    // prefix the receiving cases skip.
    PackedTick() {
        boost::asio::io_context io;
        MessageSender packer(&io, nullptr, SenderSide::Other);
        buffers = packTick(packer, tick);
        for (auto const& b : buffers) bytes += b.size();
    }
};

void BM_FrameAndPackTick(benchmark::State& state) {
    boost::asio::io_context io;
    MessageSender packer(&io, nullptr, SenderSide::Other);
    // The packer is given a qport before packing, as a sending server would have one.
    packer.setOwnQport(0x10002);
    const Tick tick = makeTick();
    size_t bytes = 0;
    for (auto _ : state) {
        auto buffers = packTick(packer, tick);
        // Reset each iteration, so after the loop bytes is the size of one tick, not a running
        // total.
        bytes = 0;
        for (auto const& b : buffers) bytes += b.size();
        benchmark::DoNotOptimize(buffers);
    }
    // Packed once more after the loop, outside the timing, just to count buffers.
    state.counters["buffers"] = static_cast<double>(packTick(packer, tick).size());
    state.counters["tick_bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations() * messageCount(tick));
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_FrameAndPackTick)->Unit(benchmark::kMicrosecond);

// Receiving the tick as datagrams: skip the qport, cut and parse every frame.
void BM_ReframeTickDatagrams(benchmark::State& state) {
    const PackedTick packed;
    auto const& [tick, buffers, bytes] = packed;
    for (auto _ : state) {
        size_t events = 0;
        for (auto const& datagram : buffers) {
            // A fresh remainder per datagram: each datagram holds whole frames, so nothing carries
            // over to the next one.
            std::string rest;
            events += MessageSerializer::deserializeMessageArray(datagram.data() + QportBytes,
                                                                 datagram.size() - QportBytes, &rest)
                          .size();
        }
        // Checked per iteration over the whole tick, since frames are spread across several
        // datagrams.
        if (events != messageCount(tick)) state.SkipWithError("lost messages");
        benchmark::DoNotOptimize(events);
    }
    state.SetItemsProcessed(state.iterations() * messageCount(tick));
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_ReframeTickDatagrams)->Unit(benchmark::kMicrosecond);

// The same as a receiver does it: each dispatched event handed back and the
// next datagrams parsed into the events of their type.
void BM_ReframeTickDatagramsRecycled(benchmark::State& state) {
    const PackedTick packed;
    auto const& [tick, buffers, bytes] = packed;
    // Events handed back after each iteration are reused by the next parse, so only the first
    // iteration allocates them all.
    EventRecycler spares;
    std::vector<NetworkEventPtr> events;
    for (auto _ : state) {
        for (auto const& datagram : buffers) {
            std::string rest;
            MessageSerializer::deserializeMessageArray(datagram.data() + QportBytes, datagram.size() - QportBytes,
                                                       &rest, nullptr, spares, events);
        }
        // Events accumulate over all datagrams in one vector, so the 556-message check covers the
        // full tick.
        if (events.size() != messageCount(tick)) state.SkipWithError("lost messages");
        benchmark::DoNotOptimize(events.data());
        // Every event is given back before the vector is cleared and the recycler's handBack is
        // called.
        for (auto& event : events) spares.giveBack(event);
        events.clear();
        spares.handBack();
    }
    state.SetItemsProcessed(state.iterations() * messageCount(tick));
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_ReframeTickDatagramsRecycled)->Unit(benchmark::kMicrosecond);

// Receiving the same bytes as one TCP stream in 2048-byte reads, so frames
// straddle reads and go through the held-back tail.
void BM_ReframeTickStream(benchmark::State& state) {
    // The same frames concatenated with no qport prefix and no 1400-byte buffer boundaries.
    const Tick tick = makeTick();
    std::string stream;
    for (auto const& m : tick.updates) stream += MessageSerializer::serializeMessage(m);
    for (auto const& m : tick.infos) stream += MessageSerializer::serializeMessage(m);
    for (auto const& m : tick.destroys) stream += MessageSerializer::serializeMessage(m);
    stream += MessageSerializer::serializeMessage(tick.status);
    for (auto _ : state) {
        // Carried across reads within one iteration, holding the partial frame at the end of a
        // read until the next read completes it.
        std::string leftovers;
        size_t events = 0;
        for (size_t pos = 0; pos < stream.size(); pos += 2048) {
            // The last read is shorter: a 5000-byte stream would be read as 2048, 2048 and 904
            // bytes.
            const size_t n = std::min<size_t>(2048, stream.size() - pos);
            events += MessageSerializer::deserializeMessageArray(stream.data() + pos, n, &leftovers).size();
        }
        if (events != messageCount(tick)) state.SkipWithError("lost messages");
        benchmark::DoNotOptimize(events);
    }
    state.SetItemsProcessed(state.iterations() * messageCount(tick));
    // Counts the bare stream, without qports, so its byte rate is not directly equal to the
    // datagram cases'.
    state.SetBytesProcessed(state.iterations() * stream.size());
}
BENCHMARK(BM_ReframeTickStream)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
