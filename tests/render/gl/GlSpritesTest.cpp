// Sprites in the OpenGL frame: drawn where they stand in the colour they hold (each of a batch its
// own), a cutout's transparent texels showing what lies behind, and a cutout's shape in the sun's
// shadow, as an alpha-tested mesh's is.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render/Renderer.h"
#include "render_data/Texture.h"
#include "scene/Camera.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/Scene.h"

#include "GlFrameFixture.h"

namespace kx {
namespace {

using namespace frame_test;

// An 8 x 8 picture: the left half opaque white, the right half fully transparent.
std::shared_ptr<Texture> HalfCutPicture() {
    std::vector<uint8_t> rgba(8 * 8 * 4, 0);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 4; ++c) rgba[static_cast<size_t>((y * 8 + x) * 4 + c)] = 255;
    return Texture::FromRgba8(rgba.data(), 8, 8, true);
}

// A pixelated cutout sprite of that picture: opaque on its left half, clear on its right.
Sprite HalfCutSprite() {
    Sprite cut;
    cut.image = HalfCutPicture();
    cut.image_size = {8, 8};
    cut.pixelated = true;
    cut.cutout = true;
    return cut;
}

// A 2 m square sprite facing +z (towards the camera below), centred on `at`.
entt::entity AddSprite(Scene& scene, glm::vec3 at, const Sprite& look) {
    Transform t;
    t.position = at;
    const entt::entity e = scene.CreateEntity("sprite", t);
    Sprite s = look;
    s.size = {2.0f, 2.0f};
    scene.registry.emplace<Sprite>(e, s);
    return e;
}

// Looking along -z at the test level, the sprites standing 4 m ahead.
Camera SpriteCamera() { return LookAt({0.0f, 2.0f, 10.0f}, {0.0f, 2.0f, 0.0f}); }
constexpr glm::vec3 kSpriteAt{0.0f, 2.0f, 6.0f};

bool Reddish(glm::vec3 c) { return c.r > 0.5f && c.g < 0.25f && c.b < 0.25f; }

TEST_F(GlFrameTest, UnlitSpriteShowsItsColourWhereItStands) {
    Scene scene;
    scene.BuildTestLevel();
    Sprite red;
    red.color = {1.0f, 0.0f, 0.0f, 1.0f};
    AddSprite(scene, kSpriteAt, red);
    const Camera cam = SpriteCamera();
    RenderStats stats;
    const Rgb img = Draw(scene, cam, kQualityHigh, false, 3, &stats);
    Dump(img, "gl_sprite_red.png");
    EXPECT_EQ(stats.sprites, 1);
    const glm::ivec2 centre = PixelOf(cam, kSpriteAt);
    EXPECT_TRUE(Reddish(img.At(centre.x, centre.y)))
        << "centre " << img.At(centre.x, centre.y).r << " " << img.At(centre.x, centre.y).g << " "
        << img.At(centre.x, centre.y).b;
    // Just outside its right edge the level is not red.
    const glm::ivec2 beside = PixelOf(cam, kSpriteAt + glm::vec3(1.3f, 0.0f, 0.0f));
    EXPECT_FALSE(Reddish(img.At(beside.x, beside.y)));

    // Invisible or fully transparent sprites are not gathered at all.
    for (auto e : scene.registry.view<Sprite>()) scene.registry.get<Sprite>(e).color.a = 0.0f;
    Draw(scene, cam, kQualityHigh, false, 2, &stats);
    EXPECT_EQ(stats.sprites, 0);
}

// The channel of red, green and blue that stands out in `c` (-1: none does).
int StrongestChannel(glm::vec3 c) {
    for (int i = 0; i < 3; ++i)
        if (c[i] > 0.3f && c[i] > 2.0f * c[(i + 1) % 3] && c[i] > 2.0f * c[(i + 2) % 3]) return i;
    return -1;
}

// A grid of sprites in red, green and blue by turns, the right half with a picture of their own
// (a second batch, whose records follow the first's): each shows its own colour, lean or not.
TEST_F(GlFrameTest, EverySpriteOfItsBatchShowsItsOwnColour) {
    constexpr int kColumns = 6, kRows = 4;
    const Camera cam = SpriteCamera();
    const auto picture = Texture::FromRgba8(std::vector<uint8_t>(4 * 4 * 4, 255).data(), 4, 4, true);
    const auto place = [](int column, int row) {
        return kSpriteAt +
               glm::vec3(0.7f * (static_cast<float>(column) - 2.5f), 0.7f * (static_cast<float>(row) - 1.5f), 0.0f);
    };
    for (bool lean : {true, false}) {
        SCOPED_TRACE(lean ? "lean" : "full");
        Scene scene;
        scene.BuildTestLevel();
        for (int row = 0; row < kRows; ++row)
            for (int column = 0; column < kColumns; ++column) {
                Sprite s;
                const int channel = (row * kColumns + column) % 3;
                s.color = glm::vec4(channel == 0, channel == 1, channel == 2, 1.0f);
                if (column >= kColumns / 2) {
                    s.image = picture;
                    s.image_size = {4, 4};
                }
                const entt::entity e = AddSprite(scene, place(column, row), s);
                scene.registry.get<Sprite>(e).size = {0.5f, 0.5f};
            }
        RenderStats stats;
        const Rgb img = Draw(scene, cam, kQualityHigh, lean, 3, &stats);
        EXPECT_EQ(stats.sprites, kColumns * kRows);
        for (int row = 0; row < kRows; ++row)
            for (int column = 0; column < kColumns; ++column) {
                const glm::ivec2 at = PixelOf(cam, place(column, row));
                const glm::vec3 c = img.At(at.x, at.y);
                EXPECT_EQ(StrongestChannel(c), (row * kColumns + column) % 3)
                    << "sprite " << column << ", " << row << ": " << c.r << " " << c.g << " " << c.b;
            }
    }
}

TEST_F(GlFrameTest, CutoutSpriteShowsWhatIsBehindItsTransparentHalf) {
    const Camera cam = SpriteCamera();
    const glm::ivec2 left = PixelOf(cam, kSpriteAt + glm::vec3(-0.5f, 0.0f, 0.0f));
    const glm::ivec2 right = PixelOf(cam, kSpriteAt + glm::vec3(0.5f, 0.0f, 0.0f));
    Scene bare;
    bare.BuildTestLevel();
    const Rgb behind = Draw(bare, cam, kQualityHigh, false, 3);

    for (int tier : {kQualityLow, kQualityHigh}) {
        SCOPED_TRACE(tier);
        Scene scene;
        scene.BuildTestLevel();
        Sprite cut = HalfCutSprite();
        cut.color = {1.0f, 0.0f, 0.0f, 1.0f};
        AddSprite(scene, kSpriteAt, cut);
        const Rgb img = Draw(scene, cam, tier, false, 3);
        Dump(img, tier == kQualityLow ? "gl_sprite_cutout_low.png" : "gl_sprite_cutout_high.png");
        const Rgb plain = tier == kQualityHigh ? behind : Draw(bare, cam, tier, false, 3);
        EXPECT_TRUE(Reddish(img.At(left.x, left.y)));
        const glm::vec3 seen = img.At(right.x, right.y), back = plain.At(right.x, right.y);
        EXPECT_NEAR(seen.r, back.r, 0.08f);
        EXPECT_NEAR(seen.g, back.g, 0.08f);
        EXPECT_NEAR(seen.b, back.b, 0.08f);
    }
}

// Two blended sprites of one layer and order compose far to near whatever order the level holds
// them in: a half-transparent green in front of an opaque red shows both.
TEST_F(GlFrameTest, BlendedSpritesDrawFarthestFirst) {
    const Camera cam = SpriteCamera();
    const glm::ivec2 centre = PixelOf(cam, kSpriteAt);
    for (bool nearFirst : {true, false}) {
        SCOPED_TRACE(nearFirst ? "near one made first" : "far one made first");
        Scene scene;
        scene.BuildTestLevel();
        Sprite red, green;
        red.color = {1.0f, 0.0f, 0.0f, 1.0f};
        green.color = {0.0f, 1.0f, 0.0f, 0.5f};
        if (nearFirst) AddSprite(scene, kSpriteAt, green);
        AddSprite(scene, kSpriteAt - glm::vec3(0.0f, 0.0f, 1.0f), red);
        if (!nearFirst) AddSprite(scene, kSpriteAt, green);
        RenderStats stats;
        const Rgb img = Draw(scene, cam, kQualityHigh, false, 3, &stats);
        EXPECT_EQ(stats.sprites, 2);
        const glm::vec3 c = img.At(centre.x, centre.y);
        EXPECT_GT(c.r, 0.2f) << c.r << " " << c.g << " " << c.b;
        EXPECT_GT(c.g, 0.2f) << c.r << " " << c.g << " " << c.b;
        EXPECT_LT(c.b, 0.2f);
    }
}

// A 4 m square cutout lying flat 2 m above the floor, its left half opaque: the sun casts the
// opaque half's shape and lets light through the transparent half, and a sprite that does not
// cast shadows throws none.
TEST_F(GlFrameTest, CutoutSpriteCastsItsPictureShapeInTheSunShadow) {
    // The test level's sun travels along -(0.45, 0.8, 0.35): from 2 m up a point's shadow lands
    // 1.125 m towards -x and 0.875 m towards -z.
    const glm::vec3 centre(0.0f, 2.0f, 7.0f), drop(-1.125f, -2.0f, -0.875f);
    const glm::vec3 underOpaque = centre + glm::vec3(-1.0f, 0.0f, 0.0f) + drop;
    const glm::vec3 underClear = centre + glm::vec3(1.0f, 0.0f, 0.0f) + drop;
    // From the left, below the sprite's plane at those points, so neither is hidden by it.
    const Camera cam = LookAt({-10.0f, 6.0f, 6.0f}, {-1.0f, 0.0f, 6.0f});
    for (bool casts : {true, false}) {
        SCOPED_TRACE(casts ? "casts shadows" : "casts none");
        Scene scene;
        scene.BuildTestLevel();
        Sprite cut = HalfCutSprite();
        cut.shadows = casts;
        cut.axis_u = {1.0f, 0.0f, 0.0f};
        cut.axis_v = {0.0f, 0.0f, 1.0f};
        const entt::entity e = AddSprite(scene, centre, cut);
        scene.registry.get<Sprite>(e).size = {4.0f, 4.0f};
        RenderStats stats;
        bool sun = false;
        const Rgb img = Draw(scene, cam, kQualityHigh, false, 4, &stats, &sun);
        Dump(img, casts ? "gl_sprite_shadow.png" : "gl_sprite_no_shadow.png");
        ASSERT_TRUE(sun);
        const float dark = Brightness(img, PixelOf(cam, underOpaque));
        const float bright = Brightness(img, PixelOf(cam, underClear));
        if (casts) {
            EXPECT_LT(dark, bright * 0.7f) << dark << " under the opaque half vs " << bright;
        }
        else EXPECT_GT(dark, bright * 0.85f) << dark << " vs " << bright;
    }
}

TEST_F(GlFrameTest, AlphaTestedMeshCastsItsPictureShapeInTheSunShadow) {
    // The sprite case's layout: a 4 m square 2 m up, its picture's opaque half towards -x.
    const glm::vec3 drop(-1.125f, -2.0f, -0.875f);
    const glm::vec3 underOpaque = glm::vec3(-1.0f, 2.0f, 7.0f) + drop;
    const glm::vec3 underClear = glm::vec3(1.0f, 2.0f, 7.0f) + drop;
    const Camera cam = LookAt({-10.0f, 6.0f, 6.0f}, {-1.0f, 0.0f, 6.0f});
    std::vector<Vertex> quad(4);
    const glm::vec2 corners[4] = {{-2.0f, 5.0f}, {2.0f, 5.0f}, {2.0f, 9.0f}, {-2.0f, 9.0f}};
    for (int i = 0; i < 4; ++i) {
        quad[i].position = {corners[i].x, 2.0f, corners[i].y};
        quad[i].uv = {(corners[i].x + 2.0f) / 4.0f, (corners[i].y - 5.0f) / 4.0f};
    }
    const auto mesh = std::make_shared<Mesh>(std::move(quad), std::vector<uint32_t>{0, 2, 1, 0, 3, 2});
    for (int mode : {1, 0}) {
        SCOPED_TRACE(mode == 1 ? "alpha-tested" : "opaque");
        Scene scene;
        scene.BuildTestLevel();
        auto m = std::make_shared<Material>();
        m->base_color_texture = HalfCutPicture();
        m->alpha_mode = mode;
        m->alpha_cutoff = 0.5f;
        m->double_sided = true;
        MeshRenderer mr;
        mr.parts.push_back(MeshPart{mesh, m});
        scene.registry.emplace<MeshRenderer>(scene.CreateEntity("Screen", Transform{}), std::move(mr));
        bool sun = false;
        const Rgb img = Draw(scene, cam, kQualityHigh, false, 4, nullptr, &sun);
        Dump(img, mode == 1 ? "gl_mask_shadow.png" : "gl_opaque_shadow.png");
        ASSERT_TRUE(sun);
        const float dark = Brightness(img, PixelOf(cam, underOpaque));
        const float under = Brightness(img, PixelOf(cam, underClear));
        if (mode == 1) {
            EXPECT_LT(dark, under * 0.7f) << dark << " under the opaque half vs " << under;
        }
        else EXPECT_LT(under, 0.7f * Brightness(img, PixelOf(cam, underClear + glm::vec3(0.0f, 0.0f, 4.0f))))
            << "the whole opaque square shades the floor";
    }
}

} // namespace
} // namespace kx
