#pragma once
// The environment data buffer of a frame in flight (set 0 binding 30): where the ocean's waves,
// the weather, the ground with the characters' surfaces and the vegetation's trample map lie, and
// the copy of each from the data its system hands over. A block whose system hands nothing keeps
// its flag off, so the shaders never read waves or weather that no system produced.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <glm/vec4.hpp>

namespace kx::vk {

constexpr size_t kEnvironmentBufferBytes = 820000;
constexpr size_t kOceanBytes = 0x60000;                  // 3 cascades x 64 x 64 texels x 2 vec4
constexpr size_t kWeatherFirst = 24576, kWeatherBytes = 16480;
constexpr size_t kGroundFirst = 25606, kGroundCellBytes = 262144, kGroundBytes = 278560;
constexpr size_t kGroundSurfacesFirst = kGroundFirst + 2 + kGroundCellBytes / 16;
constexpr uint32_t kGroundSurfaceSlots = 512;
constexpr size_t kTrampleFirst = 43016, kTrampleBytes = 131744;

// One character's surface look this frame: its object index and its two vec4.
struct CharacterSurface {
    uint32_t object = 0;
    glm::vec4 amounts{0.0f}, values{0.0f};
};

// What the environment systems hand over for one frame; an empty span: the system has no data.
struct EnvironmentSources {
    std::span<const uint8_t> ocean;
    std::span<const uint8_t> weather;
    uint64_t weatherVersion = 0;    // rises when the weather's block changes
    glm::vec4 groundHeader{0.0f};   // cell corner x, z, cell size, cells across
    bool groundOn = false;          // the scene has a ground and its data says on
    bool groundSurfaces = false;    // the ground tracks characters' surfaces even with its depths off
    std::span<const uint8_t> groundCells;
    uint64_t groundVersion = 0;
    std::span<const uint8_t> trample;
    uint64_t trampleVersion = 0;
    std::vector<CharacterSurface> surfaces;
};

// What one frame slot's buffer remembers between its frames.
struct EnvironmentSlot {
    bool groundCopied = false, trampleCopied = false, weatherCopied = false;
    uint64_t groundVersion = 0, trampleVersion = 0, weatherVersion = 0;
    std::vector<uint32_t> surfaceSlots;
};

struct EnvironmentFlags {
    bool ocean = false, trample = false;
};

// The four copies in order into the slot's buffer (kEnvironmentBufferBytes long); lean shading
// keeps the ground off.
EnvironmentFlags CopyEnvironment(std::span<uint8_t> buffer, const EnvironmentSources& sources, EnvironmentSlot& slot,
                                 bool lean);

bool CopyOcean(std::span<uint8_t> buffer, std::span<const uint8_t> ocean);
// The weather's block when it is on, once per version in each slot; off, its header is zeroed.
void CopyWeather(std::span<uint8_t> buffer, const EnvironmentSources& sources, EnvironmentSlot& slot);
void CopyGround(std::span<uint8_t> buffer, const EnvironmentSources& sources, EnvironmentSlot& slot, bool lean);
bool CopyTrample(std::span<uint8_t> buffer, std::span<const uint8_t> trample, uint64_t version, EnvironmentSlot& slot);

} // namespace kx::vk
