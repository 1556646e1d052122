// The per-frame edit phase: edits taken in arrival order, prepared, applied within the budget and
// answered; pings; the deferred navigation rebuild; dropping at a level start.
#include <gtest/gtest.h>

#include <thread>

#include "LiveEditRig.h"

namespace kx {
namespace {

using nlohmann::json;
using test::LiveEditRig;

// A pending mesh edit whose preparation finishes when the test says so.
struct HeldPreparation {
    // Stands in for the preparation's result. `Queue` hands out its future, and a promise gives
    // its future once, so each held edit needs a HeldPreparation of its own.
    std::promise<std::shared_ptr<LiveEdits::MeshData>> done;
    // Puts the edit straight into `pending`, past the server and the step that would start a real
    // preparation, so the edit stays unready until the test sets `done`. `client` decides which
    // connection the answer goes to.
    void Queue(LiveEdits& edits, int32_t client, const json& message) {
        LiveEdits::PendingEdit edit;
        edit.message = message;
        edit.client = client;
        edit.mesh_future = done.get_future();
        edit.taken_at = std::chrono::steady_clock::now();
        edits.pending.push_back(std::move(edit));
    }
};

// The ping comes after two edits in the same frame and so reports on them: `ms` and `latency_ms`
// are there, `pending` isn't. Its counters keep pings apart from edits, hence 2 edits and 1 ping
// out of three messages.
TEST(LiveEdits, TwoMaterialsAndAPingAreAnsweredInOrder) {
    LiveEditRig rig;
    // An object has to use Bark. A material that no object uses is answered with an error instead,
    // as a case further down shows.
    rig.Shown("Log", MakeBoxMesh(glm::vec3(1.0f), 1.0f), rig.NamedMaterial("Bark"));
    const std::vector<json> answers = rig.Frame({{{"op", "material"}, {"name", "Bark"}, {"roughness", 0.9}, {"seq", 1}},
                                                {{"op", "material"}, {"name", "Bark"}, {"metallic", 1}, {"seq", 2}},
                                                {{"op", "ping"}, {"seq", 3}}});
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0]["seq"], 1);
    EXPECT_EQ(answers[1]["seq"], 2);
    const json& ping = answers[2];
    EXPECT_EQ(ping["what"], "ping");
    EXPECT_EQ(ping["ok"], true);
    EXPECT_TRUE(ping["ms"].is_number_float());
    EXPECT_TRUE(ping["latency_ms"].is_number_float());
    EXPECT_FALSE(ping.contains("pending"));
    EXPECT_EQ(ping["stats"]["edits"], 2);
    EXPECT_EQ(ping["stats"]["pings"], 1);
    EXPECT_EQ(ping["stats"]["materials"], 2);
    EXPECT_EQ(rig.edits.edits, 2);
}

// With no edit before it there is nothing to time, so the answer carries `pending` in place of
// `ms`, and `last_ms` keeps its 0. The sender's `note` comes back within `stats`.
TEST(LiveEdits, ALonePingIsAnsweredAtOnce) {
    LiveEditRig rig;
    const std::vector<json> answers = rig.Frame({{{"op", "ping"}, {"seq", 1}, {"note", "hello"}}});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["pending"], 0);
    EXPECT_EQ(answers[0]["ok"], true);
    EXPECT_FALSE(answers[0].contains("ms"));
    EXPECT_EQ(answers[0]["stats"]["note"], "hello");
    EXPECT_EQ(rig.edits.edits, 0);
    EXPECT_EQ(rig.edits.pings, 1);
    EXPECT_EQ(rig.edits.last_ms, 0.0);
}

// Order matters more than readiness: the delete needs no preparation, yet it stays queued behind
// the mesh edit. If it overtook, an edit could act on objects that an earlier one was still to
// change.
TEST(LiveEdits, AnEditWaitsForTheOneBeforeItsPreparation) {
    LiveEditRig rig;
    rig.Box("Crate", {0, 0, 0});
    HeldPreparation mesh;
    mesh.Queue(rig.edits, 1, {{"op", "mesh"}, {"seq", 1}});
    // The first frame takes the delete into `pending` and the second one brings nothing new.
    // Neither answers, and both edits are still held.
    EXPECT_TRUE(rig.Frame({{{"op", "delete"}, {"objects", {"Crate"}}, {"seq", 2}}}).empty());
    EXPECT_TRUE(rig.Frame().empty());
    EXPECT_EQ(rig.edits.pending.size(), 2u);
    // A preparation reports failure through the text in `error`, not through an exception. The
    // text here is the test's own and has to reach the sender word for word.
    auto failed = std::make_shared<LiveEdits::MeshData>();
    failed->error = "the mesh's arrays are short (0 of 84 bytes)";
    mesh.done.set_value(failed);
    // One frame is enough for both once the future is ready: the failed edit is answered with its
    // error, and its failure doesn't hold back the delete behind it.
    const std::vector<json> answers = rig.Frame();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0]["seq"], 1);
    EXPECT_EQ(answers[0]["error"], "the mesh's arrays are short (0 of 84 bytes)");
    EXPECT_EQ(answers[1]["seq"], 2);
    EXPECT_EQ(answers[1]["changed"], 1);
    EXPECT_EQ(rig.scene.FindEntity("Crate"), entt::null);
}

// Each edit gets one ack and counts as one edit, whether it did anything or not. An unknown op, or
// a camera edit with nothing to move, is still answered with ok.
TEST(LiveEdits, OpsWithoutAnEffectOfTheirOwnAreAnswered) {
    const struct {
        const char* what;
        json edit;
        bool withCamera;
        bool ok;
        const char* error;
        // Two separate counts for an edit that isn't ok: `failed` for one that couldn't be carried
        // out as written, `fallbacks` for a well-formed one that found no object to act on, such
        // as the material Gold.
        int failed, fallbacks;
    } cases[] = {
        {"an unknown op", {{"op", "foo"}}, false, true, "", 0, 0},
        {"a camera without a camera to move", {{"op", "camera"}, {"fov", 1.0}}, false, true, "", 0, 0},
        {"a camera", {{"op", "camera"}, {"fov", 1.0}}, true, true, "", 0, 0},
        {"a material nobody uses", {{"op", "material"}, {"name", "Gold"}}, false, false,
         "no object in the game uses material Gold", 0, 1},
        {"a material without a name", {{"op", "material"}}, false, false, "no material named", 1, 0},
        {"a key of the wrong type", {{"op", "material"}, {"name", 4}}, false, false,
         "a key has the wrong type: name", 1, 0},
        {"objects without a blob", {{"op", "objects"}, {"objects", {"Crate"}}}, false, false, "the .glb couldn't be read", 1, 0},
        {"a mesh nothing prepared", {{"op", "mesh"}, {"objects", {"Crate"}}}, false, false,
         "the mesh's arrays are short (0 of 0 bytes)", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LiveEditRig rig;
        json cameraSeen;
        // Left unset in the other cases, so the plain camera case also shows that an empty
        // callback isn't called. The lambda holds a reference to `cameraSeen`, which is declared
        // in the same iteration.
        if (c.withCamera) rig.context.apply_camera = [&](const json& m) { cameraSeen = m; };
        json edit = c.edit;
        edit["seq"] = 9;
        // Queued as the protocol would (an unknown op never comes over the wire as an edit).
        rig.server.edits.push_back({edit, nullptr, rig.server.clients[0].id});
        // A frame may pass without an answer while a preparation is under way, so the count of
        // frames is left open here.
        const std::vector<json> answers = rig.FrameUntilAnswered({});
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0]["op"], "ack");
        EXPECT_EQ(answers[0]["what"], c.edit["op"]);
        EXPECT_EQ(answers[0]["ok"], c.ok);
        // An absent `error` reads as "", which lets one comparison serve both the ok and the
        // failing cases.
        EXPECT_EQ(answers[0].value("error", ""), c.error);
        EXPECT_EQ(rig.edits.edits, 1);
        EXPECT_EQ(rig.edits.failed, c.failed);
        EXPECT_EQ(rig.edits.fallbacks, c.fallbacks);
        if (c.withCamera) {
            EXPECT_EQ(cameraSeen["fov"], 1.0);
        }
    }
}

TEST(LiveEdits, ALevelStartWaitsForThePreparationAndDropsTheEdit) {
    LiveEditRig rig;
    HeldPreparation mesh;
    mesh.Queue(rig.edits, 1, {{"op", "mesh"}, {"seq", 1}});
    rig.edits.stale_stand_ins.insert("Cell_0_0");
    // DropPending blocks this thread until the future is ready, so the value has to come from
    // another thread. Set after the call on this one, it would never be reached.
    std::thread finisher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        mesh.done.set_value(std::make_shared<LiveEdits::MeshData>());
    });
    rig.edits.DropPending();
    // Joined before the checks: the thread uses `mesh` by reference, and destroying a thread that
    // is still joinable ends the program.
    finisher.join();
    EXPECT_TRUE(rig.edits.pending.empty());
    EXPECT_TRUE(rig.edits.stale_stand_ins.empty());
    EXPECT_TRUE(rig.Frame().empty()) << "the dropped edit is never answered";
    // A dropped edit isn't counted either; the counter moves for edits that were carried through
    // to an answer.
    EXPECT_EQ(rig.edits.edits, 0);
}

// A rig with a navigation mesh built over a floor. The rebuild callback is replaced by one that
// notes the box it was given, so the tests see when and where a rebuild was asked for without
// running one.
struct NavigatedRig : LiveEditRig {
    NavigatedRig() {
        test::AddBoxEntity(scene, "Floor", {0, -0.1f, 0}, {10, 0.1f, 10}, BodyMotion::Static);
        // Comes before the build, so that the floor is where its transform puts it when the
        // navigation reads the scene.
        scene.UpdateWorldTransforms();
        ::testing::internal::CaptureStderr();
        navigation.Build(scene, nullptr, nullptr, {});
        ::testing::internal::GetCapturedStderr();
        // Captures `this`, so a NavigatedRig has to stay where it was constructed; a copy's
        // callback would write into the first one's list.
        context.rebuild_nav_area = [this](const glm::vec3& lo, const glm::vec3& hi) { rebuilt.push_back({lo, hi}); };
    }
    std::vector<std::pair<glm::vec3, glm::vec3>> rebuilt;
};

// Time is counted from the frame that brought the edit: two more frames of 0.2 s make 0.4 s, still
// short of half a second, and the third makes 0.6 s and rebuilds.
TEST(LiveEdits, TheNavigationIsRebuiltOnceHalfASecondAfterTheLastEdit) {
    NavigatedRig rig;
    ASSERT_TRUE(rig.navigation.IsReady());
    rig.Box("Wall", {3, 1, 0});
    rig.scene.UpdateWorldTransforms();
    rig.physics.BuildLevel(rig.scene);
    rig.Frame({{{"op", "delete"}, {"objects", {"Wall"}}}}, 0.2f);
    ASSERT_TRUE(rig.edits.nav_out_of_date);
    rig.Frame({}, 0.2f);
    rig.Frame({}, 0.2f);
    EXPECT_TRUE(rig.rebuilt.empty()) << "0.4 s without an edit";
    rig.Frame({}, 0.2f);
    ASSERT_EQ(rig.rebuilt.size(), 1u);
    // The wall spans x from 2.5 to 3.5 and the area is grown by 1 on each side, so it runs from
    // 1.5 to 4.5.
    EXPECT_NEAR(rig.rebuilt[0].first.x, 2.5f - 1.0f, 1e-3f);
    EXPECT_NEAR(rig.rebuilt[0].second.x, 3.5f + 1.0f, 1e-3f);
    EXPECT_EQ(rig.edits.nav_rebuilds, 1);
    EXPECT_FALSE(rig.edits.nav_out_of_date);
    // Empty is written as a minimum above the maximum, so the next edit's bounds can be merged in
    // without a leftover of this one.
    EXPECT_GT(rig.edits.nav_min.x, rig.edits.nav_max.x) << "the box is empty again";
}

// This rig has built no navigation. Once the wait is over, the flag and the box are still cleared,
// so they don't linger to be acted on later, but the callback isn't called and no rebuild is
// counted.
TEST(LiveEdits, WithoutANavigationMeshTheDirtyBoxIsDropped) {
    LiveEditRig rig;
    bool called = false;
    rig.context.rebuild_nav_area = [&](const glm::vec3&, const glm::vec3&) { called = true; };
    rig.edits.nav_out_of_date = true;
    rig.edits.nav_min = glm::vec3(0.0f);
    rig.edits.nav_max = glm::vec3(1.0f);
    // Three frames of 0.2 s make 0.6 s, past the half second after which a rebuild falls due.
    for (int i = 0; i < 3; ++i) rig.Frame({}, 0.2f);
    EXPECT_FALSE(called);
    EXPECT_FALSE(rig.edits.nav_out_of_date);
    EXPECT_EQ(rig.edits.nav_rebuilds, 0);
    EXPECT_GT(rig.edits.nav_min.x, rig.edits.nav_max.x);
}

// The lookup of many names in one walk finds each name's objects as the lookup of that name does.
TEST(LiveEdits, LookingUpManyNamesAtOnceFindsWhatEachLookupFinds) {
    LiveEditRig rig;
    const entt::entity rock = rig.scene.CreateEntity("Rock");
    const entt::entity tree = rig.scene.CreateEntity("Tree");
    rig.scene.registry.emplace<StandIn>(rig.scene.CreateEntity("Rock"));
    const entt::entity rock2 = rig.scene.CreateEntity("Rock");
    rig.scene.CreateEntity("Bush");
    // Deliberately in another order than the scene's, with a null entity in it that both lookups
    // have to pass over.
    const LiveEdits::EntityList within{rock2, tree, entt::null, rock};
    const std::set<std::string> names{"Rock", "Tree", "Cloud"};
    // A null list means the whole scene. The cast is needed because both elements of the braced
    // list must have one type, and a bare nullptr has its own.
    for (const LiveEdits::EntityList* list : {static_cast<const LiveEdits::EntityList*>(nullptr), &within}) {
        SCOPED_TRACE(list ? "within a list" : "the whole scene");
        const LiveEdits::ObjectsByName found = LiveEdits::FindObjectsOfNames(rig.context, names, list);
        EXPECT_EQ(found.size(), 2u);  // no Cloud, and Bush wasn't asked for
        for (const std::string& name : names) {
            const auto it = found.find(name);
            // A name without objects has no entry in the map, while the single lookup gives an
            // empty list; the two are treated as equal here. Vectors compare element by element,
            // so the order has to agree as well.
            EXPECT_EQ(it == found.end() ? std::vector<entt::entity>{} : it->second,
                      LiveEdits::FindObjects(rig.context, name, list)) << name;
        }
    }
    EXPECT_EQ(LiveEdits::FindObjectsOfNames(rig.context, names).at("Rock"), (std::vector<entt::entity>{rock2, rock}));
}

TEST(LiveEdits, LookupsSkipStandInsAndWalkTheNamesFromTheLast) {
    LiveEditRig rig;
    const entt::entity first = rig.scene.CreateEntity("Rock");
    const entt::entity far = rig.scene.CreateEntity("Rock");
    rig.scene.registry.emplace<StandIn>(far);
    const entt::entity second = rig.scene.CreateEntity("Rock");
    EXPECT_EQ(LiveEdits::FindObjects(rig.context, "Rock"), (std::vector<entt::entity>{second, first}));
    const LiveEdits::EntityList within{far, first, entt::null};
    EXPECT_EQ(LiveEdits::FindObjects(rig.context, "Rock", &within), (std::vector<entt::entity>{first}));
    // An entry may be a text or an object with a `name`; the number 3 and the object with just an
    // `id` are skipped, not refused, so A and B remain.
    EXPECT_EQ(LiveEdits::ObjectNames(json{{"objects", {"A", {{"name", "B"}}, 3, {{"id", 1}}}}}, "objects"),
              (std::vector<std::string>{"A", "B"}));
    // A single text isn't taken as a list of one: anything but an array yields no names.
    EXPECT_TRUE(LiveEdits::ObjectNames(json{{"objects", "A"}}, "objects").empty());
    EXPECT_EQ(NameOf(rig.scene, first), "Rock");
    EXPECT_EQ(NameOf(rig.scene, entt::null), "");
}

} // namespace
} // namespace kx
