// The channel sampler that clips, montages, graphs and crowds share.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "scene/AnimationClip.h"

namespace kx {

namespace {

constexpr float kMinKeyGap = 1e-6f;

// The key after `t` for a time strictly inside the channel's first and last of `keys` keys,
// kept inside [1, keys - 1] whatever the times hold.
inline size_t KeyAfter(const std::vector<float>& times, size_t keys, float t) {
    const float* first = times.data();
    const size_t i = static_cast<size_t>(std::upper_bound(first, first + keys, t) - first);
    return i < 1 ? 1 : (i > keys - 1 ? keys - 1 : i);
}

} // namespace

glm::vec4 SlerpShorter(const glm::vec4& a, glm::vec4 b, float u) {
    float d = glm::dot(a, b);
    if (d < 0.0f) {
        b = -b;
        d = -d;
    }
    if (d > 0.9999999f) return a + (b - a) * u;
    const float angle = std::acos(d);
    const float s = std::sin(angle);
    return a * (std::sin((1.0f - u) * angle) / s) + b * (std::sin(u * angle) / s);
}

glm::vec4 Clip::Channel::Sample(float t) const {
    const size_t keys = std::min(times.size(), values.size());
    if (keys == 0) return glm::vec4(0.0f);
    if (!(t > times[0])) return values[0];  // a time that isn't a number reads the first key
    if (t >= times[keys - 1]) return values[keys - 1];
    const size_t i = KeyAfter(times, keys, t);
    if (step) return values[i - 1];
    const float u = (t - times[i - 1]) / std::max(kMinKeyGap, times[i] - times[i - 1]);
    if (path == Path::Rotation) return SlerpShorter(values[i - 1], values[i], u);
    return values[i - 1] + (values[i] - values[i - 1]) * u;
}

void Clip::Channel::SampleWeights(float t, std::vector<float>& out) const {
    const size_t count = weight_count > 0 ? static_cast<size_t>(weight_count) : 0;
    out.assign(count, 0.0f);
    const size_t keys = count == 0 ? 0 : std::min(times.size(), weights.size() / count);
    if (keys == 0) return;
    size_t k0 = 0, k1 = 0;
    float u = 0.0f;
    if (!(t > times[0])) {
        k0 = k1 = 0;
    } else if (t >= times[keys - 1]) {
        k0 = k1 = keys - 1;
    } else {
        k1 = KeyAfter(times, keys, t);
        k0 = k1 - 1;
        if (!step) u = (t - times[k0]) / std::max(kMinKeyGap, times[k1] - times[k0]);
    }
    const float* w0 = weights.data() + k0 * count;
    const float* w1 = weights.data() + k1 * count;
    for (size_t i = 0; i < count; ++i) out[i] = (1.0f - u) * w0[i] + u * w1[i];
}

bool Clip::Channel::KeysAreFinite() const {
    auto finite = [](float f) { return std::isfinite(f); };
    if (!std::all_of(times.begin(), times.end(), finite)) return false;
    if (!std::all_of(weights.begin(), weights.end(), finite)) return false;
    return std::all_of(values.begin(), values.end(), [&](const glm::vec4& v) {
        return finite(v.x) && finite(v.y) && finite(v.z) && finite(v.w);
    });
}

bool Clip::SharesTargets(const Clip& other) const {
    if (other.channels.empty()) return false;
    std::unordered_set<std::uint32_t> targets;
    targets.reserve(channels.size());
    for (const Channel& c : channels) targets.insert(entt::to_integral(c.target));
    for (const Channel& c : other.channels)
        if (targets.count(entt::to_integral(c.target))) return true;
    return false;
}

} // namespace kx
