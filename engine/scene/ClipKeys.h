#pragma once
// A clip's keys laid out for playing many channels at once. Every distinct list of key times is
// kept once (the channels of one glTF sampler, or of samplers with the same times, share it), so
// a frame finds its place among the keys once per list rather than once per channel. The values
// of the channels that share a list are kept key by key: the first key of each of them, then the
// second key of each, and so on, so a frame that plays them all reads the two keys it needs of
// every channel from two runs of memory. Sampling through it gives exactly what
// Clip::Channel::Sample gives for the same channel and time.
#include <cstdint>
#include <vector>

#include <glm/glm.hpp>

#include "scene/AnimationClip.h"

namespace kx {

struct ClipKeys {
    // One list of key times.
    struct Times {
        std::uint32_t first = 0;   // into `times`
        std::uint32_t count = 0;
        bool ascending = true;     // never decreasing (and numbers): a cursor may step through it
        std::uint32_t channels = 0;  // the channels that share it: the distance between one key's values
    };
    // One channel of the clip, in the clip's order.
    struct Track {
        entt::entity target{entt::null};
        Clip::Path path = Clip::Path::Translation;
        bool step = false;
        std::uint32_t times = 0;   // into `lists`; meaningless without keys
        std::uint32_t values = 0;  // the first key's value in `values`
        std::uint32_t stride = 0;  // from one key's value to the next one's
        std::uint32_t keys = 0;    // the channel's key count (the fewer of its times and values)
    };
    // Where a time falls in one list of times: before or at the first key, at or after the last,
    // or between key `after - 1` and `after`, `u` of the way.
    struct Place {
        enum Where : std::uint8_t { First, Last, Between } where = First;
        std::uint32_t after = 0;
        float u = 0.0f;
    };

    std::vector<float> times;
    std::vector<Times> lists;
    std::vector<glm::vec4> values;
    std::vector<Track> tracks;
    std::uint64_t id = 0;          // different for every layout ever made

    // The layout of the clip's channels.
    static ClipKeys Make(const Clip& clip);

    // Where `t` falls in list `list`, starting the search from `cursor` (the `after` of the last
    // place found in that list, which it updates).
    Place Find(std::uint32_t list, float t, std::uint32_t& cursor) const;
    // The track's value at a place in its list of times: Clip::Channel::Sample's result.
    glm::vec4 Sample(const Track& track, const Place& place) const {
        if (track.keys == 0) return glm::vec4(0.0f);
        const glm::vec4* v = values.data() + track.values;
        const std::size_t stride = track.stride;
        if (place.where == Place::First) return v[0];
        if (place.where == Place::Last) return v[(track.keys - 1) * stride];
        const glm::vec4& a = v[(place.after - 1) * stride];
        if (track.step) return a;
        const glm::vec4& b = v[place.after * stride];
        if (track.path == Clip::Path::Rotation) return SlerpShorter(a, b, place.u);
        return a + (b - a) * place.u;
    }

    // What the layout was made from, to tell when the clip's channel list changed.
    const Clip::Channel* source = nullptr;
    std::size_t source_count = 0;
};

} // namespace kx
