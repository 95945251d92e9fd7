#pragma once
#include "Common/Collision/Sphere.h"
#include "Common/PredictionManager/NetworkObject.h"

#include <memory>

/// A networked object that can collide. It carries at most one shape, set once;
/// only the server gives objects a sphere, so in the client nothing collides.
class CollisionObject : public NetworkObject {
public:
    /// Shape kinds. A line-segment shape is provided for by the format but no
    /// object ever has one, so it is not implemented.
    enum Shape : int { NoShape = 0, SphereShape = 1, LineSegmentShape = 2 };

    CollisionObject(unsigned int high, unsigned int low) : NetworkObject(high, low) {}
    explicit CollisionObject(unsigned long long id) : NetworkObject(id) {}

    /// A sphere of that radius around the object's position, unless a shape
    /// is already set (then nothing changes).
    void setSphere(float radius);

    /// True when both objects have spheres and they touch or overlap.
    bool collidesWith(CollisionObject const& other) const;

    /// Reaction to touching `other`; nothing by default.
    virtual void collisionResponse(CollisionObject* other);

    Sphere const* getSphere() const { return sphere.get(); }
    int getShape() const { return shape; }

private:
    std::unique_ptr<Sphere> sphere;
    int shape = NoShape;
};
