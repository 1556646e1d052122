// Far versions of streamed cells: authored and baked far versions, the baked files' age rule,
// and the crossfade a cell and its far version make together.
#include "StreamingCells.h"

#include <chrono>
#include <cstdlib>

namespace {

using streamtest::StreamingWorld;
namespace fs = std::filesystem;

// Sets an environment variable for one scope.
struct ScopedEnv {
    // The old value is copied into a string before the change, because setenv and unsetenv may
    // invalidate the pointer that getenv returned. A null `value` unsets the variable for the
    // scope.
    ScopedEnv(const char* n, const char* value) : name(n) {
        if (const char* old = std::getenv(n)) previous = old, had = true;
        if (value) setenv(n, value, 1);
        else unsetenv(n);
    }
    // `had` tells a variable that was set to an empty text from one that wasn't set, which
    // `previous` alone can't.
    ~ScopedEnv() {
        if (had) setenv(name, previous.c_str(), 1);
        else unsetenv(name);
    }
    // Held as a pointer and read again in the destructor, so the name has to outlive this object;
    // the tests pass string literals.
    const char* name;
    std::string previous;
    bool had = false;
};

class FarVersions : public StreamingWorld {
protected:
    // A baked far file for the cell, written `age` seconds before the cell file.
    std::string Bake(const kx::StreamCell& cell, double age) {
        // The baked file shares the cell file's stem, which is also put into its document's name,
        // so the tests can find the entity as "Baked cell_0_0".
        const std::string stem = fs::path(cell.file).stem().string();
        const std::string path = WriteFile("hlod/" + stem + ".gltf", streamtest::TriangleDocument("Baked " + stem));
        // The stamp is counted from the cell file's own time and not from the clock, so the age
        // comes out the same however long the writing took.
        const auto cellTime = fs::last_write_time(cell.file);
        fs::last_write_time(path, cellTime - std::chrono::duration_cast<fs::file_time_type::duration>(
                                                 std::chrono::duration<double>(age)));
        return path;
    }
    // Needs an entity of that name with a renderer. The reference points into the registry's
    // storage, so fetch it again after renderers are added or removed.
    const kx::MeshRenderer& Renderer(const char* name) {
        return scene.registry.get<kx::MeshRenderer>(scene.FindEntity(name));
    }
};

// One second older than the cell is still accepted, three seconds is stale. With KX_NO_HLOD at "1"
// the baked file counts neither as baked nor as stale, while "0" acts like unset.
TEST_F(FarVersions, BakedFilesAreTakenByAgeUnlessTurnedOff) {
    struct Case { const char* no_hlod; double age; int baked, stale; bool far; } cases[] = {
        {nullptr, 1.0, 1, 0, true},
        {nullptr, 3.0, 0, 1, false},
        {"0", 1.0, 1, 0, true},
        {"1", 1.0, 0, 0, false},
        {"1", 3.0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.no_hlod ? c.no_hlod : "unset") + " " + std::to_string(c.age));
        ScopedEnv noHlod("KX_NO_HLOD", c.no_hlod);
        // Unset here so that a value in the environment the tests run in can't send the search
        // away from the folder Bake writes to.
        ScopedEnv hlodDir("KX_HLOD_DIR", nullptr);
        // The fixture lives through the whole loop, so the streaming state, the scene, the cell
        // list and the baked folder are emptied by hand; a cell or file from the case before would
        // otherwise be counted again.
        streaming.Reset();
        scene.Clear();
        scene.environment.stream_cells.clear();
        fs::remove_all(dir / "hlod");
        Bake(AddGridCell(0, 0), c.age);
        ::testing::internal::CaptureStderr();
        // Starts far out of range, so the cell itself isn't loaded and FarOnlyCount shows whether
        // a far version took its place.
        streaming.Start(scene, glm::vec3(1e5f));
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(streaming.baked_far, c.baked);
        EXPECT_EQ(streaming.stale_far, c.stale);
        EXPECT_EQ(streaming.FarOnlyCount(), c.far ? 1 : 0);
        // The line break in the searched text matters: the message about stale files begins with
        // the same words and would match without it.
        EXPECT_EQ(log.find("1 baked HLOD stand-ins\n") != std::string::npos, c.baked == 1) << log;
        EXPECT_EQ(log.find("1 baked HLOD stand-ins older than their cells") != std::string::npos, c.stale == 1);
        if (c.far) {
            const entt::entity baked = scene.FindEntity("Baked cell_0_0");
            ASSERT_NE(baked, entt::null);
            EXPECT_TRUE(scene.registry.all_of<kx::StandIn>(baked));
            EXPECT_FALSE(Renderer("Baked cell_0_0").cast_shadows);
            EXPECT_NE(scene.FindEntity("HLOD cell_0_0"), entt::null);
        }
    }
}

TEST_F(FarVersions, TheBakedFolderCanBeNamedByTheEnvironment) {
    ScopedEnv noHlod("KX_NO_HLOD", nullptr);
    const kx::StreamCell& cell = AddGridCell(0, 0);
    Bake(cell, 0.0);
    // Once the folder is renamed the default place is empty, so a count of 1 can only come from
    // KX_HLOD_DIR. The age of 0 shows that equal file times count as fresh.
    fs::rename(dir / "hlod", dir / "elsewhere");
    ScopedEnv hlodDir("KX_HLOD_DIR", (dir / "elsewhere").string().c_str());
    streaming.Start(scene, glm::vec3(1e5f));
    EXPECT_EQ(streaming.baked_far, 1);
}

TEST_F(FarVersions, AuthoredFarObjectsStandInWithoutPhysics) {
    // Turns off the baked files only; authored far objects are still taken up.
    ScopedEnv noHlod("KX_NO_HLOD", "1");
    AddGridCell(0, 0);
    AddGridCell(1, 0);
    const entt::entity far = AddAuthoredFar("cell_0_0");
    AddAuthoredFar("cell_0_00");  // not an exact stem
    streaming.Start(scene, glm::vec3(1e5f));
    // "cell_0_00" begins with the first cell's stem, so matching by prefix could give that cell
    // the wrong object.
    EXPECT_EQ(streaming.cells[0].far_entity, far);
    EXPECT_EQ(streaming.cells[1].far_entity, entt::null);
    EXPECT_TRUE(scene.registry.all_of<kx::StandIn>(far));
    EXPECT_FALSE(scene.registry.all_of<kx::PhysicsBody>(far));
    EXPECT_FALSE(scene.registry.get<kx::MeshRenderer>(far).cast_shadows);
    EXPECT_TRUE(scene.registry.get<kx::MeshRenderer>(far).visible);
}

TEST_F(FarVersions, ABakedVersionHidesTheWholeAuthoredOne) {
    ScopedEnv noHlod("KX_NO_HLOD", nullptr);
    ScopedEnv hlodDir("KX_HLOD_DIR", nullptr);
    Bake(AddGridCell(1, 1), 0.0);
    const entt::entity authored = AddAuthoredFar("cell_1_1");
    // Visibility is a flag on each renderer, so hiding the root alone would leave this child drawn
    // together with the baked version.
    const entt::entity child = scene.CreateEntity("Authored child");
    scene.registry.emplace<kx::Parent>(child, kx::Parent{authored});
    scene.registry.emplace<kx::MeshRenderer>(child);
    streaming.Start(scene, glm::vec3(1e5f));
    EXPECT_NE(streaming.cells[0].far_entity, authored);
    EXPECT_FALSE(scene.registry.get<kx::MeshRenderer>(authored).visible);
    EXPECT_FALSE(scene.registry.get<kx::MeshRenderer>(child).visible);
    EXPECT_TRUE(Renderer("Baked cell_1_1").visible);
}

// A far root without a renderer: its children crossfade against the cell as it loads and
// leaves, the two fades adding up to one with the far version drawing the other pixels.
TEST_F(FarVersions, ACellCrossfadesWithItsFarVersion) {
    ScopedEnv noHlod("KX_NO_HLOD", "1");
    AddGridCell(0, 0);
    const entt::entity far = AddAuthoredFar("cell_0_0", false);
    const entt::entity piece = scene.CreateEntity("Far piece");
    scene.registry.emplace<kx::Parent>(piece, kx::Parent{far});
    scene.registry.emplace<kx::MeshRenderer>(piece);
    // The body sits on the child, so the check after Start shows that bodies are taken off below
    // the root too.
    scene.registry.emplace<kx::PhysicsBody>(piece);
    streaming.Start(scene, glm::vec3(1e5f));
    EXPECT_TRUE(scene.registry.all_of<kx::StandIn>(far));
    EXPECT_FALSE(scene.registry.all_of<kx::PhysicsBody>(far));
    EXPECT_FALSE(scene.registry.all_of<kx::PhysicsBody>(piece));
    // The root has no renderer and is left out of the list; the child that does have one is what
    // fades.
    ASSERT_EQ(streaming.cells[0].far_meshes, std::vector<entt::entity>{piece});

    // The first point is in loading range without being over the cell, so the cell fades in; the
    // second is far enough out for it to be unloaded.
    const glm::vec3 near(-20, 0, -32), away(-300, 0, -32);
    streaming.Update(scene, host, {near});     // the load starts
    Step({near}, 0.1);                          // built at fade 0
    ASSERT_EQ(streaming.LoadedCount(), 1);
    EXPECT_EQ(streaming.cells[0].fade, 0.0f);
    EXPECT_EQ(streaming.HiddenCount(), 1);
    Step({near}, 0.15);
    Step({near}, 0.15);                         // 0.3 s of 0.6
    const kx::MeshRenderer& cellMesh = Renderer("Mesh cell_0_0");
    const kx::MeshRenderer& farMesh = scene.registry.get<kx::MeshRenderer>(piece);
    EXPECT_FLOAT_EQ(cellMesh.fade, 0.5f);
    EXPECT_FALSE(cellMesh.fading_out);
    EXPECT_FLOAT_EQ(farMesh.fade, 0.5f);
    EXPECT_TRUE(farMesh.fading_out);
    EXPECT_TRUE(farMesh.visible);
    EXPECT_EQ(streaming.FadingCount(), 1);
    Step({near}, 2.0);                          // a hitch: only 0.25 s of fade
    // The step of 2 s counts as 0.25 s, giving 0.5 + 0.25 / 0.6, about 0.917. The next 0.2 s would
    // add 0.333, and the fade stops at exactly 1.
    EXPECT_FLOAT_EQ(streaming.cells[0].fade, 0.5f + 0.25f / 0.6f);
    Step({near}, 0.2);
    EXPECT_EQ(streaming.cells[0].fade, 1.0f);
    EXPECT_FALSE(scene.registry.get<kx::MeshRenderer>(piece).visible);

    // Each step takes 0.25 / 0.6, about 0.417, off the fade: 1, then 0.583, then 0.167, then 0.
    // The third step therefore removes the cell, and only that one returns true.
    EXPECT_FALSE(Step({away}, 0.25));            // fading out, not yet removed
    EXPECT_EQ(streaming.LoadedCount(), 1);
    EXPECT_FALSE(Step({away}, 0.25));
    EXPECT_TRUE(Step({away}, 0.25));             // reached 0, then removed
    EXPECT_EQ(streaming.LoadedCount(), 0);
    EXPECT_EQ(streaming.FarOnlyCount(), 1);
    const kx::MeshRenderer& back = scene.registry.get<kx::MeshRenderer>(piece);
    EXPECT_TRUE(back.visible);
    // The far version goes back to a full, ordinary draw; a fade or flag left over would keep some
    // of its pixels missing.
    EXPECT_EQ(back.fade, 1.0f);
    EXPECT_FALSE(back.fading_out);
}

TEST_F(FarVersions, NoFadeTimeSwapsInOneUpdate) {
    ScopedEnv noHlod("KX_NO_HLOD", "1");
    scene.environment.stream_fade = 0.0f;
    AddGridCell(0, 0);
    AddAuthoredFar("cell_0_0");
    const glm::vec3 near(-20, 0, -32), away(-300, 0, -32);
    streaming.Start(scene, near);
    ASSERT_EQ(streaming.LoadedCount(), 1);
    // With a fade time of zero a step of 0.01 s is enough to remove the cell, with no updates
    // spent fading out.
    EXPECT_TRUE(Step({away}, 0.01));
    EXPECT_EQ(streaming.LoadedCount(), 0);
    streaming.Update(scene, host, {near});
    Step({near}, 0.01);
    EXPECT_EQ(streaming.cells[0].fade, 1.0f);
}

TEST_F(FarVersions, BeyondTheFarDistanceACellShowsItsFarVersion) {
    ScopedEnv noHlod("KX_NO_HLOD", "1");
    scene.environment.stream_hlod = 50.0f;
    AddGridCell(0, 0);
    AddAuthoredFar("cell_0_0");
    // The point is 60 m west of the cell, past the 50 m set above, yet near enough for the cell to
    // be loaded.
    streaming.Start(scene, glm::vec3(-60, 0, -32));
    ASSERT_EQ(streaming.LoadedCount(), 1);
    // Ten steps of 0.1 s make 1 s, longer than the 0.6 s fade, so the fade has settled by the time
    // it is checked.
    for (int k = 0; k < 10; ++k) Step({glm::vec3(-60, 0, -32)}, 0.1);
    EXPECT_EQ(streaming.cells[0].fade, 0.0f);
    EXPECT_EQ(streaming.LoadedCount(), 1);  // inside the unload distance it stays built
    EXPECT_EQ(streaming.HiddenCount(), 1);
}

} // namespace
