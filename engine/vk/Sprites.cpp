/*
 * Collects the sprites to draw in a frame and builds their material records. Run culls, pairs each
 * sprite with its last matrix, sorts, and only then appends to the instance lists, so object
 * indices follow the draw order. The history kept between calls needs a frame number that rises by
 * one per call.
 */
#include "vk/Sprites.h"

#include <algorithm>

#include <glm/geometric.hpp>

#include "render_data/Material.h"
#include "scene/Camera.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"
#include "scene/SpriteOrder.h"
#include "vk/DrawData.h"

namespace kx::vk {

namespace {

// Plane normals point inward and have unit length; a sphere is out once it lies wholly behind one
// plane.
bool SphereInside(const glm::vec4 planes[6], const glm::vec3& c, float r) {
    for (int i = 0; i < 6; ++i)
        if (glm::dot(glm::vec3(planes[i]), c) + planes[i].w < -r) return false;
    return true;
}

bool SpriteBefore(const SpriteDraw& a, const SpriteDraw& b) {
    return SpriteDrawsBefore(*a.sprite, a.depth, *b.sprite, b.depth);
}

} // namespace

void SpriteGather::Run(const Scene& scene, const Camera& camera, const glm::vec4 planes[6],
                       const glm::vec4* secondPlanes, uint64_t frame, std::vector<glm::mat4>& instances,
                       std::vector<glm::mat4>& previousInstances) {
    sprites.clear();
    const Registry& reg = scene.registry;
    const glm::vec3 forward = camera.Forward();
    auto view = reg.view<Sprite, WorldTransform>();
    for (entt::entity e : view) {
        const Sprite& s = view.get<Sprite>(e);
        if (!s.visible || s.color.a <= 0.0f || reg.all_of<Template>(e)) continue;
        SpriteDraw d;
        d.sprite = &s;
        d.world = SpriteMatrix(s, view.get<WorldTransform>(e).world);
        const glm::vec3 centre(d.world[3]);
        // Half the diagonal of the quad: sides of 3 and 4 give 2.5, plus a small margin.
        const float r = glm::length(glm::vec3(d.world[0] + d.world[1]) * 0.5f) + 0.001f;
        if (!SphereInside(planes, centre, r) && !(secondPlanes && SphereInside(secondPlanes, centre, r))) continue;
        auto& h = history_[uint32_t(entt::to_integral(e))];
        // A sprite not gathered in the frame just before takes its current matrix, and so shows no
        // motion.
        d.previous = h.first + 1 == frame ? h.second : d.world;
        h = {frame, d.world};
        d.depth = glm::dot(centre - camera.position, forward);
        sprites.push_back(d);
    }
    // An entry not stamped this frame can't match the next one either, so dropping it loses
    // nothing.
    if (frame % 120 == 0)
        for (auto it = history_.begin(); it != history_.end();)
            it = it->second.first == frame ? std::next(it) : history_.erase(it);
    std::sort(sprites.begin(), sprites.end(), SpriteBefore);
    for (SpriteDraw& d : sprites) {
        // The index serves both lists, so they must come in with equal lengths.
        d.object = uint32_t(instances.size());
        instances.push_back(d.world);
        previousInstances.push_back(d.previous);
    }
}

MaterialRecord SpriteFrameRecord(const Sprite& s, int32_t imageSlot) {
    MaterialRecord r = MakeMaterialRecord(nullptr, {});
    r.baseColor = s.color;
    r.emissive = {0.0f, 0.0f, 0.0f, 1.0f};
    r.params = {0.0f, 0.9f, Material{}.alpha_cutoff, s.cutout ? 1.0f : 2.0f};
    r.tex = {imageSlot, -1, -1, -1};
    r.params2 = {-1.0f, 0.0f, 0.0f, 0.0f};
    s.FrameUV(r.uvTransform, r.uvClamp);
    // The lower bound keeps an unlit sprite of zero brightness apart from a lit one, which is
    // marked by 0.
    r.params3 = {s.lit ? 0.0f : std::max(0.0001f, s.brightness), 1.0f, 0.0f, 0.0f};
    return r;
}

} // namespace kx::vk
