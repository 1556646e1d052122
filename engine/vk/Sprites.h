#pragma once
// The frame's sprites: each visible sprite becomes a unit quad's world matrix with last frame's
// twin, sorted by layer, order, cut-outs first (grouped by image) and far first, so that runs
// of them draw as batches whose instance i uses object + i and material + i; and the material
// record of a sprite's current flip-book frame. No Vulkan here.
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

namespace kx {

class Scene;
struct Camera;
struct Sprite;

namespace vk {

struct MaterialRecord;

struct SpriteDraw {
    const Sprite* sprite = nullptr;
    uint32_t object = 0;   // the sprite's matrix in the instance list
    float depth = 0.0f;    // along the camera's forward axis
    glm::mat4 world{1.0f};
    glm::mat4 previous{1.0f};
};
static_assert(sizeof(SpriteDraw) == 144, "a sprite draw is 144 bytes");

class SpriteGather {
public:
    std::vector<SpriteDraw> sprites;

    // Lists, sorts and appends the sprites' matrices to the instance lists. `secondPlanes` is
    // null for one view.
    void Run(const Scene& scene, const Camera& camera, const glm::vec4 planes[6], const glm::vec4* secondPlanes,
             uint64_t frame, std::vector<glm::mat4>& instances, std::vector<glm::mat4>& previousInstances);

private:
    std::unordered_map<uint32_t, std::pair<uint64_t, glm::mat4>> history_;
};

// The record of a sprite's current frame; imageSlot is the image's texture slot (-1 none).
MaterialRecord SpriteFrameRecord(const Sprite& sprite, int32_t imageSlot);

} // namespace vk
} // namespace kx
