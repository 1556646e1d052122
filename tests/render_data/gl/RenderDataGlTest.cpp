// Textures and meshes with a real OpenGL context: what reaches the GPU objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "GlWindowFixture.h"
#include "render_data/GlLoader.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "render_data/Texture.h"

namespace kx {
namespace {

// One OpenGL context for the whole suite, as in a run: the shared mesh buffers belong to it.
class RenderDataGl : public gltest::GlWindowSuite {
protected:
    void SetUp() override {
        GlWindowSuite::SetUp();
        TextureStreamingOn = false;
    }
    void TearDown() override {
        TextureStreamingOn = false;
        GlWindowSuite::TearDown();
    }

    static std::vector<uint8_t> Level0(uint32_t name, int w, int h) {
        std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
        glBindTexture(GL_TEXTURE_2D, name);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        return out;
    }
    static GLint LevelWidth(uint32_t name, int level) {
        GLint w = 0;
        glBindTexture(GL_TEXTURE_2D, name);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH, &w);
        return w;
    }
};

TEST_F(RenderDataGl, AWindowsContextGetsTheWholeCoreSetAndItsFeatures) {
    std::vector<std::string> missing;
#define KX_NOTE_MISSING(type, name) \
    if (!name) missing.emplace_back(#name);
    KX_GL_REQUIRED_FUNCTIONS(KX_NOTE_MISSING)
    KX_GL_OTHER_CORE_FUNCTIONS(KX_NOTE_MISSING)
#undef KX_NOTE_MISSING
    EXPECT_EQ(missing, std::vector<std::string>{});
    EXPECT_NE(log_.find("GPU features: variable rate shading no"), std::string::npos) << log_;
    EXPECT_EQ(log_.find("error"), std::string::npos) << log_;
}

TEST_F(RenderDataGl, PlainTexturesUploadAndStreamOnlyAbove4096Pixels) {
    std::vector<uint8_t> px(65 * 64 * 4, 77);
    auto small = Texture::FromRgba8(px.data(), 64, 64, false);
    ASSERT_NE(small->gl_name, 0u);
    EXPECT_TRUE(small->pixels.empty()) << "no CPU copy while OpenGL draws";
    EXPECT_EQ(Level0(small->gl_name, 64, 64)[5], 77);

    TextureStreamingOn = true;
    auto exact = Texture::FromRgba8(px.data(), 64, 64, false);
    auto large = Texture::FromRgba8(px.data(), 65, 64, false);
    EXPECT_FALSE(exact->streamable);
    EXPECT_TRUE(large->streamable);
    EXPECT_EQ(large->pixels.size(), px.size());

    // Streaming: lower the detail, clamp past the last level, then restore it from the pixels.
    EXPECT_TRUE(large->SetBaseLevel(2));
    EXPECT_EQ(LevelWidth(large->gl_name, 0), 16);
    EXPECT_TRUE(large->SetBaseLevel(2));
    EXPECT_TRUE(large->SetBaseLevel(100));
    EXPECT_EQ(large->base_level, large->LevelCount() - 1);
    EXPECT_EQ(LevelWidth(large->gl_name, 0), 1);
    EXPECT_TRUE(large->SetBaseLevel(0));
    EXPECT_EQ(LevelWidth(large->gl_name, 0), 65);
    EXPECT_EQ(Level0(large->gl_name, 65, 64)[0], 77);
    EXPECT_FALSE(small->SetBaseLevel(1)) << "not streamable";
}

static std::vector<uint8_t> Level(uint32_t name, int level, int w, int h) {
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
    glBindTexture(GL_TEXTURE_2D, name);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, level, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    return out;
}

TEST_F(RenderDataGl, LevelsMadeBeforehandReachTheGpuAsGivenAndNearGeneratedOnes) {
    // 16 x 8 of ramps: levels 8 x 4, 4 x 2, 2 x 1, 1 x 1.
    const int w = 16, h = 8;
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
            p[0] = static_cast<uint8_t>(x * 16), p[1] = static_cast<uint8_t>(y * 36), p[2] = 90, p[3] = 255;
        }
    for (bool srgb : {false, true}) {
        const std::vector<std::vector<uint8_t>> chain = MakeMipChain(px, w, h, srgb);
        ASSERT_EQ(chain.size(), 4u);
        auto given = Texture::FromRgba8Levels(px.data(), chain, w, h, srgb);
        auto generated = Texture::FromRgba8(px.data(), w, h, srgb);
        for (int level = 1; level <= 4; ++level) {
            const int lw = std::max(1, w >> level), lh = std::max(1, h >> level);
            const std::vector<uint8_t> read = Level(given->gl_name, level, lw, lh);
            EXPECT_EQ(read, chain[static_cast<size_t>(level - 1)]) << "level " << level << " srgb " << srgb;
            const std::vector<uint8_t> made = Level(generated->gl_name, level, lw, lh);
            for (size_t i = 0; i < read.size(); ++i)
                EXPECT_NEAR(read[i], made[i], 6) << "level " << level << " byte " << i << " srgb " << srgb;
        }
    }
    // A chain of the wrong sizes is left out: OpenGL makes the levels.
    const std::vector<std::vector<uint8_t>> wrong{std::vector<uint8_t>(4, 9)};
    auto fallback = Texture::FromRgba8Levels(px.data(), wrong, w, h, false);
    EXPECT_EQ(LevelWidth(fallback->gl_name, 4), 1);
    EXPECT_EQ(Level(fallback->gl_name, 1, 8, 4), Level(Texture::FromRgba8(px.data(), w, h, false)->gl_name, 1, 8, 4));
}

// An upload in bands of rows, level by level, ends as the texture made at once: every level as
// given, sampled the same way; a band is at least a row, and 0 takes what is left of a level.
TEST_F(RenderDataGl, ATextureUploadedInBandsEndsAsOneMadeAtOnce) {
    const int w = 16, h = 7;
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7 + i / 64);
    const std::vector<std::vector<uint8_t>> chain = MakeMipChain(px, w, h, true);
    const auto whole = Texture::FromRgba8Levels(px.data(), chain, w, h, true);
    const struct {
        size_t band_bytes;
        int steps;
    } cases[] = {
        {w * 4 * 3, 3 + 1 + 1 + 1 + 1},  // 16 x 7 in bands of 3 rows, then 8 x 3, 4 x 1, 2 x 1, 1 x 1
        {1, 7 + 3 + 1 + 1 + 1},          // a row a band
        {0, 5},                          // a level a step
        {w * 4 * 100, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.band_bytes);
        TextureUpload upload(px.data(), &chain, w, h, true);
        int steps = 1;
        while (!upload.Step(c.band_bytes) && steps < 20) ++steps;
        EXPECT_EQ(steps, c.steps);
        ASSERT_TRUE(upload.Done());
        const Texture& banded = *upload.texture();
        for (int level = 0; level <= 4; ++level) {
            const int lw = std::max(1, w >> level), lh = std::max(1, h >> level);
            EXPECT_EQ(Level(banded.gl_name, level, lw, lh), Level(whole->gl_name, level, lw, lh)) << "level " << level;
        }
        GLint filter = 0;
        glBindTexture(GL_TEXTURE_2D, banded.gl_name);
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &filter);
        EXPECT_EQ(filter, GL_LINEAR_MIPMAP_LINEAR);
        EXPECT_TRUE(upload.Step(c.band_bytes)) << "done stays done";
    }
    EXPECT_FALSE(TextureUpload(nullptr, nullptr, w, h, true).Step(0));
    // A chain of the wrong sizes: the first level in bands, the levels below made by OpenGL.
    const std::vector<std::vector<uint8_t>> wrong{std::vector<uint8_t>(4, 9)};
    TextureUpload generated(px.data(), &wrong, w, h, false);
    EXPECT_FALSE(generated.Step(w * 4 * 4));
    EXPECT_TRUE(generated.Step(w * 4 * 4));
    EXPECT_EQ(Level(generated.texture()->gl_name, 1, 8, 3),
              Level(Texture::FromRgba8(px.data(), w, h, false)->gl_name, 1, 8, 3));
}

TEST_F(RenderDataGl, SingleLevelBc7SamplesLinear) {
    const std::vector<uint8_t> block(16, 0);
    auto t = Texture::FromBc7Levels({{4, 4, &block}}, false);
    ASSERT_TRUE(t);
    ASSERT_NE(t->gl_name, 0u);
    GLint minFilter = 0;
    glBindTexture(GL_TEXTURE_2D, t->gl_name);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minFilter);
    EXPECT_EQ(minFilter, GL_LINEAR);
    EXPECT_FALSE(Texture::FromAstcLevels({{4, 4, &block}}, false, 4, 4));
}

TEST_F(RenderDataGl, EditableUpdatesRotateThroughThreeTextures) {
    auto t = Texture::MakeEditable(4, 4, false);
    ASSERT_NE(t->buffer_textures[0], 0u);
    EXPECT_EQ(t->gl_name, t->buffer_textures[0]);
    std::vector<uint8_t> src(4 * 4 * 4);
    auto paint = [&](IntRect r, uint8_t v) {
        for (int y = r.y0; y < r.y1; ++y)
            for (int x = r.x0; x < r.x1; ++x) src[(static_cast<size_t>(y) * 4 + x) * 4] = v;
        t->UpdateRegion(src.data(), r);
    };
    paint({0, 0, 1, 1}, 10);
    EXPECT_EQ(t->gl_name, t->buffer_textures[1]);
    paint({1, 0, 2, 1}, 20);
    EXPECT_EQ(t->gl_name, t->buffer_textures[2]);
    paint({2, 0, 3, 1}, 30);
    EXPECT_EQ(t->gl_name, t->buffer_textures[0]);
    paint({3, 3, 4, 4}, 40);
    EXPECT_EQ(t->gl_name, t->buffer_textures[1]);
    // Buffer 1 received the first update, then everything it missed: all four regions.
    const std::vector<uint8_t> b1 = Level0(t->buffer_textures[1], 4, 4);
    EXPECT_EQ(b1[0], 10);
    EXPECT_EQ(b1[4], 20);
    EXPECT_EQ(b1[8], 30);
    EXPECT_EQ(b1[(3 * 4 + 3) * 4], 40);
    // Buffer 2 has seen only the first two updates so far.
    const std::vector<uint8_t> b2 = Level0(t->buffer_textures[2], 4, 4);
    EXPECT_EQ(b2[4], 20);
    EXPECT_EQ(b2[8], 0);
}

TEST_F(RenderDataGl, RenderTargetHasFramebuffersAndFullChain) {
    auto rt = Texture::MakeRenderTarget(64, 16);
    EXPECT_NE(rt->gl_name, 0u);
    EXPECT_NE(rt->target_fbo, 0u);
    EXPECT_NE(rt->draw_fbo, 0u);
    EXPECT_NE(rt->draw_texture, 0u);
    EXPECT_EQ(LevelWidth(rt->gl_name, 6), 1);
    // Cleared to opaque black.
    EXPECT_EQ(Level0(rt->gl_name, 64, 16)[3], 255);
}

// The shared vertex buffer as the vertex array sees it.
std::vector<Vertex> SharedVertices(uint64_t first, size_t count) {
    BindSharedVertexArray();
    GLint buffer = 0;
    glGetVertexAttribiv(0, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING, &buffer);
    std::vector<Vertex> out(count);
    glBindBuffer(GL_COPY_READ_BUFFER, static_cast<GLuint>(buffer));
    glGetBufferSubData(GL_COPY_READ_BUFFER, static_cast<GLintptr>(first * sizeof(Vertex)),
                       static_cast<GLsizeiptr>(count * sizeof(Vertex)), out.data());
    glBindVertexArray(0);
    return out;
}

std::vector<Vertex> Tagged(size_t n, float tag) {
    std::vector<Vertex> v(n);
    for (size_t i = 0; i < n; ++i) v[i].position = glm::vec3(tag, static_cast<float>(i), 0);
    return v;
}

TEST_F(RenderDataGl, ArenaMergesFreedRangesAndKeepsDataWhenItGrows) {
    auto a = std::make_shared<Mesh>(Tagged(100, 1), std::vector<uint32_t>{0, 1, 2});
    auto b = std::make_shared<Mesh>(Tagged(100, 2), std::vector<uint32_t>{0, 1, 2});
    auto c = std::make_shared<Mesh>(Tagged(100, 3), std::vector<uint32_t>{0, 1, 2});
    EXPECT_EQ(b->vertex_start, a->vertex_start + 100);
    EXPECT_EQ(c->vertex_start, b->vertex_start + 100);
    const uint64_t start = a->vertex_start;
    a.reset();
    c.reset();
    b.reset();  // between two free ranges: one range covers all three
    auto joined = std::make_shared<Mesh>(Tagged(300, 4), std::vector<uint32_t>{0, 1, 2});
    EXPECT_EQ(joined->vertex_start, start);

    // A mesh that does not fit grows the arena; the older mesh's vertices survive the copy.
    auto big = std::make_shared<Mesh>(Tagged(200000, 5), std::vector<uint32_t>{0, 1, 2});
    const std::vector<Vertex> kept = SharedVertices(joined->vertex_start, 300);
    EXPECT_EQ(kept[299].position, glm::vec3(4, 299, 0));
    const std::vector<Vertex> fresh = SharedVertices(big->vertex_start + 199999, 1);
    EXPECT_EQ(fresh[0].position, glm::vec3(5, 199999, 0));
}

// The buffer the shared vertex array reads vertices (or, with `indices`, indices) from.
GLint SharedBuffer(bool indices) {
    BindSharedVertexArray();
    GLint buffer = 0;
    if (indices) glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &buffer);
    else glGetVertexAttribiv(0, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING, &buffer);
    glBindVertexArray(0);
    return buffer;
}

// Room reserved before a load holds the meshes made after it without growing again, and what the
// buffers held before survives the one growth.
TEST_F(RenderDataGl, ReservedRoomTakesTheNextMeshesWithoutGrowing) {
    ForgetMeshGpuPool();
    auto before = std::make_shared<Mesh>(Tagged(100, 1), std::vector<uint32_t>{0, 1, 2});
    const GLint vertices = SharedBuffer(false), indices = SharedBuffer(true);
    ReserveMeshStorage(300000, 900000);
    const GLint reserved = SharedBuffer(false), reservedIndices = SharedBuffer(true);
    EXPECT_NE(reserved, vertices) << "the vertices grew once";
    EXPECT_NE(reservedIndices, indices) << "the indices grew once";
    EXPECT_EQ(SharedVertices(before->vertex_start, 100)[99].position, glm::vec3(1, 99, 0));
    std::vector<std::shared_ptr<Mesh>> made;
    for (int i = 0; i < 3; ++i)
        made.push_back(std::make_shared<Mesh>(Tagged(100000, 2.0f + i), std::vector<uint32_t>(300000, 7)));
    EXPECT_EQ(SharedBuffer(false), reserved);
    EXPECT_EQ(SharedBuffer(true), reservedIndices);
    for (size_t i = 1; i < made.size(); ++i) EXPECT_EQ(made[i]->vertex_start, made[i - 1]->vertex_start + 100000);
    EXPECT_EQ(SharedVertices(made[2]->vertex_start + 99999, 1)[0].position, glm::vec3(4, 99999, 0));
    ReserveMeshStorage(10, 10);   // room enough already
    EXPECT_EQ(SharedBuffer(false), reserved);
    EXPECT_EQ(SharedBuffer(true), reservedIndices);
}

// The bytes of a shared buffer.
GLint BufferBytes(GLint buffer) {
    GLint bytes = 0;
    glBindBuffer(GL_COPY_READ_BUFFER, static_cast<GLuint>(buffer));
    glGetBufferParameteriv(GL_COPY_READ_BUFFER, GL_BUFFER_SIZE, &bytes);
    glBindBuffer(GL_COPY_READ_BUFFER, 0);
    return bytes;
}

// A reservation grows the buffers once, to twice their size or, past that, to the need with a
// first buffer's room (65,536 vertices, 262,144 indices) beyond it: not to the power of two
// above the need, which the driver would clear and the system fault in as well.
TEST_F(RenderDataGl, AReservationGrowsToTwiceOrToTheNeedWithAFirstBuffersRoom) {
    ForgetMeshGpuPool();
    auto first = std::make_shared<Mesh>(Tagged(100, 1), std::vector<uint32_t>{0, 1, 2});
    struct Step {
        uint64_t vertices, indices;
        int64_t vertex_capacity, index_capacity;   // elements after the reservation
    };
    // 100 vertices and 3 indices are taken before the first step; each step's room is taken
    // before the next.
    const Step steps[] = {{300000, 900000, 100 + 300000 + 65536, 3 + 900000 + 262144},
                          {100000, 10, 2 * (100 + 300000 + 65536), 3 + 900000 + 262144},
                          {10, 10, 2 * (100 + 300000 + 65536), 3 + 900000 + 262144}};
    std::vector<std::shared_ptr<Mesh>> taken;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.vertices);
        ReserveMeshStorage(step.vertices, step.indices);
        EXPECT_EQ(BufferBytes(SharedBuffer(false)), step.vertex_capacity * static_cast<int64_t>(sizeof(Vertex)));
        EXPECT_EQ(BufferBytes(SharedBuffer(true)), step.index_capacity * 4);
        taken.push_back(std::make_shared<Mesh>(Tagged(step.vertices, 2), std::vector<uint32_t>(step.indices, 0)));
    }
    EXPECT_EQ(SharedVertices(first->vertex_start, 100)[99].position, glm::vec3(1, 99, 0));
}

// A mesh gives back only the ranges it was given: one made while OpenGL was off (or in the
// buffers of a context since gone) leaves the shared buffers' ranges alone when it goes.
TEST_F(RenderDataGl, AMeshFreesOnlyTheRangesItWasGiven) {
    GlRendererActive = false;
    auto offline = std::make_shared<Mesh>(Tagged(100, 1), std::vector<uint32_t>{0, 1, 2});
    GlRendererActive = true;
    ForgetMeshGpuPool();
    auto first = std::make_shared<Mesh>(Tagged(100, 2), std::vector<uint32_t>{0, 1, 2});
    auto older = std::make_shared<Mesh>(Tagged(100, 3), std::vector<uint32_t>{0, 1, 2});
    ForgetMeshGpuPool();   // as when a suite's context goes
    auto now = std::make_shared<Mesh>(Tagged(100, 4), std::vector<uint32_t>{0, 1, 2});
    offline.reset();
    older.reset();
    first.reset();
    auto next = std::make_shared<Mesh>(Tagged(100, 5), std::vector<uint32_t>{0, 1, 2});
    EXPECT_EQ(next->vertex_start, now->vertex_start + 100) << "the live mesh's range stays its own";
    EXPECT_EQ(SharedVertices(now->vertex_start, 100)[99].position, glm::vec3(4, 99, 0));
}

TEST_F(RenderDataGl, DynamicMeshKeepsPreviousPositions) {
    auto m = std::make_shared<Mesh>(Tagged(4, 1), std::vector<uint32_t>{0, 1, 2});
    m->dynamic = true;
    m->UpdateVertices(Tagged(4, 2));
    EXPECT_EQ(m->revision, 1);
    ASSERT_NE(m->previous_buffer, 0u);
    std::vector<glm::vec4> previous(4);
    glBindBuffer(GL_COPY_READ_BUFFER, m->previous_buffer);
    glGetBufferSubData(GL_COPY_READ_BUFFER, 0, 4 * sizeof(glm::vec4), previous.data());
    EXPECT_EQ(previous[3], glm::vec4(1, 3, 0, 1));
    EXPECT_EQ(SharedVertices(m->vertex_start, 4)[3].position, glm::vec3(2, 3, 0));
}

} // namespace
} // namespace kx
