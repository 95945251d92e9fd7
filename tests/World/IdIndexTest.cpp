// The flat id table behind SceneGraph::getOBjectById, against a map as the model.
#include "Common/Scene/IdIndex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

// Stand-ins: the table only stores and compares the pointers.
Transform* objectNumber(size_t n) { return reinterpret_cast<Transform*>(static_cast<uintptr_t>(16 * (n + 1))); }

struct Workload {
    const char* name;
    unsigned seed;
    uint64_t idSpan;   ///< ids drawn from 1..idSpan (small spans collide often)
    uint64_t highBits; ///< the server half every id carries
    int operations;
};

void PrintTo(Workload const& w, std::ostream* out) { *out << w.name; }

class IdIndexTest : public ::testing::TestWithParam<Workload> {};

TEST_P(IdIndexTest, AgreesWithAMapUnderRandomSetsAndRemovals) {
    Workload const& w = GetParam();
    std::mt19937_64 random(w.seed);
    IdIndex index;
    std::unordered_map<uint64_t, Transform*> model;
    for (int step = 0; step < w.operations; ++step) {
        const uint64_t id = (w.highBits << 32) | (1 + random() % w.idSpan);
        const auto choice = random() % 10;
        if (choice < 5) {
            Transform* object = objectNumber(random() % 1000);
            index.set(id, object);
            model[id] = object;
        } else if (choice < 8) {
            // Removal only of the object stored: a later object with the same id keeps its entry.
            auto found = model.find(id);
            Transform* named = found != model.end() && random() % 4 != 0 ? found->second : objectNumber(1001);
            const bool removed = index.eraseIf(id, named);
            const bool expected = found != model.end() && found->second == named;
            ASSERT_EQ(removed, expected) << "step " << step << " id " << id;
            if (expected) model.erase(found);
        } else {
            auto found = model.find(id);
            ASSERT_EQ(index.find(id), found == model.end() ? nullptr : found->second) << "step " << step;
        }
        ASSERT_EQ(index.size(), model.size());
    }
    // Every id ever drawn: present ones found with their object, the rest absent.
    for (uint64_t low = 1; low <= w.idSpan && low <= 5000; ++low) {
        const uint64_t id = (w.highBits << 32) | low;
        auto found = model.find(id);
        ASSERT_EQ(index.find(id), found == model.end() ? nullptr : found->second) << "id " << id;
    }
}

INSTANTIATE_TEST_SUITE_P(Workloads, IdIndexTest,
                         ::testing::Values(Workload{"FewIdsManyCollisions", 1, 40, 0, 20000},
                                           Workload{"GrowsPastSeveralCapacities", 2, 5000, 0, 40000},
                                           Workload{"AnotherServersIds", 3, 700, 7, 20000},
                                           Workload{"MostlyRemovals", 4, 300, 0xffffffffULL, 30000}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(IdIndexEdges, IdZeroIsNeverStoredAndClearForgetsEverything) {
    IdIndex index;
    EXPECT_EQ(index.find(5), nullptr) << "an empty table";
    index.set(0, objectNumber(1));
    EXPECT_EQ(index.find(0), nullptr);
    EXPECT_EQ(index.size(), 0u);
    for (uint64_t id = 1; id <= 300; ++id) index.set(id, objectNumber(id));
    EXPECT_EQ(index.find(300), objectNumber(300));
    index.clear();
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.find(300), nullptr);
    index.set(300, objectNumber(2));
    EXPECT_EQ(index.find(300), objectNumber(2));
}

}  // namespace
