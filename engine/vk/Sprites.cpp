#include "vk/Sprites.h"

#include <algorithm>

#include <glm/geometric.hpp>

#include "render/Material.h"
#include "scene/Camera.h"
#include "scene/Components.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"
#include "vk/DrawData.h"

namespace kx::vk {

namespace {

bool SphereInside(const glm::vec4 planes[6], const glm::vec3& c, float r) {
    for (int i = 0; i < 6; ++i)
        if (glm::dot(glm::vec3(planes[i]), c) + planes[i].w < -r) return false;
    return true;
}

bool SpriteBefore(const SpriteDraw& a, const SpriteDraw& b) {
    const Sprite &x = *a.sprite, &y = *b.sprite;
    if (x.layer != y.layer) return x.layer < y.layer;
    if (x.order != y.order) return x.order < y.order;
    if (x.cutout != y.cutout) return x.cutout;
    if (x.cutout && x.image.get() != y.image.get()) return std::less<const void*>()(x.image.get(), y.image.get());
    return a.depth > b.depth;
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
        glm::mat4 local(1.0f);
        local[0] = glm::vec4(s.axis_u * s.size.x, 0.0f);
        local[1] = glm::vec4(s.axis_v * s.size.y, 0.0f);
        const glm::vec3 normal = glm::cross(s.axis_u, s.axis_v);
        local[2] = glm::vec4(glm::length(normal) > 0.0f ? glm::normalize(normal) : glm::vec3(0, 0, 1), 0.0f);
        local[3] = glm::vec4(s.center, 1.0f);
        SpriteDraw d;
        d.sprite = &s;
        d.world = view.get<WorldTransform>(e).world * local;
        const glm::vec3 centre(d.world[3]);
        const float r = glm::length(glm::vec3(d.world[0] + d.world[1]) * 0.5f) + 0.001f;
        if (!SphereInside(planes, centre, r) && !(secondPlanes && SphereInside(secondPlanes, centre, r))) continue;
        auto& h = history_[uint32_t(entt::to_integral(e))];
        d.previous = h.first + 1 == frame ? h.second : d.world;
        h = {frame, d.world};
        d.depth = glm::dot(centre - camera.position, forward);
        sprites.push_back(d);
    }
    if (frame % 120 == 0)
        for (auto it = history_.begin(); it != history_.end();)
            it = it->second.first == frame ? std::next(it) : history_.erase(it);
    std::sort(sprites.begin(), sprites.end(), SpriteBefore);
    for (SpriteDraw& d : sprites) {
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
    const int cols = std::max(1, s.grid_cols), rows = std::max(1, s.grid_rows);
    const int f = std::clamp(s.frame, 0, cols * rows - 1);
    const glm::vec2 scale(1.0f / float(cols), 1.0f / float(rows));
    const glm::vec2 offset = glm::vec2(float(f % cols), float(f / cols)) * scale;
    r.uvTransform = {scale, offset};
    if (s.flip_x) {
        r.uvTransform.x = -scale.x;
        r.uvTransform.z = offset.x + scale.x;
    }
    if (s.flip_y) {
        r.uvTransform.y = -scale.y;
        r.uvTransform.w = offset.y + scale.y;
    }
    const glm::vec2 inset = s.pixelated ? glm::vec2(0.0f)
                                        : 0.5f / glm::vec2(glm::max(s.image_size, glm::ivec2(1)));
    r.uvClamp = {offset + inset, offset + scale - inset};
    r.params3 = {s.lit ? 0.0f : std::max(0.0001f, s.brightness), 1.0f, 0.0f, 0.0f};
    return r;
}

} // namespace kx::vk
