// The OpenGL frame's screen passes in whole frames: screen-space reflections in a glossy floor,
// which passes each anti-aliasing mode runs, and the depth of field's focus.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "render_data/Material.h"
#include "render_data/Mesh.h"

#include "GlFrameFixture.h"
#include "scene/components/Render.h"

namespace kx {
namespace {

using namespace frame_test;

entt::entity AddBox(Scene& scene, const char* name, glm::vec3 position, glm::vec3 half,
                    const std::shared_ptr<Material>& material) {
    Transform t;
    t.position = position;
    const entt::entity e = scene.CreateEntity(name, t);
    MeshRenderer mr;
    mr.parts.push_back(MeshPart{MakeBoxMesh(half, 1.0f), material});
    scene.registry.emplace<MeshRenderer>(e, std::move(mr));
    return e;
}

std::vector<std::string> ZoneNames(const Renderer& r) {
    std::vector<std::string> names;
    for (const GpuZone& z : r.gpu_profiler.zones) names.push_back(z.name);
    return names;
}

bool Has(const std::vector<std::string>& names, const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The distance the focus target holds.
float FocusOf(const Renderer& r) {
    float focus = 0.0f;
    glBindTexture(GL_TEXTURE_2D, r.focus_texture[r.focus_current]);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_FLOAT, &focus);
    glBindTexture(GL_TEXTURE_2D, 0);
    return focus;
}

// A smooth metal floor below a glowing red box: with TAA, screen-space reflections show the box
// in the floor in front of it. A floor of roughness 0.25, no TAA or "ssr" off show none.
TEST_F(GlFrameTest, GlossyFloorReflectsTheBlockAboveItOnScreen) {
    struct Case {
        const char* name;
        float roughness;
        int aa;
        bool ssr, traced, reflects;
    };
    for (const Case& c : {Case{"smooth floor", 0.05f, 2, true, true, true},
                          Case{"floor of roughness 0.25", 0.25f, 2, true, true, false},
                          Case{"no anti-aliasing", 0.05f, 0, true, false, false},
                          Case{"\"ssr\" off", 0.05f, 2, false, false, false}}) {
        SCOPED_TRACE(c.name);
        Scene scene;
        auto floorMat = std::make_shared<Material>();
        floorMat->metallic = 1.0f;
        floorMat->roughness = c.roughness;
        auto red = std::make_shared<Material>();
        red->base_color = glm::vec4(0.9f, 0.05f, 0.05f, 1.0f);
        red->emissive = glm::vec3(2.0f, 0.0f, 0.0f);
        AddBox(scene, "Floor", {0, -0.1f, 0}, {6, 0.1f, 6}, floorMat);
        AddBox(scene, "Box", {0, 1.0f, -2.0f}, {0.5f, 0.5f, 0.5f}, red);
        const Camera cam = LookAt({0.0f, 3.0f, 6.0f}, {0.0f, 0.0f, 0.0f});
        std::vector<std::string> zones;
        const Rgb img = Draw(scene, cam, kQualityHigh, false, 6, nullptr, nullptr,
                             [&](Renderer& r) {
                                 r.aa = c.aa;
                                 r.ssr = c.ssr;
                             },
                             [&](const Renderer& r) { zones = ZoneNames(r); });
        Dump(img, std::string("gl_ssr_") + (c.reflects ? "on" : "off") + "_" + std::to_string(c.aa) + ".png");
        // The floor at the origin mirrors the middle of the box's front face.
        const float redness = PatchMean(img, PixelOf(cam, {0, 0, 0}), 2,
                                        [](glm::vec3 v) { return v.r - 0.5f * (v.g + v.b); });
        if (c.reflects)
            EXPECT_GT(redness, 0.2f) << "the box's reflection";
        else
            EXPECT_LT(redness, 0.1f) << "no reflection of the box";
        EXPECT_EQ(Has(zones, "reflections"), c.traced);
    }
}

// A box of skin (a material with subsurface scattering) 5 m ahead in the test level, with the
// level's depth of field on and "ssao" off. With TAA the subsurface blur and the reflections
// run; with MSAA neither does, but the depth pre-pass is drawn for the depth of field, whose
// automatic focus then finds the box.
TEST_F(GlFrameTest, MultisampledFramesRunDepthOfFieldButNoSubsurfaceOrReflections) {
    struct Case {
        const char* name;
        int aa;
    };
    for (const Case& c : {Case{"taa", 2}, Case{"msaa", 1}}) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.BuildTestLevel();
        scene.environment.dof = true;
        scene.environment.dof_focus = 0.0f;
        auto skin = std::make_shared<Material>();
        skin->base_color = glm::vec4(0.8f, 0.55f, 0.45f, 1.0f);
        skin->subsurface = 1.0f;
        skin->subsurface_radius = 0.01f;
        AddBox(scene, "Skin", {0.0f, 1.5f, 0.0f}, {1.0f, 1.0f, 1.0f}, skin);
        const Camera cam = LookAt({0.0f, 1.5f, 6.0f}, {0.0f, 1.5f, 0.0f});
        RenderStats stats;
        std::vector<std::string> zones;
        float focus = 0.0f;
        bool focusValid = false;
        Draw(scene, cam, kQualityHigh, false, 4, &stats, nullptr,
             [&](Renderer& r) {
                 r.aa = c.aa;
                 r.ssao = false;
             },
             [&](const Renderer& r) {
                 zones = ZoneNames(r);
                 focus = FocusOf(r);
                 focusValid = r.frame.focus_valid;
             });
        const bool taa = c.aa == 2;
        EXPECT_EQ(stats.sss, taa ? 1 : 0);
        EXPECT_EQ(Has(zones, "subsurface"), taa);
        EXPECT_EQ(Has(zones, "reflections"), taa);
        EXPECT_EQ(Has(zones, "depth pre-pass + AO"), !taa) << "the pre-pass is drawn for the depth of field";
        EXPECT_TRUE(focusValid);
        EXPECT_NEAR(focus, 5.0f, 0.02f) << "the box's front face";
    }
}

// The focus carries over only from frame to frame of depth of field: a frame without it (the
// setting off, or an orthographic camera, which never has it) and a new level forget it.
TEST_F(GlFrameTest, FocusIsKeptOnlyAcrossFramesWithDepthOfField) {
    Scene scene;
    scene.BuildTestLevel();
    scene.environment.dof = true;
    scene.environment.dof_focus = 3.0f;
    Renderer r;
    r.ApplyQuality(kQualityHigh);
    ASSERT_TRUE(r.BuildPrograms());
    scene.UpdateWorldTransforms();
    const Camera perspective = LookAt({0.0f, 1.5f, 6.0f}, {0.0f, 1.5f, 0.0f});
    Camera orthographic = perspective;
    orthographic.orthographic = true;
    orthographic.ortho_height = 10.0f;
    struct Step {
        const char* name;
        bool dof_setting, ortho, valid;
    };
    for (const Step& s : {Step{"depth of field", true, false, true}, Step{"the setting off", false, false, false},
                          Step{"depth of field again", true, false, true},
                          Step{"an orthographic camera", true, true, false}, Step{"and again", true, false, true}}) {
        SCOPED_TRACE(s.name);
        r.dof = s.dof_setting;
        const int before = r.focus_current;
        r.Render(scene, s.ortho ? orthographic : perspective, {kWidth, kHeight}, 1.0f / 60.0f);
        EXPECT_EQ(r.frame.focus_valid, s.valid);
        EXPECT_EQ(r.focus_current != before, s.valid) << "the focus ping-pong flips in depth-of-field frames only";
        if (s.valid) {
            EXPECT_NEAR(FocusOf(r), 3.0f, 1e-4f) << "the fixed distance";
        }
    }
    r.NewLevel();
    EXPECT_FALSE(r.frame.focus_valid);
    r.Shutdown();
}

} // namespace
} // namespace kx
