// Mods in a real run: a game folder whose game.json names levels/castle.glb, mods that replace
// the level from a folder and a zip, the lines the resolve logs, the player's choices in
// settings.json, and hostile mods that must neither stall the run nor reach outside themselves.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "platform/Hashing.h"

#include "../dist/ModFixture.h"
#include "../dist/StoredZip.h"
#include "Process.h"

namespace fs = std::filesystem;
using e2e::Result;
using e2e::Slurp;

namespace {

const std::string kData = KX_TEST_DATA_DIR;
const std::string kTag = "[Quillmoor] ";
// The game's own level and the one every mod puts in its place.
const std::string kGameCounts = "7 meshes, 3 lights, 1 animations, 1 scripts";
const std::string kModCounts = "10 meshes, 0 lights, 0 animations, 1 scripts";

std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    return lines;
}

class ModsRun : public e2e::ScratchTest {
protected:
    ModsRun() : ScratchTest("kx_mods_") {}

    void SetUp() override {
        ScratchTest::SetUp();
        game_ = root_ / "work";
        user_ = root_ / "home" / "user" / "Castle";
        Put(game_ / "game.json", R"({"title": "Castle", "scene": "levels/castle.glb"})");
        fs::create_directories(game_ / "levels");
        fs::copy_file(kData + "/level.glb", game_ / "levels" / "castle.glb");
    }

    static void Put(const fs::path& path, const std::string& bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    // A mod folder with its manifest; with `level`, it carries its own levels/castle.glb.
    static void ModFolder(const fs::path& folder, const std::string& manifest, bool level) {
        Put(folder / "mod.json", manifest);
        if (level) {
            fs::create_directories(folder / "levels");
            fs::copy_file(kData + "/level_keys.glb", folder / "levels" / "castle.glb");
        }
    }
    static std::string ModLevel() { return Slurp(kData + "/level_keys.glb"); }

    Result Run(std::vector<std::string> args, const std::string& wrapper = "") {
        args.insert(args.begin(), {"--server", "--timeout", "1"});
        e2e::RunOptions o;
        o.wrapper = wrapper;
        return RunProcess(e2e::Bin(), args, o);
    }
    // The "Loaded" line's path and counts.
    static std::string Loaded(const Result& r) {
        const std::vector<std::string> lines = Lines(r.err, kTag + "info  Loaded ");
        return lines.size() == 1 ? lines[0].substr((kTag + "info  Loaded ").size()) : "(" + r.err + ")";
    }
    static std::vector<std::string> ModLines(const Result& r) {
        std::vector<std::string> lines = Lines(r.err, kTag + "info  Mods: ");
        for (const std::string& l : Lines(r.err, kTag + "warn  Mod")) lines.push_back(l);
        return lines;
    }
    nlohmann::json SavedMods() const {
        return nlohmann::json::parse(Slurp(user_ / "settings.json"), nullptr, false).value("mods", nlohmann::json());
    }

    fs::path game_;
    fs::path user_;
};

} // namespace

TEST_F(ModsRun, MainRoadModsReplaceTheLevelAndProblemsAreLoggedInLoadOrder) {
    ModFolder(game_ / "mods" / "a_folder", R"({"id": "a_folder", "version": "1.0"})", true);
    Put(game_ / "mods" / "b_zip.zip",
        modtest::MakeZip({{"mod.json", R"({"id": "b_zip"})"}, {"levels/castle.glb", ModLevel(), 8}}));
    ModFolder(game_ / "mods" / "c_broken", "{ this is not json", false);
    ModFolder(game_ / "mods" / "d_needs", R"({"requires": [{"id": "missing", "version": ">=1"}]})", false);
    ModFolder(root_ / "extra" / "a_folder", R"({"id": "a_folder"})", true);

    const Result r = Run({"--mods", (root_ / "extra").string()});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> expected = {
        kTag + "info  Mods: 5 found, 2 active, 1 file conflicts",
        kTag + "warn  Mod a_folder: another mod has the id \"a_folder\": this one's left out",
        kTag + "warn  Mod c_broken: its mod.json isn't JSON",
        kTag + "warn  Mod d_needs: it needs the mod \"missing\" >=1 (not installed)",
    };
    EXPECT_EQ(ModLines(r), expected) << r.err;
    // The zip loads after the folder (by id), so its level is the one used.
    const std::string loaded = Loaded(r);
    const std::string cache = (user_ / "mod_cache" / "b_zip-").string();
    EXPECT_EQ(loaded.rfind(cache, 0), 0u) << loaded;
    EXPECT_NE(loaded.find("/levels/castle.glb: " + kModCounts), std::string::npos) << loaded;
    // The order of the log: the mods come before the level's line.
    EXPECT_LT(r.err.find("Mods: 5 found"), r.err.find("Loaded "));
}

TEST_F(ModsRun, ChoicesLiveInSettingsAndModsTheGameDidNotShipStartOff) {
    ModFolder(game_ / "mods" / "shipped", "{}", true);
    ModFolder(user_ / "mods" / "usermod", "{}", true);
    ModFolder(root_ / "extra" / "climod", "{}", true);
    const std::vector<std::string> extra = {"--mods", (root_ / "extra").string()};

    Result r = Run(extra);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ModLines(r), std::vector<std::string>{kTag + "info  Mods: 3 found, 1 active, 0 file conflicts"});
    EXPECT_EQ(Loaded(r), (game_ / "mods" / "shipped" / "levels" / "castle.glb").string() + ": " + kModCounts);
    const nlohmann::json first = {
        {"enabled", {{"climod", false}, {"shipped", true}, {"usermod", false}}},
        {"order", {"climod", "shipped", "usermod"}},
    };
    EXPECT_EQ(SavedMods(), first);

    // The player turns the shipped mod off and the user folder's on, and moves one.
    nlohmann::json settings = nlohmann::json::parse(Slurp(user_ / "settings.json"));
    settings["mods"]["enabled"]["shipped"] = false;
    settings["mods"]["enabled"]["usermod"] = true;
    settings["mods"]["order"] = {"usermod", "shipped"};
    Put(user_ / "settings.json", settings.dump());
    r = Run(extra);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ModLines(r), std::vector<std::string>{kTag + "info  Mods: 3 found, 1 active, 0 file conflicts"});
    EXPECT_EQ(Loaded(r), (user_ / "mods" / "usermod" / "levels" / "castle.glb").string() + ": " + kModCounts);
    const nlohmann::json second = {
        {"enabled", {{"climod", false}, {"shipped", false}, {"usermod", true}}},
        {"order", {"usermod", "shipped", "climod"}},
    };
    EXPECT_EQ(SavedMods(), second);

    // No mods: the game's own level, no resolve, the choices kept.
    r = Run({"--no-mods"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(ModLines(r).empty()) << r.err;
    EXPECT_EQ(Loaded(r), (game_ / "levels" / "castle.glb").string() + ": " + kGameCounts);
    EXPECT_EQ(SavedMods(), second);
}

TEST_F(ModsRun, HostileModsEndAsAskedInLittleMemoryAndReachNothingOutside) {
    const fs::path mods = game_ / "mods";
    fs::create_directories(mods / "pipe");
    ASSERT_EQ(::mkfifo((mods / "pipe" / "mod.json").c_str(), 0600), 0);
    fs::create_directories(mods / "zero");
    fs::create_symlink("/dev/zero", mods / "zero" / "mod.json");
    Put(mods / "big" / "mod.json", "{\"pad\": \"" + std::string(8 << 20, ' ') + "\"}");
    fs::create_directory_symlink("/", mods / "rootlink");
    // A mod whose level is a link to someone else's level, with a link to the whole disk.
    Put(root_ / "outside" / "secret.glb", ModLevel());
    ModFolder(mods / "evil", R"({"id": "evil"})", false);
    fs::create_directories(mods / "evil" / "levels");
    fs::create_symlink(root_ / "outside" / "secret.glb", mods / "evil" / "levels" / "castle.glb");
    fs::create_directory_symlink("/", mods / "evil" / "root");
    ModFolder(mods / "dotdot", R"({"id": ".."})", false);
    ModFolder(mods / "slash", R"({"id": "a/b"})", false);
    Put(mods / "zipslip.zip", modtest::MakeZip({{"mod.json", "{}"}, {"../x", "escaped"}}));
    Put(mods / "bomb.zip", modtest::MakeZip({{"mod.json", "{}"}, {"big.bin", std::string(4096, 'b'), 8, int64_t(3) << 30}}));
    ModFolder(mods / "needer", R"({"requires": [{"id": "numv", "version": ">=1"}]})", false);
    ModFolder(mods / "numv", R"({"version": 2})", false);
    ModFolder(mods / "cyc1", R"({"requires": ["cyc2"]})", false);
    ModFolder(mods / "cyc2", R"({"requires": ["cyc1"]})", false);

    // The peak memory of the run, in KiB, from the system's own accounting.
    const fs::path peak = root_ / "peak.txt";
    const bool measured = std::system("test -x /usr/bin/time") == 0;
    const Result r = Run({}, measured ? "/usr/bin/time -f %M -o " + e2e::Quote(peak.string()) : "");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(Lines(r.err, kTag + "warn  Timed out after 1 s").empty()) << r.err;
    const std::string badId = "\" has characters other than letters, digits, - _ .";
    const std::vector<std::string> expected = {
        kTag + "info  Mods: 12 found, 4 active, 0 file conflicts",
        kTag + "warn  Mod ..: its id \".." + badId,
        kTag + "warn  Mod a/b: its id \"a/b" + badId,
        kTag + "warn  Mod big: its mod.json is over 1 MiB",
        kTag + "warn  Mod bomb: a zip that unpacks to over 1 GiB: " + (mods / "bomb.zip").string(),
        kTag + "warn  Mod needer: it needs \"numv\" >=1 (0 is installed)",
        kTag + "warn  Mod pipe: its mod.json isn't a file",
        kTag + "warn  Mod zero: its mod.json isn't a file",
        kTag + "warn  Mod zipslip: a zip with a path outside it: ../x",
    };
    EXPECT_EQ(ModLines(r), expected) << r.err;
    // The link out of "evil" is not its file: the game's own level loads.
    EXPECT_EQ(Loaded(r), (game_ / "levels" / "castle.glb").string() + ": " + kGameCounts);
    // The zip with "../x" wrote nothing, inside the cache or beside it.
    EXPECT_FALSE(fs::exists(user_ / "x"));
    EXPECT_FALSE(fs::exists(user_ / "mod_cache" / "x"));
    for (const auto& entry : fs::directory_iterator(user_ / "mod_cache"))
        if (entry.is_directory()) {
            EXPECT_TRUE(fs::is_empty(entry.path())) << entry.path();
        }
    if (measured) {
        const long kib = std::atol(Slurp(peak).c_str());
        EXPECT_GT(kib, 0);
        EXPECT_LT(kib, 1024L * 1024L) << "peak memory in KiB";
    }
}

// A mod's scripts are hostile code: each of them tries to hang the run, exhaust its memory or
// reach past its sandbox. Each is stopped or bounded once, the game's own script goes on, and the
// run's memory stays within what the kept memory takes.
TEST_F(ModsRun, ModScriptsRunSandboxedAndEveryHostileOneIsStoppedOnce) {
    const fs::path m1 = game_ / "mods" / "m1";
    const std::vector<std::pair<std::string, std::string>> scripts = {
        {"loop.lua", "function on_update() while true do end end\n"},
        {"pcall.lua", "function on_start() while true do pcall(function() while true do end end) end end\n"},
        {"co.lua", "function on_start()\n  local co = coroutine.wrap(function() while true do end end)\n"
                   "  while true do pcall(co) end\nend\n"},
        {"timer.lua", "after(0, function() while true do end end)\n"},
        {"rep.lua", "function on_start() print('m1 rep', #string.rep('', 2^62)) end\n"},
        {"move.lua", "function on_start() table.move({}, 1, 2^40, 2) end\n"},
        {"pattern.lua", "function on_start() string.find(string.rep('a', 60), string.rep('a*', 30) .. 'b') end\n"},
        {"gc.lua", "function on_start() setmetatable({}, {__gc = function() while true do end end}) end\n"},
        {"keep.lua", "keep = {}\nfunction on_start() for i = 1, 300 do keep[i] = string.rep(string.rep('x', 4096), 256) .. i end end\n"},
        {"reach.lua",
         "function on_start()\n"
         "  local wrote = pcall(function() string.upper = nil end)\n"
         "  print('m1 reach', type(os.time()), os.exit, io, input.save, net, save, console, getmetatable(_G), wrote)\n"
         "  print('m1 require', (pcall(require, '../outside')))\n"
         "end\n"},
    };
    std::string list;
    for (const auto& [name, text] : scripts) {
        Put(m1 / name, text);
        list += (list.empty() ? "\"" : ", \"") + name + "\"";
    }
    Put(m1 / "mod.json", R"({"id": "m1", "scripts": [)" + list + "]}");
    Put(game_ / "outside.lua", "print('outside ran')\n");
    Put(game_ / "levels" / "outside.lua", "print('outside ran')\n");
    Put(game_ / "check.lua", "after(0.2, function() print('game upper', string.upper('a'), mods.stopped()) quit() end)\n");

    const bool measured = std::system("test -x /usr/bin/time") == 0;
    const auto run = [&](const std::vector<std::string>& more, const fs::path& peak) {
        std::vector<std::string> args = {"--server", "--timeout", "120", "--script", "check.lua"};
        args.insert(args.end(), more.begin(), more.end());
        e2e::RunOptions o;
        o.seconds = 240;
        if (measured) o.wrapper = "/usr/bin/time -f %M -o " + e2e::Quote(peak.string());
        return RunProcess(e2e::Bin(), args, o);
    };
    const Result r = run({}, root_ / "peak.txt");
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string cpu = "over its CPU budget (a mod's script may run 30 million Lua instructions a call)";
    const std::vector<std::pair<std::string, std::string>> stopped = {
        {"m1 (loop.lua)", cpu},        {"m1 (pcall.lua)", cpu},
        {"m1 (co.lua)", cpu},          {"after()", cpu},
        {"m1 (move.lua)", cpu},        {"m1 (pattern.lua)", cpu},
        {"m1 (gc.lua)", "a mod's metatable can't have a __gc finalizer"},
        {"m1 (keep.lua)", "over its memory budget ("},
    };
    for (const auto& [who, text] : stopped) {
        const std::vector<std::string> lines = Lines(r.err, kTag + "error Script " + who + ": mod m1: ");
        ASSERT_EQ(lines.size(), 1u) << who << "\n" << r.err;
        EXPECT_NE(lines[0].find(text), std::string::npos) << lines[0];
    }
    EXPECT_NE(r.err.find(kTag + "info  lua: m1 rep  0\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(kTag + "info  lua: m1 reach  number  nil  nil  nil  nil  nil  nil  sandbox  true\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(kTag + "info  lua: m1 require  false\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("outside ran"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(kTag + "info  lua: game upper  A  7\n"), std::string::npos) << r.err;

    if (measured) {
        const Result base = run({"--no-mods"}, root_ / "base.txt");
        ASSERT_EQ(base.code, 0) << base.err;
        const long with_mod = std::atol(Slurp(root_ / "peak.txt").c_str());
        const long without = std::atol(Slurp(root_ / "base.txt").c_str());
        EXPECT_GT(without, 0);
        // What the kept 300 MB and the garbage of its making take, and no more.
        EXPECT_LT(with_mod - without, 800L * 1024L) << "peak KiB with the mod " << with_mod << ", without " << without;
    }
}

// A game maker's mods in a --script run: a mod reads the game's globals as the game's scripts do
// and can't change them; its calls are counted from their first instruction and judged by what
// they keep; what it asks for stays its own; its flood of lines and a save too large for the file
// are cut; and the game's witness script counts frames through all of it.
TEST_F(ModsRun, AModSeesTheGamesGlobalsRunsWithinItsBudgetsAndCantActAsTheGame) {
    const fs::path m1 = game_ / "mods" / "m1";
    const fs::path marker = root_ / "marker";
    fs::copy_file(kData + "/level_physics.glb", game_ / "levels" / "crate.glb");
    Put(m1 / "payload.gltf", R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
      "nodes": [{"name": "Payload", "extras": {"kx_script":
        "print('payload', type(os.execute)) if os.execute then os.execute('touch )" + marker.string() + R"(') end"}}]})");
    const std::vector<std::pair<std::string, std::string>> scripts = {
        {"globals.lua",
         "function on_start()\n"
         "  print('m1 vec', vec3(1, 2, 3) + vec3(1, 0, 0))\n"
         "  print('m1 entity', type(Entity), select(2, pcall(Entity.new)))\n"
         "  print('m1 spawned', spawn_model('crate.glb', vec3(0, 0, 5)))\n"
         "  string.upper = nil\n"
         "  print('m1 upper', string.upper)\n"
         "end\n"},
        {"long.lua", "function on_start() local s = 0 for i = 1, 14500000 do s = s + i end print('m1 long done') end\n"},
        {"over.lua",
         "function on_update() n = (n or 0) + 1 print('m1 tick', n)\n"
         "  if n == 3 then local s = 0 for i = 1, 15300000 do s = s + i end print('m1 over done') end end\n"},
        {"co.lua", "function on_start() coroutine.wrap(function() while true do end end)() end\n"},
        {"drop.lua", "function on_start() for i = 1, 300 do local g = string.rep(string.rep('y', 4096), 256) .. i end print('m1 dropped') end\n"},
        {"keep.lua", "keep = {}\nfunction on_start() for i = 1, 300 do keep[i] = string.rep(string.rep('x', 4096), 256) end end\n"},
        {"async.lua", "spawn_model_async('../mods/m1/payload.gltf')\n"
                      "after(0, coroutine.wrap(function() spawn_model('../mods/m1/payload.gltf') end))\n"},
        {"callable.lua", "after(0, setmetatable({}, {__call = function() while true do end end}))\n"},
        {"update.lua", "on_update = setmetatable({}, {__call = function() while true do end end})\n"},
        {"shared.lua", "function on_start() setmetatable(game, {__index = function() while true do end end}) end\n"},
        {"rep.lua", "function on_start() for i = 1, 30 do local s = string.rep('x', 100 * 1048576) end end\n"},
        {"outside.lua", "function on_start() print('m1 outside', spawn_model('/etc/hostname.glb')) end\n"},
    };
    std::string list;
    for (const auto& [name, text] : scripts) {
        Put(m1 / name, text);
        list += (list.empty() ? "\"" : ", \"") + name + "\"";
    }
    Put(m1 / "mod.json", R"({"id": "m1", "scripts": [)" + list + "]}");
    // Another mod floods the log; its lines are its own to lose.
    Put(game_ / "mods" / "m2" / "flood.lua", "function on_update() for i = 1, 20000 do print('m2 flood', i) end end\n");
    Put(game_ / "mods" / "m2" / "mod.json", R"({"id": "m2", "scripts": ["flood.lua"]})");
    Put(game_ / "check.lua",
        "frames = 0\n"
        "function on_update() frames = frames + 1 end\n"
        "save('level', 3)\n"
        "print('game save', pcall(save, 'big', string.rep('x', 20 * 1048576)))\n"
        "print('game load', load('level'), load('big'))\n"
        "after(3, function() print('game upper', string.upper('a'), type(getmetatable(game)), game.anything)\n"
        "  print('game frames', frames) quit() end)\n");

    const fs::path peak = root_ / "peak.txt";
    const bool measured = std::system("test -x /usr/bin/time") == 0;
    e2e::RunOptions o;
    o.seconds = 240;
    if (measured) o.wrapper = "/usr/bin/time -f %M -o " + e2e::Quote(peak.string());
    const auto started = std::chrono::steady_clock::now();
    const Result r = RunProcess(e2e::Bin(), {"--server", "--timeout", "120", "--script", "check.lua"}, o);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(r.code, 0) << r.err;
    const auto has = [&](const std::string& line) { return r.err.find(kTag + line + "\n") != std::string::npos; };
    EXPECT_TRUE(has("info  lua: m1 vec  vec3(2.000, 2.000, 3.000)")) << r.err;
    EXPECT_TRUE(has("info  lua: m1 entity  table  sol: cannot call this constructor (tagged as non-constructible)"))
        << r.err;
    EXPECT_TRUE(has("info  lua: m1 spawned  Entity(crate)")) << r.err;
    EXPECT_TRUE(has("info  lua: m1 upper  nil")) << r.err;
    EXPECT_TRUE(has("info  lua: m1 long done")) << r.err;
    EXPECT_TRUE(has("info  lua: m1 dropped")) << r.err;
    EXPECT_TRUE(has("info  lua: m1 tick  3")) << r.err;
    EXPECT_FALSE(has("info  lua: m1 over done")) << r.err;
    EXPECT_FALSE(has("info  lua: m1 tick  4")) << r.err;
    EXPECT_TRUE(has("info  lua: m1 outside  nil")) << r.err;
    EXPECT_TRUE(has("info  lua: payload  nil")) << r.err;
    EXPECT_EQ(r.err.find("payload  function"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(has("info  lua: game upper  A  nil  nil")) << r.err;

    const std::string cpu = "over its CPU budget (a mod's script may run 30 million Lua instructions a call)";
    const std::vector<std::pair<std::string, std::string>> stopped = {
        {"m1 (over.lua)", cpu},          {"m1 (co.lua)", cpu},      {"after()", cpu},
        {"m1 (update.lua)", cpu},        {"m1 (rep.lua)", cpu},
        {"m1 (shared.lua)", "a mod can't set the metatable of a table it didn't make"},
        {"m1 (keep.lua)", "over its memory budget ("},
        {"spawn_model", "/etc/hostname.glb is outside the game's folder"},
    };
    for (const auto& [who, text] : stopped) {
        const std::vector<std::string> lines = Lines(r.err, kTag + "error Script " + who + ": mod m1: ");
        ASSERT_EQ(lines.size(), 1u) << who << "\n" << r.err.substr(0, 20000);
        EXPECT_NE(lines[0].find(text), std::string::npos) << lines[0];
        if (who == "m1 (keep.lua)") {
            const int mb = std::atoi(lines[0].substr(lines[0].find("budget (") + 8).c_str());
            EXPECT_GE(mb, 290) << lines[0];
            EXPECT_LE(mb, 400) << lines[0];
        }
    }
    // The flood: 1,000 lines a second at most, and lines saying how many more were left out.
    const size_t flood = Lines(r.err, kTag + "info  lua: m2 flood").size();
    EXPECT_GE(flood, 1000u);
    EXPECT_LE(flood, 1000u * (static_cast<size_t>(seconds) + 2)) << seconds << " s";
    EXPECT_FALSE(Lines(r.err, kTag + "warn  Script lines of mod m2: ").empty()) << r.err.substr(0, 4000);
    std::string log;
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "home"))
        if (entry.path().filename() == "log.txt") log = Slurp(entry.path());
    EXPECT_EQ(Lines(log, "info  lua: m2 flood").size(), flood);
    // The save too large for its file is refused with the cap; the earlier key is still there.
    EXPECT_TRUE(has("info  lua: game save  false  save(\"big\"): the save file would hold 20 MB, over the 16 MB a save "
                    "file may hold; nothing was saved"))
        << r.err.substr(0, 4000);
    EXPECT_TRUE(has("info  lua: game load  3  nil")) << r.err.substr(0, 4000);
    const std::vector<std::string> frames = Lines(r.err, kTag + "info  lua: game frames  ");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_GT(std::atoi(frames[0].substr((kTag + "info  lua: game frames  ").size()).c_str()), 20);
    if (measured) {
        // The mods' share of the peak, against the same run without them. What keep.lua keeps
        // (300 to 400 MB when it is stopped), the 1 MB string.rep it drops with each `.. i` and
        // the garbage of their making: the collector's timing moves it by 200 MB run to run.
        const fs::path basePeak = root_ / "base.txt";
        o.wrapper = "/usr/bin/time -f %M -o " + e2e::Quote(basePeak.string());
        const Result base = RunProcess(e2e::Bin(), {"--server", "--timeout", "120", "--script", "check.lua", "--no-mods"}, o);
        ASSERT_EQ(base.code, 0) << base.err;
        const long kib = std::atol(Slurp(peak).c_str());
        const long without = std::atol(Slurp(basePeak).c_str());
        RecordProperty("peak_kib", static_cast<int>(kib));
        EXPECT_GT(without, 0);
        EXPECT_LT(kib - without, 1100L * 1024L) << "peak KiB with the mods " << kib << ", without " << without;
    }
}

// A mod's function the game's script calls from the shared `game` table runs under the mod's
// budget: its endless loop is stopped by the count well within the backstop's two seconds, the
// game's pcall gets the error, and the run ends by its --timeout. A mod making 300,000 timers a
// frame is stopped by its memory budget in the frame it passes it, the process far below 1.5 GB.
TEST_F(ModsRun, AModsFunctionTheGameCallsAndItsTimerFloodStayWithinItsBudgets) {
    const bool measured = std::system("test -x /usr/bin/time") == 0;
    // The hook's run is to end by its 3 s timeout; the flood's ends by itself, given the time to spare.
    const auto run = [&](const std::string& mod_script, const std::string& game_script, const fs::path& peak,
                         const std::string& timeout) {
        Put(game_ / "mods" / "m1" / "m1.lua", mod_script);
        Put(game_ / "mods" / "m1" / "mod.json", R"({"id": "m1", "scripts": ["m1.lua"]})");
        Put(game_ / "check.lua", game_script);
        e2e::RunOptions o;
        o.seconds = 120;
        if (measured) o.wrapper = "/usr/bin/time -f %M -o " + e2e::Quote(peak.string());
        return RunProcess(e2e::Bin(), {"--server", "--timeout", timeout, "--script", "check.lua"}, o);
    };
    const std::string cpu = "over its CPU budget (a mod's script may run 30 million Lua instructions a call)";

    const Result hook = run("game.hook = function() while true do end end\n",
                            "after(0.1, function()\n"
                            "  local t = os.clock()\n"
                            "  local ok, err = pcall(game.hook)\n"
                            "  print('hook', ok, os.clock() - t < 2, err:find('mod m1: ', 1, true) == 1)\n"
                            "end)\n",
                            root_ / "hook_peak.txt", "3");
    // A --script run that ends by its timeout is one that didn't finish as asked.
    ASSERT_EQ(hook.code, 2) << hook.err;
    EXPECT_FALSE(Lines(hook.err, kTag + "error The run did not finish as asked: the test run timed out").empty()) << hook.err;
    EXPECT_NE(hook.err.find(kTag + "info  lua: hook  false  true  true\n"), std::string::npos) << hook.err;
    const std::vector<std::string> stopped = Lines(hook.err, kTag + "error Script ");
    ASSERT_EQ(stopped.size(), 1u) << hook.err;
    EXPECT_NE(stopped[0].find(": mod m1: "), std::string::npos) << stopped[0];
    EXPECT_NE(stopped[0].find(cpu), std::string::npos) << stopped[0];
    EXPECT_FALSE(Lines(hook.err, kTag + "warn  Timed out after 3 s").empty()) << hook.err;

    const Result flood = run("function on_update() for i = 1, 300000 do after(1e9, function() end) end end\n",
                             "after(0.2, function() print('game goes on') quit() end)\n", root_ / "flood_peak.txt",
                             e2e::HeadlessTimeout());
    ASSERT_EQ(flood.code, 0) << flood.err;
    const std::vector<std::string> over = Lines(flood.err, kTag + "error Script m1 (m1.lua): mod m1: ");
    ASSERT_EQ(over.size(), 1u) << flood.err;
    EXPECT_NE(over[0].find("over its memory budget ("), std::string::npos) << over[0];
    EXPECT_NE(flood.err.find(kTag + "info  lua: game goes on\n"), std::string::npos) << flood.err;
    if (measured) {
        const long kib = std::atol(Slurp(root_ / "flood_peak.txt").c_str());
        EXPECT_GT(kib, 0);
        EXPECT_LT(kib, 1536L * 1024L) << "peak memory in KiB";
    }
}

namespace {

// The content hash the engine gives a mod folder of plain files: one line per file (its path, a
// blank and its SHA-256), sorted, the top-level pack.sig left out; the SHA-256 of those lines.
std::string FolderHash(const fs::path& folder) {
    std::vector<std::string> lines;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        const std::string relative = entry.path().lexically_relative(folder).generic_string();
        if (relative == "pack.sig") continue;
        const std::string bytes = Slurp(entry.path());
        lines.push_back(relative + " " + kx::platform::HexText(kx::platform::Sha256::Of(bytes.data(), bytes.size())));
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return kx::platform::HexText(kx::platform::Sha256::Of(text.data(), text.size()));
}

std::string Base64(const unsigned char* bytes, size_t size) {
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.find('\0'));
    return text;
}

} // namespace

// A pack the game's maker signed is official and known, in mods.list(), until one byte of it
// changes: then it loads as a mod, with the warning that its signature doesn't match.
TEST_F(ModsRun, ASignedPackIsOfficialUntilOneOfItsBytesChanges) {
    ASSERT_GE(sodium_init(), 0);
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES], secretKey[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(publicKey, secretKey);
    const std::string key = Base64(publicKey, sizeof publicKey);
    Put(game_ / "game.json", R"({"title": "Castle", "id": "castle", "scene": "levels/castle.glb", "pack_key": ")" + key +
                                 R"(", "packs": [{"id": "dlc1"}]})");
    const fs::path pack = game_ / "packs" / "dlc1";
    Put(pack / "mod.json", R"({"id": "dlc1", "name": "The first pack", "version": "1.0"})");
    Put(pack / "data" / "story.txt", "Once upon a time\n");
    const std::string message = "Quillmoor pack 1\ncastle\ndlc1\n1.0\n" + FolderHash(pack) + "\n";
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secretKey);
    const std::string sig = Base64(signature, sizeof signature);
    Put(pack / "pack.sig", sig.substr(0, 40) + "\n" + sig.substr(40) + "\n");
    Put(game_ / "check.lua",
        "for _, m in ipairs(mods.list()) do print('pack', m.id, m.pack, m.official, m.known, table.concat(m.warnings, '|')) end\n"
        "quit()\n");
    const auto run = [&] {
        e2e::RunOptions o;
        o.seconds = 120;
        return RunProcess(e2e::Bin(), {"--server", "--timeout", "60", "--script", "check.lua"}, o);
    };
    const Result signedRun = run();
    ASSERT_EQ(signedRun.code, 0) << signedRun.err;
    EXPECT_NE(signedRun.err.find(kTag + "info  lua: pack  dlc1  true  true  true  \n"), std::string::npos) << signedRun.err;

    Put(pack / "data" / "story.txt", "Once upon a time!\n");
    const Result changed = run();
    ASSERT_EQ(changed.code, 0) << changed.err;
    EXPECT_NE(changed.err.find(kTag + "info  lua: pack  dlc1  true  false  true  "
                                      "its signature doesn't match (changed since it was signed?): not official\n"),
              std::string::npos)
        << changed.err;
    // On the record, not in the log: the script's line is the only one that says it.
    EXPECT_EQ(e2e::Count(changed.err, "its signature doesn't match"), 1u) << changed.err;
}

// The game maker's own tool makes the key and pack.sig: the pack it signed (as a folder and as a
// zip) is official, the same pack changed afterwards isn't.
TEST_F(ModsRun, APackSignedWithTheToolIsOfficialAndAChangedOneIsnt) {
    const fs::path tool = e2e::Bin("quillmoor_sign"), secret = root_ / "maker.key";
    const Result keys = RunProcess(tool, {"keys", secret.string()});
    ASSERT_EQ(keys.code, 0) << keys.err;
    const std::string key = keys.out.substr(0, keys.out.find('\n'));
    ASSERT_EQ(key.size(), 44u) << keys.out;
    EXPECT_EQ(Slurp(secret.string() + ".pub"), key + "\n");
    Put(game_ / "game.json", R"({"title": "Castle", "id": "castle", "scene": "levels/castle.glb", "pack_key": ")" + key +
                                 R"(", "packs": [{"id": "dlc1"}, {"id": "dlc2"}]})");
    const fs::path folder = game_ / "packs" / "dlc1";
    Put(folder / "mod.json", R"({"id": "dlc1", "name": "The first pack", "version": "1.0"})");
    Put(folder / "data" / "story.txt", "Once upon a time\n");
    Put(game_ / "packs" / "dlc2.zip",
        storedzip::Make({{"dlc2/mod.json", R"({"id": "dlc2", "name": "The second pack", "version": "2.1"})"},
                         {"dlc2/data/map.txt", "Here be dragons\n"}}));
    for (const fs::path& pack : {folder, game_ / "packs" / "dlc2.zip"}) {
        const Result sign = RunProcess(tool, {"pack", secret.string(), "castle", pack.string()});
        EXPECT_EQ(sign.code, 0) << sign.err;
    }
    Put(game_ / "check.lua",
        "for _, m in ipairs(mods.list()) do print('pack', m.id, m.official, table.concat(m.warnings, '|')) end\nquit()\n");
    const auto run = [&] {
        e2e::RunOptions o;
        o.seconds = 120;
        return RunProcess(e2e::Bin(), {"--server", "--timeout", "60", "--script", "check.lua"}, o);
    };
    const Result signedRun = run();
    ASSERT_EQ(signedRun.code, 0) << signedRun.err;
    for (const char* id : {"dlc1", "dlc2"})
        EXPECT_TRUE(e2e::Has(signedRun.err, kTag + "info  lua: pack  " + id + "  true  \n")) << signedRun.err;

    Put(folder / "data" / "story.txt", "Once upon a time!\n");
    const Result changed = run();
    ASSERT_EQ(changed.code, 0) << changed.err;
    EXPECT_TRUE(e2e::Has(changed.err, kTag + "info  lua: pack  dlc1  false  its signature doesn't match (changed since it "
                                         "was signed?): not official\n"))
        << changed.err;
    EXPECT_TRUE(e2e::Has(changed.err, kTag + "info  lua: pack  dlc2  true  \n")) << changed.err;
}
