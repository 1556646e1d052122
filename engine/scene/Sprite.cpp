/*
 * Works out what drawing a sprite takes: the part of its picture for the current frame, the matrix
 * that places its quad, and its place in the draw order.
 */
#include <algorithm>
#include <functional>

#include "scene/components/Render.h"
#include "scene/SpriteOrder.h"

namespace kx {

void Sprite::FrameUV(glm::vec4& uv, glm::vec4& clamp) const {
    const int cols = std::max(1, grid_cols), rows = std::max(1, grid_rows);
    // With 4 columns and 2 rows, frame 5 is column 1, row 1, corner (0.25, 0.5); frame 9 is held
    // at the last cell, 7.
    const int f = std::min(std::max(0, frame), cols * rows - 1);
    const glm::vec2 cell(1.0f / float(cols), 1.0f / float(rows));
    const glm::vec2 corner = glm::vec2(float(f % cols), float(f / cols)) * cell;
    uv = {cell, corner};
    // A negative scale from the cell's far edge covers the same cell backwards, so clamp holds for
    // flipped sprites too.
    if (flip_x) {
        uv.x = -cell.x;
        uv.z = corner.x + cell.x;
    }
    if (flip_y) {
        uv.y = -cell.y;
        uv.w = corner.y + cell.y;
    }
    // Half a texel inwards keeps filtered sampling from mixing in the neighbouring cell.
    const glm::vec2 inset = pixelated ? glm::vec2(0.0f) : 0.5f / glm::vec2(glm::max(image_size, glm::ivec2(1)));
    clamp = {corner + inset, corner + cell - inset};
}

glm::mat4 SpriteMatrix(const Sprite& sprite, const glm::mat4& world) {
    glm::mat4 local(1.0f);
    local[0] = glm::vec4(sprite.axis_u * sprite.size.x, 0.0f);
    local[1] = glm::vec4(sprite.axis_v * sprite.size.y, 0.0f);
    // Parallel axes have no normal; keep the matrix finite with the quad's own facing.
    const glm::vec3 normal = glm::cross(sprite.axis_u, sprite.axis_v);
    local[2] = glm::vec4(glm::length(normal) > 0.0f ? glm::normalize(normal) : glm::vec3(0, 0, 1), 0.0f);
    local[3] = glm::vec4(sprite.center, 1.0f);
    return world * local;
}

bool SpriteDrawsBefore(const Sprite& a, float depthA, const Sprite& b, float depthB) {
    if (a.layer != b.layer) return a.layer < b.layer;
    if (a.order != b.order) return a.order < b.order;
    if (a.cutout != b.cutout) return a.cutout;
    // std::less orders unrelated pointers consistently, which a plain < doesn't guarantee.
    if (a.cutout && a.image.get() != b.image.get()) return std::less<const void*>()(a.image.get(), b.image.get());
    return depthA > depthB;
}

} // namespace kx
