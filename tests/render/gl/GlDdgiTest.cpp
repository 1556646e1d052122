// The GI probes' passes on OpenGL (Mesa under Xvfb): probes inside a closed box see its back
// faces and are switched off, those near its walls move out by less than half a cell, rays that
// miss count as far, the radiance cache serves repeated hits, and the counts come back through
// the readback ring without waiting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/GlDdgi.h"
#include "render_data/GlLoader.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render/RayScene.h"
#include "render_data/RenderFlags.h"
#include "scene/Scene.h"

#include "../../render_data/gl/GlWindowFixture.h"
#include "scene/components/Render.h"

namespace kx {
namespace {

class GlDdgiTest : public gltest::GlWindowSuite {
protected:
    void SetUp() override {
        gltest::GlWindowSuite::SetUp();
        if (HasFatalFailure()) return;
        // A closed box 2.2 m across at the origin inside one cascade of 4 x 4 x 4 probes 1 m
        // apart round the camera (from -2 to 1 on each axis): 27 probes inside it, some 0.1 m
        // from its walls.
        const entt::entity e = scene_.registry.create();
        scene_.registry.emplace<MeshRenderer>(e).parts.push_back(
            {MakeBoxMesh(glm::vec3(1.1f), 1.0f), std::make_shared<Material>()});
        scene_.registry.emplace<WorldTransform>(e).world = glm::mat4(1.0f);
        rays_.UploadGl(scene_);
        UploadRtLampsGl({}, lamps_);
        gi_.settings.cascades = 1;
        gi_.settings.spacing = 1.0f;
        gi_.settings.counts[0] = gi_.settings.counts[1] = gi_.settings.counts[2] = 4;
    }
    void TearDown() override {
        gi_.Release();
        rays_.Reset();
        if (lamps_) glDeleteBuffers(1, &lamps_);
        gltest::GlWindowSuite::TearDown();
    }

    void Frames(int n) {
        GlDdgiInputs in;
        in.lamp_buffer = lamps_;
        in.sun_color = glm::vec3(2.0f);
        // From below, so the faces the outer probes see (-x, -y, -z) are the lit ones.
        in.to_sun = glm::vec3(-0.4f, -1.0f, -0.3f);
        for (int i = 0; i < n; ++i) {
            gi_.Update(rays_, in);
            glFinish();
        }
    }
    std::vector<glm::vec4> Texels(uint32_t texture, glm::ivec2 size) {
        std::vector<glm::vec4> out(static_cast<size_t>(size.x) * size.y);
        glBindTexture(GL_TEXTURE_2D, texture);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, out.data());
        glBindTexture(GL_TEXTURE_2D, 0);
        return out;
    }

    Scene scene_;
    RayScene rays_;
    GlDdgi gi_;
    uint32_t lamps_ = 0;
};

TEST_F(GlDdgiTest, ProbesInsideWallsAreSwitchedOffAndMovedOutByLessThanHalfACell) {
    Frames(1);
    ASSERT_FALSE(gi_.unavailable);
    const DdgiLayout& l = gi_.volume.layout;
    ASSERT_FALSE(l.fitted);
    ASSERT_EQ(l.counts, glm::ivec3(4));
    ASSERT_EQ(gi_.volume.cascades[0].base, glm::ivec3(-2));
    EXPECT_EQ(gi_.volume.traced, 64);
    const int rows = (l.probes + l.columns - 1) / l.columns;
    const std::vector<glm::vec4> offsets = Texels(gi_.offsets, {l.columns, rows});
    const std::vector<glm::vec4> irradiance = Texels(gi_.irradiance_atlas, l.irradiance_size);
    int off = 0, moved = 0, lit = 0;
    for (int i = 0; i < l.probes; ++i) {
        // Slot s holds grid point wrap(s - base): the cell -2 + ((s + 2) mod 4).
        const glm::ivec3 slot(i % 4, (i / 4) % 4, i / 16);
        const glm::vec3 at = glm::vec3(-2) + glm::vec3((slot + 2) % 4);
        const bool inside = glm::all(glm::lessThan(glm::abs(at), glm::vec3(1.1f)));
        const glm::vec4 o = offsets[size_t(i)];
        EXPECT_GE(o.w, 0.5f) << "traced probes are set";
        for (int a = 0; a < 3; ++a) EXPECT_LT(std::abs(o[a]), 0.45f * l.spacing[a]) << i;
        const int tx = (i % l.columns) * 10 + 1, ty = (i / l.columns) * 10 + 1;
        const glm::vec4 first = irradiance[size_t(ty) * l.irradiance_size.x + tx];
        float light = 0.0f;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) light += irradiance[size_t(ty + y) * l.irradiance_size.x + tx + x].r;
        if (inside) {
            EXPECT_EQ(first.a, 0.0f) << "a probe inside the box is switched off: " << i;
            ++off;
            if (glm::length(glm::vec3(o)) > 1e-4f) ++moved;
        } else {
            EXPECT_EQ(first.a, 1.0f) << i;
            if (light > 0.0f) ++lit;
        }
    }
    EXPECT_EQ(off, 27);
    EXPECT_GT(moved, 0) << "probes 0.2 m inside a wall move out through it";
    EXPECT_GT(lit, 0) << "the sunlit box lights the probes outside";
    // Rays that leave the level count as 1e4 m in the trace and as 1.5 spacings in the distances.
    std::vector<glm::vec4> rays(128);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, gi_.work_buffer);
    // Probe 42 holds the grid's corner (-2, -2, -2), outside the box; the list holds the probes
    // in order, so it is list slot 42.
    constexpr int kCorner = 42;
    glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, GLintptr(gi_.volume.ray_base + 128 * kCorner) * 16, 128 * 16,
                       rays.data());
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    int misses = 0;
    for (const glm::vec4& r : rays) misses += r.a == 1e4f ? 1 : 0;
    EXPECT_GT(misses, 0);
    const std::vector<glm::vec4> distance = Texels(gi_.distance_atlas, l.distance_size);
    float farthest = 0.0f;
    const int dx = (kCorner % l.columns) * 18, dy = (kCorner / l.columns) * 18;
    for (int y = 1; y < 17; ++y)
        for (int x = 1; x < 17; ++x)
            farthest = std::max(farthest, distance[size_t(dy + y) * l.distance_size.x + dx + x].r);
    EXPECT_NEAR(farthest, 1.5f * glm::length(l.spacing), 0.02f);
}

TEST_F(GlDdgiTest, TheCacheServesRepeatedHitsAndCountsComeBackLate) {
    struct Case {
        bool cache;
        bool hits;
    } cases[] = {{true, true}, {false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cache ? "cache on" : "cache off");
        gi_.settings.cache = c.cache;
        Frames(8);
        gi_.ReadCounts();
        EXPECT_GT(gi_.counts[4], 0u) << "misses";
        if (c.hits) {
            EXPECT_GT(gi_.counts[3], 0u);
        }
        else EXPECT_EQ(gi_.counts[3], 0u) << "without the cache every hit is a miss";
        // The probes near the walls moved out and see the box from outside: only the centre
        // probe, too deep to move, stays off.
        EXPECT_EQ(gi_.counts[1], 1u) << "probes switched off";
        EXPECT_GT(gi_.counts[0], 0u) << "probes moved";
    }
}

// The counting pass covers every probe however few groups the renderer dispatches: a cascade of
// 16 x 16 x 16 probes is twice what its groups hold one probe an invocation, and its counts
// match the offsets and atlas they were taken from.
TEST_F(GlDdgiTest, CountsCoverProbesBeyondTheCountingDispatch) {
    gi_.settings.counts[0] = gi_.settings.counts[1] = gi_.settings.counts[2] = 16;
    gi_.settings.budget = 4096;
    Frames(3);
    ASSERT_FALSE(gi_.unavailable);
    const DdgiLayout& l = gi_.volume.layout;
    ASSERT_EQ(l.probes, 4096);
    const int rows = (l.probes + l.columns - 1) / l.columns;
    const std::vector<glm::vec4> offsets = Texels(gi_.offsets, {l.columns, rows});
    const std::vector<glm::vec4> light = Texels(gi_.irradiance_atlas, l.irradiance_size);
    uint32_t moved = 0, asleep = 0, off = 0, asleepLate = 0;
    for (int p = 0; p < l.probes; ++p) {
        const glm::ivec2 t(p % l.columns, p / l.columns);
        const glm::vec4 o = offsets[size_t(t.y) * l.columns + t.x];
        moved += glm::dot(glm::vec3(o), glm::vec3(o)) > 1e-8f;
        asleep += o.w > 1.5f;
        asleepLate += o.w > 1.5f && p >= 2048;
        const glm::ivec2 a = t * 10 + 1;
        off += o.w > 0.5f && light[size_t(a.y) * l.irradiance_size.x + a.x].a < 0.5f;
    }
    ASSERT_GT(asleepLate, 0u) << "the far probes were never classified";
    gi_.ReadCounts();
    EXPECT_EQ(gi_.counts[0], moved);
    EXPECT_EQ(gi_.counts[1], off);
    EXPECT_EQ(gi_.counts[2], asleep);
}

// The update's profiling floor blends the frame's probes again into spare atlases: the probes'
// own atlases and offsets stay exactly as the frame left them.
TEST_F(GlDdgiTest, TheUpdatesFloorLeavesTheProbesAsTheFrameLeftThem) {
    Frames(2);
    ASSERT_FALSE(gi_.unavailable);
    const DdgiLayout& l = gi_.volume.layout;
    const glm::ivec2 offsetsSize(l.columns, (l.probes + l.columns - 1) / l.columns);
    const auto snapshot = [&] {
        std::vector<glm::vec4> all = Texels(gi_.irradiance_atlas, l.irradiance_size);
        for (const auto& [texture, size] : {std::pair{gi_.distance_atlas, l.distance_size}, std::pair{gi_.offsets, offsetsSize}}) {
            const std::vector<glm::vec4> more = Texels(texture, size);
            all.insert(all.end(), more.begin(), more.end());
        }
        return all;
    };
    const std::vector<glm::vec4> before = snapshot();
    ASSERT_TRUE(gi_.UpdateFloor());
    glFinish();
    EXPECT_TRUE(snapshot() == before);
}

} // namespace
} // namespace kx
