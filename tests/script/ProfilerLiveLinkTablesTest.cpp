// The `profiler` and `live_link` tables: the switches and what keeps the profiler on, the zone
// lists and their counts, nested zones, the answers without a renderer or live link, and the
// JSON conversion that makes every number a float and leaves nulls out.
#include <gtest/gtest.h>

#include <lua.h>
#include <nlohmann/json.hpp>

#include "ScriptTestHost.h"
#include "base/Profiler.h"
#include "devtools/LiveEdits.h"
#include "physics/PhysicsWorld.h"
#include "script/SubsystemBindings.h"

using scripttest::Host;

namespace {

// Four zones of known times (1 to 4 ms), finished into a frame.
void FourZones() {
    // Switching on from off empties the zone list, so zones measured by earlier tests in the same
    // process don't count here. Calling SetEnabled(true) alone on a running profiler would keep
    // them.
    kx::CpuProfiler::SetEnabled(false);
    kx::CpuProfiler::SetEnabled(true);
    // The time grows with the number, from 1,000,000 to 4,000,000 ns, so a listing with the
    // longest zone first runs from zone4 down to zone1.
    for (int i = 1; i <= 4; ++i)
        kx::CpuProfiler::AddTime(kx::CpuProfiler::Intern("zone" + std::to_string(i)), 1000000ull * i);
    // The times become readable once the frame is ended.
    kx::CpuProfiler::EndFrame();
}

TEST(ProfilerTable, SwitchesAndWhatKeepsTheProfilerOn) {
    Host h;
    h.Start();
    // The profiler is shared by the whole process, so the tests here set it to a known state first
    // and switch it off at the end; otherwise one test's state would leak into the next.
    kx::CpuProfiler::SetEnabled(false);
    // A missing argument and nil both mean on, and 0 is on too, because in Lua everything but
    // false and nil counts as true. The false entries in between make sure that each on is a real
    // change of the flag.
    const struct {
        const char* call;
        bool flag;
    } switches[] = {{"profiler.enable()", true}, {"profiler.enable(false)", false}, {"profiler.enable(nil)", true},
                    {"profiler.enable(false)", false}, {"profiler.enable(0)", true}};
    for (const auto& s : switches) {
        ASSERT_EQ(h.Run(s.call), "");
        EXPECT_EQ(h.context.profiler_on, s.flag) << s.call;
    }
    // Switching off waits for the frame loop; the overlay keeps it on there.
    ASSERT_EQ(h.Run("profiler.overlay() profiler.enable(false)"), "");
    // enabled() reads the profiler itself, which is still running, while profiler_on is the
    // script's request and has already gone false. No frame loop runs in this test, so the two
    // stay apart.
    EXPECT_EQ(h.Eval("profiler.enabled()"), "true");
    EXPECT_TRUE(h.context.profiler_overlay);
    EXPECT_FALSE(h.context.profiler_on);
    ASSERT_EQ(h.Run("profiler.overlay(false)"), "");
    EXPECT_FALSE(h.context.profiler_overlay);
    EXPECT_EQ(h.Eval("profiler.tracy()"), "off");
    kx::CpuProfiler::SetEnabled(false);
}

TEST(ProfilerTable, ZoneListsAndNamedZones) {
    Host h;
    h.Start();
    FourZones();
    // A limit of zero or less means no limit, and so does the string '2', which isn't converted to
    // a number. A fraction is rounded up: 2.5 gives three zones. A limit beyond the list, such as
    // 9, gives the four there are.
    const char* cases[][2] = {
        {"#profiler.zones()", "4"},
        {"#profiler.zones(0)", "4"},
        {"#profiler.zones(-1)", "4"},
        {"#profiler.zones(2.5)", "3"},
        {"#profiler.zones('2')", "4"},
        {"#profiler.zones(9)", "4"},
        {"profiler.zones()[1].name .. ' ' .. profiler.zones()[4].name", "zone4 zone1"},
        {"math.type(profiler.zones()[1].calls)", "integer"},
        {"profiler.zone('never measured')", "nil"},
        {"profiler.zone('zone3') > profiler.zone('zone2')", "true"},
    };
    for (const auto& c : cases) EXPECT_EQ(h.Eval(c[0]), c[1]) << c[0];
    EXPECT_NE(h.Run("profiler.zone(5)").find("string"), std::string::npos);
    EXPECT_NE(h.Run("profiler.begin()").find("string"), std::string::npos);
    // profiler.enable(true) while on keeps the zones; from off it empties them.
    ASSERT_EQ(h.Run("profiler.enable(true)"), "");
    EXPECT_EQ(h.Eval("#profiler.zones()"), "4");
    // Going through off is what makes the next enable start from an empty list; the enable before
    // it found the profiler running and kept all four zones.
    kx::CpuProfiler::SetEnabled(false);
    ASSERT_EQ(h.Run("profiler.enable(true)"), "");
    EXPECT_EQ(h.Eval("#profiler.zones()"), "0");
    kx::CpuProfiler::SetEnabled(false);
}

TEST(ProfilerTable, FinishClosesTheZoneOpenedLast) {
    Host h;
    h.Start();
    kx::CpuProfiler::SetEnabled(false);
    kx::CpuProfiler::SetEnabled(true);
    // Zones nest like a stack: finish takes no name and closes the innermost one, so outer is
    // still open when the frame ends and has no time to report yet.
    ASSERT_EQ(h.Run("profiler.begin('outer') profiler.begin('inner') profiler.finish()"), "");
    kx::CpuProfiler::EndFrame();
    EXPECT_EQ(h.Eval("profiler.zone('inner') ~= nil"), "true");
    EXPECT_EQ(h.Eval("profiler.zone('outer')"), "nil") << "still open";
    // The first finish closes outer and the second finds nothing open. Outer then shows up in the
    // frame in which it was closed, not the one in which it was opened.
    ASSERT_EQ(h.Run("profiler.finish() profiler.finish()"), "") << "a finish with nothing open does nothing";
    kx::CpuProfiler::EndFrame();
    EXPECT_EQ(h.Eval("profiler.zone('outer') ~= nil"), "true");
    EXPECT_EQ(h.Eval("#profiler.gpu()"), "0") << "no renderer";
    kx::CpuProfiler::SetEnabled(false);
}

// A script that never finishes its zones, or names a new one each frame, grows nothing without
// bound: 256 open zones at most, and past 4,096 names the rest share one zone.
TEST(ProfilerTable, ScriptZonesAreCapped) {
    Host h;
    h.Start();
    kx::CpuProfiler::SetEnabled(false);
    kx::CpuProfiler::SetEnabled(true);
    // Zones that are already open count towards the cap. Starting from none, 300 begins leave 256
    // open and the other 44 are dropped.
    const std::size_t before = kx::CpuProfiler::OpenZones();
    ASSERT_EQ(h.Run("for i = 1, 300 do profiler.begin('deep') end"), "");
    EXPECT_EQ(kx::CpuProfiler::OpenZones(), std::max<std::size_t>(before, 256));
    // More finishes than open zones on purpose: 256 of them close something and the remaining 44
    // must do nothing, so that the count ends at zero and doesn't go below it.
    ASSERT_EQ(h.Run("for i = 1, 300 do profiler.finish() end"), "");
    EXPECT_EQ(kx::CpuProfiler::OpenZones(), 0u);
    testing::internal::CaptureStderr();
    ASSERT_EQ(h.Run("for i = 1, 5000 do profiler.begin('name ' .. i) profiler.finish() end"), "");
    const std::string log = testing::internal::GetCapturedStderr();
    kx::CpuProfiler::EndFrame();
    EXPECT_EQ(h.Eval("profiler.zone('(other script zones)') ~= nil"), "true");
    // The names before this loop ('deep' and those of earlier tests) count among the 4,096.
    EXPECT_EQ(h.Eval("profiler.zone('name 1') ~= nil"), "true");
    // 'deep' already holds one of the 4,096 places, so at most 4,095 names of this loop can get a
    // zone of their own. That makes 'name 4096' sure to land in the shared zone.
    EXPECT_EQ(h.Eval("profiler.zone('name 4096')"), "nil");
    // The bound of 4,090 leaves room for up to six names taken before the loop, as their number
    // depends on which tests ran earlier in the process.
    EXPECT_EQ(h.Eval("(function() local n = 0 for i = 1, 5000 do if profiler.zone('name ' .. i) then n = n + 1 end end "
                     "return n end)() >= 4090"),
              "true");
    // The first and last match are at the same place when the text occurs once, but also when it
    // doesn't occur at all; the next check rules that out.
    EXPECT_EQ(log.find("over 4096 zone names"), log.rfind("over 4096 zone names")) << "told once: " << log;
    EXPECT_NE(log.find("over 4096 zone names"), std::string::npos) << log;
    kx::CpuProfiler::SetEnabled(false);
}

TEST(LiveLinkTable, WithoutAndWithTheLiveLink) {
    Host bare;
    bare.Start();
    EXPECT_EQ(bare.Eval("live_link.stats()"), "nil");
    EXPECT_EQ(bare.Eval("live_link.mesh_info('x')"), "nil");

    // Both are declared before the host, whose context points at them, so they outlive it.
    kx::LiveEdits edits;
    kx::PhysicsWorld physics;
    Host h;
    h.context.live_edits = &edits;
    h.context.physics = &physics;
    h.Start();
    EXPECT_EQ(h.Eval("type(live_link.stats())"), "table");
    // Walks every field and fails on the first number of Lua's integer subtype, so a count added
    // to the stats has to arrive as a float too.
    EXPECT_EQ(h.Eval("(function() for _, v in pairs(live_link.stats()) do if type(v) == 'number' and "
                     "math.type(v) ~= 'float' then return false end end return true end)()"),
              "true");
    // An unknown name gives a table with the single field found, not nil as without a live link.
    // The loop counts with pairs because # doesn't see string keys.
    EXPECT_EQ(h.Eval("(function() local n = 0 for _ in pairs(live_link.mesh_info('nobody')) do n = n + 1 end "
                     "return n end)()"),
              "1");
    EXPECT_EQ(h.Eval("live_link.mesh_info('nobody').found"), "false");
    EXPECT_NE(h.Run("live_link.mesh_info(3)").find("string"), std::string::npos);
}

TEST(LiveLinkTable, JsonReachesLuaWithFloatsAndWithoutNulls) {
    Host h;
    h.Start();
    // The conversion leaves its value on top of the stack, where lua_setglobal takes it off. The
    // null inside the array leaves a hole: 3 stays at index 3 instead of moving up to 2. The value
    // of "big" is 2^53 + 1, which a double can't hold exactly, yet it still has to come out as a
    // float and not as an integer.
    kx::JsonValueToLua(h.L(), nlohmann::json::parse(R"({"a": [1, null, 3], "gone": null, "n": 0, "s": "x",
                                                        "v": {"x": 1, "y": 2, "z": 3}, "big": 9007199254740993})"));
    lua_setglobal(h.L(), "j");
    const char* cases[][2] = {
        {"j.a[1] .. ' ' .. tostring(j.a[2]) .. ' ' .. j.a[3]", "1.0 nil 3.0"},
        {"j.gone", "nil"},
        {"j.n", "0.0"},
        {"j.s", "x"},
        {"type(j.v) .. ' ' .. j.v.y", "table 2.0"},
        {"math.type(j.big)", "float"},
    };
    for (const auto& c : cases) EXPECT_EQ(h.Eval(c[0]), c[1]) << c[0];
}

} // namespace
