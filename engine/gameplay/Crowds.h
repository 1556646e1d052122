#pragma once
// Crowd groups and threat points.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/vec3.hpp>

namespace kx {

struct CrowdThreat {
    glm::vec3 position{0.0f};
    glm::vec3 velocity{0.0f};
    float radius = 0.0f;
    float strength = 1.0f;
};

// A baked crowd figure, found by its figure number minus one.
struct CrowdFigure {
    std::string name;  // the model it was baked from
    int32_t triangles = 0;
    int32_t vertices = 0;
    float height = 1.8f;
    float yaw = 0.0f;
};

struct Crowds {
    // Drops the level's groups, baked crowds and threat points.
    void Clear();
    // The figure at `index` (from 0); null for a negative index or one past the last figure.
    const CrowdFigure* FigureAt(int index) const;
    // Whether the cell of the group (from 0) under the point (engine axes) is walkable: 1, -1
    // blocked, 0 for no such group, no walk grid or a point off the grid. No group has a walk
    // grid before crowds are simulated.
    int32_t Walkable(int group, const glm::vec3& point) const;
    // The mean position of the group's figures (engine axes); zero for none.
    glm::vec3 Centre(int group) const;

    float near_distance = 15.0f;
    float mid_distance = 60.0f;
    float far_distance = 160.0f;
    int32_t max_groups = 16;
    int32_t max_agents_per_group = 200;
    int32_t max_agents = 5000;
    int32_t lod_levels = 4;
    std::vector<uint32_t> groups;
    std::unordered_map<uint32_t, uint32_t> group_of_entity;
    std::vector<CrowdThreat> threats;
    std::vector<uint32_t> baked;
    std::vector<CrowdFigure> figures;  // kept across levels
};

} // namespace kx
