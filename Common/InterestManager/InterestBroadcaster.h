#pragma once
#include "Common/InterestManager/InterestManager.h"
#include "Common/Network/BroadcastFilter.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class MessageSender;
class SceneGraph;
class Sender;

/// The server's broadcasts with an interest radius: every broadcast is framed
/// once; at the flush each client and watcher is given the frames about the
/// objects of its interest (InterestManager), plus descriptions of objects
/// that came into it and removals of those that left. Recipients that are to
/// hear exactly the same frames form one group, whose datagrams and TCP
/// buffers are built once and shared, as plain broadcasts are.
///
/// Main thread only.
class InterestBroadcaster : public BroadcastFilter {
public:
    /// None of them is owned; all outlive this. `world` holds the objects
    /// described to receivers they came near.
    InterestBroadcaster(InterestManager& interest, Sender& sender, MessageSender& clientSide, SceneGraph& world);

    void queue(Transform* object, Kind kind, std::string frame, bool udp) override;
    void flush(std::list<CommEndpoint*> const& recipients) override;
    void ownShipReported(uint32_t qport, uint64_t id, Vector3 const& position) override;

    /// Groups of recipients the last flush built buffers for.
    size_t lastGroups() const { return groupsLastFlush; }

private:
    struct Queued {
        uint64_t id;
        Kind kind;
        bool udp;
        size_t frame;  ///< index into frames
    };
    /// The frame describing `id` now, made once per flush; npos if the object
    /// is gone.
    size_t describeFrame(uint64_t id);
    /// The frame removing `id`, which left a receiver's interest (by UDP for
    /// a projectile), made once per flush.
    size_t leaveFrame(uint64_t id, bool& udp);

    InterestManager& interest;
    Sender& sender;
    MessageSender& clientSide;
    SceneGraph& world;
    std::vector<Queued> queued;
    std::vector<std::string> frames;
    std::unordered_map<uint64_t, size_t> describeCache;
    std::unordered_map<uint64_t, std::pair<size_t, bool>> destroyCache;
    size_t groupsLastFlush = 0;
    std::vector<InterestManager::Change> changes;  ///< the last flush's decisions, kept for their room
};
