#pragma once
#include "Common/Scene/Transform.h"

/// An explosion: a 10 x 10 textured square ("BOOOM.png") centred on its
/// position, facing the way the camera looked when it was made, that removes
/// itself from the scene one second later. Client only.
class Billboard : public Transform {
public:
    /// Seconds an explosion stays.
    static constexpr float Lifetime = 1.0f;
    /// The id every billboard carries (never a server's object id).
    static constexpr unsigned long long BillboardId = ~0ull;

    explicit Billboard(unsigned long long id);
    Billboard(unsigned long long id, Vector3 const& position);

    /// Type Billboard, full lifetime.
    void init();
    /// Counts the lifetime down; once it is below 0 the billboard queues its
    /// own removal. Then moves like any transform.
    void realUpdate(float dt) override;
    void realDraw() override;

    float lifetime = Lifetime;  ///< seconds left
};

/// A billboard at `position`, turned like `orientation` (the camera's), made
/// and attached to the current scene graph, which owns it. Non-owning result.
Billboard* createAndAttachBillboard(Vector3 const& position, Quaternion const& orientation);
