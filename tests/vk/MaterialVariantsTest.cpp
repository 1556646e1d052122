// How a bucket of Vulkan draws splits by material before it is drawn: graph draws leave it sorted
// by graph, extras and texture-request draws leave it for their own pipelines, each keeping the
// bucket's order; and the material record carries the extras the lit shader reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "render_data/Material.h"
#include "vk/DrawData.h"
#include "vk/DrawRuns.h"
#include "vk/SceneGather.h"
#include "vk/SceneSets.h"

namespace kx::vk {
namespace {

std::vector<uint32_t> Materials(const std::vector<const Draw*>& list) {
    std::vector<uint32_t> out;
    for (const Draw* d : list) out.push_back(d->material);
    return out;
}

TEST(MaterialVariants, GraphDrawsLeaveTheBucketSortedStablyByGraphAndTheRestKeepTheirOrder) {
    // Materials 0..5: graphs -1, 1, 0, -1, 1, and material 9 lies outside the table.
    const std::vector<int32_t> graphOf = {-1, 1, 0, -1, 1};
    std::vector<Draw> draws(7);
    const uint32_t materialOf[7] = {1, 0, 2, 4, 3, 9, 2};
    for (size_t i = 0; i < draws.size(); ++i) {
        draws[i].material = materialOf[i];
        draws[i].object = uint32_t(i);
    }
    std::vector<const Draw*> bucket;
    for (const Draw& d : draws) bucket.push_back(&d);
    std::vector<const Draw*> graphs;
    TakeGraphDraws(bucket, graphOf, false, graphs);
    EXPECT_EQ(Materials(bucket), (std::vector<uint32_t>{0, 3, 9}));
    EXPECT_EQ(Materials(graphs), (std::vector<uint32_t>{2, 2, 1, 4}));
    EXPECT_EQ(graphs[0]->object, 2u) << "draws of one graph keep their bucket order";
    EXPECT_EQ(graphs[1]->object, 6u);
    EXPECT_EQ(graphs[2]->object, 0u);

    // KX_SKIP naming "graph": graph draws are not drawn at all.
    bucket.clear();
    for (const Draw& d : draws) bucket.push_back(&d);
    TakeGraphDraws(bucket, graphOf, true, graphs);
    EXPECT_TRUE(graphs.empty());
    EXPECT_EQ(Materials(bucket), (std::vector<uint32_t>{0, 3, 9}));
}

TEST(MaterialVariants, ExtrasThenRequestDrawsLeaveTheBucketInOrder) {
    const std::vector<uint8_t> variantOf = {0, 1, 2, 1, 0};
    std::vector<Draw> draws(6);
    const uint32_t materialOf[6] = {3, 2, 0, 1, 7, 2};
    for (size_t i = 0; i < draws.size(); ++i) draws[i].material = materialOf[i];
    std::vector<const Draw*> bucket, extras, requests;
    for (const Draw& d : draws) bucket.push_back(&d);
    TakeVariantDraws(bucket, variantOf, extras, requests);
    EXPECT_EQ(Materials(bucket), (std::vector<uint32_t>{0, 7}));
    EXPECT_EQ(Materials(extras), (std::vector<uint32_t>{3, 1}));
    EXPECT_EQ(Materials(requests), (std::vector<uint32_t>{2, 2}));
}

TEST(MaterialVariants, TheRecordCarriesTheExtrasAndTheHeightImage) {
    Material m;
    m.clearcoat = 1.0f;
    m.clearcoat_roughness = 0.05f;
    m.sheen_color = {0.2f, 0.3f, 0.4f};
    m.subsurface = 0.5f;
    m.subsurface_radius = 0.02f;
    MaterialSlots slots;
    slots.height = 7;
    MaterialRecord r = MakeMaterialRecord(&m, slots);
    EXPECT_EQ(r.extras[0], glm::vec4(1.0f, 0.05f, m.sheen_roughness, 0.0f));
    EXPECT_EQ(r.extras[1], glm::vec4(0.2f, 0.3f, 0.4f, 0.0f));
    EXPECT_EQ(r.extras[2], glm::vec4(0.5f, 0.02f, 0.0f, 1.0f)) << "w: the material has extras";
    EXPECT_EQ(r.height, glm::vec4(7.0f, m.height_scale, m.height_mid, 0.0f));
    const MaterialRecord plain = MakeMaterialRecord(&*std::make_shared<Material>(), {});
    EXPECT_EQ(plain.extras[2].w, 0.0f);
    EXPECT_EQ(plain.height.x, -1.0f) << "no height image";
}

// A set swapped in stands in for the catalogue's members, its empty slots included (a set made
// without MSAA has no pre-pass or equal-depth pipelines), and swapping it back leaves the
// catalogue and the set as they were, with the variant and format back at 0.
TEST(SceneSets, SwappingASetInAndBackLeavesTheCatalogueAsItWas) {
    SceneSets sets;
    Pipelines p;
    PendingPipeline* members[kSceneSetSlots] = {
        &p.opaque,         &p.opaqueSolid,       &p.blendedExtras, &p.spriteBatch,       &p.blendedSpriteBatch,
        &p.blendedExtrasDepth, &p.sky,           &p.prepass,       &p.particles,         &p.additiveParticles,
        &p.ribbons,        &p.additiveRibbons,   &p.msaaPrepass,   &p.msaaPrepassCutout, &p.equal,
        &p.opaqueExtras,   &p.opaqueSolidExtras, &p.equalExtras,   &p.opaqueRequest,     &p.opaqueSolidRequest,
        &p.equalRequest};
    const auto handle = [](uintptr_t n) { return reinterpret_cast<VkPipeline>(n); };
    SceneSet set;
    for (int i = 0; i < kSceneSetSlots; ++i) {
        *members[i] = handle(uintptr_t(i + 1));
        const bool msaaOnly = i == 12 || i == 13 || i == 14 || i == 17 || i == 20;
        set.slots[i] = msaaOnly ? VK_NULL_HANDLE : handle(uintptr_t(100 + i));
    }
    const SceneSet setBefore = set;
    sets.Swap(p, set, 2, 43);
    EXPECT_EQ(sets.Variant(), 2);
    EXPECT_EQ(sets.GradedFormat(), 43u);
    for (int i = 0; i < kSceneSetSlots; ++i) {
        EXPECT_EQ(*members[i], setBefore.slots[i]) << "slot " << i;
        EXPECT_EQ(set.slots[i], handle(uintptr_t(i + 1))) << "slot " << i << " keeps the catalogue's member";
    }
    EXPECT_EQ(p.equal, VK_NULL_HANDLE) << "no equal-depth pipeline while a set without MSAA stands in";
    sets.Swap(p, set, 0, 0);
    EXPECT_EQ(sets.Variant(), 0);
    EXPECT_EQ(sets.GradedFormat(), 0u);
    for (int i = 0; i < kSceneSetSlots; ++i) {
        EXPECT_EQ(*members[i], handle(uintptr_t(i + 1))) << "slot " << i;
        EXPECT_EQ(set.slots[i], setBefore.slots[i]);
    }
}

// Graded sets are built once per eye mode and format, two formats a mode side by side (the one
// used longest ago makes room for a third), and a format whose build failed is not tried again.
TEST(SceneSets, GradedSetsAreKeptPerModeAndFormatAndAFailureIsNotRetried) {
    struct Build {
        bool multiview;
        uint32_t format;
    };
    std::vector<Build> builds;
    SceneSets sets;
    sets.Init(VK_NULL_HANDLE, [&](SceneSet&, bool multiview, uint32_t format) {
        builds.push_back({multiview, format});
        return format != 99;
    });
    SceneSet* eyeA = sets.Graded(false, 43);
    ASSERT_NE(eyeA, nullptr);
    EXPECT_EQ(sets.Graded(false, 43), eyeA) << "the same mode and format is not built again";
    SceneSet* bothA = sets.Graded(true, 43);
    EXPECT_NE(bothA, eyeA) << "each eye mode has its own sets";
    SceneSet* eyeB = sets.Graded(false, 50);
    EXPECT_NE(eyeB, eyeA);
    EXPECT_EQ(sets.Graded(false, 43), eyeA) << "two formats alternate without rebuilds";
    ASSERT_EQ(builds.size(), 3u);
    EXPECT_TRUE(builds[1].multiview);

    // A third format takes the place of the one used longest ago (50 here).
    EXPECT_EQ(sets.Graded(false, 60), eyeB);
    EXPECT_EQ(sets.Graded(false, 43), eyeA);
    EXPECT_EQ(builds.size(), 4u);
    EXPECT_NE(sets.Graded(false, 50), nullptr);
    EXPECT_EQ(builds.size(), 5u) << "an evicted format is built again";

    EXPECT_EQ(sets.Graded(false, 99), nullptr);
    EXPECT_EQ(sets.Graded(false, 99), nullptr);
    EXPECT_EQ(builds.size(), 6u) << "a failed format is tried once";
    EXPECT_EQ(sets.Graded(false, 0), nullptr) << "no format: the tonemapper grades";

    sets.Release();
    EXPECT_EQ(sets.Graded(false, 99), nullptr);
    EXPECT_EQ(builds.size(), 7u) << "a release forgets the failures with the sets";
}

} // namespace
} // namespace kx::vk
