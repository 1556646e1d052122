/*
 * Cleans the level's clock settings, advances the hour, and derives the sun's and moon's
 * directions from it. FromLevel sets the ranges that Advance then keeps. The directions are worked
 * out on each call from the current fields, so nothing has to be refreshed after a change. Advance
 * counts whole days in day but leaves day_of_year alone, so the sun's declination doesn't drift as
 * days pass.
 */
#include "gameplay/TimeOfDay.h"

#include <algorithm>
#include <cmath>

#include "base/Log.h"
#include "scene/WorldSettings.h"

namespace kx {

namespace {

constexpr float kRadiansPerDegree = 0.017453292f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kPi = 3.14159265f;

float Finite(float value, float fallback, const char* key) {
    if (std::isfinite(value)) return value;
    Log(LogLevel::Warn, "Level key %s isn't a finite number; using %g", key, static_cast<double>(fallback));
    return fallback;
}

// The clamp keeps a unit vector's rounding error, such as y = 1.0000001, from making asin return
// NaN.
float ElevationDegrees(const glm::vec3& direction) {
    return std::asin(std::clamp(direction.y, -1.0f, 1.0f)) / kRadiansPerDegree;
}

} // namespace

glm::vec3 SkyDirection(float h, float declination, float latitude, float north_degrees) {
    const float cd = std::cos(declination), sd = std::sin(declination);
    const float cl = std::cos(latitude), sl = std::sin(latitude);
    const float east = -std::sin(h) * cd;
    const float n = cl * sd - sl * std::cos(h) * cd;
    const float up = std::cos(h) * cd * cl + sd * sl;
    const float turn = north_degrees * kRadiansPerDegree;
    // Engine north is -Z, hence the minus on the last component. With north at 90 degrees, a body
    // due north lands on -X and one due east on -Z.
    const glm::vec3 v(east * std::cos(turn) - n * std::sin(turn), up, -(n * std::cos(turn) + east * std::sin(turn)));
    return v / std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

TimeOfDay TimeOfDay::FromLevel(const WorldSettings& level) {
    TimeOfDay t;
    t.enabled = level.time_of_day;
    const float hour = Finite(level.time_hour, 12.0f, "kx_time_hour");
    // The second fmod brings negative hours into range: -1 becomes 23, and 25 becomes 1.
    t.hour = std::fmod(std::fmod(hour, 24.0f) + 24.0f, 24.0f);
    if (t.hour >= 24.0f) t.hour = 0.0f;   // a tiny negative hour rounds up to 24
    t.day_minutes = std::max(0.0f, Finite(level.day_minutes, 24.0f, "kx_day_minutes"));
    t.latitude = std::clamp(Finite(level.latitude, 40.0f, "kx_latitude"), -90.0f, 90.0f);
    t.day_of_year = std::clamp(level.day_of_year, 1, 365);
    t.north = Finite(level.north, 0.0f, "kx_north");
    t.day = 0;
    return t;
}

// Whole days are taken off at once: a long step or a very short day must not spin.
void TimeOfDay::Advance(float dt) {
    if (!(day_minutes > 0.0f)) return;
    // Game hours for dt real seconds: with 24-minute days, one second gives 24 / 1440 = 1/60 hour,
    // a game minute.
    const float step = dt * 24.0f / (day_minutes * 60.0f);
    if (!std::isfinite(step) || step < 0.0f) return;
    hour += step;
    if (!(hour >= 24.0f)) return;
    const float days = std::floor(hour / 24.0f);
    hour -= days * 24.0f;
    if (hour >= 24.0f || hour < 0.0f) hour = 0.0f;
    // The cap keeps the float within what the integer conversion can hold.
    day += static_cast<std::int32_t>(std::min(days, 1.0e6f));
}

float TimeOfDay::Declination() const {
    // The amplitude is 23.44 degrees in radians; day 172 gives nearly the positive peak, the June
    // solstice.
    return -0.40910518f * std::cos(kTwoPi * (static_cast<float>(day_of_year) + 10.0f) / 365.0f);
}

// Zero at noon and 15 degrees an hour, so 18:00 gives +90 degrees, which SkyDirection places in
// the west.
float TimeOfDay::HourAngle() const { return (hour - 12.0f) * 15.0f * kRadiansPerDegree; }

glm::vec3 TimeOfDay::SunDirection() const {
    return SkyDirection(HourAngle(), Declination(), latitude * kRadiansPerDegree, north);
}

// Half a turn of hour angle with the declination negated flips all three components, so the moon
// stands exactly opposite the sun.
glm::vec3 TimeOfDay::MoonDirection() const {
    return SkyDirection(HourAngle() + kPi, -Declination(), latitude * kRadiansPerDegree, north);
}

float TimeOfDay::SunHeight() const { return ElevationDegrees(SunDirection()); }

} // namespace kx
