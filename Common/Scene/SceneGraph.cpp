#include "Common/Scene/SceneGraph.h"

#include "Common/Debug/Debug.h"

#include <algorithm>
#include <vector>

SceneGraph* SceneGraph::getInstance() {
    // Deliberately leaked: objects may be queued or looked up during exit.
    static SceneGraph* instance = new SceneGraph();
    return instance;
}

SceneGraph::SceneGraph() : Transform(0ULL) {}

SceneGraph::~SceneGraph() {
    destroyChildren();
    DebugPrint("Scenegraph Deleted\n");
}

void SceneGraph::addTransformToType(Transform* object, SceneGraphType::SceneGraphType type) {
    if (!object) return;
    if (object->parent == this &&
        (object->placeInCatchUp >= catchUpOrder.size() || catchUpOrder[object->placeInCatchUp] != object)) {
        object->placeInCatchUp = catchUpOrder.size();
        catchUpOrder.push_back(object);
    }
    // An object sits in one list once; listing it again would leave a stale
    // entry behind when it is removed.
    if (type != SceneGraphType::None && !object->listed) {
        auto it = std::find_if(typeLists.begin(), typeLists.end(),
                               [type](auto const& entry) { return entry.first == type; });
        if (it == typeLists.end()) {
            typeLists.emplace_back(type, ObjectList());
            it = std::prev(typeLists.end());
        }
        it->second.push_back(object);
        // The type at listing time decides the list it leaves, even if the
        // field changes later.
        object->listed = true;
        object->listedType = type;
        object->placeInTypeList = std::prev(it->second.end());
    }
    // Id 0 marks the root and the two team ships, which are never looked up:
    // indexing them would only let a peer's message for id 0 reach a ship.
    objectsById.set(object->id, object);
}

SceneGraph::ObjectList const* SceneGraph::findList(SceneGraphType::SceneGraphType type) const {
    for (auto const& entry : typeLists)
        if (entry.first == type) return &entry.second;
    return nullptr;
}

SceneGraph::ObjectList* SceneGraph::getListOfType(SceneGraphType::SceneGraphType type) {
    return const_cast<ObjectList*>(findList(type));
}

Transform* SceneGraph::getOBjectById(long long id) const {
    return objectsById.find(static_cast<unsigned long long>(id));
}

void SceneGraph::addToRemoveList(Transform* object) {
    if (!object) return;
    if (object->parent == nullptr) {
        // Not ours: whoever made it still owns it, so it must not be deleted here.
        DebugPrint("Trying to remove element without parent\n");
        return;
    }
    if (object->parent != this) {
        DebugPrint("Trying to remove element which is not direct child of the root\n");
        return;
    }
    if (object->id == 0) {
        DebugPrint("trying to remove element with id 0\n");
        return;
    }
    if (removalFilter && removalFilter(*object)) return;
    if (!queued.insert(object).second) return;
    removeList.push_back(object);
}

bool SceneGraph::isQueuedForRemoval(Transform const* object) const {
    return queued.count(object) != 0;
}

void SceneGraph::applyRemoveList() {
    // Unhook everything first, then delete: a destructor that looks at the
    // scene finds none of the doomed objects in it.
    std::vector<std::unique_ptr<Transform>> doomed;
    doomed.reserve(removeList.size());
    for (Transform* object : removeList) {
        doomed.push_back(std::move(*object->placeInParent));
        children.erase(object->placeInParent);
        object->parent = nullptr;
    }

    for (auto& owned : doomed) {
        Transform* object = owned.get();
        if (object->listed) {
            for (auto& entry : typeLists) {
                if (entry.first != object->listedType) continue;
                entry.second.erase(object->placeInTypeList);
                break;
            }
            object->listed = false;
        }
        if (object->placeInCatchUp < catchUpOrder.size() && catchUpOrder[object->placeInCatchUp] == object) {
            Transform* last = catchUpOrder.back();
            catchUpOrder[object->placeInCatchUp] = last;
            last->placeInCatchUp = object->placeInCatchUp;
            catchUpOrder.pop_back();
        }
        // A later object with the same id keeps its entry.
        objectsById.eraseIf(object->id, object);
        object->destroyChildren();
        owned.reset();
    }
    removeList.clear();
    queued.clear();
}

unsigned int SceneGraph::numberOfPlayers() const {
    ObjectList const* players = findList(SceneGraphType::Player);
    if (!players) return 0;
    return static_cast<unsigned int>(
        std::count_if(players->begin(), players->end(), [](Transform* t) { return !t->isReplica(); }));
}

unsigned int SceneGraph::numberOfReplicas() const {
    ObjectList const* players = findList(SceneGraphType::Player);
    if (!players) return 0;
    return static_cast<unsigned int>(
        std::count_if(players->begin(), players->end(), [](Transform* t) { return t->isReplica(); }));
}

void SceneGraph::catchUp(Transform& object) {
    if (object.parent != this || object.updatedUntil >= clockSeconds) return;
    const auto owed = static_cast<float>(clockSeconds - object.updatedUntil);
    object.updatedUntil = clockSeconds;
    object.update(owed);
}

void SceneGraph::catchUpAll() {
    // Objects attached during the walk owe nothing; the size is read anew
    // each step. The objects lie all over the heap: asking for the next
    // ones early hides most of the wait for their memory.
    constexpr size_t Ahead = 8;
    for (size_t i = 0; i < catchUpOrder.size(); ++i) {
        if (i + Ahead < catchUpOrder.size()) {
            char const* next = reinterpret_cast<char const*>(catchUpOrder[i + Ahead]);
            __builtin_prefetch(next);
            __builtin_prefetch(next + 64);
            __builtin_prefetch(next + 128);
        }
        catchUp(*catchUpOrder[i]);
    }
}

void SceneGraph::reset() {
    destroyChildren();
    removeList.clear();
    queued.clear();
    typeLists.clear();
    catchUpOrder.clear();
    objectsById.clear();
    removalFilter = nullptr;
}
