#include "Common/Scene/Transform.h"

#include "Common/Debug/Debug.h"
#include "Common/Scene/SceneGraph.h"

Transform::Transform(unsigned int high, unsigned int low)
    : Transform((static_cast<unsigned long long>(high) << 32) | low) {}

Transform::Transform(unsigned long long id_) : id(id_) { init(); }

Transform::~Transform() = default;

void Transform::init() {
    parent = nullptr;
    // Forgotten, not deleted: init never runs on an object that owns children.
    for (auto& child : children) child.release();
    children.clear();
    scaleFactor = Vector3(1.0f, 1.0f, 1.0f);
    type = SceneGraphType::None;
}

void Transform::update(float dt) {
    realUpdate(dt);
    // A list iterator survives appends, so objects created during the pass
    // (shots fired in this frame) are updated in the same pass.
    for (auto it = children.begin(); it != children.end(); ++it) (*it)->update(dt);
}

void Transform::realUpdate(float dt) { position += velocity * dt; }

void Transform::rotate(Quaternion const& q) { orientation = orientation * q; }

void Transform::rotate(float angle, Vector3 const& axis) {
    orientation = orientation * Quaternion::FromAxisAngle(angle, axis);
}

void Transform::scale(Vector3 const& s) {
    scaleFactor = Vector3(scaleFactor.x * s.x, scaleFactor.y * s.y, scaleFactor.z * s.z);
}

Transform* Transform::attach(std::unique_ptr<Transform> child) {
    if (!child) {
        DebugPrint("Trying to attach null transform\n");
        return nullptr;
    }
    auto* root = dynamic_cast<SceneGraph*>(this);
    if (!root) {
        // Only the root indexes and deletes objects; a nested child would
        // outlive its entries in the type lists and the id map.
        DebugPrint("Attaching transform to other transform.. not the scenegraph\n");
        return nullptr;
    }
    Transform* raw = child.get();
    raw->parent = this;
    raw->world = root;
    children.push_back(std::move(child));
    raw->placeInParent = std::prev(children.end());
    // A new object owes no time from before it existed.
    raw->updatedUntil = root->clock();
    root->addTransformToType(raw, raw->type);
    return raw;
}

void Transform::destroyChildren() {
    for (auto& child : children) {
        DebugPrint("Destroying child %llu\n", id);
        child->destroyChildren();
        child.reset();
    }
    children.clear();
}
