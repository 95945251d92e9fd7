#pragma once
#include <functional>
#include <memory>

class NetworkObject;

/// The per-object hand-over and replication logic of the server (its replica
/// manager). NetworkObject owns one and calls update() every frame before the
/// object moves. The server installs a factory for it; until then, and always
/// in the client, objects have none.
class ReplicaHook {
public:
    virtual ~ReplicaHook() = default;
    /// One frame's decision for `object` (hand-over, replicas, updates).
    virtual void update(NetworkObject* object, float dt) = 0;
};

/// Makes the replica hook of a newly constructed networked object. It is
/// called from NetworkObject's constructor, so it may keep the reference but
/// must not call into the object.
using ReplicaHookFactory = std::function<std::unique_ptr<ReplicaHook>(NetworkObject&)>;
