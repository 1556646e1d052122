// The level's clock: the sun's place from the date and latitude, the moon opposite it, the
// compass turned by north, the hour running on with real time and the level's values kept to
// their ranges.
#include <gtest/gtest.h>

#include <cmath>

#include "gameplay/TimeOfDay.h"
#include "scene/WorldSettings.h"

namespace kx {
namespace {

// On day 172 the sun stands 23.44 degrees north of the equator, so at noon on latitude 40 it
// climbs to 90 - 40 + 23.44 = 73.44 degrees. Due south is +Z, which leaves x at nothing but
// rounding.
TEST(TimeOfDay, TheMiddaySunAtFortyDegreesInJuneStandsDueSouth) {
    TimeOfDay t;   // latitude 40, day 172, 12:00, north 0
    EXPECT_NEAR(t.SunHeight(), 73.4f, 0.1f);
    const glm::vec3 sun = t.SunDirection();
    EXPECT_GT(sun.z, 0.0f) << "north is -Z";
    EXPECT_NEAR(sun.x, 0.0f, 1e-5f);
    EXPECT_NEAR(glm::length(sun), 1.0f, 1e-6f);

    t.hour = 9.0f;
    EXPECT_GT(t.SunDirection().x, 0.0f) << "the morning sun is in the east (+X)";
    t.hour = 15.0f;
    EXPECT_LT(t.SunDirection().x, 0.0f);
    t.hour = 0.0f;
    // Midnight is the sun's lowest point: -(90 - 40 - 23.44) = -26.56 degrees, a negative height
    // for a sun below the horizon.
    EXPECT_NEAR(t.SunHeight(), -(90.0f - 40.0f - 23.44f), 0.1f);
}

TEST(TimeOfDay, TheMoonStandsOppositeTheSunAndNorthTurnsTheCompass) {
    for (float hour : {3.0f, 12.0f, 17.5f}) {
        TimeOfDay t;
        t.hour = hour;
        const glm::vec3 sun = t.SunDirection(), moon = t.MoonDirection();
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(moon[i], -sun[i], 1e-5f) << hour;
        TimeOfDay turned = t;
        turned.north = 90.0f;
        const glm::vec3 s = turned.SunDirection();
        // The turn takes (x, z) to (z, -x) and leaves the height alone: a noon sun on +Z comes to
        // stand on +X.
        EXPECT_NEAR(s.x, sun.z, 1e-5f) << "north 90: the compass a quarter turn round";
        EXPECT_NEAR(s.z, -sun.x, 1e-5f);
        EXPECT_NEAR(s.y, sun.y, 1e-6f);
    }
}

TEST(TimeOfDay, TheClockRunsOnWithRealTime) {
    struct Case {
        const char* what;
        float hour, day_minutes, dt;
        float hourAfter;
        int daysAfter;
    };
    // Hours gained are dt / 60 / day_minutes * 24. In the fourth case 210 s are 3.5 days of one
    // minute, or 84 hours: 23 + 84 = 107, which is 4 days and 11:00.
    const Case cases[] = {
        {"one hour a real minute at 24 minutes a day", 12.0f, 24.0f, 60.0f, 13.0f, 0},
        {"0 minutes: frozen", 12.0f, 0.0f, 600.0f, 12.0f, 0},
        {"past midnight", 23.5f, 24.0f, 60.0f, 0.5f, 1},
        {"several days in one step", 23.0f, 1.0f, 210.0f, 11.0f, 4},
        {"a negative step goes nowhere", 6.0f, 24.0f, -60.0f, 6.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TimeOfDay t;
        t.hour = c.hour;
        t.day_minutes = c.day_minutes;
        t.Advance(c.dt);
        EXPECT_NEAR(t.hour, c.hourAfter, 1e-4f);
        EXPECT_EQ(t.day, c.daysAfter);
    }
    // A day a trillionth of a minute long must not spin: the days come off at once.
    TimeOfDay tiny;
    tiny.day_minutes = 1e-12f;
    tiny.Advance(1.0f);
    EXPECT_GE(tiny.hour, 0.0f);
    EXPECT_LT(tiny.hour, 24.0f);
    EXPECT_GT(tiny.day, 0);
}

TEST(TimeOfDay, TheLevelsClockIsKeptToItsRanges) {
    struct Case {
        float hour, day_minutes, latitude;
        int day_of_year;
        float hourAfter, minutesAfter, latitudeAfter;
        int dayAfter;
    };
    const float nan = std::nanf("");
    // Hours wrap, so -1 is 23 and 49 is 1, while latitude, day of the year and day length are
    // clamped: 400 becomes 365 and -5 minutes becomes 0, a frozen clock. NaN takes the default of
    // its field.
    const Case cases[] = {
        {-1.0f, -5.0f, 120.0f, 0, 23.0f, 0.0f, 90.0f, 1},
        {49.0f, 10.0f, -95.0f, 400, 1.0f, 10.0f, -90.0f, 365},
        {nan, nan, nan, 100, 12.0f, 24.0f, 40.0f, 100},
        {1e30f, 24.0f, 0.0f, 172, 0.0f, 24.0f, 0.0f, 172},
    };
    for (const Case& c : cases) {
        WorldSettings level;
        level.time_of_day = true;
        level.time_hour = c.hour;
        level.day_minutes = c.day_minutes;
        level.latitude = c.latitude;
        level.day_of_year = c.day_of_year;
        const TimeOfDay t = TimeOfDay::FromLevel(level);
        EXPECT_TRUE(t.enabled);
        EXPECT_GE(t.hour, 0.0f);
        EXPECT_LT(t.hour, 24.0f);
        // At 1e30 neighbouring floats lie much further apart than 24 hours, so the wrapped hour
        // means nothing and only its range is checked. NaN fails the comparison and has to be let
        // in by name.
        if (c.hour < 1e20f || std::isnan(c.hour)) {
            EXPECT_NEAR(t.hour, c.hourAfter, 1e-4f) << c.hour;
        }
        EXPECT_EQ(t.day_minutes, c.minutesAfter);
        EXPECT_EQ(t.latitude, c.latitudeAfter);
        EXPECT_EQ(t.day_of_year, c.dayAfter);
        // Wrapping 49 to 1 must not count as two days played.
        EXPECT_EQ(t.day, 0);
    }
}

} // namespace
} // namespace kx
