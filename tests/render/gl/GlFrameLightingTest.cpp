// Glass and lamp cookies in a level exported from the modelling tool (tests/data/
// make_level_lighting.py): a red cube seen through a clear pane, and a spot lamp's pool of light
// with no cookie, a white one and a striped one.
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "render/GlBakedLight.h"
#include "render/GlScreenshot.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/Texture.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/Gltf.h"

#include "GlFrameFixture.h"

namespace kx {
namespace {

using namespace frame_test;
namespace fs = std::filesystem;

const std::string kLevel = std::string(KX_TEST_DATA_DIR) + "/level_lighting.glb";

void RemoveLight(Scene& scene, const char* name) {
    const entt::entity e = scene.FindEntity(name);
    ASSERT_NE(e, entt::null) << name;
    scene.registry.remove<Light>(e);
}

// How much redder than grey a patch around p is: r - (g + b) / 2, averaged.
float RedExcess(const Rgb& img, glm::ivec2 p, int radius = 3) {
    return PatchMean(img, p, radius, [](glm::vec3 c) { return c.r - 0.5f * (c.g + c.b); });
}

// The red cube behind the clear pane keeps at least half its redness through the glass, in every
// anti-aliasing mode (the multisampled one copies the scene through its resolve).
TEST_F(GlFrameTest, ClearGlassShowsTheRedCubeBehindIt) {
    const Camera cam = LookAt({-4.0f, 1.0f, 4.0f}, {-4.0f, 0.6f, -2.0f});
    const glm::ivec2 cube = PixelOf(cam, {-4.0f, 0.5f, -1.5f});
    for (int aa : {0, 1, 2}) {
        SCOPED_TRACE("aa " + std::to_string(aa));
        float redness[2] = {};
        for (const bool pane : {true, false}) {
            Scene scene;
            ASSERT_TRUE(LoadLevel(scene, kLevel));
            RemoveLight(scene, "Spot");
            if (!pane) scene.registry.destroy(scene.FindEntity("GlassPane"));
            const Rgb img = Draw(scene, cam, kQualityHigh, false, 4, nullptr, nullptr,
                                 [aa](Renderer& r) { r.aa = aa; });
            Dump(img, "gl_glass_aa" + std::to_string(aa) + (pane ? "_pane.png" : "_open.png"));
            redness[pane ? 0 : 1] = RedExcess(img, cube);
        }
        EXPECT_GT(redness[1], 0.2f) << "the cube is red without the pane";
        EXPECT_GE(redness[0], 0.5f * redness[1]) << "through the glass " << redness[0] << " vs " << redness[1];
    }
}

// A spot's cookie: an all-white picture leaves the pool as bright as no cookie does; black and
// white stripes across x cut the pool into bands.
TEST_F(GlFrameTest, SpotCookieShapesItsPoolOfLight) {
    const fs::path folder = fs::temp_directory_path() / ("kx_cookie_level_" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::copy_file(kLevel, folder / "level_lighting.glb");
    const Camera cam = LookAt({5.0f, 9.0f, 3.0f}, {5.0f, 0.0f, 0.0f});
    const glm::ivec2 centre = PixelOf(cam, {5.0f, 0.0f, 0.0f});

    auto drawPool = [&](const char* cookie) {
        const int size = 256;
        std::vector<uint8_t> px(static_cast<size_t>(size) * size * 3, 255);
        if (std::string(cookie) == "striped")
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x)
                    if ((x / 32) % 2 == 1)
                        for (int c = 0; c < 3; ++c) px[(static_cast<size_t>(y) * size + x) * 3 + c] = 0;
        EXPECT_TRUE(WritePngRgb((folder / "cookie.png").string(), px, size, size, false));
        Scene scene;
        EXPECT_TRUE(LoadLevel(scene, (folder / "level_lighting.glb").string()));
        RemoveLight(scene, "Sun");
        scene.environment.ambient = 0.05f;
        for (entt::entity e : scene.registry.view<Light>()) {
            Light& light = scene.registry.get<Light>(e);
            EXPECT_EQ(light.kind, LightKind::Spot);
            if (std::string(cookie) == "none") light.cookie_path.clear();
        }
        const Rgb img = Draw(scene, cam, kQualityHigh, false, 4);
        Dump(img, std::string("gl_cookie_") + cookie + ".png");
        return img;
    };

    const Rgb none = drawPool("none");
    const Rgb white = drawPool("white");
    const Rgb striped = drawPool("striped");
    const float plain = Brightness(none, centre, 4);
    EXPECT_GT(plain, 0.2f) << "the spot lights its pool";
    EXPECT_NEAR(Brightness(white, centre, 4), plain, 0.1f * plain);

    // Along x across the pool the stripes alternate: a plain pool crosses half its brightness
    // twice (its edges), the striped one at every stripe too.
    std::vector<float> line;
    for (float x = 2.5f; x <= 7.5f; x += 0.02f) line.push_back(Brightness(striped, PixelOf(cam, {x, 0.0f, 0.0f}), 0));
    int crossings = 0;
    const float mid = 0.5f * plain;
    for (size_t i = 1; i < line.size(); ++i)
        if ((line[i - 1] < mid) != (line[i] < mid)) ++crossings;
    EXPECT_GE(crossings, 6) << "stripes across the pool";
    const auto [lo, hi] = std::minmax_element(line.begin(), line.end());
    EXPECT_LT(*lo, 0.35f * *hi) << "dark stripes are dark";
    fs::remove_all(folder);
}

// ---- baked light and the first-person cut

// A white floor box at the origin with no lamps: only ambient light reaches it.
Scene AmbientFloor(std::vector<Vertex>* lightmapped = nullptr) {
    Scene scene;
    auto white = std::make_shared<Material>();
    white->base_color = glm::vec4(0.8f, 0.8f, 0.8f, 1.0f);
    white->roughness = 0.9f;
    std::shared_ptr<Mesh> mesh = MakeBoxMesh({4.0f, 0.1f, 4.0f}, 1.0f);
    if (lightmapped) {
        *lightmapped = mesh->vertices;
        mesh = std::make_shared<Mesh>(*lightmapped, mesh->indices);
    }
    const entt::entity e = scene.CreateEntity("Floor");
    MeshRenderer mr;
    mr.parts.push_back(MeshPart{mesh, white});
    scene.registry.emplace<MeshRenderer>(e, std::move(mr));
    scene.environment.ambient = 0.6f;
    return scene;
}

// The colour where a world point lands; fails the test when the point is out of the picture.
glm::vec3 ColourAt(const Rgb& img, const Camera& cam, glm::vec3 world) {
    const glm::ivec2 p = PixelOf(cam, world);
    const bool inside = p.x >= 0 && p.y >= 0 && p.x < img.width && p.y < img.height;
    EXPECT_TRUE(inside) << world.x << " " << world.y << " " << world.z;
    return inside ? img.At(p.x, p.y) : glm::vec3(-1.0f);
}

Camera FloorCamera() { return LookAt({0.2f, 3.0f, 3.0f}, {0.2f, 0.1f, 0.0f}); }

// One probe texel layout: tile t of probe x at t x dims.x + x; tile 0 holds the first
// coefficient, scaled so that the probe's light is `light` from every direction.
void SetProbe(ProbeGridData& grid, int x, glm::vec3 light, float freeTowardsMinusX) {
    const float c0 = 1.0f / 0.282095f;
    grid.coefficients[static_cast<size_t>(x)] = glm::vec4(light * c0, 0.0f);
    grid.coefficients[static_cast<size_t>(7 * grid.dims.x + x)] = glm::vec4(freeTowardsMinusX, 10.0f, 10.0f, 10.0f);
    grid.coefficients[static_cast<size_t>(8 * grid.dims.x + x)] = glm::vec4(10.0f, 10.0f, 0.0f, 0.0f);
}

// The level's probes light the floor instead of the sky: a green probe at x = -1 and a red one at
// x = 1, the floor point at x = 0.2 between them. With a wall just beside the red probe (its free
// distance towards -x used up) only the green probe reaches the point.
TEST_F(GlFrameTest, ProbeLightReplacesTheSkyAndStopsAtWalls) {
    enum class Looks { Red, Green, Both };
    struct Case {
        const char* name;
        float red_free;   // the red probe's free distance towards the point
        bool lean;
        Looks looks;
    };
    // Lean shading takes the probe light at the vertices (the floor's corners, beyond both
    // probes), so the point gets a blend of the two lights whatever the wall.
    for (const Case& c : {Case{"open", 10.0f, false, Looks::Red}, Case{"wall", 0.1f, false, Looks::Green},
                          Case{"lean", 0.1f, true, Looks::Both}}) {
        SCOPED_TRACE(c.name);
        Scene scene = AmbientFloor();
        scene.environment.light_probes = "probes";
        const Rgb img = Draw(scene, FloorCamera(), kQualityHigh, c.lean, 3, nullptr, nullptr, [&](Renderer& r) {
            r.frame.baked.probe_reader = [&](const std::string&, ProbeGridData& grid) {
                grid.dims = {2, 1, 1};
                grid.origin = {-1.0f, 0.2f, 0.0f};
                grid.spacing = 2.0f;
                grid.coefficients.assign(18, glm::vec4(0.0f));
                SetProbe(grid, 0, {0.05f, 1.5f, 0.05f}, 10.0f);
                SetProbe(grid, 1, {1.5f, 0.05f, 0.05f}, c.red_free);
                return true;
            };
        });
        Dump(img, std::string("gl_probes_") + c.name + ".png");
        const glm::vec3 p = ColourAt(img, FloorCamera(), {0.2f, 0.1f, 0.0f});
        switch (c.looks) {
            case Looks::Green: EXPECT_GT(p.g, p.r + 0.15f) << p.r << " " << p.g; break;
            case Looks::Red: EXPECT_GT(p.r, p.g + 0.05f) << p.r << " " << p.g; break;
            case Looks::Both: EXPECT_GT(std::min(p.r, p.g), p.b + 0.3f) << p.r << " " << p.g << " " << p.b; break;
        }
    }
}

// A streamed cell's lightmap lights the meshes whose lightmap UV points into it (x of 2 or more);
// the same floor without the cell's lightmap is lit by the sky.
TEST_F(GlFrameTest, CellLightmapLightsItsCellsMeshes) {
    for (const bool cellLit : {true, false}) {
        SCOPED_TRACE(cellLit ? "cell lightmap" : "sky");
        std::vector<Vertex> vertices;
        Scene scene = AmbientFloor(&vertices);
        for (Vertex& v : vertices) v.lightmap_uv = glm::vec2(2.5f, 0.5f);   // cell (0, 0), the lightmap's middle
        scene.registry.get<MeshRenderer>(scene.FindEntity("Floor")).parts[0].mesh =
            std::make_shared<Mesh>(vertices, MakeBoxMesh({4.0f, 0.1f, 4.0f}, 1.0f)->indices);
        CellLightingSet set;
        set.active = true;
        set.generation = 1;
        set.lightmap_size = 4;
        set.slots.resize(1);
        set.slots[0].cell = 0;
        set.slots[0].lightmap_rgba.assign(4 * 4 * 4, 0.0f);
        for (size_t i = 0; i < 16; ++i) {
            set.slots[0].lightmap_rgba[i * 4] = 2.0f;   // red light
            set.slots[0].lightmap_rgba[i * 4 + 3] = 1.0f;
        }
        set.table = {0.0f, -1.0f};   // cell (0, 0): lightmap layer 0, no probes
        set.table_width = set.table_height = 1;
        const Rgb img = Draw(scene, FloorCamera(), kQualityHigh, false, 3, nullptr, nullptr, [&](Renderer& r) {
            if (cellLit) r.cell_lighting = &set;
        });
        Dump(img, cellLit ? "gl_cell_lightmap.png" : "gl_cell_sky.png");
        const glm::vec3 p = ColourAt(img, FloorCamera(), {0.2f, 0.1f, 0.0f});
        if (cellLit)
            EXPECT_GT(p.r, p.g + 0.2f) << p.r << " " << p.g;
        else
            EXPECT_LT(p.r, p.g + 0.05f) << p.r << " " << p.g;
    }
}

// Inside a body cut open around the camera, its back faces show one flat dim shade (a solid
// inside, no lighting); without the cut they are lit like any surface.
TEST_F(GlFrameTest, CutOpenBodyShowsAFlatInside) {
    for (const bool cut : {true, false}) {
        SCOPED_TRACE(cut ? "cut open" : "plain");
        Scene scene;
        auto skin = std::make_shared<Material>();
        skin->base_color = glm::vec4(0.9f, 0.7f, 0.6f, 1.0f);
        skin->double_sided = true;
        skin->camera_cutout = cut ? 0.36f : 0.0f;
        const entt::entity e = scene.CreateEntity("Body");
        MeshRenderer mr;
        mr.parts.push_back(MeshPart{MakeBoxMesh({2.0f, 2.0f, 2.0f}, 1.0f), skin});
        scene.registry.emplace<MeshRenderer>(e, std::move(mr));
        Transform sun;
        sun.rotation = glm::quat_cast(glm::mat3(glm::lookAt(glm::vec3(0), glm::vec3(-0.3f, -1.0f, -0.2f), {0, 0, 1})));
        const entt::entity s = scene.CreateEntity("Sun", sun);
        Light light;
        light.kind = LightKind::Sun;
        light.intensity = 3.0f;
        scene.registry.emplace<Light>(s, light);
        const Camera cam = LookAt({0.0f, 0.0f, 0.5f}, {0.0f, -1.0f, -2.0f});
        const Rgb img = Draw(scene, cam, kQualityHigh, false, 3);
        Dump(img, cut ? "gl_cutout_inside.png" : "gl_cutout_plain.png");
        const glm::vec3 floorInside = ColourAt(img, cam, {0.0f, -2.0f, -1.5f});
        const glm::vec3 wallInside = ColourAt(img, cam, {0.0f, -0.5f, -2.0f});
        const float diff = glm::length(floorInside - wallInside);
        if (cut)
            EXPECT_LT(diff, 0.02f) << "one flat shade inside";
        else
            EXPECT_GT(diff, 0.03f) << "lit faces differ";
    }
}

// A skinned head whose joint is tagged as hidden from the camera: the primary view doesn't show it,
// a view that isn't the primary one (a capture, a render target) does.
TEST_F(GlFrameTest, CameraHiddenBonesVanishFromThePrimaryViewOnly) {
    for (const bool primary : {true, false}) {
        SCOPED_TRACE(primary ? "primary view" : "other view");
        Scene scene = AmbientFloor();
        Transform jointAt;
        jointAt.position = glm::vec3(0.0f, 1.0f, 0.0f);
        const entt::entity joint = scene.CreateEntity("Head", jointAt);
        scene.registry.emplace<CameraHiddenBone>(joint);
        std::shared_ptr<Mesh> box = MakeBoxMesh({0.5f, 0.5f, 0.5f}, 1.0f);
        std::vector<Vertex> vertices = box->vertices;
        for (Vertex& v : vertices) {
            v.joints = glm::vec4(0.0f);
            v.weights = glm::vec4(1.0f, 0.0f, 0.0f, 0.0f);
        }
        auto red = std::make_shared<Material>();
        red->base_color = glm::vec4(0.9f, 0.05f, 0.05f, 1.0f);
        const entt::entity head = scene.CreateEntity("HeadMesh");
        MeshRenderer mr;
        mr.parts.push_back(MeshPart{std::make_shared<Mesh>(vertices, box->indices), red});
        scene.registry.emplace<MeshRenderer>(head, std::move(mr));
        scene.registry.emplace<Skin>(head, Skin{{joint}, {glm::mat4(1.0f)}});
        const Camera cam = LookAt({0.0f, 2.5f, 4.0f}, {0.0f, 1.0f, 0.0f});
        const Rgb img = Draw(scene, cam, kQualityHigh, false, 3, nullptr, nullptr,
                             [primary](Renderer& r) { r.primary_view = primary; });
        Dump(img, primary ? "gl_hidden_head.png" : "gl_shown_head.png");
        const glm::vec3 c = ColourAt(img, cam, {0.0f, 1.0f, 0.5f});
        if (primary)
            EXPECT_LT(c.r, c.g + 0.1f) << "no red head";
        else
            EXPECT_GT(c.r, c.g + 0.3f) << "the red head";
    }
}

// A sun whose light travels towards +x and down at 45 degrees.
void AddSlantingSun(Scene& scene) {
    Transform sun;
    sun.rotation = glm::quatLookAt(glm::normalize(glm::vec3(1.0f, -1.0f, 0.0f)), glm::vec3(0.0f, 0.0f, 1.0f));
    Light light;
    light.kind = LightKind::Sun;
    light.intensity = 3.0f;
    scene.registry.emplace<Light>(scene.CreateEntity("Sun", sun), light);
}

// Two skinned boxes of one frame, each placed by its own joint, under a slanting sun: each is
// drawn at its joint in its colour and casts its shadow from there, so every skinned draw, in the
// camera's pass and in the sun's cascades, reads its own joints and not another draw's.
TEST_F(GlFrameTest, SkinnedDrawsEachTakeTheirOwnJointsIntoTheShadows) {
    Scene scene = AmbientFloor();
    std::shared_ptr<Mesh> box = MakeBoxMesh({0.5f, 0.5f, 0.5f}, 1.0f);
    std::vector<Vertex> vertices = box->vertices;
    for (Vertex& v : vertices) {
        v.joints = glm::vec4(0.0f);
        v.weights = glm::vec4(1.0f, 0.0f, 0.0f, 0.0f);
    }
    const auto mesh = std::make_shared<Mesh>(vertices, box->indices);
    const glm::vec3 at[2] = {{-2.0f, 0.6f, 0.0f}, {2.0f, 0.6f, 0.0f}};
    const glm::vec4 colour[2] = {{0.9f, 0.05f, 0.05f, 1.0f}, {0.05f, 0.05f, 0.9f, 1.0f}};
    for (int i = 0; i < 2; ++i) {
        Transform jointAt;
        jointAt.position = at[i];
        const entt::entity joint = scene.CreateEntity("Joint", jointAt);
        auto paint = std::make_shared<Material>();
        paint->base_color = colour[i];
        const entt::entity e = scene.CreateEntity("Skinned");
        MeshRenderer mr;
        mr.parts.push_back(MeshPart{mesh, paint});
        scene.registry.emplace<MeshRenderer>(e, std::move(mr));
        scene.registry.emplace<Skin>(e, Skin{{joint}, {glm::mat4(1.0f)}});
    }
    // The light travels towards +x and down at 45 degrees: a 1 m box standing on the floor (top
    // at 0.1) casts its shadow up to 1 m past its +x side, and one left at the origin, where its
    // vertices are, would shade neither place looked at.
    AddSlantingSun(scene);
    const Camera cam = LookAt({0.0f, 5.0f, 5.0f}, {0.0f, 0.0f, 0.0f});
    const Rgb img = Draw(scene, cam, kQualityHigh, false, 3);
    Dump(img, "gl_skinned_shadows.png");
    const auto luminance = [](const glm::vec3& c) { return c.r + c.g + c.b; };
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "red box" : "blue box");
        const glm::vec3 face = ColourAt(img, cam, at[i] + glm::vec3(0.0f, 0.5f, 0.0f));
        if (i == 0)
            EXPECT_GT(face.r, face.b + 0.2f) << "red at its own joint";
        else
            EXPECT_GT(face.b, face.r + 0.2f) << "blue at its own joint";
        const glm::vec3 shadow = ColourAt(img, cam, {at[i].x + 0.8f, 0.1f, 0.0f});
        const glm::vec3 lit = ColourAt(img, cam, {at[i].x + 0.8f, 0.1f, 1.5f});
        EXPECT_LT(luminance(shadow), 0.8f * luminance(lit)) << "the shadow under the box's own place";
    }
}

// Skinned boxes walking across the floor under a slanting sun, at the high tier (TAA and motion
// blur read their motion): placed once a frame by the skinning dispatch they look as they do
// placed by every view's vertex stage, in their colour, their shadow and the blur of their
// motion. A box whose shape keys are weighted, and one whose material sways, keep the vertex
// stages' skin, so the dispatch takes the plain box alone.
TEST_F(GlFrameTest, SkinningDispatchDrawsAsTheVertexStagesSkin) {
    Scene scene = AmbientFloor();
    std::shared_ptr<Mesh> box = MakeBoxMesh({0.4f, 0.4f, 0.4f}, 1.0f);
    std::vector<Vertex> vertices = box->vertices;
    for (Vertex& v : vertices) {
        // Two joints a vertex, the upper half leaning on the second: a blend, not a rigid move.
        v.joints = glm::vec4(0.0f, 1.0f, 0.0f, 0.0f);
        const float upper = v.position.y > 0.0f ? 0.7f : 0.2f;
        v.weights = glm::vec4(1.0f - upper, upper, 0.0f, 0.0f);
    }
    const auto plain = std::make_shared<Mesh>(vertices, box->indices);
    const auto keyed = std::make_shared<Mesh>(vertices, box->indices);
    keyed->SetMorphTargets({std::vector<glm::vec3>(vertices.size(), glm::vec3(0.0f, 0.3f, 0.0f))}, {});
    std::vector<entt::entity> roots;
    const glm::vec4 colour[3] = {{0.9f, 0.1f, 0.1f, 1.0f}, {0.1f, 0.8f, 0.1f, 1.0f}, {0.1f, 0.1f, 0.9f, 1.0f}};
    for (int i = 0; i < 3; ++i) {
        Transform rootAt;
        rootAt.position = glm::vec3(-2.0f + 2.0f * static_cast<float>(i), 0.5f, 0.0f);
        const entt::entity root = scene.CreateEntity("Root", rootAt);
        Transform tipAt;
        tipAt.position = rootAt.position + glm::vec3(0.0f, 0.2f, 0.0f);
        tipAt.rotation = glm::angleAxis(glm::radians(30.0f), glm::vec3(0.0f, 0.0f, 1.0f));
        const entt::entity tip = scene.CreateEntity("Tip", tipAt);
        auto paint = std::make_shared<Material>();
        paint->base_color = colour[i];
        if (i == 2) paint->motion = glm::vec4(static_cast<float>(MotionWind), 0.05f, 1.0f, 0.0f);
        const entt::entity e = scene.CreateEntity("Skinned");
        MeshRenderer mr;
        mr.parts.push_back(MeshPart{i == 1 ? keyed : plain, paint});
        scene.registry.emplace<MeshRenderer>(e, std::move(mr));
        const glm::mat4 tipBind = glm::inverse(glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.2f, 0.0f)));
        scene.registry.emplace<Skin>(e, Skin{{root, tip}, {glm::mat4(1.0f), tipBind}});
        if (i == 1) scene.registry.emplace<MorphWeights>(e).weights = {0.5f};
        roots.push_back(root);
        roots.push_back(tip);
    }
    AddSlantingSun(scene);
    const Camera cam = LookAt({0.0f, 4.0f, 5.0f}, {0.0f, 0.5f, 0.0f});
    // Every frame the boxes step along z and the tips swing: motion for the vectors to carry.
    const auto walk = [&](Renderer&, int frame) {
        for (size_t k = 0; k < roots.size(); ++k) {
            Transform& t = scene.registry.get<Transform>(roots[k]);
            t.position.z = -0.6f + 0.15f * static_cast<float>(frame);
            if (k % 2 == 1)
                t.rotation = glm::angleAxis(glm::radians(10.0f * static_cast<float>(frame)), glm::vec3(0.0f, 0.0f, 1.0f));
        }
    };
    RenderStats dispatched, staged;
    const Rgb byDispatch = Draw(scene, cam, kQualityHigh, false, 6, &dispatched, nullptr, {}, {}, walk);
    const Rgb byStages = Draw(scene, cam, kQualityHigh, false, 6, &staged, nullptr,
                              [](Renderer& r) { r.gpu_skinning = false; }, {}, walk);
    Dump(byDispatch, "gl_skinned_dispatch.png");
    Dump(byStages, "gl_skinned_stages.png");
    EXPECT_EQ(dispatched.gpu_skinned_vertices, static_cast<int32_t>(plain->vertices.size())) << "the plain box alone";
    EXPECT_EQ(staged.gpu_skinned_vertices, 0);
    const Difference d = Compare(byDispatch, byStages);
    EXPECT_LT(d.mean, 0.05) << "far share " << d.far_share;
    EXPECT_LT(d.far_share, 0.0002) << "mean " << d.mean;
    const glm::vec3 face = ColourAt(byDispatch, cam, {-2.0f, 0.9f, 0.15f});
    EXPECT_GT(face.r, face.g + 0.2f) << "the red box where its joints are";
}

// Four coloured lamps over the ambient floor, all of the given range; with `spot_down` the last
// is a spot facing down.
Scene FourLampFloor(float range, bool spot_down = false) {
    Scene scene = AmbientFloor();
    scene.environment.ambient = 0.05f;
    const glm::vec3 colours[4] = {{1, 0.2f, 0.2f}, {0.2f, 1, 0.2f}, {0.2f, 0.4f, 1}, {1, 1, 0.3f}};
    for (int i = 0; i < 4; ++i) {
        const bool spot = spot_down && i == 3;
        Transform t;
        t.position = glm::vec3(i % 2 ? 2.0f : -2.0f, 1.0f, i / 2 ? 2.0f : -2.0f);
        if (spot) t.rotation = glm::angleAxis(glm::radians(-90.0f), glm::vec3(1, 0, 0));
        Light& light = scene.registry.emplace<Light>(scene.CreateEntity("Lamp", t));
        light.kind = spot ? LightKind::Spot : LightKind::Point;
        light.color = colours[i];
        light.intensity = 60.0f;
        light.range = range;
        if (spot) light.outer_cone = 0.6f;
    }
    return scene;
}

// The lit programs walk either each pixel's cluster list or every lamp of the frame; a lamp a
// list leaves out is out of reach there, so both give the same picture, whether every lamp
// reaches the whole floor (the frame then takes every lamp by itself) or only small pools.
TEST_F(GlFrameTest, EveryLampWalkLightsLikeTheClusterLists) {
    struct Case {
        float range;
        bool lean;
        bool walks_every_lamp;   // what the frame chooses by itself
    };
    const Case cases[] = {{40.0f, false, true}, {40.0f, true, true}, {2.5f, false, false}, {2.5f, true, false}};
    const Camera cam = LookAt({0.0f, 7.0f, 6.0f}, {0.0f, 0.0f, 0.0f});
    for (const Case& c : cases) {
        Scene scene = FourLampFloor(c.range, true);
        auto draw = [&](GlFrame::LampWalk walk, int32_t* walked) {
            return Draw(
                scene, cam, kQualityHigh, c.lean, 4, nullptr, nullptr,
                [&](Renderer& r) { r.frame.lamp_walk = walk; },
                [&](const Renderer& r) { *walked = r.frame.lamps_walked_whole; });
        };
        int32_t byLists = -1, byEvery = -1, chosen = -1;
        const Rgb lists = draw(GlFrame::LampWalk::ClusterLists, &byLists);
        const Rgb every = draw(GlFrame::LampWalk::EveryLamp, &byEvery);
        draw(GlFrame::LampWalk::Automatic, &chosen);
        EXPECT_EQ(byLists, 0);
        EXPECT_EQ(byEvery, 4);
        EXPECT_EQ(chosen, c.walks_every_lamp ? 4 : 0) << "range " << c.range;
        ASSERT_EQ(lists.pixels.size(), every.pixels.size());
        EXPECT_TRUE(lists.pixels == every.pixels) << "range " << c.range << " lean " << c.lean << ": mean difference "
                                                  << Compare(lists, every).mean;
        // The lamps light the floor: the red lamp's corner is redder than the blue one's.
        const glm::vec3 red = ColourAt(lists, cam, {-2.0f, 0.1f, -2.0f});
        const glm::vec3 blue = ColourAt(lists, cam, {-2.0f, 0.1f, 2.0f});
        EXPECT_GT(red.r - red.b, 0.1f) << "range " << c.range;
        EXPECT_GT(blue.b - blue.r, 0.1f) << "range " << c.range;
        Dump(lists, "gl_lamp_walk_" + std::to_string(static_cast<int>(c.range)) + (c.lean ? "_lean.png" : ".png"));
    }
}

// The whole walk reads the lamps from a uniform block of LightClusters::kWholeWalkLamps: a frame
// with more lamps, all of them reaching the whole floor, walks the cluster lists even when told to
// walk every lamp, and lamps past the block's end still light the floor.
TEST_F(GlFrameTest, LampsBeyondTheLampBlockAreWalkedByTheClusterLists) {
    const int count = LightClusters::kWholeWalkLamps + 2;
    const Camera cam = LookAt({0.0f, 7.0f, 6.0f}, {0.0f, 0.0f, 0.0f});
    Scene scene = AmbientFloor();
    scene.environment.ambient = 0.05f;
    std::vector<entt::entity> lamps;
    for (int i = 0; i < count; ++i) {
        Transform t;
        t.position = glm::vec3(-2.0f + 4.0f * static_cast<float>(i % 2), 1.0f, 0.0f);
        const entt::entity e = scene.CreateEntity("Lamp", t);
        Light& light = scene.registry.emplace<Light>(e);
        light.kind = LightKind::Point;
        light.color = glm::vec3(1.0f);
        light.intensity = 0.2f;
        light.range = 40.0f;
        lamps.push_back(e);
    }
    // The last two lamps, past the block, are the only red ones, on the left.
    scene.registry.get<Light>(lamps[count - 2]).color = glm::vec3(1.0f, 0.0f, 0.0f);
    scene.registry.get<Light>(lamps[count - 2]).intensity = 60.0f;
    scene.registry.get<Light>(lamps[count - 1]).color = glm::vec3(1.0f, 0.0f, 0.0f);
    scene.registry.get<Light>(lamps[count - 1]).intensity = 60.0f;
    scene.registry.get<Transform>(lamps[count - 1]).position.x = -2.0f;
    for (const GlFrame::LampWalk walk : {GlFrame::LampWalk::EveryLamp, GlFrame::LampWalk::Automatic}) {
        int32_t walked = -1;
        const Rgb img = Draw(
            scene, cam, kQualityHigh, true, 4, nullptr, nullptr, [&](Renderer& r) { r.frame.lamp_walk = walk; },
            [&](const Renderer& r) { walked = r.frame.lamps_walked_whole; });
        EXPECT_EQ(walked, 0);
        const glm::vec3 left = ColourAt(img, cam, {-2.0f, 0.1f, 0.0f});
        const glm::vec3 right = ColourAt(img, cam, {2.0f, 0.1f, 0.0f});
        EXPECT_GT(left.r - left.g, 0.1f) << "the red lamps past the block light the left";
        EXPECT_GT(left.r - left.g, right.r - right.g + 0.05f);
    }
}

// A frame that walks every lamp leaves the cluster lists uncomputed; the frames that read them
// still find this frame's lists: the fog's lamp halos beside a whole walk, and the lit program
// once the lamps shrink to pools after frames that walked them whole. Each picture matches the
// one drawn with the lists computed and walked in every frame.
TEST_F(GlFrameTest, ClusterListsAreComputedForEveryFrameThatReadsThem) {
    struct Case {
        const char* name;
        bool fog;
        bool shrink;   // the lamps' range drops from 40 to 2.5 before the third of four frames
    };
    const Case cases[] = {{"fog halos", true, false}, {"pools after whole walks", false, true}};
    const Camera cam = LookAt({0.0f, 7.0f, 6.0f}, {0.0f, 0.0f, 0.0f});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto draw = [&](GlFrame::LampWalk walk, bool shrinkOnTheWay, int32_t* walked) {
            Scene scene = FourLampFloor(shrinkOnTheWay || !c.shrink ? 40.0f : 2.5f);
            if (c.fog) {
                scene.environment.fog_volumetric = true;
                scene.environment.fog = 0.08f;
                scene.environment.fog_height = 3.0f;
                scene.environment.fog_lamps = 4.0f;
            }
            return Draw(
                scene, cam, kQualityHigh, false, 4, nullptr, nullptr,
                [&](Renderer& r) {
                    r.frame.lamp_walk = walk;
                    r.aa = 0;   // every picture its own frame's, with no history
                },
                [&](const Renderer& r) { *walked = r.frame.lamps_walked_whole; },
                [&](Renderer&, int frame) {
                    if (!shrinkOnTheWay || frame != 2) return;
                    for (const entt::entity e : scene.registry.view<Light>()) scene.registry.get<Light>(e).range = 2.5f;
                });
        };
        int32_t byLists = -1, chosen = -1;
        const Rgb lists = draw(GlFrame::LampWalk::ClusterLists, false, &byLists);
        const Rgb automatic = draw(GlFrame::LampWalk::Automatic, c.shrink, &chosen);
        EXPECT_EQ(byLists, 0);
        EXPECT_EQ(chosen, c.shrink ? 0 : 4);
        const Difference d = Compare(lists, automatic);
        EXPECT_LT(d.mean, 0.05) << "far share " << d.far_share;
        EXPECT_EQ(d.far_share, 0.0);
        // The lamps light the floor.
        const glm::vec3 red = ColourAt(automatic, cam, {-2.0f, 0.1f, -2.0f});
        EXPECT_GT(red.r - red.b, 0.1f);
        Dump(automatic, std::string("gl_cluster_lists_") + (c.fog ? "fog.png" : "pools.png"));
    }
}

// A frame without lamps looks up no cluster: a floor whose lamps are all taken away after a frame
// lit by them, whichever walk the frame takes, then shows what the same floor drawn without lamps
// from the start shows.
TEST_F(GlFrameTest, AFloorWhoseLampsAreGoneLooksAsOneThatNeverHadThem) {
    struct Case {
        bool lean;
        GlFrame::LampWalk walk;
    };
    const Case cases[] = {{true, GlFrame::LampWalk::Automatic}, {false, GlFrame::LampWalk::ClusterLists}};
    const Camera cam = LookAt({0.0f, 7.0f, 6.0f}, {0.0f, 0.0f, 0.0f});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lean ? "lean" : "full") +
                     (c.walk == GlFrame::LampWalk::Automatic ? ", automatic walk" : ", cluster lists"));
        auto draw = [&](Scene& scene, int removeBefore) {
            return Draw(
                scene, cam, kQualityHigh, c.lean, 3, nullptr, nullptr,
                [&](Renderer& r) {
                    r.frame.lamp_walk = c.walk;
                    r.aa = 0;   // each picture its own frame's
                },
                {},
                [&](Renderer&, int frame) {
                    if (frame != removeBefore) return;
                    std::vector<entt::entity> lamps;
                    for (const entt::entity e : scene.registry.view<Light>()) lamps.push_back(e);
                    for (const entt::entity e : lamps) scene.registry.remove<Light>(e);
                });
        };
        Scene emptied = FourLampFloor(40.0f);
        const Rgb gone = draw(emptied, 1);
        Scene bare = AmbientFloor();
        bare.environment.ambient = 0.05f;
        const Rgb never = draw(bare, -1);
        ASSERT_EQ(gone.pixels.size(), never.pixels.size());
        EXPECT_TRUE(gone.pixels == never.pixels) << "mean difference " << Compare(gone, never).mean;
    }
}

// Each texture map of a material is read when the material has it: a white one gives the
// untextured picture (the frame skips absent maps as reading 1), a black one changes it.
TEST_F(GlFrameTest, MaterialMapsAreReadOnlyWhereTheyChangeTheLight) {
    using Slot = std::shared_ptr<Texture> Material::*;
    struct Case {
        const char* map;
        Slot slot;
        bool srgb;
    };
    const Case cases[] = {
        {"base colour", &Material::base_color_texture, true},
        {"metallic-roughness", &Material::metallic_roughness_texture, false},
        {"emissive", &Material::emissive_texture, true},
        {"occlusion", &Material::occlusion_texture, false},
    };
    const Camera cam = FloorCamera();
    auto draw = [&](Slot slot, std::shared_ptr<Texture> texture) {
        Scene scene = AmbientFloor();
        for (entt::entity e : scene.registry.view<MeshRenderer>()) {
            auto m = std::make_shared<Material>(*scene.registry.get<MeshRenderer>(e).parts[0].material);
            m->metallic = 1.0f;
            m->roughness = 0.6f;
            m->emissive = glm::vec3(0.3f, 0.2f, 0.1f);
            if (slot) (*m).*slot = texture;
            scene.registry.get<MeshRenderer>(e).parts[0].material = m;
        }
        return Draw(scene, cam, kQualityHigh, false, 3);
    };
    const Rgb plain = draw(nullptr, nullptr);
    for (const Case& c : cases) {
        const Rgb white = draw(c.slot, Texture::FromColor(1.0f, 1.0f, 1.0f, 1.0f, c.srgb));
        const Rgb black = draw(c.slot, Texture::FromColor(0.0f, 0.0f, 0.0f, 1.0f, c.srgb));
        EXPECT_LT(Compare(white, plain).mean, 0.05) << c.map << ": a white map reads as no map";
        EXPECT_GT(Compare(black, plain).mean, 3.0) << c.map << ": a black map changes the floor";
    }
}


// A mirrored object (a negative scale, as the modelling tool's mirror writes it) turns its
// triangles round: it must look as the unmirrored one does, whether drawn alone or as two in a
// batch, and not inside out.
TEST_F(GlFrameTest, MirroredBoxLooksLikeTheBoxItMirrors) {
    const Camera cam = LookAt({3.0f, 2.0f, 3.0f}, {0.0f, 0.5f, 0.0f});
    auto draw = [&](float sx, bool pair) {
        Scene scene = AmbientFloor();
        scene.environment.ambient = 0.1f;
        auto grey = std::make_shared<Material>();
        grey->base_color = glm::vec4(0.7f, 0.7f, 0.7f, 1.0f);
        grey->roughness = 0.8f;
        std::shared_ptr<Mesh> box = MakeBoxMesh({0.5f, 0.5f, 0.5f}, 1.0f);
        for (int i = 0; i < (pair ? 2 : 1); ++i) {
            Transform t;
            t.position = glm::vec3(0.0f, 0.6f, i == 0 ? 0.0f : -3.0f);
            t.scale = glm::vec3(i == 0 ? sx : 1.0f, 1.0f, 1.0f);
            MeshRenderer mr;
            mr.parts.push_back(MeshPart{box, grey});
            scene.registry.emplace<MeshRenderer>(scene.CreateEntity("Box", t), std::move(mr));
        }
        Transform lt;
        lt.position = glm::vec3(2.5f, 2.0f, 1.5f);
        Light& light = scene.registry.emplace<Light>(scene.CreateEntity("Lamp", lt));
        light.kind = LightKind::Point;
        light.intensity = 80.0f;
        light.range = 20.0f;
        RenderStats stats;
        Rgb img = Draw(scene, cam, kQualityHigh, false, 4, &stats);
        return std::make_pair(img, stats.instanced);
    };
    for (const bool pair : {false, true}) {
        SCOPED_TRACE(pair ? "batched" : "alone");
        const auto plain = draw(1.0f, pair);
        const auto mirrored = draw(-1.0f, pair);
        Dump(plain.first, pair ? "gl_box_pair.png" : "gl_box.png");
        Dump(mirrored.first, pair ? "gl_box_pair_mirrored.png" : "gl_box_mirrored.png");
        const Difference d = Compare(plain.first, mirrored.first);
        EXPECT_LT(d.mean, 1.0) << "far " << d.far_share;
        // The unmirrored pair is one batch of two; the mirrored box leaves it.
        EXPECT_EQ(plain.second, pair ? 2 : 0);
        EXPECT_EQ(mirrored.second, 0);
    }
}

} // namespace
} // namespace kx
