#pragma once
// The surface a VR hand holds, near its palm: the held object's visible mesh triangles within
// the hand's reach, kept per mesh part in the object's rigid frame and merged into a tree that
// answers the finger solver's capsule queries.
#include <cstdint>
#include <vector>

#include "scene/Entity.h"
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

namespace kx {

class Scene;
class Mesh;

// The matrix with its rotation made orthonormal (from its first column, then its second) and its
// translation kept.
glm::mat4 RigidFrame(const glm::mat4& m);
// The translations within `distance`, and each basis column of the same length (to 0.1 % of the
// longer) and within `degrees` of the other's direction.
bool MatricesNear(const glm::mat4& a, const glm::mat4& b, float distance, float degrees);

struct PlacedTriangle {
    glm::vec3 p[3];
};

// A bounding-volume tree over triangles, with the three queries of the finger solver.
struct TriangleBvh {
    struct Node {
        glm::vec3 min{0.0f}, max{0.0f};
        uint32_t first = 0, count = 0;   // count 0: an inner node
        uint32_t right = 0;              // the left child follows its parent
    };
    struct Sphere {
        glm::vec3 centre{0.0f};
        float radius = 0.0f;
    };
    struct Box {
        glm::vec3 min{0.0f}, max{0.0f};
    };
    // A triangle counts in a query only when its box lies within `radius` of `point`.
    struct Region {
        glm::vec3 point{0.0f};
        float radius = 0.0f;
    };

    std::vector<PlacedTriangle> triangles;
    std::vector<glm::vec3> mins, maxs;
    std::vector<Node> nodes;
    std::vector<uint32_t> order;
    std::vector<Sphere> spheres;

    void Build();
    bool AnyWithin(const Box& box, const glm::vec3& point, float radius) const;
    bool CapsuleHits(const Box& box, const Region& region, const glm::vec3& p, const glm::vec3& q, float r) const;
    // Lowers `best` to the distance from the segment to any nearer triangle minus `thickness`,
    // looking no farther than min(best, limit).
    void Clearance(const Box& box, const Region& region, const glm::vec3& p, const glm::vec3& q, float thickness,
                   float& best, float limit) const;

private:
    uint32_t BuildNode(uint32_t first, uint32_t count, uint32_t depth);
    // Calls `test` for each triangle whose box meets `box` and passes the region, until it says stop.
    template <typename Test>
    void Visit(const Box& box, const Region& region, Test&& test) const;
};

// One drawable part of the held object, in its rigid frame.
struct MeshSnapshot {
    entt::entity entity = entt::null;
    uint64_t part = 0;
    const Mesh* mesh = nullptr;
    uint64_t vertex_count = 0, index_count = 0;
    bool visible = false;
    glm::mat4 matrix{1.0f};
};

// The triangles of one visible mesh part chosen near the hand, and where they were placed.
struct MeshTriangleCache {
    entt::entity entity = entt::null;
    uint64_t part = 0;
    const Mesh* mesh = nullptr;
    uint64_t vertex_count = 0, index_count = 0;
    glm::vec3 center{1e30f};
    float radius = 0.0f;
    std::vector<uint32_t> triangles;
    glm::mat4 matrix{1.0f};
    std::vector<PlacedTriangle> placed;
    std::vector<glm::vec3> mins, maxs;
    bool used = false;
};

// A held part bigger than this many indices is left out of the wrap: one huge mesh can't stall
// a frame.
constexpr uint64_t kHeldShapeIndexCap = 2000000;
// The held object's subtree is gathered up to this many entities.
constexpr size_t kHeldShapeEntityCap = 4096;

class HeldShape {
public:
    entt::entity held = entt::null;
    double gathered_at = 0.0;
    std::vector<entt::entity> mesh_entities;
    std::vector<MeshSnapshot> snapshots, previous;
    std::vector<MeshTriangleCache> caches;
    TriangleBvh bvh;

    // This frame's snapshots of `entity` in the rigid frame `rigidInverse` maps the world into;
    // true when the shape may have changed since the last rebuild.
    bool Refresh(const Scene& scene, entt::entity entity, const glm::mat4& rigidInverse, double seconds);
    // The caches chosen again or placed again around the hand and the tree rebuilt when any
    // changed; true when the tree changed.
    bool Rebuild(const glm::vec3& handCentre, float handRadius);

private:
    void GatherMeshEntities(const Scene& scene, entt::entity entity);
    bool SameAsPrevious() const;
    MeshTriangleCache& CacheFor(const MeshSnapshot& snapshot);
    static void ChooseTriangles(MeshTriangleCache& cache, const Mesh& mesh);
    static void PlaceTriangles(MeshTriangleCache& cache, const Mesh& mesh, const glm::mat4& matrix);
};

} // namespace kx
