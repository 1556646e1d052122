#pragma once
// Small levels for the cover tests: a floor and walls of boxes with their physics bodies, the
// navigation built over them, and a cover system that reaches them.
#include <gtest/gtest.h>

#include "NavLevel.h"
#include "gameplay/Combat.h"
#include "physics/PhysicsWorld.h"
#include "scene/components/Characters.h"

namespace kx::test {

struct CoverLevel : NavLevel {
    PhysicsWorld physics;
    CoverSystem cover;
    entt::entity player = entt::null;

    // The physics bodies made and the cover system bound; with `navigation` the mesh is built.
    void Start(bool navigation) {
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
        if (navigation) {
            ASSERT_TRUE(Build());
        }
        CoverWorld world;
        world.scene = &scene;
        world.physics = &physics;
        world.navigation = &nav;
        world.player = &player;
        cover.Reset(world);
    }
    // A wall `length` long along x (from x0), `height` tall, its near face at z = face_z, facing +z.
    entt::entity WallAlongX(const std::string& name, float x0, float length, float face_z, float height = 2.0f,
                            BodyMotion motion = BodyMotion::Static) {
        return Box(name, {x0 + length * 0.5f, height * 0.5f, face_z - 0.1f}, {length * 0.5f, height * 0.5f, 0.1f},
                   motion);
    }
    // Replaces the navigation's edge list with these edges (the mesh stays ready).
    void SetEdges(std::vector<NavEdge> edges) {
        nav.edges = std::move(edges);
        nav.edge_version += 1;
    }
    const CoverPoint* Point(std::uint32_t id) const {
        for (const CoverPoint& p : cover.State().points)
            if (p.id == id) return &p;
        return nullptr;
    }
};

// A border edge from a to b on the floor (raised as the navigation raises its edges).
inline NavEdge BorderEdge(glm::vec3 a, glm::vec3 b) {
    const glm::vec3 raise(0.0f, 0.05f, 0.0f);
    return NavEdge{a + raise, b + raise, 1, true};
}

} // namespace kx::test
