// The weather and time_of_day tables in a headless run over the engine's own weather: a preset
// a script defines shows within a frame and is listed with the built-ins, and the clock's sun
// stands about 68 degrees high at noon at latitude 45 on midsummer's day and is down at midnight.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "Process.h"

namespace {

const char* const kWeatherCheck = R"lua(
weather.define("bar_storm", {cover = 1, rain = 1, lightning = 0.5})
assert(weather.set("bar_storm", 0), "bar_storm can't be set")
after(0.05, function()
    assert(weather.get().name == "bar_storm", "the weather shows " .. weather.get().name)
    local listed = "," .. table.concat(weather.presets(), ",") .. ","
    for _, name in ipairs({"bar_storm", "clear", "cloudy", "overcast", "foggy", "rain", "storm", "snow", "blizzard"}) do
        assert(listed:find("," .. name .. ",", 1, true), name .. " is not listed: " .. listed)
    end
    time_of_day.set{hour = 12, latitude = 45, day_of_year = 172}
    local noon = time_of_day.get()
    assert(math.abs(noon.sun_height - 68.4) < 1 and not noon.night, "the noon sun stands at " .. noon.sun_height)
    time_of_day.set(0)
    assert(time_of_day.get().night, "midnight is not night")
    print("weather tables: ok")
    quit()
end)
)lua";

class WeatherScriptsRun : public e2e::ScratchTest {
protected:
    WeatherScriptsRun() : ScratchTest("kx_weather_scripts_") {}
};

} // namespace

TEST_F(WeatherScriptsRun, AHeadlessRunShowsBothTables) {
    std::ofstream(root_ / "work" / "weather.lua", std::ios::binary) << kWeatherCheck;
    const e2e::Result r = RunProcess(e2e::Bin(), {"--server", "--script", "weather.lua", "--timeout", "60"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("weather tables: ok"), std::string::npos) << r.out << r.err;
}

// A storm's rain, wind and thunder play from the engine's own sounds when the game has none, and a
// sound that can't be loaded is warned about once in a run however often it is asked for.
const char* const kStormSounds = R"lua(
weather.set("storm", 0)
weather.lightning()
local asked = 0
function on_update(dt)
    asked = asked + 1
    if asked % 10 == 0 then play_sound("sounds/no_such_sound.wav") end
end
after(3.5, function() print("storm sounds asked", asked) quit() end)
)lua";

TEST_F(WeatherScriptsRun, AStormPlaysTheEnginesSoundsAndWarnsOnceAboutAMissingOne) {
    std::ofstream(root_ / "work" / "storm.lua", std::ios::binary) << kStormSounds;
    const e2e::Result r = RunProcess(e2e::Bin(), {"--server", "--script", "storm.lua", "--timeout", "60"});
    const std::string log = r.out + r.err;
    EXPECT_EQ(r.code, 0) << log;
    ASSERT_NE(log.find("storm sounds asked"), std::string::npos) << log;
    for (const char* file : {"rain_loop.wav", "wind_loop.wav", "thunder_1.wav", "thunder_2.wav"})
        EXPECT_EQ(log.find(file), std::string::npos) << file << "\n" << log;
    const std::string missing = "Could not load sound sounds/no_such_sound.wav";
    const size_t first = log.find(missing);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(missing, first + 1), std::string::npos) << log;
}
