// The "_weather" text between a host and its clients: what the host writes, how much clock drift
// the client keeps, script presets travelling with their numbers, strikes, and texts that must
// be refused.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "gameplay/Weather.h"

namespace kx {
namespace {

using nlohmann::json;

// Hands the text from one Weather's WriteNetState straight to another's ReadNetState, with no
// network between, and compares the two objects. FreshWeather makes either end, with the built-in
// presets and the clock on, and Written gives the text. Where a host wouldn't write such a text, a
// test edits the parsed JSON or spells it out. A client keeps its state between reads, so the
// order of texts matters: the first strike count is a baseline, and a target already taken isn't
// started again.
Weather FreshWeather() {
    Weather w;
    w.presets = BuiltInPresets();
    w.palettes = BuiltInPalettes();
    w.clock.enabled = true;
    return w;
}

std::string Written(const Weather& w) {
    std::string text;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so can't be used in a
    // function that returns a string.
    EXPECT_TRUE(w.WriteNetState(text));
    return text;
}

TEST(WeatherNet, TheHostWritesItsNineKeysInOrderAndScriptPresetsWithTheirNumbers) {
    Weather host = FreshWeather();
    host.clock.hour = 7.5f;
    host.clock.day = 3;
    host.enabled = true;
    host.strikes = 5;
    const json state = json::parse(Written(host));
    std::vector<std::string> keys;
    for (auto it = state.begin(); it != state.end(); ++it) keys.push_back(it.key());
    // Checked on the raw text, since nlohmann's plain json type sorts its keys when parsing and
    // loses the written order.
    EXPECT_EQ(Written(host).substr(0, 5), "{\"t\":") << "the keys in their order, not sorted";
    EXPECT_FALSE(state.contains("p")) << "a built-in preset isn't sent";
    EXPECT_EQ(state["h"].get<float>(), 7.5f);
    EXPECT_EQ(state["d"].get<int>(), 3);
    EXPECT_EQ(state["c"], "clear");
    EXPECT_EQ(state["s"].get<int>(), 5);
    const std::string text = Written(host);
    size_t at = 0;
    // The quotes are part of what is searched for, so "c" doesn't match inside "clear". Each key
    // must be found no earlier than the one before it.
    for (const char* key : {"\"t\"", "\"h\"", "\"d\"", "\"m\"", "\"w\"", "\"c\"", "\"b\"", "\"r\"", "\"s\""}) {
        const size_t next = text.find(key);
        ASSERT_NE(next, std::string::npos) << key;
        EXPECT_GE(next, at) << key;
        at = next;
    }

    WeatherPreset acid = BuiltInPresets().at("rain");
    acid.SetRainColours({{0.2f, 1.0f, 0.1f}, {0.1f, 0.8f, 0.2f}});
    acid.fog = 0.03f;
    // The name isn't built in, so the numbers have to travel with it or the client couldn't show
    // it.
    host.presets["acid"] = acid;
    ASSERT_TRUE(host.SetPreset("acid", 0.0f));
    const json withPreset = json::parse(Written(host));
    ASSERT_TRUE(withPreset.contains("p"));
    ASSERT_EQ(withPreset["p"].size(), 79u);

    Weather client = FreshWeather();
    client.ReadNetState(Written(host));
    EXPECT_EQ(client.name, "acid") << "a preset the client's scripts never made";
    ASSERT_TRUE(client.presets.count("acid"));
    const WeatherPreset& got = client.presets.at("acid");
    // Compared exactly: the floats must survive the trip through text, and a writer and reader
    // that disagreed on the order would show here.
    for (int field : PresetFieldOrder()) EXPECT_EQ(got[field], acid[field]) << "field " << field;
    // These two aren't in the list, so the client's copy has their defaults, 0 and 1, whatever the
    // host has.
    EXPECT_EQ(got.cirrus, 0.0f) << "cirrus and towers stay home";
    EXPECT_EQ(got.towers, 1.0f);
    // Reading a state marks this weather as one led by a host.
    EXPECT_TRUE(client.remote);
}

TEST(WeatherNet, ASmallClockDriftIsKeptAndALargerOneFollowed) {
    struct Case {
        float hostHour;
        int hostDay;
        float clientHourAfter;
        int clientDayAfter;
    };
    // The limit lies between 2 and 4 minutes. The last row is 47 hours ahead, though its hour
    // alone is one behind, so days must count in the drift.
    const Case cases[] = {
        {10.0f + 2.0f / 60.0f, 0, 10.0f, 0},                    // 2 minutes off: kept
        {10.0f + 4.0f / 60.0f, 0, 10.0f + 4.0f / 60.0f, 0},     // 4 minutes off: follows
        {9.0f, 2, 9.0f, 2},                                     // days ahead
    };
    for (const Case& c : cases) {
        Weather host = FreshWeather(), client = FreshWeather();
        client.clock.hour = 10.0f;
        host.clock.hour = c.hostHour;
        host.clock.day = c.hostDay;
        host.clock.day_minutes = 48.0f;
        client.ReadNetState(Written(host));
        EXPECT_FLOAT_EQ(client.clock.hour, c.clientHourAfter) << c.hostHour;
        EXPECT_EQ(client.clock.day, c.clientDayAfter);
        // The day's length is taken over even where the small drift leaves the hour alone.
        EXPECT_EQ(client.clock.day_minutes, 48.0f);
    }
}

TEST(WeatherNet, TheSameTargetDoesntRestartAndBIsTakenOnlyOnAChange) {
    Weather host = FreshWeather();
    ASSERT_TRUE(host.SetPreset("storm", 20.0f));
    // Set by hand to stand for a host already 5 s into its 20 s blend when the client first hears
    // of it.
    host.blend = 0.25f;
    Weather client = FreshWeather();
    client.ReadNetState(Written(host));
    EXPECT_EQ(client.name, "storm");
    EXPECT_FLOAT_EQ(client.blend, 0.25f);
    EXPECT_FLOAT_EQ(client.blend_rate, 0.05f) << "1 / r seconds";
    // The client has run further than the host's next text says. Taking b again would throw its
    // sky back from 0.6 to 0.3.
    client.blend = 0.6f;
    host.blend = 0.3f;
    client.ReadNetState(Written(host));
    EXPECT_FLOAT_EQ(client.blend, 0.6f) << "the same target runs on";

    Weather immediate = FreshWeather();
    json state = json::parse(Written(host));
    // Zero seconds can't be turned into a rate by 1 / r, so it has to be handled as a change at
    // once.
    state["r"] = 0.0f;
    immediate.ReadNetState(state.dump());
    EXPECT_EQ(immediate.name, "storm");
    EXPECT_EQ(immediate.blend_rate, 0.0f) << "no rate: at once";
}

TEST(WeatherNet, StrikesBetweenTwoStatesFlashOnceOnTheClient) {
    Weather host = FreshWeather(), client = FreshWeather();
    // Strikes from before the client joined must not be replayed, so the first count flashes
    // nothing.
    host.strikes = 7;
    client.ReadNetState(Written(host));
    EXPECT_EQ(client.strikes, 7) << "the first state only sets the count";
    EXPECT_TRUE(client.thunder.empty());
    host.strikes = 10;
    client.ReadNetState(Written(host));
    EXPECT_EQ(client.strikes, 10);
    // The count rose from 7 to 10, but the client answers the change, not each strike in it.
    EXPECT_EQ(client.thunder.size(), 1u) << "three strikes, one flash and one thunder";
    EXPECT_EQ(client.strike_requests.size(), 1u);
    // Age zero means the flash starts now.
    EXPECT_EQ(client.flash_age, 0.0f);
}

TEST(WeatherNet, PresetListsOfOtherLengthsAreIgnoredAndOldOnesRead) {
    struct Case {
        size_t length;
        bool stored;
    };
    // The lengths read are 10, 19, 34 and 79. The refused 33 and 80 are one off, so a check for
    // "at least" or "at most" would fail here.
    for (const Case c : {Case{33, false}, Case{80, false}, Case{10, true}, Case{19, true}, Case{34, true}, Case{79, true}}) {
        SCOPED_TRACE(c.length);
        Weather client = FreshWeather();
        json state = json::parse(Written(FreshWeather()));
        state["c"] = "cloudy";
        json list = json::array();
        // The first number is the cover, and 0.77 marks whether the list was stored. Slot 21 holds
        // 1.0 for the check on the 34 form below.
        for (size_t i = 0; i < c.length; ++i) list.push_back(i == 0 ? 0.77 : (i == 21 ? 1.0 : 0.5));
        state["p"] = list;
        client.ReadNetState(state.dump());
        EXPECT_EQ(client.name, "cloudy") << "a known name switches either way";
        // Compares two truths: the cover must be 0.77 exactly when the list should be stored.
        EXPECT_EQ(client.presets.at("cloudy").cover == 0.77f, c.stored);
        if (c.stored && c.length == 34) {
            // In the 34 form slot 21 is a flag, and being set means three colours. In the 79 form
            // the same slot is a colour count.
            EXPECT_EQ(client.presets.at("cloudy").rain_color_count, 3.0f) << "the old flag";
        }
    }
}

TEST(WeatherNet, OutsideTextThatWouldHurtIsRefused) {
    struct Case {
        const char* what;
        const char* text;
    };
    // In the third text the hour itself is fine, but the bad day count beside it means the hour
    // isn't taken either.
    const Case cases[] = {
        {"not JSON", "{\"t\": tru"},
        {"not an object", "[1, 2, 3]"},
        {"a huge day count", "{\"d\": 1e12, \"h\": 3}"},
        {"a negative day length", "{\"m\": -4}"},
        {"a string hour", "{\"h\": \"noon\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Weather client = FreshWeather();
        // 10 appears in none of the texts, so a changed hour can only come from reading one.
        client.clock.hour = 10.0f;
        client.ReadNetState(c.text);
        EXPECT_EQ(client.clock.hour, 10.0f);
        EXPECT_EQ(client.clock.day, 0);
        EXPECT_EQ(client.clock.day_minutes, 24.0f);
    }
    // A huge hour is reduced at once (never by counting days down).
    Weather client = FreshWeather();
    // At 1e30 taking 24 away changes nothing in floating point, so a loop that did so would never
    // end.
    client.ReadNetState("{\"h\": 1e30, \"d\": 0}");
    EXPECT_GE(client.clock.hour, 0.0f);
    EXPECT_LT(client.clock.hour, 24.0f);
    client.ReadNetState("{\"h\": 50.5, \"d\": 0}");
    // 50.5 less two whole days of 24 hours is 2.5.
    EXPECT_FLOAT_EQ(client.clock.hour, 2.5f);

    // Colour counts beyond the eight slots are clamped before use.
    Weather w = FreshWeather();
    json state = json::parse(Written(FreshWeather()));
    // A name the client doesn't have, so the entry looked up below can only come from this list.
    state["c"] = "odd";
    json list = json::array();
    // Slots 21 and 54 are the rain and dust colour counts. Used as sent, 1e6 would index far past
    // the eight colours.
    for (size_t i = 0; i < 79; ++i) list.push_back(i == 21 || i == 54 ? 1e6 : 0.5);
    state["p"] = list;
    w.ReadNetState(state.dump());
    ASSERT_TRUE(w.presets.count("odd"));
    EXPECT_EQ(w.presets.at("odd").rain_color_count, 8.0f);
    EXPECT_EQ(w.presets.at("odd").dust_color_count, 8.0f);
    // A list with a number that isn't finite is refused whole.
    Weather n = FreshWeather();
    // 1e400 is too large for a double. The list has ten numbers, a length that is otherwise read,
    // so the number alone is the reason for refusing it.
    const std::string bad = "{\"c\":\"clear\",\"p\":[" + std::string("1e400") + ",0,0,0,0,0,0,0,0,0]}";
    n.ReadNetState(bad);
    EXPECT_EQ(n.presets.at("clear").cover, BuiltInPresets().at("clear").cover);
}

} // namespace
} // namespace kx
