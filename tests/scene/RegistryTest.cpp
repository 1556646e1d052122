// The registry's contracts, one case per contract.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "scene/Registry.h"

namespace {

using kx::Registry;
using Entity = entt::entity;

struct Pos {
    int x = 0;
};
struct Vel {
    int v = 0;
};
struct Tag {};
struct Named {
    std::string text;
};

std::vector<Entity> Visit(Registry& r) {
    std::vector<Entity> out;
    for (Entity e : r.view<Pos>()) out.push_back(e);
    return out;
}

struct Listener {
    std::vector<std::string> log;
    void Constructed(Registry& r, Entity e) { log.push_back("c" + std::to_string(r.get<Pos>(e).x)); }
    void Updated(Registry& r, Entity e) { log.push_back("u" + std::to_string(r.get<Pos>(e).x)); }
    void Destroyed(Registry& r, Entity e) {
        // Still readable while its destruction signal runs.
        log.push_back("d" + std::to_string(r.get<Pos>(e).x));
    }
};

struct Case {
    const char* name;
    std::function<void()> run;
};

const Case kCases[] = {
    {"HandlesAndNull",
     [] {
         Registry r;
         const Entity a = r.create();
         const Entity b = r.create();
         EXPECT_EQ(entt::to_entity(a), 0u);
         EXPECT_EQ(entt::to_entity(b), 1u);
         EXPECT_EQ(entt::to_version(a), 0u);
         EXPECT_FALSE(a == entt::null);
         // -1 and any handle with all 20 index bits set are null.
         EXPECT_TRUE(Entity{0xFFFFFFFFu} == entt::null);
         EXPECT_TRUE(entt::make_entity(entt::entity_mask, 3) == entt::null);
         const Entity n = entt::null;
         EXPECT_EQ(entt::to_integral(n), 0xFFFFFFFFu);
         EXPECT_FALSE(r.valid(n));
         EXPECT_FALSE(r.valid(entt::make_entity(500, 0)));  // never made
         EXPECT_EQ(r.try_get<Pos>(n), nullptr);
         r.destroy(n);  // harmless
         EXPECT_EQ(r.alive(), 2u);
     }},
    {"VersionsAdvanceOnReuse",
     [] {
         Registry r;
         const Entity a = r.create();
         r.emplace<Pos>(a, 7);
         r.destroy(a);
         EXPECT_FALSE(r.valid(a));
         const Entity b = r.create();
         EXPECT_EQ(entt::to_entity(b), entt::to_entity(a));
         EXPECT_EQ(entt::to_version(b), entt::to_version(a) + 1);
         EXPECT_TRUE(r.valid(b));
         // The stale handle reaches nothing of the new entity.
         r.emplace<Pos>(b, 9);
         EXPECT_EQ(r.try_get<Pos>(a), nullptr);
         EXPECT_FALSE(r.all_of<Pos>(a));
         r.destroy(a);  // stale: must not destroy b
         EXPECT_TRUE(r.valid(b));
         EXPECT_EQ(r.get<Pos>(b).x, 9);
         // The version wraps after 4095 reuses and the handle keeps working.
         Entity e = b;
         for (int i = 0; i < 5000; ++i) {
             r.destroy(e);
             e = r.create();
             ASSERT_EQ(entt::to_entity(e), entt::to_entity(a));
             ASSERT_NE(entt::to_version(e), entt::version_mask);
             ASSERT_TRUE(r.valid(e));
         }
     }},
    {"PackedStorageVisitedLastToFirst",
     [] {
         Registry r;
         std::vector<Entity> made;
         for (int i = 0; i < 4; ++i) {
             made.push_back(r.create());
             r.emplace<Pos>(made.back(), i);
         }
         const std::vector<Entity> expected(made.rbegin(), made.rend());
         EXPECT_EQ(Visit(r), expected);
         const auto& s = r.storage<Pos>();
         EXPECT_EQ(std::vector<Entity>(s.begin(), s.end()), expected);
         EXPECT_EQ(s.index(made[2]), 2u);
     }},
    {"SwapRemoveKeepsOthers",
     [] {
         Registry r;
         std::vector<Entity> e;
         for (int i = 0; i < 4; ++i) {
             e.push_back(r.create());
             r.emplace<Pos>(e.back(), i * 10);
         }
         Pos& kept = r.get<Pos>(e[1]);
         EXPECT_EQ(r.remove<Pos>(e[0]), 1u);
         EXPECT_EQ(r.remove<Pos>(e[0]), 0u);
         auto& s = r.storage<Pos>();
         EXPECT_EQ(s.size(), 3u);
         EXPECT_EQ(s.index(e[3]), 0u);  // the last moved into the freed slot
         EXPECT_EQ(r.get<Pos>(e[3]).x, 30);
         EXPECT_EQ(s.index(e[0]), kx::StorageBase::npos);
         // References survive growth of the storage.
         for (int i = 0; i < 5000; ++i) r.emplace<Pos>(r.create(), i);
         EXPECT_EQ(&kept, &r.get<Pos>(e[1]));
         EXPECT_EQ(kept.x, 10);
     }},
    {"SignalsConstructUpdateDestroy",
     [] {
         Registry r;
         Listener l;
         r.on_construct<Pos>().connect<&Listener::Constructed>(l);
         r.on_construct<Pos>().connect<&Listener::Constructed>(l);  // same listener: once
         r.on_update<Pos>().connect<&Listener::Updated>(l);
         r.on_destroy<Pos>().connect<&Listener::Destroyed>(l);
         const Entity e = r.create();
         r.emplace<Pos>(e, 1);
         r.emplace_or_replace<Pos>(e, 2);         // existing: update
         r.patch<Pos>(e, [](Pos& p) { p.x = 3; });  // update
         r.replace<Pos>(e, 4);                     // update
         r.remove<Pos>(e);
         const Entity f = r.create();
         r.emplace_or_replace<Pos>(f, 5);  // new: construct
         r.emplace<Vel>(f);
         r.destroy(f);  // destroys every component with its signal
         EXPECT_EQ(l.log, (std::vector<std::string>{"c1", "u2", "u3", "u4", "d4", "c5", "d5"}));
         r.on_construct<Pos>().disconnect<&Listener::Constructed>(l);
         int calls = 0;
         const auto id = r.on_construct<Pos>().connect([&](Registry&, Entity) { ++calls; });
         r.emplace<Pos>(r.create());
         r.on_construct<Pos>().disconnect(id);
         r.emplace<Pos>(r.create());
         EXPECT_EQ(calls, 1);
         EXPECT_EQ(l.log.size(), 7u);
     }},
    {"ViewsOverSeveralComponents",
     [] {
         Registry r;
         std::vector<Entity> e;
         for (int i = 0; i < 6; ++i) e.push_back(r.create());
         for (int i = 0; i < 6; ++i) r.emplace<Pos>(e[i], i);
         for (int i : {1, 2, 4, 5}) r.emplace<Vel>(e[i], i * 100);
         r.emplace<Tag>(e[2]);
         std::vector<Entity> seen;
         r.view<Pos, Vel>(entt::exclude<Tag>).each([&](Entity x, Pos& p, Vel& v) {
             EXPECT_EQ(v.v, p.x * 100);
             seen.push_back(x);
         });
         // Led by the smaller storage (Vel), last slot first.
         EXPECT_EQ(seen, (std::vector<Entity>{e[5], e[4], e[1]}));
         int sum = 0;
         r.view<Pos, Vel>().each([&](Pos& p, Vel&) { sum += p.x; });
         EXPECT_EQ(sum, 1 + 2 + 4 + 5);
         auto view = r.view<Pos, Vel>();
         EXPECT_TRUE(view.contains(e[4]));
         EXPECT_FALSE(view.contains(e[0]));
         auto [p, v] = view.get(e[4]);
         EXPECT_EQ(p.x + v.v, 404);
         // A view over a storage nobody filled is empty.
         EXPECT_EQ(r.view<Named>().begin(), r.view<Named>().end());
     }},
    {"DestroyingDuringIteration",
     [] {
         Registry r;
         std::vector<Entity> e;
         for (int i = 0; i < 50; ++i) {
             e.push_back(r.create());
             r.emplace<Pos>(e.back(), i);
             if (i % 3 == 0) r.emplace<Vel>(e.back());
         }
         // Destroying the visited entity: every other one is still visited exactly once.
         std::vector<int> visited;
         r.view<Pos>().each([&](Entity x, Pos& p) {
             visited.push_back(p.x);
             if (p.x % 2 == 0) r.destroy(x);
         });
         std::sort(visited.begin(), visited.end());
         EXPECT_EQ(visited.size(), 50u);
         for (int i = 0; i < 50; ++i) EXPECT_EQ(visited[i], i);
         EXPECT_EQ(r.storage<Pos>().size(), 25u);
         // Removing the visited component in a range-for.
         int count = 0;
         for (Entity x : r.view<Pos>()) {
             ++count;
             r.remove<Pos>(x);
         }
         EXPECT_EQ(count, 25);
         EXPECT_TRUE(r.storage<Pos>().empty());
         // Destroying other entities mid-visit never reads past the storage.
         for (int i = 0; i < 20; ++i) r.emplace<Pos>(r.create(), i);
         std::vector<Entity> all(r.storage<Pos>().begin(), r.storage<Pos>().end());
         r.view<Pos>().each([&](Entity, Pos&) {
             for (int k = 0; k < 5 && !all.empty(); ++k) {
                 r.destroy(all.back());
                 all.pop_back();
             }
         });
         EXPECT_TRUE(r.storage<Pos>().empty());
     }},
    {"ClearAndMove",
     [] {
         Registry r;
         int destroyed = 0;
         Registry* seenBy = nullptr;
         r.on_destroy<Named>().connect([&](Registry& reg, Entity) {
             ++destroyed;
             seenBy = &reg;
         });
         const Entity a = r.create();
         r.emplace<Named>(a, "a");
         r.emplace<Pos>(a, 1);
         Registry moved(std::move(r));
         EXPECT_EQ(r.alive(), 0u);
         EXPECT_EQ(r.find_storage<Named>(), nullptr);
         ASSERT_TRUE(moved.valid(a));
         EXPECT_EQ(moved.get<Named>(a).text, "a");
         moved.clear();
         EXPECT_EQ(destroyed, 1);
         EXPECT_EQ(seenBy, &moved);
         EXPECT_FALSE(moved.valid(a));
         EXPECT_EQ(moved.alive(), 0u);
         EXPECT_NE(moved.find_storage<Named>(), nullptr);  // storages stay, emptied
         const Entity b = moved.create();
         EXPECT_EQ(entt::to_entity(b), entt::to_entity(a));
         EXPECT_NE(b, a);
     }},
    {"MisuseStaysSafe",
     [] {
         Registry r;
         const Entity e = r.create();
         // Asking for a missing component yields a default scratch object, not a crash.
         EXPECT_EQ(r.get<Pos>(e).x, 0);
         // Emplacing twice replaces.
         r.emplace<Pos>(e, 1);
         r.emplace<Pos>(e, 2);
         EXPECT_EQ(r.storage<Pos>().size(), 1u);
         EXPECT_EQ(r.get<Pos>(e).x, 2);
         // Emplacing on a dead entity adds nothing.
         r.destroy(e);
         r.emplace<Pos>(e, 3);
         EXPECT_TRUE(r.storage<Pos>().empty());
     }},
};

class RegistryContract : public ::testing::TestWithParam<Case> {};

TEST_P(RegistryContract, Holds) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(Cases, RegistryContract, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Views walk their lead storage a page of components at a time and look the other components up
// through the sparse pages: storages several pages long, with handles whose indices were reused,
// and entities destroyed mid-visit, must still see every entity once with its own components.
TEST(RegistryLargeViews, VisitEveryEntityOnceAcrossPagesWhileDestroying) {
    Registry r;
    // Indices well past one sparse page (4096), half of them made twice so versions differ.
    std::vector<Entity> stale;
    for (int i = 0; i < 3000; ++i) stale.push_back(r.create());
    for (Entity e : stale) r.destroy(e);
    std::vector<Entity> made;
    for (int i = 0; i < 9000; ++i) {
        made.push_back(r.create());
        r.emplace<Pos>(made.back(), i);
        if (i % 3 == 0) r.emplace<Vel>(made.back(), i);
    }
    for (Entity e : stale) EXPECT_EQ(r.try_get<Pos>(e), nullptr);

    std::vector<int> seen(9000, 0);
    r.view<Pos, Vel>().each([&](Entity e, Pos& p, Vel& v) {
        ASSERT_EQ(p.x, v.v);
        ASSERT_EQ(r.get<Pos>(e).x, p.x);
        ++seen[static_cast<size_t>(p.x)];
        if (p.x % 2 == 0) r.destroy(e);  // the visited one: the last moves into its slot
    });
    for (int i = 0; i < 9000; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], i % 3 == 0 ? 1 : 0) << i;

    // Pos leads now; destroying several others per call crosses page edges under the visit.
    std::fill(seen.begin(), seen.end(), 0);
    std::vector<Entity> victims(r.storage<Pos>().begin(), r.storage<Pos>().end());
    std::reverse(victims.begin(), victims.end());  // slot 0 first: far from the visit
    size_t next_victim = 0;
    r.view<Pos>().each([&](Entity e, Pos& p) {
        ASSERT_TRUE(r.valid(e));
        ASSERT_EQ(&r.get<Pos>(e), &p);
        ++seen[static_cast<size_t>(p.x)];
        for (int k = 0; k < 3 && next_victim < victims.size(); ++k) r.destroy(victims[next_victim++]);
    });
    for (int count : seen) ASSERT_LE(count, 1);
    // Every swap kept the sparse entries pointing at the right slots.
    const auto& storage = r.storage<Pos>();
    for (uint32_t slot = 0; slot < storage.size(); ++slot) ASSERT_EQ(storage.index(storage.data()[slot]), slot);
}

} // namespace
