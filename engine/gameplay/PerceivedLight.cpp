// How lit a spot looks to a fighter: the sky's ambient light by the time of day and the weather,
// the fog, the sun and the level's lamps, each tested for a clear line to the spot.
#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>

#include "gameplay/Combat.h"
#include "gameplay/Weather.h"
#include "scene/Scene.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"

namespace kx {

namespace {

// The spot is tested 1 above the given position, so rays start at body height and not in the
// ground.
constexpr float kSampleRise = 1.0f;
constexpr float kSunReach = 200.0f;
constexpr float kSunShaded = 0.15f;
constexpr float kMinLampDistanceSq = 0.25f;
constexpr float kFaintLamp = 0.01f;
constexpr int kSeeThroughRounds = 6;
constexpr float kSeeThroughStep = 0.02f;
constexpr float kEyeHeight = 1.55f;
constexpr float kPi = 3.14159265358979f;

float Luminance(const glm::vec3& c) { return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b; }

float SmoothStep01(float x) { return x * x * (3.0f - 2.0f * x); }

bool IsFinite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

} // namespace

float CoverSystem::FogDensity() const {
    const Scene* scene = state_.world.scene;
    if (!scene) return 0.0f;
    // Clamping at zero keeps the fog factors made from this at or below 1, so fog can dim light
    // but not add any.
    return std::max(0.0f, scene->environment.fog);
}

// The ambient share by the time of day and the weather; `sunlight` gets the sun's.
float CoverSystem::AmbientAndSun(float& sunlight) const {
    float sun = 1.0f, ambient = 1.0f;
    if (const Weather* weather = state_.world.weather) {
        if (weather->clock.enabled) {
            const float height = weather->clock.SunHeight();
            // The height maps from -12 to 6 onto 0 to 1. At -3, k is 0.5 and the ambient share
            // 0.97 * 0.5 + 0.03 = 0.515; the 0.03 stays through the night.
            const float k = std::clamp((height + 12.0f) / 18.0f, 0.0f, 1.0f);
            ambient = 0.97f * SmoothStep01(k) + 0.03f;
            sun = height < -6.0f ? 0.08f : 1.0f;
        }
        if (weather->enabled) {
            const WeatherPreset look = weather->CurrentLook();
            // Full cover takes 60% of the sun, leaving 0.4 times the preset's light. Cover above 1
            // counts as 1, or the factor could turn negative.
            sun *= (1.0f - 0.6f * std::min(1.0f, look.cover)) * look.light;
            ambient *= look.sky;
        }
    }
    const float fog = FogDensity();
    // Fog cuts the sun harder than the ambient light: at 0.01 the sun keeps exp(-0.8), about 0.45,
    // and the ambient share exp(-0.2), about 0.82.
    sunlight = sun * std::exp(-80.0f * fog);
    return ambient * std::exp(-20.0f * fog);
}

float CoverSystem::SunContribution(const glm::vec3& sample, const glm::vec3& shine, float strength, float sunlight) {
    const float length = glm::length(shine);
    // Written as a negated test so that a NaN length is turned away along with zero, before the
    // division.
    if (!(length > 0.0f)) return 0.0f;
    const glm::vec3 toward_sun = -shine / length;
    if (toward_sun.y <= 0.0f) return 0.0f;
    const bool shaded = CoverRay(sample, toward_sun, kSunReach).hit;
    // The y of the unit vector is the sine of the sun's height, so a low sun gives little. A
    // shaded spot still keeps 15%.
    return strength * sunlight * toward_sun.y * (shaded ? kSunShaded : 1.0f);
}

float CoverSystem::LampContribution(const glm::vec3& sample, const glm::vec3& lamp, const glm::vec3& shine,
                                    const Light& light) {
    const glm::vec3 to_sample = sample - lamp;
    // The floor of 0.25, half a metre squared, keeps the inverse square from blowing up beside a
    // lamp.
    const float distance_sq = std::max(kMinLampDistanceSq, glm::dot(to_sample, to_sample));
    if (light.range > 0.0f && distance_sq > light.range * light.range) return 0.0f;
    float strength = light.intensity * Luminance(light.color) / (4.0f * kPi * distance_sq);
    if (light.kind == LightKind::Spot) {
        const float shine_length = glm::length(shine);
        const float c = shine_length > 0.0f ? glm::dot(to_sample / std::sqrt(distance_sq), shine / shine_length) : -1.0f;
        const float lo = std::cos(light.outer_cone);
        // Holding the inner cone at least 0.001 inside the outer one keeps hi apart from lo, which
        // the fade below divides by.
        const float hi = std::cos(std::min(light.outer_cone - 0.001f, light.inner_cone));
        const float x = hi != lo ? std::clamp((c - lo) / (hi - lo), 0.0f, 1.0f) : (c >= hi ? 1.0f : 0.0f);
        strength *= SmoothStep01(x);
    }
    // Faint lamps are dropped before the ray is cast, as the ray is the costly part. A NaN
    // strength fails this test too.
    if (!(strength >= kFaintLamp)) return 0.0f;
    return LightLineClear(sample, lamp) ? strength : 0.0f;
}

float CoverSystem::SceneLightAt(const glm::vec3& position) {
    const Scene* scene = state_.world.scene;
    if (!scene) return 0.0f;
    const glm::vec3 sample = position + glm::vec3(0.0f, kSampleRise, 0.0f);
    float sunlight = 0.0f;
    const float ambient = AmbientAndSun(sunlight);
    float total = ambient * Luminance(scene->environment.sky_zenith) * 0.25f * scene->environment.ambient;
    bool sun_met = false;
    auto lights = scene->registry.view<WorldTransform, Light>();
    for (entt::entity entity : lights) {
        const Light& light = lights.get<Light>(entity);
        const glm::mat4& world = lights.get<WorldTransform>(entity).world;
        const glm::vec3 shine = -glm::vec3(world[2]);
        if (light.kind == LightKind::Sun) {
            // The first sun the view yields is the one that counts; later ones are skipped.
            if (sun_met) continue;
            sun_met = true;
            total += SunContribution(sample, shine, light.intensity * Luminance(light.color), sunlight);
        } else {
            const glm::vec3 lamp(world[3]);
            if (IsFinite(lamp)) total += LampContribution(sample, lamp, shine, light);
        }
    }
    if (!std::isfinite(total)) return total > 0.0f ? 1.0f : 0.0f;
    // The sum is squeezed into 0 to 1 with diminishing returns: a total of 0.3 gives about 0.39
    // and 0.6 about 0.63.
    return std::clamp(1.0f - std::exp(-total / 0.6f), 0.0f, 1.0f);
}

// Follows the line from hit to hit, passing through bodies that don't block light. After six such
// hits it gives up and reports the line as blocked.
bool CoverSystem::LightLineClear(const glm::vec3& from, const glm::vec3& to) {
    glm::vec3 a = from;
    const Scene* scene = state_.world.scene;
    for (int round = 0; round < kSeeThroughRounds; ++round) {
        const float distance = glm::distance(a, to);
        if (distance < 0.001f) return true;
        const glm::vec3 direction = (to - a) / distance;
        const CoverHit hit = CoverRay(a, direction, distance);
        if (!hit.hit) return true;
        const PhysicsBody* body =
            scene && scene->registry.valid(hit.entity) ? scene->registry.try_get<PhysicsBody>(hit.entity) : nullptr;
        // A hit without a PhysicsBody, or on an entity that is no longer valid, counts as opaque.
        if (!body || body->blocks_light) return false;
        // The extra 0.02 starts the next ray past the surface just met, so that it isn't met again
        // at distance zero.
        a += direction * (hit.distance + kSeeThroughStep);
    }
    return false;
}

bool CoverSystem::Sees(const glm::vec3& from, const glm::vec3& to) {
    return CoverLineClear(from + glm::vec3(0.0f, kEyeHeight, 0.0f), to + glm::vec3(0.0f, kEyeHeight, 0.0f));
}

} // namespace kx
