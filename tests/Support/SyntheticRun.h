#pragma once
// A generated run folder for the replay: `players` ships circling the
// centre in a ring, red and blue alternating, recorded ten times a second
// by server 0 alone until half time and then by server 0 (x < 0) and server
// 1 (x >= 0), with the split log of that one split.
#include "Common/Replay/RecordStream.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>

namespace testsupport {

struct SyntheticRun {
    static constexpr uint32_t StartMs = 100000;
    int players = 20;
    int seconds = 10;
    float radius = 40.0f;

    uint32_t splitMs() const { return StartMs + static_cast<uint32_t>(seconds) * 500u; }
    uint32_t endMs() const { return StartMs + static_cast<uint32_t>(seconds) * 1000u; }

    /// Writes record-0.bin, record-1.bin and splitlog.txt into `folder`.
    bool write(std::string const& folder) const {
        RecordStream::Writer writers[2] = {RecordStream::Writer(folder + "/record-0.bin"),
                                           RecordStream::Writer(folder + "/record-1.bin")};
        if (!writers[0].ok() || !writers[1].ok()) return false;
        for (uint32_t t = StartMs; t <= endMs(); t += 100) {
            Veltra::ReplayRecord records[2];
            for (uint32_t s = 0; s < 2; ++s) {
                records[s].set_serverid(s);
                records[s].set_syncedtime(t);
            }
            const float seconds = static_cast<float>(t - StartMs) / 1000.0f;
            for (int i = 0; i < players; ++i) {
                const float angle = 6.2831853f * static_cast<float>(i) / static_cast<float>(players) + 0.2f * seconds;
                const float x = radius * std::cos(angle), z = radius * std::sin(angle);
                const float y = 4.0f * std::sin(static_cast<float>(i));
                const int server = t >= splitMs() && x >= 0.0f ? 1 : 0;
                Veltra::RecordedObject* o = records[server].add_objects();
                o->set_id((1ull << 32) + 2 + static_cast<uint64_t>(i));
                o->set_objecttype(0);
                o->set_blueteam(i % 2 == 1);
                o->mutable_position()->set_x(x);
                o->mutable_position()->set_y(y);
                o->mutable_position()->set_z(z);
                // Flying along the ring: forward (+z of the model) on the tangent.
                const float heading = -angle;
                o->mutable_orientation()->set_w(std::cos(heading / 2));
                o->mutable_orientation()->set_x(0.0f);
                o->mutable_orientation()->set_y(std::sin(heading / 2));
                o->mutable_orientation()->set_z(0.0f);
                o->set_health(100.0f);
            }
            writers[0].append(records[0]);
            if (t >= splitMs()) writers[1].append(records[1]);
        }
        std::ofstream log(folder + "/splitlog.txt");
        log << "########\n" << StartMs << "\n\t0\n\t\t1 (-1000.000000,-1000.000000,-1000.000000) "
            << "(1000.000000,1000.000000,1000.000000) 0 \n";
        log << "########\n" << splitMs() << "\n\t0\n\t\t1 (-1000.000000,-1000.000000,-1000.000000) "
            << "(0.000000,1000.000000,1000.000000) 0 \n\t1\n\t\t2 (0.000000,-1000.000000,-1000.000000) "
            << "(1000.000000,1000.000000,1000.000000) 0 \n";
        return writers[0].flush() && writers[1].flush() && static_cast<bool>(log);
    }
};

}  // namespace testsupport
