#pragma once
// A rope drawn as a chain of thin tube entities along a polyline, with an optional grappling hook
// at its first point. Purely visual: every segment is an ordinary scene entity with a mesh, so
// both renderers draw it like any level object. The grapple, draw_rope and the other players'
// grapples draw with it. Main thread only.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "scene/Entity.h"

namespace kx {

class Mesh;
class Scene;
struct Vertex;

// How a rope line looks: its diameter (metres), colour and whether the hook shows.
struct RopeStyle {
    float width = 0.02f;
    glm::vec3 color{0.3f, 0.24f, 0.17f};
    bool hook = false;
};

struct RopeLine {
    Scene* scene = nullptr;                 // borrowed; none until created
    std::string name;
    std::vector<entt::entity> segments;     // in polyline order; grows, never shrinks
    entt::entity hook = entt::null;

    // Takes the scene and the name, forgets any segments listed before (without destroying
    // them) and makes the hidden hook entity, named the rope's name and " Hook".
    void Create(Scene& scene, const std::string& name);
    // Lays the segments along the points, reusing the listed ones; pairs closer than 1 mm are
    // skipped, surplus segments hidden. Nothing without a scene.
    void Draw(std::span<const glm::vec3> points, const RopeStyle& style);
    // Hides every listed segment that still exists, and the hook.
    void Hide();
    // Destroys every listed segment that still exists and the hook; the lists are empty after.
    void Destroy();
};

// The shortest turn of +Y onto the unit direction (a half turn about X for -Y).
glm::quat TurnUpOnto(const glm::vec3& direction);

// An open eight-sided tube of radius 0.5 from y = 0 to y = 1 through `matrix`: 18 vertices and
// 16 outward triangles appended.
void AppendTube(std::vector<Vertex>& vertices, std::vector<uint32_t>& indices, const glm::mat4& matrix);
// A tube of diameter `thickness` from `start` to `end` (never equal).
void AppendTubeBetween(std::vector<Vertex>& vertices, std::vector<uint32_t>& indices, const glm::vec3& start,
                       const glm::vec3& end, float thickness);
// The unit segment (the identity tube) and the three-pronged hook, head at the origin and shaft
// along -y; each made once and shared.
std::shared_ptr<Mesh> MakeRopeSegmentMesh();
std::shared_ptr<Mesh> MakeHookMesh();

} // namespace kx
