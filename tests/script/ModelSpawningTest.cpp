// Models spawned into a running level: at once and in the background, through the cache of the
// last prepared models, marked for replication, copied for network peers (whose paths stay in
// the game's folders), and the templates, layers and cells other systems spawn.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ScriptTestHost.h"
#include "scene/components/Transform.h"
#include "scene/components/World.h"
#include "physics/PhysicsWorld.h"
#include "render_data/RenderFlags.h"
#include "scene/Gltf.h"
#include "scene/Loader.h"
#include "script/AsyncLoads.h"

using namespace kx;
using scripttest::FreshFolder;
using scripttest::Host;
using scripttest::WriteFile;

namespace fs = std::filesystem;

namespace {

// A barrel with a scripted body and a hoop one metre above it.
constexpr const char* kBarrel = R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
  "nodes": [{"name": "Body", "children": [1],
             "extras": {"kx_script": "function on_start(self) _G.bodies = (_G.bodies or 0) + 1 end"}},
            {"name": "Hoop", "translation": [0, 1, 0]}]})";

// Each test gets its own level folder holding barrel.gltf. The folder member is initialised before
// the constructor body runs, so the file can be written and the level path set before Start brings
// the scripts up.
struct ModelLevel : Host {
    fs::path folder = FreshFolder();
    ModelLevel() {
        WriteFile(folder / "barrel.gltf", kBarrel);
        // No level.glb is written here. The path gives the level a folder, and the tests rely on
        // short names such as 'barrel.gltf' being found next to it.
        context.level_path = (folder / "level.glb").string();
        Start();
    }
    // Counts exact name matches over all named entities, so a result of 0 after a failed spawn
    // shows that no root of that name was left in the scene.
    size_t Named(const std::string& name) {
        size_t n = 0;
        for (entt::entity e : scene.registry.view<NameComponent>())
            if (scene.registry.get<NameComponent>(e).name == name) ++n;
        return n;
    }
    // Reads a Lua global as an entity, to compare what a script received with what the registry
    // holds. The value pushed by lua_getglobal is popped again, so repeated calls leave the Lua
    // stack level.
    entt::entity Global(const char* name) {
        entt::entity e = entt::null;
        lua_getglobal(L(), name);
        ScriptSystem::Impl::ToEntity(L(), -1, e);
        lua_pop(L(), 1);
        return e;
    }
    // Waits (with a generous deadline) until every pending background read has ended.
    void WaitForReads() {
        // The wait only lets the reads end; their results are handed to scripts by the next
        // scripts.Update. A timed-out ASSERT leaves this helper but not the test that called it.
        for (const auto& request : impl().pending_loads)
            ASSERT_EQ(request->result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
};

// Moves the file's write time two seconds past its own earlier value and leaves the content alone.
// The time is then the only sign of change, and the step is big enough for file systems that store
// coarse times.
void Touch(const fs::path& file) {
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(2));
}

} // namespace

// Checks the result of a synchronous spawn right after the call returns. No Update runs in this
// test, so the root, its children and the body's on_start must all be done inside spawn_model.
TEST(ModelSpawning, SpawnModelBuildsTheFileUnderARootNamedAfterIt) {
    ModelLevel level;
    ASSERT_EQ(level.Run("b = spawn_model('barrel.gltf', vec3(1, 2, 0), 90)"), "");
    EXPECT_EQ(level.Eval("b"), "Entity(barrel)");
    EXPECT_EQ(level.Eval("b.position"), "vec3(1.000, 2.000, 0.000)");
    EXPECT_EQ(level.Eval("bodies"), "1");
    // A heading of 90 degrees turns the forward direction to negative x. The comparison stops at
    // -0.99 because the rotated vector carries rounding.
    EXPECT_EQ(level.Eval("b.forward.x < -0.99"), "true");
    const entt::entity root = level.Global("b");
    entt::entity body = level.scene.FindEntity("Body");
    ASSERT_NE(body, entt::null);
    // The file's top node hangs below the new root instead of becoming the root itself, so moving
    // or scaling the root carries the whole model.
    EXPECT_EQ(level.scene.registry.get<Parent>(body).parent, root);
    EXPECT_FALSE(level.scene.registry.all_of<Replicated>(root));

    // An absolute path is read where it points; a missing file leaves nothing behind.
    ASSERT_EQ(level.Run("c = spawn_model('" + (level.folder / "barrel.gltf").string() + "')"), "");
    EXPECT_EQ(level.Eval("c"), "Entity(barrel)");
    EXPECT_EQ(level.Eval("spawn_model('missing.glb')"), "nil");
    // The root takes its name from the file, so one left over from the failed spawn would be
    // called "missing".
    EXPECT_EQ(level.Named("missing"), 0u);
    // A path of the wrong type raises a script error, whereas a missing file is an ordinary nil
    // answer that the script can test for.
    EXPECT_NE(level.Run("spawn_model(3)"), "");
}

TEST(ModelSpawning, ReplicationKeysCarryThePathAndTheScaleUnlessItIsOne) {
    // The key is "model:" and the path as the script wrote it, followed by a bar and the scale
    // with six decimals when the scale isn't 1. Peers get the held scale: 100 becomes 20.000000
    // and 0 becomes 0.050000.
    struct Case {
        const char* options;
        const char* key;    // "" : not replicated
        float scale;
    };
    const Case cases[] = {
        {"true", "model:barrel.gltf", 1.0f},
        {"{replicate = true, scale = 2}", "model:barrel.gltf|2.000000", 2.0f},
        {"{replicate = true, scale = 100}", "model:barrel.gltf|20.000000", 20.0f},
        {"{replicate = true, scale = 0}", "model:barrel.gltf|0.050000", 0.05f},
        {"{scale = 3}", "", 3.0f},
        {"'yes'", "", 1.0f},
    };
    ModelLevel level;
    for (const Case& c : cases) {
        // The options are the fourth argument, so position and heading are passed as nil. An
        // option value such as 'yes', neither true nor a table, is passed over without an error.
        ASSERT_EQ(level.Run(std::string("m = spawn_model('barrel.gltf', nil, nil, ") + c.options + ")"), "") << c.options;
        const entt::entity root = level.Global("m");
        ASSERT_NE(root, entt::null) << c.options;
        EXPECT_EQ(level.scene.registry.get<Transform>(root).scale, glm::vec3(c.scale)) << c.options;
        const Replicated* record = level.scene.registry.try_get<Replicated>(root);
        // An empty key marks the cases that must carry no Replicated component at all; the record
        // checks below would have nothing to read there.
        if (!*c.key) {
            EXPECT_EQ(record, nullptr) << c.options;
            continue;
        }
        ASSERT_NE(record, nullptr) << c.options;
        EXPECT_EQ(record->source, c.key);
        EXPECT_FALSE(record->part);
        // The barrel has two nodes, Body and its child Hoop, yet the root lists one part. That
        // part is flagged as such and has no source of its own, as the root's key already
        // describes the model.
        ASSERT_EQ(record->parts.size(), 1u);
        const Replicated* part = level.scene.registry.try_get<Replicated>(record->parts[0]);
        ASSERT_NE(part, nullptr);
        EXPECT_TRUE(part->part);
        EXPECT_TRUE(part->source.empty());
    }
}

TEST(ModelSpawning, TheCacheKeepsTheFourLatestWhileTheirFilesAreUnchanged) {
    ModelLevel level;
    ScriptSystem::Impl& host = level.impl();
    // The order checks below compare the whole list, so it has to start empty.
    host.recent_models.clear();
    std::vector<std::string> files;
    for (const char* name : {"A", "B", "C", "D", "E"}) {
        files.push_back((level.folder / (std::string(name) + ".gltf")).string());
        WriteFile(files.back(), kBarrel);
    }
    std::vector<std::shared_ptr<PreparedGltf>> models;
    // These models are empty objects, as the cache checks compare pointers and never look inside.
    // The files exist on disk because the cache examines them when it stores and finds entries.
    for (int i = 0; i < 5; ++i) models.push_back(std::make_shared<PreparedGltf>());
    // Writes the cache as the file stems from front to back, most recently used first, so "DCBA"
    // means that D was the last one touched.
    const auto order = [&] {
        std::string text;
        for (const RecentModel& entry : host.recent_models) text += fs::path(entry.path).stem().string();
        return text;
    };
    for (int i = 0; i < 4; ++i) host.RememberModel(files[i], models[i]);
    EXPECT_EQ(order(), "DCBA");
    // A hit also moves its entry to the front: finding A turns DCBA into ADCB. That is why B, and
    // not the older A, falls out when E arrives as the fifth entry.
    EXPECT_EQ(host.FindPreparedModel(files[0]), models[0]);
    EXPECT_EQ(order(), "ADCB");
    host.RememberModel(files[4], models[4]);
    EXPECT_EQ(order(), "EADC");
    EXPECT_EQ(host.FindPreparedModel(files[1]), nullptr);

    // A file that changed, or went, is read again; one that can't be examined is never kept.
    Touch(files[3]);
    // A lookup that finds a changed write time answers nothing and also drops the stale entry, so
    // EADC becomes EAC.
    EXPECT_EQ(host.FindPreparedModel(files[3]), nullptr);
    EXPECT_EQ(order(), "EAC");
    fs::remove(files[2]);
    EXPECT_EQ(host.FindPreparedModel(files[2]), nullptr);
    // C's file is gone, so there is no write time to store and the model isn't kept. The null
    // model after it is ignored too: A keeps both its entry and its place behind E.
    host.RememberModel(files[2], models[2]);
    host.RememberModel(files[0], nullptr);
    EXPECT_EQ(order(), "EA");
    // Two texts for one file are two entries.
    host.RememberModel(level.folder.string() + "/./A.gltf", models[1]);
    // Entries are matched by the text of the path, without resolving "/./", so the list now holds
    // E, A and the second spelling of A.
    EXPECT_EQ(host.recent_models.size(), 3u);

    // Spawning a file twice prepares it once; a touched file is prepared again.
    host.recent_models.clear();
    ASSERT_EQ(level.Run("spawn_model('barrel.gltf') spawn_model('barrel.gltf')"), "");
    ASSERT_EQ(host.recent_models.size(), 1u);
    const std::shared_ptr<PreparedGltf> first = host.recent_models.front().model;
    EXPECT_EQ(first.use_count(), 2);  // the cache and this copy: the second spawn reused it
    Touch(level.folder / "barrel.gltf");
    ASSERT_EQ(level.Run("spawn_model('barrel.gltf')"), "");
    // The local pointer keeps the earlier model alive, so a newly prepared one can't land at the
    // same address and the pointer comparison is reliable.
    EXPECT_NE(host.recent_models.front().model, first);
}

TEST(ModelSpawning, BackgroundSpawnsFinishInALaterUpdateInRequestOrder) {
    ModelLevel level;
    // Four requests in one run: the callback is taken as the fourth argument when there are no
    // options and as the fifth when there are, even if the options are nil. One file is missing
    // and one callback raises, to show that neither stops the others.
    ASSERT_EQ(level.Run("done = {}\n"
                        "spawn_model_async('barrel.gltf', vec3(0, 0, 1), nil, {scale = 2, replicate = true},\n"
                        "                  function(e) first = e done[#done + 1] = 'first ' .. tostring(e) end)\n"
                        "spawn_model_async('missing.glb', nil, nil, function(e) done[#done + 1] = 'second ' .. tostring(e) end)\n"
                        "spawn_model_async('barrel.gltf', nil, nil, nil, function() error('boom') end)\n"
                        "preload_model('nothing.glb')"),
              "");
    // This holds however fast the reads finish, because callbacks and the building of entities
    // wait for an Update.
    EXPECT_EQ(level.Eval("#done"), "0");
    EXPECT_EQ(level.Eval("bodies"), "nil");
    // With every read ended beforehand, a single Update has to deliver all the results, in the
    // order of the requests.
    level.WaitForReads();
    testing::internal::CaptureStderr();
    level.scripts.Update(0.016f);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(level.Eval("done[1]"), "first Entity(barrel)");
    EXPECT_EQ(level.Eval("done[2]"), "second nil");
    // The first and third requests each built a barrel whose on_start ran. The error in the third
    // one's callback doesn't undo its spawn.
    EXPECT_EQ(level.Eval("bodies"), "2");
    EXPECT_NE(log.find("[Quillmoor] warn  spawn_model_async: couldn't read missing.glb"), std::string::npos) << log;
    EXPECT_NE(log.find("[Quillmoor] warn  preload_model: couldn't read nothing.glb"), std::string::npos) << log;
    EXPECT_NE(log.find("Script spawn_model_async: "), std::string::npos) << log;
    EXPECT_NE(log.find("boom"), std::string::npos) << log;
    EXPECT_TRUE(level.impl().pending_loads.empty());
    const entt::entity first = level.Global("first");
    ASSERT_NE(first, entt::null);
    const Replicated* record = level.scene.registry.try_get<Replicated>(first);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->source, "model:barrel.gltf|2.000000");

    // A model the cache holds still waits for the next update; a preload of it asks nothing.
    ASSERT_EQ(level.Run("preload_model('barrel.gltf') spawn_model_async('barrel.gltf', nil, nil, function() cached = true end)"),
              "");
    // The one pending entry belongs to the spawn, since the preload found its model in the cache.
    // No wait for reads is needed before the next Update.
    EXPECT_EQ(level.impl().pending_loads.size(), 1u);
    EXPECT_EQ(level.Eval("cached"), "nil");
    level.scripts.Update(0.016f);
    EXPECT_EQ(level.Eval("cached"), "true");
}

TEST(ModelSpawning, APreloadFillsTheCacheAndAStopDropsWhatIsPending) {
    ModelLevel level;
    // An entry found later can then only come from the preload itself.
    level.impl().recent_models.clear();
    ASSERT_EQ(level.Run("preload_model('barrel.gltf')"), "");
    level.WaitForReads();
    level.scripts.Update(0.016f);
    ASSERT_EQ(level.impl().recent_models.size(), 1u);
    // The script gave a relative name, but the cache stores the resolved path. A later lookup has
    // to use that same text to hit.
    EXPECT_EQ(level.impl().recent_models.front().path, (level.folder / "barrel.gltf").string());

    // A level stop lets the pending requests go: their callbacks never run, in this level or the next.
    level.impl().recent_models.clear();
    ASSERT_EQ(level.Run("spawn_model_async('barrel.gltf', nil, nil, function() _G.late = true end)"), "");
    level.scripts.Stop();
    EXPECT_TRUE(level.impl().pending_loads.empty());
    level.Start();
    // Several updates of the restarted level give a leftover request more than one chance to show
    // itself.
    for (int i = 0; i < 3; ++i) level.scripts.Update(0.016f);
    EXPECT_EQ(level.Eval("late"), "nil");
}

// Opening a pipe for reading normally blocks until a writer comes, and none does here. The reader
// has to turn it away by its kind; otherwise WaitForReads would run into its 60 second deadline.
TEST(ModelSpawning, AReadOfAPipeEndsAtOnceWithNothing) {
    ModelLevel level;
    const fs::path fifo = level.folder / "pipe.glb";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(level.Run("spawn_model_async('pipe.glb', nil, nil, function(e) piped = tostring(e) end)"), "");
    level.WaitForReads();
    testing::internal::CaptureStderr();
    level.scripts.Update(0.016f);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(level.Eval("piped"), "nil");
    EXPECT_NE(log.find("spawn_model_async: couldn't read pipe.glb"), std::string::npos) << log;
    // The synchronous spawn refuses it the same way.
    EXPECT_EQ(level.Eval("spawn_model('pipe.glb')"), "nil");
}

TEST(ModelSpawning, PeersSpawnOnlyFilesOfTheGamesFoldersAtAHeldScale) {
    ModelLevel level;
    // The outside folder is a sibling whose name begins with the level folder's full name. A check
    // that merely compared the start of the path text would take it for a folder inside the level.
    const fs::path outside = level.folder.parent_path() / (level.folder.filename().string() + "-elsewhere");
    fs::remove_all(outside);
    coretest::RemoveWhenTestPasses(outside);
    WriteFile(outside / "secret.gltf", kBarrel);
    // The link itself lies in the level folder and only its target is outside, so the path has to
    // be resolved before it is judged.
    fs::create_symlink(outside / "secret.gltf", level.folder / "link.gltf");
    ASSERT_EQ(mkfifo((level.folder / "pipe.gltf").c_str(), 0600), 0);
    // The folder must exist, so that "sub/../barrel.gltf" names a real file and is refused for its
    // form, and so that "sub" is refused as a folder and not as a missing name.
    fs::create_directories(level.folder / "sub");
    struct Case {
        std::string source;
        bool spawned;
        float scale;
    };
    // The text after the bar is the scale. Finite values are held between 0.05 and 20, so 100
    // gives 20 and 0 gives 0.05, while nan and inf fall back to 1. The rows after those must spawn
    // nothing.
    const Case cases[] = {
        {"barrel.gltf", true, 1.0f},
        {"barrel.gltf|100", true, 20.0f},
        {"barrel.gltf|0", true, 0.05f},
        {"barrel.gltf|nan", true, 1.0f},
        {"barrel.gltf|inf", true, 1.0f},
        {"sub/../barrel.gltf", false, 0.0f},
        {"../" + outside.filename().string() + "/secret.gltf", false, 0.0f},
        {(outside / "secret.gltf").string(), false, 0.0f},
        {"engine:../../secret.gltf", false, 0.0f},
        {"link.gltf", false, 0.0f},
        {"pipe.gltf", false, 0.0f},
        {"sub", false, 0.0f},
        {"", false, 0.0f},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        const entt::entity root =
            level.scripts.SpawnReplicatedModel(c.source, glm::vec3(1.0f, 0.0f, 0.0f), glm::quat(1, 0, 0, 0), nullptr);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(root != entt::null, c.spawned) << c.source;
        if (root == entt::null) {
            // A refusal answers null and also says so in the log, so a model missing on a peer can
            // be traced to its source text.
            EXPECT_NE(log.find("nothing spawned"), std::string::npos) << c.source << log;
            continue;
        }
        EXPECT_EQ(level.scene.registry.get<Transform>(root).scale, glm::vec3(c.scale)) << c.source;
    }
    // A network copy starts no scripts.
    EXPECT_EQ(level.Eval("bodies"), "nil");
    // This host wasn't started, and the call has to answer null there instead of building into it.
    Host idle;
    EXPECT_EQ(idle.scripts.SpawnReplicatedModel("barrel.gltf", glm::vec3(0.0f), glm::quat(1, 0, 0, 0), nullptr),
              entt::entity{entt::null});
}

TEST(ModelSpawning, TemplatesLayersAndCellsSpawnForTheOtherSystems) {
    ModelLevel level;
    Scene& scene = level.scene;
    const entt::entity crate = scene.CreateEntity("Crate");
    const glm::quat turn = glm::angleAxis(1.0f, glm::vec3(0.0f, 1.0f, 0.0f));
    // The template is an ordinary entity found by its name in the scene. The copy is a new entity
    // with the given position and rotation, compared exactly because neither is recomputed on the
    // way.
    const entt::entity copy = level.scripts.SpawnTemplate("Crate", glm::vec3(1.0f, 2.0f, 3.0f), turn);
    ASSERT_NE(copy, entt::null);
    EXPECT_NE(copy, crate);
    EXPECT_EQ(scene.registry.get<Transform>(copy).position, glm::vec3(1.0f, 2.0f, 3.0f));
    EXPECT_EQ(scene.registry.get<Transform>(copy).rotation, turn);
    EXPECT_EQ(level.scripts.SpawnTemplate("Nobody", glm::vec3(0.0f), turn), entt::entity{entt::null});

    const std::shared_ptr<PreparedGltf> model = PrepareGltf((level.folder / "barrel.gltf").string());
    ASSERT_NE(model, nullptr);
    const entt::entity cell = level.scripts.InstantiateCell(model, "cell_0_0", true);
    ASSERT_NE(cell, entt::null);
    EXPECT_TRUE(scene.registry.all_of<StreamCellRoot>(cell));
    EXPECT_EQ(scene.last_spawn_root, cell);
    // The count matches the file's two nodes, Body and Hoop; the root is recorded separately in
    // last_spawn_root.
    EXPECT_EQ(scene.last_spawn_entities.size(), 2u);
    EXPECT_EQ(level.Eval("bodies"), "1");
    // A layer none of the nodes is in builds nothing, and no root is left.
    EXPECT_EQ(level.scripts.InstantiateLayer(model, "night", "Night"), entt::entity{entt::null});
    EXPECT_EQ(level.Named("Night"), 0u);
    // The filter has to be empty again even after a layer that built nothing, so that it can't
    // narrow a later spawn.
    EXPECT_TRUE(LayerFilter.empty());
}

// A cell of three static grounds, each a body of its own triangles (its shapes built side by
// side before the bodies are made): every ground gets its body and stops a ray, and a second
// spawn of the same file gets bodies of its own.
TEST(ModelSpawning, EveryBodyOfASpawnIsMadeFromItsOwnShape) {
    GlRendererActive = false;  // the meshes without OpenGL
    ModelLevel level;
    PhysicsWorld physics;
    physics.BuildLevel(level.scene);
    level.context.physics = &physics;
    const float quad[12] = {-1, 0, -1, 1, 0, -1, 1, 0, 1, -1, 0, 1};
    // Two triangles over the four corners, wound so that their normals point up: for corners 0, 2,
    // 1 the cross product of the edges is (0, 4, 0). The rays below come from above and meet the
    // front side.
    const uint32_t corners[6] = {0, 2, 1, 0, 3, 2};
    // The data holds zero bytes, so the length comes from sizeof and not from a terminator: 12
    // floats make 48 bytes and 6 indices 24, the 72 bytes and the offset of 48 that the glTF
    // names.
    std::string bin(reinterpret_cast<const char*>(quad), sizeof quad);
    bin.append(reinterpret_cast<const char*>(corners), sizeof corners);
    WriteFile(level.folder / "grounds.bin", bin);
    // All three nodes share one mesh, so only their translation and scale tell the grounds apart.
    // A body made from a neighbour's shape would show as a wrong height or width.
    WriteFile(level.folder / "grounds.gltf", R"({"asset": {"version": "2.0"}, "scene": 0,
      "scenes": [{"nodes": [0, 1, 2]}],
      "buffers": [{"uri": "grounds.bin", "byteLength": 72}],
      "bufferViews": [{"buffer": 0, "byteLength": 48}, {"buffer": 0, "byteOffset": 48, "byteLength": 24}],
      "accessors": [{"bufferView": 0, "componentType": 5126, "count": 4, "type": "VEC3",
                     "min": [-1, 0, -1], "max": [1, 0, 1]},
                    {"bufferView": 1, "componentType": 5125, "count": 6, "type": "SCALAR"}],
      "meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "indices": 1}]}],
      "nodes": [{"name": "Ground A", "mesh": 0, "translation": [0, 0, 0], "extras": {"kx_body": "static"}},
                {"name": "Ground B", "mesh": 0, "translation": [10, 1, 0], "extras": {"kx_body": "static"}},
                {"name": "Ground C", "mesh": 0, "translation": [20, 2, 0], "scale": [3, 1, 3],
                 "extras": {"kx_body": "static"}}]})");
    const std::shared_ptr<PreparedGltf> model = PrepareGltf((level.folder / "grounds.gltf").string());
    ASSERT_NE(model, nullptr);
    for (const char* cell : {"cell_0_0", "cell_1_0"}) {
        SCOPED_TRACE(cell);
        // Bodies of the first cell stay in the world while the second spawns, so the count is
        // taken relative to the start of each round.
        const size_t before = physics.BodyCount();
        ASSERT_NE(level.scripts.InstantiateCell(model, cell, true), entt::null);
        EXPECT_EQ(physics.BodyCount(), before + 3);
    }
    // C's quad reaches 1 metre from its centre and is scaled by 3, so it spans x from 17 to 23.
    // The ray at 22.5 hits it only if the scale went into the shape; unscaled it would end at 21.
    const struct {
        float x, height;
    } grounds[] = {{0.0f, 0.0f}, {10.0f, 1.0f}, {22.5f, 2.0f}};  // C is three times as wide
    for (const auto& g : grounds) {
        SCOPED_TRACE(g.x);
        const auto hit = physics.RayCast(glm::vec3(g.x, 10.0f, 0.0f), glm::vec3(0.0f, -1.0f, 0.0f), 50.0f, entt::null);
        ASSERT_TRUE(hit.has_value());
        // The grounds lie at heights 0, 1 and 2, so the height of the hit also tells which of them
        // stopped the ray.
        EXPECT_NEAR(hit->point.y, g.height, 1e-3f);
    }
}

TEST(ModelSpawning, ARecordingsEndRunsItsCallbackOnce) {
    Host host;
    host.Start();
    ScriptSystem::Impl& impl = host.impl();
    ASSERT_EQ(host.Run("ends = 0 function record_end(ok, path, message) ends = ends + 1 "
                       "said = tostring(ok) .. ' ' .. path .. ' ' .. message end"),
              "");
    lua_getglobal(host.L(), "record_end");
    // The protected handle keeps the Lua function for later, so the copy pushed on the stack can
    // be popped straight away.
    impl.record_done = lua::MakeProtected(host.L(), -1);
    lua_pop(host.L(), 1);
    // No recording is made here. The fields are set to what a finished one leaves behind, and the
    // camera entity is a bare number that must be cleared afterwards.
    impl.record_started = true;
    host.context.camera_override = true;
    host.context.recording_camera = entt::entity{5};
    host.context.recording_ok = true;
    host.context.recording_path = "clip.mp4";
    host.context.recording_message = "written";
    // Raising this counter is how the end of a recording is announced. The result fields are
    // filled in first, because the callback is given them in the following Update.
    ++host.context.recordings_finished;
    host.scripts.Update(0.016f);
    EXPECT_EQ(host.Eval("said"), "true clip.mp4 written");
    EXPECT_FALSE(host.context.camera_override);
    EXPECT_EQ(host.context.recording_camera, entt::entity{entt::null});
    // A second recording's end without a new record call runs nothing.
    ++host.context.recordings_finished;
    host.scripts.Update(0.016f);
    // The callback belongs to one record call and is let go after running, so another finished
    // recording leaves the count at 1.
    EXPECT_EQ(host.Eval("ends"), "1");
}
