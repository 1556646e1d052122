// What a load says about the engine keys it doesn't understand: a key no reader takes (with the
// nearest one it does), a key of another place, a word outside an enumerated key's words, a value
// of the wrong type, a script path in kx_script, lamps in physical units. Each mistake once a load;
// what the readers take says nothing.
#include "scene/LevelKeyCheck.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using kx::KeyPlace;
using kx::LevelKeyCheck;
using nlohmann::json;

namespace {

// What one check of these extras logs, without the "[Quillmoor] " tags.
std::string Lines(LevelKeyCheck& check, KeyPlace place, const std::string& owner, const json& extras) {
    ::testing::internal::CaptureStderr();
    check.Check(place, owner, extras);
    std::string text = ::testing::internal::GetCapturedStderr();
    for (size_t at = text.find("[Quillmoor] "); at != std::string::npos; at = text.find("[Quillmoor] ", at))
        text.erase(at, 12);
    return text;
}

} // namespace

TEST(LevelKeyCheck, EachMistakeGetsOneLineThatSaysWhatIsUsed) {
    struct Case {
        const char* name;
        KeyPlace place;
        json extras;
        std::string said;
    };
    const Case cases[] = {
        {"a misspelt key", KeyPlace::Node, {{"kx_bdy", "dynamic"}},
         "warn  Crate1: kx_bdy is not a key the engine reads (kx_body?)\n"},
        {"a word outside the key's words", KeyPlace::Node, {{"kx_body", "dynamik"}},
         "warn  Crate1: kx_body is \"dynamik\", not one of static, dynamic, kinematic, trigger, none: static is "
         "used\n"},
        {"a text for a number", KeyPlace::Node, {{"kx_mass", "5"}},
         "warn  Crate1: kx_mass is the text \"5\", not a number: 1 is used\n"},
        {"a text for a flag", KeyPlace::Node, {{"kx_player_start", "true"}},
         "warn  Crate1: kx_player_start is the text \"true\", not true or false: false is used\n"},
        {"too few numbers", KeyPlace::Scene, {{"kx_sky_zenith", json::array({0.1, 0.2})}},
         "warn  Crate1: kx_sky_zenith is an array of 2, not 3 numbers: [0.22, 0.42, 0.78] is used\n"},
        {"a scene key on an object", KeyPlace::Node, {{"kx_gravity", 3.7}},
         "warn  Crate1: kx_gravity is read only from the scene's custom properties (Scene Properties), not "
         "from an object's\n"},
        {"nothing near", KeyPlace::Node, {{"kx_zzzzzzzzzzzz", 1}},
         "warn  Crate1: kx_zzzzzzzzzzzz is not a key the engine reads\n"},
        {"what the readers take", KeyPlace::Node,
         {{"kx_body", "dynamic"}, {"kx_mass", 2}, {"kx_grabbable", 0}, {"kx_lock_2d", ""}, {"door", "not ours"}}, ""},
        {"a word of a key that reports its own", KeyPlace::Node, {{"kx_joint", "springy"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LevelKeyCheck check;
        EXPECT_EQ(Lines(check, c.place, "Crate1", c.extras), c.said);
    }
}

TEST(LevelKeyCheck, AMistakeIsReportedOnceALoad) {
    LevelKeyCheck check;
    EXPECT_NE(Lines(check, KeyPlace::Node, "Crate1", {{"kx_bdy", "dynamic"}, {"kx_body", "dynamik"}}), "");
    // The same key again on another object, and the same word: nothing more.
    EXPECT_EQ(Lines(check, KeyPlace::Node, "Crate2", {{"kx_bdy", "static"}, {"kx_body", "dynamik"}}), "");
    // Another word for the same key is a mistake of its own.
    EXPECT_EQ(Lines(check, KeyPlace::Node, "Crate3", {{"kx_body", "Dynamic"}}),
              "warn  Crate3: kx_body is \"Dynamic\", not one of static, dynamic, kinematic, trigger, none: static is "
              "used\n");
    // A new load says it again.
    LevelKeyCheck next;
    EXPECT_NE(Lines(next, KeyPlace::Node, "Crate2", {{"kx_bdy", "static"}}), "");
}

TEST(LevelKeyCheck, AScriptPathInKxScriptIsNamedWithTheNameForm) {
    const fs::path level = fs::temp_directory_path() / ("kx_keycheck_" + std::to_string(::getpid()));
    fs::create_directories(level / "scripts");
    std::ofstream(level / "scripts" / "door.lua") << "print('door')\n";
    LevelKeyCheck check(level.string());
    EXPECT_EQ(Lines(check, KeyPlace::Node, "Door", {{"kx_script", "scripts/door.lua"}}),
              "warn  Door: kx_script is the path \"scripts/door.lua\", not a script: put the script's text in "
              "kx_script and the file in kx_script_name as \"Door (door.lua)\"\n");
    EXPECT_NE(Lines(check, KeyPlace::Node, "Gate", {{"kx_script", "door.lua\n"}}), "");  // found beside the level's scripts
    // A script's text, and a path to no file, say nothing here (the script host reports its errors).
    EXPECT_EQ(Lines(check, KeyPlace::Node, "Lamp", {{"kx_script", "print('hi')\n"}}), "");
    EXPECT_EQ(Lines(check, KeyPlace::Node, "Gate", {{"kx_script", "scripts/gate.lua"}}), "");
    // A linked file without its text runs nothing.
    EXPECT_EQ(Lines(check, KeyPlace::Node, "Bell", {{"kx_script_name", "Bell (bell.lua)"}}),
              "warn  Bell: kx_script_name links bell.lua, but kx_script holds no script: the object runs none\n");
    fs::remove_all(level);
}

// The lamps' word comes at the end of a load, once, when every lamp of a kind is stronger than
// Blender's own numbers go. The strengths are Blender 3.4's: in "Raw" a sun of 3 and lamps of 200
// and 150 W as they are; in "Standard" the sun as 2049 lux and the lamps as 10,870.3 and 8,152.7
// candela.
TEST(LevelKeyCheck, LampsInPhysicalUnitsAreReportedOnceWithTheExportSetting) {
    using Kind = LevelKeyCheck::LampKind;
    struct Lamp {
        const char* owner;
        Kind kind;
        double strength;
    };
    const std::string sunLine =
        "[Quillmoor] warn  Sun: its strength 2049 looks like physical units (lux, as Blender's glTF export writes "
        "lamps with Lighting Mode \"Standard\"); the engine reads Blender's own numbers: export with Lighting Mode "
        "\"Raw (Deprecated)\"\n";
    const struct {
        const char* name;
        std::vector<Lamp> lamps;
        std::string said;
    } cases[] = {
        {"Raw", {{"Sun", Kind::Sun, 3.0}, {"Lamp", Kind::Point, 200.0}, {"Spot", Kind::Spot, 150.0}}, ""},
        {"a strong lamp among Blender's numbers",
         {{"Lamp", Kind::Point, 1000.0}, {"Flood", Kind::Spot, 54351.0}, {"Spot", Kind::Spot, 150.0}}, ""},
        {"Standard, the sun alone", {{"Sun", Kind::Sun, 2049.0}}, sunLine},
        {"Standard",
         {{"Sun", Kind::Sun, 2049.0}, {"Lamp", Kind::Point, 10870.3}, {"Spot", Kind::Spot, 8152.7}},
         "[Quillmoor] warn  Lamp: its strength 10870.3 looks like physical units (candela, as Blender's glTF export "
         "writes lamps with Lighting Mode \"Standard\"); the engine reads Blender's own numbers: export with "
         "Lighting Mode \"Raw (Deprecated)\"\n"},
        {"Standard lamps of 40 W and more", {{"Small", Kind::Point, 40.0 * kx::kStandardCandelaPerWatt + 1.0}},
         "(candela,"},
        {"Raw lamps below 2,000 W", {{"Big", Kind::Point, 2000.0}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LevelKeyCheck check;
        ::testing::internal::CaptureStderr();
        for (const Lamp& lamp : c.lamps) check.Lamp(lamp.owner, lamp.kind, lamp.strength);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // nothing before the end of the load
        ::testing::internal::CaptureStderr();
        check.ReportLamps();
        check.ReportLamps();  // once a load
        const std::string said = ::testing::internal::GetCapturedStderr();
        if (c.said.rfind("[Quillmoor]", 0) == 0 || c.said.empty())
            EXPECT_EQ(said, c.said);
        else
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
}

TEST(LevelKeyCheck, TheNearestKeyIsOneAFewEditsAway) {
    EXPECT_EQ(kx::NearestLevelKey(KeyPlace::Node, "kx_bdy"), "kx_body");
    EXPECT_EQ(kx::NearestLevelKey(KeyPlace::Node, "kx_Body"), "kx_body");
    EXPECT_EQ(kx::NearestLevelKey(KeyPlace::Node, "kx_sahpe"), "kx_shape");  // two letters swapped
    EXPECT_EQ(kx::NearestLevelKey(KeyPlace::Scene, "kx_gravty"), "kx_gravity");
    EXPECT_EQ(kx::NearestLevelKey(KeyPlace::Node, "kx_bodytype"), "kx_body");  // runs on past the key
    EXPECT_EQ(kx::NearestLevelKey(KeyPlace::Node, "kx_colour_of_the_sky"), "");
}
