// The reverb's presets, the scripts' zones and the per-frame blend of presets by where the
// listener stands: inside scene reverb zones, rooms and script zones, smallest space first, with
// the default preset taking whatever weight is left.
#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_inverse.hpp>
#include <glm/mat4x4.hpp>

#include "audio/AudioImpl.h"
#include "scene/components/Transform.h"
#include "scene/components/Audio.h"
#include "scene/Rooms.h"
#include "scene/Scene.h"

namespace kx {

namespace {

// The preset pointer refers to a string inside the zone or room, so a candidate is good only while
// those stay unchanged; BlendReverb drops them all before it returns.
struct ReverbCandidate {
    float volume;
    float weight;
    const std::string* preset;
};

// How far into a zone the listener is, as a weight: full beyond the blend distance.
float BlendWeight(float depth, float blend) { return blend > 0.0f ? std::min(1.0f, depth / blend) : 1.0f; }

bool Finite(const glm::mat4& m) {
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            if (!std::isfinite(m[c][r])) return false;
    return true;
}

// The inverse of the matrix, or nothing when it has none (a node scaled to 0): such a zone would
// hand NaNs to the reverb node and silence the whole mix.
bool Invert(const glm::mat4& m, glm::mat4& out) {
    const float determinant = glm::determinant(m);
    // The determinant shrinks with the cube of a uniform scale: 0.00005 gives 1.25e-13, which is
    // under the limit, so such a zone is skipped.
    if (!std::isfinite(determinant) || std::fabs(determinant) < 1e-12f || !Finite(m)) return false;
    out = glm::inverse(m);
    return Finite(out);
}

// Distance to the nearer of two faces on one axis (negative outside).
float Inside(float v, float lo, float hi) { return std::min(hi - v, v - lo); }

// The test runs in the zone's local space, but depths are multiplied by the lengths of the world
// matrix's columns, so the blend distance is in world units. In a box of -1..1 scaled by 5, a
// listener at local x 0.8 is 0.2 * 5 = 1 deep on that axis; if that is the smaller depth, a blend
// of 2 gives weight 0.5.
void SceneZoneCandidates(Scene& scene, const glm::vec3& listener, std::vector<ReverbCandidate>& out) {
    for (entt::entity e : scene.registry.view<ReverbZone, WorldTransform>()) {
        const ReverbZone& zone = scene.registry.get<ReverbZone>(e);
        const glm::mat4& world = scene.registry.get<WorldTransform>(e).world;
        glm::mat4 to_local;
        if (!Invert(world, to_local)) continue;
        const glm::vec3 p(to_local * glm::vec4(listener, 1.0f));
        const glm::vec3 scale(glm::length(glm::vec3(world[0])), glm::length(glm::vec3(world[1])),
                              glm::length(glm::vec3(world[2])));
        // Height only decides inside or outside and stays out of the depth, so standing near the
        // floor doesn't weaken the zone. The negated form also turns away NaN.
        if (!(Inside(p.y, zone.min.y, zone.max.y) * scale.y > 0.0f)) continue;
        const float depth = std::min(Inside(p.x, zone.min.x, zone.max.x) * scale.x,
                                     Inside(p.z, zone.min.z, zone.max.z) * scale.z);
        if (!(depth > 0.0f)) continue;
        const glm::vec3 extent = (zone.max - zone.min) * scale;
        out.push_back({extent.x * extent.y * extent.z, BlendWeight(depth, zone.blend), &zone.preset});
    }
}

// `to_box` takes the room to a cube of -1..1 on each axis, so the columns of its inverse are the
// room's half extents in world units.
void RoomCandidates(const RoomCulling& rooms, const glm::vec3& listener, std::vector<ReverbCandidate>& out) {
    for (const Room& room : rooms.rooms) {
        if (!room.active || room.reverb.empty() || room.reverb == "off") continue;
        const glm::vec3 p(room.to_box * glm::vec4(listener, 1.0f));
        if (!(std::fabs(p.x) <= 1.0f && std::fabs(p.y) <= 1.0f && std::fabs(p.z) <= 1.0f)) continue;
        glm::mat4 box;
        if (!Invert(room.to_box, box)) continue;
        const glm::vec3 half(glm::length(glm::vec3(box[0])), glm::length(glm::vec3(box[1])),
                             glm::length(glm::vec3(box[2])));
        const float depth = std::min((1.0f - std::fabs(p.z)) * half.z, (1.0f - std::fabs(p.x)) * half.x);
        // The factor 8 turns the three half extents into a full volume, comparable with the other
        // zones' when BlendReverb sorts.
        out.push_back({8.0f * half.x * half.y * half.z, BlendWeight(depth, room.reverb_blend), &room.reverb});
    }
}

// Script zones are axis-aligned boxes already in world space, so no matrix or scale is needed.
void ScriptZoneCandidates(const std::vector<ScriptReverbZone>& zones, const glm::vec3& listener,
                          std::vector<ReverbCandidate>& out) {
    for (const ScriptReverbZone& zone : zones) {
        if (!(Inside(listener.y, zone.min.y, zone.max.y) > 0.0f)) continue;
        const float depth = std::min(Inside(listener.x, zone.min.x, zone.max.x),
                                     Inside(listener.z, zone.min.z, zone.max.z));
        if (!(depth > 0.0f)) continue;
        const glm::vec3 extent = zone.max - zone.min;
        out.push_back({extent.x * extent.y * extent.z, BlendWeight(depth, zone.blend), &zone.preset});
    }
}

// The running sums of one frame's blend.
struct ReverbSums {
    // Starts from zeros, since the defaults of ReverbParams, such as a room of 0.5, would be added
    // into every blend.
    ReverbParams sum{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    float echo_weight = 0.0f;
};

// Adds one preset's parameters times its share, and notes the share under the preset's name for
// ReverbInfo. Zones that name the same preset merge into one entry.
void AccumulateReverb(AudioSystem::Impl& s, ReverbSums& sums, const std::string& name, float share) {
    if (!(share > 0.0f)) return;
    ReverbParams p;  // the defaults are "none" when even that preset was removed
    auto found = s.presets.find(LowerCase(name));
    if (found == s.presets.end()) found = s.presets.find("none");
    if (found != s.presets.end()) p = found->second;
    sums.sum.wet += share * p.wet;
    sums.sum.room += share * p.room;
    sums.sum.damping += share * p.damping;
    sums.sum.pre_delay += share * p.pre_delay;
    sums.sum.echo += share * p.echo;
    // Delay and feedback are weighted by the echo level too, so a preset without echo doesn't pull
    // on them. Half "cave" and half "hall" sum to 0.5 * 0.12 * 0.09 = 0.0054 over an echo weight
    // of 0.06, which BlendReverb divides back to the cave's 0.09 s.
    sums.sum.echo_delay += share * p.echo * p.echo_delay;
    sums.sum.echo_feedback += share * p.echo * p.echo_feedback;
    sums.echo_weight += share * p.echo;
    for (ZoneContribution& c : s.contributions) {
        if (c.preset == name) {
            c.weight += share;
            return;
        }
    }
    s.contributions.push_back({name, share});
}

float Toward(float current, float target, float k) { return current + (target - current) * k; }

} // namespace

// The values follow the field order of ReverbParams: wet, room, damping, pre-delay, echo, echo
// delay, echo feedback. Keys must be lower case, because lookups lower the name first.
std::map<std::string, ReverbParams> BuiltInReverbPresets() {
    return {
        {"none", {0.0f, 0.5f, 0.5f, 0.0f, 0.0f, 0.3f, 0.3f}},
        {"room", {0.2f, 0.45f, 0.55f, 0.005f, 0.0f, 0.3f, 0.3f}},
        {"hall", {0.32f, 0.82f, 0.35f, 0.02f, 0.0f, 0.3f, 0.3f}},
        {"cave", {0.42f, 0.9f, 0.2f, 0.015f, 0.12f, 0.09f, 0.35f}},
        {"canyon", {0.22f, 0.6f, 0.5f, 0.03f, 0.45f, 0.35f, 0.35f}},
        {"outdoors", {0.06f, 0.25f, 0.7f, 0.0f, 0.0f, 0.3f, 0.3f}},
    };
}

// Gathers the zones around the listener, blends their presets into a target and eases the running
// parameters towards it before handing them to the reverb node. A null `rooms` just leaves rooms
// out.
void BlendReverb(AudioSystem::Impl& s, Scene& scene, const glm::vec3& listener, float dt, const RoomCulling* rooms) {
    std::vector<ReverbCandidate> candidates;
    SceneZoneCandidates(scene, listener, candidates);
    if (rooms) RoomCandidates(*rooms, listener, candidates);
    ScriptZoneCandidates(s.script_zones, listener, candidates);
    // Small spaces take precedence over the large ones around them.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const ReverbCandidate& a, const ReverbCandidate& b) { return a.volume < b.volume; });

    s.contributions.clear();
    ReverbSums sums;
    float remaining = 1.0f;
    for (const ReverbCandidate& c : candidates) {
        // Each zone takes its weight out of what the smaller ones left. Weights 0.5 and 0.5 give
        // shares of 0.5 and 0.25, and the default preset gets the last 0.25; the shares add up to
        // 1, so the sums are averages.
        const float share = remaining * c.weight;
        AccumulateReverb(s, sums, *c.preset, share);
        remaining -= share;
    }
    AccumulateReverb(s, sums, s.default_preset, remaining);

    ReverbParams target = sums.sum;
    // With next to no echo there is nothing sensible to divide by, so delay and feedback take
    // their usual 0.3.
    if (sums.echo_weight > 0.0001f) {
        target.echo_delay /= sums.echo_weight;
        target.echo_feedback /= sums.echo_weight;
    } else {
        target.echo_delay = 0.3f;
        target.echo_feedback = 0.3f;
    }
    s.reverb_target = target;

    ReverbParams& current = s.reverb_current;
    // The first blend is taken over at once, so the sound doesn't glide in from the initial
    // parameters.
    if (!s.reverb_started) {
        current = target;
        s.reverb_started = true;
    } else {
        // The exponential makes the speed independent of the frame rate: after 0.25 s about 63% of
        // the gap is closed. A negative `dt` moves nothing.
        const float k = 1.0f - std::exp(-4.0f * std::max(0.0f, dt));
        current.wet = Toward(current.wet, target.wet, k);
        current.room = Toward(current.room, target.room, k);
        current.damping = Toward(current.damping, target.damping, k);
        current.pre_delay = Toward(current.pre_delay, target.pre_delay, k);
        current.echo = Toward(current.echo, target.echo, k);
        current.echo_delay = Toward(current.echo_delay, target.echo_delay, k);
        current.echo_feedback = Toward(current.echo_feedback, target.echo_feedback, k);
    }
    SetReverbParams(s.reverb, current);
    s.reverb_level = ReverbWetLevel(s.reverb);
}

// ---- presets and zones

void AudioSystem::DefineReverbPreset(const std::string& name, const ReverbParams& params) {
    // Replaces any preset already under that name, whatever its case.
    impl_->presets[LowerCase(name)] = params;
}

bool AudioSystem::ReverbPreset(const std::string& name, ReverbParams& out) const {
    const auto found = impl_->presets.find(LowerCase(name));
    if (found == impl_->presets.end()) return false;
    out = found->second;
    return true;
}

// The name isn't checked here; one that has no preset when BlendReverb runs sounds like "none".
void AudioSystem::SetReverb(const std::string& name) { impl_->default_preset = name.empty() ? "none" : name; }

const std::string& AudioSystem::DefaultReverb() const { return impl_->default_preset; }

// Returns the id RemoveReverbZone takes. Ids come from a running counter rather than the index, so
// removing one zone leaves the others' ids valid.
std::int32_t AudioSystem::AddReverbZone(const glm::vec3& centre, const glm::vec3& size, const std::string& preset,
                                        float blend) {
    ScriptReverbZone zone;
    zone.id = impl_->next_zone_id++;
    // The absolute value keeps `min` below `max` for a negative size; without it the zone would
    // never contain the listener.
    const glm::vec3 half = glm::abs(size) * 0.5f;
    zone.min = centre - half;
    zone.max = centre + half;
    zone.preset = preset;
    zone.blend = std::max(0.0f, blend);
    impl_->script_zones.push_back(std::move(zone));
    return impl_->script_zones.back().id;
}

void AudioSystem::RemoveReverbZone(std::int32_t id) {
    std::erase_if(impl_->script_zones, [id](const ScriptReverbZone& z) { return z.id == id; });
}

// Contributions, target and level are those of the last BlendReverb, so they don't yet show a
// preset or zone changed since.
ReverbStatus AudioSystem::ReverbInfo() const {
    const Impl& s = *impl_;
    return {s.contributions, s.reverb_target, s.reverb_current, s.reverb_level};
}

} // namespace kx
