#pragma once
// One cloth's simulation (its particles in the body's frame and its constraints) and the pure
// builder that makes it from the authored records: a test builds a cloth without a physics world,
// and the soft bodies only register what comes back.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "render_data/Mesh.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"
#include "scene/Entity.h"

namespace kx {

struct ClothSim {
    struct Distance {
        std::uint32_t a, b;
        float rest;
    };
    struct Bend {
        std::uint32_t e0, e1;   // the edge two triangles share
        std::uint32_t w0, w1;   // their opposite corners
        float rest;             // the rest angle between them
    };
    struct LongRange {
        std::uint32_t particle, anchor;   // anchor: a fixed particle
        float reach;                      // 1.1 × the rest distance
    };
    struct SkinnedLimit {
        std::uint32_t particle;
        float max_distance;
        std::array<std::int32_t, 4> joints{0, 0, 0, 0};
        std::array<float, 4> weights{1.0f, 0.0f, 0.0f, 0.0f};
        int count = 1;
        glm::vec3 rest{0.0f};     // body-space rest position
        glm::vec3 target{0.0f};   // body-space skinned position
    };

    entt::entity entity{entt::null};
    std::vector<entt::entity> joints;
    std::vector<glm::mat4> joint_matrices;
    bool has_skinned = false;
    std::vector<std::uint32_t> fixed;
    std::vector<glm::vec3> fixed_rest;
    std::vector<std::int32_t> remap;
    std::vector<glm::uvec3> faces;
    std::vector<std::shared_ptr<Mesh>> meshes;
    glm::vec3 wind{0.0f};
    float gusts = 0.3f;
    float density = 0.3f;
    int lod = 0;
    int iterations = 5;
    glm::vec3 centre{0.0f};
    float radius = 1.0f;
    std::vector<glm::vec3> scratch_positions, scratch_normals;
    std::vector<Vertex> scratch_vertices;

    // The body: particles relative to its position, in world orientation.
    glm::vec3 position{0.0f};
    std::vector<glm::vec3> x, previous, v;
    std::vector<glm::vec3> start;   // the positions at the substep's start, to go back to
    std::vector<float> w;
    std::vector<glm::vec3> fixed_velocity;   // set by the driving, per fixed vertex
    int current_iterations = 5;
    float gravity = 1.0f, damping = 0.1f, friction = 0.4f, thickness = 0.01f;
    float edge_compliance = 0.0f, bend_compliance = 0.0f;
    std::vector<Distance> edges;
    std::vector<Bend> bends;
    std::vector<LongRange> long_range;
    std::vector<SkinnedLimit> skinned;
    std::vector<glm::mat4> inverse_bind;   // per joint, the skin's times the body-to-mesh matrix
};

// What a cloth is built from: its record (with its rest parts), its skin (no joints: not
// skinned), the entity's world matrix and the world matrix of each of the skin's joints.
struct ClothSource {
    const Cloth& cloth;
    const Skin& skin;
    glm::mat4 world{1.0f};
    std::vector<glm::mat4> joint_worlds;
};

// A built cloth, or why there is none (the text that follows "Cloth NAME: " in the log).
struct ClothBuild {
    bool built = false;
    std::string refusal;
    ClothSim sim;
    size_t pinned = 0;
};

// Welds the rest parts into particles and faces, weighs the pins, places the body, and makes the
// compliances, edges and bends, long-range attachments and skinned limits. Neither meshes nor the
// registry are touched: the sim's entity, meshes and joints are the caller's to fill in.
ClothBuild BuildClothSim(const ClothSource& source);

// Each skinned limit's place: its weights over the joint matrices times the inverse binds.
void PlaceSkinnedLimits(ClothSim& c);

} // namespace kx
