#pragma once
#include "Common/Math/Vector3.h"

#include <cstdint>
#include <list>
#include <string>

class CommEndpoint;
class Transform;

/// Takes the place of the plain broadcast queues when not every client and
/// watcher is to hear of every object (the server's interest radius). The
/// sender hands it each broadcast framed once, and the tick's recipients at
/// the flush; it decides who gets which frames.
///
/// Main thread only.
class BroadcastFilter {
public:
    enum class Kind { Describe, Update, Destroy };

    virtual ~BroadcastFilter() = default;
    /// One broadcast about `object`: `frame` is the framed message, sent by
    /// UDP when `udp`, by TCP otherwise.
    virtual void queue(Transform* object, Kind kind, std::string frame, bool udp) = 0;
    /// Sends what each of `recipients` is to hear and empties the queue.
    virtual void flush(std::list<CommEndpoint*> const& recipients) = 0;
    /// A watcher's client reported its own ship `id` at `position`.
    virtual void ownShipReported(uint32_t qport, uint64_t id, Vector3 const& position) = 0;
};
