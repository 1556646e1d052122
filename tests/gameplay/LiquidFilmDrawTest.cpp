// The liquid film's drawing: the textures and material it makes, how a cell is painted, and
// which tiles are repainted and uploaded when.
#include <gtest/gtest.h>

#include <cmath>

#include "gameplay/LiquidFilm.h"
#include "render_data/Material.h"
#include "render_data/RenderFlags.h"
#include "render_data/Texture.h"

namespace kx {
namespace {

class LiquidFilmDrawTest : public testing::Test {
protected:
    // No OpenGL here: the editable textures keep their pixels and note what changed.
    void SetUp() override { GlRendererActive = false; }

    static LiquidFilmParams Params(float width = 0.096f, float height = 0.096f) {
        LiquidFilmParams p;
        p.size = {width, height};
        p.dry = 1e9f;
        return p;
    }
    static const uint8_t* Texel(const std::vector<uint8_t>& pixels, const LiquidFilm& film, int x, int y) {
        return &pixels[(static_cast<size_t>(y + 1) * static_cast<size_t>(film.nx + 2) + static_cast<size_t>(x + 1)) * 4];
    }
    // Sets the cells of a rectangle (thickness and residue in mm) and refreshes their tiles.
    static void Fill(LiquidFilm& film, int x0, int y0, int x1, int y1, float mm, float residue_mm = 0.0f) {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) {
                film.h[static_cast<size_t>(film.Index(x, y))] = mm * 0.001f;
                film.residue[static_cast<size_t>(film.Index(x, y))] = residue_mm * 0.001f;
            }
        film.RefreshTiles(x0, y0, x1, y1);
    }
};

TEST_F(LiquidFilmDrawTest, AFreshFilmShowsNothingThroughItsBlendedMaterial) {
    LiquidFilmParams p = Params();
    p.both = true;
    p.dry_roughness = 0.6f;
    LiquidFilm film(p, true);
    ASSERT_TRUE(film.material && film.color_texture && film.normal_texture && film.surface_texture);
    EXPECT_EQ(film.material->name, "LiquidFilm");
    EXPECT_EQ(film.material->alpha_mode, 2);
    EXPECT_TRUE(film.material->double_sided);
    EXPECT_EQ(film.material->base_color_texture, film.color_texture);
    EXPECT_EQ(film.material->metallic_roughness_texture, film.surface_texture);
    EXPECT_EQ(film.material->normal_texture, film.normal_texture);
    EXPECT_TRUE(film.color_texture->srgb);
    EXPECT_FALSE(film.normal_texture->srgb);
    EXPECT_EQ(film.color_texture->width, film.nx + 2);
    EXPECT_EQ(film.color_texture->height, film.ny + 2);
    for (size_t i = 3; i < film.color_texture->pixels.size(); i += 4) ASSERT_EQ(film.color_texture->pixels[i], 0);
    EXPECT_EQ(film.surface_texture->pixels[1], 153);  // 0.6 of 255
    EXPECT_EQ(film.normal_texture->pixels[2], 255);
    film.Draw();  // nothing changed: nothing repainted
    for (size_t i = 3; i < film.color_pixels.size(); i += 4) ASSERT_EQ(film.color_pixels[i], 0);
}

TEST_F(LiquidFilmDrawTest, AFilmWithoutTexturesNeverPaints) {
    LiquidFilm film(Params(), false);
    Fill(film, 5, 5, 10, 10, 1.0f);
    film.Draw();
    EXPECT_EQ(film.draw_ms, 0.0f);
    EXPECT_EQ(film.draw_counter, 0);
    EXPECT_TRUE(film.color_pixels.empty());
    EXPECT_FALSE(film.material);
}

struct CellLook {
    const char* name;
    glm::vec3 color;
    float liquid_mm, residue_mm;
    int alpha;          // expected coverage byte, -1 when only "more than none" is checked
    float roughness;    // expected roughness 0..1
};

TEST_F(LiquidFilmDrawTest, ACellIsPaintedFromItsLiquidAndResidue) {
    const CellLook cases[] = {
        // Residue only: the dry colour, matte; coverage from the residue's green and blue.
        {"residue only", {0.45f, 0.006f, 0.005f}, 0.0f, 0.05f, 205, 0.6f},  // 1 - (0.22 + 0.17) / 2
        // A nearly clear smear thinner than 0.02 mm still shows: 0.2 * 0.005 / 0.02 = 0.05; half
        // as wet as glossy takes.
        {"thin clear liquid", {0.9999f, 0.9999f, 0.9999f}, 0.005f, 0.0f, 13, 0.5f * 0.6f + 0.5f * 0.05f},
        // Thick red liquid is opaque and glossy.
        {"thick red liquid", {0.45f, 0.006f, 0.005f}, 1.0f, 0.0f, 255, 0.05f},
    };
    for (const CellLook& c : cases) {
        SCOPED_TRACE(c.name);
        LiquidFilmParams p = Params();
        p.color = c.color;
        LiquidFilm film(p, true);
        Fill(film, 8, 8, 20, 20, c.liquid_mm, c.residue_mm);
        film.Draw();
        const uint8_t* color = Texel(film.color_pixels, film, 14, 14);
        if (c.alpha >= 0)
            EXPECT_NEAR(color[3], c.alpha, 1);
        else
            EXPECT_GT(color[3], 0);
        EXPECT_NEAR(Texel(film.surface_pixels, film, 14, 14)[1], 255.0f * c.roughness, 1.0f);
        EXPECT_EQ(Texel(film.color_pixels, film, 2, 2)[3], 0);  // far from the liquid
    }
    // The residue's colour is its own brownish red: red above green above blue.
    LiquidFilm stain(Params(), true);
    Fill(stain, 8, 8, 20, 20, 0.0f, 0.05f);
    stain.Draw();
    const uint8_t* brown = Texel(stain.color_pixels, stain, 14, 14);
    EXPECT_GT(brown[0], brown[1]);
    EXPECT_GT(brown[1], brown[2]);
}

TEST_F(LiquidFilmDrawTest, TheNormalFollowsTheSlopeUpToItsCap) {
    // Ramps rising along x, a gentle one and two steeper than the cap: those two look alike.
    auto normal_of_ramp = [&](float mm_per_cell) {
        LiquidFilm film(Params(), true);
        for (int y = 0; y < film.ny; ++y)
            for (int x = 0; x < film.nx; ++x)
                film.h[static_cast<size_t>(film.Index(x, y))] = mm_per_cell * 0.001f * static_cast<float>(x);
        film.RefreshTiles(0, 0, film.nx - 1, film.ny - 1);
        film.Draw();
        const uint8_t* n = Texel(film.normal_pixels, film, 10, 10);
        return glm::ivec3(n[0], n[1], n[2]);
    };
    const glm::ivec3 gentle = normal_of_ramp(0.1f);
    const glm::ivec3 steep = normal_of_ramp(5.0f);
    const glm::ivec3 steeper = normal_of_ramp(50.0f);
    EXPECT_LT(gentle.x, 128);   // leaning away from the rise
    EXPECT_GT(gentle.x, steep.x);
    EXPECT_EQ(steep.x, steeper.x);
    EXPECT_EQ(steep.z, steeper.z);
    EXPECT_NEAR(steep.y, 128, 1);  // rounding of the sums across the ramp
    EXPECT_NEAR(steeper.y, 128, 1);
    // At the cap the slope is 0.36: x = 0.5 - 0.5 * 0.36 / sqrt(1 + 0.36^2).
    EXPECT_NEAR(steep.x, 255.0 * (0.5 - 0.5 * 0.36 / std::sqrt(1.0 + 0.36 * 0.36)), 1.0);
}

TEST_F(LiquidFilmDrawTest, OnlyTheDirtyTilesRectangleIsUploaded) {
    LiquidFilm film(Params(0.192f, 0.192f), true);  // 64 x 64 cells, 4 x 4 tiles
    film.color_texture->TakeDirtyRect();
    Fill(film, 20, 36, 22, 38, 1.0f);  // inside tile (1, 2)
    film.Draw();
    const IntRect r = film.color_texture->TakeDirtyRect();
    EXPECT_EQ(r.x0, 16);
    EXPECT_EQ(r.y0, 32);
    EXPECT_EQ(r.x1, 34);
    EXPECT_EQ(r.y1, 50);
    for (uint8_t flag : film.tile_redraw) EXPECT_EQ(flag, 0);
    film.Draw();  // nothing new
    EXPECT_TRUE(film.color_texture->TakeDirtyRect().Empty());
}

TEST_F(LiquidFilmDrawTest, SmallChangesWaitForTheirTileTurnEveryEighthFrame) {
    LiquidFilm film(Params(0.192f, 0.192f), true);
    const int tile = 5;
    film.tile_redraw_soon[tile] = 1;
    int painted_on = -1;
    for (int frame = 0; frame < 8; ++frame) {
        film.color_texture->TakeDirtyRect();
        film.Draw();
        if (!film.color_texture->TakeDirtyRect().Empty()) {
            EXPECT_EQ(painted_on, -1);
            painted_on = film.draw_counter;
        }
    }
    EXPECT_EQ((painted_on + tile) & 7, 0);
    EXPECT_EQ(film.tile_redraw_soon[tile], 0);
}

TEST_F(LiquidFilmDrawTest, RepaintingTilesPieceByPieceGivesTheWholePicture) {
    // Two tiles touching at a corner repainted together, then others: every texel ends as a
    // single repaint of all cells paints it.
    LiquidFilm pieces(Params(0.192f, 0.192f), true);
    LiquidFilm whole(Params(0.192f, 0.192f), true);
    auto pour = [](LiquidFilm& film, int x0, int y0, int x1, int y1, float mm) {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) film.h[static_cast<size_t>(film.Index(x, y))] += mm * 0.001f;
    };
    pour(pieces, 10, 10, 17, 17, 0.8f);  // tiles (0,0), (1,0), (0,1), (1,1)
    pieces.RefreshTiles(15, 15, 16, 16);
    pieces.Draw();
    pour(pieces, 30, 5, 40, 12, 0.3f);
    pieces.RefreshTiles(30, 5, 40, 12);
    pieces.Draw();
    pour(whole, 10, 10, 17, 17, 0.8f);
    pour(whole, 30, 5, 40, 12, 0.3f);
    whole.RefreshTiles(0, 0, whole.nx - 1, whole.ny - 1);
    whole.Draw();
    EXPECT_EQ(pieces.color_pixels, whole.color_pixels);
    EXPECT_EQ(pieces.normal_pixels, whole.normal_pixels);
    EXPECT_EQ(pieces.surface_pixels, whole.surface_pixels);
}

TEST_F(LiquidFilmDrawTest, AFlowingFilmsRepaintsAddUpToItsWholePicture) {
    // A wide pour on a wall, stepped and drawn frame by frame on the job pool (many tiles at once,
    // their rings meeting), then the same cells painted in one go on a fresh film.
    LiquidFilm flowing(Params(0.48f, 0.48f), true);  // 160 x 160 cells, 100 tiles
    flowing.Add({0.0f, 0.05f}, 0.15f, 3.0f, {0.0f, -2.0f});
    for (int frame = 0; frame < 20; ++frame) {
        flowing.Update(1.0f / 60.0f, {0.0f, -9.81f, 0.0f});
        flowing.Draw();
    }
    EXPECT_GT(flowing.active_tiles, 20);
    // Tiles whose small changes still wait for their turn would differ: let every turn come.
    for (int frame = 0; frame < 8; ++frame) flowing.Draw();
    LiquidFilm still(Params(0.48f, 0.48f), true);
    still.h = flowing.h;
    still.residue = flowing.residue;
    still.RefreshTiles(0, 0, still.nx - 1, still.ny - 1);
    still.Draw();
    EXPECT_EQ(flowing.color_pixels, still.color_pixels);
    EXPECT_EQ(flowing.normal_pixels, still.normal_pixels);
    EXPECT_EQ(flowing.surface_pixels, still.surface_pixels);
    EXPECT_EQ(flowing.color_texture->pixels, flowing.color_pixels);  // and all of it was uploaded
}

} // namespace
} // namespace kx
