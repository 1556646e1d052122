// The behaviour runtime's engine functions: JSON in and out, compiling condition texts, the
// level's graphs and agents, reading graph files (.json and .glb), and the runtime's tick.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "BehaviourTestRuntime.h"
#include "ScriptTestHost.h"
#include "scene/Components.h"

using behaviourtest::Runtime;

TEST(BehaviourBindings, JsonDecode) {
    Runtime rt;
    // Every number decodes to a Lua float, even 1. The null leaves a hole in the array, so 'x'
    // keeps its own index 4 and does not move up to 3.
    rt.Run("v, e = json_decode('[1,2.5,null,\"x\"]')");
    EXPECT_EQ(rt.Eval("math.type(v[1]) .. ' ' .. v[1] .. ' ' .. v[2] .. ' ' .. tostring(v[3]) .. ' ' .. v[4] .. ' ' .. tostring(e)"),
              "float 1.0 2.5 nil x nil");
    // Failure is nil plus a message, while the text null is nil without one, so only the second
    // result tells them apart. Trailing text and comments are refused. The largest unsigned 64-bit
    // number does not fit a Lua integer and comes back as a rounded float. Nesting 200 deep is
    // accepted and 300 is refused.
    const struct {
        const char* text;
        const char* result;
    } cases[] = {
        {"'{\"a\": 1} word'", "nil not JSON"},
        {"'{\"a\": 1, /* no */ \"b\": 2}'", "nil not JSON"},
        {"'null'", "nil nil"},
        {"'{\"a\": null, \"b\": true}'", "table nil"},
        {"'3'", "3.0 nil"},
        {"'18446744073709551615'", "1.844674407371e+19 nil"},
        {"string.rep('[', 300) .. string.rep(']', 300)", "nil not JSON"},
        {"string.rep('[', 200) .. string.rep(']', 200)", "table nil"},
    };
    for (const auto& c : cases) {
        rt.Run(std::string("v, e = json_decode(") + c.text + ")");
        // A table would print as its address, which differs from run to run, so it is reduced to
        // the word table.
        EXPECT_EQ(rt.Eval("(type(v) == 'table' and 'table' or tostring(v)) .. ' ' .. tostring(e)"), c.result) << c.text;
    }
    rt.Run("v = json_decode('{\"a\": null, \"b\": true}')");
    // A null member is simply absent from the table; no marker value is stored for it. rawget
    // makes sure no metamethod answers instead.
    EXPECT_EQ(rt.Eval("rawget(v, 'a') == nil and v.b"), "true");
    // The wrong argument type raises, unlike bad text, which is returned as an error. A number is
    // not taken as its text either.
    EXPECT_NE(rt.Run("json_decode(5)").find("string expected"), std::string::npos);
}

TEST(BehaviourBindings, JsonEncode) {
    Runtime rt;
    // A table with a length above zero is written as an array and loses its named keys; otherwise
    // it is an object and loses its non-string keys, so {} becomes an object. Whole floats such as
    // 3.0 lose their fraction. NaN, infinity and functions become null. Keys sort by byte, with B
    // before a. Length and elements are read through metamethods, which gives [10,20].
    const struct {
        const char* value;
        const char* json;
    } cases[] = {
        {"{1, 2, 3, x = 1}", "[1,2,3]"},
        {"{x = 1, [2] = 5}", "{\"x\":1}"},
        {"{}", "{}"},
        {"0.5", "0.5"},
        {"3.0", "3"},
        {"1e16", "1e+16"},
        {"0/0", "null"},
        {"1/0", "null"},
        {"{b = 'ü', a = {true, false}, B = 'x'}", "{\"B\":\"x\",\"a\":[true,false],\"b\":\"ü\"}"},
        {"print", "null"},
        {"setmetatable({}, {__len = function() return 2 end, __index = function(_, i) return i * 10 end})", "[10,20]"},
        {"0.1", "0.1"},
        {"-7", "-7"},
    };
    for (const auto& c : cases) EXPECT_EQ(rt.Eval(std::string("json_encode(") + c.value + ")"), c.json) << c.value;
    // Builds 41 tables, one inside the other, which is more than the writer follows.
    rt.Run("deep = {} local at = deep for i = 1, 40 do at.next = {} at = at.next end");
    const std::string deep = rt.Eval("json_encode(deep)");
    size_t levels = 0;
    // Each written table shows its key next once. Depths 0 to 32 are 33 tables, and the last of
    // them has null where the table at depth 33 would be.
    for (size_t at = deep.find("next"); at != std::string::npos; at = deep.find("next", at + 1)) ++levels;
    EXPECT_EQ(levels, 33u) << "tables down to depth 32 are written, their entries below as null: " << deep;
    EXPECT_NE(deep.find("\"next\":null"), std::string::npos);
    EXPECT_NE(rt.Run("json_encode('\\xff')"), "") << "invalid UTF-8 raises";
}

// The writer goes straight from Lua values to text; what it writes is what the JSON library
// writes for the same value, and it refuses the byte sequences the library refuses.
TEST(BehaviourBindings, JsonEncodeWritesAsTheJsonLibrary) {
    Runtime rt;
    // Lua's decimal escapes and C++'s octal ones name the same bytes: \31 and \37 are both 31,
    // \127 and \177 both 127. The length 14 is passed because the text holds a zero byte, at which
    // a plain literal would end.
    const struct {
        const char* value;
        // nlohmann reads a braced list as an object when every element is a pair that begins with
        // a string, and as an array otherwise. The number types matter: 8.99e15 is expected as an
        // integer but 2^53 as a double, so the writer changes form between the two.
        nlohmann::json same;
    } cases[] = {
        {"'a\\0b\\1\\31\\127\"\\\\\\b\\f\\n\\r\\t/'", std::string("a\0b\1\37\177\"\\\b\f\n\r\t/", 14)},
        {"'h\\u{e9}llo \\u{1F600} \\u{10FFFF}'", "h\u00e9llo \U0001F600 \U0010FFFF"},
        {"{0.1, 1/3, 123456.789, 1e300, 5e-324, -1e20, 2^53}",
         {0.1, 1.0 / 3.0, 123456.789, 1e300, 5e-324, -1e20, 9007199254740992.0}},
        {"{1.5e15, 8.99e15, -3, math.maxinteger}", {1500000000000000, 8990000000000000, -3, 9.223372036854776e18}},
        {"{b = 1, a = {c = {1.25, true, false}}, ['\\xc3\\xa9'] = 2, A = 3, [''] = 4}",
         {{"b", 1}, {"a", {{"c", {1.25, true, false}}}}, {"\u00e9", 2}, {"A", 3}, {"", 4}}},
        {"{{}, {{}}, {1, nil, 3}}", nlohmann::json::parse(R"([{},[{}],[1,null,3]])")},
    };
    // Comparing with dump() checks the text itself, so key order, escapes and the digits of each
    // number must all agree, not just the value.
    for (const auto& c : cases) EXPECT_EQ(rt.Eval(std::string("json_encode(") + c.value + ")"), c.same.dump()) << c.value;
    // Overlong forms, surrogates, past U+10FFFF, a lead byte without its followers.
    for (const char* refused : {"'\\xe0\\x80\\x80'", "'\\xed\\xa0\\x80'", "'\\xf4\\x90\\x80\\x80'", "'ab\\xc3'",
                                "'\\xc0\\xaf'", "{['\\xff'] = 1}"}) {
        const std::string error = rt.Run(std::string("json_encode(") + refused + ")");
        EXPECT_NE(error.find("json_encode: invalid UTF-8"), std::string::npos) << refused << ": " << error;
    }
}

// Keys are written from the strings met in the table, sorted as the library sorts them, for an
// object larger than the share of the stack its values get and for keys a nested value's
// metamethod drops from the table while it is written.
TEST(BehaviourBindings, JsonEncodeObjectsLargeOrChangedWhileWritten) {
    Runtime rt;
    // Every seventh value is an array, so nested values are written in the middle of the large
    // object. Adding 0.25 gives numbers that a double holds exactly.
    rt.Run("big = {} for i = 1, 5000 do big['k' .. i] = i % 7 == 0 and {i} or i + 0.25 end");
    nlohmann::json big = nlohmann::json::object();
    for (int i = 1; i <= 5000; ++i) {
        const std::string key = "k" + std::to_string(i);
        if (i % 7 == 0) big[key] = {i};
        else big[key] = i + 0.25;
    }
    // Byte order puts k10 before k2, and the library's object, which is sorted by key, does the
    // same.
    EXPECT_EQ(rt.Eval("json_encode(big)"), big.dump());
    // The key a sorts before every 'key number', so its value is written first, and reading that
    // value empties the table and collects garbage twice. The other 20 keys come from format, so
    // once the table lets go of them nothing else in the script keeps them alive.
    rt.Run(R"lua(
      doomed = {}
      for i = 1, 20 do doomed[('key number %d of the doomed table'):format(i)] = i end
      doomed.a = setmetatable({}, {__len = function() return 1 end, __index = function()
        for k in pairs(doomed) do doomed[k] = nil end
        collectgarbage() collectgarbage()
        return string.rep('x', 40)
      end})
    )lua");
    nlohmann::json doomed = nlohmann::json::object();
    // The full content is expected although the table is empty by then: each key must still be
    // written with the number it had before it was removed.
    for (int i = 1; i <= 20; ++i) doomed["key number " + std::to_string(i) + " of the doomed table"] = i;
    doomed["a"] = {std::string(40, 'x')};
    EXPECT_EQ(rt.Eval("json_encode(doomed)"), doomed.dump());
}

TEST(BehaviourBindings, CompileTexts) {
    Runtime rt;
    // A name that starts with '=' is used by Lua as it stands, so the message begins with x and a
    // colon.
    rt.Run("f, e = behaviour_compile('return 1 +', '=x')");
    EXPECT_EQ(rt.Eval("tostring(f) .. ' ' .. e:sub(1, 2)"), "nil x:");
    // string.dump yields a valid precompiled chunk, and it is still refused: only source text may
    // be compiled here.
    rt.Run("f, e = behaviour_compile(string.dump(function() return 1 end), '=bin')");
    EXPECT_EQ(rt.Eval("tostring(f) .. ' ' .. tostring(e:find('binary') ~= nil)"), "nil true");
    rt.Run("f, e = behaviour_compile('return 1 + ' .. string.rep('1', 600) .. ' +', '')");
    EXPECT_NE(rt.Eval("e").find("...\"]"), std::string::npos) << "an unnamed chunk is named by its first 508 bytes";
    EXPECT_EQ(rt.Eval("behaviour_compile('return 2', 'two')()"), "2");
    EXPECT_NE(rt.Run("behaviour_compile(1, 'x')"), "");
}

TEST(BehaviourBindings, ReadGraphFiles) {
    const scripttest::fs::path dir = scripttest::FreshFolder();
    // One graph is given as an object and the other as a string that already holds JSON, because
    // both forms have to be readable.
    scripttest::WriteFile(dir / "graphs.json", R"({"patrol": {"type": "wait", "time": 2}, "guard": "{\"type\": \"log\"}"})");
    const std::string glb_json = R"({"scene": 0, "scenes": [{"extras": {"other": 1}}]})";
    const std::string glb_with = R"({"scenes": [{"extras": {"kx_behaviour_graphs": "{\"g\": {\"type\": \"wait\"}}"}}]})";
    // Builds the smallest .glb the reader needs: the magic, 8 zero bytes for version and total
    // size, the chunk length in little-endian order, the chunk type and the JSON. A length of 300
    // becomes the bytes 2C 01 00 00.
    auto glb = [](const std::string& json, uint32_t length) {
        std::string bytes = "glTF";
        bytes += std::string(8, '\0');
        for (int i = 0; i < 4; ++i) bytes += static_cast<char>((length >> (8 * i)) & 0xFF);
        bytes += "JSON";
        return bytes + json;
    };
    scripttest::WriteFile(dir / "level.glb", glb(glb_json, static_cast<uint32_t>(glb_json.size())));
    scripttest::WriteFile(dir / "with.glb", glb(glb_with, static_cast<uint32_t>(glb_with.size())));
    // The claimed chunk length is far beyond the end of the file. Added to the 20 bytes ahead of
    // the JSON in 32 bits it would wrap round to 4, so the bounds check has to hold for such
    // values too.
    scripttest::WriteFile(dir / "broken.glb", glb(glb_json, 0xFFFFFFF0u));
    // Ten bytes are too few for a .glb header, so this file is reported as text that is not JSON,
    // not as a broken .glb.
    scripttest::WriteFile(dir / "short.glb", "glTF123456");
    scripttest::WriteFile(dir / "list.json", "[1, 2]");
    Runtime rt;
    kx::Scene scene;
    // File names passed to behaviour_read are relative to the level's folder, and the messages
    // give the joined path.
    scene.level_folder = dir.string();
    rt.context.scene = &scene;
    const std::string path = dir.string() + "/";
    const struct {
        const char* file;
        const char* result;
    } cases[] = {
        {"graphs.json", "guard={\"type\": \"log\"} patrol={\"time\":2,\"type\":\"wait\"} "},
        {"with.glb", "g={\"type\":\"wait\"} "},
        {"missing.json", "can't read "},
        {"level.glb", "no behaviour graphs in "},
        {"broken.glb", "a broken .glb"},
        {"short.glb", "not JSON: "},
        {"list.json", "no behaviour graphs in "},
    };
    for (const auto& c : cases) {
        // The names are sorted before joining because pairs has no fixed order. An object graph
        // comes back rewritten, with time before type and no spaces, while a string graph is
        // returned exactly as stored.
        const std::string result = rt.Eval(std::string("(function() local t, e = behaviour_read('") + c.file +
                                           "') if not t then return e end local names = {} for k in pairs(t) do names[#names + 1] = k end "
                                           "table.sort(names) local s = '' for _, k in ipairs(names) do s = s .. k .. '=' .. t[k] .. ' ' end "
                                           "return s end)()");
        const std::string expected = c.result;
        // An expected text that ends in a space and has no '=' is the start of a message, and the
        // file's path is added to it. Graph listings end in a space too, so the '=' is what tells
        // them apart.
        if (expected.back() == ' ' && expected.find('=') == std::string::npos)
            EXPECT_EQ(result, expected + path + c.file) << c.file;
        else
            EXPECT_EQ(result, expected) << c.file;
    }
    rt.Run("json_decode = json_decode");  // the real decoder drives behaviour.load too
    EXPECT_EQ(rt.Eval("table.concat(behaviour.load('graphs.json'), ',')"), "guard,patrol");
}

TEST(BehaviourBindings, TheLevelsGraphsAndAgents) {
    // Without a scene both lists are present but empty, so callers can loop over them without a
    // nil check.
    Runtime empty;
    EXPECT_EQ(empty.Eval("next(behaviour_graphs().graphs) == nil and next(behaviour_graphs().agents) == nil"), "true");

    scripttest::Host host;
    host.scene.environment.behaviour_graphs = {{"guardian", "{\"type\": \"wait\"}"}, {"x", "1"}, {"guardian", "{\"type\": \"log\"}"}};
    const entt::entity guard = host.scene.CreateEntity("Guard", kx::Transform{});
    host.scene.registry.emplace<kx::BehaviourSource>(guard, kx::BehaviourSource{"guardian", "", "{\"hp\":5}"});
    host.Start();
    host.SetEntity("guard", guard);
    EXPECT_EQ(host.Eval("behaviour_graphs().graphs.guardian"), "{\"type\": \"log\"}") << "a later pair of the same name wins";
    // The entry's handle and the global were made separately, so this relies on handles to the
    // same entity comparing equal.
    EXPECT_EQ(host.Eval("behaviour_graphs().agents[1].entity == guard"), "true");
    // Team and blackboard are passed on as raw text, even when empty; nothing is decoded at this
    // point.
    EXPECT_EQ(host.Eval("behaviour_graphs().agents[1].team .. '|' .. behaviour_graphs().agents[1].blackboard"), "|{\"hp\":5}");
}

TEST(BehaviourBindings, TheTickAndStartUpFailuresAreLogged) {
    Runtime rt;
    rt.Run("behaviour._tick = function() error('tick broke') end");
    // The capture spans both ticks. The first has to log the script's error and return to the
    // caller instead of letting it escape.
    testing::internal::CaptureStderr();
    kx::TickBehaviourScript(rt.state, 0.1f);
    // With the whole table gone, the tick still has to return normally.
    rt.Run("behaviour = nil");
    kx::TickBehaviourScript(rt.state, 0.1f);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("behaviour.lua: "), std::string::npos) << err;
    EXPECT_NE(err.find("tick broke"), std::string::npos) << err;
}
