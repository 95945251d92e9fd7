#pragma once
#include "Common/Math/Matrix3.h"
#include "Common/Math/Quaternion.h"
#include "Common/Math/Vector3.h"
#include "Common/Scene/SceneGraphType.h"

#include <list>
#include <memory>

class NetworkObject;
class SceneGraph;

/// An identified position, orientation, velocity and scale with a parent and
/// children: the base of every world object.
///
/// Ownership: a transform owns its children. Only the scene-graph root takes
/// children (the world is flat), so every object is owned by the root and is
/// deleted only by SceneGraph::applyRemoveList (or when the root is reset).
class Transform {
public:
    /// id = high * 2^32 + low: the high half names the server that made it.
    Transform(unsigned int high, unsigned int low);
    explicit Transform(unsigned long long id);
    virtual ~Transform();

    Transform(Transform const&) = delete;
    Transform& operator=(Transform const&) = delete;

    /// Back to a detached, unscaled, untyped state; children are forgotten, not deleted.
    void init();

    SceneGraphType::SceneGraphType getType() const { return type; }

    /// realUpdate(dt) on this object, then update(dt) on each child in list
    /// order. Children attached during the pass are updated in the same pass.
    void update(float dt);

    /// Draws the object itself; only the client's objects draw.
    virtual void realDraw() {}
    /// Advances by dt seconds: position += velocity * dt.
    virtual void realUpdate(float dt);

    /// True when this program holds the object as a copy of one another server
    /// controls. Only networked objects in the server can be replicas.
    virtual bool isReplica() const { return false; }

    /// This object as a networked one (a player or a shot), or null. The
    /// message handlers ask it for every update they take, where a
    /// dynamic_cast would cost a walk of the type information.
    virtual NetworkObject* asNetworkObject() { return nullptr; }

    void translate(Vector3 const& v) { position += v; }
    void translate(float x, float y, float z) { translate(Vector3(x, y, z)); }
    /// Turns in the object's own frame: orientation := orientation * q.
    void rotate(Quaternion const& q);
    /// Turns by angle (radians) about axis, in the object's own frame.
    void rotate(float angle, Vector3 const& axis);
    /// Multiplies the scale componentwise.
    void scale(Vector3 const& s);
    void scale(float x, float y, float z) { scale(Vector3(x, y, z)); }

    Matrix3 getRotationMatrix() const { return orientation.toRotationMatrix(); }

    /// Takes ownership of `child` and attaches it. Only the scene-graph root
    /// accepts children: attaching to any other transform (or attaching null)
    /// is reported and refused, and a refused child is deleted. Returns the
    /// attached child, or null when refused.
    Transform* attach(std::unique_ptr<Transform> child);

    /// attach() keeping the child's own type; for factories.
    template <class T>
    T* attachNew(std::unique_ptr<T> child) {
        T* raw = child.get();
        return attach(std::move(child)) ? raw : nullptr;
    }

    /// Deletes every child (and their children), reporting each. Leaves the
    /// scene graph's lists alone: only the root has children, and the root
    /// clears its lists itself when it destroys its children.
    void destroyChildren();

    Transform* getParent() const { return parent; }
    /// The world this object was attached to, or null while it never was. It
    /// stays set while the world deletes the object, so a destructor can
    /// still reach the world it lived in.
    SceneGraph* getWorld() const { return world; }
    std::list<std::unique_ptr<Transform>> const& getChildren() const { return children; }

    unsigned long long id;
    SceneGraphType::SceneGraphType type;
    Vector3 position;
    /// Named scaleFactor because scale() is the operation.
    Vector3 scaleFactor;
    Vector3 velocity;  ///< units per second
    Quaternion orientation;

protected:
    Transform* parent = nullptr;  ///< not owning
    SceneGraph* world = nullptr;  ///< not owning; see getWorld
    std::list<std::unique_ptr<Transform>> children;

private:
    friend class SceneGraph;
    // Where the root keeps this object, so removal costs O(1) however many
    // objects there are. Valid while attached / listed.
    std::list<std::unique_ptr<Transform>>::iterator placeInParent;
    bool listed = false;
    std::list<Transform*>::iterator placeInTypeList;
    SceneGraphType::SceneGraphType listedType = SceneGraphType::None;
    /// The root's clock up to which the object has been updated; see
    /// SceneGraph::catchUp. Unused by worlds that update every frame.
    double updatedUntil = 0.0;
    /// Where the root's catch-up array holds this object; valid while attached.
    size_t placeInCatchUp = 0;
};
