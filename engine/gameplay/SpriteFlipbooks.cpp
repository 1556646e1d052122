/*
 * Turns the play time each sprite gathers into a cell of its grid. The cell is worked out afresh
 * from the total time instead of stepped from the last one, so a long frame skips cells and
 * doesn't slow the run.
 */
#include "gameplay/SpriteFlipbooks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "scene/components/Render.h"
#include "scene/Scene.h"

namespace kx {

void UpdateSpriteFlipbooks(Scene& scene, float dt) {
    for (entt::entity e : scene.registry.view<Sprite>()) {
        Sprite& sprite = scene.registry.get<Sprite>(e);
        const std::int64_t cells = std::int64_t(std::max(sprite.grid_cols, 1)) * std::max(sprite.grid_rows, 1);
        const std::int64_t count = std::max(sprite.count, 1);
        if (sprite.playing && sprite.fps > 0.0f && count > 1) {
            sprite.time += dt;
            // In 64 bits and held to the run, so a run left playing for hours can't overflow.
            const double steps = std::floor(double(sprite.time) * double(sprite.fps));
            // A product that isn't finite has no integer value, so it counts as step 0. With first
            // 8, count 4 and 10 fps, a time of 0.65 s gives 6 steps; looping, 6 % 4 = 2 picks cell
            // 10.
            std::int64_t n = std::isfinite(steps) ? static_cast<std::int64_t>(std::clamp(steps, 0.0, 9.0e15)) : 0;
            if (sprite.loop) {
                n %= count;
            } else if (n >= count - 1) {
                n = count - 1;
                sprite.playing = false;
            }
            sprite.frame = static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t(sprite.first) + n, INT32_MIN,
                                                                              INT32_MAX));
        }
        // Stopped sprites pass through here too: a 4 by 2 grid holds every frame to 0..7.
        sprite.frame = static_cast<std::int32_t>(std::clamp<std::int64_t>(sprite.frame, 0, cells - 1));
    }
}

} // namespace kx
