// The decal list on the CPU: the records a decal makes, which clusters list it, the caps on
// records and lists, and the second table of decals not baked into the terrain.
#include <gtest/gtest.h>

#include <memory>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "render/DecalList.h"
#include "render_data/Material.h"
#include "render_data/Texture.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"

namespace kx {
namespace {

constexpr float kNear = 0.1f, kFar = 100.0f;
// With these factors the view's half width and half height grow with depth: at depth 5 they are
// about 4.86 and 2.73. The orthographic test passes zero here and gives fixed half extents in the
// next argument instead.
const glm::vec2 kFactors(std::tan(0.5f) * 16.0f / 9.0f, std::tan(0.5f));

// A decal of half size `half` at `at` (the camera sits at the origin looking down -z).
entt::entity AddDecal(Registry& reg, glm::vec3 at, float half = 0.5f, std::shared_ptr<Material> mat = nullptr) {
    // The decal's own box runs from -1 to 1 on each axis, so scaling by `half` gives edges of 2 *
    // half. Without a material argument each decal gets a new one, because a decal with no
    // material makes no record.
    const entt::entity e = reg.create();
    Decal d;
    d.material = mat ? mat : std::make_shared<Material>();
    reg.emplace<Decal>(e, d);
    WorldTransform w;
    w.world = glm::scale(glm::translate(glm::mat4(1.0f), at), glm::vec3(half));
    reg.emplace<WorldTransform>(e, w);
    return e;
}

// The table starts with two words for each cluster: where its list begins, then how many decals it
// holds.
uint32_t CountOf(const DecalList& list, uint32_t cluster) { return list.table[2 * cluster + 1]; }
// The start is an index into the whole table, not into a part of it, so the same lookup serves the
// second table when kClusters is added to the cluster. `k` must be below CountOf for that cluster.
uint32_t Listed(const DecalList& list, uint32_t cluster, uint32_t k) { return list.table[list.table[2 * cluster] + k]; }

// The view matrix is the identity, so world positions are view positions and a decal's depth is
// simply -z.
void Build(DecalList& list, const Registry& reg, const DecalBakedTest& baked = {}) {
    list.Build(reg, glm::mat4(1.0f), kFactors, glm::vec2(0.0f), kNear, kFar, {}, true, baked);
}

TEST(DecalList, WithoutDecalsOneNeutralRecordAndEveryClusterEmpty) {
    Registry reg;
    DecalList list;
    Build(list, reg);
    EXPECT_EQ(list.count, 0);
    ASSERT_EQ(list.records.size(), 1u);
    // Two header words for each cluster plus one more word: the table keeps its full size even
    // with nothing to list, so a lookup in any cluster reads a count of zero.
    ASSERT_EQ(list.table.size(), 2u * DecalList::kClusters + 1);
    for (uint32_t c = 0; c < uint32_t(DecalList::kClusters); ++c) ASSERT_EQ(CountOf(list, c), 0u) << c;
    EXPECT_FLOAT_EQ(list.grid_near, kNear);
    EXPECT_FLOAT_EQ(list.slice_scale, 24.0f / std::log(kFar / kNear));
}

TEST(DecalList, CapsRecordsAt2048AndEachClusterAtItsFirst32) {
    Registry reg;
    // One decal more than the record cap, all in the same place, so the cap and the order of the
    // records alone decide what is listed.
    for (int i = 0; i < 2049; ++i) AddDecal(reg, glm::vec3(0.0f, 0.0f, -5.0f), 0.1f);
    DecalList list;
    Build(list, reg);
    EXPECT_EQ(list.count, 2048);
    EXPECT_EQ(list.records.size(), 2048u);
    // The centre cluster holds every decal's sphere; it lists the first 32 in record order.
    const float z = 5.0f;
    // Slices are spaced by the logarithm of depth, so slice_scale is 24 / ln(1000), about 3.474.
    // Depth 5 gives ln(50) * 3.474, about 13.6, which is slice 13.
    const uint32_t k = uint32_t(std::floor(std::log(z / kNear) * list.slice_scale));
    // Clusters run along x first (16 tiles), then y (9), then depth. The view's centre falls in
    // tile 8 of 16 and tile 4 of 9, so slice 13 gives 8 + 16 * (4 + 117) = 1944.
    const uint32_t centre = 8 + 16 * (4 + 9 * k);
    ASSERT_EQ(CountOf(list, centre), 32u);
    for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(Listed(list, centre, i), i);
    for (uint32_t c = 0; c < uint32_t(DecalList::kClusters); ++c) ASSERT_LE(CountOf(list, c), 32u);
}

TEST(DecalList, DropsDecalsBeyondNearOrFarByMoreThanTheirRadius) {
    const float r = std::sqrt(3.0f) * 0.5f;   // a unit box's bounding sphere
    struct Case {
        float z;
        bool listed;
    } cases[] = {
        {-(kNear - r - 0.05f), false},   // behind the near distance by more than its radius
        {-(kNear - r + 0.05f), true},
        {-(kFar + r + 0.05f), false},
        {-(kFar + r - 0.05f), true},
        {-10.0f, true},
    };
    // The radius is about 0.866. In the second case the decal's centre is behind the camera, at z
    // = 0.716, but its sphere reaches depth 0.15, past the near distance of 0.1, so it must stay.
    // In the third case the sphere begins at 100.05, just past the far distance.
    for (const Case& c : cases) {
        Registry reg;
        AddDecal(reg, glm::vec3(0.0f, 0.0f, c.z));
        DecalList list;
        Build(list, reg);
        EXPECT_EQ(list.count, c.listed ? 1 : 0) << c.z;
    }
}

TEST(DecalList, AnOrthographicCameraUsesItsHalfExtentsAtEveryDepth) {
    Registry reg;
    // (5.3 + 10) / 20 * 16 is 12.24 and (-2.5 + 5) / 10 * 9 is 2.25. The sphere's radius of about
    // 0.087 moves these by less than 0.08, so it touches no neighbouring tile.
    AddDecal(reg, glm::vec3(5.3f, -2.5f, -20.0f), 0.05f);   // tiles 12 (x) and 2 (y) of a 20 x 10 view
    DecalList list;
    list.Build(reg, glm::mat4(1.0f), glm::vec2(0.0f), glm::vec2(10.0f, 5.0f), kNear, kFar, {}, true);
    ASSERT_EQ(list.count, 1);
    int listed = 0;
    for (uint32_t c = 0; c < uint32_t(DecalList::kClusters); ++c) {
        if (CountOf(list, c) == 0) continue;
        ++listed;
        EXPECT_EQ(c % 16, 12u);
        EXPECT_EQ((c / 16) % 9, 2u);
    }
    // The loop checks only clusters that list something, so it would also pass on an empty table;
    // this rules that out.
    EXPECT_GT(listed, 0);
}

TEST(DecalList, TheSecondTableListsOnlyDecalsNotBaked) {
    Registry reg;
    const entt::entity baked = AddDecal(reg, glm::vec3(0.0f, 0.0f, -5.0f), 0.1f);
    AddDecal(reg, glm::vec3(0.0f, 0.0f, -5.0f), 0.1f);
    DecalList list;
    Build(list, reg, [baked](entt::entity e) { return e == baked; });
    ASSERT_EQ(list.count, 2);
    // The second table's headers follow the first's, so both together take four words for each
    // cluster before the lists. The size depends on what is listed, hence only a lower bound.
    ASSERT_GE(list.table.size(), 4u * DecalList::kClusters + 1);
    const uint32_t k = uint32_t(std::floor(std::log(5.0f / kNear) * list.slice_scale));
    const uint32_t centre = 8 + 16 * (4 + 9 * k);
    EXPECT_EQ(CountOf(list, centre), 2u);
    ASSERT_EQ(CountOf(list, centre + DecalList::kClusters), 1u);
    const uint32_t unbaked = Listed(list, centre + DecalList::kClusters, 0);
    EXPECT_LT(list.records[unbaked].params.z, 0.5f);
    // There are exactly two records, 0 and 1, so 1 - unbaked is the baked one whichever order the
    // registry gave them.
    EXPECT_FLOAT_EQ(list.records[1 - unbaked].params.z, 1.0f);
}

TEST(DecalRecord, FadeOpacityTexturesAndSurface) {
    auto mat = std::make_shared<Material>();
    mat->base_color = glm::vec4(1.0f, 0.5f, 0.25f, 0.8f);
    mat->roughness = 0.3f;
    mat->metallic = 0.7f;
    mat->normal_scale = 0.5f;
    mat->base_color_texture = std::make_shared<Texture>();
    mat->normal_texture = std::make_shared<Texture>();
    const DecalTextureResolver resolve = [&](const std::shared_ptr<Texture>& t) {
        return t == mat->base_color_texture ? 4 : t == mat->normal_texture ? 9 : -1;
    };
    struct Case {
        float lifetime, age, fade;
        bool drawn;
        float opacity;
    } cases[] = {
        {0.0f, 100.0f, 1.0f, true, 0.8f},   // no lifetime: never fades
        {10.0f, 9.5f, 1.0f, true, 0.4f},    // half way through its fade
        {10.0f, 10.0f, 0.0f, false, 0.0f},  // at its lifetime with no fade time: gone
    };
    // The opacity is the base colour's alpha times the part of the fade still left: (10 - 9.5) / 1
    // * 0.8 = 0.4. The last case has a fade of zero, where that division has no meaning, so
    // reaching the lifetime alone must end the decal.
    for (const Case& c : cases) {
        Decal d;
        d.material = mat;
        d.lifetime = c.lifetime;
        d.age = c.age;
        d.fade = c.fade;
        DecalRecord rec;
        ASSERT_EQ(MakeDecalRecord(d, glm::mat4(1.0f), resolve, true, rec), c.drawn) << c.lifetime << " " << c.age;
        if (!c.drawn) continue;
        EXPECT_NEAR(rec.color.a, c.opacity, 1e-5f);
        EXPECT_EQ(rec.tex, glm::ivec4(4, 9, -1, 0));
        EXPECT_FLOAT_EQ(rec.bitangent.w, 0.3f);
        EXPECT_FLOAT_EQ(rec.params.y, 0.7f);
        EXPECT_FLOAT_EQ(rec.tangent.w, 0.5f);
        EXPECT_EQ(glm::vec3(rec.bitangent), glm::vec3(0.0f, 0.0f, -1.0f));
    }
    Decal own;
    own.material = mat;
    own.surface = false;
    DecalRecord rec;
    // The resolver would still give 9 for the normal texture, so the -1 below comes from the flag
    // that turns normal maps off.
    ASSERT_TRUE(MakeDecalRecord(own, glm::mat4(1.0f), resolve, false, rec));
    EXPECT_EQ(rec.tex.y, -1);               // normal maps off
    EXPECT_FLOAT_EQ(rec.bitangent.w, -1.0f);  // the surface keeps its own roughness
    EXPECT_FLOAT_EQ(rec.params.y, -1.0f);     // and metallic
    own.visible = false;
    EXPECT_FALSE(MakeDecalRecord(own, glm::mat4(1.0f), resolve, true, rec));
    // Made visible again first, so that the missing material is the only reason left for the
    // refusal. The reset drops this decal's reference alone; the resolver still reads `mat`.
    own.visible = true;
    own.material.reset();
    EXPECT_FALSE(MakeDecalRecord(own, glm::mat4(1.0f), resolve, true, rec));
}

} // namespace
} // namespace kx
