#pragma once
// The sky exposure grid: the height of the topmost surface in each 0.75 m column of a 64 x 64
// window round the camera, found by downward rays against the physics world, a bounded number a
// frame and nearest first. It says how open a point is to the sky (rain stays out from under
// roofs, their sounds are muffled there) and goes to the renderers in the weather's block.
#include <array>
#include <climits>
#include <cstdint>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace kx {

class PhysicsWorld;

class ShelterGrid {
public:
    static constexpr int kSide = 64;
    static constexpr int kCells = kSide * kSide;
    static constexpr float kCellSize = 0.75f;
    static constexpr int kRaysPerFrame = 256;
    static constexpr float kNoSurface = -1000000.0f;   // a column whose ray hit nothing

    // A slot holds the column it was cast for; it answers only for that column.
    struct Slot {
        std::int32_t x = INT_MIN, z = INT_MIN;
        float top = kNoSurface;
    };

    // Every slot empty, as at a level's start.
    void Clear();
    // Follows the camera and casts the rays of the columns not yet known, nearest first; a change
    // of the static bodies in the window's box empties every slot. Without physics, nothing.
    void Update(const PhysicsWorld* physics, const glm::vec3& camera);

    // 1 in the open (or outside the window, or not yet known), 0 at 0.6 m or more under the
    // column's top surface.
    float CellExposure(std::int32_t x, std::int32_t z, float y) const;
    // The four columns round the point blended.
    float Exposure(const glm::vec3& point) const;
    // How many of the window's columns are known.
    int CountCells() const;

    int RaysThisFrame() const { return rays_; }
    glm::ivec2 Origin() const { return {origin_x_, origin_z_}; }
    const std::array<Slot, kCells>& Slots() const { return slots_; }
    // The slot of a column: by its coordinates modulo the side, so a moving window keeps the
    // columns it still covers.
    static int SlotIndex(std::int32_t x, std::int32_t z);

private:
    bool Known(std::int32_t x, std::int32_t z) const;
    void FollowStaticBodies(const PhysicsWorld& physics, const glm::vec3& camera);
    void CastColumns(const PhysicsWorld& physics, const glm::vec3& camera);

    std::array<Slot, kCells> slots_{};
    std::int32_t origin_x_ = 0, origin_z_ = 0;
    int rays_ = 0;
    std::uint64_t signature_ = 0;
};

// The window's offsets (dx, dz), nearest its centre (31.5, 31.5) first; made once.
const std::array<glm::ivec2, ShelterGrid::kCells>& ShelterScanOrder();

} // namespace kx
