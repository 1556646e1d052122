#pragma once
// The world's state in 64 bits, as replays record and compare it every frame: FNV-1a from
// 0x14650FB0739D0383 (recordings hold hashes made with this start, not the usual basis) over the
// game time, the player's interpolated position, the camera's position, yaw and pitch, and the
// position and rotation of every dynamic body, in the registry view's order.
#include <cstddef>
#include <cstdint>

#include <glm/vec3.hpp>

namespace kx {

class Scene;
struct Camera;

inline constexpr uint64_t kWorldHashStart = 0x14650FB0739D0383ull;
inline constexpr uint64_t kFnvPrime = 0x100000001B3ull;

inline uint64_t HashBytes(uint64_t hash, const void* data, size_t size) {
    const uint8_t* b = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) hash = (hash ^ b[i]) * kFnvPrime;
    return hash;
}

uint64_t HashWorldState(float game_time, const glm::vec3& player, const Camera& camera, const Scene& scene);

} // namespace kx
