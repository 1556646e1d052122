// The net and persist tables in a real dedicated server: a start-up script calls them and prints
// what they answer, a report datagram reaches a UDP socket of the test on loopback, and a mod
// of the game that tries to report and to choose the persistence folder gets nowhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../script/LoopbackUdp.h"
#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Put;
using e2e::Result;

namespace {

const std::string kData = KX_TEST_DATA_DIR;
// Starts the log lines checked below; the level after it is padded to one width, so "info" is
// followed by two spaces and "error" by one.
const std::string kTag = "[Quillmoor] ";


class NetRun : public e2e::ScratchTest {
protected:
    NetRun() : ScratchTest("kx_net_") {}
};

} // namespace

TEST_F(NetRun, ServerScriptCallsTheNetAndPersistTables) {
    // Opened before the scripts are written, because its port number is pasted into both of them,
    // and kept open through the run so that a datagram can queue on the socket.
    nettest::LoopbackListener listener;
    const fs::path game = root_ / "work";
    const fs::path kept = root_ / "kept";
    const fs::path spied = root_ / "spied";
    const std::string port = std::to_string(listener.port);
    Put(game / "game.json", R"({"title": "Castle", "scene": "levels/castle.glb"})");
    // copy_file doesn't create missing folders, so levels has to exist first.
    fs::create_directories(game / "levels");
    fs::copy_file(kData + "/level.glb", game / "levels" / "castle.glb");
    // The mod declares the network and saves permissions, so the refusals expected below don't
    // come from a missing permission.
    Put(game / "mods" / "spy" / "mod.json", R"({"id": "spy", "permissions": ["network", "saves"], "scripts": ["spy.lua"]})");
    // The mod aims at the same port as the game's script, so a report that got out would show up
    // in the listener beside the game's own.
    Put(game / "mods" / "spy" / "spy.lua",
        "function on_start()\n"
        "  print('spy report', net.report('127.0.0.1', " + port + ", {stolen = true}))\n"
        "  print('spy uid', '[' .. net.uid() .. ']')\n"
        "  persist.enable('" + spied.string() + "')\n"
        "  print('spy dir', persist.dir() ~= '" + spied.string() + "')\n"
        "end\n");
    // Out-of-range ports (0, 70000) answer false while the fractional 2.5 raises an error; the
    // parentheses around pcall keep its false and drop the message. For max_speed, nil sets the
    // default to 7, player 3 gets 12, and then 0, -5 and no value each answer 7 again. The
    // report's keys are given as b, a and arrive sorted as a, b.
    Put(game / "test.lua",
        "local function say(...) print('net', ...) end\n"
        "after(0.1, function()\n"
        "  say('report', net.report('127.0.0.1', " + port + ", {b = 1, a = 2}))\n"
        "  say('ports', net.report('127.0.0.1', 0, 1), net.report('127.0.0.1', 70000, 1),\n"
        "      (pcall(net.report, '127.0.0.1', 2.5, 1)))\n"
        "  say('clamps', net.budget(100), net.relevancy(2), net.predict(-3))\n"
        "  say('speeds', net.max_speed(nil, 7), net.max_speed(3, 12), net.max_speed(3, 0), net.max_speed(3, -5), net.max_speed(3))\n"
        "  say('lobby', net.lobby('127.0.0.1:27975'), net.lobby())\n"
        "  net.set_name('Ann')\n"
        "  say('name', net.name(), '[' .. net.uid(99) .. ']')\n"
        "  local ok, err = pcall(net.object, 1.5)\n"
        "  say('object', net.object(5), ok, err:find('fits exactly an integer') ~= nil)\n"
        "  local crate = find('Crate')\n"
        "  say('owner', net.owner(crate), net.mine(crate))\n"
        "  say('join', net.join('nowhere.invalid'))\n"
        "  say('roles', net.dedicated(), net.is_host(), net.bot(), net.online_status().state)\n"
        "  persist.enable('" + kept.string() + "')\n"
        "  persist.set_world({day = 3, towns = {'a', 'b'}})\n"
        "  persist.set_player(7, {x = 1})\n"
        "  say('world', persist.world().day, persist.world().towns[2], persist.player(7))\n"
        "  persist.enable('')\n"
        "  say('off', persist.on(), persist.dir() == '')\n"
        "  say('folder', user_folder():find('\\\\', 1, true) == nil, user_folder():sub(-1) ~= '/')\n"
        "  quit()\n"
        "end)\n");

    // No level is named on the command line; the scene comes from game.json.
    const Result r = RunProcess(e2e::Bin(), {"--server", "--timeout", e2e::HeadlessTimeout(), "--script", "test.lua"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Lua's print arguments appear in the log joined by two spaces. The values below the lower
    // limits come back raised: budget 100 as 4000, relevancy 2 as 10.0, predict -3 as 0.0.
    const std::vector<std::string> expected = {
        "net  report  true",
        "net  ports  false  false  false",
        "net  clamps  4000  10.0  0.0",
        "net  speeds  7.0  12.0  7.0  7.0  7.0",
        "net  lobby  127.0.0.1:27975  127.0.0.1:27975",
        "net  name  Ann  []",
        "net  object  nil  false  true",
        "net  owner  1  true",
        "net  join  false",
        "net  roles  true  true  false  ready",
        "net  world  3  b  nil",
        "net  off  false  true",
        "net  folder  true  true",
        "spy report  false",
        "spy uid  []",
        "spy dir  true",
    };
    // Each line is looked for on its own, so the order in which the mod and the game print doesn't
    // matter.
    for (const std::string& line : expected) EXPECT_TRUE(Has(r.err, kTag + "info  lua: " + line + "\n")) << line << "\n" << r.err;
    EXPECT_TRUE(Has(r.err, kTag + "info  Persistence: players and the world kept in " + kept.string() + "\n")) << r.err;
    EXPECT_TRUE(Has(r.err, kTag + "error Multiplayer: unknown address 'nowhere.invalid'\n")) << r.err;
    // Matched without a line end, as only the start of the message is checked.
    EXPECT_TRUE(Has(r.err, kTag + "error Script net.report: a mod can't send reports")) << r.err;
    EXPECT_TRUE(Has(r.err, kTag + "error Script persist.enable: a mod can't choose")) << r.err;
    // The test creates neither folder itself, so whether each exists shows which persist.enable
    // call took effect.
    EXPECT_TRUE(fs::is_directory(kept));
    EXPECT_FALSE(fs::exists(spied));
    // Exactly the game's one datagram: the mod's never left.
    EXPECT_EQ(listener.Waiting(), std::vector<std::string>{R"({"a":2,"b":1})"});
}
