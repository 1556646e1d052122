// Games found and joined without typing an address, by the real engines in a network of the
// test's own (loopback only): a LAN search of a dedicated server on the same machine and from a
// second host of a LAN of the test's own (two network namespaces joined by a veth pair), the
// stand-in lobby listing it
// and introducing a bot, directly and through its relay, the lobby's refusals; and the headless
// bots filling a server.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "OwnNetwork.h"
#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::InOwnNetwork;
using e2e::OnHost;
using e2e::OnTwoHosts;
using e2e::Spawn;
using e2e::Stop;
using e2e::Wait;

namespace {

// Fixed numbers do here because each run gets a network of its own. The three must differ: the
// port in a player's log is what tells a direct join (27960) from one through the relay (27971).
constexpr int kPort = 27960;
constexpr int kLobbyPort = 27970;
constexpr int kRelayPort = 27971;

// Advertises the game as "Test" once it hosts (the server's own description goes first) and
// tells when the lobby lists it.
const char* const kServerScript = R"lua(
local t, advertised, listed = 0, false, false
function on_update(dt)
  t = t + dt
  if not advertised and net.is_host() then advertised = true net.advertise({game = 'Test'}) end
  if advertised and not listed and net.online_status().state == 'listed' then
    listed = true
    print('server listed', t < 5)
  end
end
function on_player_left(p) after(0.3, quit) end
)lua";

// Lists the LAN games every frame, joins the first one of "Test", and checks "Other" finds none.
const char* const kLanScript = R"lua(
local t, joined = 0, false
function on_update(dt)
  t = t + dt
  if joined then return end
  local games = net.lan_games('Test')
  if #games > 0 then
    joined = true
    local g = games[1]
    print('lan found', #games, g.address, g.port, g.info.game, g.online, t < 3 + 2, #net.lan_games('Other'))
    net.join(g.address, g.port)
  end
end
function on_connected(id) print('lan joined', id) after(0.5, quit) end
function on_disconnected(reason) print('lan disconnected', reason) quit() end
)lua";

// Lists the online games, joins the first one and says how it went.
const char* const kOnlineScript = R"lua(
local joined = false
function on_update(dt)
  if joined then return end
  local games = net.online_games()
  if #games > 0 then
    joined = true
    print('online found', games[1].address:sub(1, 7), games[1].online, games[1].info.game)
    net.join(arg_game or games[1].address)
  end
end
function on_connected(id) print('online joined', id, net.online_status().relayed) after(0.5, quit) end
function on_disconnected(reason) print('online disconnected', reason) quit() end
)lua";

class LobbyRun : public e2e::ScratchTest {
protected:
    LobbyRun() : ScratchTest("kx_lobby_") {}

    void SetUp() override {
        ScratchTest::SetUp();
        // Probed once per process and remembered: the callback does nothing but return 0, so any
        // other result means that the network couldn't be made. A skip leaves SetUp here, before
        // any file is written.
        static const bool own_networks = InOwnNetwork([] { return 0; }) == 0;
        if (!own_networks) GTEST_SKIP() << "this machine makes no user and network namespaces (unshare -rn)";
        fs::copy_file(std::string(KX_TEST_DATA_DIR) + "/level.glb", Work() / "level.glb");
        e2e::Put(Work() / "server.lua", kServerScript);
        e2e::Put(Work() / "lan.lua", kLanScript);
        e2e::Put(Work() / "online.lua", kOnlineScript);
        // Sets the global that the online script prefers to the first listed address. The script
        // still waits for a non-empty list before joining, so this run too needs a listed server.
        e2e::Put(Work() / "gone.lua", std::string("arg_game = 'online:nobody'\n") + kOnlineScript);
    }
    fs::path Work() const { return root_ / "work"; }
    // Standard error, where the engine's messages and the scripts' print lines are looked for;
    // standard output goes to a separate .out file.
    std::string Log(const std::string& name) const { return e2e::Slurp(root_ / (name + ".err")); }
    // Polls the log every 50 ms for up to a minute and returns false when the time is up. It
    // watches the text alone, so a process that dies early still costs the full wait.
    bool WaitForLine(const std::string& name, const std::string& text) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!Has(Log(name), text)) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    // The cd comes first so that level.glb and the scripts can be named relative to the work
    // folder; the redirections are opened after it, so root_ has to be an absolute path.
    // KX_NET_RELAY is dropped from the inherited environment so that a test chooses the relay
    // through env alone. That parameter goes in unquoted: it must be ready for the shell, as
    // NAME=value, or empty.
    std::string Engine(const std::string& name, const std::string& env, const std::vector<std::string>& args) const {
        std::string cmd = "cd " + e2e::Quote(Work().string()) + " && env -u DISPLAY -u WAYLAND_DISPLAY -u KX_NET_RELAY";
        // The KX_USER_DIR entry gets the process name added, so that engines running side by side
        // don't share a user folder: for "player" its value ends in /player.
        for (const std::string& e : FolderEnv()) cmd += " " + e2e::Quote(e + (Has(e, "KX_USER_DIR") ? "/" + name : ""));
        // The 90 seconds are a backstop for an engine that hangs, longer than every --timeout the
        // tests pass (20 to 40).
        cmd += " " + env + " timeout 90 " + e2e::Quote(e2e::Bin().string());
        for (const std::string& a : args) cmd += " " + e2e::Quote(a);
        return cmd + " > " + e2e::Quote((root_ / (name + ".out")).string()) + " 2> " +
               e2e::Quote((root_ / (name + ".err")).string());
    }
    std::string Server(const std::vector<std::string>& more = {}) const {
        // Nothing kept: a server stopped while it saves its players would race the folder's removal.
        std::vector<std::string> args = {"level.glb", "--server", "--port", std::to_string(kPort), "--script",
                                          "server.lua", "--timeout", "40", "--no-persist"};
        args.insert(args.end(), more.begin(), more.end());
        return Engine("server", "", args);
    }
    std::string Player(const std::string& name, const std::string& env, const std::string& script,
                       const std::vector<std::string>& more = {}) const {
        std::vector<std::string> args = {"level.glb", "--bot", "--script", script, "--timeout", "30"};
        args.insert(args.end(), more.begin(), more.end());
        return Engine(name, env, args);
    }
    // With exec the shell becomes python3 instead of staying as its parent, so a signal to that
    // process reaches the lobby itself. Both output streams go to lobby.out, which Log doesn't
    // read.
    std::string Standin(const std::vector<std::string>& more = {}) const {
        std::string cmd = "exec python3 " + e2e::Quote(std::string(KX_SOURCE_DIR) + "/tools/lobby_standin.py") +
                          " --port " + std::to_string(kLobbyPort) + " --relay-port " + std::to_string(kRelayPort);
        for (const std::string& a : more) cmd += " " + e2e::Quote(a);
        return cmd + " > " + e2e::Quote((root_ / "lobby.out").string()) + " 2>&1";
    }
    std::string LobbyOption() const { return "127.0.0.1:" + std::to_string(kLobbyPort); }
};

} // namespace

TEST_F(LobbyRun, ABotFindsTheServerOnTheLanAndJoinsIt) {
    const int code = InOwnNetwork([&] {
        const pid_t server = Spawn(Server());
        // The player starts after this line because its script's clock runs from its own first
        // frames: a server still loading would use up the five seconds the search is given. The
        // code 30 marks a server that never got to hosting.
        if (!WaitForLine("server", "Multiplayer: hosting on port")) return 30;
        const int player = Wait(Spawn(Player("player", "", "lan.lua")));
        Stop(server);
        return player;
    });
    const std::string log = Log("player");
    EXPECT_EQ(code, 0) << log << Log("server");
    // The values in the order the script prints them: one game, its address, its port, its name,
    // not an online one, found in under five seconds, and no games for "Other".
    EXPECT_TRUE(Has(log, "lan found  1  127.0.0.1  " + std::to_string(kPort) + "  Test  false  true  0")) << log;
    EXPECT_TRUE(Has(log, "lan joined  2")) << log;
}

TEST_F(LobbyRun, ABotOnAnotherHostFindsTheServerByBroadcastAndJoinsIt) {
    // A probe apart from the one in SetUp, as a machine may manage a single network of its own but
    // not two joined ones.
    static const bool two_hosts = OnTwoHosts([] { return 0; }) == 0;
    if (!two_hosts) GTEST_SKIP() << "this machine makes no two network namespaces joined by a veth pair (ip netns)";
    const int code = OnTwoHosts([&] {
        // Server() is already a whole shell command with its own quotes, && and redirections;
        // quoting it once more hands it over as one argument, to be taken apart on the host.
        const pid_t server = Spawn(OnHost(e2e::kFirstHost, e2e::Quote(Server())));
        if (!WaitForLine("server", "Multiplayer: hosting on port")) return 30;
        const int player = Wait(Spawn(OnHost(e2e::kSecondHost, e2e::Quote(Player("player", "", "lan.lua")))));
        Stop(server);
        return player;
    });
    const std::string log = Log("player");
    EXPECT_EQ(code, 0) << log << Log("server");
    // One game, at the server's address on the LAN, within the search's three seconds.
    EXPECT_TRUE(Has(log, std::string("lan found  1  ") + e2e::kFirstAddress + "  " + std::to_string(kPort) +
                             "  Test  false  true  0"))
        << log;
    EXPECT_TRUE(Has(log, "lan joined  2")) << log;
    // The server's log has to agree with the id the player printed.
    EXPECT_TRUE(Has(Log("server"), "Multiplayer: player 2 joined")) << Log("server");
}

TEST_F(LobbyRun, TheLobbyListsTheServerAndIntroducesABot) {
    // Each case is a lobby set-up, a player and the lines its log must hold. The direct case ends
    // its address with a line break, so the relay's line, which goes on after the port, can't
    // match it.
    const struct {
        const char* what;
        const char* env;
        std::vector<std::string> lobby_options;
        const char* script;
        std::vector<std::string> expected;
    } cases[] = {
        {"direct", "", {}, "online.lua",
         {"Multiplayer: introduced; joining 127.0.0.1:" + std::to_string(kPort) + "\n", "online found  online:  true  Test",
          "online joined  2  false"}},
        {"relayed", "KX_NET_RELAY=1", {}, "online.lua",
         {"Multiplayer: introduced; joining 127.0.0.1:" + std::to_string(kRelayPort) + " (the lobby server's relay)",
          "online joined  2  true"}},
        {"no relay", "KX_NET_RELAY=1", {"--no-relay"}, "online.lua",
         {"Multiplayer: couldn't join the online game (unreachable)", "online disconnected  unreachable"}},
        {"unknown game", "", {}, "gone.lua",
         {"Multiplayer: couldn't join the online game (gone)", "online disconnected  gone"}},
    };
    for (const auto& c : cases) {
        const int code = InOwnNetwork([&] {
            const pid_t lobby = Spawn(Standin(c.lobby_options));
            const pid_t server = Spawn(Server({"--lobby", LobbyOption()}));
            if (!WaitForLine("server", "server listed")) return 30;
            const int player = Wait(Spawn(Player("player", c.env, c.script, {"--lobby", LobbyOption()})));
            Stop(server);
            Stop(lobby);
            return player;
        });
        const std::string log = Log("player");
        // Zero is expected of the refused joins as well: the script quits normally from
        // on_disconnected, so the refusal shows in the log lines and not in the exit code.
        EXPECT_EQ(code, 0) << c.what << log << Log("server");
        // The "true" says the listing came within five seconds on the server script's own clock.
        EXPECT_TRUE(Has(Log("server"), "server listed  true")) << c.what << Log("server");
        for (const std::string& line : c.expected) EXPECT_TRUE(Has(log, line)) << c.what << ": " << line << "\n" << log;
    }
}

TEST_F(LobbyRun, SixtyFourBotsFillAServer) {
    std::string bots_log;
    const int code = InOwnNetwork([&] {
        const pid_t server = Spawn(Server({"--max-players", "80"}));
        if (!WaitForLine("server", "Multiplayer: hosting on port")) return 30;
        // One process runs all 64 bots, so a single log and exit code cover them.
        const int bots = Wait(Spawn(Engine("bots", "", {"--bots", "64", "--join", "127.0.0.1:" + std::to_string(kPort),
                                                        "--timeout", "20"})));
        Stop(server);
        return bots;
    });
    const std::string log = Log("bots");
    EXPECT_EQ(code, 0) << log;
    EXPECT_TRUE(Has(log, "Bots: 64 joining 127.0.0.1:" + std::to_string(kPort))) << log;
    EXPECT_TRUE(Has(log, "Bots at the end: ")) << log;
    // The first to join gets id 2, as in the tests above, so 64 bots take 2 to 65, and seeing 65
    // means that the last one got in.
    EXPECT_TRUE(Has(Log("server"), "Multiplayer: player 65 joined")) << Log("server");
    // A report with every bot in and about twenty snapshots a second each.
    bool full_report = false;
    for (const std::string& line : e2e::Lines(log)) {
        const size_t at = line.find("Bots now: 64 of 64 connected, ");
        if (at == std::string::npos) continue;
        const size_t open = line.find('(', at);
        // Reads the number right after the bracket: "(20.1" gives 20.1. A line with no bracket, or
        // no number there, counts as 0 and falls outside the range below.
        const double snapshots = open == std::string::npos ? 0.0 : std::atof(line.c_str() + open + 1);
        // One report in range is enough, since those from while the bots are still joining may be
        // lower.
        if (snapshots >= 15.0 && snapshots <= 25.0) full_report = true;
    }
    EXPECT_TRUE(full_report) << log;
}

TEST_F(LobbyRun, BotsWithoutAJoinAddressEndAtOnce) {
    // Run directly, with no network or server, as the missing address should end it with code 1
    // before it needs either.
    const e2e::Result r = RunProcess(e2e::Bin(), {"--bots", "3"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(Has(r.err, "--bots needs --join address[:port]")) << r.err;
}
