// Texture streaming on OpenGL: textures sized to what the visible items need, dropped under
// memory pressure and brought back a few MiB a frame.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "render/Renderer.h"
#include "render_data/Texture.h"
#include "scene/Camera.h"
#include "scene/components/Render.h"

#include "GlFrameFixture.h"

namespace kx {
namespace {

using namespace frame_test;

// A unit quad with texture coordinates 0..1: one world unit per texture-coordinate unit.
std::shared_ptr<Mesh> Quad() {
    std::vector<Vertex> v(4);
    const glm::vec2 uv[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int i = 0; i < 4; ++i) {
        v[i].position = glm::vec3(uv[i] - 0.5f, 0.0f);
        v[i].uv = uv[i];
    }
    return std::make_shared<Mesh>(std::move(v), std::vector<uint32_t>{0, 1, 2, 0, 2, 3});
}

class GlTextureStreaming : public GlFrameTest {
protected:
    void SetUp() override {
        GlFrameTest::SetUp();
        TextureStreamingOn = true;
        r.texture_streaming = true;
        r.texture_budget_mb = 0;
        camera.position = {0, 0, 0};
        camera.yaw = -90.0f;
        camera.fov = 60.0f;
        quad = Quad();
        renderers.reserve(64);
    }
    void TearDown() override { TextureStreamingOn = false; }

    std::shared_ptr<Texture> Picture(int side) {
        std::vector<uint8_t> px(static_cast<size_t>(side) * side * 4, 200);
        auto t = Texture::FromRgba8(px.data(), side, side, true);
        EXPECT_EQ(t->streamable, side > 64) << "textures of 64 x 64 texels or less aren't streamed";
        return t;
    }
    // A quad of `size` metres showing the texture, `distance` metres ahead.
    void Show(const std::shared_ptr<Texture>& t, float distance, float size = 1.0f) {
        auto m = std::make_shared<Material>();
        m->base_color_texture = t;
        renderers.emplace_back();
        renderers.back().parts.push_back(MeshPart{quad, m});
        DrawItem it;
        it.renderer = &renderers.back();
        it.parts = &renderers.back().parts;
        it.centre = {0, 0, -distance};
        it.half = glm::vec3(size * 0.5f, size * 0.5f, 0.0f);
        it.distance2 = distance * distance;
        it.view_mask = 1u;
        it.bounds_valid = true;
        r.frame.gather.items.push_back(it);
        r.frame.gather.models.push_back(glm::scale(glm::translate(glm::mat4(1.0f), it.centre), glm::vec3(size)));
    }
    void Hide() {
        r.frame.gather.items.clear();
        r.frame.gather.models.clear();
        renderers.clear();
    }
    void Stream(int frames = 1) {
        for (int i = 0; i < frames; ++i) {
            r.frame.stats.Reset();
            r.StreamTextures(camera, 720);
        }
    }

    Renderer r;
    Camera camera;
    std::shared_ptr<Mesh> quad;
    std::vector<MeshRenderer> renderers;
};

TEST_F(GlTextureStreaming, TexelScaleOfAMesh) {
    EXPECT_FLOAT_EQ(MeshTexelScale(*quad), 1.0f);
    std::vector<Vertex> big(3);
    big[1].position = {4, 0, 0};
    big[2].position = {0, 4, 0};
    big[1].uv = {1, 0};
    big[2].uv = {0, 1};
    EXPECT_FLOAT_EQ(MeshTexelScale(Mesh(big, {0, 1, 2})), 4.0f);
    EXPECT_FLOAT_EQ(MeshTexelScale(Mesh(big, {0, 1, 7})), 0.0f) << "an index out of range is skipped";
    EXPECT_FLOAT_EQ(MeshTexelScale(Mesh(std::vector<Vertex>(3), {0, 1, 2})), 0.0f) << "no texture-coordinate area";
}

// Without a budget set (and no free memory the driver reports, or only what the texture holds
// now and more) textures follow need alone: a reduced one sharpens to its target and none is
// dropped.
TEST_F(GlTextureStreaming, NoBudgetSizesToNeedOnly) {
    auto far = Picture(1024);
    Show(far, 200.0f);
    Stream();
    EXPECT_EQ(far->base_level, 0) << "not dropped without pressure";
    // llvmpipe answers the free-memory query with 0 in a fresh process, but with a few
    // megabytes once earlier contexts of the same process have come and gone.
    if (r.Stats().memory_budget) {
        EXPECT_GT(r.Stats().texture_budget_mb, 0.0f) << "the driver's free memory";
    }
    else EXPECT_EQ(r.Stats().texture_budget_mb, 0.0f);
    ASSERT_TRUE(far->SetBaseLevel(5));
    Hide();
    Show(far, 1.0f);   // close by: the whole texture is needed
    Stream();
    EXPECT_EQ(far->base_level, 0);
    EXPECT_TRUE(r.Stats().texture_streaming);
    EXPECT_EQ(r.Stats().textures_reduced, 0);
}

// Under pressure a texture no visible item used for 90 frames drops to 64 texels; one in use
// drops only to what it needs.
TEST_F(GlTextureStreaming, PressureDropsUnusedTexturesTo64Texels) {
    auto unused = Picture(1024);
    auto seen = Picture(512);
    Show(unused, 2.0f);
    Stream();
    Hide();
    Stream(90);
    EXPECT_EQ(unused->base_level, 0) << "no pressure yet";
    Show(seen, 2.0f);
    r.texture_budget_mb = 2;
    Stream();
    EXPECT_EQ(std::max(unused->width, unused->height) >> unused->base_level, 64);
    EXPECT_EQ(seen->base_level, 0) << "2 MiB hold the seen one whole once the other dropped";
    EXPECT_EQ(r.Stats().textures_reduced, 1);
    EXPECT_FLOAT_EQ(r.Stats().texture_budget_mb, 2.0f);
    EXPECT_LE(r.Stats().texture_mb, 2.0f);
    // Tighter still: the seen one gives up levels beyond its need, the unused one stays at 64.
    r.texture_budget_mb = 1;
    Stream();
    EXPECT_EQ(seen->base_level, 1);
    EXPECT_EQ(std::max(unused->width, unused->height) >> unused->base_level, 64);
}

// A texture of 32 texels or less is never reduced, however far away or tight the budget, and a
// larger one, seen only from afar under the tightest pressure, stops at 32 texels (the 64-texel
// one is left whole: a drop to 32 would save 12 KiB).
TEST_F(GlTextureStreaming, ThirtyTwoTexelsOrLessNeverReduced) {
    struct Case {
        int side;
        int smallest;   // the fewest texels across it may keep
    };
    const Case cases[] = {{16, 16}, {32, 32}, {64, 64}, {128, 32}, {1024, 32}};
    std::vector<std::shared_ptr<Texture>> t;
    for (const Case& c : cases) {
        t.push_back(Picture(c.side));
        Show(t.back(), 500.0f, 0.01f);   // a speck: it needs a texel or two
    }
    r.texture_budget_mb = 1;
    Stream();
    auto unused = Picture(32);
    Hide();
    Stream(91);   // unused for longer than the recent frames: the stale rule applies too
    for (size_t i = 0; i < t.size(); ++i) {
        const int side = std::max(t[i]->width, t[i]->height) >> t[i]->base_level;
        EXPECT_EQ(side, cases[i].smallest) << cases[i].side << " texels";
    }
    EXPECT_EQ(unused->base_level, 0) << "never seen, still 32 texels";
}

// Streaming off brings every texture back, the most wanted first, about 8 MiB a frame.
TEST_F(GlTextureStreaming, OffRestoresMostWantedFirst) {
    std::vector<std::shared_ptr<Texture>> t;
    for (int i = 0; i < 4; ++i) {
        t.push_back(Picture(1024));
        Show(t.back(), 5.0f + 20.0f * i);   // nearer: wanted larger
    }
    for (auto& x : t) ASSERT_TRUE(x->SetBaseLevel(4));
    r.texture_streaming = false;
    Stream();
    // A 1024 texture with its levels is about 5.3 MiB: two pass the 8 MiB line.
    EXPECT_EQ(t[0]->base_level, 0);
    EXPECT_EQ(t[1]->base_level, 0);
    EXPECT_EQ(t[2]->base_level, 4);
    EXPECT_EQ(t[3]->base_level, 4);
    Stream();
    for (auto& x : t) EXPECT_EQ(x->base_level, 0);
    EXPECT_FALSE(r.Stats().texture_streaming);
}

// An orthographic view sizes by its height alone, whatever the distance; a decal's picture keeps
// its levels while the decal array reads it.
TEST_F(GlTextureStreaming, OrthographicSizingAndDecalPictures) {
    camera.orthographic = true;
    camera.ortho_height = 10.0f;
    auto a = Picture(256), b = Picture(256);
    Show(a, 3.0f);
    Show(b, 300.0f);
    Stream();
    EXPECT_FLOAT_EQ(r.wanted_textures[a.get()].size, 72.0f) << "720 pixels over 10 m, one unit per metre";
    EXPECT_FLOAT_EQ(r.wanted_textures[a.get()].size, r.wanted_textures[b.get()].size);

    camera.orthographic = false;
    auto decal = Picture(1024);
    r.decal_slots.push_back(Renderer::DecalSlot{decal, decal.get()});
    Hide();
    Stream(91);
    r.texture_budget_mb = 1;
    Stream();
    EXPECT_EQ(decal->base_level, 0) << "the decal array reads it";
}

} // namespace
} // namespace kx
