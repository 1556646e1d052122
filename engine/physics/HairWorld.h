#pragma once
// The rigid world a hair meets: on the CPU a collider the strand solver calls every sub-step; on
// the GPU the pieces near the hair (spheres, capsules, boxes, convex hulls and triangles of
// meshes, as planes and triangles in world space) gathered once a frame for the solver program.
// Both meet the same bodies: those of the layers the hair's layer collides with that answer
// contacts.
#include <cstdint>
#include <map>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "physics/HairGpu.h"
#include "physics/HairSolver.h"

class btCollisionObject;
class btCollisionShape;
class btConvexHullShape;
class btDiscreteDynamicsWorld;
class btTransform;

namespace kx {

// The CPU solver's collider: each vertex tested against the bodies near the guides, as the cloth
// tests its particles.
class HairWorldCollider final : public HairCollider {
public:
    HairWorldCollider(btDiscreteDynamicsWorld& world, std::uint16_t layer) : world_(world), layer_(layer) {}
    void Collide(std::vector<glm::vec3>& x, const std::vector<glm::vec3>& from, const std::vector<glm::vec3>& was,
                 const std::vector<float>& r, const std::vector<float>& w, float friction, float h) override;

private:
    btDiscreteDynamicsWorld& world_;
    std::uint16_t layer_;
    std::vector<const btCollisionObject*> nearby_;
};

// The GPU solver's pieces of the world near one hair at a time.
class HairWorldPieces {
public:
    // The pieces within `reach` of `centre` (world) that a hair on `layer` meets, `friction` the
    // hair's own: replaces `Bodies` and `Geometry`.
    void Gather(btDiscreteDynamicsWorld& world, std::uint16_t layer, const glm::vec3& centre, float reach, float friction);
    const std::vector<GpuHairBody>& Bodies() const { return bodies_; }
    const std::vector<glm::vec4>& Geometry() const { return geometry_; }

private:
    // A hull's core in its own space: its faces' planes (normal, offset) and their triangles.
    struct HullFaces {
        std::vector<glm::vec3> points;   // what it was made from
        std::vector<glm::vec4> planes;
        std::vector<glm::vec3> triangles;
    };
    void AddObject(const btCollisionObject& obj, const glm::vec3& lo, const glm::vec3& hi, float mu);
    // One piece; false for shapes the solver program doesn't know (those are left out).
    bool AddPiece(const btCollisionShape& shape, const btTransform& place, const glm::vec3& lo, const glm::vec3& hi,
                  GpuHairBody& body);
    void AddHull(const btConvexHullShape& hull, const btTransform& place, GpuHairBody& body);
    bool AddMeshTriangles(const btCollisionShape& shape, const btTransform& place, const glm::vec3& lo,
                          const glm::vec3& hi, GpuHairBody& body);
    const HullFaces& FacesOf(const btConvexHullShape& hull);

    std::vector<const btCollisionObject*> nearby_;
    std::vector<GpuHairBody> bodies_;
    std::vector<glm::vec4> geometry_;
    std::map<const btConvexHullShape*, HullFaces> hulls_;
};

// A convex hull's faces from its points: each face's outward plane (normal, offset) and the
// triangles that fan it; empty for fewer than four points off one plane.
void HullFacesOf(const std::vector<glm::vec3>& points, std::vector<glm::vec4>& planes, std::vector<glm::vec3>& triangles);

} // namespace kx
