// Carrying data-layer states out: renderables, lights, bodies, markers and activity on one object,
// unloading by the top-most members, building again through the spawn hook, newcomers, and the
// level start's cleanup.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeBodies.h"
#include "scene/DataLayers.h"
#include "scene/Loader.h"
#include "scene/Scene.h"
#include "scene/components/Characters.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"
#include "scene/components/World.h"

namespace kx {
namespace {

// Test world that joins a scene, the box physics and the layers under test, with hooks that write
// down what Apply asks for. The hook lambdas capture this, so an instance must stay where it was
// constructed: a copy's hooks would still fill the original's lists.
struct LayerWorld {
    Scene scene;
    FakeBodies bodies;
    DataLayers layers;
    LayerHooks hooks;
    // Entity and flag in call order, so back() is the latest switch and size() a running total.
    std::vector<std::pair<entt::entity, bool>> inactive_calls;
    std::vector<entt::entity> stopped, destroyed;
    std::vector<std::string> spawned;
    std::vector<std::pair<glm::vec3, glm::vec3>> areas;
    std::function<void(const std::string&)> build;

    LayerWorld() {
        // The set lives outside the fixture and outlasts it. It's cleared here and in the
        // destructor so that a name left by one test can't make a layer of the next one count as
        // unloaded.
        UnloadedLayers.clear();
        hooks.destroy = [this](entt::entity e) { DestroyTree(e); };
        hooks.spawn = [this](const std::string& name) {
            spawned.push_back(name);
            if (build) build(name);
        };
        hooks.set_inactive = [this](entt::entity e, bool on) { inactive_calls.emplace_back(e, on); };
        hooks.stop_agent = [this](entt::entity e) { stopped.push_back(e); };
        hooks.area_changed = [this](const glm::vec3& a, const glm::vec3& b) { areas.emplace_back(a, b); };
    }
    ~LayerWorld() { UnloadedLayers.clear(); }

    // Records just the entity it was given, then removes that entity with its descendants.
    // `destroyed` therefore lists the roots the caller chose, which is what the unload test
    // compares.
    void DestroyTree(entt::entity e) {
        destroyed.push_back(e);
        std::vector<entt::entity> tree{e};
        // Breadth-first walk over a list that grows while it's read: size() is evaluated again
        // each round, and an index survives the reallocation a push_back may cause, where an
        // iterator wouldn't.
        for (size_t i = 0; i < tree.size(); ++i)
            for (entt::entity child : scene.registry.view<Parent>())
                if (scene.registry.get<Parent>(child).parent == tree[i]) tree.push_back(child);
        // Destroying waits until the whole tree is collected, because the search above reads
        // Parent components of entities that would be gone by then.
        for (entt::entity x : tree)
            if (scene.registry.valid(x)) scene.registry.destroy(x);
    }

    // Makes an object for the tests. A null parent adds no Parent component and an empty layer
    // name no DataLayer, so `Member("Knob", "", door)` is a plain child that belongs to no layer.
    entt::entity Member(const std::string& name, const std::string& layer, entt::entity parent = entt::null,
                        glm::vec3 at = glm::vec3(0.0f)) {
        Transform t;
        t.position = at;
        const entt::entity e = scene.CreateEntity(name, t);
        if (parent != entt::null) scene.registry.emplace<Parent>(e, Parent{parent});
        if (!layer.empty()) scene.registry.emplace<DataLayer>(e, DataLayer{layer});
        return e;
    }

    // Runs one apply and returns what it logged; `changed`, when given, takes Apply's result.
    // GoogleTest allows a single stderr capture at a time, so a caller mustn't hold one of its own
    // around this call.
    std::string Apply(bool* changed = nullptr) {
        // Members get their place through Transform, so world transforms are brought up to date
        // before Apply works out areas from them.
        scene.UpdateWorldTransforms();
        ::testing::internal::CaptureStderr();
        const bool any = layers.Apply(scene.registry, bodies, hooks);
        if (changed) *changed = any;
        return ::testing::internal::GetCapturedStderr();
    }
    bool Alive(entt::entity e) const { return scene.registry.valid(e); }
};

// Loads with a null JSON value for the saved states, so layers start from their "initial". The log
// lines are dropped to keep them out of the output.
void Load(DataLayers& layers, const std::string& text) {
    ::testing::internal::CaptureStderr();
    layers.Load(text, nlohmann::json());
    ::testing::internal::GetCapturedStderr();
}

// Gives one entity each kind of component a layer touches and walks it through four states. Load
// only sets the requested state while the applied one starts as active, which is why the first
// line reads "active -> loaded".
TEST(DataLayersApply, OneObjectThroughLoadedVisibleActiveAndLoadedAgain) {
    LayerWorld w;
    Load(w.layers, R"({"Signs": {"initial": "loaded"}})");
    const entt::entity sign = w.Member("Sign", "Signs", entt::null, glm::vec3(4.0f, 0.0f, 0.0f));
    w.scene.registry.emplace<MeshRenderer>(sign);
    w.scene.registry.emplace<Sprite>(sign);
    w.scene.registry.emplace<Decal>(sign);
    // 3.25 has an exact binary form, so the plain float comparison below holds. The light must
    // drop to 0 when loaded and get this very value back when visible.
    w.scene.registry.emplace<Light>(sign).intensity = 3.25f;
    w.scene.registry.emplace<NavAgent>(sign);
    // Centre x = 4 with half size 1 spans 3 to 5, and the margin of 2 makes the reported area 1 to
    // 7; y and z go from -1..1 to -3..3.
    w.bodies.bodies[sign] = {glm::vec3(4.0f, 0.0f, 0.0f), glm::vec3(1.0f), true};

    // The last two counts are running totals. Visible keeps the object inactive, so inactive_calls
    // stays at 1 there and rises to 2 with active; stops rises on entering loaded, giving 1, 1, 1,
    // 2.
    const struct Step {
        LayerState state;
        bool shown, enabled, off, inactive;
        float intensity;
        size_t inactive_calls, stops;
        const char* line;
    } steps[] = {
        {LayerState::Loaded, false, false, true, true, 0.0f, 1, 1, "Data layer Signs: active -> loaded (1 objects)"},
        {LayerState::Visible, true, true, false, true, 3.25f, 1, 1, "Data layer Signs: loaded -> visible (1 objects)"},
        {LayerState::Active, true, true, false, false, 3.25f, 2, 1, "Data layer Signs: visible -> active (1 objects)"},
        {LayerState::Loaded, false, false, true, true, 0.0f, 3, 2, "Data layer Signs: active -> loaded (1 objects)"},
    };
    for (const Step& s : steps) {
        w.layers.SetState("Signs", s.state);
        bool changed = false;
        const std::string log = w.Apply(&changed);
        const Registry& r = w.scene.registry;
        const std::string at = LayerStateName(s.state);
        EXPECT_TRUE(changed) << at;
        EXPECT_NE(log.find(s.line), std::string::npos) << log;
        EXPECT_EQ(r.get<MeshRenderer>(sign).visible, s.shown) << at;
        EXPECT_EQ(r.get<Sprite>(sign).visible, s.shown) << at;
        EXPECT_EQ(r.get<Decal>(sign).visible, s.shown) << at;
        EXPECT_EQ(r.get<Light>(sign).intensity, s.intensity) << at;
        EXPECT_EQ(w.bodies.bodies[sign].enabled, s.enabled) << at;
        EXPECT_EQ(r.all_of<LayerOff>(sign), s.off) << at;
        EXPECT_EQ(r.all_of<LayerInactive>(sign), s.inactive) << at;
        EXPECT_EQ(w.inactive_calls.size(), s.inactive_calls) << at;
        // back() on an empty vector is undefined, and the EXPECT on the size above doesn't end the
        // test when it fails.
        if (!w.inactive_calls.empty()) {
            EXPECT_EQ(w.inactive_calls.back().second, s.inactive) << at;
        }
        EXPECT_EQ(w.stopped.size(), s.stops) << at;
        ASSERT_FALSE(w.areas.empty());
        EXPECT_EQ(w.areas.back().first, glm::vec3(1.0f, -3.0f, -3.0f)) << at;   // the body's box widened by 2
        EXPECT_EQ(w.areas.back().second, glm::vec3(7.0f, 3.0f, 3.0f)) << at;
        EXPECT_EQ(w.layers.Find("Signs")->applied, s.state);
    }
    // Off for loaded, on for visible, no call for active, off for loaded again: 3 calls in four
    // steps. FakeBodies counts repeated calls with the same value too, so a needless switch would
    // show up here.
    EXPECT_EQ(w.bodies.switches, 3);   // once per change of the body's state
    EXPECT_EQ(w.layers.count, 4u);
    ASSERT_EQ(w.layers.changes.size(), 4u);
    EXPECT_EQ(w.layers.changes[1].from, LayerState::Loaded);
    EXPECT_EQ(w.layers.changes[1].to, LayerState::Visible);
    EXPECT_EQ(w.layers.changes[1].layer, "Signs");

    // Starts as true so that the false below has to come from Apply.
    bool changed = true;
    EXPECT_EQ(w.Apply(&changed), "");   // nothing requested: nothing done
    EXPECT_FALSE(changed);
}

// The layer keeps one `hidden` flag per object, set when it really hid something. Where a script
// had already hidden everything the flag stays false, and making the layer visible leaves the
// object hidden.
TEST(DataLayersApply, ScriptHiddenRenderablesFollowTheLayersOwnRecord) {
    LayerWorld w;
    Load(w.layers, R"({"Props": {}})");
    const entt::entity only_mesh = w.Member("Hidden mesh", "Props");
    w.scene.registry.emplace<MeshRenderer>(only_mesh).visible = false;   // a script hid it
    const entt::entity mixed = w.Member("Mesh and sprite", "Props");
    w.scene.registry.emplace<MeshRenderer>(mixed).visible = false;
    w.scene.registry.emplace<Sprite>(mixed);

    w.layers.SetState("Props", LayerState::Loaded);
    w.Apply();
    EXPECT_FALSE(w.scene.registry.get<DataLayer>(only_mesh).hidden);
    EXPECT_TRUE(w.scene.registry.get<DataLayer>(mixed).hidden);
    EXPECT_FALSE(w.scene.registry.get<Sprite>(mixed).visible);

    w.layers.SetState("Props", LayerState::Visible);
    w.Apply();
    EXPECT_FALSE(w.scene.registry.get<MeshRenderer>(only_mesh).visible);   // the layer never hid it
    EXPECT_TRUE(w.scene.registry.get<MeshRenderer>(mixed).visible);        // one flag for all
    EXPECT_TRUE(w.scene.registry.get<Sprite>(mixed).visible);
    EXPECT_FALSE(w.scene.registry.get<DataLayer>(mixed).hidden);
}

// Two chains: root > deck > rail > lamp > post, and cell_root > pier. Members whose parent belongs
// to the same layer aren't handed to the hook, since destroying the parent's tree takes them
// along.
TEST(DataLayersApply, UnloadDestroysTheTopMostMembersAndTheLayersOwnRoot) {
    LayerWorld w;
    Load(w.layers, R"({"Bridge": {}, "Lamps": {}})");
    const entt::entity root = w.Member("Layer Bridge", "");
    const entt::entity cell_root = w.Member("Layer Bridge (cell)", "");
    const entt::entity deck = w.Member("Deck", "Bridge", root);
    const entt::entity rail = w.Member("Rail", "Bridge", deck);
    const entt::entity lamp = w.Member("Lamp", "Lamps", rail);
    const entt::entity post = w.Member("Post", "Bridge", lamp);   // below another layer: a root of its own
    const entt::entity pier = w.Member("Pier", "Bridge", cell_root, glm::vec3(0.0f, 0.0f, 10.0f));

    w.layers.SetState("Bridge", LayerState::Unloaded);
    const std::string log = w.Apply();
    // The 4 in the log counts the layer's members deck, rail, post and pier. The 4 destroy calls
    // below are a different set: deck, post, pier and the layer's own root.
    EXPECT_NE(log.find("Data layer Bridge: active -> unloaded (4 objects)"), std::string::npos) << log;
    // Compared as a set because the order of the calls isn't part of the contract; the size check
    // after it catches an entity handed over twice, which the set would swallow.
    const std::set<entt::entity> destroyed(w.destroyed.begin(), w.destroyed.end());
    EXPECT_EQ(destroyed, (std::set<entt::entity>{deck, post, pier, root}));
    EXPECT_EQ(w.destroyed.size(), 4u);
    // Lamp belongs to a layer that stays active, yet it goes too, as a descendant of deck. The
    // cell's root, whose name isn't exactly "Layer Bridge", stays although its member is gone.
    for (entt::entity e : {deck, rail, lamp, post, pier, root}) EXPECT_FALSE(w.Alive(e));
    EXPECT_TRUE(w.Alive(cell_root));
    EXPECT_TRUE(DataLayers::IsUnloaded("Bridge"));
    EXPECT_EQ(w.layers.Find("Bridge")->applied, LayerState::Unloaded);
    ASSERT_EQ(w.areas.size(), 1u);
    // One area for the whole layer: the members stand at the origin and at z = 10, and the margin
    // of 2 widens that to -2..12 in z and -2..2 in x and y.
    EXPECT_EQ(w.areas[0].first, glm::vec3(-2.0f, -2.0f, -2.0f));
    EXPECT_EQ(w.areas[0].second, glm::vec3(2.0f, 2.0f, 12.0f));
}

TEST(DataLayersApply, UnloadedToActiveBuildsTheObjectsThroughTheSpawnHook) {
    LayerWorld w;
    Load(w.layers, R"({"Cave": {"initial": "unloaded"}})");
    // Carries out the unloaded start before Apply is called. Without it the applied state would
    // still be active and Apply would find nothing to build.
    w.layers.Refresh(w.scene.registry);
    ASSERT_TRUE(DataLayers::IsUnloaded("Cave"));
    // Starts with the wrong answer, so the check below also fails when the build function never
    // ran.
    bool unloaded_while_building = true;
    // Builds as a level would, under a top object without a layer. The name must have left the
    // unloaded set by the time this runs, and top isn't counted, hence 3 objects in the log.
    w.build = [&](const std::string& name) {
        unloaded_while_building = DataLayers::IsUnloaded(name);
        const entt::entity top = w.Member("Layer " + name, "");
        w.Member("Rock", name, top, glm::vec3(1.0f, 2.0f, 3.0f));
        w.Member("Moss", name, top, glm::vec3(1.0f, 2.0f, 3.0f));
        w.Member("Drip", name, top, glm::vec3(1.0f, 2.0f, 3.0f));
    };
    w.layers.SetState("Cave", LayerState::Active);
    const std::string log = w.Apply();
    EXPECT_EQ(w.spawned, std::vector<std::string>{"Cave"});
    EXPECT_FALSE(unloaded_while_building);
    EXPECT_NE(log.find("Data layer Cave: unloaded -> active (3 objects)"), std::string::npos) << log;
    EXPECT_TRUE(w.inactive_calls.empty());   // active objects need no change
    for (entt::entity e : w.scene.registry.view<DataLayer>()) EXPECT_FALSE(w.scene.registry.all_of<LayerInactive>(e));
    ASSERT_EQ(w.areas.size(), 1u);
    // Rocks at (1, 2, 3) less the margin of 2. Top stands at the origin and has no layer, so it
    // plays no part; otherwise the corner would be (-2, -2, -2).
    EXPECT_EQ(w.areas[0].first, glm::vec3(-1.0f, 0.0f, 1.0f));

    // A layer without members still changes and logs, with no area.
    Load(w.layers, R"({"Empty": {"initial": "loaded"}})");
    // Still holds Cave's area, which would hide whether the empty layer reported one.
    w.areas.clear();
    EXPECT_NE(w.Apply().find("Data layer Empty: active -> loaded (0 objects)"), std::string::npos);
    EXPECT_TRUE(w.areas.empty());
}

// The first Apply settles both layers before they have members. An object that turns up later is
// brought to its layer's state by the next Apply, but that counts as no change of the layer: no
// log line and a false result.
TEST(DataLayersApply, NewcomersTakeTheStateOfALoadedLayerOnly) {
    LayerWorld w;
    Load(w.layers, R"({"Off": {"initial": "loaded"}, "On": {}})");
    w.Apply();
    const entt::entity late_off = w.Member("Late off", "Off");
    w.scene.registry.emplace<MeshRenderer>(late_off);
    const entt::entity late_on = w.Member("Late on", "On");
    w.scene.registry.emplace<MeshRenderer>(late_on);
    bool changed = true;
    EXPECT_EQ(w.Apply(&changed), "");
    EXPECT_FALSE(changed);
    EXPECT_FALSE(w.scene.registry.get<MeshRenderer>(late_off).visible);
    // all_of demands both tags, while the negated any_of further down demands that neither is
    // there; swapping them would let a single wrong tag pass.
    EXPECT_TRUE((w.scene.registry.all_of<LayerOff, LayerInactive>(late_off)));
    EXPECT_FALSE(w.scene.registry.get<DataLayer>(late_off).pending);
    EXPECT_TRUE(w.scene.registry.get<MeshRenderer>(late_on).visible);
    EXPECT_FALSE((w.scene.registry.any_of<LayerOff, LayerInactive>(late_on)));
    EXPECT_FALSE(w.scene.registry.get<DataLayer>(late_on).pending);
}

// Refresh gets the registry and no hooks, so objects of an unloaded layer vanish without a destroy
// call, a log line or a recorded change.
TEST(DataLayersApply, LevelStartRemovesUnloadedLayersWithTheirDescendantsQuietly) {
    LayerWorld w;
    Load(w.layers, R"({"Secret": {"initial": "unloaded"}, "Open": {"initial": "loaded"}})");
    const entt::entity door = w.Member("Door", "Secret");
    // Knob and screw have no layer of their own. They go because the removal follows the Parent
    // links down from door, two levels deep.
    const entt::entity knob = w.Member("Knob", "", door);
    const entt::entity screw = w.Member("Screw", "", knob);
    const entt::entity table = w.Member("Table", "Open");
    const entt::entity loose = w.Member("Loose", "");
    // A Parent component that holds null must read as no parent, neither as a child of something
    // removed nor as an error.
    w.scene.registry.emplace<Parent>(loose, Parent{entt::null});
    w.layers.Refresh(w.scene.registry);
    for (entt::entity e : {door, knob, screw}) EXPECT_FALSE(w.Alive(e));
    EXPECT_TRUE(w.Alive(table));
    EXPECT_TRUE(w.Alive(loose));
    EXPECT_EQ(w.layers.Find("Secret")->applied, LayerState::Unloaded);
    EXPECT_EQ(w.layers.Find("Open")->applied, LayerState::Active);   // the first apply carries it out
    EXPECT_TRUE(DataLayers::IsUnloaded("Secret"));
    EXPECT_TRUE(w.layers.changes.empty());
    EXPECT_EQ(w.layers.count, 0u);
    // Secret's applied state already equals the requested one, so this Apply is silent about it
    // and carries out Open's move to loaded.
    const std::string log = w.Apply();
    EXPECT_EQ(log.find("Secret"), std::string::npos) << log;
    EXPECT_TRUE(w.scene.registry.all_of<LayerOff>(table));
}

} // namespace
} // namespace kx
