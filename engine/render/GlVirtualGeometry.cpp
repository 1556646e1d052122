/*
 * Turns the frame's virtual geometry draws into culling jobs, one for each instance in each view
 * set it takes part in. Prepare sorts the draws into groups of one material and mesh, and gives
 * each group a run of command slots per set. Once the culling has found how many jobs fit,
 * PrepareWhole builds ordinary draws for the rest from the same jobs and groups, so it has to
 * follow Prepare. The mesh table and cluster list grow from frame to frame until Clear, while
 * everything else is rebuilt.
 */
#include "render/GlVirtualGeometry.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "render/GlDrawList.h"
#include "render_data/Material.h"

namespace kx {

namespace {

// Whether the item takes part in view set s (bit 0 of the view mask the camera, bits 1 to 4 the
// cascades; set 5 the lamps that chose it as a caster).
bool InSet(const DrawItem& item, int set, const std::vector<uint8_t>& lampCasters, uint32_t index) {
    if (set == 0) return (item.view_mask & 1u) != 0;
    // The camera was answered first, so an item that casts no shadows is still drawn there but
    // joins no cascade or lamp set.
    if (!item.casts_shadows) return false;
    if (set == kVgLampSet) return index < lampCasters.size() && lampCasters[index] != 0;
    return (item.view_mask & (1u << set)) != 0;
}

const Mesh* MeshOf(const VgDraw& d) { return d.mesh ? d.mesh->get() : nullptr; }

} // namespace

void VirtualGeometryJobs::PrepareWhole(uint64_t fromJob) {
    whole.clear();
    whole_first.assign(groups.size() * kVgSets, 0u);
    whole_count.assign(groups.size() * kVgSets, 0u);
    const uint64_t jobCount = jobs.size() / 2;
    for (uint64_t j = fromJob; j < jobCount; ++j) {
        const glm::uvec4& a = jobs[j * 2];
        const glm::uvec4& b = jobs[j * 2 + 1];
        const uint32_t run = b.w;
        if (run >= whole_first.size()) continue;
        const Mesh* mesh = groups[run / kVgSets].mesh;
        if (!mesh) continue;
        // Jobs of a run are adjacent, so its draws are too, and a first index with a count is
        // enough to find them.
        if (whole_count[run] == 0) whole_first[run] = static_cast<uint32_t>(whole.size());
        ++whole_count[run];
        // One instance of the full mesh: a.w is the base vertex, and b.y, the instance's slot in
        // the index list, serves as the base instance.
        whole.push_back(IndirectCommand{static_cast<uint32_t>(mesh->indices.size()), 1u,
                                        static_cast<uint32_t>(mesh->index_start), a.w, b.y});
    }
}

void VirtualGeometryJobs::Clear() {
    whole.clear();
    whole_first.clear();
    whole_count.clear();
    // The table holds positions in the cluster list, so the two must be emptied together; the next
    // Prepare then adds each mesh afresh.
    mesh_table.clear();
    clusters.clear();
    clusters_dirty = false;
    jobs.clear();
    groups.clear();
    total_commands = largest_job = camera_instances = 0;
}

void VirtualGeometryJobs::Prepare(const std::vector<VgDraw>& draws, const std::vector<DrawItem>& items,
                                  int cascades, const std::vector<uint8_t>& lampCasters, bool compactedRuns,
                                  std::vector<uint32_t>& instanceIndices) {
    groups.clear();
    jobs.clear();
    whole.clear();
    whole_first.clear();
    whole_count.clear();
    total_commands = largest_job = camera_instances = 0;

    // A mesh drawn for the first time adds its clusters, their first index moved to where the
    // mesh's cluster indices sit in the shared index buffer.
    for (const VgDraw& d : draws) {
        const Mesh* mesh = MeshOf(d);
        if (!mesh) continue;
        if (mesh_table.count(mesh)) continue;
        // The entry records the list's length before the mesh's clusters are added: after a first
        // mesh of 120 clusters, the second starts at 120.
        mesh_table.emplace(mesh, MeshEntry{static_cast<int32_t>(clusters.size()), *d.mesh});
        for (VgCluster c : mesh->vg_clusters) {
            c.info.x += static_cast<uint32_t>(mesh->vg_index_start);
            clusters.push_back(c);
        }
        clusters_dirty = true;
    }

    // Runs of one material and mesh, materials and meshes in the order the draws first name them
    // (not by address, so two runs of a level draw in the same order).
    std::unordered_map<const void*, uint32_t> rank;
    // emplace keeps the first value for a key, so a rank is the index of the first draw naming it.
    // Materials A, B, A rank 0, 1, 0, and the draws sort as 0, 2, 1.
    for (uint32_t i = 0; i < draws.size(); ++i) {
        rank.emplace(draws[i].material, i);
        rank.emplace(MeshOf(draws[i]), i);
    }
    std::vector<uint32_t> order(draws.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const uint32_t ma = rank[draws[a].material], mb = rank[draws[b].material];
        if (ma != mb) return ma < mb;
        return rank[MeshOf(draws[a])] < rank[MeshOf(draws[b])];
    });

    for (size_t start = 0; start < order.size();) {
        const VgDraw& head = draws[order[start]];
        size_t end = start + 1;
        while (end < order.size() && draws[order[end]].material == head.material &&
               MeshOf(draws[order[end]]) == MeshOf(head))
            ++end;
        if (!MeshOf(head)) {
            start = end;
            continue;
        }
        const Mesh& mesh = **head.mesh;
        const uint32_t g = static_cast<uint32_t>(groups.size());
        const int32_t c0 = mesh_table[&mesh].first_cluster;
        const int32_t n = static_cast<int32_t>(mesh.vg_clusters.size());
        const uint32_t flags = head.material && head.material->double_sided ? 0u : 1u;
        groups.push_back(VgGroup{head.material, &mesh, {}, {}});
        VgGroup& group = groups.back();
        for (int s = 0; s < kVgSets; ++s) {
            // The start is stored before the lamp test, so without lamp casters that last set
            // still has a valid, empty run.
            group.first_command[s] = total_commands;
            if (s == kVgLampSet && lampCasters.empty()) break;
            // With two cascades, sets 1 and 2 take part; the unused ones keep empty runs, so that
            // a run's number stays group times kVgSets plus set.
            const bool takesPart = s == 0 || s == kVgLampSet || s <= cascades;
            if (takesPart) {
                for (size_t k = start; k < end; ++k) {
                    const uint32_t index = draws[order[k]].item;
                    if (index >= items.size() || !InSet(items[index], s, lampCasters, index)) continue;
                    // The list belongs to the caller and isn't cleared here, so slots count on
                    // from the entries it already holds.
                    const uint32_t slot = static_cast<uint32_t>(instanceIndices.size());
                    instanceIndices.push_back(index);
                    // Take a run starting at 100 with three instances of a 40 cluster mesh.
                    // Compacted, all three jobs carry 100 and share the range; otherwise they
                    // carry 100, 140 and 180. Both reserve 120 slots, enough if every cluster is
                    // drawn.
                    const int32_t firstCommand = compactedRuns ? group.first_command[s] : total_commands;
                    // Each job is two consecutive vectors, and PrepareWhole and the culling read
                    // them by position, so a change to this layout has to reach them as well.
                    jobs.emplace_back(static_cast<uint32_t>(c0), static_cast<uint32_t>(n), index,
                                      static_cast<uint32_t>(mesh.vertex_start));
                    jobs.emplace_back(static_cast<uint32_t>(firstCommand), slot, flags, g * kVgSets + s);
                    total_commands += n;
                    largest_job = std::max(largest_job, n);
                    if (s == 0) ++camera_instances;
                }
            }
            group.command_count[s] = total_commands - group.first_command[s];
        }
        start = end;
    }
}

} // namespace kx
