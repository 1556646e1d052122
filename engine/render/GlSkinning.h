#pragma once
// Skinning on the GPU for the OpenGL frame. Each frame every skinned mesh of the draw items is
// placed once by a compute dispatch (this frame's joints and the last frame's) into a buffer of
// world-space vertices and a buffer of last frame's positions, and every pass then draws those
// vertices plainly: the pre-pass, the sun's cascades, the lamp tiles, the lit and the blended
// passes. On a software rasterizer a draw's vertices are shaded on the thread that submits it,
// so a skin blended in every view's vertex stage keeps one core busy while the rasterizer's
// threads wait; the dispatch runs on all of them, once.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <glm/mat4x4.hpp>

#include "render/Shader.h"
#include "scene/Entity.h"

namespace kx {

class Mesh;

// One skinned mesh of an item: its vertices in the shared buffer, its place in the skinned
// buffer, and where its joints (this frame's, then last frame's) start in the joint buffer.
struct SkinJob {
    uint32_t source_first = 0, vertex_count = 0, skinned_first = 0, joint_first = 0;
    uint32_t prev_joint_first = 0, first_group = 0, unused[2] = {0, 0};
};
static_assert(sizeof(SkinJob) == 32, "a skin job is two uvec4");

// The vertices a compute work group places.
constexpr uint32_t kSkinGroupSize = 64;

// The work groups of a set of jobs, in job order: each job's first group is set, and the result
// holds every group's job (a job of n vertices takes ceil(n / 64) groups).
std::vector<uint32_t> PlanSkinGroups(std::vector<SkinJob>& jobs);

class GlSkinning {
public:
    GlSkinning() = default;
    GlSkinning(const GlSkinning&) = delete;
    GlSkinning& operator=(const GlSkinning&) = delete;

    // A new frame's plan: no mesh skinned yet.
    void Begin();
    // The joints of a skinned entity for this frame (this frame's matrices and last frame's, as
    // many of each); returns their first index, to pass to AddMesh.
    uint32_t AddJoints(const std::vector<glm::mat4>& current, const std::vector<glm::mat4>& previous);
    // One mesh of the entity, skinned by the joints from `jointFirst` (once per entity and mesh).
    void AddMesh(entt::entity e, const Mesh& mesh, uint32_t jointFirst, uint32_t jointCount);
    // Uploads the plan and dispatches it (context current); false when the program failed to
    // build, and then nothing is held: every skin is drawn by the vertex stages.
    bool Record();
    // Deletes the GL objects (context current).
    void Release();

    // Whether the entity's meshes were skinned this frame.
    bool Holds(entt::entity e) const { return entities_.count(Key(e)) != 0; }
    // The first skinned vertex of the entity's mesh this frame, or -1.
    int64_t FirstVertexOf(entt::entity e, const Mesh& mesh) const;
    // Draws the mesh's skinned vertices from `first`, with last frame's positions on storage
    // binding `previousBinding`; leaves the shared vertex array bound.
    void Draw(const Mesh& mesh, int64_t first, uint32_t previousBinding) const;

    uint32_t skinned_vertices() const { return vertex_total_; }

private:
    static uint32_t Key(entt::entity e) { return static_cast<uint32_t>(entt::to_integral(e)); }
    void BuildVertexArray();

    Shader program_;
    bool program_failed_ = false;
    uint32_t vertex_array_ = 0;
    uint32_t skinned_buffer_ = 0, previous_buffer_ = 0, joint_buffer_ = 0, job_buffer_ = 0, group_buffer_ = 0;
    std::vector<SkinJob> jobs_;
    std::vector<glm::mat4> joints_;
    // Per entity, each skinned mesh and its first skinned vertex.
    std::unordered_map<uint32_t, std::vector<std::pair<const Mesh*, uint32_t>>> entities_;
    uint32_t vertex_total_ = 0;
};

} // namespace kx
