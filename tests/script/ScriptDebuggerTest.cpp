// The debugger over a real loopback connection: the request table, where the line hook pauses
// (breakpoints with conditions, hit counts and log points, steps, pause requests, errors), what a
// front end that goes away or speaks something else leaves behind, and the debugger in the script
// host: its stack, a level change, mods' budgets and coroutines.
#include <gtest/gtest.h>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DebugFrontEnd.h"
#include "ScriptTestHost.h"
#include "dist/Mods.h"
#include "script/ModBudget.h"
#include "script/ScriptDebugger.h"

namespace {

using debugtest::FrontEnd;
using debugtest::json;
using debugtest::Session;

// Both checks read fields through value() with a default, so an object without "type", "event" or
// "command" simply doesn't match, where a plain lookup of a missing key on a const json wouldn't
// be allowed.
bool IsEvent(const json& m, const char* name) { return m.value("type", "") == "event" && m.value("event", "") == name; }
bool IsResponse(const json& m, const char* command) {
    return m.value("type", "") == "response" && m.value("command", "") == command;
}

// The matches are copied in arrival order, so tests can compare stops, lines or reasons as
// sequences and not only as sets.
std::vector<json> Matching(const std::vector<json>& messages, const std::function<bool(const json&)>& match) {
    std::vector<json> out;
    for (const json& m : messages)
        if (match(m)) out.push_back(m);
    return out;
}

// The arguments of a setBreakpoints request that names its source by path. The nested braces at
// the call sites are JSON: {{{"line", 6}}} is an array holding one object, [{"line": 6}], and each
// further object in the list is one more breakpoint for the same source.
json Breakpoints(const std::string& path, const json& list) {
    return json{{"source", {{"path", path}}}, {"breakpoints", list}};
}

// A plain Lua state attached to a session's debugger, with chunks registered as the host does.
class DebuggedState : public testing::Test {
protected:
    // The state gets its libraries first and then goes to the debugger, before any chunk runs. The
    // session has already connected a front end by the time a test's body starts.
    void SetUp() override {
        L = luaL_newstate();
        luaL_openlibs(L);
        s.debugger.Attach(L);
    }
    // The session is a member and outlives this call, so the debugger has to let go of the state
    // before lua_close frees it.
    void TearDown() override {
        s.debugger.Detach();
        lua_close(L);
    }
    // Keeps the text twice: the debugger gets it to match breakpoints and serve the source, and
    // the map gets it for Run to load. Both go by the same chunk name, without the "@" that Run
    // puts in front.
    void Register(const std::string& chunk, const std::string& source, const std::string& path) {
        s.debugger.RegisterChunk(chunk, path, source);
        sources[chunk] = source;
    }
    // Runs a registered chunk through the debugger's error handler; false with its result text.
    bool Run(const std::string& chunk, std::string* result = nullptr) {
        // The handler goes in first so that it sits at stack index 1, the index lua_pcall is given
        // below. Lua calls a message handler before it unwinds, which is why the debugger can
        // still show the frames of the failing code.
        lua_pushcfunction(L, &kx::ScriptDebugger::OnLuaError);
        // A name that wasn't registered gives an empty text here, and an empty chunk loads and
        // runs without an error, so a misspelt name shows up as a run that did nothing.
        const std::string& text = sources[chunk];
        // The "@" tells Lua the rest is a file name, so messages and tracebacks begin with the
        // bare chunk name, as in "err.lua:2:". Mode "t" accepts source text and refuses
        // precompiled chunks.
        EXPECT_EQ(luaL_loadbufferx(L, text.data(), text.size(), ("@" + chunk).c_str(), "t"), LUA_OK);
        const bool ok = lua_pcall(L, 0, 0, 1) == LUA_OK;
        // Error values needn't be text. Testing the exact type keeps a number from being
        // converted, so it gives "number" and error({}) gives "table".
        if (!ok && result) *result = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : luaL_typename(L, -1);
        // Drops the handler and a possible error value, so the next Run finds index 1 free for its
        // own handler.
        lua_settop(L, 0);
        return ok;
    }

    Session s;
    lua_State* L = nullptr;
    std::map<std::string, std::string> sources;
};

using DebugHook = DebuggedState;

constexpr const char* kLoop = "for i = 1, 10 do\n  local x = i\n  x = x + 1\nend\n";

TEST_F(DebugHook, ConditionsHitCountsAndLogPointsDecideWherePausesHappen) {
    Register("loop.lua", kLoop, "/game/scripts/loop.lua");
    // Run stays blocked while the script is paused, so this handler is what lets it go on. The
    // evaluate has to go out before the continue: once the loop moves on, frame 1 and its i are no
    // longer the ones that stopped.
    s.front->on_message = [](FrontEnd& f, const json& m) {
        if (!IsEvent(m, "stopped")) return;
        f.Send("evaluate", {{"expression", "i"}, {"frameId", 1}});
        f.Send("continue");
    };
    // The path differs from the registered one in case and still matches. The first entry logs and
    // doesn't pause. The second counts a hit when its condition holds: i = 2 is the first, i = 4
    // the second, and it stops there and not again at 6, 8 or 10. The third has a condition that
    // can't compile and a hit count that ten passes can't reach.
    const json set = s.Request("setBreakpoints",
                               Breakpoints("/Game/Scripts/LOOP.lua", {{{"line", 3}, {"logMessage", "i={i}"}},
                                                                      {{"line", 3}, {"condition", "i % 2 == 0"}, {"hitCondition", "2"}},
                                                                      {{"line", 2}, {"condition", "1 +"}, {"hitCondition", "==100"}}}));
    ASSERT_EQ(set["body"]["breakpoints"].size(), 3u);
    EXPECT_EQ(set["body"]["breakpoints"][1]["line"], 3);
    EXPECT_EQ(set["body"]["breakpoints"][1]["verified"], true);
    // Two breakpoints on one line stay separate, each with an id of its own.
    EXPECT_NE(set["body"]["breakpoints"][0]["id"], set["body"]["breakpoints"][1]["id"]);
    // The lines come back in the order they were set, neither sorted nor merged, so 3 appears
    // twice.
    EXPECT_EQ(s.debugger.BreakpointLines("loop.lua"), (std::vector<int32_t>{3, 3, 2}));

    ASSERT_TRUE(Run("loop.lua"));
    const json evaluated = s.front->WaitFor([](const json& m) { return IsResponse(m, "evaluate"); });
    ASSERT_FALSE(evaluated.is_null());
    EXPECT_EQ(evaluated["body"]["result"], "4");  // the second even i
    // The run has ended: everything it sent is on its way, the last log line last.
    s.front->WaitFor([](const json& m) { return IsEvent(m, "output") && m["body"]["output"] == "i=10\n"; });
    const std::vector<json> messages = s.front->Messages();
    const std::vector<json> stops = Matching(messages, [](const json& m) { return IsEvent(m, "stopped"); });
    // Ten log lines and ten failed conditions must add no stop; the one pause belongs to the
    // second breakpoint.
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0]["body"], (json{{"reason", "breakpoint"}, {"threadId", 1}, {"allThreadsStopped", true}}));
    // Log points write to the "console" category. Whatever has another category lands in the
    // second list, so an unexpected kind of output would upset its count too.
    std::vector<std::string> console, stderr_lines;
    for (const json& m : messages) {
        if (!IsEvent(m, "output")) continue;
        (m["body"]["category"] == "console" ? console : stderr_lines).push_back(m["body"]["output"]);
    }
    // One line for each pass, i = 4 included: the log point still speaks on the pass where its
    // neighbour on the same line pauses.
    EXPECT_EQ(console.size(), 10u);
    EXPECT_EQ(console.front(), "i=1\n");
    EXPECT_EQ(console.back(), "i=10\n");
    ASSERT_EQ(stderr_lines.size(), 10u);  // the condition that doesn't compile is told each time and holds
    // Lua's complaint is about the text read as a statement. Read as "return 1 +" it would have
    // been near the end of the input and not near '1'.
    EXPECT_EQ(stderr_lines[0], "breakpoint condition: (evaluate):1: unexpected symbol near '1'\n");
}

TEST_F(DebugHook, StepsFollowTheCallDepth) {
    const std::string steps = "local function helper()\n  local h = 1\n  return h\nend\nlocal a = 1\nhelper()\n"
                              "local b = 2\nhelper()\nlocal c = 3\n";
    Register("steps.lua", steps, "/game/steps.lua");
    static const char* const kActions[] = {"next", "stepIn", "stepIn", "stepOut", "continue"};
    int stop = 0;
    // The stack is asked for before the step, so it is answered while the script still stands on
    // the line that stopped.
    s.front->on_message = [&stop](FrontEnd& f, const json& m) {
        if (!IsEvent(m, "stopped")) return;
        f.Send("stackTrace");
        // The index stays at the last action, so a stop too many gets another "continue" and the
        // test fails on its expectations instead of hanging in Run.
        f.Send(kActions[std::min(stop++, 4)]);
    };
    s.Request("setBreakpoints", Breakpoints("/game/steps.lua", {{{"line", 6}}}));
    ASSERT_TRUE(Run("steps.lua"));
    // Run can return before the last answers have reached the front end, so the messages are read
    // once the final "continue" is answered.
    s.front->WaitFor([](const json& m) { return IsResponse(m, "continue"); });
    const std::vector<json> messages = s.front->Messages();
    std::vector<int> lines;
    std::vector<std::string> reasons;
    for (const json& m : Matching(messages, [](const json& m) { return IsResponse(m, "stackTrace"); }))
        lines.push_back(m["body"]["stackFrames"][0]["line"]);
    for (const json& m : Matching(messages, [](const json& m) { return IsEvent(m, "stopped"); }))
        reasons.push_back(m["body"]["reason"]);
    EXPECT_EQ(lines, (std::vector<int>{6, 7, 8, 2, 9}));
    EXPECT_EQ(reasons, (std::vector<std::string>{"breakpoint", "step", "step", "step", "step"}));
    // Step and continue requests fail with "not stopped" when the script is running, so success
    // here shows that each one arrived during a pause.
    for (const json& m : Matching(messages, [](const json& m) { return m.value("type", "") == "response"; }))
        EXPECT_TRUE(m["success"].get<bool>()) << m;
}

TEST_F(DebugHook, APauseRequestStopsAtTheNextLineAndASecondOneChangesNothing) {
    Register("steps.lua", "local a = 1\nlocal b = 2\n", "/game/steps.lua");
    int stops = 0;
    s.front->on_message = [&stops](FrontEnd& f, const json& m) {
        if (!IsEvent(m, "stopped")) return;
        ++stops;
        f.Send("pause");
        f.Send("continue");
    };
    EXPECT_TRUE(s.Request("pause")["success"].get<bool>());
    ASSERT_TRUE(Run("steps.lua"));
    s.front->WaitFor([](const json& m) { return IsResponse(m, "continue"); });
    EXPECT_EQ(stops, 1);
    const json stopped = s.front->Event("stopped");
    EXPECT_EQ(stopped["body"]["reason"], "pause");
    // The search starts at message 2, past the first pause's answer at 0 and the stop at 1.
    // Without that offset the first answer would match and the second request could go unanswered
    // unnoticed.
    EXPECT_TRUE(s.front->WaitFor([](const json& m) { return IsResponse(m, "pause"); }, nullptr, 1.0, 2)["success"].get<bool>());
}

TEST_F(DebugHook, AnErrorStopsOnlyWhenTheFrontEndAskedAndTheTracebackComesBackEitherWay) {
    Register("err.lua", "local function boom()\n  error('boom!')\nend\nboom()\n", "/game/err.lua");
    Register("table_err.lua", "error({})\n", "/game/table_err.lua");
    // Set from the start, so that an unwanted stop in the first run is let go again and is caught
    // by an expectation, not by a test that hangs.
    s.front->on_message = [](FrontEnd& f, const json& m) {
        if (!IsEvent(m, "stopped")) return;
        f.Send("stackTrace");
        f.Send("continue");
    };
    std::string result;
    EXPECT_FALSE(Run("err.lua", &result));
    // rfind with position 0 can match only at the very start, so this is a test for a prefix; the
    // rest of the traceback is left open.
    EXPECT_EQ(result.rfind("err.lua:2: boom!\nstack traceback:", 0), 0u) << result;
    // Proves an absence, so it has to wait: 0.3 is how long a stop gets to turn up while the pump
    // keeps the debugger polled.
    EXPECT_TRUE(s.front->Event("stopped", s.Pump(), 0.3).is_null());

    // A filter name the debugger doesn't know may stand beside "errors" without spoiling it.
    EXPECT_EQ(s.Request("setExceptionBreakpoints", {{"filters", {"other", "errors"}}})["body"],
              (json{{"breakpoints", json::array()}}));
    EXPECT_FALSE(Run("err.lua", &result));
    EXPECT_EQ(result.rfind("err.lua:2: boom!\nstack traceback:", 0), 0u) << result;
    const json stopped = s.front->Event("stopped");
    EXPECT_EQ(stopped["body"]["reason"], "exception");
    // The front end gets the bare message. The traceback is added to what the script's caller
    // receives, so the two texts differ.
    EXPECT_EQ(stopped["body"]["text"], "err.lua:2: boom!");
    EXPECT_EQ(stopped["body"]["description"], "err.lua:2: boom!");
    const json trace = s.front->WaitFor([](const json& m) { return IsResponse(m, "stackTrace"); });
    std::vector<std::string> names;
    for (const json& frame : trace["body"]["stackFrames"]) names.push_back(frame["name"]);
    // Innermost first: the C function on top is the message handler itself, still running, then
    // Lua's error, then the script's own function and its main chunk. That is why boom is frame 2
    // in the checks below.
    EXPECT_EQ(names, (std::vector<std::string>{"[C] ?", "[C] error", "boom", "(the script)"}));
    EXPECT_EQ(trace["body"]["stackFrames"][2]["source"], (json{{"name", "err.lua"}, {"path", "/game/err.lua"}}));
    EXPECT_EQ(trace["body"]["stackFrames"][2]["line"], 2);
    EXPECT_EQ(trace["body"]["stackFrames"][1]["presentationHint"], "subtle");

    // A value that isn't text stops with "error" and comes back as it was.
    EXPECT_FALSE(Run("table_err.lua", &result));
    // The handler must hand back the table itself. Had it turned the value into text with a
    // traceback, Run would have returned that text and not the type's name.
    EXPECT_EQ(result, "table");
    // The front end files a message after its handler ran, so the stop may still be on its way.
    const json table_stop = s.front->WaitFor(
        [](const json& m) { return IsEvent(m, "stopped") && m["body"].value("text", "") == "error"; });
    EXPECT_FALSE(table_stop.is_null()) << "no stop with the text \"error\"";
}

TEST_F(DebugHook, AFrontEndThatGoesWhilePausedLetsTheGameGoOnAndLeavesNothingSet) {
    Register("loop.lua", kLoop, "/game/loop.lua");
    s.Request("setExceptionBreakpoints", {{"filters", {"errors"}}});
    s.Request("setBreakpoints", Breakpoints("/game/loop.lua", {{{"line", 3}}}));
    s.front->on_message = [](FrontEnd& f, const json& m) {
        if (IsEvent(m, "stopped")) f.Hangup();
    };
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(Run("loop.lua"));  // paused once; the game goes on when the connection ends
    // A generous limit: it tells a pause that ended with the connection from one that waited for
    // some long timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(s.front->Ended());
    // The end of the connection is noticed on the socket thread. Polling before that would find
    // nothing queued, and the breakpoints would still be there when they are checked.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (s.debugger.Attached() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s.debugger.Poll();  // the front end's going, queued by the socket thread
    EXPECT_TRUE(s.debugger.BreakpointLines("loop.lua").empty());
    // With no breakpoints and no error filter left, the state runs without a hook, so a departed
    // front end costs the scripts nothing per line.
    EXPECT_EQ(lua_gethook(L), nullptr);

    // The next front end starts afresh: no breakpoints, no breaking on errors.
    s.Connect();
    // A script that fails at once: had the "errors" filter of the last front end survived, this
    // run would stop.
    Register("err.lua", "error('x')\n", "/game/err.lua");
    EXPECT_FALSE(Run("err.lua"));
    EXPECT_TRUE(s.front->Event("stopped", s.Pump(), 0.3).is_null());
}

// ---- the request table and the connection

using DebugRequests = DebuggedState;

// The rows run in order over one connection. No script is paused, which is why the step requests
// fail while the stack, scopes and variables succeed with empty lists. Requests after "disconnect"
// are still answered, as "terminate" shows.
TEST_F(DebugRequests, EachRequestIsAnsweredByTheTable) {
    // The first chunk registered gets source reference 1, which the "source" row asks for. Without
    // a path, that reference is how a front end can fetch its text.
    Register("door.lua", "return 1\n", "");
    const json capabilities{{"supportsConfigurationDoneRequest", true},
                            {"supportsConditionalBreakpoints", true},
                            {"supportsHitConditionalBreakpoints", true},
                            {"supportsLogPoints", true},
                            {"supportsEvaluateForHovers", true},
                            {"exceptionBreakpointFilters", {{{"filter", "errors"}, {"label", "Lua errors"}, {"default", true}}}}};
    // A failed row expects a null body and a message; a successful one expects its body and no
    // "message" key at all. The evaluate rows run with nothing paused, so frame 7 doesn't exist
    // and the expression is still worked out. error('no', 0) uses level 0, which keeps Lua from
    // putting a position before the text.
    const struct {
        const char* command;
        json arguments;
        bool success;
        json body;            // of a success
        const char* message;  // of a failure
    } cases[] = {
        {"initialize", json::object(), true, capabilities, ""},
        {"attach", json::object(), true, json::object(), ""},
        {"launch", json::object(), true, json::object(), ""},
        {"configurationDone", json::object(), true, json::object(), ""},
        {"threads", json::object(), true, {{"threads", {{{"id", 1}, {"name", "Lua (the game's thread)"}}}}}, ""},
        {"continue", json::object(), false, nullptr, "not stopped"},
        {"next", json::object(), false, nullptr, "not stopped"},
        {"stepIn", json::object(), false, nullptr, "not stopped"},
        {"stepOut", json::object(), false, nullptr, "not stopped"},
        {"stackTrace", json::object(), true, {{"stackFrames", json::array()}, {"totalFrames", 0}}, ""},
        {"scopes", {{"frameId", 1}}, true, {{"scopes", json::array()}}, ""},
        {"variables", {{"variablesReference", 1}}, true, {{"variables", json::array()}}, ""},
        {"source", {{"sourceReference", 1}}, true, {{"content", "return 1\n"}, {"mimeType", "text/x-lua"}}, ""},
        {"source", {{"sourceReference", 99}}, false, nullptr, "no such source"},
        {"source", json::object(), false, nullptr, "no such source"},
        {"evaluate", {{"expression", "1 + 1"}, {"frameId", 7}, {"context", "hover"}}, true,
         {{"result", "2"}, {"type", "number"}, {"variablesReference", 0}}, ""},
        {"evaluate", {{"expression", "error('no', 0)"}}, false, nullptr, "no"},
        {"nope", json::object(), false, nullptr, "not supported: nope"},
        {"disconnect", json::object(), true, json::object(), ""},
        {"terminate", json::object(), true, json::object(), ""},
    };
    // Request returns null when no answer came, so that is asserted before the fields are read;
    // the trace names the command of the row that failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const json r = s.Request(c.command, c.arguments);
        ASSERT_FALSE(r.is_null());
        EXPECT_EQ(r["type"], "response");
        EXPECT_EQ(r["command"], c.command);
        EXPECT_EQ(r["success"], c.success);
        EXPECT_EQ(r["body"], c.body);
        if (c.success)
            EXPECT_FALSE(r.contains("message"));
        else
            EXPECT_EQ(r["message"], c.message);
    }
    // The event belongs to the "initialize" row at the top; it is sent besides the answer, not in
    // place of it.
    EXPECT_EQ(s.front->Event("initialized")["body"], json::object());
    // The connection outlives the Lua state: evaluate is still answered, with a failure. The
    // fixture's TearDown detaches again afterwards, so a second Detach must do no harm.
    s.debugger.Detach();
    EXPECT_EQ(s.Request("evaluate", {{"expression", "1"}})["message"], "no game running");
}

TEST_F(DebugRequests, FieldsOfAnotherTypeTakeTheirDefaultsAndRequestsWithoutACommandGetNoAnswer) {
    Register("a.lua", "return 1\n", "/a.lua");
    const json set = s.Request("setBreakpoints", {{"source", {{"path", "/a.lua"}}},
                                                  {"breakpoints", {{{"line", "7"}}, 5, {{"line", 3.5}}, {{"line", 4}, {"condition", 1}}}}});
    std::vector<int> lines;
    for (const json& b : set["body"]["breakpoints"]) lines.push_back(b["line"]);
    EXPECT_EQ(lines, (std::vector<int>{0, 0, 0, 4}));
    // Arguments that aren't an object at all are taken as if every field were missing.
    EXPECT_EQ(s.Request("scopes", json(5))["body"], (json{{"scopes", json::array()}}));
    // No command, a command of another type, a request that isn't an object: nothing answers.
    s.front->SendRaw(kx::FrameDebugMessage(json{{"seq", 501}}));
    s.front->SendRaw(kx::FrameDebugMessage(json{{"seq", 502}, {"command", 5}}));
    s.front->SendRaw(kx::FrameDebugMessage(json::array({1, 2})));
    // The announced 5 bytes are exactly "{nope", so the framing is right and the body isn't JSON.
    // The next message starts where it should, and the connection lives on.
    s.front->SendRaw("Content-Length: 5\r\n\r\n{nope");
    // A body nested 1000 levels deep, 2000 bytes in all, correctly framed: parsing it must neither
    // end the connection nor draw an answer.
    s.front->SendRaw("Content-Length: 2000\r\n\r\n" + std::string(1000, '[') + std::string(1000, ']'));
    EXPECT_FALSE(s.Request("threads").is_null());  // the stream stays in step
    // The raw requests are numbered from 501, above anything the session's own few requests reach,
    // so an answer to one of them would show by its request_seq.
    for (const json& m : s.front->Messages()) EXPECT_LT(m.value("request_seq", 0), 500) << m;
}

// References are given out in order of registration, so c.lua is 3. Chunks without a path are
// matched by file name, whatever the folder and case: "/elsewhere/LAMP.LUA" fits "level/Lamp.lua".
// A chunk called just "lamp" lacks the extension and gets nothing. Where two sets fit one chunk,
// the lines of one apply; they are not joined.
TEST_F(DebugRequests, SourcesAreMatchedByPathByReferenceAndByFileNameInAPathlessChunk) {
    Register("a.lua", "", "C:\\Game\\Scripts\\Door.lua");
    Register("b.lua", "", "");
    Register("c.lua", "", "");  // source reference 3
    Register("level/Lamp.lua", "", "");
    Register("lamp", "", "");
    s.Request("setBreakpoints", Breakpoints("C:\\Game\\Scripts\\Door.lua", {{{"line", 1}}}));
    s.Request("setBreakpoints", {{"source", {{"sourceReference", 3}}}, {"breakpoints", {{{"line", 2}}}}});
    s.Request("setBreakpoints", Breakpoints("/elsewhere/LAMP.LUA", {{{"line", 3}}}));
    s.Request("setBreakpoints", Breakpoints("/zzz/other/lamp.lua", {{{"line", 4}}}));
    EXPECT_EQ(s.debugger.BreakpointLines("a.lua"), (std::vector<int32_t>{1}));
    EXPECT_TRUE(s.debugger.BreakpointLines("b.lua").empty());
    EXPECT_EQ(s.debugger.BreakpointLines("c.lua"), (std::vector<int32_t>{2}));
    EXPECT_EQ(s.debugger.BreakpointLines("level/Lamp.lua"), (std::vector<int32_t>{4}));  // the last set tried wins
    EXPECT_TRUE(s.debugger.BreakpointLines("lamp").empty());
    // Lower case and forward slashes make different spellings of one path equal. The set below
    // relies on it: it is written in the normalised form and replaces the one made with
    // backslashes.
    EXPECT_EQ(kx::NormaliseSourcePath("C:\\Game\\Scripts\\Door.lua"), "c:/game/scripts/door.lua");
    // A new set for a source replaces its breakpoints.
    s.Request("setBreakpoints", Breakpoints("c:/game/scripts/door.lua", {{{"line", 8}}, {{"line", 9}}}));
    EXPECT_EQ(s.debugger.BreakpointLines("a.lua"), (std::vector<int32_t>{8, 9}));
}

// The counter belongs to the debugger and not to a connection: the first front end uses seq and
// seq + 1, the second goes on with seq + 2 and seq + 3.
TEST(DebugServer, SequenceNumbersRunOnAcrossFrontEndsAndASecondOneWaitsForTheFirst) {
    Session s;
    const json first = s.Request("initialize");
    const int seq = first["seq"];
    EXPECT_EQ(s.front->Event("initialized")["seq"], seq + 1);
    // The second connection succeeds and its request can be sent at once, but both wait until the
    // first front end has closed.
    FrontEnd second(s.debugger.Port());
    ASSERT_TRUE(second.Connected());
    const int asked = second.Send("initialize");
    EXPECT_TRUE(second.ResponseTo(asked, s.Pump(), 0.3).is_null());  // not served while the first is
    s.front->Close();
    const json answered = second.ResponseTo(asked, s.Pump());
    ASSERT_FALSE(answered.is_null());
    EXPECT_EQ(answered["seq"], seq + 2);
    EXPECT_EQ(second.Event("initialized")["seq"], seq + 3);
}

TEST(DebugServer, OutputGoesOnlyToAnAttachedFrontEnd) {
    // No Session here, because a session connects its front end straight away and this test needs
    // the time before anyone is attached.
    kx::ScriptDebugger debugger;
    ASSERT_TRUE(debugger.Listen(0));
    debugger.SendOutput("lost\n", "stdout");
    FrontEnd front(debugger.Port());
    while (!debugger.Attached()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    debugger.SendOutput("kept\n", "stdout");
    // The request serves as a marker. Messages arrive in order, so once it is answered, any output
    // sent earlier is there too, and exactly two messages prove that "lost" wasn't kept for later.
    const int asked = front.Send("threads");
    ASSERT_FALSE(front.ResponseTo(asked, [&] { debugger.Poll(); }).is_null());
    const std::vector<json> messages = front.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["body"], (json{{"category", "stdout"}, {"output", "kept\n"}}));
}

// The body is a complete evaluate request that would set a global if it ran. What is wrong lies in
// the header block alone: a request line with foreign headers, a length far past what is allowed,
// and one unknown header before a correct length.
TEST(DebugServer, WhatIsNotTheProtocolEndsTheConnectionAndRunsNothing) {
    // The state is created outside the session's scope so that the global can be looked up after
    // the session and its threads of work are gone.
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    {
        Session s;
        s.debugger.Attach(L);
        const std::string body = R"({"seq":1,"type":"request","command":"evaluate","arguments":{"expression":"pwned = true"}})";
        const std::string blocks[] = {
            "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://example.com\r\nContent-Type: text/plain\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body,
            "Content-Length: 99999999999\r\n\r\n" + body,
            "Cookie: a=b\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        };
        for (const std::string& block : blocks) {
            s.front->SendRaw(block);
            // Ended has to hold before the front end closes its own side; otherwise the test
            // couldn't tell who ended the connection.
            EXPECT_TRUE(s.front->Ended());
            s.front->Close();
            s.Connect();  // and the next front end is served
            EXPECT_FALSE(s.Request("threads").is_null());
        }
        s.debugger.Detach();
    }
    lua_getglobal(L, "pwned");
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_close(L);
}

// Port 0 lets the system pick a free port, and the socket stays open so that the debugger's
// attempt on the same port must fail.
TEST(DebugServer, APortAnotherProgramHoldsIsToldOnce) {
    kx::platform::ListenStatus status;
    const int held = kx::platform::ListenOnLoopback(0, 1, &status);
    ASSERT_GE(held, 0);
    const int port = kx::platform::LocalPort(held);
    // Capturing starts before the debugger exists and ends after its scope, so whatever its
    // destructor writes counts as well.
    testing::internal::CaptureStderr();
    {
        kx::ScriptDebugger debugger;
        EXPECT_FALSE(debugger.Listen(port));
        EXPECT_EQ(debugger.Port(), 0);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string warning = "Script debugger: port " + std::to_string(port) + " isn't free";
    EXPECT_NE(err.find(warning), std::string::npos) << err;
    // The first and the last occurrence are at the same place, so the warning was written exactly
    // once.
    EXPECT_EQ(err.find(warning), err.rfind(warning));
    kx::platform::CloseSocket(held);
}

// ---- what one front end may hold of the game

// Waits up to 10 s for `done`.
bool Eventually(const std::function<bool()>& done) {
    // A steady clock, so a change of the system's time can neither stretch nor cut the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Asked once more after the loop, so a condition that comes true at the deadline still counts.
    // A successful wait therefore calls `done` at least twice, and it must not change anything.
    return done();
}

// All requests go into one string, numbered first to first + count - 1, so a single send delivers
// the whole batch.
std::string ThreadsRequests(int first, int count) {
    std::string wire;
    for (int seq = first; seq < first + count; ++seq)
        wire += kx::FrameDebugMessage(json{{"seq", seq}, {"type", "request"}, {"command", "threads"}});
    return wire;
}

// With a bound of k and 3k + 5 requests, the frames leave 2k + 5, k + 5, 5 and then 0 in the
// queue. The odd 5 show that a frame with less than its bound to do still empties the queue.
TEST(DebugServer, EachFrameAnswersTheOldestRequestsUpToItsBound) {
    Session s;
    constexpr size_t kBound = kx::ScriptDebugger::kRequestsPerFrame;
    const int total = static_cast<int>(3 * kBound + 5);
    s.front->SendRaw(ThreadsRequests(1, total));
    // All requests must be queued before the first Poll. If some were still arriving, the count
    // left after a frame would depend on timing.
    ASSERT_TRUE(Eventually([&] { return s.debugger.QueuedRequests() == static_cast<size_t>(total); }));
    for (int frame = 1; frame <= 4; ++frame) {
        s.debugger.Poll();
        const size_t answered = std::min<size_t>(frame * kBound, total);
        EXPECT_EQ(s.debugger.QueuedRequests(), total - answered);
        ASSERT_TRUE(Eventually([&] { return s.front->Messages().size() >= answered; })) << "frame " << frame;
    }
    const std::vector<json> answers = s.front->Messages();
    ASSERT_EQ(answers.size(), static_cast<size_t>(total));
    // The answers carry 1, 2, 3 and so on without a gap, so requests are served oldest first and
    // none is lost between frames.
    for (int i = 0; i < total; ++i) EXPECT_EQ(answers[i]["request_seq"], i + 1);
}

TEST(DebugServer, AFrontEndPastTheQueuesCapIsClosedAndTheNextOneIsServed) {
    Session s;
    testing::internal::CaptureStderr();
    // Nothing polls while these arrive, so the queue can only grow; 100 more than it holds makes
    // sure the cap is passed.
    s.front->SendRaw(ThreadsRequests(1, static_cast<int>(kx::ScriptDebugger::kRequestQueueCap) + 100));
    const bool ended = s.front->Ended();
    ASSERT_TRUE(Eventually([&] { return !s.debugger.Attached(); }));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended);
    EXPECT_NE(err.find("warn  Script debugger: a connection that sends requests faster than the game answers them was closed\n"),
              std::string::npos)
        << err;
    // The cap's worth and the front end's going, nothing past it.
    EXPECT_TRUE(Eventually([&] { return s.debugger.QueuedRequests() == kx::ScriptDebugger::kRequestQueueCap + 1; }));
    while (s.debugger.QueuedRequests() > 0) s.debugger.Poll();
    s.front->Close();
    s.Connect();
    EXPECT_FALSE(s.Request("threads").is_null());
}

// Each request is tiny and its answer is 1 MiB, so 64 of them fit easily on the way in while their
// answers pile up on the way out.
TEST(DebugServer, AFrontEndThatDoesntReadIsDroppedOnceItsUnreadAnswersFillAndNoFrameWaitsOnIt) {
    kx::ScriptDebugger debugger;
    ASSERT_TRUE(debugger.Listen(0));
    debugger.RegisterChunk("big.lua", "", std::string(1 << 20, 'x'));  // each answer 1 MiB
    // A bare socket and not a FrontEnd, which would read the answers and so keep the backlog from
    // growing.
    const kx::platform::SocketHandle reader = kx::platform::ConnectToLoopback(debugger.Port());  // never reads
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(Eventually([&] { return debugger.Attached(); }));
    std::string wire;
    for (int seq = 1; seq <= 64; ++seq)
        wire += kx::FrameDebugMessage(json{{"seq", seq}, {"command", "source"}, {"arguments", {{"sourceReference", 1}}}});
    // The count returned must be the full length: a partial send would cut a request in half, and
    // the queue wouldn't reach 64.
    ASSERT_EQ(kx::platform::SendSome(reader, wire.data(), wire.size()), static_cast<long long>(wire.size()));
    ASSERT_TRUE(Eventually([&] { return debugger.QueuedRequests() == 64; }));

    testing::internal::CaptureStderr();
    // One frame's 32 MiB of answers against a cap of 16: dropped in that frame, however long the
    // reader would take, and the next frame sends nothing more.
    debugger.Poll();
    // Takes the other half of the 64 requests. Their answers have nowhere to go, and only the
    // entry for the departure is left in the queue afterwards.
    debugger.Poll();
    const bool dropped = Eventually([&] { return !debugger.Attached(); });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(Eventually([&] { return debugger.QueuedRequests() == 1; }));  // the front end's going
    EXPECT_NE(err.find("warn  Script debugger: a connection that doesn't read its answers was closed\n"), std::string::npos)
        << err;
    // Found once in the whole output, so the second frame doesn't repeat the warning for a
    // connection that is already dropped.
    EXPECT_EQ(err.find("doesn't read"), err.rfind("doesn't read")) << err;
    kx::platform::CloseSocket(reader);
}

// ---- in the script host

// A host whose game context carries a session's debugger.
struct DebuggedHost {
    // Declared before the host and so destroyed after it: the host's context holds a pointer to
    // this session's debugger.
    Session s;
    scripttest::Host host;
    DebuggedHost() { host.context.script_debugger = &s.debugger; }
    // The scripts stop while the debugger and the connection still exist, so their Lua state can
    // be detached in an orderly way.
    ~DebuggedHost() { host.scripts.Stop(); }
};

TEST(DebugInTheHost, TheStackNamesTheScriptsFunctionsAndBreakpointsOutliveTheLevel) {
    DebuggedHost d;
    const std::string script = "function on_update(dt)\n  local a = 2\n  local hp = 7\n  seen = (seen or 0) + a\nend\n";
    const std::string path = (scripttest::FreshFolder() / "dbg.lua").string();
    scripttest::WriteFile(path, script);
    d.host.context.script_files = true;  // a developer's run: chunks keep their files
    // The path under which the chunk's file is known; the breakpoint below names the same one.
    d.host.context.extra_script_paths = {path};
    d.host.Start({{"dbg.lua", script}});
    // State machine of the front end: the stack, the first frame's scopes, its locals, then on.
    d.s.front->on_message = [](FrontEnd& f, const json& m) {
        if (IsEvent(m, "stopped")) {
            f.Send("stackTrace");
            f.Send("scopes", {{"frameId", 1}});
        } else if (IsResponse(m, "scopes")) {
            f.Send("variables", {{"variablesReference", m["body"]["scopes"][0]["variablesReference"]}});
        } else if (IsResponse(m, "variables")) {
            f.Send("continue");
        }
    };
    d.s.Request("setBreakpoints", Breakpoints(path, {{{"line", 4}}}));
    // The label in the stack comes from calling the behaviour table's _where function, so the test
    // supplies a small one with a fixed text.
    ASSERT_EQ(d.host.Run("behaviour = {_where = function() return 'guard: patrol > wait' end}"), "");
    d.host.scripts.Update(0.016f);
    const json trace = d.s.front->WaitFor([](const json& m) { return IsResponse(m, "stackTrace"); });
    ASSERT_FALSE(trace.is_null());
    const json& frames = trace["body"]["stackFrames"];
    EXPECT_EQ(frames[0]["name"], "on_update");
    EXPECT_EQ(frames[0]["line"], 4);
    EXPECT_EQ(frames[0]["source"], (json{{"name", "dbg.lua"}, {"path", path}}));
    // The two labels come after the script's real frames, so they are found from the end. At least
    // three frames means both labels and on_update. Their ids start at 1000000, far above those of
    // real frames, and they are counted in totalFrames.
    const size_t count = frames.size();
    ASSERT_GE(count, 3u);
    EXPECT_EQ(frames[count - 2], (json{{"id", 1000001}, {"name", "behaviour: guard: patrol > wait"}, {"line", 0}, {"column", 0},
                                       {"presentationHint", "label"}}));
    EXPECT_EQ(frames[count - 1], (json{{"id", 1000000}, {"name", "engine: dbg.lua"}, {"line", 0}, {"column", 0},
                                       {"presentationHint", "label"}}));
    EXPECT_EQ(trace["body"]["totalFrames"], count);
    const json locals = d.s.front->WaitFor([](const json& m) { return IsResponse(m, "variables"); });
    // Locals come in the order Lua holds them: the parameter dt first, then a.
    EXPECT_EQ(locals["body"]["variables"][0], (json{{"name", "dt"}, {"value", "0.016"}, {"type", "number"}, {"variablesReference", 0}}));
    EXPECT_EQ(locals["body"]["variables"][1], (json{{"name", "a"}, {"value", "2"}, {"type", "number"}, {"variablesReference", 0}}));
    d.s.front->WaitFor([](const json& m) { return IsResponse(m, "continue"); });
    EXPECT_EQ(d.host.InstanceGlobal("dbg.lua", "seen"), "2");

    // The next level's chunk of that file pauses at the same breakpoint without being told again.
    d.host.scripts.Stop();
    d.host.Start({{"dbg.lua", script}});
    // The first level's "continue" answer is already among the messages. Searching from here on
    // makes the wait match an answer from the new level.
    const size_t before = d.s.front->Messages().size();
    d.host.scripts.Update(0.016f);
    EXPECT_FALSE(d.s.front->WaitFor([](const json& m) { return IsResponse(m, "continue"); }, nullptr, 10.0, before).is_null());
    EXPECT_EQ(Matching(d.s.front->Messages(), [](const json& m) { return IsEvent(m, "stopped"); }).size(), 2u);
}

TEST(DebugInTheHost, ACoroutineMadeBeforeItsBreakpointStillPausesInIt) {
    DebuggedHost d;
    const std::string path = "/game/co.lua";
    d.host.context.extra_script_paths = {path};
    d.host.Start({{"co.lua", "co = coroutine.create(function()\n  for i = 1, 3 do\n    coroutine.yield(i)\n  end\nend)\n"}});
    d.s.front->on_message = [](FrontEnd& f, const json& m) {
        if (IsEvent(m, "stopped")) f.Send("continue");
    };
    d.s.Request("setBreakpoints", Breakpoints(path, {{{"line", 3}}}));
    // The script's globals live in its instance's environment, which Eval doesn't see. Publishing
    // that environment as co_env makes the coroutine reachable.
    kx::ScriptInstance& instance = d.host.impl().instances.back();
    instance.env.Push(d.host.L());
    lua_setglobal(d.host.L(), "co_env");
    EXPECT_EQ(d.host.Eval("select(2, coroutine.resume(co_env.co))"), "1");
    EXPECT_FALSE(d.s.front->Event("stopped").is_null());
}

// The mods of a run, for the budget's tests.
struct ModsOn {
    kx::Mods mods;
    ModsOn() {
        kx::ModRecord r;
        r.id = "m1";
        r.active = r.enabled = true;
        mods.records.push_back(r);
        // The active mods are set by pointer, so this object must stay where it is for as long as
        // scripts run; the destructor clears the pointer again.
        kx::SetActiveMods(&mods);
    }
    ~ModsOn() { kx::SetActiveMods(nullptr); }
};

TEST(DebugInTheHost, AModsCallRunsUnderItsBudgetWithoutBreakpointsAndAnErrorInItStillStops) {
    // Declared before the host, so the mods are still active while the host stops its scripts.
    ModsOn mods;
    DebuggedHost d;
    d.host.Start();
    // Starts a script on behalf of mod "m1" and runs its on_start, giving back the newest instance
    // or null when it couldn't start. Each pointer is used up before the next script is started,
    // so it doesn't matter whether the list moves its elements as it grows.
    const auto start_mod = [&](const std::string& name, const std::string& source) -> kx::ScriptInstance* {
        if (!d.host.impl().StartInstance(entt::null, name, source, "", "m1")) return nullptr;
        kx::ScriptInstance& instance = d.host.impl().instances.back();
        d.host.impl().CallOnStart(instance);
        return &instance;
    };
    // The mod's chunk has no file: a breakpoint on any path ending in its file name finds it,
    // but the budget's count hook is the only one inside the mod's call.
    d.s.Request("setBreakpoints", Breakpoints("/mods/m1/t.lua", {{{"line", 3}}}));
    kx::ScriptInstance* ran = start_mod("m1 (t.lua)", "function on_start()\n  local n = 0\n  n = n + 1\n  done = n\nend\n");
    ASSERT_TRUE(ran);
    EXPECT_FALSE(ran->stopped);
    EXPECT_EQ(d.host.InstanceGlobal("m1 (t.lua)", "done"), "1");
    EXPECT_TRUE(Matching(d.s.front->Messages(), [](const json& m) { return IsEvent(m, "stopped"); }).empty());
    EXPECT_EQ(lua_gethook(d.host.L()), &kx::ScriptDebugger::OnHook);  // the debugger's hook is back

    // An endless loop in a mod still runs out of instructions with breakpoints set.
    kx::ScriptInstance* endless = start_mod("m1 (loop.lua)", "function on_start()\n  while true do end\nend\n");
    ASSERT_TRUE(endless);
    // The instance did start, so the pointer is there, and it was stopped during on_start. The
    // reason is found in the newest script error.
    EXPECT_TRUE(endless->stopped);
    ASSERT_FALSE(d.host.context.script_errors.empty());
    EXPECT_NE(d.host.context.script_errors.back().find("over its CPU budget"), std::string::npos)
        << d.host.context.script_errors.back();
    EXPECT_EQ(lua_gethook(d.host.L()), &kx::ScriptDebugger::OnHook);

    // A mod's error stops the game when the front end asked for it; the time it is held paused
    // past the budget's wall clock is no time the call spent.
    d.s.Request("setExceptionBreakpoints", {{"filters", {"errors"}}});
    d.s.front->on_message = [](FrontEnd& f, const json& m) {
        if (!IsEvent(m, "stopped")) return;
        // Holds the pause 300 ms longer than a mod's call may last. If the paused time counted,
        // the call would be cut off for its budget and the checks for "lever stuck" below would
        // find another error.
        std::this_thread::sleep_for(kx::kModCallWallClock + std::chrono::milliseconds(300));
        f.Send("continue");
    };
    kx::ScriptInstance* failing = start_mod("m1 (err.lua)", "function on_start()\n  error('lever stuck')\nend\n");
    ASSERT_TRUE(failing);
    const json stopped = d.s.front->Event("stopped");
    EXPECT_EQ(stopped["body"]["reason"], "exception");
    // A search and not a comparison, because Lua puts the chunk's name and line before the
    // message.
    EXPECT_NE(stopped["body"].value("text", "").find("lever stuck"), std::string::npos) << stopped.dump();
    EXPECT_NE(d.host.context.script_errors.back().find("lever stuck"), std::string::npos) << d.host.context.script_errors.back();
    EXPECT_EQ(lua_gethook(d.host.L()), &kx::ScriptDebugger::OnHook);
}

TEST(DebugInTheHost, TheBehaviourViewIsClosedAndEmptyUntilTheBehaviourScriptSaysOtherwise) {
    scripttest::Host host;
    EXPECT_FALSE(host.scripts.BehaviourDebugOpen());
    EXPECT_FALSE(host.scripts.BehaviourDebugView(entt::null).valid);
    host.Start();
    EXPECT_FALSE(host.scripts.BehaviourDebugOpen());
    // 1 counts as true in a Lua condition but isn't the boolean, and the host insists on the
    // boolean.
    ASSERT_EQ(host.Run("behaviour = {debug_open = 1}"), "");
    EXPECT_FALSE(host.scripts.BehaviourDebugOpen());  // not the boolean true
    host.scripts.SetBehaviourDebugOpen(true);
    EXPECT_TRUE(host.scripts.BehaviourDebugOpen());
    // The host's setter writes into the script's own table, so both sides read one value.
    EXPECT_EQ(host.Eval("behaviour.debug_open"), "true");
    // Open and valid are separate: the view is open now, but there is no agent behind a null
    // entity to fill it.
    EXPECT_FALSE(host.scripts.BehaviourDebugView(entt::null).valid);
}

} // namespace

// F7's switch is the host's: it holds without a behaviour script (the view then says it has no
// agent) and over a restart of the scripts, and the script's own opening shows the view too.
TEST(DebugInTheHost, TheBehaviourViewSwitchHoldsWithoutABehaviourScript) {
    scripttest::Host host;
    // Set before Start, so the value has to be held by the host, as no script exists that could
    // hold it.
    host.scripts.ShowBehaviourView(true);
    EXPECT_TRUE(host.scripts.BehaviourViewShown()) << "before any level";
    host.Start();
    EXPECT_TRUE(host.scripts.BehaviourViewShown()) << "a level without agents";
    EXPECT_FALSE(host.scripts.BehaviourDebugView(entt::null).valid);
    host.scripts.ShowBehaviourView(false);
    EXPECT_FALSE(host.scripts.BehaviourViewShown());
    ASSERT_EQ(host.Run("behaviour = {}"), "");
    // Now that a behaviour table exists, the same call also sets its debug_open; in the calls
    // before, there was no table to pass it to.
    host.scripts.ShowBehaviourView(true);
    EXPECT_EQ(host.Eval("behaviour.debug_open"), "true") << "passed on to the behaviour script";
    host.scripts.ShowBehaviourView(false);
    // The host's switch is off at this point, so the view can be shown only because the script
    // opened it.
    ASSERT_EQ(host.Run("behaviour.debug_open = true"), "");
    EXPECT_TRUE(host.scripts.BehaviourViewShown()) << "behaviour.debug opened it";
}
