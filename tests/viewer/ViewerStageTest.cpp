/*
 * Checks the stage the viewer builds around a model: the sun, the idle clip, the framing and
 * floor, the Z-up turn, the counts, the orbit camera with its mouse input, and levels made of
 * streamed cells. Nearly all of it passes through a ViewerStageState: FrameModel writes the
 * target, radius and distance there, and UpdateFloor, PlaceOrbitCamera and UpdateOrbit work from
 * them. FrameModel therefore comes before UpdateFloor in the tests. Scenes are built by hand from
 * boxes and lights, with no window or renderer.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "viewer/ViewerStage.h"
#include "render_data/Mesh.h"
#include "scene/Camera.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"
#include "scene/components/World.h"

namespace kx {
namespace {

// A box model of the given half size standing with its centre at `at`.
entt::entity AddBox(Scene& scene, glm::vec3 at, glm::vec3 half, std::shared_ptr<Mesh> mesh = nullptr) {
    Transform t;
    t.position = at;
    entt::entity e = scene.CreateEntity("box", t);
    MeshRenderer renderer;
    // `half` is used only when no mesh is given; the material stays null.
    renderer.parts.push_back({mesh ? mesh : MakeBoxMesh(half, 1.0f), nullptr});
    scene.registry.emplace<MeshRenderer>(e, std::move(renderer));
    return e;
}

entt::entity AddLight(Scene& scene, LightKind kind) {
    entt::entity e = scene.CreateEntity("light");
    Light light;
    light.kind = kind;
    scene.registry.emplace<Light>(e, light);
    return e;
}

TEST(ViewerStage, TheNewestDirectionalLightIsTheFilesSun) {
    Scene scene;
    EXPECT_EQ(FindFileSun(scene), entt::entity(entt::null));
    AddLight(scene, LightKind::Sun);
    // Created second, so a search that stopped at the first sun would return the wrong one. The
    // point light added after it shows that the kind counts too, not just the age.
    entt::entity newest = AddLight(scene, LightKind::Sun);
    AddLight(scene, LightKind::Point);
    EXPECT_EQ(FindFileSun(scene), newest);

    Scene lamps;
    AddLight(lamps, LightKind::Point);
    EXPECT_EQ(FindFileSun(lamps), entt::entity(entt::null));
    entt::entity sun = MakeViewerSun(lamps, 4.0f);
    const Light& light = lamps.registry.get<Light>(sun);
    EXPECT_EQ(light.kind, LightKind::Sun);
    EXPECT_FLOAT_EQ(light.intensity, 4.0f);
    EXPECT_FLOAT_EQ(light.color.y, 0.95f);
    EXPECT_EQ(FindFileSun(lamps), sun);
}

TEST(ViewerStage, IdleClipChoice) {
    struct Case { std::vector<std::string> clips; bool character, converted; int chosen; };
    // A match may be any part of the name in any case, and the first clip that matches wins:
    // "stand_idle" comes before the exact "idle". Falling back to the first clip is for converted
    // props alone.
    const Case cases[] = {
        {{"Walk", "Idle_Long", "Run"}, true, false, 1},
        {{"stand_idle", "idle"}, true, false, 0},
        {{"Walk", "IDLE"}, true, false, 1},
        {{"Walk", "Run"}, true, false, -1},      // a character with no idle stays still
        {{"Open", "Close"}, false, true, 0},     // a converted prop plays its first clip
        {{"Open", "Close"}, false, false, -1},   // the same prop as .glb plays nothing
        {{}, false, true, -1},
    };
    for (const Case& c : cases) {
        Scene scene;
        for (const std::string& name : c.clips) scene.clips.push_back(Clip{}), scene.clips.back().name = name;
        scene.playing.push_back(PlayingClip{});  // something already playing is stopped when a clip is chosen
        const int chosen = ChooseIdleClip(scene, c.character, c.converted);
        EXPECT_EQ(chosen, c.chosen) << c.clips.size() << " clips, character " << c.character;
        // When nothing is chosen, what was already playing is not checked.
        if (chosen >= 0) {
            ASSERT_EQ(scene.playing.size(), 1u);
            EXPECT_EQ(scene.playing[0].clip, chosen);
            EXPECT_TRUE(scene.playing[0].loop);
            EXPECT_FLOAT_EQ(scene.playing[0].speed, 1.0f);
        }
    }
}

// A named clip starts at once with the loop and speed asked; of two clips of one name the last
// plays; a name no clip has plays nothing.
TEST(ViewerStage, PlayingAClipEverywhereByItsName) {
    Scene scene;
    // The clips get indices 0 to 2, so "Wave" has to give 2 and not 0.
    for (const char* name : {"Wave", "Walk", "Wave"}) scene.clips.push_back(Clip{}), scene.clips.back().name = name;
    struct Case { const char* name; bool loop; float speed; bool played; int clip; };
    const Case cases[] = {{"Wave", true, 1.0f, true, 2}, {"Walk", false, 0.5f, true, 1}, {"Run", true, 1.0f, false, -1}};
    for (const Case& c : cases) {
        scene.playing.clear();
        EXPECT_EQ(PlayClipEverywhere(scene, c.name, c.loop, c.speed), c.played) << c.name;
        if (!c.played) {
            EXPECT_TRUE(scene.playing.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(scene.playing.size(), 1u) << c.name;
        EXPECT_EQ(scene.playing[0].clip, c.clip) << c.name;
        EXPECT_EQ(scene.playing[0].loop, c.loop) << c.name;
        EXPECT_FLOAT_EQ(scene.playing[0].speed, c.speed) << c.name;
        // Full weight from the start means the clip isn't blended in from whatever played before.
        EXPECT_FLOAT_EQ(scene.playing[0].weight, 1.0f) << "no fade: " << c.name;
    }
}

TEST(ViewerStage, FramingFitsTheVisibleModelAndTheFloorSitsUnderIt) {
    Scene scene;
    Camera camera;
    ViewerStageState state;
    // This box reaches from (2, 0, -1) to (4, 2, 1), which gives the centre (3, 1, 0) and a foot
    // at y = 0. The hidden box at x = 50 and the template at x = -50 would pull the target far off
    // if either were counted.
    AddBox(scene, {3.0f, 1.0f, 0.0f}, {1.0f, 1.0f, 1.0f});
    entt::entity hidden = AddBox(scene, {50.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f});
    scene.registry.get<MeshRenderer>(hidden).visible = false;
    entt::entity tmpl = AddBox(scene, {-50.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f});
    scene.registry.emplace<Template>(tmpl);
    state.yaw = 10.0f;
    FrameModel(state, scene, camera);
    EXPECT_NEAR(state.target.x, 3.0f, 1e-4f);
    EXPECT_NEAR(state.target.y, 1.0f, 1e-4f);
    EXPECT_NEAR(state.ground_point.y, 0.0f, 1e-4f);
    // Half the box's diagonal: its sides are 2, so the diagonal is the root of 12 and the radius
    // about 1.732.
    EXPECT_NEAR(state.model_radius, std::sqrt(12.0f) / 2.0f, 1e-4f);
    // A sphere of radius r just fits a view of angle fov from r / sin(fov / 2); the 1.05 leaves a
    // margin of five percent.
    EXPECT_NEAR(state.distance, state.model_radius / std::sin(glm::radians(camera.VerticalFov()) / 2.0f) * 1.05f, 1e-4f);
    // The 10 set above is gone: framing also puts the view's angles back to their starting values.
    EXPECT_FLOAT_EQ(state.yaw, 125.0f);
    EXPECT_FLOAT_EQ(state.pitch, -20.0f);
    EXPECT_TRUE(camera.cut);

    UpdateFloor(state, scene);
    ASSERT_TRUE(scene.registry.valid(state.floor_entity));
    const MeshRenderer& floor = scene.registry.get<MeshRenderer>(state.floor_entity);
    const glm::mat4& world = scene.registry.get<WorldTransform>(state.floor_entity).world;
    EXPECT_NEAR(world[3].y + floor.parts[0].mesh->bounds_max.y, 0.0f, 1e-4f);  // top face flush with the model's foot
    // The mesh is centred, so bounds_max.x is half the floor's width, here 6 times 1.732 or about
    // 10.4.
    EXPECT_NEAR(floor.parts[0].mesh->bounds_max.x, 6.0f * state.model_radius, 1e-3f);
    EXPECT_TRUE(floor.visible);
    // Framing again leaves the floor out.
    FrameModel(state, scene, camera);
    // Had the floor been counted, its thickness below y = 0 would have lowered the foot, and the
    // floor would sink a little with every framing.
    EXPECT_NEAR(state.ground_point.y, 0.0f, 1e-4f);
    state.floor_on = false;
    UpdateFloor(state, scene);
    // Switching the floor off hides the entity and keeps it, so it can be shown again.
    EXPECT_FALSE(scene.registry.get<MeshRenderer>(state.floor_entity).visible);
}

TEST(ViewerStage, AHiddenModelFramesTheOriginWithTheSmallestRadius) {
    Scene scene;
    Camera camera;
    ViewerStageState state;
    entt::entity e = AddBox(scene, {5.0f, 5.0f, 5.0f}, {1.0f, 1.0f, 1.0f});
    scene.registry.get<MeshRenderer>(e).visible = false;
    FrameModel(state, scene, camera);
    EXPECT_EQ(state.target, glm::vec3(0.0f));
    // With nothing visible to measure, the radius stops at 0.05 and not at 0, which would put the
    // camera right on its target.
    EXPECT_FLOAT_EQ(state.model_radius, 0.05f);
    UpdateFloor(state, scene);
    // Six times 0.05 would be only 0.3, so this is the floor's own smallest half width.
    EXPECT_NEAR(scene.registry.get<MeshRenderer>(state.floor_entity).parts[0].mesh->bounds_max.x, 2.0f, 1e-4f);
}

TEST(ViewerStage, ZUpTwiceLeavesTheModelAsLoaded) {
    Scene scene;
    Camera camera;
    ViewerStageState state;
    entt::entity root = AddBox(scene, {0.0f, 0.0f, 2.0f}, {0.5f, 0.5f, 0.5f});
    entt::entity child = AddBox(scene, {0.0f, 0.0f, 1.0f}, {0.1f, 0.1f, 0.1f});
    // Parented so that the test can tell turning the roots from turning every entity: a child
    // turned on its own as well would be turned twice.
    scene.registry.emplace<Parent>(child, Parent{root});
    state.sun_entity = MakeViewerSun(scene, 1.0f);
    FrameModel(state, scene, camera);
    UpdateFloor(state, scene);
    // Returns whether anything changed. Asking for the state the model is already in must do
    // nothing, or a repeated call would turn it once more.
    EXPECT_FALSE(SetZUp(state, scene, camera, false));
    ASSERT_TRUE(SetZUp(state, scene, camera, true));
    // +Z becomes +Y; a child keeps its local place and turns with its parent.
    EXPECT_NEAR(scene.registry.get<Transform>(root).position.y, 2.0f, 1e-5f);
    EXPECT_NEAR(scene.registry.get<Transform>(child).position.z, 1.0f, 1e-5f);
    // The viewer's own sun and floor are roots too but aren't part of the model, so they have to
    // stay as they were.
    EXPECT_EQ(scene.registry.get<Transform>(state.sun_entity).rotation, glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
    EXPECT_NEAR(scene.registry.get<Transform>(state.floor_entity).position.z, 0.0f, 1e-5f);
    EXPECT_FALSE(SetZUp(state, scene, camera, true));
    ASSERT_TRUE(SetZUp(state, scene, camera, false));
    const Transform& back = scene.registry.get<Transform>(root);
    EXPECT_NEAR(back.position.z, 2.0f, 1e-5f);
    EXPECT_NEAR(back.position.y, 0.0f, 1e-5f);
    // A w of 1 or -1 is no rotation at all. Checked beside the position, since a root could be
    // back in place and still be turned.
    EXPECT_NEAR(std::abs(back.rotation.w), 1.0f, 1e-5f);
}

TEST(ViewerStage, CountsMeetSharedMeshesOnceAndLeaveOutTheViewerSun) {
    Scene scene;
    auto shared = MakeBoxMesh({1.0f, 1.0f, 1.0f}, 1.0f);
    // The empty half size goes unused because a mesh is passed in.
    AddBox(scene, {0.0f, 0.0f, 0.0f}, {}, shared);
    AddBox(scene, {3.0f, 0.0f, 0.0f}, {}, shared);
    AddLight(scene, LightKind::Point);
    MakeViewerSun(scene, 4.0f);
    ViewerStageState state;
    CountModel(scene, true, state);
    EXPECT_EQ(state.objects, 2);
    // Two objects but one mesh: triangles and vertices are counted per mesh, with three indices to
    // a triangle.
    EXPECT_EQ(state.triangles, shared->indices.size() / 3);
    EXPECT_EQ(state.vertices, shared->vertices.size());
    // The point light is the one counted; the sun made by MakeViewerSun isn't the model's.
    EXPECT_EQ(state.lights, 1);
    EXPECT_EQ(state.dense_meshes, 0);
}

TEST(ViewerStage, OrbitCameraLooksAtTheTargetFromTheDistance) {
    ViewerStageState state;
    state.target = {1.0f, 2.0f, 3.0f};
    state.distance = 10.0f;
    state.model_radius = 400.0f;
    Camera camera;
    PlaceOrbitCamera(state, camera);
    EXPECT_NEAR(glm::length(camera.position - state.target), 10.0f, 1e-4f);
    // Two unit vectors with a dot product of 1 point the same way, so the camera looks straight at
    // the target.
    EXPECT_NEAR(glm::dot(glm::normalize(state.target - camera.position), camera.Forward()), 1.0f, 1e-5f);
    EXPECT_FLOAT_EQ(camera.near_plane, 0.1f);
    // The model's far side may lie 10 + 400 = 410 away, well inside this, so a big model isn't cut
    // off.
    EXPECT_FLOAT_EQ(camera.far_plane, 1230.0f);
}

// One frame of mouse input on a stage framed at the origin with radius 1.
struct OrbitRig {
    Scene scene;
    Camera camera;
    ViewerStageState state;
    // No model is added and FrameModel isn't called; radius and distance are set by hand so that
    // the expected numbers below stay simple.
    OrbitRig() {
        state.model_radius = 1.0f;
        state.distance = 5.0f;
    }
    void Frame(OrbitInput input) { UpdateOrbit(state, scene, camera, input, 1.0f / 60.0f); }
};

TEST(ViewerOrbit, DragsTurnAndMoveTheView) {
    OrbitRig rig;
    OrbitInput press;
    // `pressed` is true just for the frame in which the button goes down, `down` for as long as it
    // is held. A drag starts on the first and lives on the second, so the next input sets `down`
    // alone.
    press.pressed[1] = press.down[1] = true;
    rig.Frame(press);
    EXPECT_EQ(rig.state.drag_button, 1);
    EXPECT_EQ(rig.state.target, glm::vec3(0.0f));   // no movement on the press's own frame
    OrbitInput drag;
    drag.down[1] = true;
    drag.delta = {100.0f, 0.0f};
    rig.Frame(drag);
    // A 100 px right-drag moves the target left by 100 px worth of the view at the distance.
    const float perPixel = rig.camera.HalfExtentAt(5.0f, drag.aspect).y * 2.0f / 720.0f;
    EXPECT_NEAR(glm::length(rig.state.target), 100.0f * perPixel, 1e-4f);
    EXPECT_LT(glm::dot(rig.state.target, rig.camera.Right()), 0.0f);
    // An input with no button down is what ends the drag.
    rig.Frame(OrbitInput{});
    EXPECT_EQ(rig.state.drag_button, -1);

    OrbitRig turn;
    OrbitInput left;
    left.pressed[0] = left.down[0] = true;
    turn.Frame(left);
    OrbitInput pull;
    pull.down[0] = true;
    pull.delta = {10.0f, -1000.0f};
    turn.Frame(pull);
    // 10 pixels turn the view by 3.5 degrees, 0.35 for each pixel.
    EXPECT_NEAR(turn.state.yaw, 125.0f + 3.5f, 1e-4f);
    // A pull of 1000 pixels goes far past the top. Stopping at 89 keeps the view direction from
    // lining up with the up axis, where the camera's sideways direction is undefined.
    EXPECT_FLOAT_EQ(turn.state.pitch, 89.0f);   // held at the pole
}

TEST(ViewerOrbit, PressesThatDontDrag) {
    OrbitRig gizmo;
    gizmo.state.gizmo_active = true;
    OrbitInput left;
    left.pressed[0] = left.down[0] = true;
    gizmo.Frame(left);
    EXPECT_EQ(gizmo.state.drag_button, -1);   // the pose editor's handle has the left button

    OrbitRig panel;
    OrbitInput over = left;
    // The mouse is over a panel, so the press belongs to the interface and must not start a drag
    // behind it.
    over.interface_has_mouse = true;
    panel.Frame(over);
    EXPECT_EQ(panel.state.drag_button, -1);

    struct Case { glm::vec2 release; bool clicked; };
    // A click is a press and release with hardly any movement between. From (100, 100) the first
    // release is about 4.2 pixels away and still counts; the second, about 5.7 away, was a drag.
    for (const Case& c : {Case{{103.0f, 103.0f}, true}, Case{{104.0f, 104.0f}, false}}) {
        OrbitRig click;
        OrbitInput down = left;
        down.mouse = {100.0f, 100.0f};
        click.Frame(down);
        OrbitInput up;
        up.mouse = c.release;
        up.left_released = true;
        click.Frame(up);
        EXPECT_EQ(click.state.clicked, c.clicked) << c.release.x;
    }
}

TEST(ViewerOrbit, WheelZoomsWithinTheModelsLimits) {
    struct Case { float wheel, distance; };
    // One notch scales the distance by 0.85, so 5 becomes 4.25, and two notches back divide twice,
    // giving about 6.92. The turns of 100 run into the limits for a model of radius 1: 0.02 and
    // 60.
    const Case cases[] = {{1.0f, 5.0f * 0.85f}, {-2.0f, 5.0f / (0.85f * 0.85f)}, {100.0f, 0.02f}, {-100.0f, 60.0f}};
    for (const Case& c : cases) {
        OrbitRig rig;
        OrbitInput wheel;
        wheel.wheel = c.wheel;
        rig.Frame(wheel);
        EXPECT_NEAR(rig.state.distance, c.distance, 1e-4f) << c.wheel;
        EXPECT_NEAR(glm::length(rig.camera.position - rig.state.target), c.distance, 1e-3f);
    }
}

TEST(ViewerOrbit, SpinsOnlyWithoutADrag) {
    OrbitRig rig;
    rig.state.spin = true;
    // At -60 degrees a second, one frame of 1/60 s turns the view by -1, from 125 to 124.
    rig.state.spin_speed = -60.0f;
    rig.Frame(OrbitInput{});
    EXPECT_NEAR(rig.state.yaw, 124.0f, 1e-4f);
    OrbitInput press;
    // The spin already pauses on the frame of the press itself, so the yaw stays at 124 though
    // `spin` is still on.
    press.pressed[2] = press.down[2] = true;
    rig.Frame(press);
    EXPECT_NEAR(rig.state.yaw, 124.0f, 1e-4f);
}

// A level listing `count` streamed cells, each a small glTF of one node named "cell <i>", and a far
// version of the cells drawn until they are in.
struct CellsLevel {
    // The folder belongs to this object and is removed with it, so the level must outlive the
    // loading of its cells.
    std::filesystem::path folder;
    Scene scene;
    entt::entity far = entt::null;
    explicit CellsLevel(size_t count) {
        folder = std::filesystem::temp_directory_path() /
                 ("kx_viewer_cells_" + std::to_string(::getpid()) + "_" + std::to_string(count));
        std::filesystem::create_directories(folder);
        for (size_t i = 0; i < count; ++i) {
            const std::filesystem::path file = folder / ("cell_" + std::to_string(i) + ".gltf");
            // The index is written into the node's name, so cell 3 holds a node "cell 3". The
            // temporary stream closes at once, so the file is complete before anything loads it.
            std::ofstream(file) << R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"name":"cell )"
                                << i << R"("}]})";
            StreamCell cell;
            cell.file = file.string();
            scene.environment.stream_cells.push_back(cell);
        }
        far = AddBox(scene, {0.0f, 0.0f, 0.0f}, {4.0f, 1.0f, 4.0f});
        scene.registry.emplace<StreamFar>(far);
    }
    ~CellsLevel() { std::filesystem::remove_all(folder); }
    // Counts what actually reached the scene, by the start of the node names. The far version is
    // named "box" and isn't counted.
    size_t CellsIn() {
        size_t n = 0;
        for (entt::entity e : scene.registry.view<NameComponent>())
            if (scene.registry.get<NameComponent>(e).name.rfind("cell ", 0) == 0) ++n;
        return n;
    }
};

// A level of at most 16 streamed cells gets them all with the model; with more they wait for the
// panel's button, the far version still drawn.
TEST(ViewerStage, SixteenStreamedCellsLoadWithTheModelSeventeenWait) {
    struct Case { size_t cells; bool loaded; };
    // 16 and 17 lie on either side of the limit. A level with no cells must report them as not
    // loaded and keep its far version visible, since nothing would take its place.
    for (const Case c : {Case{16, true}, Case{17, false}, Case{1, true}, Case{0, false}}) {
        CellsLevel level(c.cells);
        Camera camera;
        ViewerStageState state;
        // Cleared by hand, so that a true value afterwards can only come from SetUpStage.
        camera.cut = false;
        SetUpStage(state, level.scene, camera, false, false);
        EXPECT_EQ(state.cells_loaded, c.loaded) << c.cells << " cells";
        EXPECT_EQ(level.CellsIn(), c.loaded ? c.cells : 0u) << c.cells << " cells";
        EXPECT_EQ(level.scene.registry.get<MeshRenderer>(level.far).visible, !c.loaded) << c.cells << " cells";
        EXPECT_EQ(camera.cut, c.loaded) << c.cells << " cells";
        if (c.cells > 16) {
            // The limit holds for loading with the model; asked for directly, all 17 come in.
            LoadStreamedCells(state, level.scene, camera);   // the panel's "Load its 17 streamed cells"
            EXPECT_TRUE(state.cells_loaded);
            EXPECT_EQ(level.CellsIn(), c.cells);
            EXPECT_FALSE(level.scene.registry.get<MeshRenderer>(level.far).visible);
        }
    }
}

// KX_VIEWER_CLIP on a model whose idle clip plays: an exact name plays that clip everywhere (of
// repeated names the last), any other name leaves the idle clip playing and the choice as it was.
TEST(ModelViewerTestHooks, TheClipHookPlaysOnlyAClipOfExactlyThatName) {
    struct Case { const char* name; int clip_index; int playing; };
    const Case cases[] = {
        {"Nowhere", 0, 0},   // named nowhere: nothing changes
        {"wave", 0, 0},      // the case as written
        {"Wav", 0, 0},       // the whole name, not a part of it
        {"Walk", 2, 2},
        {"Wave", 3, 3},      // two clips are named Wave: the last one plays
    };
    for (const Case& c : cases) {
        Scene scene;
        for (const char* name : {"Idle", "Wave", "Walk", "Wave"}) scene.clips.push_back(Clip{}), scene.clips.back().name = name;
        PlayingClip idle;
        idle.clip = 0;
        idle.loop = true;
        // A time in the middle of the clip tells one that was left running from one that was
        // started again.
        idle.time = 0.5f;
        scene.playing.push_back(idle);
        // The last argument is the clip chosen so far, and it comes back unchanged when no name
        // matches.
        EXPECT_EQ(PlayTestClip(scene, c.name, 0), c.clip_index) << c.name;
        ASSERT_EQ(scene.playing.size(), 1u) << c.name;
        EXPECT_EQ(scene.playing[0].clip, c.playing) << c.name;
        EXPECT_TRUE(scene.playing[0].loop) << c.name;
        if (c.playing == 0) {
            EXPECT_FLOAT_EQ(scene.playing[0].time, 0.5f) << "the idle clip goes on: " << c.name;
        }
    }
}

}  // namespace
}  // namespace kx
