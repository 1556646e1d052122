#pragma once
// Bendable vegetation. The option names are those of the vegetation settings script function.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <glm/vec3.hpp>

#include "gameplay/ViewPoint.h"

namespace kx {

class Scene;
struct Crowds;

class Vegetation {
public:
    // Clears the per-level state (bend grids, pushers). Vegetation doesn't bend in this build yet.
    void Reset();
    // Bends the plants around what moves near the view.
    void Update(Scene& scene, Crowds& crowds, const ViewPoint& view, float gdt);
    static constexpr int kGridCells = 16384;

    Vegetation() : bend(kGridCells, 0), bend_next(kGridCells, 0) {}

    uint32_t on = 1;
    float recover = 1.2f;      // at least 0.05
    float bounce = 0.35f;
    float strength = 1.0f;
    float range = 40.0f;       // metres, at least 0
    float wake = 1.0f;
    float wake_speed = 3.0f;   // at least 0
    float character = 0.45f;   // at least 0.05
    float horse = 0.95f;       // at least 0.05
    float vehicle = 1.6f;      // at least 0.05
    float body = 0.5f;         // at least 0.05
    float agent = 0.7f;        // at least 0.05
    glm::vec3 centre{0.0f};
    float time = 0.0f;
    std::vector<glm::vec3> pushers;
    std::unordered_map<uint32_t, float> weight_of;
    std::vector<uint64_t> bend;        // 16,384 eight-byte cells
    std::vector<uint64_t> bend_next;
};

} // namespace kx
