#pragma once
// Shattering at run time: the steps that cut an object's meshes into convex, capped Voronoi
// cells around random seeds. kx::ShatterObject (Breakables.h) runs them.
#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "render_data/Mesh.h"

namespace kx {

// The most pieces one object shatters into, and the most tries to find a seed inside it.
constexpr int kMaxShatterPieces = 64;
constexpr int kSeedTries = 40;
// Meshes with more triangles are refused: the cut grows with pieces² × triangles.
constexpr std::size_t kMaxShatterTriangles = 200000;

// A plane of a cell: a point p is inside when normal · p − offset ≤ 0.
struct CellPlane {
    glm::vec3 normal{0.0f, 1.0f, 0.0f};
    float offset = 0.0f;
};

// The next number of the shatter's own generator, in [0, 1); advances the state.
float ShatterRandom(std::uint32_t& state);
// The FNV-1a 32-bit hash of a name: the seed an object shatters with by default.
std::uint32_t ShatterSeedOf(const std::string& name);
// Whether the point lies inside the closed surface of the triangles (three corners each), by
// the parity of the hits of a ray towards +x.
bool InsideTriangleSoup(const std::vector<glm::vec3>& corners, const glm::vec3& point);
// The part of the polygon on the inner side of the plane (Sutherland–Hodgman).
std::vector<Vertex> ClipPolygonByPlane(const std::vector<Vertex>& polygon, const CellPlane& plane);
// The planes of a seed's cell: the bisectors towards every other seed (coincident ones skipped).
std::vector<CellPlane> CellPlanes(const std::vector<glm::vec3>& seeds, std::size_t index);
// The convex outline of a cap's points on a plane, counter-clockwise seen from the normal's tip;
// points nearer than `weld` to the last kept one are dropped.
std::vector<glm::vec3> CapOutline(std::vector<glm::vec3> points, const glm::vec3& normal, float weld);

} // namespace kx
