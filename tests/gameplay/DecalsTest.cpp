// Run-time decals: the pool's limit and eviction, ageing and fading, the placement box for odd
// normals, parents, decals destroyed elsewhere, the material cache and the bullet hole.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <glm/gtc/matrix_transform.hpp>

#include "gameplay/Decals.h"
#include "render_data/Material.h"
#include "render_data/RenderFlags.h"
#include "render_data/Texture.h"
#include "scene/GltfParse.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"

namespace kx {
namespace {

// Exercises decals through free functions that keep their state in the Scene: AddDecal returns an
// entity, UpdateDecals ages it, and DecalCount and DecalLimit report on the pool. GoogleTest
// builds a new fixture for each test, so the scene, its pool and its limit never carry over.
// GlRendererActive and HeadlessRun are globals that do carry over, so SetUp clears the first and
// the one test that raises the second lowers it again. The bullet hole tests need no scene and
// stand outside the fixture.
class DecalsTest : public ::testing::Test {
protected:
    void SetUp() override { GlRendererActive = false; }
    // Goes through AddDecal like any other caller, so the decal joins the pool and may evict an
    // older one. The default life of 0 means no expiry, which lets the limit tests see eviction
    // alone.
    entt::entity Place(const glm::vec3& at, float life = 0.0f, float fade = 1.0f) {
        DecalRequest r;
        r.position = at;
        r.lifetime = life;
        r.fade = fade;
        return AddDecal(scene, r);
    }
    Scene scene;
};

TEST_F(DecalsTest, LimitOfOneKeepsOnlyTheNewestAndZeroBecomesOne) {
    // A limit of 0 is raised to 1, so the decal just added always has a place and the second one
    // pushes out the first.
    SetDecalLimit(scene, 0);
    EXPECT_EQ(DecalLimit(scene), 1);
    const entt::entity a = Place({0, 0, 0});
    const entt::entity b = Place({1, 0, 0});
    EXPECT_FALSE(scene.registry.valid(a));
    EXPECT_TRUE(scene.registry.valid(b));
    EXPECT_EQ(DecalCount(scene), 1);
}

TEST_F(DecalsTest, OneOverTheLimitEvictsTheOldestFirst) {
    SetDecalLimit(scene, 3);
    std::vector<entt::entity> made;
    // The fourth decal exceeds the limit of 3, so made[0] goes and made[1] to made[3] stay.
    for (int i = 0; i < 4; ++i) made.push_back(Place({float(i), 0, 0}));
    EXPECT_FALSE(scene.registry.valid(made[0]));
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(scene.registry.valid(made[i]));
    EXPECT_EQ(DecalCount(scene), 3);
    // Lowering the limit evicts at once, without waiting for the next AddDecal: of the three left
    // only the newest, made[3], survives.
    SetDecalLimit(scene, 1);
    EXPECT_TRUE(scene.registry.valid(made[3]));
    EXPECT_FALSE(scene.registry.valid(made[2]));
    EXPECT_EQ(DecalCount(scene), 1);
}

TEST_F(DecalsTest, LifeZeroNeverAgesOutAndLifeFiveGoesInTheUpdateReachingFive) {
    const entt::entity forever = Place({0, 0, 0}, 0.0f);
    const entt::entity five = Place({1, 0, 0}, 5.0f, 1.0f);
    const Decal& d = scene.registry.get<Decal>(five);
    EXPECT_EQ(d.lifetime, 5.0f);
    EXPECT_EQ(d.fade, 1.0f);
    EXPECT_TRUE(d.spawned);
    // Four steps of 1 s bring the age to 4, where the factor is (5 - 4) / 1 = 1: the fade is about
    // to begin and nothing is lost yet.
    for (int i = 0; i < 4; ++i) UpdateDecals(scene, 1.0f);
    ASSERT_TRUE(scene.registry.valid(five));
    // The renderers' opacity factor: full until age 4.
    const Decal& at4 = scene.registry.get<Decal>(five);
    EXPECT_FLOAT_EQ(std::clamp((at4.lifetime - at4.age) / std::max(at4.fade, 0.001f), 0.0f, 1.0f), 1.0f);
    // Two halves bring the age from 4 to exactly 5. Steps of 0.5 and 1 are exact in binary floats,
    // so this checks that reaching the lifetime is enough and it need not be passed.
    UpdateDecals(scene, 0.5f);
    UpdateDecals(scene, 0.5f);
    EXPECT_FALSE(scene.registry.valid(five));
    // The undying decal still ages: 5 s so far and 100 s more make 105. Its survival comes from
    // the lifetime of 0, not from a halted age.
    for (int i = 0; i < 100; ++i) UpdateDecals(scene, 1.0f);
    EXPECT_TRUE(scene.registry.valid(forever));
    EXPECT_GT(scene.registry.get<Decal>(forever).age, 100.0f);
}

TEST_F(DecalsTest, NegativeLifeAndFadeAreHeldAtZero) {
    // A negative lifetime becomes 0, which means the decal lasts for ever rather than expiring at
    // once.
    const entt::entity e = Place({0, 0, 0}, -3.0f, -2.0f);
    EXPECT_EQ(scene.registry.get<Decal>(e).lifetime, 0.0f);
    EXPECT_EQ(scene.registry.get<Decal>(e).fade, 0.0f);
}

TEST_F(DecalsTest, BoxAxesFollowTheNormal) {
    struct Case {
        glm::vec3 normal;
        glm::vec3 up;  // where local +Y points in the world
    };
    // The normals need not be unit length, and a zero normal falls back to world up instead of
    // giving a NaN matrix.
    const Case cases[] = {
        {{0, 1, 0}, {0, 1, 0}},
        {{0, -1, 0}, {0, -1, 0}},
        {{0, 0, 0}, {0, 1, 0}},
        {{3, 0, 0}, {1, 0, 0}},
        {{0, 0, -2}, {0, 0, -1}},
    };
    for (const Case& c : cases) {
        DecalRequest r;
        r.normal = c.normal;
        // The matrix columns carry half extents, with depth along local Y: size (2, 4, 6) gives
        // lengths 1 for X, 3 for Y and 2 for Z. Unequal sizes make a swapped axis show up.
        r.size = glm::vec3(2.0f, 4.0f, 6.0f);  // across x, across z, depth
        const entt::entity e = AddDecal(scene, r);
        const glm::mat4 m = scene.WorldMatrix(e);
        const glm::vec3 y(m[1]);
        EXPECT_NEAR(glm::length(y), 3.0f, 1e-4f);
        EXPECT_NEAR(glm::length(glm::vec3(m[0])), 1.0f, 1e-4f);
        EXPECT_NEAR(glm::length(glm::vec3(m[2])), 2.0f, 1e-4f);
        EXPECT_NEAR(glm::distance(glm::normalize(y), c.up), 0.0f, 1e-4f) << c.normal.x << c.normal.y << c.normal.z;
    }
    // Straight down is half a turn about X: local Z ends along world -Z.
    DecalRequest down;
    down.normal = {0, -1, 0};
    const glm::mat4 m = scene.WorldMatrix(AddDecal(scene, down));
    // For a normal opposite to up the turning axis is ambiguous. A half turn about Z would also
    // point Y down, but would flip X and keep Z, so these two signs pin the choice to X.
    EXPECT_LT(m[2].z, 0.0f);
    EXPECT_GT(m[0].x, 0.0f);
}

TEST_F(DecalsTest, ParentedDecalFollowsItsParent) {
    Transform at;
    at.position = {10, 0, 0};
    const entt::entity body = scene.CreateEntity("Body", at);
    DecalRequest r;
    // The request's position is in world space even with a parent. With the body at (10, 0, 0) the
    // decal's offset is (0, 1, 0), so moving the body to (0, 0, 5) must put the decal at (0, 1,
    // 5).
    r.position = {10, 1, 0};
    r.parent = body;
    const entt::entity on = AddDecal(scene, r);
    const entt::entity loose = Place({10, 1, 0});
    EXPECT_NEAR(glm::distance(glm::vec3(scene.WorldMatrix(on)[3]), glm::vec3(10, 1, 0)), 0.0f, 1e-5f);
    scene.registry.get<Transform>(body).position = {0, 0, 5};
    EXPECT_NEAR(glm::distance(glm::vec3(scene.WorldMatrix(on)[3]), glm::vec3(0, 1, 5)), 0.0f, 1e-5f);
    EXPECT_NEAR(glm::distance(glm::vec3(scene.WorldMatrix(loose)[3]), glm::vec3(10, 1, 0)), 0.0f, 1e-5f);
}

TEST_F(DecalsTest, CountSkipsDecalsDestroyedElsewhereAndClearKeepsTheLimit) {
    SetDecalLimit(scene, 8);
    const entt::entity a = Place({0, 0, 0});
    const entt::entity b = Place({1, 0, 0});
    Place({2, 0, 0});
    // The pool is not told of either change: one entity is gone, the other lives on without its
    // Decal. The count must drop both and give 1.
    scene.registry.destroy(a);
    scene.registry.remove<Decal>(b);
    EXPECT_EQ(DecalCount(scene), 1);
    ClearDecals(scene);
    EXPECT_EQ(DecalCount(scene), 0);
    EXPECT_EQ(DecalLimit(scene), 8);
    EXPECT_TRUE(scene.registry.valid(b));  // no longer a decal: not the pool's to destroy
}

TEST_F(DecalsTest, UpdateAloneMakesNoPoolAndLevelDecalsNeverAge) {
    const entt::entity level = scene.CreateEntity("Level decal");
    scene.registry.emplace<Decal>(level);
    // With no pool an update must do nothing, not create an empty one. The second update runs once
    // Place has made the pool, so the level decal is shown to keep age 0 in both situations.
    UpdateDecals(scene, 1.0f);
    EXPECT_EQ(scene.system_caches.count("decal pool"), 0u);
    Place({0, 0, 0});
    UpdateDecals(scene, 1.0f);
    EXPECT_EQ(scene.registry.get<Decal>(level).age, 0.0f);
}

TEST_F(DecalsTest, MaterialsAreSharedByTheirPairOfNames) {
    const auto dir = std::filesystem::temp_directory_path() / "kx_decal_materials";
    std::filesystem::create_directories(dir / "level");
    { std::ofstream(dir / "level" / "mark.png", std::ios::binary) << "not really a picture"; }
    scene.level_folder = (dir / "level").string();
    // The file exists but cannot be decoded, and a material is still returned. Both names form the
    // key: the same pair gives the same pointer, while adding a normal map gives another material.
    const auto a = DecalMaterialFor(scene, "mark.png", "");
    const auto b = DecalMaterialFor(scene, "mark.png", "");
    const auto c = DecalMaterialFor(scene, "mark.png", "bumps.png");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(a->name, "mark.png");
    EXPECT_EQ(a->alpha_mode, 2);
    EXPECT_FLOAT_EQ(a->roughness, 0.8f);
    EXPECT_EQ(c->normal_texture, nullptr);  // missing: the material stands without it
    std::filesystem::remove_all(dir);
}

TEST_F(DecalsTest, RelativeNamesReadFromTheLevelFolderAbsoluteOnesFromWhereTheyPoint) {
    const auto dir = std::filesystem::temp_directory_path() / "kx_decal_paths";
    std::filesystem::create_directories(dir / "level");
    std::filesystem::create_directories(dir / "elsewhere");
    { std::ofstream(dir / "level" / "near.png", std::ios::binary) << "bytes"; }
    { std::ofstream(dir / "elsewhere" / "far.png", std::ios::binary) << "bytes"; }
    scene.level_folder = (dir / "level").string();
    EXPECT_EQ(ResolveLevelPath(scene, "near.png"), (dir / "level" / "near.png").string());
    // An absolute path comes back unchanged, not joined to the level folder.
    const std::string absolute = (dir / "elsewhere" / "far.png").string();
    EXPECT_EQ(ResolveLevelPath(scene, absolute), absolute);
    HeadlessRun = true;  // any bytes make a texture: what counts is that the file was found
    EXPECT_NE(DecalMaterialFor(scene, "near.png", "")->base_color_texture, nullptr);
    EXPECT_NE(DecalMaterialFor(scene, absolute, "")->base_color_texture, nullptr);
    // far.png exists only in the other folder, so the bare name finds nothing under the level
    // folder. The material is still made, with a null texture.
    EXPECT_EQ(DecalMaterialFor(scene, "far.png", "")->base_color_texture, nullptr);
    // Put back by hand because the flag is global and would reach later tests. The checks above
    // use EXPECT, which carries on after a mismatch, so this line is still reached.
    HeadlessRun = false;
    std::filesystem::remove_all(dir);
}

TEST(BulletHole, OpaqueInsideTheRimFadingOutwardsWithADarkCentre) {
    const BulletHolePixels p = MakeBulletHolePixels();
    const int n = BulletHolePixels::kSide;
    // Row i, column j, four bytes per texel: (0, 1) starts at byte 4, and index 3 is alpha.
    auto texel = [&](int i, int j) { return &p.color[static_cast<size_t>(i * n + j) * 4]; };
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            // Texel centres mapped to -1..1 for a side of 64: index 0 gives -0.984 and 63 gives
            // 0.984.
            const float y = (i + 0.5f) / 32.0f - 1.0f, x = (j + 0.5f) / 32.0f - 1.0f;
            const float r = std::sqrt(x * x + y * y);
            // Inside 0.42 even with the lobes and the noise at their largest.
            if (r < 0.42f / 1.105f) {
                EXPECT_EQ(texel(i, j)[3], 255) << i << "," << j;
            }
            // The rim wavers by up to 0.105 either way, so only radii beyond 0.95 / 0.895 = 1.06
            // are surely clear. That is reached only towards the corners, as an edge's middle lies
            // at 0.984. Radii between 0.38 and 1.06 are left unchecked.
            if (r > 0.95f / 0.895f) {
                EXPECT_EQ(texel(i, j)[3], 0) << i << "," << j;
            }
        }
    // With an even side no texel lies on the centre, so the four around it are tested, at radius
    // 0.022.
    for (int i = 31; i <= 32; ++i)
        for (int j = 31; j <= 32; ++j) {
            EXPECT_LT(texel(i, j)[0], 40);
            EXPECT_EQ(texel(i, j)[0], 38);  // round(0.015^(1/2.2) x 255)
        }
    // The flat soot faces straight out.
    const std::uint8_t* corner = &p.normal[0];
    // A unit normal (0, 0, 1) is stored as n x 0.5 + 0.5 in bytes: 0 becomes 127.5, rounded to
    // 128, and 1 becomes 255.
    EXPECT_EQ(corner[0], 128);
    EXPECT_EQ(corner[1], 128);
    EXPECT_EQ(corner[2], 255);
}

TEST(BulletHole, MadeAgainIdenticallyAfterTheLastHolderLetsGo) {
    GlRendererActive = false;
    auto first = BulletHoleMaterial();
    // While first holds the material, another call must return the same object.
    EXPECT_EQ(first, BulletHoleMaterial());
    EXPECT_EQ(first->name, "Bullet hole");
    EXPECT_FLOAT_EQ(first->roughness, 0.9f);
    EXPECT_EQ(first->alpha_mode, 2);
    // Copied by value, since the originals may be freed with the material when first is reset.
    const std::vector<std::uint8_t> colour = first->base_color_texture->pixels;
    const std::vector<std::uint8_t> normal = first->normal_texture->pixels;
    ASSERT_EQ(colour.size(), 64u * 64u * 4u);
    first.reset();
    auto second = BulletHoleMaterial();
    EXPECT_EQ(second->base_color_texture->pixels, colour);
    EXPECT_EQ(second->normal_texture->pixels, normal);
}

} // namespace
} // namespace kx
