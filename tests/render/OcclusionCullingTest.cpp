// The OpenGL renderer's occlusion culling over a frame's item list: which items become
// occluders, what is culled, the statistics and the profile line.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "ScopedEnv.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "render/Renderer.h"
#include "scene/Camera.h"
#include "scene/components/Render.h"

namespace kx {
namespace {

// A unit box mesh (12 triangles), scaled and placed by the item's matrix.
std::shared_ptr<Mesh> UnitBox() {
    GlRendererActive = false;
    std::vector<Vertex> v(8);
    for (int k = 0; k < 8; ++k) v[k].position = {(k & 1) ? 0.5f : -0.5f, (k & 2) ? 0.5f : -0.5f, (k & 4) ? 0.5f : -0.5f};
    std::vector<uint32_t> idx = {0, 1, 3, 0, 3, 2, 4, 6, 7, 4, 7, 5, 0, 4, 5, 0, 5, 1,
                                 2, 3, 7, 2, 7, 6, 0, 2, 6, 0, 6, 4, 1, 5, 7, 1, 7, 3};
    auto m = std::make_shared<Mesh>(std::move(v), std::move(idx));
    m->bounds_min = glm::vec3(-0.5f);
    m->bounds_max = glm::vec3(0.5f);
    return m;
}

// A frame's item list built by hand: boxes of given centres and sizes, in the main view.
class OcclusionCulling : public ::testing::Test {
protected:
    void SetUp() override {
        camera.position = {0, 0, 0};
        camera.yaw = -90.0f;   // along -Z
        camera.fov = 60.0f;
        camera.near_plane = 0.1f;
        camera.far_plane = 500.0f;
        box = UnitBox();
        renderers.reserve(512);
    }
    glm::mat4 ViewProj() const { return camera.ProjectionMatrix(16.0f / 9.0f) * camera.ViewMatrix(); }

    // Adds a box item; returns its index.
    size_t Add(glm::vec3 centre, glm::vec3 size, std::shared_ptr<Material> material = nullptr,
               std::shared_ptr<Mesh> mesh = nullptr) {
        renderers.emplace_back();
        MeshRenderer& mr = renderers.back();
        mr.parts.push_back(MeshPart{mesh ? mesh : box, material});
        DrawItem it;
        it.renderer = &mr;
        it.parts = &mr.parts;
        it.centre = centre;
        it.half = size * 0.5f;
        it.view_mask = 1u;
        it.bounds_valid = true;
        r.frame.gather.items.push_back(it);
        r.frame.gather.models.push_back(glm::scale(glm::translate(glm::mat4(1.0f), centre), size));
        return r.frame.gather.items.size() - 1;
    }
    bool Drawn(size_t i) const { return (r.frame.gather.items[i].view_mask & 1u) != 0; }
    // As the frame does: the statistics start each frame at zero.
    void Cull() {
        r.frame.stats.Reset();
        r.CullOcclusion(ViewProj(), camera);
    }

    Renderer r;
    Camera camera;
    std::shared_ptr<Mesh> box;
    std::vector<MeshRenderer> renderers;
};

// Read once per process: this suite's first test.
TEST_F(OcclusionCulling, ProfileLogsOneLinePer240Calls) {
    rendertest::ScopedEnv env("KX_PROFILE_OCCLUSION", "1");
    Add({0, 0, -10}, {20, 20, 1});
    Add({0, 0, -30}, {1, 1, 1});
    testing::internal::CaptureStderr();
    for (int i = 0; i < 480 + 100; ++i) Cull();
    const std::string out = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t p = out.find("occlusion: "); p != std::string::npos; p = out.find("occlusion: ", p + 1)) ++lines;
    EXPECT_EQ(lines, 2u) << out;
    EXPECT_NE(out.find(" ms (pick "), std::string::npos);
    EXPECT_NE(out.find("), 2 items"), std::string::npos) << out;
}

TEST_F(OcclusionCulling, WallCullsWhatIsBehindItAndNotItself) {
    const size_t wall = Add({0, 0, -10}, {20, 20, 1});
    const size_t hidden = Add({0, 0, -30}, {2, 2, 2});
    const size_t inFront = Add({0, 0, -5}, {0.3f, 0.3f, 0.3f});
    const size_t aside = Add({40, 0, -30}, {2, 2, 2});
    Cull();
    EXPECT_TRUE(Drawn(wall));
    EXPECT_FALSE(Drawn(hidden));
    EXPECT_TRUE(Drawn(inFront));
    EXPECT_TRUE(Drawn(aside));
    const RenderStats& s = r.Stats();
    EXPECT_EQ(s.occluders, 1) << "the small boxes score below 0.15";
    EXPECT_EQ(s.occluder_triangles, 12);
    EXPECT_EQ(s.occluded, 1);
    EXPECT_EQ(s.occluded_triangles, 12);
    EXPECT_GE(s.occlusion_ms, s.occlusion_raster_ms);
}

// Which parts draw into the buffer: only opaque ones of at most 12,288 indices, the coarsest
// level's when there are levels; a broken mesh is refused but its item is still drawn.
TEST_F(OcclusionCulling, OnlyOpaqueBoundedPartsOcclude) {
    auto masked = std::make_shared<Material>();
    masked->alpha_mode = 1;
    auto blended = std::make_shared<Material>();
    blended->alpha_mode = 2;
    std::vector<uint32_t> many(12291);
    for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint32_t>(i % 3);
    auto big = std::make_shared<Mesh>(std::vector<Vertex>(3), std::move(many));
    auto broken = UnitBox();
    broken->vertices[3].position.x = std::nanf("");
    struct Case { const char* what; std::shared_ptr<Material> material; std::shared_ptr<Mesh> mesh; int occluders; };
    const Case cases[] = {
        {"opaque", nullptr, nullptr, 1},
        {"masked", masked, nullptr, 0},
        {"blended material (item not marked blended)", blended, nullptr, 0},
        {"above 12,288 indices", nullptr, big, 0},
        {"positions not finite", nullptr, broken, 0},
    };
    for (const Case& c : cases) {
        r.frame.gather.items.clear();
        r.frame.gather.models.clear();
        renderers.clear();
        Add({0, 0, -10}, {20, 20, 1}, c.material, c.mesh);
        const size_t behind = Add({0, 0, -30}, {2, 2, 2});
        Cull();
        EXPECT_EQ(r.Stats().occluders, c.occluders) << c.what;
        EXPECT_EQ(Drawn(behind), c.occluders == 0) << c.what;
        EXPECT_TRUE(Drawn(0)) << c.what;
        if (c.occluders == 0) {
            EXPECT_EQ(r.Stats().occluded, 0) << c.what;
            EXPECT_EQ(r.Stats().occluded_triangles, 0) << c.what;
        }
    }
    // The coarsest level of detail is what occludes: a masked base with an opaque last level.
    r.frame.gather.items.clear();
    r.frame.gather.models.clear();
    renderers.clear();
    Add({0, 0, -10}, {20, 20, 1}, masked);
    renderers.back().lods.push_back(MeshLod{{MeshPart{box, nullptr}}, 0.5f});
    const size_t behind = Add({0, 0, -30}, {2, 2, 2});
    Cull();
    EXPECT_EQ(r.Stats().occluders, 1);
    EXPECT_FALSE(Drawn(behind));
}

TEST_F(OcclusionCulling, CandidatesAndTheChoice) {
    // Skipped as candidates: not in the main view, invalid bounds, drawn singly, blended parts.
    for (int k = 0; k < 4; ++k) {
        DrawItem& it = r.frame.gather.items[Add({0, 0, -10}, {20, 20, 1})];
        if (k == 0) it.view_mask = 0;
        if (k == 1) it.bounds_valid = false;
        if (k == 2) it.singly = true;
        if (k == 3) it.has_blended = true;
    }
    const size_t behind = Add({0, 0, -30}, {2, 2, 2});
    Cull();
    EXPECT_EQ(r.Stats().occluders, 0);
    EXPECT_TRUE(Drawn(behind));

    // 48 or fewer candidates: all of them; more: the 48 highest scores.
    for (int n : {30, 48, 70}) {
        r.frame.gather.items.clear();
        r.frame.gather.models.clear();
        renderers.clear();
        for (int i = 0; i < n; ++i) Add({(i % 10) * 3.0f - 15.0f, (i / 10) * 3.0f - 10.0f, -10.0f - 0.5f * i}, {6, 6, 6});
        Cull();
        EXPECT_EQ(r.Stats().occluders, std::min(n, 48)) << n;
        ASSERT_EQ(r.occluder_order.size(), static_cast<size_t>(n));
        float lowestChosen = 1e30f, highestLeft = 0.0f;
        for (size_t i = 0; i < r.occluder_order.size(); ++i) {
            const float score = r.occluder_order[i].first;
            if (i < 48) lowestChosen = std::min(lowestChosen, score);
            else highestLeft = std::max(highestLeft, score);
        }
        EXPECT_GE(lowestChosen, highestLeft) << n;
    }
}

// An orthographic camera scores 2r / height, whatever the distance; exactly 0.15 is no candidate.
TEST_F(OcclusionCulling, OrthographicScoresByHeight) {
    camera.orthographic = true;
    camera.ortho_height = 10.0f;
    struct Case { float halfX; float z; bool candidate; };
    const Case cases[] = {{0.75f, -5.0f, false}, {0.76f, -5.0f, true}, {0.76f, -400.0f, true}, {0.74f, -1.0f, false}};
    for (const Case& c : cases) {
        r.frame.gather.items.clear();
        r.frame.gather.models.clear();
        renderers.clear();
        DrawItem& it = r.frame.gather.items[Add({0, 0, c.z}, {1, 1, 1})];
        it.half = {c.halfX, 0, 0};
        Cull();
        EXPECT_EQ(r.occluder_order.size(), c.candidate ? 1u : 0u) << c.halfX << " at " << c.z;
    }
}

TEST_F(OcclusionCulling, EmptyListDoesNothing) {
    Cull();
    const RenderStats& s = r.Stats();
    EXPECT_EQ(s.occluders, 0);
    EXPECT_EQ(s.occluded, 0);
    EXPECT_EQ(s.occluder_triangles, 0);
}

} // namespace
} // namespace kx
