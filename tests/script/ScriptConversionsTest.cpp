// What scripts write turned into what the engine uses (key names, Euler angles, axes, model
// paths, option words, interface keys) and the helpers the bindings share.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include <glm/gtc/quaternion.hpp>

#include "ScriptTestHost.h"
#include "base/AppOptions.h"
#include "gameplay/Crowds.h"
#include "gameplay/PlayerAvatar.h"
#include "script/BindingHelpers.h"
#include "script/ScriptConversions.h"

using namespace kx;
using scripttest::Host;

namespace {

// The engine vector the rotation makes of an engine vector.
glm::vec3 Turned(const glm::quat& q, const glm::vec3& v) { return q * v; }

// Each axis is compared by itself, so a failure shows which one is off, and the text tells which
// case it came from.
void ExpectNear(const glm::vec3& got, const glm::vec3& want, float tolerance, const std::string& what) {
    EXPECT_NEAR(got.x, want.x, tolerance) << what;
    EXPECT_NEAR(got.y, want.y, tolerance) << what;
    EXPECT_NEAR(got.z, want.z, tolerance) << what;
}

} // namespace

TEST(ScriptConversions, KeyNames) {
    // Letters give the code of their capital, so "w" and "W" are both 87. Accepting "Space" in any
    // case does not carry over to all names: "f9" is known and "F5" is not. "10" is refused though
    // single digits work, and "é" is more than one byte in UTF-8.
    const struct {
        const char* name;
        int code;
    } cases[] = {{"space", 32}, {"Space", 32}, {"SPACE", 32}, {"w", 87}, {"W", 87}, {"a", 65}, {"7", 55},
                 {"shift", 340}, {"Backspace", 259}, {"f9", 298}, {"F5", -1}, {"ESC", -1}, {"10", -1}, {"", -1},
                 {"é", -1}};
    for (const auto& c : cases) EXPECT_EQ(KeyCodeFromName(c.name), c.code) << c.name;
}

TEST(ScriptConversions, EulerAnglesBothWays) {
    // A turn about the script's up axis is one about the engine's +Y.
    const glm::quat quarter = QuatFromEulerDegrees(0.0f, 0.0f, 90.0f);
    // Engine -Z is script +Y, so this and the next check describe one turn: the first in engine
    // axes, the second taken from script axes to the engine's and back.
    ExpectNear(Turned(quarter, glm::vec3(1, 0, 0)), glm::vec3(0, 0, -1), 1e-6f, "engine +X under z = 90");
    ExpectNear(ToScriptAxes(Turned(quarter, ZUpToYUp(glm::vec3(1, 0, 0)))), glm::vec3(0, 1, 0), 1e-6f,
               "script +X under z = 90");
    const glm::quat identity = QuatFromEulerDegrees(0.0f, 0.0f, 0.0f);
    // q and -q are the same rotation, so w may be 1 or -1; the dot product further down is taken
    // without its sign for the same reason.
    EXPECT_NEAR(std::fabs(identity.w), 1.0f, 1e-7f);

    // X first, then Y, then Z, about the fixed script axes; and back within rounding.
    const struct {
        // The cases stop at -89 for Y. At 90 degrees either way X and Z turn about the same line
        // and can't be told apart, so the angles would not have to come back as given.
        glm::vec3 angles;
    } cases[] = {{{10, 20, 30}}, {{-45, 60, 170}}, {{90, 0, 0}}, {{0, -89, 0}}, {{0, 0, 0}}};
    for (const auto& c : cases) {
        const glm::quat q = QuatFromEulerDegrees(c.angles.x, c.angles.y, c.angles.z);
        const std::string what = std::to_string(c.angles.x) + ", " + std::to_string(c.angles.y) + ", " +
                                 std::to_string(c.angles.z);
        EXPECT_NEAR(glm::length(q), 1.0f, 1e-6f) << what;
        ExpectNear(EulerDegreesFromRotation(q), c.angles, 2e-3f, what);
        const glm::vec3 r = glm::radians(c.angles);
        // In a quaternion product the rightmost factor acts first, so this is X, then Y, then Z.
        // It is built in script axes apart from the function under test and then converted, which
        // checks the order and the change of axes together.
        const glm::quat script = glm::angleAxis(r.z, glm::vec3(0, 0, 1)) * glm::angleAxis(r.y, glm::vec3(0, 1, 0)) *
                                 glm::angleAxis(r.x, glm::vec3(1, 0, 0));
        EXPECT_NEAR(std::fabs(glm::dot(q, glm::normalize(ZUpToYUpRotation(script)))), 1.0f, 1e-5f) << what;
    }
    // Y beyond 90 comes back as the same rotation with other X and Z.
    const glm::vec3 back = EulerDegreesFromRotation(QuatFromEulerDegrees(0.0f, 120.0f, 0.0f));
    // 120 degrees about Y is the same as 60 with X and Z both turned by 180, since 180 - 120 = 60.
    // The sign of that 180 can fall either way.
    EXPECT_NEAR(back.y, 60.0f, 1e-3f);
    EXPECT_NEAR(std::fabs(back.x), 180.0f, 1e-3f);
}

TEST(ScriptConversions, PositionsPathsAndWords) {
    Scene scene;
    const entt::entity e = scene.CreateEntity("e");
    scene.registry.get<Transform>(e).position = glm::vec3(1.0f, 2.0f, 3.0f);
    // Script y is the engine's z negated and script z is the engine's y, so (1, 2, 3) reads as (1,
    // -3, 2).
    EXPECT_EQ(EntityScriptPosition(scene, e), glm::vec3(1.0f, -3.0f, 2.0f));
    // No entity gives the origin instead of an error, and so does the bare one below.
    EXPECT_EQ(EntityScriptPosition(scene, entt::null), glm::vec3(0.0f));
    const entt::entity bare = scene.NewEntity();
    EXPECT_EQ(EntityScriptPosition(scene, bare), glm::vec3(0.0f));

    // AssetsFolder is shared by the whole program, so it is saved and put back. The checks in
    // between are EXPECTs, which do not return early and skip the restore.
    const std::string kept = AssetsFolder;
    AssetsFolder = "/opt/game/assets";
    // Exactly "player.glb" stands for the default body; with a capital it is an ordinary file
    // name. Relative names go under the assets folder and absolute ones stay as they are.
    EXPECT_EQ(ResolveModelPath("player.glb"), "/opt/game/assets/" + DefaultBody);
    EXPECT_EQ(ResolveModelPath("Player.glb"), "/opt/game/assets/Player.glb");
    EXPECT_EQ(ResolveModelPath("props/crate.glb"), "/opt/game/assets/props/crate.glb");
    EXPECT_EQ(ResolveModelPath("/elsewhere/crate.glb"), "/elsewhere/crate.glb");
    AssetsFolder = kept;
    EXPECT_EQ(PortablePathText("mods\\m1\\a.lua"), "mods/m1/a.lua");

    const struct {
        // The two parsers share a signature, so a function pointer lets one loop run both.
        bool (*parse)(const std::string&, int&);
        const char* word;
        int value;  // -1: refused, the output left
    } words[] = {{&ParseHdrMode, "off", 0},      {&ParseHdrMode, "sdr", 0},       {&ParseHdrMode, "hdr10", 1},
                 {&ParseHdrMode, "scrgb", 2},    {&ParseHdrMode, "HDR10", -1},    {&ParseLowLatencyMode, "off", 0},
                 {&ParseLowLatencyMode, "on", 1}, {&ParseLowLatencyMode, "boost", 2}, {&ParseLowLatencyMode, "On", -1}};
    for (const auto& w : words) {
        // 77 is not a value either parser gives, so it shows that a refused word leaves the output
        // untouched.
        int out = 77;
        EXPECT_EQ(w.parse(w.word, out), w.value >= 0) << w.word;
        EXPECT_EQ(out, w.value >= 0 ? w.value : 77) << w.word;
    }

    const struct {
        const char* name;
        bool pad;
        // 0 means no such key. The same name has separate codes for keyboard and pad, 516 and 641
        // for "down", and some exist on one side only: "escape" on the keyboard, "a" on the pad.
        int key;
    } keys[] = {{"down", false, 516}, {"down", true, 641}, {"Down", false, 0}, {"escape", false, 526},
                {"escape", true, 0},  {"a", true, 637},    {"b", true, 635},   {"a", false, 0},
                {"tab", false, 512},  {"left", true, 638}};
    for (const auto& k : keys) EXPECT_EQ(UiKeyFromName(k.name, k.pad), k.key) << k.name << " " << k.pad;

    // Scripts number crowd figures from 1; the lookup takes that number minus one.
    Crowds crowds;
    crowds.figures.emplace_back().name = "people/walker.glb";
    crowds.figures.emplace_back().name = "people/runner.glb";
    // Index 1 is the second figure. With two figures, 2 is just past the end and -1 just before
    // the start, and both give null. The assert guards the dereference that follows.
    ASSERT_NE(crowds.FigureAt(1), nullptr);
    EXPECT_EQ(crowds.FigureAt(1)->name, "people/runner.glb");
    EXPECT_EQ(crowds.FigureAt(2), nullptr);
    EXPECT_EQ(crowds.FigureAt(-1), nullptr);
}

TEST(BindingHelpers, OptionsTakeTheirTypeOrKeepTheDefault) {
    Host h;
    const entt::entity live = h.scene.CreateEntity("live");
    const entt::entity gone = h.scene.CreateEntity("gone");
    h.scene.level_folder = "/levels/one";
    h.Start();
    lua_State* L = h.L();
    ScriptSystem::Impl::EntityObject(L, live);
    lua_setglobal(L, "live");
    ScriptSystem::Impl::EntityObject(L, gone);
    lua_setglobal(L, "gone");
    // Destroyed after its object became a global, so the script is left holding a handle to a dead
    // entity.
    h.scene.registry.destroy(gone);
    ASSERT_EQ(h.Run("o = {big = 1.7, low = -2, word = '0.5', path = 'cookies/a.png', abs = '/x/b.png', "
                    "dir = vec3(0, 0, 2), tiny = vec3(1e-7, 0, 0), who = live, dead = gone, none = false}"),
              "");
    lua_getglobal(L, "o");
    // An absolute index, which still points at the table when something is pushed on top of it.
    const int o = lua_gettop(L);
    EXPECT_EQ(ReadUnitOption(L, o, "big", 0.3f), 1.0f);
    EXPECT_EQ(ReadUnitOption(L, o, "low", 0.3f), 0.0f);
    // Lua itself would turn '0.5' into a number, but the option wants a real one, so the default
    // stands.
    EXPECT_EQ(ReadUnitOption(L, o, "word", 0.3f), 0.3f);
    // The default is held to 0..1 as well: 4 comes back as 1.
    EXPECT_EQ(ReadUnitOption(L, o, "word", 4.0f), 1.0f);
    EXPECT_EQ(ReadUnitOption(L, o, "missing", 0.3f), 0.3f);

    std::string path = "unchanged";
    // A value that is no string leaves the path alone. The relative one after it goes under the
    // level folder, and the absolute one is taken unchanged.
    ReadPathOption(L, o, "big", h.scene, path);
    EXPECT_EQ(path, "unchanged");
    ReadPathOption(L, o, "path", h.scene, path);
    EXPECT_EQ(path, "/levels/one/cookies/a.png");
    ReadPathOption(L, o, "abs", h.scene, path);
    EXPECT_EQ(path, "/x/b.png");

    glm::vec3 direction(9.0f);
    // Script (0, 0, 2) is engine (0, 2, 0), brought to length 1.
    EXPECT_TRUE(ReadDirectionOption(L, o, "dir", direction));
    EXPECT_EQ(direction, glm::vec3(0.0f, 1.0f, 0.0f));
    // 1e-7 is too short to give a direction, and a number is no vector. Both return false and
    // leave the last good direction in place.
    EXPECT_FALSE(ReadDirectionOption(L, o, "tiny", direction));
    EXPECT_FALSE(ReadDirectionOption(L, o, "big", direction));
    EXPECT_EQ(direction, glm::vec3(0.0f, 1.0f, 0.0f));

    entt::entity who = entt::null;
    ReadEntityOption(L, o, "who", h.scene, who);
    EXPECT_EQ(who, live);
    ReadEntityOption(L, o, "missing", h.scene, who);  // nil keeps it
    EXPECT_EQ(who, live);
    ReadEntityOption(L, o, "none", h.scene, who);  // false clears it
    EXPECT_EQ(who, entt::entity{entt::null});
    // Set back to a live entity first, so that the clearing done by the dead handle can be seen.
    who = live;
    ReadEntityOption(L, o, "dead", h.scene, who);
    EXPECT_EQ(who, entt::entity{entt::null});

    // Options that are no table give every default.
    lua_pushinteger(L, 5);
    EXPECT_EQ(ReadUnitOption(L, -1, "big", 0.5f), 0.5f);
    lua_settop(L, 0);
}

TEST(BindingHelpers, NamesValuesAndCalls) {
    // The part after the last dot counts, and a name without a dot comes back whole.
    EXPECT_EQ(FileExtension("car.body.glb"), "glb");
    EXPECT_EQ(FileExtension("car"), "car");

    Host h;
    const entt::entity crate = h.scene.CreateEntity("Crate");
    h.Start();
    lua_State* L = h.L();
    ASSERT_EQ(h.Run("t = {alpha = 1, alps = 2, beta = 3, __hidden = 4, [5] = 6, al = 7}"), "");
    lua_getglobal(L, "t");
    std::set<std::string> keys;
    // A key equal to the prefix counts as a match, so "al" is in the set along with the longer
    // names.
    CollectKeys(L, -1, "al", keys);
    EXPECT_EQ(keys, (std::set<std::string>{"al", "alpha", "alps"}));
    keys.clear();
    CollectKeys(L, -1, "", keys);
    // An empty prefix matches any name, yet names starting with two underscores are still left
    // out.
    EXPECT_EQ(keys.count("__hidden"), 0u);
    lua_pop(L, 1);

    lua_pushinteger(L, 1);
    lua_pushnil(L);
    lua_pushliteral(L, "x");
    EXPECT_EQ(JoinPrintArgs(L, 1, 3), "1  nil  x");
    lua_settop(L, 0);
    lua_pushliteral(L, "");
    lua_pushliteral(L, "x");
    lua_pushliteral(L, "");
    // Two spaces go in front of a value only when some text has been gathered already, so an empty
    // first value leaves no gap at the front while an empty last one leaves it at the end.
    EXPECT_EQ(JoinPrintArgs(L, 1, 3), "x  ");
    lua_settop(L, 0);

    PushVec3(L, glm::vec3(1.0f, 2.5f, -3.0f));
    EXPECT_EQ(DescribeValue(L, -1, h.impl()), "vec3(1.000, 2.500, -3.000)");
    lua_pushinteger(L, 3);
    // A plain number gets an empty description; the vector above is a kind it does describe.
    EXPECT_EQ(DescribeValue(L, -1, h.impl()), "");
    PushEntityOrNil(L, h.scene, crate);
    EXPECT_TRUE(lua_isuserdata(L, -1));
    h.scene.registry.destroy(crate);
    // The same handle gives an object while the entity lives and nil once it is gone, so scripts
    // are not handed a dead one here.
    PushEntityOrNil(L, h.scene, crate);
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_settop(L, 0);

    // Trailing arguments as numbers.
    ASSERT_EQ(h.Run("function probe(...) return ... end"), "");
    lua_pushboolean(L, 1);
    lua_pushboolean(L, 0);
    lua_pushliteral(L, "2.5");
    lua_newtable(L);
    CallArgs args;
    // The trailing arguments start at stack slot 1 and end at slot 4. Number i is read from slot 1
    // + i, so i = 4 lies past the top and gives the fallback -1, whereas the table in slot 4 is
    // present but no number and gives 0.
    args.rest = 1;
    args.top = 4;
    const double expected[] = {1.0, 0.0, 2.5, 0.0, -1.0};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(VariadicNumber(L, args, i, -1.0), expected[i]) << i;
    lua_settop(L, 0);

    // A called function's error is reported under the source, the others run.
    ASSERT_EQ(h.Run("calls = 0 function fails(a) calls = calls + a error('refused') end"), "");
    lua_getglobal(L, "fails");
    // The wrapper holds on to the function itself, so the stack copy can be popped before the
    // call.
    const lua::ProtectedFunction fails = lua::MakeProtected(L, -1);
    lua_pop(L, 1);
    lua_pushinteger(L, 2);
    std::vector<lua::Ref> values;
    values.push_back(lua::Ref::Pop(L));
    testing::internal::CaptureStderr();
    // The error is caught and printed, not passed on. The function adds its argument before it
    // raises, so calls being 2 shows that it ran once and was given the value 2.
    h.impl().CallWithArgs(fails, values, "net message");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[Quillmoor] error Script net message: code:1: refused"), std::string::npos) << err;
    EXPECT_EQ(h.Eval("calls"), "2");
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST(BindingHelpers, CameraViewsAreFirstOrThirdAndTheLockRefusesThird) {
    Host h;
    PlayerAvatar player;
    h.context.player = &player;
    h.Start();
    ScriptSystem::Impl& host = h.impl();
    host.SetCameraView("third");
    EXPECT_TRUE(player.third_person);
    host.SetCameraView("first");
    EXPECT_FALSE(player.third_person);

    testing::internal::CaptureStderr();
    // An unknown word is reported and leaves the view alone. The lock is set after it, so the two
    // messages have separate causes.
    host.SetCameraView("side");
    player.view_locked = true;
    host.SetCameraView("third");
    host.SetCameraView("third");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(player.third_person);
    EXPECT_NE(err.find("[Quillmoor] error Script camera.view: use \"first\" or \"third\", not \"side\"\n"),
              std::string::npos)
        << err;
    const std::string refusal = "camera.view(\"third\"): refused, the view is locked to first person";
    const size_t first = err.find(refusal);
    EXPECT_NE(first, std::string::npos) << err;
    // The search starts one past the first hit, so a second refusal would be found. Two refused
    // calls may leave just one line.
    EXPECT_EQ(err.find(refusal, first + 1), std::string::npos) << err;
}

TEST(BindingHelpers, PluginTextRunsAndAnswersInJson) {
    Host h;
    h.Start();
    ScriptSystem::Impl& host = h.impl();
    // The text begins with a UTF-8 byte order mark, which Lua's own loader for strings in memory
    // does not skip, so it must be removed first. A table with keys 1, 2 and so on becomes a JSON
    // array, one with names an object.
    EXPECT_EQ(host.PluginRunLua("\xEF\xBB\xBFreturn {a = 1, b = {true, 'x'}}"), "{\"a\":1,\"b\":[true,\"x\"]}");
    EXPECT_EQ(host.PluginRunLua("local x = 1"), "null");
    testing::internal::CaptureStderr();
    EXPECT_EQ(host.PluginRunLua("error('nope')"), "null");
    // A table used as a key has no form in JSON, so the answer is null, the same as for a chunk
    // that fails or returns nothing.
    EXPECT_EQ(host.PluginRunLua("return {[{}] = 1}"), "null");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Script plugin run_lua: plugin:1: nope"), std::string::npos) << err;
    // Failed runs must leave the Lua stack empty too, or each one would make it grow.
    EXPECT_EQ(lua_gettop(h.L()), 0);
}

TEST(BindingHelpers, SlicesAreTimedAndCapImagesMissingAreSaid) {
    SliceCounters stats;
    // Set far above what a slice can take, so the test shows that a quicker one does not lower the
    // worst time.
    stats.worst_ms = 1e9;
    SliceTimer timer;
    timer.Finish(stats, CutterCounts{10, 2, 1, 3, 4});
    EXPECT_GE(stats.last_ms, 0.0);
    EXPECT_EQ(stats.worst_ms, 1e9);
    EXPECT_EQ(stats.last_cut.triangles, 10);
    EXPECT_EQ(stats.last_cut.unfilled, 4);

    Host h;
    const auto dir = scripttest::FreshFolder();
    scripttest::WriteFile(dir / "caps" / "stone.png", "PNGDATA");
    h.scene.level_folder = dir.string();
    h.Start();
    // The file holds seven characters and is no real picture: the bytes come back as they are,
    // without decoding.
    EXPECT_EQ(h.impl().LoadCapImage("caps/stone.png").size(), 7u);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(h.impl().LoadCapImage("caps/none.png").empty());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("slice: cap_material image not found: caps/none.png"),
              std::string::npos);
}

TEST(BindingHelpers, TheGameFolderHoldsWholeComponentsAndDirectionsGiveCameraAngles) {
    namespace fs = std::filesystem;
    const fs::path game = scripttest::FreshFolder();
    fs::create_directories(game / "data");
    struct Case {
        fs::path path;
        bool inside;
    } cases[] = {
        {game / "data" / ".." / "save.txt", true},
        {game / "data" / "new" / "not_yet.txt", true},
        {game / ".." / "other" / "x.txt", false},
        {fs::path(game.string() + "2") / "x.txt", false},  // a sibling whose name begins alike
        {game, false},
        {game / "data" / "..", false},
        {fs::path(), false},
    };
    // Paths are judged by their parts, with ".." worked out and whether or not the file exists:
    // data/../save.txt lands in the folder, data/.. is the folder itself and does not count.
    // Comparing the text alone would let in the sibling whose name merely adds a "2".
    for (const Case& c : cases) EXPECT_EQ(IsInsideGameFolder(c.path, game), c.inside) << c.path;

    // x is the pitch and y the yaw, in degrees. The lengths 2 and 3 make no difference: straight
    // up is pitch 90, and +z is yaw 90 on the level.
    const glm::vec3 up = DirectionToPitchYaw(glm::vec3(0, 2, 0));
    EXPECT_NEAR(up.x, 90.0f, 1e-3f);
    const glm::vec3 side = DirectionToPitchYaw(glm::vec3(0, 0, 3));
    EXPECT_NEAR(side.x, 0.0f, 1e-4f);
    EXPECT_NEAR(side.y, 90.0f, 1e-3f);
    // Neither a zero vector nor one with a NaN has a direction, so both give zero angles and no
    // NaN gets through to the camera.
    EXPECT_EQ(DirectionToPitchYaw(glm::vec3(0.0f)), glm::vec3(0.0f));
    EXPECT_EQ(DirectionToPitchYaw(glm::vec3(NAN, 0, 0)), glm::vec3(0.0f));
}
