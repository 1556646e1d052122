// Sound in space, every frame: the listener at the camera, the voices at their entities with
// smoothed velocities for doppler, then occlusion (rays through the physics world count the
// walls between listener and voice) and routing (the shortest way through open portals when the
// level has rooms), which set each placed voice's filter and where it is heard from.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include <glm/geometric.hpp>

#include "audio/AudioImpl.h"
#include "physics/PhysicsWorld.h"
#include "scene/components/Transform.h"
#include "scene/Rooms.h"
#include "scene/Scene.h"

namespace kx {

namespace {

constexpr float kOpen = 20000.0f;
constexpr glm::vec3 kUp{0.0f, 1.0f, 0.0f};
constexpr float kHeadHeight = 1.6f;

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// The entity's world position, when it has a usable one.
bool EntityPosition(const Scene& scene, entt::entity e, glm::vec3& out) {
    if (e == entt::null || !scene.registry.valid(e)) return false;
    const WorldTransform* t = scene.registry.try_get<WorldTransform>(e);
    if (!t) return false;
    out = glm::vec3(t->world[3]);
    return true;
}

// Positions and velocities come from entities that scripts and the network move: one that is
// not finite never reaches the mixer (the voice keeps its last).
void MoveVoice(Voice& v, const glm::vec3& position, float dt) {
    if (!Finite(position)) return;
    glm::vec3 previous = v.previous_position, velocity = v.velocity;
    bool has_previous = v.has_previous;
    EstimateVelocity(dt, previous, velocity, has_previous, position);
    if (!Finite(velocity)) return;
    v.previous_position = previous;
    v.velocity = velocity;
    v.has_previous = has_previous;
    v.position = position;
    ma_sound* sound = v.sound.get();
    ma_sound_set_position(sound, position.x, position.y, position.z);
    ma_sound_set_velocity(sound, velocity.x, velocity.y, velocity.z);
}

void SetDoppler(Voice& v, float scale) {
    ma_sound_set_doppler_factor(v.sound.get(), std::max(0.0f, v.doppler * scale));
}

void PlaceListener(AudioSystem::Impl& s, const glm::vec3& position, const glm::vec3& forward, float dt) {
    if (ma_engine_get_listener_count(&s.engine) == 0 || !Finite(position)) return;
    EstimateVelocity(dt, s.listener_previous, s.listener_velocity, s.listener_has_previous, position);
    const glm::vec3& v = s.listener_velocity;
    ma_engine_listener_set_position(&s.engine, 0, position.x, position.y, position.z);
    if (Finite(forward)) ma_engine_listener_set_direction(&s.engine, 0, forward.x, forward.y, forward.z);
    ma_engine_listener_set_world_up(&s.engine, 0, kUp.x, kUp.y, kUp.z);
    ma_engine_listener_set_velocity(&s.engine, 0, v.x, v.y, v.z);
}

void PlaceVoices(AudioSystem::Impl& s, const Scene& scene, float dt, float doppler_scale) {
    glm::vec3 at;
    for (Voice& v : s.voices) {
        if (!v.sound || !v.spatial || !EntityPosition(scene, v.entity, at)) continue;
        MoveVoice(v, at, dt);
        SetDoppler(v, doppler_scale);
    }
    for (Voice& v : s.one_shots) {
        if (!v.spatial) continue;
        SetDoppler(v, doppler_scale);
        if (EntityPosition(scene, v.entity, at)) MoveVoice(v, at + kUp * kHeadHeight, dt);
    }
}

// ---- occlusion

// The voices occlusion works on, in the order the ray budget visits them.
// Voice-chat streams come last; a stream whose ring has stayed empty for over half a second is
// starved, and the rays pass it by until it plays again.
std::vector<Voice*> OccludedVoices(AudioSystem::Impl& s, float dt) {
    std::vector<Voice*> out;
    for (std::vector<Voice>* list : {&s.voices, &s.one_shots})
        for (Voice& v : *list)
            if (v.sound && v.spatial && v.filter) out.push_back(&v);
    for (const std::unique_ptr<StreamVoice>& stream : s.streams) {
        Voice& v = stream->voice;
        if (!v.filter) continue;
        const bool empty = !stream->source.initialised || ma_pcm_rb_available_read(&stream->source.ring) == 0;
        stream->starved = empty ? stream->starved + std::max(0.0f, dt) : 0.0f;
        v.starved = stream->starved > 0.5f;
        // A stream heard straight (no place in the world) takes its gain and low-pass from
        // SetStream, not from occlusion.
        if (v.sound && v.spatial) out.push_back(&v);
    }
    return out;
}

// Walls between the listener and the voice, walking from one hit to the next (at most 4 rays
// and 2 walls). The voice's own object ends the walk, its parts and dynamic bodies don't count.
float CountWalls(const Scene& scene, const PhysicsWorld& physics, const Voice& v, const glm::vec3& listener,
                 std::int32_t budget, std::int32_t& used) {
    const glm::vec3 offset = v.position - listener;
    const float distance = glm::length(offset);
    if (!(distance >= 0.3f) || distance > ma_sound_get_max_distance(v.sound.get())) return 0.0f;
    const glm::vec3 direction = offset / distance;
    glm::vec3 origin = listener;
    float remaining = distance;
    entt::entity ignore = v.entity;
    int walls = 0;
    for (int ray = 0; ray < 4 && walls < 2 && used < budget && remaining > 0.05f; ++ray) {
        ++used;
        const std::optional<RayHit> hit = physics.RayCast(origin, direction, remaining, ignore);
        if (!hit) break;
        if (v.entity != entt::null && hit->entity == v.entity) break;
        if (!IsSameOrAncestor(scene.registry, hit->entity, v.entity) && !physics.IsDynamic(hit->entity)) ++walls;
        const float step = hit->distance + 0.02f;
        origin += direction * step;
        remaining -= step;
        ignore = hit->entity;
    }
    return static_cast<float>(walls);
}

void CastRays(AudioSystem& audio, const Scene& scene, const PhysicsWorld& physics, const std::vector<Voice*>& voices,
              const glm::vec3& listener) {
    AudioSystem::Impl& s = *audio.impl();
    OcclusionSettings& o = audio.occlusion;
    const std::int32_t budget = std::max(0, o.rays);
    const std::size_t n = voices.size();
    const std::size_t start = s.occlusion_start % n;
    std::size_t visited = 0;
    for (; visited < n && o.rays_used < budget; ++visited) {
        Voice& v = *voices[(start + visited) % n];
        if (v.starved) continue;
        if (!v.occlusion || !ma_sound_is_playing(v.sound.get())) v.occluded.target = 0.0f;
        else v.occluded.target = CountWalls(scene, physics, v, listener, budget, o.rays_used);
    }
    s.occlusion_start = static_cast<std::uint32_t>((start + std::max<std::size_t>(1, visited)) % n);
}

// The shortest ways from the listener to every portal, through open portals only.
struct RoutingGraph {
    const RoomCulling* rooms = nullptr;
    std::int32_t listener_room = -1;
    std::vector<float> distance;
    std::vector<std::int32_t> previous;
};

bool Touches(const Portal& p, std::int32_t room) { return p.front == room || p.back == room; }
bool ShareRoom(const Portal& a, const Portal& b) { return Touches(b, a.front) || Touches(b, a.back); }

RoutingGraph BuildRoutingGraph(const RoomCulling& rooms, const glm::vec3& listener) {
    RoutingGraph g;
    g.rooms = &rooms;
    g.listener_room = Rooms::RoomAt(rooms, listener);
    const std::vector<Portal>& portals = rooms.portals;
    const std::size_t n = portals.size();
    g.distance.assign(n, FLT_MAX);
    g.previous.assign(n, -1);
    for (std::size_t i = 0; i < n; ++i)
        if (portals[i].open && Touches(portals[i], g.listener_room))
            g.distance[i] = glm::distance(listener, portals[i].center);
    std::vector<bool> done(n, false);
    for (std::size_t pass = 0; pass < n; ++pass) {
        std::size_t best = n;
        for (std::size_t i = 0; i < n; ++i)
            if (!done[i] && g.distance[i] < FLT_MAX && (best == n || g.distance[i] < g.distance[best])) best = i;
        if (best == n) break;
        done[best] = true;
        for (std::size_t j = 0; j < n; ++j) {
            if (done[j] || !portals[j].open || !ShareRoom(portals[best], portals[j])) continue;
            const float through = g.distance[best] + glm::distance(portals[best].center, portals[j].center);
            if (through < g.distance[j]) {
                g.distance[j] = through;
                g.previous[j] = static_cast<std::int32_t>(best);
            }
        }
    }
    return g;
}

// What routing found for one voice this frame; the defaults are a straight path.
struct RouteTargets {
    float sealed = 0.0f;
    float mix = 0.0f;
    float gain = 1.0f;
    float cutoff = kOpen;
    std::int32_t state = 0;
    std::int32_t portals = 0;
    float path = 0.0f;
    float bend = 0.0f;
    glm::vec3 apparent{0.0f};
};

// Summed turning along the route in right angles (each corner at most 2).
float RouteBend(const std::vector<glm::vec3>& points) {
    float bend = 0.0f;
    for (std::size_t i = 1; i + 1 < points.size(); ++i) {
        const glm::vec3 in = points[i] - points[i - 1], out = points[i + 1] - points[i];
        const float lin = glm::length(in), lout = glm::length(out);
        if (lin < 0.001f || lout < 0.001f) continue;
        const float turn = std::acos(std::clamp(glm::dot(in / lin, out / lout), -1.0f, 1.0f)) / 1.5707963f;
        bend += std::min(2.0f, turn);
    }
    return bend;
}

// The voice's way to the listener through the graph: straight in the same room, sealed with no
// open way, else through the best portal when that sounds louder than the way through walls.
RouteTargets Route(const RoutingGraph& g, const OcclusionSettings& o, const Voice& v, const glm::vec3& listener,
                   float distance) {
    RouteTargets r;
    const float target = v.occluded.target;
    const std::vector<Portal>& portals = g.rooms->portals;
    const std::int32_t room = Rooms::RoomAt(*g.rooms, v.position);
    if (room == g.listener_room) {
        r.state = target > 0.0f ? 1 : 0;
        return r;
    }
    std::int32_t best = -1;
    float best_total = 0.0f;
    for (std::size_t i = 0; i < portals.size(); ++i) {
        if (!portals[i].open || g.distance[i] >= FLT_MAX || !Touches(portals[i], room)) continue;
        const float total = g.distance[i] + glm::distance(v.position, portals[i].center);
        if (best < 0 || total < best_total) {
            best = static_cast<std::int32_t>(i);
            best_total = total;
        }
    }
    if (best < 0) {
        r.state = 3;
        r.sealed = 1.0f;
        return r;
    }
    std::vector<glm::vec3> points{v.position};
    std::int32_t nearest = best;  // of the route's portals, the one by the listener
    for (std::int32_t p = best; p >= 0 && points.size() <= portals.size(); p = g.previous[static_cast<std::size_t>(p)]) {
        points.push_back(portals[static_cast<std::size_t>(p)].center);
        nearest = p;
    }
    points.push_back(listener);
    r.portals = static_cast<std::int32_t>(points.size()) - 2;
    r.path = best_total;
    r.bend = RouteBend(points);
    r.gain = std::pow(std::clamp(o.portal_volume, 0.0f, 1.0f), r.bend);
    r.cutoff = kOpen * std::pow(std::clamp(o.portal_cutoff, 20.0f, kOpen) / kOpen, std::min(3.0f, r.bend));
    const glm::vec3 towards = portals[static_cast<std::size_t>(nearest)].center - listener;
    const float reach = glm::length(towards);
    r.apparent = listener + r.path * (reach < 0.001f ? glm::vec3(0.0f, 0.0f, 1.0f) : towards / reach);

    const float near = std::max(0.01f, ma_sound_get_min_distance(v.sound.get()));
    const float direct = (near >= distance ? 1.0f : near / distance) *
                         std::pow(std::clamp(o.wall_volume, 0.0f, 1.0f), target);
    const float routed = (near >= r.path ? 1.0f : near / r.path) * r.gain;
    if (routed > direct) {
        r.state = 2;
        r.mix = 1.0f;
    } else {
        r.state = target > 0.0f ? 1 : 0;
    }
    return r;
}

float Smooth(float value, float target, float k) { return value + (target - value) * k; }
float SmoothToZero(float value, float target, float k) {
    value = Smooth(value, target, k);
    return value < 0.001f ? 0.0f : value;
}

// Walls, route and air turned into the voice's filter gain and cutoff, and where it is heard.
void ApplyOcclusion(const OcclusionSettings& o, const RoutingGraph* graph, Voice& v, const glm::vec3& listener,
                    float k) {
    OcclusionState& st = v.occluded;
    if (!o.enabled || !v.occlusion) st.target = 0.0f;
    st.walls = SmoothToZero(st.walls, st.target, k);
    const float distance = glm::distance(listener, v.position);

    RouteTargets r;
    if (graph && v.occlusion) r = Route(*graph, o, v, listener, distance);
    else r.state = st.target > 0.0f ? 1 : 0;
    if (r.portals == 0) r.apparent = v.position;  // no route: heard from where it is
    st.route = r.state;
    st.portals = r.portals;
    st.path = r.path;
    st.bend = r.bend;
    st.sealed = SmoothToZero(st.sealed, r.sealed, k);
    v.route_mix = SmoothToZero(v.route_mix, r.mix, k);
    v.route_gain = Smooth(v.route_gain, r.gain, k);
    v.route_cutoff = Smooth(v.route_cutoff, r.cutoff, k);
    const float mix = v.route_mix;

    const float w = std::max(std::max(0.0f, o.closed_walls) * st.sealed, st.walls);
    const float wall_gain = std::pow(std::clamp(o.wall_volume, 0.0f, 1.0f), w);
    const float wall_cutoff = w <= 0.0f ? kOpen
                                        : kOpen * std::pow(std::clamp(o.wall_cutoff, 20.0f, kOpen) / kOpen,
                                                           std::min(1.0f, w)) *
                                              std::pow(0.5f, std::max(0.0f, w - 1.0f));
    st.volume = wall_gain + (v.route_gain - wall_gain) * mix;
    const float log_wall = std::log(wall_cutoff);
    st.cutoff = std::exp(log_wall + (std::log(std::max(20.0f, v.route_cutoff)) - log_wall) * mix);
    st.apparent = v.position + (r.apparent - v.position) * mix;
    const float heard = distance + (st.path - distance) * mix;
    st.air = o.air && o.air_halving > 0.0f ? std::max(20.0f, kOpen * std::pow(0.5f, heard / o.air_halving)) : kOpen;
    st.filter = std::min(st.air, st.cutoff);
    SetFilterGain(v.filter.get(), st.volume * v.gain_factor);
    SetFilterCutoff(v.filter.get(), std::min(v.cutoff_limit, st.filter));
    if ((graph || mix > 0.0f) && Finite(st.apparent))
        ma_sound_set_position(v.sound.get(), st.apparent.x, st.apparent.y, st.apparent.z);
}

} // namespace

void EstimateVelocity(float dt, glm::vec3& previous, glm::vec3& velocity, bool& has_previous,
                      const glm::vec3& current) {
    glm::vec3 raw(0.0f);
    if (dt > 0.0001f && has_previous) raw = (current - previous) / dt;
    if (glm::length(raw) > 150.0f) raw = glm::vec3(0.0f);  // a teleport, not motion
    velocity += (raw - velocity) * std::min(1.0f, std::max(0.0f, dt) / 0.06f);
    previous = current;
    has_previous = true;
}

bool IsSameOrAncestor(const Registry& registry, entt::entity entity, entt::entity candidate) {
    if (candidate == entt::null) return false;
    entt::entity e = entity;
    for (int links = 0; links <= 63 && e != entt::null; ++links) {
        if (e == candidate) return true;
        if (!registry.valid(e)) return false;
        const Parent* parent = registry.try_get<Parent>(e);
        if (!parent) return false;
        e = parent->parent;
    }
    return false;
}

void OccludeVoices(AudioSystem& audio, Scene& scene, const glm::vec3& listener, float dt, PhysicsWorld* physics,
                   const RoomCulling* rooms) {
    AudioSystem::Impl& s = *audio.impl();
    OcclusionSettings& o = audio.occlusion;
    o.rays_used = 0;
    const std::vector<Voice*> voices = OccludedVoices(s, dt);
    if (voices.empty()) return;
    if (o.enabled && physics) CastRays(audio, scene, *physics, voices, listener);
    std::optional<RoutingGraph> graph;
    if (o.enabled && o.portals && rooms && !rooms->rooms.empty()) graph = BuildRoutingGraph(*rooms, listener);
    const float k = 1.0f - std::exp(-std::max(0.0f, dt) / std::max(0.001f, o.smoothing));
    for (Voice* v : voices) ApplyOcclusion(o, graph ? &*graph : nullptr, *v, listener, k);
}

void AudioSystem::UpdateOcclusion(Scene& scene, const glm::vec3& listener, float dt, PhysicsWorld* physics) {
    OccludeVoices(*this, scene, listener, dt, physics, Rooms::Find(scene));
}

void PlaceListenerAndVoices(AudioSystem& audio, Scene& scene, const glm::vec3& position, const glm::vec3& forward,
                            float dt) {
    PlaceListener(*audio.impl(), position, forward, dt);
    PlaceVoices(*audio.impl(), scene, dt, audio.doppler_scale);
}

} // namespace kx
