#pragma once
// The frame's virtual-geometry jobs: meshes that carry cluster hierarchies are drawn as clusters
// culled on the GPU. Each frame turns the gathered virtual-geometry draws into one job per
// instance and view set (0 the camera, 1 to 4 the sun's cascades, 5 the lamps' shadows), runs of
// draws with the same material and mesh into groups with each set's range of commands, and
// appends every mesh's clusters once to the cluster array the culling uploads. No OpenGL here.
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <glm/vec4.hpp>

#include "render/GlDrawList.h"
#include "render_data/Mesh.h"

namespace kx {

// The view sets of a frame's jobs.
constexpr int kVgSets = 6;
constexpr int kVgLampSet = 5;

// A run of draws with the same (material, mesh) and its commands in each set.
struct VgGroup {
    const Material* material = nullptr;
    const Mesh* mesh = nullptr;
    int32_t first_command[kVgSets] = {};
    int32_t command_count[kVgSets] = {};
};

struct VirtualGeometryJobs {
    struct MeshEntry {
        int32_t first_cluster = 0;
        std::shared_ptr<Mesh> keep;
    };
    std::unordered_map<const Mesh*, MeshEntry> mesh_table;
    std::vector<VgCluster> clusters;   // every table mesh's clusters, in the order they were added
    bool clusters_dirty = false;       // set when clusters were appended; the culling uploads and clears it
    // Two uvec4 a job: {first cluster, cluster count, item index, base vertex} and
    // {first command, instance slot, flags (1: cull back faces), run = group x 6 + set}.
    std::vector<glm::uvec4> jobs;
    std::vector<VgGroup> groups;
    int32_t total_commands = 0;
    int32_t largest_job = 0;           // the most clusters of any job
    int32_t camera_instances = 0;      // "vg_instances": jobs of the camera set

    // Rebuilds the jobs and groups for this frame's draws. Items are the frame's items (view
    // masks and shadow flags); `cascades` is 4 when the sun casts shadows this frame, else 0;
    // `lampCasters` holds one flag an item (empty: no lamp set). Each included instance's item
    // index is appended to `instanceIndices`, whose position there is its instance slot. With
    // `compactedRuns` (the GPU counts its draws) a job's first command is its group's first
    // command of the set, else the running total.
    void Prepare(const std::vector<VgDraw>& draws, const std::vector<DrawItem>& items, int cascades,
                 const std::vector<uint8_t>& lampCasters, bool compactedRuns, std::vector<uint32_t>& instanceIndices);
    // Jobs from `fromJob` on had no room in the command buffer: each becomes one command drawing
    // its mesh whole for its instance. A run's jobs are consecutive, so `whole_first` and
    // `whole_count` (one each a run, groups x 6) give each run's range of `whole`.
    std::vector<IndirectCommand> whole;
    std::vector<uint32_t> whole_first, whole_count;
    void PrepareWhole(uint64_t fromJob);
    // A new level: the table lets go of every mesh.
    void Clear();
};

} // namespace kx
