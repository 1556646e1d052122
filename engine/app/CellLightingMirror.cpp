/*
 * Copies the streamed cells' lighting into the set the renderers read, touching as little as it
 * can each frame. MirrorCellLighting picks the slots, and CopySlot fills each one and appends its
 * index to changed_slots, which nothing here clears.
 */
#include "app/CellLightingMirror.h"

#include <cstdint>
#include <vector>

#include "gameplay/CellLighting.h"
#include "render/GlBakedLight.h"

namespace kx {

namespace {

void CopySlot(const CellLighting& lighting, int32_t s, CellLightingSet& set) {
    const CellLightSlotData& from = lighting.slots[size_t(s)];
    CellLightSlot& to = set.slots[size_t(s)];
    to.cell = from.cell;
    to.lightmap_rgba = from.lightmap;
    to.probes = from.probes.GpuData();
    set.changed_slots.push_back(s);
}

} // namespace

void MirrorCellLighting(CellLighting& lighting, CellLightingSet& set) {
    std::vector<int32_t> changed = lighting.TakeChangedSlots();
    const bool renewed = set.generation != lighting.generation || set.slots.size() != lighting.slots.size();
    // Written before the early return, so switching the lighting on or off reaches the set even
    // when no slot changed.
    set.active = lighting.enabled;
    if (!renewed && changed.empty()) return;
    set.generation = lighting.generation;
    set.slots.resize(lighting.slots.size());
    set.lightmap_size = lighting.lightmap_size;
    set.probe_dims = glm::ivec3(lighting.probe_x, lighting.probe_y, lighting.probe_z);
    set.table = lighting.table;
    set.table_width = lighting.across;
    set.table_height = lighting.down;
    set.grid_min = glm::ivec2(lighting.lowest_i, lighting.lowest_j);
    set.cell_size = lighting.cell_size;
    set.probe_spacing = lighting.probe_spacing;
    set.bottom_height = lighting.probe_bottom;
    if (renewed) {
        // The full list replaces the partial one: with 3 slots and slot 1 changed, {1} becomes {0,
        // 1, 2} and slot 1 is copied once.
        changed.clear();
        for (size_t s = 0; s < lighting.slots.size(); ++s) changed.push_back(int32_t(s));
    }
    for (int32_t s : changed)
        if (s >= 0 && size_t(s) < lighting.slots.size()) CopySlot(lighting, s, set);
}

} // namespace kx
