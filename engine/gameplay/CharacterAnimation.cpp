#include "gameplay/CharacterAnimation.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "gameplay/GaitAnimation.h"
#include "scene/Scene.h"

namespace kx {

namespace {

constexpr float kTeleportSpeed = 50.0f;    // m/s between two frames: a jump of place, not movement
constexpr float kSpeedSmoothing = 8.0f;    // per second
constexpr float kAirborneSpeed = 1.5f;     // vertical m/s that counts as airborne
constexpr float kJumpAfter = 0.12f;        // seconds airborne before the jump clip plays
constexpr float kMovingSpeed = 0.3f;       // m/s below which a character stands
constexpr float kMinClipSpeed = 0.1f;

struct ClipChoice {
    std::string name;
    float rate = 1.0f;
};

float RateFor(float speed, float clipSpeed) {
    return std::clamp(speed / std::max(kMinClipSpeed, clipSpeed), 0.5f, 2.0f);
}

bool IsLocomotionName(const CharacterAnimation& a, const std::string& name) {
    if (name == a.idle || name == a.walk || name == a.run || name == a.jump) return true;
    return std::any_of(a.bands.begin(), a.bands.end(), [&](const CharacterAnimation::Band& b) { return b.name == name; });
}

// Whether a one-shot clip that isn't one of the character's own plays on it (a script's action).
bool ActionPlays(const Scene& scene, const CharacterAnimation& a, entt::entity e) {
    for (const PlayingClip& p : scene.playing) {
        if (p.loop || p.target <= 0.0f || p.clip < 0 || static_cast<size_t>(p.clip) >= scene.clips.size()) continue;
        const Clip& clip = scene.clips[static_cast<size_t>(p.clip)];
        if (p.time < clip.duration && !IsLocomotionName(a, clip.name) && scene.ClipAffects(clip, e)) return true;
    }
    return false;
}

// Among walk, run and the bands sorted by speed: the last whose threshold (halfway from the
// slower one) the speed passes, else the slowest.
ClipChoice ChooseBand(const CharacterAnimation& a) {
    std::vector<CharacterAnimation::Band> candidates;
    if (!a.walk.empty()) candidates.push_back({a.walk, a.walk_speed});
    if (!a.run.empty()) candidates.push_back({a.run, a.run_speed});
    for (const CharacterAnimation::Band& band : a.bands)
        if (!band.name.empty()) candidates.push_back(band);
    if (candidates.empty()) return {a.idle, 1.0f};
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const CharacterAnimation::Band& x, const CharacterAnimation::Band& y) { return x.value < y.value; });
    size_t chosen = 0;
    for (size_t i = 1; i < candidates.size(); ++i)
        if (a.speed > (candidates[i - 1].value + candidates[i].value) / 2.0f) chosen = i;
    return {candidates[chosen].name, RateFor(a.speed, candidates[chosen].value)};
}

ClipChoice ChooseClip(const CharacterAnimation& a) {
    if (a.air_time > kJumpAfter && !a.jump.empty()) return {a.jump, 1.0f};
    if (a.speed >= kMovingSpeed && a.bands.empty()) {
        const bool running = !a.run.empty() && (a.walk.empty() || a.speed > (a.walk_speed + a.run_speed) / 2.0f);
        return running ? ClipChoice{a.run, RateFor(a.speed, a.run_speed)}
                       : ClipChoice{a.walk, RateFor(a.speed, a.walk_speed)};
    }
    if (a.speed >= kMovingSpeed) return ChooseBand(a);
    return {a.idle, 1.0f};
}

// Measures the character's speed and air time from its world position; false on a teleport.
bool Measure(CharacterAnimation& a, const glm::vec3& position, float dt) {
    const glm::vec3 velocity = a.has_position ? (position - a.last_position) / dt : glm::vec3(0.0f);
    a.last_position = position;
    a.has_position = true;
    if (glm::length(velocity) > kTeleportSpeed) return false;
    const float horizontal = std::sqrt(velocity.x * velocity.x + velocity.z * velocity.z);
    a.speed += (horizontal - a.speed) * std::min(kSpeedSmoothing * dt, 1.0f);
    a.air_time = std::abs(velocity.y) > kAirborneSpeed ? a.air_time + dt : 0.0f;
    return true;
}

// Starts the chosen clip with a cross-fade, or re-rates it when it already plays.
void PlayChoice(Scene& scene, CharacterAnimation& a, entt::entity e, const ClipChoice& choice) {
    if (choice.name != a.current) {
        AnimationOptions options;
        options.loop = true;
        options.speed = choice.rate;
        options.fade = kLocomotionFade;
        if (scene.PlayAnimation(choice.name, options, e)) a.current = choice.name;
        return;
    }
    for (PlayingClip& p : scene.playing) {
        if (p.clip < 0 || static_cast<size_t>(p.clip) >= scene.clips.size()) continue;
        const Clip& clip = scene.clips[static_cast<size_t>(p.clip)];
        if (clip.name == choice.name && scene.ClipAffects(clip, e)) p.speed = choice.rate;
    }
}

void AnimateCharacter(Scene& scene, entt::entity e, CharacterAnimation& a, const WorldTransform& world, float dt) {
    if (const AnimGraph* graph = scene.registry.try_get<AnimGraph>(e); graph && graph->enabled) return;
    if (const MotionMatcher* matcher = scene.registry.try_get<MotionMatcher>(e); matcher && matcher->enabled) return;
    if (!Measure(a, glm::vec3(world.world[3]), dt) || !a.auto_animate) return;
    if (ActionPlays(scene, a, e)) {
        a.current.clear();  // the locomotion clip starts again once the action ends
        return;
    }
    ClipChoice choice = ChooseClip(a);
    if (choice.name.empty()) choice = {a.idle.empty() ? a.walk : a.idle, 1.0f};
    if (choice.name.empty()) return;
    PlayChoice(scene, a, e, choice);
}

} // namespace

void UpdateCharacterAnimations(Scene& scene, float dt) {
    if (!(dt > 0.0f)) return;
    UpdateGaitAnimations(scene, dt);
    scene.registry.view<CharacterAnimation, WorldTransform>().each(
        [&](entt::entity e, CharacterAnimation& a, WorldTransform& world) { AnimateCharacter(scene, e, a, world, dt); });
}

} // namespace kx
