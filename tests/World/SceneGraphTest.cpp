// Scene graph: ownership, deferred removal, indexes and the update/draw passes.
#include "Common/Scene/SceneDraw.h"
#include "Common/Scene/SceneGraph.h"
#include "tests/Support/CaptureStdout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace {

// The destructor and realUpdate append ids here, so tests can check update order and exactly when,
// and how often, the graph deletes.
std::vector<unsigned long long> destroyed;
std::vector<unsigned long long> updated;

// realUpdate logs, runs the base movement, and then runs the optional callback, so the callback
// sees the position after the move.
class Probe : public Transform {
public:
    Probe(unsigned long long id, SceneGraphType::SceneGraphType t, bool replica = false)
        : Transform(id), replica(replica) {
        type = t;
    }
    ~Probe() override { destroyed.push_back(id); }
    void realUpdate(float dt) override {
        updated.push_back(id);
        Transform::realUpdate(dt);
        if (onUpdate) onUpdate();
    }
    // Lets tests mark an object as a replica without a NetworkObject, for numberOfReplicas.
    bool isReplica() const override { return replica; }
    std::function<void()> onUpdate;
    bool replica;
};

class SceneGraphTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clearing the logs after the reset matters: the reset may destroy Probes left by an
        // earlier test, and their ids would otherwise appear in this test's logs.
        TestSupport::captureStdout([] { SceneGraph::getInstance()->reset(); });
        destroyed.clear();
        updated.clear();
    }
    void TearDown() override {
        TestSupport::captureStdout([] { SceneGraph::getInstance()->reset(); });
    }
    SceneGraph& scene() { return *SceneGraph::getInstance(); }
    Probe* add(unsigned long long id, SceneGraphType::SceneGraphType t = SceneGraphType::Projectile,
               bool replica = false) {
        return scene().attachNew(std::make_unique<Probe>(id, t, replica));
    }
    // getListOfType returns null for a type never attached, which counts as not contained.
    static bool contains(SceneGraph::ObjectList const* list, Transform const* t) {
        if (!list) return false;
        for (Transform* x : *list)
            if (x == t) return true;
        return false;
    }
};

TEST_F(SceneGraphTest, AttachRefusesNullAndNonRootParents) {
    std::string out = TestSupport::captureStdout([&] { EXPECT_EQ(scene().attach(nullptr), nullptr); });
    EXPECT_NE(out.find("Trying to attach null transform\n"), std::string::npos);
    EXPECT_TRUE(scene().getChildren().empty());

    Probe* parent = add(5);
    // Attaching to a transform other than the scene graph is refused. The child is deleted at once
    // and is never indexed or typed.
    out = TestSupport::captureStdout(
        [&] { EXPECT_EQ(parent->attach(std::make_unique<Probe>(6, SceneGraphType::Projectile)), nullptr); });
    EXPECT_NE(out.find("Attaching transform to other transform.. not the scenegraph\n"), std::string::npos);
    // Refused child is deleted at once and never indexed: no dangling entries.
    EXPECT_EQ(destroyed, std::vector<unsigned long long>{6});
    EXPECT_EQ(scene().getOBjectById(6), nullptr);
    EXPECT_EQ(scene().getListOfType(SceneGraphType::Projectile)->size(), 1u);
}

TEST_F(SceneGraphTest, RemovalIsDeferredToApplyAndHappensOnce) {
    Probe* a = add(1);
    Probe* b = add(2);
    // Queued twice during the update: still updated, still found, deleted once.
    a->onUpdate = [&] {
        scene().addToRemoveList(a);
        scene().addToRemoveList(a);
    };
    scene().update(0.1f);
    EXPECT_EQ(updated, (std::vector<unsigned long long>{1, 2}));
    EXPECT_TRUE(destroyed.empty());
    EXPECT_EQ(scene().getOBjectById(1), a);
    EXPECT_TRUE(scene().isQueuedForRemoval(a));

    scene().update(0.1f);  // a queued again on its next update: still one entry
    // Re-queuing on a later update does not add a second entry.
    EXPECT_EQ(scene().removeListSize(), 1u);

    scene().applyRemoveList();
    EXPECT_EQ(destroyed, std::vector<unsigned long long>{1});
    EXPECT_EQ(scene().getOBjectById(1), nullptr);
    EXPECT_FALSE(contains(scene().getListOfType(SceneGraphType::Projectile), a));
    ASSERT_EQ(scene().getChildren().size(), 1u);
    EXPECT_EQ(scene().getChildren().front().get(), b);

    // A second apply finds nothing queued, so nothing is deleted twice.
    scene().applyRemoveList();  // nothing queued any more
    EXPECT_EQ(destroyed.size(), 1u);
}

TEST_F(SceneGraphTest, RefusedRemovalsKeepTheObject) {
    // Id 0 is refused with a message.
    Probe* ship = add(0, SceneGraphType::Ship);
    std::string out = TestSupport::captureStdout([&] { scene().addToRemoveList(ship); });
    EXPECT_NE(out.find("trying to remove element with id 0\n"), std::string::npos);

    // Not attached: its creator owns it, so the scene graph must not delete it.
    auto loose = std::make_unique<Probe>(9, SceneGraphType::Projectile);
    // An object with no parent is refused, and its unique_ptr still deletes it at the end of the
    // test.
    out = TestSupport::captureStdout([&] { scene().addToRemoveList(loose.get()); });
    EXPECT_NE(out.find("Trying to remove element without parent\n"), std::string::npos);

    Probe* vetoed = add(7);
    // The filter returns true for id 7, which keeps that object through applyRemoveList.
    scene().setRemovalFilter([](Transform const& t) { return t.id == 7; });
    scene().addToRemoveList(vetoed);

    scene().applyRemoveList();
    EXPECT_TRUE(destroyed.empty());
    // The ship and the vetoed object both remain.
    EXPECT_EQ(scene().getChildren().size(), 2u);
}

TEST_F(SceneGraphTest, TypeListsAndPlayerCounts) {
    EXPECT_EQ(scene().getListOfType(SceneGraphType::Player), nullptr);
    EXPECT_EQ(scene().numberOfPlayers(), 0u);

    Probe* own = add(1, SceneGraphType::Player);
    Probe* replica = add(2, SceneGraphType::Player, true);
    add(3, SceneGraphType::Player);
    add(4, SceneGraphType::None);  // untyped: in no list, but found by id
    // Three Player objects with one replica give numberOfPlayers 2, so replicas are left out of
    // the player count.
    EXPECT_EQ(scene().numberOfPlayers(), 2u);
    EXPECT_EQ(scene().numberOfReplicas(), 1u);
    EXPECT_NE(scene().getOBjectById(4), nullptr);

    scene().addToRemoveList(own);
    scene().addToRemoveList(replica);
    scene().addToRemoveList(scene().getOBjectById(3));
    scene().applyRemoveList();
    // An emptied type list stays allocated instead of going back to null.
    ASSERT_NE(scene().getListOfType(SceneGraphType::Player), nullptr);  // stays, empty
    EXPECT_TRUE(scene().getListOfType(SceneGraphType::Player)->empty());
    EXPECT_EQ(scene().numberOfPlayers(), 0u);
    EXPECT_EQ(scene().numberOfReplicas(), 0u);
}

TEST_F(SceneGraphTest, DuplicateIdsKeepTheLiveObjectFindable) {
    Probe* first = add(42);
    Probe* second = add(42);
    EXPECT_EQ(scene().getListOfType(SceneGraphType::Projectile)->size(), 2u);
    // The id index points at the newest object carrying the id.
    EXPECT_EQ(scene().getOBjectById(42), second);

    // Removing the older one must not make the newer one unfindable.
    scene().addToRemoveList(first);
    scene().applyRemoveList();
    EXPECT_EQ(scene().getOBjectById(42), second);

    scene().addToRemoveList(second);
    scene().applyRemoveList();
    EXPECT_EQ(scene().getOBjectById(42), nullptr);
}

TEST_F(SceneGraphTest, IdZeroIsNeverIndexed) {
    // An id-0 object goes into its type list but not into the id index.
    add(0, SceneGraphType::Ship);
    EXPECT_EQ(scene().getOBjectById(0), nullptr);
    EXPECT_EQ(scene().getListOfType(SceneGraphType::Ship)->size(), 1u);
}

TEST_F(SceneGraphTest, UpdateMovesInAttachOrderAndReachesObjectsAttachedDuringThePass) {
    Probe* a = add(1);
    a->velocity = Vector3(2.0f, 0.0f, 0.0f);
    add(2);
    a->onUpdate = [&] {
        // An object attached during the pass is updated in that same pass, after the existing
        // objects. Meanwhile a moves by 2 * 0.5 = 1.
        if (scene().getOBjectById(3) == nullptr) add(3);
    };
    scene().update(0.5f);
    EXPECT_EQ(updated, (std::vector<unsigned long long>{1, 2, 3}));
    EXPECT_EQ(a->position, Vector3(1.0f, 0.0f, 0.0f));
}

TEST_F(SceneGraphTest, RemovingManyObjectsLeavesTheRestIntact) {
    std::vector<Probe*> all;
    for (unsigned long long id = 1; id <= 50; ++id) all.push_back(add(id));
    // Removes ids 1, 3, ..., 49. The survivors keep their order in the type list, and each is
    // still found by id.
    for (std::size_t i = 0; i < all.size(); i += 2) scene().addToRemoveList(all[i]);
    scene().applyRemoveList();
    auto* list = scene().getListOfType(SceneGraphType::Projectile);
    ASSERT_EQ(list->size(), 25u);
    unsigned long long expected = 2;
    for (Transform* t : *list) {
        EXPECT_EQ(t->id, expected);
        EXPECT_EQ(scene().getOBjectById(static_cast<long long>(expected)), t);
        expected += 2;
    }
    EXPECT_EQ(scene().getChildren().size(), 25u);
}

// Logs every matrix-stack call so that the nesting and the matrices passed can be checked.
class RecordingContext : public DrawContext {
public:
    void pushMatrix() override { log.push_back("push"); }
    void multMatrix(Matrix4 const& m) override {
        log.push_back("mult");
        matrices.push_back(m);
    }
    void popMatrix() override { log.push_back("pop"); }
    std::vector<std::string> log;
    std::vector<Matrix4> matrices;
};

TEST_F(SceneGraphTest, DrawAppliesScaleThenTranslationThenRotationAroundEachObject) {
    Probe* a = add(1);
    a->position = Vector3(10.0f, 0.0f, 0.0f);
    a->scale(2.0f, 2.0f, 2.0f);
    a->rotate(1.5707964f, Vector3(0.0f, 0.0f, 1.0f));
    RecordingContext context;
    drawTransform(scene(), context);
    // One outer push and mult, then one nested pair for the single object.
    EXPECT_EQ(context.log, (std::vector<std::string>{"push", "mult", "push", "mult", "pop", "pop"}));
    // S * T * R applied to local x: rotate to y, translate by 10 x, scale by 2.
    Vector3 p = context.matrices[1] * Vector3(1.0f, 0.0f, 0.0f);
    EXPECT_NEAR(p.x, 20.0f, 1e-4f);
    EXPECT_NEAR(p.y, 2.0f, 1e-4f);
    EXPECT_NEAR(p.z, 0.0f, 1e-4f);
}

TEST_F(SceneGraphTest, CatchUpAllReachesEveryAttachedObjectOnceAfterRemovals) {
    TestSupport::captureStdout([&] {
        SceneGraph world;
        std::vector<unsigned long long> kept;
        for (unsigned long long id = 1; id <= 60; ++id) {
            auto* probe = world.attachNew(std::make_unique<Probe>(id, SceneGraphType::Projectile));
            // Removing id 1, id 60 and every multiple of 3 leaves 39 of the 60 ids.
            if (id % 3 == 0 || id == 60 || id == 1) {
                world.addToRemoveList(probe);  // the first, the last and every third
            } else {
                kept.push_back(id);
            }
        }
        world.applyRemoveList();
        // One object attaches another while it is caught up: the array grows
        // under the walk, and the newcomer owes nothing yet.
        auto* spawner = static_cast<Probe*>(world.getOBjectById(2));
        spawner->onUpdate = [&] {
            if (!world.getOBjectById(100))
                for (unsigned long long id = 100; id < 200; ++id)
                    world.attachNew(std::make_unique<Probe>(id, SceneGraphType::Projectile));
        };
        // advanceClock moves this world's clock. catchUpAll then runs each object for the time it
        // owes, and objects attached during the walk owe nothing yet, so they are not updated.
        world.advanceClock(0.5);
        world.catchUpAll();
        std::vector<unsigned long long> seen = updated;
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, kept);

        updated.clear();
        spawner->onUpdate = nullptr;
        world.advanceClock(0.5);
        world.catchUpAll();
        // On the next round the 100 newcomers owe time too: 39 + 100 updates.
        EXPECT_EQ(updated.size(), kept.size() + 100);
    });
}

}  // namespace

// Several worlds in one process (the swarm's players): an object belongs to
// the world it was attached to, and what one world looks up and removes is
// its own alone.
TEST_F(SceneGraphTest, EachWorldKeepsItsObjectsApartFromTheOthers) {
    // Id 7 lives in both the process world and a local one. Each world's index and type lists hold
    // only its own objects.
    SceneGraph* processWorld = SceneGraph::getInstance();
    Transform* theirs = add(7, SceneGraphType::Player);
    SceneGraph first, second;
    Transform* mine = first.attachNew(std::make_unique<Probe>(7, SceneGraphType::Player));
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->getWorld(), &first);
    EXPECT_EQ(theirs->getWorld(), processWorld);
    EXPECT_EQ(second.getOBjectById(7), nullptr);
    EXPECT_EQ(first.getOBjectById(7), mine);
    EXPECT_EQ(processWorld->getOBjectById(7), theirs);

    // Another world's object is not this world's to remove.
    TestSupport::captureStdout([&] { second.addToRemoveList(mine); });
    EXPECT_FALSE(second.isQueuedForRemoval(mine));
    first.addToRemoveList(mine);
    TestSupport::captureStdout([&] { first.applyRemoveList(); });
    EXPECT_EQ(first.getOBjectById(7), nullptr);
    // Removing from the first world leaves the process world's object and its player count
    // untouched.
    ASSERT_EQ(processWorld->getOBjectById(7), theirs) << "the process's world lost its object";
    EXPECT_EQ(processWorld->numberOfPlayers(), 1u);
}

// A world updated on demand: each object runs the seconds it owes since its
// last update or its attaching, once; a world updated every frame is not
// touched by catching up.
TEST_F(SceneGraphTest, CatchUpRunsWhatEachObjectOwesOnce) {
    TestSupport::captureStdout([&] {
        SceneGraph world;
        auto* early = world.attachNew(std::make_unique<Probe>(1, SceneGraphType::Player));
        early->velocity = Vector3(1.0f, 0.0f, 0.0f);
        world.advanceClock(0.25);
        auto* late = world.attachNew(std::make_unique<Probe>(2, SceneGraphType::Projectile));
        late->velocity = Vector3(0.0f, 2.0f, 0.0f);
        world.advanceClock(0.25);

        // The first call runs 0.5 s at velocity 1. The second owes nothing, so the update log
        // holds a single entry.
        world.catchUp(*early);
        world.catchUp(*early);
        EXPECT_FLOAT_EQ(early->position.x, 0.5f);
        EXPECT_EQ(updated, (std::vector<unsigned long long>{1}));

        world.catchUpAll();
        // The late object owes only the 0.25 s since it was attached: 2 * 0.25 = 0.5.
        EXPECT_FLOAT_EQ(late->position.y, 0.5f);  // only since it was attached
        EXPECT_FLOAT_EQ(early->position.x, 0.5f);
        EXPECT_EQ(updated, (std::vector<unsigned long long>{1, 2}));

        Probe loose(3, SceneGraphType::Player);
        // An object that is not attached is not updated.
        world.catchUp(loose);
        EXPECT_EQ(updated.size(), 2u);

        SceneGraph everyFrame;
        auto* drawn = everyFrame.attachNew(std::make_unique<Probe>(4, SceneGraphType::Player));
        drawn->velocity = Vector3(0.0f, 0.0f, 1.0f);
        everyFrame.update(0.1f);
        everyFrame.catchUp(*drawn);
        everyFrame.catchUpAll();
        // In a world stepped with update, catching up adds nothing, so z stays at 1 * 0.1.
        EXPECT_FLOAT_EQ(drawn->position.z, 0.1f);
    });
}
