#pragma once
// The level's clock: the hour advancing with real time, the days gone, and the sun's and moon's
// places in the sky from the date, the latitude and the direction of north. Engine axes: Y up;
// with north 0, east is +X and north is -Z.
#include <cstdint>

#include <glm/vec3.hpp>

namespace kx {

struct WorldSettings;

// The unit vector towards a body in the sky at hour angle H and declination (radians) seen from
// latitude (radians), the compass turned by north (degrees).
glm::vec3 SkyDirection(float hour_angle, float declination, float latitude, float north_degrees);

struct TimeOfDay {
    bool enabled = false;
    float hour = 12.0f;          // 0 <= hour < 24
    float day_minutes = 24.0f;   // real minutes a game day lasts; 0 stops the clock
    float latitude = 40.0f;      // degrees, -90..90
    std::int32_t day_of_year = 172;
    float north = 0.0f;          // degrees
    std::int32_t day = 0;        // days gone since the level started

    // The level's clock, kept to its ranges; a value that isn't a finite number takes its
    // default with one warning naming the key.
    static TimeOfDay FromLevel(const WorldSettings& level);

    // Moves the hour on by dt real seconds; every whole day passed goes to the day counter.
    void Advance(float dt);

    float Declination() const;
    float HourAngle() const;
    glm::vec3 SunDirection() const;
    glm::vec3 MoonDirection() const;
    // The sun's elevation in degrees, negative below the horizon.
    float SunHeight() const;
};

} // namespace kx
