#pragma once
// The environment map the sky and the lit surfaces read, as an object of its own: a 512 x 256
// RGBA16F image with its mips, made again when what shapes it changes (the level's sky texture,
// the physical sky's sun, the gradient), and the nine SH coefficients of its light, fitted from
// the picture or, for the physical sky, from a small level copied out and read a frame later.
#include <string>

#include <glm/vec3.hpp>

#include "vk/Context.h"
#include "vk/PendingPipeline.h"

namespace kx {

struct WorldSettings;

namespace vk {

// What the physical sky is drawn with: the atmosphere pipeline (read when the sky is drawn) and
// its layout, and the frame slot's read-back buffer the small level goes into (with the flag that
// says it waits).
struct SkyDrawing {
    const PendingPipeline* atmosphere = nullptr;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    Buffer* readback = nullptr;
    bool* pending = nullptr;
};

class EnvironmentImage {
public:
    // The map itself (left undefined until ClearToBlack).
    void Init(Context& device);
    void Release();
    // The map cleared and made readable, recorded once at start-up.
    void ClearToBlack(VkCommandBuffer cmd) const;
    // Makes the map again when the sky's key changed since the last call.
    void Update(VkCommandBuffer cmd, const WorldSettings& world, const glm::vec3& toSun, const glm::vec3& sunColor,
                const SkyDrawing& drawing);
    // The next Update makes the map whatever the key (a new level).
    void Forget() { key.clear(); }
    // The SH fitted from the read-back level the physical sky left (64 x 32 RGBA16F halves).
    void ReadSkyLevel(const void* halves);
    // The sky's light in a unit direction, before the level's strength.
    glm::vec3 Ambient(const glm::vec3& direction) const;

    const Image& Map() const { return map; }
    const glm::vec3* Sh() const { return sh; }

private:
    void DrawPhysicalSky(VkCommandBuffer cmd, const WorldSettings& world, const glm::vec3& toSun,
                         const glm::vec3& sunIllum, const SkyDrawing& drawing);

    Context* device_ = nullptr;
    Image map;
    std::string key;           // what the map was made from
    glm::vec3 sh[9] = {};
};

} // namespace vk
} // namespace kx
