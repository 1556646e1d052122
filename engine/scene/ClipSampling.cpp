// The channel sampler that clips, montages, graphs and crowds share.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "scene/AnimationClip.h"
#include "scene/ClipKeys.h"

namespace kx {

namespace {

constexpr float kMinKeyGap = 1e-6f;

// The key after `t` for a time strictly inside the channel's first and last of `keys` keys,
// kept inside [1, keys - 1] whatever the times hold.
inline size_t KeyAfter(const float* first, size_t keys, float t) {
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
    const size_t i = KeyAfter(times.data(), keys, t);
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
        k1 = KeyAfter(times.data(), keys, t);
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

// A hash of the bits of a list of times: lists that are equal bit for bit share one place.
static std::uint64_t HashTimes(const float* t, size_t n) {
    std::uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, t + i, sizeof bits);
        h = (h ^ bits) * 1099511628211ull;
    }
    return h ^ n;
}

ClipKeys ClipKeys::Make(const Clip& clip) {
    static std::uint64_t made = 0;
    ClipKeys k;
    k.id = ++made;
    k.source = clip.channels.data();
    k.source_count = clip.channels.size();
    k.tracks.reserve(clip.channels.size());
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> byHash;
    for (const Clip::Channel& c : clip.channels) {
        Track track;
        track.target = c.target;
        track.path = c.path;
        track.step = c.step;
        // Morph weights are summed through their channel.
        const size_t keys = c.path == Clip::Path::Weights ? 0 : std::min(c.times.size(), c.values.size());
        track.keys = static_cast<std::uint32_t>(keys);
        if (keys > 0) {
            const float* t = c.times.data();
            std::vector<std::uint32_t>& same = byHash[HashTimes(t, keys)];
            bool found = false;
            for (std::uint32_t l : same) {
                const Times& list = k.lists[l];
                if (list.count == keys && std::memcmp(k.times.data() + list.first, t, keys * sizeof(float)) == 0) {
                    track.times = l;
                    found = true;
                    break;
                }
            }
            if (!found) {
                Times list;
                list.first = static_cast<std::uint32_t>(k.times.size());
                list.count = static_cast<std::uint32_t>(keys);
                for (size_t i = 0; i + 1 < keys; ++i)
                    if (!(t[i] <= t[i + 1])) list.ascending = false;
                track.times = static_cast<std::uint32_t>(k.lists.size());
                same.push_back(track.times);
                k.lists.push_back(list);
                k.times.insert(k.times.end(), t, t + keys);
            }
            track.values = k.lists[track.times].channels++;  // its column; placed below
        }
        k.tracks.push_back(track);
    }
    // Each list's block of values, key by key, its channels side by side.
    std::vector<std::uint32_t> block(k.lists.size());
    size_t total = 0;
    for (size_t l = 0; l < k.lists.size(); ++l) {
        block[l] = static_cast<std::uint32_t>(total);
        total += size_t(k.lists[l].count) * k.lists[l].channels;
    }
    k.values.resize(total);
    for (size_t ci = 0; ci < k.tracks.size(); ++ci) {
        Track& track = k.tracks[ci];
        if (track.keys == 0) continue;
        const Times& list = k.lists[track.times];
        track.stride = list.channels;
        track.values += block[track.times];
        const std::vector<glm::vec4>& from = clip.channels[ci].values;
        for (std::uint32_t key = 0; key < track.keys; ++key) k.values[track.values + size_t(key) * track.stride] = from[key];
    }
    return k;
}

ClipKeys::Place ClipKeys::Find(std::uint32_t list, float t, std::uint32_t& cursor) const {
    const Times& l = lists[list];
    const float* T = times.data() + l.first;
    const std::uint32_t n = l.count;
    Place p;
    if (!(t > T[0])) return p;  // as Sample: a time that isn't a number reads the first key
    if (t >= T[n - 1]) {
        p.where = Place::Last;
        return p;
    }
    // Between the first and last key: in a list that never decreases, the key after `t` is the
    // one whose predecessor is at or before it and which is past it; the last one found, or
    // either neighbour (playing on, or back), is tried before a search.
    std::uint32_t i = 0;
    const std::uint32_t c = cursor;
    if (l.ascending && c >= 1 && c < n && T[c - 1] <= t && t < T[c]) i = c;
    else if (l.ascending && c >= 1 && c + 1 < n && T[c] <= t && t < T[c + 1]) i = c + 1;
    else if (l.ascending && c >= 2 && c < n && T[c - 2] <= t && t < T[c - 1]) i = c - 1;
    else i = static_cast<std::uint32_t>(KeyAfter(T, n, t));
    cursor = i;
    p.where = Place::Between;
    p.after = i;
    p.u = (t - T[i - 1]) / std::max(kMinKeyGap, T[i] - T[i - 1]);
    return p;
}

const ClipKeys& Clip::SamplingKeys() const {
    if (!sampling_keys_ || sampling_keys_->source != channels.data() || sampling_keys_->source_count != channels.size())
        sampling_keys_ = std::make_shared<const ClipKeys>(ClipKeys::Make(*this));
    return *sampling_keys_;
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
