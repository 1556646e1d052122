// The OpenGL frame drawing meshes with cluster hierarchies as clusters culled on the GPU: by
// counted multi-draws, by plain multi-draws, and whole where the command buffer has no room,
// against the same spheres drawn whole.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "render/GlFrame.h"
#include "render_data/GlLoader.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "render/Renderer.h"
#include "render_data/VirtualGeometry.h"
#include "scene/Camera.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/Scene.h"

#include "GlFrameFixture.h"

namespace kx {
namespace {

using namespace frame_test;

const glm::vec3 kBallColours[3] = {{0.85f, 0.05f, 0.05f}, {0.05f, 0.75f, 0.05f}, {0.05f, 0.1f, 0.85f}};
glm::vec3 BallCentre(int i) { return {-2.6f + 2.6f * float(i), 1.2f, 0.0f}; }
Camera BallCamera() { return LookAt({0.0f, 3.0f, 8.0f}, {0.0f, 1.0f, 0.0f}); }

// The test level with a row of three coloured spheres that carry cluster hierarchies.
void BuildBalls(Scene& scene) {
    scene.BuildTestLevel();
    for (int i = 0; i < 3; ++i) {
        auto mesh = MakeSphereMesh(1.0f, 48, 24);
        ASSERT_TRUE(InstallVirtualGeometry(*mesh));
        ASSERT_FALSE(mesh->vg_clusters.empty());
        auto material = std::make_shared<Material>();
        material->base_color = glm::vec4(kBallColours[i], 1.0f);
        material->roughness = 0.6f;
        Transform t;
        t.position = BallCentre(i);
        const entt::entity e = scene.CreateEntity("Ball", t);
        MeshRenderer mr;
        mr.parts.push_back(MeshPart{mesh, material});
        scene.registry.emplace<MeshRenderer>(e, std::move(mr));
    }
}

double MeanDifference(const Rgb& a, const Rgb& b) {
    double sum = 0.0;
    for (size_t i = 0; i < a.pixels.size() && i < b.pixels.size(); ++i) sum += std::abs(a.pixels[i] - b.pixels[i]);
    return sum / double(std::max<size_t>(a.pixels.size(), 1));
}

// Each sphere's centre pixel shows its own colour as its strongest channel.
void ExpectBallColours(const Rgb& img) {
    for (int i = 0; i < 3; ++i) {
        const glm::ivec2 p = PixelOf(BallCamera(), BallCentre(i) + glm::vec3(0.0f, 0.0f, 1.0f));
        const glm::vec3 c = img.At(p.x, p.y);
        const int want = i;
        for (int k = 0; k < 3; ++k) {
            if (k != want) {
                EXPECT_GT(c[want], c[k] + 0.08f) << "ball " << i << " at " << p.x << "," << p.y;
            }
        }
    }
}

struct DrawCase {
    const char* name;
    bool clusters;       // "virtual_geometry"
    bool counted;        // the driver draws counts the GPU wrote
    uint64_t limit;      // command buffer cap in bytes (0: the driver's)
};

TEST_F(GlFrameTest, ClusteredSpheresDrawAsTheSameSpheresDrawnWhole) {
    const bool driverCounts = GlFeatures.indirect_count;
    const DrawCase cases[] = {
        {"whole", false, driverCounts, 0},
        {"counted multi-draws", true, true, 0},
        {"plain multi-draws", true, false, 0},
        // Room for the first sphere's commands only: the others are drawn whole.
        {"past the command buffer", true, driverCounts, 20 * 200},
    };
    Rgb reference;
    for (const DrawCase& c : cases) {
        if (c.counted && !driverCounts) continue;
        SCOPED_TRACE(c.name);
        GlFeatures.indirect_count = c.counted;
        Scene scene;
        BuildBalls(scene);
        RenderStats st;
        uint64_t wholeFrom = 0, jobs = 0;
        const Rgb img = Draw(scene, BallCamera(), kQualityLow, true, 8, &st, nullptr,
                             [&](Renderer& r) {
                                 r.virtual_geometry = c.clusters;
                                 r.vg_command_limit = c.limit;
                             },
                             [&](const Renderer& r) {
                                 wholeFrom = r.vg_buffers.whole_from_job;
                                 jobs = r.frame.vg.jobs.size() / 2;
                             });
        GlFeatures.indirect_count = driverCounts;
        Dump(img, std::string("vg_") + c.name + ".png");
        ExpectBallColours(img);
        if (!c.clusters) {
            reference = img;
            EXPECT_EQ(st.vg_instances, 0);
            EXPECT_EQ(st.vg_clusters, 0);
            continue;
        }
        EXPECT_EQ(st.vg_instances, 3);
        EXPECT_GT(jobs, 3u) << "camera, cascade and lamp sets";
        if (c.limit) {
            EXPECT_GT(wholeFrom, 0u);
            EXPECT_LT(wholeFrom, jobs);
        } else {
            EXPECT_EQ(wholeFrom, jobs);
            // The camera set's kept clusters, read back a few frames late.
            EXPECT_GT(st.vg_clusters, 0);
            EXPECT_GT(st.vg_triangles, 0);
        }
        // The cut keeps about a pixel's error: the spheres look as drawn whole.
        EXPECT_LT(MeanDifference(img, reference), 1.5);
    }
}

// Turning "virtual_geometry" off between frames draws the spheres whole again at once.
TEST_F(GlFrameTest, TurningVirtualGeometryOffDrawsTheSpheresWholeAgain) {
    Scene scene;
    BuildBalls(scene);
    RenderStats st;
    std::vector<int32_t> instances;
    const Rgb img = Draw(scene, BallCamera(), kQualityLow, true, 4, &st, nullptr, {}, {}, [&](Renderer& r, int frame) {
        if (frame == 2) instances.push_back(r.Stats().vg_instances);
        if (frame == 2) r.virtual_geometry = false;
    });
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_EQ(instances[0], 3);
    EXPECT_EQ(st.vg_instances, 0);
    ExpectBallColours(img);
}

} // namespace
} // namespace kx
