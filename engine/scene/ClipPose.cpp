// Posing a clip at one time straight into its targets' transforms (the crowd baker's posing).
#include <algorithm>

#include "scene/Scene.h"

namespace kx {

namespace {

// The channel's value at `time`: the first key before the first key time, the last one from the
// last key time on, else between the two keys around it (the earlier one for a step channel or
// keys out of order).
glm::vec4 ValueAt(const Clip::Channel& c, size_t keys, float time) {
    const size_t k = static_cast<size_t>(std::upper_bound(c.times.begin(), c.times.begin() + keys, time) -
                                         c.times.begin());
    if (k == 0) return c.values[0];
    if (k >= keys) return c.values[keys - 1];
    const float t0 = c.times[k - 1], t1 = c.times[k];
    const float u = (c.step || t0 >= t1) ? 0.0f : (time - t0) / (t1 - t0);
    if (c.path != Clip::Path::Rotation) return c.values[k - 1] + (c.values[k] - c.values[k - 1]) * u;
    const glm::vec4 q = SlerpShorter(c.values[k - 1], c.values[k], u);
    const float length = glm::length(q);
    return length > 0.0f ? q / length : glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
}

} // namespace

void Scene::PoseClipAt(const Clip& clip, float time) {
    for (const Clip::Channel& c : clip.channels) {
        if (c.path == Clip::Path::Weights) continue;
        const size_t keys = std::min(c.times.size(), c.values.size());
        if (keys == 0 || !registry.valid(c.target)) continue;
        Transform* t = registry.try_get<Transform>(c.target);
        if (!t) continue;
        const glm::vec4 v = ValueAt(c, keys, time);
        switch (c.path) {
        case Clip::Path::Translation: t->position = glm::vec3(v); break;
        case Clip::Path::Rotation: t->rotation = glm::quat(v.w, v.x, v.y, v.z); break;
        case Clip::Path::Scale: t->scale = glm::vec3(v); break;
        case Clip::Path::Weights: break;
        }
    }
}

} // namespace kx
