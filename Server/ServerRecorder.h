#pragma once
#include "Common/Replay/RecordStream.h"

#include <cstdint>
#include <memory>
#include <string>

class SceneGraph;

/// `--record FILE`: ten times a second, the state of every object this
/// server is master of (id, type, team, position, orientation, health) with
/// the synced time, appended to the file. Main thread only.
class ServerRecorder {
public:
    /// Records a second are kept in memory before they are written out.
    static constexpr unsigned RecordsPerFlush = 10;

    /// Opens `path` for appending; ok() tells whether that worked.
    ServerRecorder(std::string const& path, uint32_t serverId);

    bool ok() const { return writer.ok(); }
    /// Appends the record of `scene` at `syncedTimeMs`; every
    /// RecordsPerFlush-th record writes the buffer out.
    void record(SceneGraph& scene, uint32_t syncedTimeMs);
    /// Writes out what is buffered.
    void flush();

    /// The record of the players and projectiles of `scene` that are not
    /// replicas of another server's.
    static Veltra::ReplayRecord snapshot(SceneGraph& scene, uint32_t serverId, uint32_t syncedTimeMs);

    uint64_t bytesWritten() const { return writer.bytesWritten(); }

private:
    RecordStream::Writer writer;
    uint32_t serverId;
    unsigned sinceFlush = 0;
    bool reportedFailure = false;
};
