#pragma once
// Strips: flat ribbon meshes laid along the points a script gives, one normal a point. A strip is
// an entity with a mesh of its own. Its mesh is built once and left alone (static), or, while a
// script keeps moving the points, kept at a power-of-two capacity of cross-sections and rewritten
// in place (dynamic) until it has been quiet for 30 frames, when it settles into a tight static
// mesh again. Points live in the parent's space (world space without a parent), engine axes.
// Main thread only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <glm/mat3x3.hpp>
#include <glm/vec3.hpp>

#include "render_data/Mesh.h"
#include "scene/Entity.h"

namespace kx {

class Scene;
struct GameContext;
struct Material;

// The strip's record, shared by its script handle, the registry and the dynamic list.
struct StripData {
    entt::entity entity{entt::null};
    entt::entity parent{entt::null};
    std::vector<glm::vec3> points;
    std::vector<glm::vec3> normals;
    float width = 0.048f;
    float uv_length = 0.1f;
    bool closed = false;
    bool visible = true;
    glm::vec3 color{1.0f};
    bool lit = true;
    std::shared_ptr<Material> material;
    std::shared_ptr<Mesh> mesh;
    bool dynamic = false;
    std::size_t capacity = 0;     // cross-sections the mesh has room for
    std::int32_t quiet_frames = 0;
    std::int32_t sections = 0;    // of the last build; 0 with fewer than two usable points
    float length = 0.0f;          // world length of the last build
    bool removed = false;
    // The CPU copy of the last build; a dynamic strip's rewrite trades it with its mesh's array
    // (the mesh then holds the last build, and this array the one before).
    std::vector<Vertex> vertices;
};

// Tag on every strip entity, so the strip code knows its own from a reused entity id.
struct StripTag {};

// Every strip of one script state, and those whose mesh is dynamic.
struct Strips {
    std::vector<std::shared_ptr<StripData>> all;
    std::vector<std::shared_ptr<StripData>> dynamic_strips;
};

// Quiet runs of the settle job after which a dynamic strip becomes static.
constexpr std::int32_t kStripQuietFrames = 30;
// Cross-sections of the smallest dynamic mesh.
constexpr std::size_t kStripMinCapacity = 32;

bool IsStripValid(const Scene* scene, const StripData* record);
// Rebuilds `vertices` and `length`; M maps parent-space vectors to world vectors. The cross-
// sections built (the vertex array holds 2 x max(that, 2, min_sections) vertices).
std::int32_t BuildStripVertices(StripData& record, const glm::mat3& M, std::size_t min_sections);
// The triangle list of `count` cross-sections (one degenerate triangle for fewer than two).
std::vector<std::uint32_t> MakeStripIndices(std::size_t count);
// The parent's world rotation and scale: the identity without a valid parent.
glm::mat3 StripMeasure(const Scene& scene, const StripData& record);
// Brings the mesh up to date after a change; `points_changed` only for a new point list, which
// makes (or keeps) the strip dynamic; `handle` goes on the dynamic list.
void RebuildStripMesh(Scene& scene, StripData& record, bool points_changed, Strips& strips,
                      const std::shared_ptr<StripData>& handle);
void SetStripMesh(Scene& scene, StripData& record, std::shared_ptr<Mesh> mesh);
void UpdateStripVisibility(Scene& scene, const StripData& record);
// The per-frame job: drops strips gone or no longer dynamic from the list and settles the ones
// quiet for more than kStripQuietFrames runs.
void SettleDynamicStrips(GameContext& context, Strips& strips);

} // namespace kx
