// What a load says about the engine keys it doesn't understand: a key no reader takes (with the
// nearest one it does), a key of another place, a word outside an enumerated key's words, a value
// of the wrong type, a script path in kx_script, lamps in physical units. Each mistake once a load;
// what the readers take says nothing.
#include "scene/LevelKeyCheck.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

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

TEST(LevelKeyCheck, LampsInPhysicalUnitsAreReportedOnceWithTheExportSetting) {
    LevelKeyCheck check;
    auto lamp = [&](const std::string& owner, LevelKeyCheck::LampKind kind, double strength) {
        ::testing::internal::CaptureStderr();
        check.Lamp(owner, kind, strength);
        return ::testing::internal::GetCapturedStderr();
    };
    // Blender's own numbers: a sun of 3, a lamp of 1000 W.
    EXPECT_EQ(lamp("Sun", LevelKeyCheck::LampKind::Sun, 3.0), "");
    EXPECT_EQ(lamp("Lamp", LevelKeyCheck::LampKind::Point, 1000.0), "");
    // The same exported in physical units: 3 W/m² as 2049 lux.
    EXPECT_EQ(lamp("Sun", LevelKeyCheck::LampKind::Sun, 2049.0),
              "[Quillmoor] warn  Sun: its strength 2049 looks like physical units (lux, as Blender's glTF export "
              "writes lamps with Lighting Mode \"Standard\"); the engine reads Blender's own numbers: export with "
              "Lighting Mode \"Raw (Deprecated)\"\n");
    EXPECT_EQ(lamp("Lamp", LevelKeyCheck::LampKind::Point, 54351.0), "");  // once a load
    LevelKeyCheck next;
    ::testing::internal::CaptureStderr();
    next.Lamp("Spot", LevelKeyCheck::LampKind::Spot, 54351.0);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("(candela,"), std::string::npos);
}

TEST(LevelKeyCheck, TheNearestKeyIsOneAFewEditsAway) {
    EXPECT_EQ(kx::NearestLevelKey(KeyPlace::Node, "kx_bdy"), "kx_body");
    EXPECT_EQ(kx::NearestLevelKey(KeyPlace::Node, "kx_Body"), "kx_body");
    EXPECT_EQ(kx::NearestLevelKey(KeyPlace::Node, "kx_sahpe"), "kx_shape");  // two letters swapped
    EXPECT_EQ(kx::NearestLevelKey(KeyPlace::Scene, "kx_gravty"), "kx_gravity");
    EXPECT_EQ(kx::NearestLevelKey(KeyPlace::Node, "kx_colour_of_the_sky"), "");
}
