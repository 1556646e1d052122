// Baked light on OpenGL: the lightmap, the probe grid and the streamed cells' lighting.
#include <cstdio>

#include "GlPostFixture.h"
#include "render/GlBakedLight.h"

namespace kx {
namespace {

// Each test gets its own GlBakedLight, drives one kind of loading, then reads the textures back
// from OpenGL and compares their sizes and texels with values the test supplied. Loads whose
// messages matter run with stderr captured.
class GlPostBaked : public gltest::GlPostContext {
protected:
    void TearDown() override {
        // Release() comes before the base class clean-up, while the suite's context is still
        // there. ok_ is false when there is no window, and then no GL call may be made.
        if (ok_) baked_.Release();
        GlPostContext::TearDown();
    }
    static glm::ivec3 Size(GLenum target, uint32_t texture) {
        glm::ivec3 s(0);
        glBindTexture(target, texture);
        glGetTexLevelParameteriv(target, 0, GL_TEXTURE_WIDTH, &s.x);
        glGetTexLevelParameteriv(target, 0, GL_TEXTURE_HEIGHT, &s.y);
        // For an array texture the depth is the number of layers, and for a plain 2D texture it is
        // 1, so one helper serves every target used here.
        glGetTexLevelParameteriv(target, 0, GL_TEXTURE_DEPTH, &s.z);
        glBindTexture(target, 0);
        return s;
    }
    static std::vector<glm::vec4> ReadAll(GLenum target, uint32_t texture, size_t texels) {
        // `texels` has to cover the whole of level 0 with all its layers: glGetTexImage takes no
        // buffer size and would write past a shorter vector. Texels come row by row, then layer by
        // layer.
        std::vector<glm::vec4> out(texels);
        glBindTexture(target, texture);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glGetTexImage(target, 0, GL_RGBA, GL_FLOAT, out.data());
        glBindTexture(target, 0);
        return out;
    }
    GlBakedLight baked_;
};

TEST_F(GlPostBaked, LightmapLoadsOncePerPathAndAnEmptyPathRemovesIt) {
    const std::string path = ::testing::TempDir() + "kx_lightmap.ppm";
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fprintf(f, "P6\n3 2\n255\n");
    for (int i = 0; i < 6; ++i) std::fputs("\xff\x80\x00", f);
    std::fclose(f);

    ::testing::internal::CaptureStderr();
    baked_.LoadLightmap(path);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(baked_.lightmap, 0u);
    EXPECT_NE(log.find("Baked lighting: " + path + " (3x2)"), std::string::npos) << log;
    EXPECT_EQ(Size(GL_TEXTURE_2D, baked_.lightmap), glm::ivec3(3, 2, 1));
    const uint32_t first = baked_.lightmap;
    ::testing::internal::CaptureStderr();
    baked_.LoadLightmap(path);   // the same path: nothing happens
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(baked_.lightmap, first);

    baked_.LoadLightmap("");
    EXPECT_EQ(baked_.lightmap, 0u);

    const std::string missing = ::testing::TempDir() + "kx_no_lightmap.hdr";
    ::testing::internal::CaptureStderr();
    // The missing file is asked for twice, so the path has to be remembered even though its load
    // failed; otherwise a caller that asks every frame would log every frame.
    baked_.LoadLightmap(missing);
    baked_.LoadLightmap(missing);
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(baked_.lightmap, 0u);
    const std::string warning = "Could not load lightmap " + missing;
    ASSERT_NE(log.find(warning), std::string::npos) << log;
    // The second search starts one character after the first match, so it finds only a repeated
    // warning.
    EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::string::npos) << "warned twice";
}

TEST_F(GlPostBaked, ProbeGridBecomesNineTexelsPerProbe) {
    // The reader replaces file access: `bad` reports failure, and `short` delivers 17 coefficients
    // where 2 x 1 x 1 probes need 2 x 9 = 18.
    baked_.probe_reader = [](const std::string& path, ProbeGridData& out) {
        if (path == "bad") return false;
        out.dims = {2, 1, 1};
        out.origin = {1.0f, 2.0f, 3.0f};
        out.spacing = 0.5f;
        for (int p = 0; p < 2; ++p)
            for (int j = 0; j < 9; ++j) out.coefficients.emplace_back(p, j, 0.25f, 0.0f);
        if (path == "short") out.coefficients.pop_back();
        return true;
    };
    ::testing::internal::CaptureStderr();
    baked_.LoadLightProbes("probes.json");
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(baked_.probe_texture, 0u);
    EXPECT_NE(log.find("Light probes: probes.json (2x1x1, 0.50 m)"), std::string::npos) << log;
    EXPECT_EQ(Size(GL_TEXTURE_3D, baked_.probe_texture), glm::ivec3(18, 1, 1));
    const auto texels = ReadAll(GL_TEXTURE_3D, baked_.probe_texture, 18);
    // Index 13 is probe 1, coefficient 4, which the reader filled with (1, 4, 0.25, 0).
    EXPECT_EQ(texels[9 + 4], glm::vec4(1, 4, 0.25f, 0));   // uploaded as given, texel by texel

    // `bad` runs while the good grid is still loaded, so a refused load must also drop the earlier
    // texture and grid.
    for (const char* refused : {"bad", "short"}) {
        ::testing::internal::CaptureStderr();
        baked_.LoadLightProbes(refused);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(baked_.probe_texture, 0u) << refused;
        EXPECT_TRUE(baked_.probe_grid.Empty()) << refused;
    }
}

TEST_F(GlPostBaked, CellLightingUploadsChangedSlotsAndANewGenerationRemakesTheArrays) {
    CellLightingSet set;
    set.active = true;
    set.generation = 1;
    set.lightmap_size = 2;
    set.probe_dims = {1, 1, 1};
    set.slots.resize(3);
    for (int s = 0; s < 3; ++s) {
        // Slot 2 holds no cell, yet it still counts as a layer: the arrays are expected to be 3
        // deep.
        set.slots[s].cell = s == 2 ? -1 : s;
        // 2 x 2 texels of RGBA are 16 floats; the value s + 1 tells the layers apart when read
        // back.
        set.slots[s].lightmap_rgba.assign(16, float(s + 1));
        set.slots[s].probes.dims = {1, 1, 1};
        set.slots[s].probes.coefficients.assign(9, glm::vec4(float(s + 1)));
    }
    set.table = {0, 1, 1, 1};
    set.table_width = 2;
    set.table_height = 1;
    // Only slot 1 is listed, so finding slot 0's value in its layer shows that the new generation,
    // not this list, decided what was uploaded.
    set.changed_slots = {1};

    baked_.UpdateCellLighting(&set);   // a new generation: every slot
    ASSERT_NE(baked_.cell_lightmaps, 0u);
    ASSERT_NE(baked_.cell_probes, 0u);
    ASSERT_NE(baked_.cell_table, 0u);
    EXPECT_EQ(Size(GL_TEXTURE_2D_ARRAY, baked_.cell_lightmaps), glm::ivec3(2, 2, 3));
    EXPECT_EQ(Size(GL_TEXTURE_2D_ARRAY, baked_.cell_probes), glm::ivec3(9, 1, 3));
    EXPECT_TRUE(set.changed_slots.empty());
    EXPECT_TRUE(set.slots[0].lightmap_rgba.empty());   // freed once uploaded
    EXPECT_TRUE(set.slots[1].lightmap_rgba.empty());
    auto layers = ReadAll(GL_TEXTURE_2D_ARRAY, baked_.cell_lightmaps, 12);
    EXPECT_EQ(layers[0].r, 1.0f);
    // A layer has 2 x 2 = 4 texels, so texel 4 is the first of slot 1.
    EXPECT_EQ(layers[4].r, 2.0f);

    // Only the changed slot is written next time.
    set.slots[0].lightmap_rgba.assign(16, 7.0f);
    set.slots[1].lightmap_rgba.assign(16, 9.0f);
    // Slot 1 is listed twice, and the duplicate must not disturb its layer. Slot 0 has new pixels
    // but is not listed, so its layer stays at 1.
    set.changed_slots = {1, 1};
    baked_.UpdateCellLighting(&set);
    layers = ReadAll(GL_TEXTURE_2D_ARRAY, baked_.cell_lightmaps, 12);
    EXPECT_EQ(layers[0].r, 1.0f);
    EXPECT_EQ(layers[4].r, 9.0f);

    set.generation = 2;
    set.lightmap_size = 4;
    // The new size needs 4 x 4 x 4 = 64 floats per slot, and every slot gets them because remade
    // arrays start without the old contents.
    for (auto& s : set.slots) s.lightmap_rgba.assign(64, 5.0f);
    baked_.UpdateCellLighting(&set);
    EXPECT_EQ(Size(GL_TEXTURE_2D_ARRAY, baked_.cell_lightmaps), glm::ivec3(4, 4, 3));
    layers = ReadAll(GL_TEXTURE_2D_ARRAY, baked_.cell_lightmaps, 48);
    EXPECT_EQ(layers[0].r, 5.0f);

    // More slots than the arrays hold (same generation): the arrays grow and keep what they had.
    set.slots.emplace_back();
    set.slots.back().cell = 3;
    set.slots.back().lightmap_rgba.assign(64, 8.0f);
    set.changed_slots = {3};
    baked_.UpdateCellLighting(&set);
    EXPECT_EQ(Size(GL_TEXTURE_2D_ARRAY, baked_.cell_lightmaps), glm::ivec3(4, 4, 4));
    layers = ReadAll(GL_TEXTURE_2D_ARRAY, baked_.cell_lightmaps, 64);
    // Layers now have 16 texels, so slot 3 starts at 3 x 16 = 48. Slot 0 was not listed, so its 5
    // must have survived the growth.
    EXPECT_EQ(layers[48].r, 8.0f);
    EXPECT_EQ(layers[0].r, 5.0f);

    set.active = false;
    // Pixels and a listed slot are both supplied, so the cleared `active` flag is the only thing
    // that holds the update back.
    set.slots[0].lightmap_rgba.assign(64, 6.0f);
    set.changed_slots = {0};
    baked_.UpdateCellLighting(&set);
    EXPECT_EQ(set.changed_slots.size(), 1u);   // an inactive set is left alone
}

} // namespace
} // namespace kx
