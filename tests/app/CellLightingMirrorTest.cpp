// The renderers' copy of the cells' lighting: changed slots only within a generation, every slot
// after a new one, and the table and grid the shaders read.
#include <gtest/gtest.h>

#include "app/CellLightingMirror.h"
#include "gameplay/CellLighting.h"
#include "render/GlBakedLight.h"

namespace {

TEST(CellLightingMirror, CopiesWhatChangedAndAllOfANewGeneration) {
    kx::CellLighting lighting;
    lighting.enabled = true;
    lighting.generation = 3;
    lighting.slots.resize(3);
    lighting.slots[1].cell = 4;
    lighting.slots[1].lightmap.assign(16, 0.5f);
    lighting.slots[2].cell = 5;
    lighting.slots[2].probes.x = lighting.slots[2].probes.y = lighting.slots[2].probes.z = 1;
    lighting.slots[2].probes.coefficients.assign(9, glm::vec3(1.0f));
    lighting.slots[2].probes.free_distances.assign(6, 3.0f);
    lighting.table = {1, 2, -1, -1};
    lighting.across = 2;
    lighting.down = 1;
    lighting.lowest_i = -1;
    lighting.lightmap_size = 2;
    lighting.probe_x = lighting.probe_y = lighting.probe_z = 1;
    lighting.changed_slots = {2};

    kx::CellLightingSet set;
    kx::MirrorCellLighting(lighting, set);   // a new generation: every slot
    EXPECT_TRUE(set.active);
    EXPECT_EQ(set.generation, 3);
    ASSERT_EQ(set.slots.size(), 3u);
    EXPECT_EQ(set.TakeChangedSlots(), (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(set.slots[1].lightmap_rgba.size(), 16u);
    EXPECT_EQ(set.slots[2].probes.dims, glm::ivec3(1));
    EXPECT_EQ(set.slots[2].probes.coefficients.size(), 9u);
    EXPECT_EQ(set.table, lighting.table);
    EXPECT_EQ(set.grid_min, glm::ivec2(-1, 0));
    EXPECT_EQ(set.probe_dims, glm::ivec3(1));

    set.slots[1].lightmap_rgba.clear();   // the renderer freed its upload copy
    lighting.slots[2].cell = -1;
    lighting.changed_slots = {2};
    kx::MirrorCellLighting(lighting, set);
    EXPECT_EQ(set.TakeChangedSlots(), std::vector<int32_t>{2});
    EXPECT_EQ(set.slots[2].cell, -1);
    EXPECT_TRUE(set.slots[1].lightmap_rgba.empty());   // unchanged slots aren't copied again
}

} // namespace
