// The input block of settings.json through real runs: what a first run writes, a hand-edited
// block read and written back around a level that defines its own input context, and the
// warning for a level's input actions that can't be used.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;
using e2e::Slurp;
using json = nlohmann::json;

namespace {

// Each test deals with the engine only from outside: it places a level or a settings.json under
// root_, runs the program until its --timeout ends it, then reads the log and the settings file
// the run left behind.
class InputSettingsRun : public e2e::ScratchTest {
protected:
    InputSettingsRun() : ScratchTest("kx_input_") {}

    fs::path Settings() const { return root_ / "home" / "user" / "Quillmoor" / "settings.json"; }

    // A level with nothing in it but its input actions text.
    std::string WriteLevel(const std::string& name, const std::string& input_actions) const {
        // The extras hold the input actions as a JSON string, not as nested JSON. That way a text
        // like {contexts, which doesn't parse, can still sit in a level file that does.
        const json level = {{"asset", {{"version", "2.0"}}},
                            {"scene", 0},
                            {"scenes", {{{"nodes", json::array()}, {"extras", {{"kx_input_actions", input_actions}}}}}}};
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before a run opens it.
        std::ofstream(root_ / "work" / name) << level.dump();
        return name;
    }

    Result Run(const std::vector<std::string>& args) const { return RunProcess(e2e::Bin(), args); }
};

} // namespace

TEST_F(InputSettingsRun, AFirstRunWritesTheDefaults) {
    const Result r = Run({"--server", "--timeout", "0.5"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string text = Slurp(Settings());
    // The file's own order, which the engine writes sorted.
    const nlohmann::ordered_json file = nlohmann::ordered_json::parse(text);
    // A plain json object sorts its keys when parsed, so it would pass the check below whatever
    // order the file had.
    const nlohmann::ordered_json& input = file.at("input");
    std::vector<std::string> keys;
    for (const auto& [key, value] : input.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"actions", "bindings", "hold_to_toggle", "invert_y",
                                              "mouse_sensitivity", "preset", "stick_sensitivity"}));
    EXPECT_EQ(input["actions"], nlohmann::ordered_json::object());
    EXPECT_EQ(input["bindings"].size(), 22u);
    EXPECT_EQ(input["bindings"]["jump"], nlohmann::ordered_json({32, -1, -1, 0}));
    EXPECT_EQ(input["bindings"]["throw"], nlohmann::ordered_json({-1, -1, 1, 101}));
    EXPECT_EQ(input["hold_to_toggle"], nlohmann::ordered_json::array());
    EXPECT_EQ(input["invert_y"], false);
    // An exact comparison on purpose: a float 0.1 widened to double would be written as
    // 0.10000000149011612 and fail here. The text check on the next line pins the written form
    // too.
    EXPECT_EQ(input["mouse_sensitivity"].get<double>(), 0.1);
    EXPECT_TRUE(Has(text, "\"mouse_sensitivity\": 0.1,")) << text;
    EXPECT_EQ(input["stick_sensitivity"].get<double>(), 160.0);
    EXPECT_EQ(input["preset"], "default");
}

TEST_F(InputSettingsRun, AHandEditedBlockIsReadAndWrittenBackAroundTheLevelsContext) {
    // The level and the settings both name walk's fire and aim, with different keys. The settings
    // also hold a context, cave, that this level doesn't define.
    const std::string level = WriteLevel(
        "walk.gltf", R"({"contexts": {"walk": {"actions": {"fire": ["key:E", "pad:rt"], "aim": "mouse:right"}}}})");
    fs::create_directories(Settings().parent_path());
    // Good and bad values are mixed within the same lists, so the checks below show that one bad
    // entry doesn't cost its neighbours.
    std::ofstream(Settings()) << R"({"input": {
        "bindings": {"jump": [75, -1, -1, 3], "crouch": [341, -1, -1], "use": [69, "E", -1, 2]},
        "hold_to_toggle": ["crouch", "aim", 5],
        "preset": "left_hand",
        "mouse_sensitivity": "fast",
        "actions": {"walk": {"fire": ["key:F", 5, "key:nosuch"], "aim": ["mouse:left"]},
                    "cave": {"light": ["key:L"], "duck": 3}}
    }, "achievements": ["first steps"]})";

    const Result r = Run({"--server", level, "--timeout", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(Has(r.err, "input actions")) << r.err;
    const json file = json::parse(Slurp(Settings()));
    const json& input = file.at("input");
    EXPECT_EQ(input["bindings"]["jump"], json({75, -1, -1, 3}));
    // Only three numbers were given for crouch; the fourth is filled in as 1. For use, the string
    // "E" comes back as -1 while 69 and 2 around it stay.
    EXPECT_EQ(input["bindings"]["crouch"], json({341, -1, -1, 1}));
    EXPECT_EQ(input["bindings"]["use"], json({69, -1, -1, 2}));
    EXPECT_EQ(input["bindings"]["forward"], json({87, 265, -1, -1}));   // the preset was not applied
    EXPECT_EQ(input["hold_to_toggle"], json({"crouch", "aim"}));
    EXPECT_EQ(input["preset"], "left_hand");
    EXPECT_EQ(input["mouse_sensitivity"].get<double>(), 0.1);
    // In walk, which the level defines, 5 and key:nosuch are dropped from fire. The cave block
    // comes back as it was, even its duck: 3.
    EXPECT_EQ(input["actions"], json::parse(R"({"walk": {"fire": ["key:F"], "aim": ["mouse:left"]},
                                                "cave": {"light": ["key:L"], "duck": 3}})"));
    EXPECT_FALSE(file.contains("achievements")) << "only the values the engine knows are written back";
}

TEST_F(InputSettingsRun, ALevelsInputActionsThatCantBeUsedAreReportedOnce) {
    struct Case {
        const char* actions;
        const char* message;
    };
    // One text parses but holds a binding without a device; the other fails to parse at all. In
    // both cases the server still has to end with code 0.
    const Case cases[] = {
        {R"({"contexts": {"walk": {"actions": {"fire": "e"}}}})", "walk.fire: \"e\": wants a device, like key:E or pad:a"},
        {"{contexts", "not JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Result r = Run({"--server", WriteLevel("bad.gltf", c.actions), "--timeout", "0.5"});
        EXPECT_EQ(r.code, 0) << r.err;
        const std::string line = std::string("[Quillmoor] warn  The level's input actions: ") + c.message + "\n";
        const size_t at = r.err.find(line);
        // This has to stop the test: with npos, at + 1 wraps round to 0, and the check for a
        // second copy would search from the start, find nothing and pass.
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << r.err;
    }
}
