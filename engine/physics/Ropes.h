#pragma once
// Ropes and chains drawn as paths in the modelling tool: a row of pieces (capsules, or links that
// interlock), each an entity with a mesh and a dynamic body, joined by cone joints, tied at their
// ends and held to their length from the start. The physics world then builds and steps them
// like any other bodies and joints. Main thread, while a level loads.
#include <cstddef>
#include <memory>

#include "scene/Entity.h"

namespace kx {

class Mesh;
class Scene;
struct RopeDesc;

// The most pieces one rope or chain is cut into: a longer path gets longer pieces.
inline constexpr std::size_t kMaxRopePieces = 200;

// Builds the rope of the path entity and gives the entity its kx::Rope; the piece count, 0 when
// the path has no (finite) length.
std::size_t BuildRope(Scene& scene, entt::entity path, const RopeDesc& desc);
// A rope piece: a capsule along Y of the radius, its straight part 2 * half_length long.
std::shared_ptr<Mesh> MakeCapsuleMesh(float radius, float half_length);
// A chain link: a wire around a stadium in the XY plane (about Y a quarter turn when turned).
std::shared_ptr<Mesh> MakeChainLinkMesh(float wire_radius, float link_radius, float half_length, bool turned);

} // namespace kx
