// The application's accessibility step: each frame the player's accessibility settings reach the
// systems that use them, the captions count down, the aim assist pulls, and the scripts hear of
// every changed setting.
#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <nlohmann/json.hpp>

#include "app/Application.h"
#include "scene/components/Transform.h"
#include "scene/components/Characters.h"
#include "ui/UiFonts.h"

namespace kx {

namespace {

// Targets nearer than this are skipped, which also keeps the division by the distance in AimAssist
// away from zero.
constexpr float kMinAimDistance = 0.5f;
constexpr float kMaxAimDistance = 80.0f;
constexpr float kDegrees = 57.29577951308232f;

// Whether `hit` is the target or lies below it in its parent chain.
bool PartOfTarget(const Registry& registry, entt::entity hit, entt::entity target) {
    // The depth limit ends the walk even if the parent links form a loop. A target more than 255
    // links above the hit counts as not found.
    for (int depth = 0; hit != entt::null && registry.valid(hit) && depth < 256; ++depth) {
        if (hit == target) return true;
        const Parent* parent = registry.try_get<Parent>(hit);
        if (!parent) break;
        hit = parent->parent;
    }
    return false;
}

} // namespace

void Application::ApplyAccessibility(float dt) {
    const AccessibilitySettings& a = accessibility;
    input.auto_sprint = a.auto_sprint;
    weather.flash_factor = a.reduce_flashing ? 0.15f : 1.0f;
    renderer.reduce_flashing = a.reduce_flashing;
    // The renderers read the filter row by row; the settings give it column by column.
    const FilterMatrix filter = a.ColorMatrix();
    // Entry c * 3 + r of the settings' matrix goes to r * 3 + c: for row 0, column 2, index 6
    // lands at index 2.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) renderer.colour_filter[r * 3 + c] = filter[static_cast<size_t>(c * 3 + r)];
    ui::SetFontScale(a.text_scale);
    // Handed over only when the setting changes, unlike the fields below, so a flag written to the
    // speech settings elsewhere stands until then.
    if (a.subtitles != subtitles_applied) {
        speech.settings.subtitles = a.subtitles;
        subtitles_applied = a.subtitles;
    }
    speech.settings.subtitle_size = a.subtitle_size;
    speech.settings.subtitle_background = a.subtitle_background;
    speech.settings.speaker_names = a.speaker_names;
    speech.settings.speaker_colors = a.speaker_colors;
    speech.settings.high_contrast = a.high_contrast;
    captions.Update(dt);
    if (narrator) {
        narrator->SetRateVolume(a.narration_rate, a.narration_volume);
        SetItemNarration(a.narration);
    }
    AimAssist(dt);

    const std::vector<std::string> changed = accessibility.TakeChangedKeys();
    // A frame without changes ends here, so the settings file isn't written every frame.
    if (changed.empty()) return;
    for (const std::string& key : changed)
        scripts.BroadcastEvent("on_access_changed", nlohmann::json::array({key, accessibility.Get(key)}));
    if (!test_run) SaveSettings();
}

void Application::AimAssist(float dt) {
    // Reset before any early return, so last frame's slowdown, nudge and target can't linger.
    input.look_scale = 1.0f;
    input.look_offset = glm::vec2(0.0f);
    aim_target = entt::null;
    const AccessibilitySettings& a = accessibility;
    const float s = a.aim_assist_strength;
    const bool takeover = context.script_camera || context.camera_override;
    if (!a.aim_assist || !(s > 0.0f) || paused || takeover || !run.control) return;
    if (!input.pad.connected && !a.aim_assist_mouse) return;
    // Without a pull the target is still found and the look still slowed; only the nudge is left
    // out.
    const bool pull = input.PadActive() || (a.aim_assist_mouse && glm::length(window.mouse_delta) > 0.0f);

    const glm::vec3 c = camera.position;
    const glm::vec3 f = glm::normalize(camera.Forward());
    // The margin around a target's own angular size: 2 degrees plus 6 at full strength.
    const float cone_extra = glm::radians(s * 6.0f + 2.0f);
    Registry& registry = scene.registry;
    entt::entity best = entt::null;
    float best_score = 0.0f, best_angle = 0.0f, best_radius = 0.0f;
    glm::vec3 best_direction(0.0f);
    for (const entt::entity e : registry.view<AimTarget, WorldTransform>()) {
        const AimTarget& target = registry.get<AimTarget>(e);
        const glm::vec3 t = glm::vec3(registry.get<WorldTransform>(e).world[3]) + glm::vec3(0.0f, target.height, 0.0f);
        const float d = glm::length(t - c);
        // The negated test also drops a distance that is NaN.
        if (!(d >= kMinAimDistance) || d > kMaxAimDistance) continue;
        const glm::vec3 u = (t - c) / d;
        // Rounding can push the dot product just past 1, where acos would give NaN.
        const float angle = std::acos(std::clamp(glm::dot(u, f), -1.0f, 1.0f));
        const float radius = std::atan(target.radius / d);
        const float cone = radius + cone_extra;
        if (angle > cone) continue;
        // A foreign hit blocks only when it lies more than the target's radius before its centre:
        // at distance 10 and radius 0.5, a wall at 9 blocks and one at 9.7 doesn't.
        if (const std::optional<RayHit> hit = physics.RayCast(c, u, d, context.player_entity))
            if (!PartOfTarget(registry, hit->entity, e) && hit->distance < d - target.radius) continue;
        // Scored as a share of the cone, 0 at its centre and 1 at its edge. On a tie the first
        // target found stays.
        const float score = angle / cone;
        if (best != entt::null && !(score < best_score)) continue;
        best = e;
        best_score = score;
        best_angle = angle;
        best_radius = radius;
        best_direction = u;
    }
    if (best == entt::null) return;
    aim_target = best;
    if (1.5f * best_radius >= best_angle) input.look_scale = 1.0f - s * 0.6f;
    if (!pull) return;
    const glm::vec3 u = best_direction;
    // The remainder takes the short way round: a target at 10 degrees seen from yaw 350 gives 20,
    // not -340.
    const float yaw_error = std::remainder(std::atan2(u.z, u.x) * kDegrees - camera.yaw, 360.0f);
    const float pitch_error = std::asin(std::clamp(u.y, -1.0f, 1.0f)) * kDegrees - camera.pitch;
    const float m = std::sqrt(yaw_error * yaw_error + pitch_error * pitch_error);
    if (m < 0.001f) return;
    // At most 25 degrees a second at full strength.
    const float step = s * 25.0f * std::max(0.0f, dt);
    // Both errors shrink by one factor, so the nudge heads straight for the target without
    // overshooting: errors 3 and 4 with a step of 0.5 give 0.1.
    const float q = std::min(m, step) / m;
    input.look_offset = glm::vec2(yaw_error * q, -pitch_error * q);
}

} // namespace kx
