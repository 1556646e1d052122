#include "gameplay/CameraRig.h"

#include <algorithm>
#include <cmath>

#include "scene/Camera.h"

namespace kx {

namespace {

constexpr float kTwoPi = 6.2831853f;
constexpr float kPitchLimit = 89.5f;
constexpr float kImpulseGain = 2.5f;

CameraPose PoseOf(const Camera& camera) {
    return {camera.position, camera.pitch, camera.yaw, camera.roll, camera.VerticalFov()};
}

CameraPose PoseOf(const VirtualCamera& c) {
    return {c.cur_position, c.cur_pitch, c.cur_yaw, c.cur_roll, c.cur_fov};
}

// The pose `w` of the way from `a` to `b`, the yaw the short way round.
CameraPose Blend(const CameraPose& a, const CameraPose& b, float w) {
    CameraPose p;
    p.position = a.position + (b.position - a.position) * w;
    p.pitch = a.pitch + (b.pitch - a.pitch) * w;
    p.roll = a.roll + (b.roll - a.roll) * w;
    p.fov = a.fov + (b.fov - a.fov) * w;
    p.yaw = a.yaw + w * std::remainder(b.yaw - a.yaw, 360.0f);
    return p;
}

// The shake of the live camera's noise and of the impulses, in degrees, and how much it is.
struct Shake {
    float pitch = 0.0f, yaw = 0.0f, roll = 0.0f;
    float amount = 0.0f;
};

// Three sines of unrelated frequencies an axis, so the noise never repeats visibly.
void AddNoise(const VirtualCamera& c, float clock, Shake& s) {
    if (!(c.noise > 0.0f)) return;
    const float phi = kTwoPi * c.noise_frequency * clock;
    s.pitch += (0.3f * std::sin(2.31f * phi + 2.21f) + 0.5f * std::sin(phi + 1.3f) + 0.2f * std::sin(4.17f * phi + 2.99f)) *
               c.noise;
    s.yaw += (0.5f * std::sin(phi + 4.1f) + 0.3f * std::sin(2.31f * phi + 6.97f) + 0.2f * std::sin(4.17f * phi + 9.43f)) *
             c.noise;
    s.roll += (0.3f * std::sin(2.31f * phi + 13.09f) + 0.5f * std::sin(phi + 7.7f) +
               0.2f * std::sin(4.17f * phi + 17.71f)) *
              0.5f * c.noise;
    s.amount = c.noise;
}

// Each impulse ages, shakes by the square of its fade, and goes once it is as old as it lasts.
void AddImpulses(std::vector<CameraImpulse>& impulses, const glm::vec3& at, float dt, float clock, Shake& s) {
    for (CameraImpulse& i : impulses) {
        i.age += dt;
        const float near = i.positional ? std::max(0.0f, 1.0f - glm::length(at - i.position) / std::max(0.1f, i.radius))
                                        : 1.0f;
        const float fade = std::max(0.0f, 1.0f - i.age / std::max(0.01f, i.duration));
        const float a = i.strength * near * fade * fade * kImpulseGain;
        const float theta = (i.position.x * 0.37f + clock) * 22.0f;
        s.pitch += std::sin(1.13f * theta) * a;
        s.yaw += std::sin(0.87f * theta + 1.7f) * a;
        s.roll += 0.6f * std::sin(1.41f * theta + 3.1f) * a;
        s.amount += a;
    }
    std::erase_if(impulses, [](const CameraImpulse& i) { return !(i.age < i.duration); });
}

} // namespace

float BlendCurve(const CameraBlend& blend, float progress) {
    const float t = std::clamp(progress, 0.0f, 1.0f);
    const std::string& style = blend.style;
    if (style == "linear") return t;
    if (style == "ease_in") return t * t;
    if (style == "ease_out") return 1.0f - (1.0f - t) * (1.0f - t);
    if (style == "custom" && blend.curve.size() >= 2) {
        const size_t n = blend.curve.size();
        const float s = static_cast<float>(n - 1) * t;
        const size_t i = std::min(n - 2, static_cast<size_t>(std::floor(s)));
        const float f = s - static_cast<float>(i);
        return (1.0f - f) * blend.curve[i] + f * blend.curve[i + 1];
    }
    return (3.0f - 2.0f * t) * t * t;
}

int32_t CameraRig::Add(VirtualCamera camera) {
    camera.id = next_id++;
    camera.sequence = ++sequence_counter;
    entries.push_back(std::move(camera));
    return entries.back().id;
}

void CameraRig::Remove(int32_t id) {
    std::erase_if(entries, [id](const VirtualCamera& c) { return c.id == id; });
}

void CameraRig::Clear() {
    entries.clear();
    impulses.clear();
    blend_map.clear();
    script_state.clear();
    live_id = 0;
    from_id = 0;
    restart = false;
    has_output = false;
    blend_progress = 1.0f;
    published = Published{};
}

VirtualCamera* CameraRig::FindById(int32_t id) {
    for (VirtualCamera& c : entries)
        if (c.id == id) return &c;
    return nullptr;
}

const VirtualCamera* CameraRig::FindById(int32_t id) const { return const_cast<CameraRig*>(this)->FindById(id); }

VirtualCamera* CameraRig::FindByName(std::string_view name) {
    for (VirtualCamera& c : entries)
        if (c.name == name) return &c;
    return nullptr;
}

const CameraBlend& CameraRig::BlendFor(std::string_view from, std::string_view to) const {
    using Key = std::pair<std::string_view, std::string_view>;
    for (const Key& key : {Key{from, to}, Key{"*", to}, Key{from, "*"}})
        if (const auto it = blend_map.find(key); it != blend_map.end()) return it->second;
    return default_blend;
}

VirtualCamera* CameraRig::Live() { return live_id != 0 ? FindById(live_id) : nullptr; }

// The highest priority among the cameras that may be live; the later one of equal priorities.
int32_t CameraRig::BestCamera(const std::string& state) const {
    const VirtualCamera* best = nullptr;
    for (const VirtualCamera& c : entries) {
        if (!Eligible(c, state)) continue;
        if (!best || c.priority > best->priority || (c.priority == best->priority && c.sequence > best->sequence))
            best = &c;
    }
    return best ? best->id : 0;
}

// A new live camera (or the first after an override): the blend to it, where it starts and
// whether it is a cut.
void CameraRig::Switch(int32_t best, Camera& camera) {
    const VirtualCamera* old_camera = Live();
    const VirtualCamera* new_camera = best != 0 ? FindById(best) : nullptr;
    // After an override the blend stays the one the override chose: ("*", "*") or the default.
    if (!restart)
        current_blend = BlendFor(old_camera ? std::string_view(old_camera->name) : std::string_view(),
                                 new_camera ? std::string_view(new_camera->name) : std::string_view());
    from_id = restart ? -1 : live_id;
    blend_start = has_output || restart ? last_output : PoseOf(camera);
    const bool at_once = current_blend.style == "cut" || !(current_blend.time > 0.0f) || (restart && !old_camera);
    blend_progress = at_once ? 1.0f : 0.0f;
    if (at_once && (old_camera || new_camera)) camera.cut = true;
    live_id = best;
    restart = false;
}

bool CameraRig::Update(Scene& scene, const PhysicsWorld* physics, Camera& camera, float dt, float aspect_ratio,
                       bool overridden, float player_yaw, float player_pitch, float shake_scale) {
    const float step = std::isfinite(dt) ? std::max(0.0f, dt) : 0.0f;
    clock += step;
    if (std::isfinite(aspect_ratio) && aspect_ratio > 0.0f) aspect = aspect_ratio;

    const std::string& state = EffectiveState();
    published.live_state.assign(state);
    const int32_t best = BestCamera(state);

    if (overridden) {
        // The camera is someone else's: when it comes back, blend again from where they left it.
        restart = true;
        has_output = false;
        published.overridden = true;
        last_output = PoseOf(camera);
        live_id = best;
        from_id = -1;
        blend_progress = 0.0f;
        current_blend = BlendFor("*", "*");
        return false;
    }
    published.overridden = false;
    if (best != live_id || restart) Switch(best, camera);

    // The live camera and the warm standbys are evaluated (standbys keep tracking); the rest
    // go cold.
    for (VirtualCamera& c : entries) {
        if (c.id == live_id || (c.warm && Eligible(c, state)))
            c.Evaluate(scene, physics, camera, step, aspect, player_yaw, player_pitch);
        else
            c.MakeCold();
    }

    const VirtualCamera* live = Live();
    const CameraPose target = live ? PoseOf(*live) : PoseOf(camera);
    CameraPose pose = target;
    if (blend_progress < 1.0f) {
        blend_progress = std::min(1.0f, blend_progress + step / std::max(0.001f, current_blend.time));
        pose = Blend(blend_start, target, BlendCurve(current_blend, blend_progress));
    }

    Shake shake;
    if (live) AddNoise(*live, clock, shake);
    AddImpulses(impulses, pose.position, step, clock, shake);

    const float s = std::isfinite(shake_scale) ? std::clamp(shake_scale, 0.0f, 1.0f) : 1.0f;
    published.shake = shake.amount * s;
    published.live_id = live ? live->id : 0;
    published.live_name.assign(live ? std::string_view(live->name) : std::string_view());
    published.from_id = from_id;
    published.blend_progress = blend_progress;

    if (!live && blend_progress >= 1.0f && !(shake.amount > 0.0f)) {
        has_output = false;
        return false;
    }

    camera.position = pose.position;
    camera.pitch = std::clamp(pose.pitch + s * shake.pitch, -kPitchLimit, kPitchLimit);
    camera.yaw = pose.yaw + s * shake.yaw;
    camera.roll = pose.roll + s * shake.roll;
    // The camera keeps its own first angle; the second makes up the blended field of view.
    camera.fov_extra = pose.fov - camera.fov;
    last_output = pose;
    has_output = true;
    return true;
}

} // namespace kx
