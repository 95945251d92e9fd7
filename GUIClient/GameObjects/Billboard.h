#pragma once
#include "Common/Scene/Transform.h"

class SceneGraph;

/// An explosion: a 10 x 10 textured square ("BOOOM.png") centred on its
/// position, facing the way the camera looked when it was made, that removes
/// itself from the scene one second later. Client only.
class Billboard : public Transform {
public:
    /// Seconds an explosion stays.
    static constexpr float Lifetime = 1.0f;
    /// The id every billboard carries (never a server's object id).
    static constexpr unsigned long long BillboardId = ~0ull;

    /// A billboard at `position` in `world` (not owned; it owns the
    /// billboard once attached), where it queues its own removal.
    Billboard(SceneGraph& world, Vector3 const& position);

    /// Counts the lifetime down; once it is below 0 the billboard queues its
    /// own removal from its world. Then moves like any transform.
    void realUpdate(float dt) override;
    void realDraw() override;

    float lifetime = Lifetime;  ///< seconds left

private:
    SceneGraph& world;
};

/// A billboard at `position`, turned like `orientation` (the camera's), made
/// and attached to `world`, which owns it. Non-owning result.
Billboard* createAndAttachBillboard(SceneGraph& world, Vector3 const& position, Quaternion const& orientation);
