// The host's weather is shared again only when what the players see of it changed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/SharedWeather.h"

namespace {

// Takes base by value and changes that copy, so the base shared by the cases stays as it is.
nlohmann::json With(nlohmann::json base, const char* key, const nlohmann::json& value) {
    base[key] = value;
    return base;
}

// Of the keys used here only c, s, w and t count; x stands for a value whose change isn't shared.
// A missing key reads as its default, so {"c": "", "s": 0} equals an empty object.
TEST(SharedWeather, ChangedComparesPresetStepWindAndThunder) {
    const nlohmann::json base = {{"c", "rain"}, {"s", 3}, {"w", true}, {"t", false}, {"x", 0.5}};
    const struct {
        const char* what;
        // The nullptr in the table becomes a JSON null.
        nlohmann::json old, fresh;
        bool changed;
    } cases[] = {
        {"same", base, base, false},
        {"another value elsewhere", base, With(base, "x", 0.9), false},
        {"preset", base, With(base, "c", "snow"), true},
        {"step", base, With(base, "s", 4), true},
        {"wind", base, With(base, "w", false), true},
        {"thunder", base, With(base, "t", true), true},
        {"nothing shared yet", nullptr, base, true},
        {"defaults match missing keys", {{"c", ""}, {"s", 0}}, nlohmann::json::object(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(kx::SharedWeather::Changed(c.old, c.fresh), c.changed) << c.what;
}

} // namespace
