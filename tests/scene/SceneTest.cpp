// The scene: finding by name and base name, renaming, clearing, moving, clip pruning and
// body fronts.
#include <gtest/gtest.h>

#include <random>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "scene/NodeExtras.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"
#include "scene/components/Effects.h"
#include "scene/components/Characters.h"

namespace {

using kx::Scene;

// Gives lookup results as names, so a failed comparison prints readable text. Null is tested
// before the registry is asked, and its "(none)" is what the query table below lists for a miss.
std::string NameOf(const Scene& s, entt::entity e) {
    if (e == entt::null) return "(none)";
    const auto* nc = s.registry.try_get<kx::NameComponent>(e);
    return nc ? nc->name : "(nameless)";
}

TEST(SceneNames, BaseName) {
    // The suffix is dropped only when it is a dot and exactly three digits with something before
    // it: "Crate.017" becomes "Crate". ".001" stays whole, as nothing would be left of it, and two
    // digits or a letter among them don't count.
    const std::pair<const char*, const char*> cases[] = {
        {"Crate.001", "Crate"}, {"Crate.017", "Crate"}, {".001", ".001"},   {"A.12", "A.12"},
        {"Crate.01", "Crate.01"}, {"Crate.0a1", "Crate.0a1"}, {"X.123", "X"}, {"", ""},
    };
    for (const auto& [name, base] : cases) EXPECT_EQ(kx::BaseName(name), base) << name;
}

TEST(SceneNames, FindByNameAndBaseName) {
    // The same queries run on both lookup paths: through the name index, and by scanning the names
    // when the scene has none.
    for (bool indexed : {true, false}) {
        SCOPED_TRACE(indexed ? "with the index" : "scanning");
        Scene fresh;
        Scene movedFrom;
        Scene taker = std::move(movedFrom);  // movedFrom is left without an index
        ASSERT_EQ(movedFrom.name_index, nullptr);
        ASSERT_NE(taker.name_index, nullptr);
        Scene& s = indexed ? fresh : movedFrom;
        const auto crate = s.CreateEntity("Crate");
        const auto c1 = s.CreateEntity("Crate.001");
        const auto c2 = s.CreateEntity("Crate.002");
        s.CreateEntity("lamp");
        const auto twinA = s.CreateEntity("Twin");
        const auto twinB = s.CreateEntity("Twin");
        // "Lamp" misses "lamp" because case counts, and "Crate.01" and "Crate.0" miss because a
        // partial suffix matches neither a full name nor a base name.
        const std::pair<const char*, const char*> queries[] = {
            {"Crate", "Crate"},     {"Crate.001", "Crate.001"}, {"Lamp", "(none)"},
            {"Crate.01", "(none)"}, {"Crate.0", "(none)"},       {"Twin", "Twin"},
        };
        for (const auto& [q, want] : queries) EXPECT_EQ(NameOf(s, s.FindEntity(q)), want) << q;
        EXPECT_EQ(s.FindEntity("Twin"), twinB);  // named last: highest slot
        EXPECT_NE(s.FindEntity("Twin"), twinA);
        // With the exact name gone, a search for "Crate" has to fall back to the base name, which
        // Crate.001 and Crate.002 share.
        s.registry.destroy(crate);
        // Whichever of Crate.001 and Crate.002 sits in the higher slot.
        const auto& names = *s.registry.find_storage<kx::NameComponent>();
        // The expected winner is read from the storage positions, not from the order of creation,
        // since removing a component can move another one into its slot.
        EXPECT_EQ(s.FindEntity("Crate"), names.index(c1) > names.index(c2) ? c1 : c2);
        s.registry.destroy(c2);
        EXPECT_EQ(s.FindEntity("Crate"), c1);
        // The scene the index moved to still indexes new names.
        const auto fresh2 = taker.CreateEntity("Fresh");
        EXPECT_EQ(taker.FindEntity("Fresh"), fresh2);
        // Just "Fresh" is counted: the names created in the other scene must not reach this index.
        EXPECT_EQ(taker.name_index->indexed.size(), 1u);
    }
}

// Removing an entity moves the last of its name into its place: after any mix of creations,
// renames and destructions every entry still points at itself and the index finds what a scan
// of the names finds.
TEST(SceneNames, TheIndexStaysRightThroughRemovals) {
    Scene s;
    // "Node" stands twice so that it is drawn twice as often, and the three Crate names share one
    // base name. Both give lists with several entities, where a removal has to move another entry.
    const char* names[] = {"Node", "Crate", "Crate.001", "Crate.002", "Node"};
    std::vector<entt::entity> alive;
    // The fixed seed makes every run repeat the same steps, so a step number in a failure message
    // can be reproduced. The plain remainder is used because library distributions may differ
    // between platforms.
    std::mt19937 random(7);
    // The reference answer: a walk from the highest slot down that returns at the first exact
    // match and remembers the first base match on the way. An exact name therefore wins even from
    // a lower slot: with Crate.002 in slot 9 and Crate in slot 2, "Crate" gives slot 2.
    auto scanFor = [&](const std::string& query) {
        const auto& storage = *s.registry.find_storage<kx::NameComponent>();
        entt::entity baseMatch = entt::null;
        // Counting from size down to 1 and reading at pos - 1 keeps the unsigned counter from
        // wrapping below zero, also for an empty storage.
        for (std::size_t pos = storage.size(); pos > 0; --pos) {
            const entt::entity e = storage.data()[pos - 1];
            if (storage.get(e).name == query) return e;
            if (baseMatch == entt::null && kx::BaseName(storage.get(e).name) == query) baseMatch = e;
        }
        return baseMatch;
    };
    for (int step = 0; step < 2000; ++step) {
        const unsigned op = random() % 3;
        // With fewer than three entities a new one is made whatever was drawn, so the remainder by
        // alive.size() below never divides by zero.
        if (op == 0 || alive.size() < 3) {
            alive.push_back(s.CreateEntity(names[random() % 5]));
        } else {
            const std::size_t at = random() % alive.size();
            if (op == 1) {
                // The drawn name can be the one the entity already has, so renaming to the same
                // name is exercised too.
                s.SetName(alive[at], names[random() % 5]);
            } else {
                s.registry.destroy(alive[at]);
                alive.erase(alive.begin() + static_cast<std::ptrdiff_t>(at));
            }
        }
        // The full comparison runs at steps 0, 50 and so on to 1950, 40 times in all.
        if (step % 50 != 0) continue;
        const kx::NameIndex& index = *s.name_index;
        ASSERT_EQ(index.indexed.size(), alive.size());
        // Each entry records its place in two lists, one under its full name and one under its
        // base name. Both places must lead back to the same entity, or a later removal would take
        // out the wrong one. A stale place makes at() throw and fails the test.
        for (const auto& [id, entry] : index.indexed) {
            ASSERT_EQ(entt::to_integral(index.exact.at(entry.name).at(entry.exact_slot)), id);
            ASSERT_EQ(entt::to_integral(index.base.at(std::string(kx::BaseName(entry.name))).at(entry.base_slot)), id);
        }
        for (const char* query : {"Node", "Crate", "Crate.001", "Crate.002", "Lamp"})
            ASSERT_EQ(s.FindEntity(query), scanFor(query)) << query << " at step " << step;
    }
    s.Clear();
    EXPECT_TRUE(s.name_index->indexed.empty());
    EXPECT_TRUE(s.name_index->exact.empty());
}

// A list left empty is kept for the next entity of its name, but names used once each (spawned
// and removed in turn) don't pile up lists, and every name is still found.
TEST(SceneNames, EmptiedListsAreReusedAndDontPileUp) {
    Scene s;
    // Stays alive through all the churn below, to show that dropping emptied lists never drops one
    // still in use.
    const auto keeper = s.CreateEntity("Keeper");
    for (int round = 0; round < 3; ++round) {
        // The suffix makes this entity enter two differently named lists, "Again.001" by full name
        // and "Again" by base name. After the removal both must read as no match although the
        // lists may still be there.
        const auto again = s.CreateEntity("Again.001");
        EXPECT_EQ(s.FindEntity("Again"), again);
        s.registry.destroy(again);
        EXPECT_TRUE(s.FindEntity("Again") == entt::null);
        EXPECT_TRUE(s.FindEntity("Again.001") == entt::null);
    }
    // Each of these names has no suffix, so it needs one list by full name and one by base name.
    // Kept forever, that would be 40000 lists, well over the bound checked next.
    for (int i = 0; i < 20000; ++i) s.registry.destroy(s.CreateEntity("Once" + std::to_string(i)));
    EXPECT_LT(s.name_index->exact.size() + s.name_index->base.size(), 10000u);
    EXPECT_TRUE(s.FindEntity("Once999") == entt::null);
    EXPECT_EQ(s.FindEntity("Keeper"), keeper);
    // A name used before must be found again whether its old list was kept or dropped.
    const auto late = s.CreateEntity("Once3");
    EXPECT_EQ(s.FindEntity("Once3"), late);
}

TEST(SceneNames, Rename) {
    Scene s;
    const auto e = s.CreateEntity("Old");
    s.SetName(e, "New");
    EXPECT_TRUE(s.FindEntity("Old") == entt::null);
    EXPECT_EQ(s.FindEntity("New"), e);
    // Replace and patch through the registry keep the index right too.
    s.registry.replace<kx::NameComponent>(e, "Replaced.004");
    EXPECT_EQ(s.FindEntity("Replaced"), e);
    EXPECT_TRUE(s.FindEntity("New") == entt::null);
    // The registry signals an update after the change, when the component no longer holds the old
    // name. The name kept in the index's own entry is what still tells which lists to leave.
    s.registry.patch<kx::NameComponent>(e, [](kx::NameComponent& n) { n.name = "Patched"; });
    EXPECT_EQ(s.FindEntity("Patched"), e);
    EXPECT_TRUE(s.FindEntity("Replaced") == entt::null);
    // Nameless and dead entities are left alone.
    const auto bare = s.NewEntity();
    // Renaming does not add a name component to an entity that has none.
    s.SetName(bare, "Bare");
    EXPECT_FALSE(s.registry.all_of<kx::NameComponent>(bare));
    EXPECT_TRUE(s.FindEntity("Bare") == entt::null);
    s.registry.destroy(e);
    s.SetName(e, "Ghost");
    EXPECT_TRUE(s.FindEntity("Ghost") == entt::null);
    EXPECT_TRUE(s.name_index->indexed.empty());
}

TEST(SceneLifecycle, ClearResetsLevelDataAndKeepsTheRest) {
    Scene s;
    const auto e = s.CreateEntity("Thing");
    // These values differ from the ones expected after the clear, except those meant to survive
    // it, so a field that is not reset shows up.
    s.title = "Level";
    s.level_folder = "/levels";
    s.level_path = "/levels/a.glb";
    s.input_actions = "{}";
    s.environment.fog = 0.5f;
    s.forest_shadow_lod = 2;
    s.last_spawn_root = e;
    s.cooked_textures = 3;
    s.clips.emplace_back();
    s.playing.emplace_back();
    s.montages.emplace_back();
    s.anim_events.emplace_back();
    s.montage_ends.emplace_back();
    s.montage_counter = 4;
    const int revision = s.forest_revision;
    s.Clear();
    EXPECT_EQ(s.title, "Untitled");
    EXPECT_TRUE(s.level_folder.empty());
    EXPECT_EQ(s.level_path, "/levels/a.glb");
    EXPECT_EQ(s.input_actions, "{}");
    EXPECT_FLOAT_EQ(s.environment.fog, 0.004f);
    EXPECT_EQ(s.forest_shadow_lod, -2);
    EXPECT_TRUE(s.last_spawn_root == entt::null);
    // The revision goes up instead of back to a start value, so whoever remembers the old number
    // can tell that the forest changed.
    EXPECT_EQ(s.forest_revision, revision + 1);
    EXPECT_EQ(s.cooked_textures, 3);
    EXPECT_TRUE(s.clips.empty());
    EXPECT_TRUE(s.playing.empty());
    EXPECT_TRUE(s.montages.empty());
    EXPECT_TRUE(s.anim_events.empty());
    EXPECT_TRUE(s.montage_ends.empty());
    EXPECT_EQ(s.montage_counter, 0);
    EXPECT_FALSE(s.registry.valid(e));
    EXPECT_TRUE(s.FindEntity("Thing") == entt::null);
    // The index still follows new names after a clear.
    const auto again = s.CreateEntity("Thing");
    EXPECT_EQ(s.FindEntity("Thing"), again);
}

TEST(SceneLifecycle, MoveAssignmentCarriesTheLevel) {
    Scene live;
    // The target of the move already holds a named entity, which must vanish from the registry and
    // from name lookup alike.
    live.CreateEntity("OldLevelThing");
    Scene loaded;
    const auto e = loaded.CreateEntity("Door");
    loaded.title = "Loaded";
    loaded.transform_pass = 9;
    live = std::move(loaded);
    EXPECT_EQ(live.title, "Loaded");
    EXPECT_EQ(live.transform_pass, 9u);
    // The handle made in the loaded scene stays good in the live one, as the registry moves with
    // its entities.
    EXPECT_EQ(live.FindEntity("Door"), e);
    EXPECT_TRUE(live.FindEntity("OldLevelThing") == entt::null);
    // A removal after the move must still reach the index that moved along.
    live.registry.destroy(e);
    EXPECT_TRUE(live.FindEntity("Door") == entt::null);
    EXPECT_TRUE(live.name_index->indexed.empty());
}

TEST(SceneLifecycle, CreatedEntitiesAndPruneDeadClips) {
    Scene s;
    std::vector<entt::entity> made;
    s.created_entities = &made;
    const auto a = s.CreateEntity("a");
    const auto b = s.CreateEntity("b");
    s.NewEntity();  // bare entities are not listed
    EXPECT_EQ(made, (std::vector<entt::entity>{a, b}));
    // The scene holds just a pointer to the caller's list. The list is declared after the scene
    // and so destroyed before it, hence the pointer is taken back here.
    s.created_entities = nullptr;

    // Makes one channel per target. The event and root channel 0 are set even without targets, so
    // that clip 2 can show it was left untouched.
    auto clipOn = [](std::vector<entt::entity> targets) {
        kx::Clip c;
        for (auto t : targets) {
            kx::Clip::Channel ch;
            ch.target = t;
            c.channels.push_back(ch);
        }
        c.events.push_back({1.0f, "step"});
        c.root_channel = 0;
        return c;
    };
    s.clips.push_back(clipOn({a}));     // 0: dies
    s.clips.push_back(clipOn({a, b}));  // 1: b lives on
    s.clips.push_back(clipOn({}));      // 2: no channels, left alone
    s.clips.push_back(clipOn({a}));     // 3: dies
    // Clips 0 and 3 die, so of 0, 1, 3, 2, 1 the entries 1, 2, 1 remain in order. Montage ids are
    // ten times the clip, which makes the second survivor 20.
    for (int clip : {0, 1, 3, 2, 1}) {
        kx::PlayingClip p;
        p.clip = clip;
        s.playing.push_back(p);
        kx::Montage m;
        m.clip = clip;
        m.id = clip * 10;
        s.montages.push_back(m);
    }
    s.registry.destroy(a);
    s.PruneDeadClips();
    EXPECT_TRUE(s.clips[0].channels.empty());
    EXPECT_TRUE(s.clips[0].events.empty());
    EXPECT_EQ(s.clips[0].root_channel, -1);
    // The channel of the destroyed target stays, since a clip is emptied only when all its targets
    // are gone. Dead clips keep their place in the list too, so the clip numbers stored elsewhere
    // remain right.
    EXPECT_EQ(s.clips[1].channels.size(), 2u);
    EXPECT_EQ(s.clips[2].root_channel, 0);
    EXPECT_TRUE(s.clips[3].channels.empty());
    ASSERT_EQ(s.playing.size(), 3u);
    EXPECT_EQ(s.playing[0].clip, 1);
    EXPECT_EQ(s.playing[1].clip, 2);
    EXPECT_EQ(s.playing[2].clip, 1);
    ASSERT_EQ(s.montages.size(), 3u);
    EXPECT_EQ(s.montages[1].id, 20);
}

// Spawn counts over frames of 1/60 s: bursts once, the rate's fraction carried, the cap held.
TEST(EmitterSpawns, AccumulateTable) {
    struct SpawnCase {
        const char* name;
        float rate;
        int burst;
        int max;
        bool emitting;
        // Running totals, as nothing takes the pending count between frames in this test.
        std::vector<int> pendingAfterFrames;
    };
    // At rate 30 a frame adds half a particle, so the total grows every second frame. At 6000 it
    // adds 100, and the second frame stops at the cap of 150 instead of 200.
    const SpawnCase cases[] = {
        {"burst once", 0, 5, 2000, true, {5, 5, 5}},
        {"burst with emitting off", 600, 50, 2000, false, {50, 50}},
        {"burst capped", 0, 5, 3, true, {3, 3}},
        {"half a particle a frame", 30, 0, 2000, true, {0, 1, 1, 2, 2, 3}},
        {"rate capped", 6000, 0, 150, true, {100, 150, 150}},
        {"negative burst", 0, -7, 2000, true, {0, 0}},
    };
    for (const SpawnCase& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        const entt::entity e = s.CreateEntity("Emitter");
        kx::ParticleEmitter& em = s.registry.emplace<kx::ParticleEmitter>(e);
        em.rate = c.rate, em.burst = c.burst, em.max_particles = c.max, em.emitting = c.emitting;
        std::vector<int> got;
        for (std::size_t i = 0; i < c.pendingAfterFrames.size(); ++i) {
            s.AccumulateEmitterSpawns(1.0f / 60.0f);
            got.push_back(s.registry.get<kx::ParticleEmitter>(e).pending);
        }
        EXPECT_EQ(got, c.pendingAfterFrames);
        // The time grows with every frame, whether or not anything spawned: six frames give 0.1 s.
        EXPECT_NEAR(s.registry.get<kx::ParticleEmitter>(e).pending_time, c.pendingAfterFrames.size() / 60.0f, 1e-5);
    }
}

// Rate 20 at 60 frames a second, the count taken every frame as a renderer does: 0 or 1 a frame
// and exactly 20 a second, for ten seconds.
TEST(EmitterSpawns, RateCarriesItsFraction) {
    Scene s;
    const entt::entity e = s.CreateEntity("Emitter");
    s.registry.emplace<kx::ParticleEmitter>(e).rate = 20.0f;
    int total = 0;
    for (int second = 1; second <= 10; ++second) {
        for (int frame = 0; frame < 60; ++frame) {
            s.AccumulateEmitterSpawns(1.0f / 60.0f);
            kx::ParticleEmitter& em = s.registry.get<kx::ParticleEmitter>(e);
            ASSERT_LE(em.pending, 1);
            // Taking the count sets it to zero, so the third of a particle each frame adds must be
            // carried outside it; otherwise the emitter would never spawn.
            total += std::exchange(em.pending, 0);
            em.pending_time = 0.0f;
        }
        EXPECT_NEAR(total, 20 * second, 1) << "after " << second << " s";
    }
    EXPECT_EQ(total, 200);
}

TEST(EmitterSpawns, TemplatesAndEmits) {
    Scene s;
    const entt::entity templ = s.CreateEntity("Template");
    kx::ParticleEmitter& t = s.registry.emplace<kx::ParticleEmitter>(templ);
    t.burst = 40;
    s.registry.emplace<kx::Template>(templ);
    for (int i = 0; i < 30; ++i) s.AccumulateEmitterSpawns(1.0f / 60.0f);
    EXPECT_EQ(s.registry.get<kx::ParticleEmitter>(templ).pending, 0);
    // The burst is left unspent on a template, not merely held back from the count.
    EXPECT_FALSE(s.registry.get<kx::ParticleEmitter>(templ).burst_done);

    const entt::entity e = s.CreateEntity("Emitter");
    s.registry.emplace<kx::ParticleEmitter>(e).max_particles = 25;
    auto pending = [&] { return s.registry.get<kx::ParticleEmitter>(e).pending; };
    s.EmitParticles(e, -4);
    EXPECT_EQ(pending(), 0);
    s.EmitParticles(e, 20);
    EXPECT_EQ(pending(), 20);
    // The low 32 bits of this number are zero, so narrowing it before the cap would add nothing
    // and leave 20. Reaching 25 shows that the cap is applied to the wide value.
    s.EmitParticles(e, std::int64_t(1) << 40);
    EXPECT_EQ(pending(), 25);
    s.EmitParticles(s.CreateEntity("Plain"), 5);   // no emitter: nothing happens
}

// ---- body fronts

struct Rig {
    Scene s;
    entt::entity body;
    // The skin sits on a child of the body, so the estimate has to look below the body for its
    // joints.
    entt::entity skinHolder;

    // Without the agent the body keeps the identity front, however clear its bones are.
    explicit Rig(bool agent = true) {
        body = s.CreateEntity("Body");
        if (agent) s.registry.emplace<kx::NavAgent>(body);
        skinHolder = s.CreateEntity("Mesh");
        s.registry.emplace<kx::Parent>(skinHolder, kx::Parent{body});
        s.registry.emplace<kx::Skin>(skinHolder);
    }
    // Adds a bone to the skin's joints. With a parent given, the position is an offset from it,
    // which the toe cases rely on.
    entt::entity Bone(const std::string& name, glm::vec3 at, entt::entity parent = entt::null) {
        kx::Transform t;
        t.position = at;
        const auto e = s.CreateEntity(name, t);
        if (!(parent == entt::null)) s.registry.emplace<kx::Parent>(e, kx::Parent{parent});
        s.registry.get<kx::Skin>(skinHolder).joints.push_back(e);
        return e;
    }
    // Holds for a turn about Y alone: y = -0.707 and w = 0.707 give twice -45, so -90 degrees. The
    // call also stores the front on the body, and later calls return that stored one.
    float YawDegrees() {
        const glm::quat q = s.FrontRotation(body);
        return glm::degrees(2.0f * std::atan2(q.y, q.w));
    }
};

TEST(BodyFront, HeadAndTail) {
    Rig r;
    // Head minus tail is (1, 0, 0). The other bones lie far off that line, so mistaking one for a
    // head or tail would turn the result visibly.
    r.Bone("Head", {1, 1, 0});
    r.Bone("Head_end", {-9, 1, 0});  // not a head
    r.Bone("HeadTop", {-9, 1, 0});   // not a head
    const auto tail = r.Bone("Tail", {0, 1, 0});
    r.Bone("Tail.001", {-5, 1, 0}, tail);  // its parent is a tail: not a root
    r.Bone("Ponytail", {9, 1, 9});         // not a tail
    const auto est = r.s.EstimateFront(r.body);
    ASSERT_TRUE(est.valid);
    EXPECT_NEAR(est.direction.x, 1, 1e-5);
    EXPECT_NEAR(r.YawDegrees(), -90, 1e-3);
    // -Z turned by the stored rotation points along +X.
    const glm::vec3 fwd = r.s.registry.get<kx::BodyFront>(r.body).rotation * glm::vec3(0, 0, -1);
    EXPECT_NEAR(fwd.x, 1, 1e-5);
}

TEST(BodyFront, ToesAndFallbacks) {
    struct ToeCase {
        const char* name;
        std::vector<std::pair<std::string, glm::vec3>> toes;  // toe bones with their offsets
        float headTail;                                       // head-to-tail distance, 0: none
        bool valid;
        glm::vec3 direction;
    };
    // Names match with a side or a rig prefix. Opposite toes cancel out and offsets of 0.005 are
    // too short, so neither gives a front.
    const ToeCase cases[] = {
        {"two toes agree", {{"LeftToeBase", {0, 0, 0.2f}}, {"rig:RightToeBase", {0, 0, 0.2f}}}, 0, true, {0, 0, 1}},
        {"head too close to tail", {{"toe", {0.3f, 0, 0}}}, 0.04f, true, {1, 0, 0}},
        {"toes opposite", {{"LeftToe", {0, 0, 0.2f}}, {"RightToe", {0, 0, -0.2f}}}, 0, false, {}},
        {"toes too short", {{"LeftToe", {0, 0, 0.005f}}, {"RightToe", {0, 0, 0.005f}}}, 0, false, {}},
        {"toe ends ignored", {{"Toe_End", {0, 0, 1}}}, 0, false, {}},
    };
    for (const ToeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        if (c.headTail > 0) {
            r.Bone("head", {c.headTail, 1, 0});
            r.Bone("tail", {0, 1, 0});
        }
        for (const auto& [name, offset] : c.toes) {
            // Each toe gets a foot of its own, so its offset is the direction from foot to toe.
            const auto foot = r.Bone("Foot", {0, 0.1f, 0});
            r.Bone(name, offset, foot);
        }
        const auto est = r.s.EstimateFront(r.body);
        EXPECT_EQ(est.valid, c.valid);
        if (c.valid) {
            EXPECT_NEAR(est.direction.x, c.direction.x, 1e-5);
            EXPECT_NEAR(est.direction.z, c.direction.z, 1e-5);
        }
    }
}

TEST(BodyFront, SnappingCachingAndEligibility) {
    // An angle 15 degrees from a quarter turn is snapped to it, as 15 to 0 and -75 to -90, while
    // 25 is kept as it is.
    const std::pair<float, float> snaps[] = {{15, 0}, {25, 25}, {-75, -90}, {180, 180}};
    for (const auto& [off, expect] : snaps) {
        Rig r;
        // Front direction at `off` degrees from -Z about Y.
        const float a = glm::radians(off);
        r.Bone("head", {-std::sin(a), 1, -std::cos(a)});
        r.Bone("tail", {0, 1, 0});
        // Signs are dropped because 180 and -180 degrees are the same turn.
        EXPECT_NEAR(std::fabs(r.YawDegrees()), std::fabs(expect), 1e-2) << off;
    }
    Rig r;
    const auto head = r.Bone("head", {1, 1, 0});
    r.Bone("tail", {0, 1, 0});
    const float first = r.YawDegrees();
    // The head moves to the other side of the tail, which would turn the front from -90 to 90
    // degrees if it were estimated again.
    r.s.registry.get<kx::Transform>(head).position = {-1, 1, 0};
    EXPECT_FLOAT_EQ(r.YawDegrees(), first);  // cached
    r.s.registry.remove<kx::BodyFront>(r.body);
    EXPECT_NEAR(r.YawDegrees(), 90, 1e-3);  // estimated again

    Rig plain(false);
    plain.Bone("head", {1, 1, 0});
    plain.Bone("tail", {0, 1, 0});
    EXPECT_FLOAT_EQ(plain.YawDegrees(), 0);
    EXPECT_TRUE(plain.s.registry.all_of<kx::BodyFront>(plain.body));  // identity stored too
    EXPECT_FLOAT_EQ(plain.s.FrontRotation(entt::null).w, 1);
}

} // namespace
