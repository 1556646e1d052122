// Occlusion culling in the whole OpenGL frame: boxes behind a wall leave the main view, and the
// picture is the one drawn without culling.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render/Renderer.h"
#include "scene/Scene.h"

#include "GlFrameFixture.h"
#include "scene/components/Render.h"

namespace kx {
namespace {

using namespace frame_test;

class GlOcclusionFrame : public GlFrameTest {};

// A red wall 10 m ahead with 200 boxes in a grid behind it, a floor and a sun.
void WallAndBoxes(Scene& s) {
    auto paint = [](glm::vec3 c) {
        auto m = std::make_shared<Material>();
        m->base_color = glm::vec4(c, 1.0f);
        return m;
    };
    auto add = [&](const char* name, glm::vec3 at, glm::vec3 half, glm::vec3 colour) {
        Transform t;
        t.position = at;
        MeshRenderer mr;
        mr.parts.push_back(MeshPart{MakeBoxMesh(half, 1.0f), paint(colour)});
        s.registry.emplace<MeshRenderer>(s.CreateEntity(name, t), std::move(mr));
    };
    add("Floor", {0, -0.5f, -20}, {40, 0.5f, 40}, {0.5f, 0.5f, 0.5f});
    add("Wall", {0, 4, -10}, {12, 4, 0.25f}, {0.8f, 0.1f, 0.1f});
    for (int i = 0; i < 200; ++i)
        add("Box", {(i % 20) * 1.0f - 9.5f, 0.4f + (i / 20 % 2) * 1.0f, -14.0f - (i / 40) * 1.5f}, glm::vec3(0.3f),
            {0.1f, 0.3f, 0.9f});
    Light sun;
    sun.kind = LightKind::Sun;
    sun.intensity = 3.0f;
    Transform lt;
    lt.rotation = glm::quat(glm::radians(glm::vec3(-50.0f, 30.0f, 0.0f)));
    s.registry.emplace<Light>(s.CreateEntity("Sun", lt), sun);
}

TEST_F(GlOcclusionFrame, BoxesBehindAWallAreCulledAndThePictureStays) {
    const Camera cam = LookAt({0, 1.7f, 0}, {0, 1.7f, -10});
    RenderStats on, off;
    Scene a, b;
    WallAndBoxes(a);
    WallAndBoxes(b);
    const Rgb culled = Draw(a, cam, kQualityLow, true, 3, &on, nullptr, [](Renderer& r) { r.occlusion_auto = false; });
    const Rgb whole = Draw(b, cam, kQualityLow, true, 3, &off, nullptr, [](Renderer& r) { r.occlusion = false; });
    Dump(culled, "occlusion_on.png");
    Dump(whole, "occlusion_off.png");
    EXPECT_EQ(on.occluders, 2) << "the floor and the wall";
    EXPECT_EQ(on.occluded, 200);
    EXPECT_EQ(on.occluded_triangles, 200 * 12);
    EXPECT_GT(on.occlusion_ms, 0.0f);
    EXPECT_FALSE(on.occlusion_resting);
    EXPECT_EQ(off.occluded, 0);
    EXPECT_EQ(off.occluders, 0);
    EXPECT_EQ(off.occlusion_ms, 0.0f);
    EXPECT_EQ(on.camera_objects + 200, off.camera_objects);
    const Difference d = Compare(culled, whole);
    EXPECT_LT(d.mean, 0.5) << "far share " << d.far_share;
    // The wall is red where it stands.
    const glm::vec3 wall = culled.At(kWidth / 2, kHeight / 3);
    EXPECT_GT(wall.r, wall.g * 1.5f);
    EXPECT_GT(wall.r, wall.b * 1.5f);
}

} // namespace
} // namespace kx
