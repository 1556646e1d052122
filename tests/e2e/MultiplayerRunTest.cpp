// Real engines in one game: a dedicated server and a joining bot in a network namespace of the
// test's own (loopback only), their logs and what their scripts see; an engine of the old
// protocol turned away; a port in use, a host nobody serves and an address nobody knows; voice
// between two clients through the host; the built-in abilities, decided by the host and
// predicted by the player; a join to a host whose frame stalls, headless and windowed, that
// still makes one player; over-long datagrams at the game port that don't slow the players; the
// host's damage seen by a client already in the game.
#include <gtest/gtest.h>

#include <enet/enet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "OwnNetwork.h"
#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::InOwnNetwork;
using e2e::Spawn;
using e2e::Stop;
using e2e::Wait;

namespace {

const std::string kTag = "[Quillmoor] ";
constexpr int kPort = 27960;

void Put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

const char* const kHostScript = R"lua(
local joined_at
function on_player_joined(p)
  print('host joined', p)
  joined_at = joined_at or 0
end
function on_player_left(p)
  print('host left', p)
  after(0.3, quit)
end
local t = 0
function on_update(dt)
  t = t + dt
  if joined_at then
    joined_at = joined_at + dt
    if joined_at >= 3.5 and not reported then
      reported = true
      local stats = net.stats()
      print('host ping', net.ping(2) ~= nil and net.ping(2) > 0, 'client', stats.clients[1] and stats.clients[1].id)
    end
  end
end
)lua";

const char* const kClientScript = R"lua(
local since, last, back = nil, nil, false
function on_connected(id)
  print('client connected', id, net.id(), net.is_client(), net.connected())
  since = 0
end
function on_update(dt)
  if not since then return end
  since = since + dt
  local now = net.time()
  if last and now < last then back = true end
  last = now
  if since >= 3.5 and not done then
    done = true
    local ping = net.ping()
    print('client ping', ping ~= nil and ping >= 150 and ping <= 1000, ping, 'time back', back)
    quit()
  end
end
)lua";

class MultiplayerRun : public e2e::ScratchTest {
protected:
    MultiplayerRun() : ScratchTest("kx_mp_") {}

    void SetUp() override {
        ScratchTest::SetUp();
        static const bool own_networks = InOwnNetwork([] { return 0; }) == 0;
        if (!own_networks) GTEST_SKIP() << "this machine makes no user and network namespaces (unshare -rn)";
        fs::copy_file(std::string(KX_TEST_DATA_DIR) + "/level.glb", Work() / "level.glb");
        Put(Work() / "host.lua", kHostScript);
        Put(Work() / "client.lua", kClientScript);
    }
    fs::path Work() const { return root_ / "work"; }
    std::string Log(const std::string& name) const { return e2e::Slurp(root_ / (name + ".err")); }
    void ExpectOneStalledJoin(int code, const std::string& sees);
    // Waits until the run's log holds `text` (an engine takes its own time to start, longer on a
    // busy machine); false when a minute passed without it.
    bool WaitForLine(const std::string& name, const std::string& text) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!Has(Log(name), text)) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    bool Hosting(const std::string& name) const { return WaitForLine(name, "Multiplayer: hosting on port"); }

    // The shell command of one engine run in the working folder, its output kept under `name`.
    std::string Engine(const std::string& name, const std::string& env, const std::vector<std::string>& args,
                       int seconds) const {
        std::string cmd = "cd " + e2e::Quote(Work().string()) + " && env -u DISPLAY -u WAYLAND_DISPLAY";
        for (const std::string& e : FolderEnv()) cmd += " " + e2e::Quote(e + (Has(e, "KX_USER_DIR") ? "/" + name : ""));
        cmd += " " + env + " timeout " + std::to_string(seconds) + " " + e2e::Quote(e2e::Bin().string());
        for (const std::string& a : args) cmd += " " + e2e::Quote(a);
        return cmd + " > " + e2e::Quote((root_ / (name + ".out")).string()) + " 2> " +
               e2e::Quote((root_ / (name + ".err")).string());
    }
    // A windowed engine under an X server of its own on `level`, with these role arguments.
    std::string Windowed(const std::string& name, const std::string& level, const std::vector<std::string>& role,
                         const std::string& script, const std::string& env = "") const {
        std::string cmd = "cd " + e2e::Quote(Work().string()) + " && env";
        for (const std::string& e : FolderEnv()) cmd += " " + e2e::Quote(e + (Has(e, "KX_USER_DIR") ? "/" + name : ""));
        cmd += " " + e2e::Quote("MESA_SHADER_CACHE_DIR=" + SharedShaderCache().string()) + " " + env;
        cmd += " timeout 240 " + std::string(e2e::kOwnDisplayWrapper) + " " + e2e::Quote(e2e::Bin().string()) + " " +
               e2e::Quote(level) + " --opengl --size 320 180";
        for (const std::string& a : role) cmd += " " + e2e::Quote(a);
        cmd += " --script " + e2e::Quote(script) + " --timeout 150";
        return cmd + " > " + e2e::Quote((root_ / (name + ".out")).string()) + " 2> " +
               e2e::Quote((root_ / (name + ".err")).string());
    }
    std::string Server(const std::string& name, const std::string& env = "", const std::string& script = "host.lua") const {
        return Engine(name, env,
                      {"level.glb", "--server", "--port", std::to_string(kPort), "--script", script, "--timeout", "40"}, 90);
    }
    std::string Bot(const std::string& name, const std::string& env, const std::string& target,
                    const std::string& script = "client.lua", const std::string& timeout = "30") const {
        return Engine(name, env, {"level.glb", "--bot", "--join", target, "--script", script, "--timeout", timeout}, 90);
    }
};

} // namespace

TEST_F(MultiplayerRun, AServerAndABotPlayOneGame) {
    const struct {
        const char* what;
        std::string host_env, client_env;
    } cases[] = {{"pumped", "", "KX_NET_LAG=150"}, {"without the pump", "KX_NET_NOPUMP=1", "KX_NET_NOPUMP=1 KX_NET_LAG=150"}};
    for (const auto& c : cases) {
        const int code = InOwnNetwork([&] {
            const pid_t server = Spawn(Server("host", c.host_env));
            Hosting("host");
            const int client = Wait(Spawn(Bot("client", c.client_env, "127.0.0.1:" + std::to_string(kPort))));
            const int host = Wait(server);
            return client == 0 && host == 0 ? 0 : 10 + client;
        });
        const std::string host = Log("host");
        const std::string client = Log("client");
        EXPECT_EQ(code, 0) << c.what << "\n" << host << "\n" << client;
        const std::string port = std::to_string(kPort);
        EXPECT_TRUE(Has(host, kTag + "info  Multiplayer: hosting on port " + port + "\n")) << c.what << host;
        EXPECT_TRUE(Has(host, "Dedicated server: level.glb on port " + port + ", up to 32 players")) << c.what << host;
        EXPECT_TRUE(Has(host, "Multiplayer: player 2 joined")) << c.what << host;
        EXPECT_TRUE(Has(host, "host joined  2")) << c.what << host;
        EXPECT_TRUE(Has(host, "host ping  true  client  2")) << c.what << host;
        EXPECT_TRUE(Has(host, "Multiplayer: player 2 left")) << c.what << host;
        EXPECT_TRUE(Has(host, "host left  2")) << c.what << host;
        EXPECT_TRUE(Has(client, "Multiplayer: joining 127.0.0.1:" + port)) << c.what << client;
        EXPECT_TRUE(Has(client, "Multiplayer: joined as player 2 (host's level: level.glb)")) << c.what << client;
        EXPECT_TRUE(Has(client, "client connected  2  2  true  true")) << c.what << client;
        EXPECT_TRUE(Has(client, "client ping  true  ")) << c.what << client;
        EXPECT_TRUE(Has(client, "time back  false")) << c.what << client;
    }
}

// A host whose script stalls for `seconds` at its fifth frame (a slow level start under load):
// its pump lets a joiner in meanwhile, and nobody welcomes it until the frame ends. It counts its
// join and leave callbacks and, 4 s after the first join, says whom net.players() holds.
std::string StallingHostScript(int seconds) {
    return "local stall = " + std::to_string(seconds) + R"lua(
local frames, joined, left, since = 0, 0, 0, nil
function on_player_joined(p)
  joined = joined + 1
  print('host joined ' .. p .. ' count ' .. joined)
  since = since or 0
end
function on_player_left(p)
  left = left + 1
  print('host left ' .. p .. ' count ' .. left)
  if told then after(0.5, quit) end
end
function on_update(dt)
  frames = frames + 1
  if frames == 5 then
    print('host stalls')
    local t = os.time()
    while os.time() - t < stall do end
    print('host goes on')
  end
  if not since then return end
  since = since + dt
  if since >= 4 and not told then
    told = true
    local others = 0
    for _, p in ipairs(net.players()) do if not p.is_me then others = others + 1 end end
    print('host sees ' .. others .. ' others, joined ' .. joined .. ', left ' .. left)
  end
end
)lua";
}

// A joiner that, 6 s after its welcome, says whom net.players() holds and how often it was
// welcomed, then leaves.
const char* const kCountingJoinerScript = R"lua(
local connects, joins, since = 0, 0, nil
function on_connected(id)
  connects = connects + 1
  since = since or 0
end
function on_player_joined(p) joins = joins + 1 end
function on_update(dt)
  if not since then return end
  since = since + dt
  if since >= 6 and not told then
    told = true
    local others, mine, ids = 0, 0, {}
    for _, p in ipairs(net.players()) do
      ids[#ids + 1] = tostring(p.id)
      if p.is_me then mine = mine + 1 else others = others + 1 end
    end
    print('joiner is ' .. net.id() .. ' and sees ' .. others .. ' others and ' .. mine .. ' of itself (' ..
          table.concat(ids, ',') .. '), welcomed ' .. connects .. ', joins heard ' .. joins)
    after(0.3, quit)
  end
end
)lua";

// Waits for the line in the run's log, for at most `seconds`.
bool LogSays(const std::function<std::string()>& log, const std::string& text, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!Has(log(), text)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// What a join to a stalled host leaves: the joiner asked again and was let in once, the host
// heard one join of player 2 and lists one player, and the joiner, welcomed once, sees what
// `sees` says of the others and of itself.
void MultiplayerRun::ExpectOneStalledJoin(int code, const std::string& sees) {
    const std::string host = Log("host"), client = Log("client");
    EXPECT_EQ(code, 0) << host << "\n" << client;
    EXPECT_TRUE(Has(client, "Multiplayer: through to the host but not let in; asking again (try 2)")) << client;
    EXPECT_TRUE(Has(host, "lua: host joined 2 count 1")) << host;
    EXPECT_FALSE(Has(host, "count 2")) << host;
    EXPECT_FALSE(Has(host, "Multiplayer: player 3 joined")) << host;
    EXPECT_TRUE(Has(host, "lua: host sees 1 others, joined 1, left 0")) << host;
    EXPECT_TRUE(Has(client, "lua: joiner is 2 and " + sees + ", welcomed 1, joins heard 0")) << client;
}

// A host whose frame stalls 20 s while a bot joins: the bot is let in by the host's pump, hears
// nothing for 8 s and asks again (twice), and still becomes one player: the host's scripts hear
// one join and list one player, the bot was welcomed once and sees no ghost of itself.
TEST_F(MultiplayerRun, AServerThatStallsWhileABotJoinsGetsOnePlayer) {
    Put(Work() / "stall.lua", StallingHostScript(20));
    Put(Work() / "joiner.lua", kCountingJoinerScript);
    const int code = InOwnNetwork([&] {
        const pid_t server = Spawn(Server("host", "", "stall.lua"));
        if (!LogSays([&] { return Log("host"); }, "lua: host stalls", 60)) return 5;
        const int client = Wait(Spawn(Bot("client", "", "127.0.0.1:" + std::to_string(kPort), "joiner.lua", "60")));
        const int host = Wait(server);
        return client == 0 && host == 0 ? 0 : 10 + client;
    });
    ExpectOneStalledJoin(code, "sees 0 others and 1 of itself (2)");
}

// The same with two windowed engines, the joiner's traffic held back 150 ms (KX_NET_LAG): each
// ends with the other as its one remote player.
TEST_F(MultiplayerRun, AWindowedJoinWithLagToAStallingHostIsOnePlayer) {
    if (!e2e::DisplayWrapper()) GTEST_SKIP() << "no display and no xvfb-run";
    Put(Work() / "stall.lua", StallingHostScript(20));
    Put(Work() / "joiner.lua", kCountingJoinerScript);
    const int code = InOwnNetwork([&] {
        const pid_t server = Spawn(Windowed("host", "level.glb", {"--host", std::to_string(kPort)}, "stall.lua"));
        if (!LogSays([&] { return Log("host"); }, "lua: host stalls", 120)) return 5;
        const int client = Wait(Spawn(Windowed("client", "level.glb", {"--join", "127.0.0.1:" + std::to_string(kPort)},
                                               "joiner.lua", "KX_NET_LAG=150")));
        const int host = Wait(server);
        return client == 0 && host == 0 ? 0 : 10 + client;
    });
    ExpectOneStalledJoin(code, "sees 1 others and 1 of itself (1,2)");
}

// While datagrams too long for the transport (5,000 bytes, a thousand a second) hit the server's
// game port, a playing bot's clock syncs keep their round trip: net.ping (the best of the last
// 5 s) during the flood is within twice the one before it, measured in the same run (or within a
// millisecond, on a loopback that fast), and the server tells of no socket error.
TEST_F(MultiplayerRun, OverlongDatagramsAtTheGamePortDontSlowThePlayers) {
    Put(Work() / "serve.lua", "function on_player_left(p) after(0.3, quit) end\n");
    Put(Work() / "pinger.lua", R"lua(
local since, quiet
function on_connected(id) since = 0 end
function on_update(dt)
  if not since then return end
  since = since + dt
  if since >= 6 and not quiet then
    quiet = net.ping() or -1
    print(string.format('quiet ping %.4f', quiet))
  elseif quiet and since >= 12.5 and not done then
    done = true
    print(string.format('flooded ping %.4f', net.ping() or -1))
    after(0.3, quit)
  end
end
)lua");
    const int code = InOwnNetwork([&] {
        int sent = 0;
        const pid_t server = Spawn(Server("host", "", "serve.lua"));
        Hosting("host");
        const pid_t client = Spawn(Bot("client", "", "127.0.0.1:" + std::to_string(kPort), "pinger.lua", "40"));
        if (!LogSays([&] { return Log("client"); }, "lua: quiet ping", 60)) return 5;
        enet_initialize();
        const ENetSocket socket = enet_socket_create(ENET_SOCKET_TYPE_DATAGRAM);
        ENetAddress to{};
        enet_address_set_host_ip(&to, "127.0.0.1");
        to.port = kPort;
        std::vector<uint8_t> junk(5000, 0x5A);
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < 8000 && !Has(Log("client"), "lua: flooded ping"); ++i) {
            ENetBuffer buffer{junk.data(), junk.size()};
            sent += enet_socket_send(socket, &to, &buffer, 1) > 0;
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
        }
        enet_socket_destroy(socket);
        const int joined = Wait(client);
        const int host = Wait(server);
        return sent < 5000 ? 6 : joined == 0 && host == 0 ? 0 : 10 + joined;
    });
    const std::string host = Log("host"), client = Log("client");
    ASSERT_EQ(code, 0) << host << "\n" << client;
    const auto ping = [&](const std::string& which) {
        const size_t at = client.find("lua: " + which + " ping ");
        return at == std::string::npos ? -1.0 : std::stod(client.substr(at + which.size() + 11));
    };
    const double quiet = ping("quiet"), flooded = ping("flooded");
    ASSERT_GE(quiet, 0.0) << client;
    ASSERT_GE(flooded, 0.0) << client;
    EXPECT_LE(flooded, std::max(2.0 * quiet, 1.0)) << "ms; quiet " << quiet << "\n" << client;
    EXPECT_FALSE(Has(host, "socket reported an error")) << host;
}

// An engine of the first protocol: it sends its hello with a uid and version 1.
struct OldEngine {
    nlohmann::json welcome;
    nlohmann::json answer;
    bool disconnected = false;

    void Join(int port) {
        enet_initialize();
        ENetHost* host = enet_host_create(nullptr, 1, 3, 0, 0);
        ENetAddress to{};
        enet_address_set_host_ip(&to, "127.0.0.1");
        to.port = static_cast<enet_uint16>(port);
        ENetPeer* peer = enet_host_connect(host, &to, 3, 0);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        ENetEvent e;
        while (!disconnected && std::chrono::steady_clock::now() < until)
            while (enet_host_service(host, &e, 20) > 0) Take(e, peer);
        enet_host_destroy(host);
    }
    void Take(const ENetEvent& e, ENetPeer* peer) {
        if (e.type == ENET_EVENT_TYPE_DISCONNECT) disconnected = true;
        if (e.type != ENET_EVENT_TYPE_RECEIVE) return;
        const nlohmann::json m =
            e.packet->dataLength > 0 && e.packet->data[0] == 0
                ? nlohmann::json::parse(e.packet->data + 1, e.packet->data + e.packet->dataLength, nullptr, false)
                : nlohmann::json();
        enet_packet_destroy(e.packet);
        if (!m.is_object()) return;
        if (m.value("t", "") == "welcome") {
            welcome = m;
            const std::string hello = nlohmann::json{{"t", "hello"}, {"name", "Old"}, {"uid", "old-1"}, {"proto", 1}}.dump();
            std::vector<uint8_t> bytes{0};
            bytes.insert(bytes.end(), hello.begin(), hello.end());
            enet_peer_send(peer, 0, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
        } else if (m.value("t", "") == "version") {
            answer = m;
        }
    }
};

TEST_F(MultiplayerRun, AnEngineOfTheOldProtocolIsTurnedAway) {
    Put(Work() / "idle.lua", "after(60, quit)\n");
    Put(Work() / "serve.lua", "after(60, quit)\n");
    const fs::path seen = root_ / "old.json";
    const int code = InOwnNetwork([&] {
        const pid_t server = Spawn(Server("host", "", "serve.lua"));
        Hosting("host");
        const pid_t bot = Spawn(Bot("client", "", "127.0.0.1:" + std::to_string(kPort), "idle.lua", "60"));
        WaitForLine("client", "Multiplayer: joined as player 2");
        OldEngine old;
        old.Join(kPort);
        std::ofstream(seen) << nlohmann::json{{"welcome", old.welcome}, {"answer", old.answer}, {"gone", old.disconnected}};
        Stop(bot);
        Stop(server);
        return 0;
    });
    ASSERT_EQ(code, 0);
    const nlohmann::json old = nlohmann::json::parse(e2e::Slurp(seen), nullptr, false);
    const std::string host = Log("host");
    ASSERT_TRUE(old.is_object()) << host;
    EXPECT_EQ(old["welcome"]["players"], nlohmann::json({2, 3})) << host;
    EXPECT_EQ(old["answer"], nlohmann::json({{"t", "version"}, {"proto", 2}})) << host;
    EXPECT_EQ(old["gone"], true);
    EXPECT_TRUE(Has(host, "Multiplayer: player 3 was turned away: their engine speaks version 1 of the protocol, this one 2"))
        << host;
}

TEST_F(MultiplayerRun, APortInUseAHostNobodyServesAndAnUnknownAddress) {
    Put(Work() / "serve.lua", "after(8, quit)\n");
    Put(Work() / "idle.lua", "after(60, quit)\n");
    Put(Work() / "refused.lua",
        "local t = 0\n"
        "function on_update(dt) t = t + dt end\n"
        "function on_disconnected(why) print('disconnected', why, t < 15) quit() end\n");
    const int code = InOwnNetwork([&] {
        // The first holds the port until the others are done.
        const pid_t first = Spawn(Server("first", "", "idle.lua"));
        Hosting("first");
        const pid_t second = Spawn(Server("second", "", "serve.lua"));
        const pid_t nobody = Spawn(Bot("nobody", "KX_JOIN_PATIENCE=3", "127.0.0.1:27999", "refused.lua", "30"));
        const pid_t unknown = Spawn(Bot("unknown", "", "nowhere.invalid", "serve.lua", "30"));
        const int results[] = {Wait(second), Wait(nobody), Wait(unknown)};
        Stop(first);
        for (const int r : results)
            if (r != 0) return 20 + r;
        return 0;
    });
    const std::string second = Log("second");
    const std::string nobody = Log("nobody");
    EXPECT_EQ(code, 0) << second << nobody;
    EXPECT_TRUE(Has(second, kTag + "error Multiplayer: can't host on port " + std::to_string(kPort) + " (in use?)")) << second;
    EXPECT_FALSE(Has(second, "Dedicated server:")) << second;
    EXPECT_TRUE(Has(nobody, "Multiplayer: no answer from the host yet (10 s); still asking")) << nobody;
    EXPECT_TRUE(Has(nobody, "Multiplayer: couldn't connect to the host")) << nobody;
    EXPECT_TRUE(Has(nobody, "disconnected  refused  true")) << nobody;
    EXPECT_LT(nobody.find("no answer from the host yet"), nobody.find("couldn't connect to the host")) << nobody;
    EXPECT_TRUE(Has(Log("unknown"), "Multiplayer: unknown address 'nowhere.invalid'")) << Log("unknown");
}

// Where the players stand comes with the players in motion: the two talk on one channel. Each run
// ends on what it waits for (the listener on the first packet it hears, the talker and the host
// when the other leaves), not at a set time, so a slow machine only makes the test longer.
TEST_F(MultiplayerRun, VoiceGoesFromOneClientToAnotherThroughTheHost) {
    Put(Work() / "serve.lua", "function on_player_left(p) if p == 2 then quit() end end\n");
    Put(Work() / "talker.lua",
        "voice.enable() voice.mode('ptt') voice.channel('team') voice.talk(true)\n"
        "function on_player_left(p) print('talker sent', voice.stats().sent > 0) quit() end\n");
    Put(Work() / "listener.lua",
        "voice.enable() voice.channel('team')\n"
        "local t, done = 0, false\n"
        "function on_update(dt)\n"
        "  t = t + dt\n"
        "  local heard = voice.stats(2).packets\n"
        "  if not done and (heard > 0 or t > 30) then\n"
        "    done = true print('listener heard', heard > 0, heard) quit()\n"
        "  end\n"
        "end\n");
    const int code = InOwnNetwork([&] {
        const std::string at = "127.0.0.1:" + std::to_string(kPort);
        const pid_t server = Spawn(Server("host", "", "serve.lua"));
        Hosting("host");
        const pid_t talker = Spawn(Bot("talker", "KX_VOICE_SOURCE=tone", at, "talker.lua", "60"));
        WaitForLine("talker", "Multiplayer: joined as player 2");
        const int listener = Wait(Spawn(Bot("listener", "KX_VOICE_LOOPBACK=1", at, "listener.lua", "60")));
        const int results[] = {listener, Wait(talker), Wait(server)};
        for (const int r : results)
            if (r != 0) return 30 + r;
        return 0;
    });
    const std::string listener = Log("listener");
    EXPECT_EQ(code, 0) << Log("talker") << listener;
    EXPECT_TRUE(Has(Log("talker"), "Multiplayer: joined as player 2")) << Log("talker");
    EXPECT_TRUE(Has(Log("talker"), "talker sent  true")) << Log("talker");
    EXPECT_TRUE(Has(listener, "listener heard  true")) << listener;
    EXPECT_FALSE(Has(listener, "Voice: loopback test peer")) << listener;
}

// Two bots of a dedicated server see each other: each other's body (a capsule: headless runs
// load no models), both players in net.players with is_me on its own, and about twenty
// snapshots a second. Each run ends on what it waits for, not at a set time: a bot looks once
// it sees the other, the second leaves when it has looked, the first when the second is gone
// and the host when both are.
TEST_F(MultiplayerRun, BotsOfADedicatedServerSeeEachOther) {
    Put(Work() / "serve.lua", "local left = 0\nfunction on_player_left(p) left = left + 1 if left == 2 then quit() end end\n");
    Put(Work() / "seer.lua", R"lua(
local t, seen_at, done, most = 0, nil, false, 0
local function other() return net.id() == 2 and 3 or 2 end
function on_player_left(p) if done and p == other() then quit() end end
function on_update(dt)
  t = t + dt
  if done then return end
  if not seen_at then
    if #net.players() >= 2 and find('Player ' .. other()) then seen_at = t end
    return
  end
  -- Twenty passes a second: each carries the other wandering bot's record while it is within
  -- 30 m, every other one within 80 m; the best second of the four after both are in.
  if t - seen_at >= 1 then most = math.max(most, net.stats().snapshots) end
  if t - seen_at < 5 then return end
  print('seer snapshots', most >= 9 and most <= 26, most)
  done = true
  local players, mine = net.players(), 0
  for _, p in ipairs(players) do if p.is_me then mine = mine + 1 end end
  local body, capsule = find('Player ' .. other()), find('Player ' .. other() .. ' Collider')
  print('seer', #players, mine, body ~= nil, capsule ~= nil and capsule.visible)
  if net.id() == 3 then quit() end
end
)lua");
    const int code = InOwnNetwork([&] {
        const std::string at = "127.0.0.1:" + std::to_string(kPort);
        const pid_t server = Spawn(Server("host", "", "serve.lua"));
        Hosting("host");
        const pid_t first = Spawn(Bot("first", "", at, "seer.lua", "60"));
        WaitForLine("first", "Multiplayer: joined as player 2");
        const int second = Wait(Spawn(Bot("second", "", at, "seer.lua", "60")));
        const int results[] = {second, Wait(first), Wait(server)};
        for (const int r : results)
            if (r != 0) return 40 + r;
        return 0;
    });
    const std::string host = Log("host");
    EXPECT_EQ(code, 0) << host << Log("first") << Log("second");
    EXPECT_TRUE(Has(host, "Multiplayer: player 2's body added")) << host;
    EXPECT_TRUE(Has(host, "Multiplayer: player 3's body added")) << host;
    for (const char* bot : {"first", "second"}) {
        const std::string log = Log(bot);
        const int other = std::string(bot) == "first" ? 3 : 2;
        EXPECT_TRUE(Has(log, "Multiplayer: player " + std::to_string(other) + "'s body added")) << bot << log;
        EXPECT_TRUE(Has(log, "seer  2  1  true  true")) << bot << log;
        EXPECT_TRUE(Has(log, "seer snapshots  true")) << bot << log;
    }
}

// Each engine walks its player round a 3 m circle at 1 rad/s by the shared clock; the other
// engine shows that player's body (its model loaded, the capsule hidden, the clips under their
// own names) on the same circle, trailing the clock by the 0.1 s playback and the trip. Then
// the client runs straight at 10 m/s past the host's 5 m/s limit and is put back.
const char* const kCircleScript = R"lua(
-- The roles are known once the game runs (after the level's scripts start).
local me_x, other, other_x
local height, seen_at, since = nil, nil, 0
local worst, trail_lo, trail_hi, count = 0, 1e9, -1e9, 0
local phase = 'circle'
local run_from, placed_at, placed_seen = nil, nil, 0
function on_player_speeding(p, s) print('speeding', p, s > 5) end
function on_placed(p, why) print('placed', why) placed_at, placed_seen = vec3(p[1], p[2], p[3]), since end
local function put(x, y)
  local e = player
  height = height or e.position.z
  teleport(e, vec3(x, y, height))
end
local function look()
  local body = find('Player ' .. other)
  -- A body waits 1000 m down until its player's first state arrives.
  if not body or body.position.z < -100 then return end
  seen_at = seen_at or since
  if since - seen_at < 2 then return end
  local p = body.position
  local dx, dy = p.x - other_x, p.y
  worst = math.max(worst, math.abs(math.sqrt(dx * dx + dy * dy) - 3))
  local trail = (net.time() - math.atan(dy, dx)) % (2 * math.pi)
  trail_lo, trail_hi, count = math.min(trail_lo, trail), math.max(trail_hi, trail), count + 1
end
local function report()
  local clip = false
  for _, name in ipairs(animations()) do if name == 'player_walk#net' .. other then clip = true end end
  local capsule = find('Player ' .. other .. ' Collider')
  print('circle', count > 60, worst < 0.1, trail_lo >= 0.05, trail_hi <= 0.3, clip, capsule ~= nil and not capsule.visible)
  print('circle figures', count, worst, trail_lo, trail_hi)
end
function on_update(dt)
  if not net.connected() then return end
  if not me_x then
    me_x, other, other_x = net.is_host() and 0 or 6, net.is_host() and 2 or 1, net.is_host() and 6 or 0
  end
  since = since + dt
  if phase == 'circle' then
    local a = net.time()
    put(me_x + 3 * math.cos(a), 3 * math.sin(a))
    look()
    if seen_at and since - seen_at >= 5 then
      report()
      phase = 'run'
      run_from = since + 2   -- the host sets its limit first
      if net.is_host() then net.max_speed(0, 5) end
    end
  elseif phase == 'run' and not net.is_host() then
    if since < run_from then
      put(me_x - 3, -3)
    elseif since - run_from <= 1 then
      put(me_x - 3 + 10 * (since - run_from), -3)
      placed_at = nil   -- the placements that count come once the run stopped
    elseif placed_at and since - placed_seen > 0.2 then
      local p = player.position
      -- The host's point is in the engine's axes (y up): x, z, -y in the scripts'.
      local d = math.sqrt((p.x - placed_at.x) ^ 2 + (p.y + placed_at.z) ^ 2)
      print('put back', d < 0.5, d, tostring(p), tostring(placed_at))
      phase = 'done'
      after(2, quit)
    end
  elseif net.is_host() then
    -- The host walks on while the client still looks, then sees the client run.
    local a = net.time()
    put(me_x + 3 * math.cos(a), 3 * math.sin(a))
    if phase == 'run' and since - run_from > 4 then
      print('host speeding', net.stats().speeding >= 1)
      phase = 'done'
      after(1, quit)
    end
  end
end
)lua";

// A dedicated server of the Blender-made streamed world (a 3 x 3 grid of 64 m cells, loaded 10 m
// round a focus) keeps its cells round its players: before anyone joins the start's, and once a bot
// has gone 200 m from the origin the bot's cell, while the origin's goes.
TEST_F(MultiplayerRun, ADedicatedServerStreamsTheCellsRoundItsPlayers) {
    fs::copy(std::string(KX_TEST_DATA_DIR) + "/level_streaming", Work() / "streamed", fs::copy_options::recursive);
    Put(Work() / "streams.lua", R"lua(
local frames, reported = 0, false
function on_update(dt)
  frames = frames + 1
  if frames == 30 then print('server before anyone joins', find('Ground 0_0') ~= nil, find('Ground 2_2') ~= nil) end
  if not reported and find('Ground 2_2') and not find('Ground 0_0') then
    reported = true
    print('server streams round the bot', net.players()[1] and net.players()[1].id)
  end
end
function on_player_left(p) quit() end
)lua");
    Put(Work() / "wander.lua", R"lua(
function on_connected(id)
  after(1, function() teleport(find("Player"), vec3(150, 150, 1)) end)
  after(6, quit)
end
)lua");
    const int code = InOwnNetwork([&] {
        const pid_t server = Spawn(Engine("host", "", {"streamed/level.glb", "--server", "--port", std::to_string(kPort),
                                                      "--script", "streams.lua", "--timeout", "40"}, 90));
        Hosting("host");
        const int bot = Wait(Spawn(Engine("bot", "", {"streamed/level.glb", "--bot", "--join",
                                                      "127.0.0.1:" + std::to_string(kPort), "--script", "wander.lua",
                                                      "--timeout", "30"}, 90)));
        const int host = Wait(server);
        return bot == 0 && host == 0 ? 0 : 10 + bot;
    });
    const std::string host = Log("host");
    EXPECT_EQ(code, 0) << host << "\n" << Log("bot");
    EXPECT_TRUE(Has(host, "lua: server before anyone joins  true  false\n")) << host;
    EXPECT_TRUE(Has(host, "lua: server streams round the bot")) << host << "\n" << Log("bot");
}

TEST_F(MultiplayerRun, WindowedEnginesShowEachOthersPlayers) {
    if (!e2e::DisplayWrapper()) GTEST_SKIP() << "no display and no xvfb-run";
    Put(Work() / "circle.lua", kCircleScript);
    const auto windowed = [&](const std::string& name, const std::vector<std::string>& role) {
        std::string cmd = "cd " + e2e::Quote(Work().string()) + " && env";
        for (const std::string& e : FolderEnv()) cmd += " " + e2e::Quote(e + (Has(e, "KX_USER_DIR") ? "/" + name : ""));
        cmd += " " + e2e::Quote("MESA_SHADER_CACHE_DIR=" + SharedShaderCache().string());
        cmd += " timeout 240 " + std::string(e2e::kOwnDisplayWrapper) + " " + e2e::Quote(e2e::Bin().string()) +
                           " level.glb --opengl --size 320 180";
        for (const std::string& a : role) cmd += " " + e2e::Quote(a);
        cmd += " --script circle.lua --timeout 120";
        return cmd + " > " + e2e::Quote((root_ / (name + ".out")).string()) + " 2> " +
               e2e::Quote((root_ / (name + ".err")).string());
    };
    const int code = InOwnNetwork([&] {
        const pid_t host = Spawn(windowed("host", {"--host", std::to_string(kPort)}));
        Hosting("host");
        const int client = Wait(Spawn(windowed("client", {"--join", "127.0.0.1:" + std::to_string(kPort)})));
        const int served = Wait(host);
        return client == 0 && served == 0 ? 0 : 50 + client;
    });
    const std::string host = Log("host"), client = Log("client");
    EXPECT_EQ(code, 0) << host << client;
    EXPECT_TRUE(Has(host, "Multiplayer: player 2's body added")) << host;
    EXPECT_TRUE(Has(client, "Multiplayer: player 1's body added")) << client;
    for (const std::string* log : {&host, &client})
        EXPECT_TRUE(Has(*log, "lua: circle  true  true  true  true  true  true")) << *log;
    EXPECT_TRUE(Has(host, "lua: speeding  2  true")) << host;
    EXPECT_TRUE(Has(host, "lua: host speeding  true")) << host;
    EXPECT_TRUE(Has(client, "lua: placed  speed")) << client;
    EXPECT_TRUE(Has(client, "lua: put back  true")) << client;
}

TEST_F(MultiplayerRun, ScriptMessagesAndSharedStateGoBothWays) {
    Put(Work() / "serve.lua", R"lua(
net.on("hi", function(value, from) print('host on', value.n, from) end)
function on_player_joined(p) net.set("score", 7) end
function on_net_message(name, value, from)
  print('host heard', name, type(value) == 'table' and value.n, from)
  if name == "hi" then net.send("pong", 3, from) end
end
function on_player_left(p) after(0.3, quit) end
)lua");
    Put(Work() / "talk.lua", R"lua(
function on_connected(id)
  net.set("x", 1)
  net.send("hi", {n = 1})
end
function on_net_message(name, value, from)
  if name == "pong" then
    print('client heard', name, value, from, 'score', net.get("score"), net.get("none", "dflt"), net.get("x"))
    quit()
  end
end
)lua");
    const int code = InOwnNetwork([&] {
        const pid_t server = Spawn(Server("host", "", "serve.lua"));
        Hosting("host");
        const int client = Wait(Spawn(Bot("client", "", "127.0.0.1:" + std::to_string(kPort), "talk.lua", "30")));
        const int host = Wait(server);
        return client == 0 && host == 0 ? 0 : 10 + client;
    });
    const std::string host = Log("host");
    const std::string client = Log("client");
    EXPECT_EQ(code, 0) << host << "\n" << client;
    EXPECT_TRUE(Has(host, "host heard  hi  1  2")) << host;
    EXPECT_TRUE(Has(host, "host on  1  2")) << host;
    EXPECT_TRUE(Has(client, "client heard  pong  3  1  score  7  dflt  nil")) << client;
    EXPECT_TRUE(Has(client, "Multiplayer: net.set(\"x\") only works on the host (send the host a message instead)"))
        << client;
}

// The built-in abilities in a two-engine game: a dedicated server and a joining bot load the same
// definitions. The bot's dash is predicted at once (its stamina drops before any answer) and the
// host runs it for real and confirms it, with no flicker of the stamina in between and its cue
// played once on each machine; a blast the host refuses (the bot's own idea of its mana is not the
// host's) is taken back with `on_rollback`, never goes off, and the host's numbers return; an
// effect the host puts on the bot's body is seen, with its tag, on both machines until it expires,
// and the host's cue on that body is played on both, on the bot for its own player.
// A bot is enough: the abilities travel as script messages ("msg") and the host's snapshots as
// shared state ("state"), both of which a bot's network handles; no window is needed.
TEST_F(MultiplayerRun, AbilitiesArePredictedConfirmedOrRolledBackAndTheHostsEffectsAreSeenOnBoth) {
    Put(Work() / "game.lua", R"lua(
abilities.debug = true
local function where() return net.is_client() and 'on the client' or 'on the host' end
abilities.effect('Burn', {duration = 3, modifiers = {{'health', 'add', -10}}, grant_tags = 'state.burning'})
abilities.define('dash', {cost = {stamina = 20}, cooldown = 2, cue = 'cue.dash',
                          activate = function(ab) print('dash runs', where()) end})
abilities.define('blast', {cost = {mana = 30}, cooldown = 1,
                           activate = function(ab) ab:wait(0.5) print('blast went off', where()) end})
abilities.on_cue('cue.dash', function(target, event) print('cue dash', event, where()) end)
abilities.on_cue('cue.hit', function(target, event)
  local me = rawget(_G, 'player')
  print('cue hit', event, where(), me ~= nil and target.key == me.key)
end)
)lua");
    Put(Work() / "decide.lua", R"lua(
local joined, body, told, dashed, burning
local function body_of(id)
  for _, p in ipairs(net.players()) do if p.id == id and not p.is_me then return p.entity end end
end
function on_player_joined(id) joined = id end
function on_update(dt)
  if not joined then return end
  body = body or body_of(joined)
  if body and not told and abilities.system(body, false) and body:has_ability('dash') then
    told = true
    print('host has the player', body:attr('stamina'), body:attr('mana'), body:attr('health'), body:has_ability('blast'))
    net.send('ready', 1, joined)
  end
  if told and not dashed and body:attr('stamina') == 80 then
    dashed = true
    print('host dash', body:attr('stamina'), body:cooldown('dash') > 0)
  end
  if burning and not body:has_effect('Burn') then
    burning = false
    print('host burn over', body:attr('health'), body:has_tag('state.burning'))
  end
end
function on_net_message(name, value, from)
  if name == 'drain' then
    body:attr('mana', 10)
    print('host drained', body:attr('mana'))
    net.send('drained', 1, from)
  elseif name == 'burn' then
    burning = body:apply_effect('Burn') ~= nil
    abilities.cue('cue.hit', body)
    print('host burn', burning, body:attr('health'), body:has_effect('Burn'), body:has_tag('state.burning'))
  end
end
function on_player_left(p) after(0.3, quit) end
)lua");
    Put(Work() / "play.lua", R"lua(
local phase, low, high = 'joining', nil, nil
player:abilities{attributes = {stamina = 100, mana = 50}}
player:give_ability('dash')
player:give_ability('blast')
player:on_attr('health', function(o, new) print('client watched health', new) end)
abilities.on_rollback = function(p, why)
  print('client rolled back', p, why, player:ability_active('blast'), player:cooldown('blast'))
  phase = 'rolled back'
end
function on_net_message(name, value, from)
  if name == 'ready' then
    print('client predicted dash', player:activate('dash'), player:attr('stamina'), abilities.stats.confirmed,
          player:can_activate('dash'))
    phase = 'dashed'
  elseif name == 'drained' then
    phase = 'drained'
  end
end
local function hold(v) low, high = math.min(low or v, v), math.max(high or v, v) end
function on_update(dt)
  if phase == 'dashed' or phase == 'confirmed' then hold(player:attr('stamina')) end
  if phase == 'dashed' and abilities.stats.confirmed >= 1 then
    print('client confirmed dash', player:attr('stamina'), abilities.stats.rolled_back)
    phase = 'confirmed'
  elseif phase == 'confirmed' and next(abilities.system(player).pending) == nil then
    print('client dash settled', low, high)
    phase = 'asked to drain'
    net.send('drain', 1, 1)
  elseif phase == 'drained' and player:attr('mana') == 10 then
    player:attr('mana', 50)
    print('client predicted blast', player:activate('blast'), player:attr('mana'))
    phase = 'blasting'
  elseif phase == 'rolled back' and player:attr('mana') == 10 then
    print('client after the rollback', player:attr('mana'), player:ability_active('blast'))
    net.send('burn', 1, 1)
    phase = 'burning'
  elseif phase == 'burning' and player:has_effect('Burn') then
    print('client burn', player:attr('health'), player:has_effect('Burn'), player:has_tag('state.burning'))
    phase = 'burnt'
  elseif phase == 'burnt' and not player:has_effect('Burn') then
    print('client burn over', player:attr('health'), player:has_tag('state.burning'))
    after(1, quit)
    phase = 'done'
  end
end
)lua");
    const std::string port = std::to_string(kPort);
    const int code = InOwnNetwork([&] {
        const pid_t server = Spawn(Engine("host", "", {"level.glb", "--server", "--port", port, "--script", "game.lua",
                                                       "--script", "decide.lua", "--timeout", "40"},
                                          90));
        Hosting("host");
        const int client = Wait(Spawn(Engine("client", "", {"level.glb", "--bot", "--join", "127.0.0.1:" + port,
                                                             "--script", "game.lua", "--script", "play.lua", "--timeout", "30"},
                                             90)));
        const int host = Wait(server);
        return client == 0 && host == 0 ? 0 : 10 + client;
    });
    const std::string host = Log("host");
    const std::string client = Log("client");
    EXPECT_EQ(code, 0) << host << "\n" << client;
    EXPECT_TRUE(Has(host, "lua: host has the player  100  50  100  true")) << "the player's first numbers count" << host;

    // The dash: predicted at once, run on the host and confirmed; no flicker; one cue on each side.
    EXPECT_TRUE(Has(client, "lua: client predicted dash  true  80  0  false  cooldown\n")) << client;
    EXPECT_TRUE(Has(host, "lua: [abilities] host: dash from 2 ok\n")) << host;
    EXPECT_TRUE(Has(host, "lua: dash runs  on the host\n")) << host;
    EXPECT_TRUE(Has(host, "lua: host dash  80  true\n")) << host;
    EXPECT_TRUE(Has(client, "lua: dash runs  on the client\n")) << client;
    EXPECT_TRUE(Has(client, "lua: client confirmed dash  80  0\n")) << client;
    EXPECT_TRUE(Has(client, "lua: client dash settled  80  80\n")) << "the stamina never went back" << client;
    EXPECT_LT(client.find("client predicted dash"), client.find("client confirmed dash")) << client;
    const auto count = [](const std::string& log, const std::string& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(client, "lua: cue dash  executed  on the client\n"), 1u) << "the host's copy isn't played again" << client;
    EXPECT_EQ(count(host, "lua: cue dash  executed  on the host\n"), 1u) << host;

    // The blast: the host has drained the mana the bot says it still has; refused and rolled back.
    EXPECT_TRUE(Has(host, "lua: host drained  10\n")) << host;
    EXPECT_TRUE(Has(client, "lua: client predicted blast  true  20\n")) << client;
    EXPECT_TRUE(Has(host, "lua: [abilities] host: blast from 2 no: cost\n")) << host;
    EXPECT_TRUE(Has(client, "lua: [abilities] rolled back 2: cost\n")) << client;
    EXPECT_TRUE(Has(client, "lua: client rolled back  2  cost  false  0  1\n")) << "canceled, its cooldown off" << client;
    EXPECT_TRUE(Has(client, "lua: client after the rollback  10  false\n")) << "the host's numbers, applied whole" << client;
    EXPECT_FALSE(Has(client + host, "blast went off")) << client << host;

    // The host's effect on the bot's body, seen on both until it expires.
    EXPECT_TRUE(Has(host, "lua: host burn  true  90  true  true\n")) << host;
    EXPECT_TRUE(Has(client, "lua: client burn  90  true  true\n")) << client;
    EXPECT_TRUE(Has(host, "lua: host burn over  100  false\n")) << host;
    EXPECT_TRUE(Has(client, "lua: client burn over  100  false\n")) << client;
    EXPECT_EQ(count(client, "lua: client watched health  "), 2u) << "once for the burn and once for its end" << client;
    EXPECT_LT(client.find("client watched health  90"), client.find("client watched health  100")) << client;
    EXPECT_TRUE(Has(host, "lua: cue hit  executed  on the host  false\n")) << "on player 2's body" << host;
    EXPECT_TRUE(Has(client, "lua: cue hit  executed  on the client  true\n")) << "on the bot's own player" << client;
    EXPECT_FALSE(Has(client + host, "abilities: refused")) << client << host;
}

// A client in the game before the host's hits on a replicated wall (tests/data/
// make_level_damage_shared.py: a static body, strength 50) sees the host's dents, health and
// lost hatch within a second of each change. A static body's mass isn't the wall's: a hit of 200
// costs 150 / (25 x 800) of its health.
TEST_F(MultiplayerRun, AClientInTheGameSeesTheHostsDamageAsItComes) {
    fs::copy_file(std::string(KX_TEST_DATA_DIR) + "/level_damage_shared.glb", Work() / "wall.glb");
    const char* const state_line = R"lua(
local function state_line(wall)
  local s = wall.damage_state
  if not s then return end
  return string.format('%d  %.4f  %d', s.dents, s.health, s.parts_lost)
end
)lua";
    Put(Work() / "hits.lua", std::string(state_line) + R"lua(
local wall, hatch, since, last = find('Wall'), find('Hatch'), nil, nil
function on_player_joined(p) since = 0 end
function on_player_left(p) after(0.3, quit) end
function on_update(dt)
  if not since then return end
  since = since + dt
  local now = state_line(wall)
  if now and now ~= last then last = now print('host state', now, string.format('%.3f', net.time())) end
  if since >= 1 and not first then first = true wall:damage(vec3(-1, 2.85, 1), 200) end
  if since >= 1.5 and not second then
    second = true
    wall:damage(vec3(-0.5, 2.85, 1.6), 200)
    hatch:damage(vec3(1.5, 2.65, 1), 400)
  end
end
after(40, quit)
)lua");
    Put(Work() / "watch.lua", std::string(state_line) + R"lua(
local wall, last, lost_for = find('Wall'), nil, 0
function on_update(dt)
  local now = state_line(wall)
  if now and now ~= last then last = now print('client state', now, string.format('%.3f', net.time())) end
  if wall.damage_state and wall.damage_state.parts_lost >= 1 then
    lost_for = lost_for + dt
    if lost_for > 3 then quit() end
  end
end
after(25, quit)
)lua");
    const std::string port = std::to_string(kPort);
    const int code = InOwnNetwork([&] {
        const pid_t server = Spawn(Engine("host", "", {"wall.glb", "--server", "--port", port, "--script", "hits.lua",
                                                       "--timeout", "40"},
                                          90));
        Hosting("host");
        const int client = Wait(Spawn(Engine("client", "", {"wall.glb", "--bot", "--join", "127.0.0.1:" + port,
                                                             "--script", "watch.lua", "--timeout", "30"},
                                             90)));
        const int host = Wait(server);
        return client == 0 && host == 0 ? 0 : 10 + client;
    });
    const std::string host = Log("host");
    const std::string client = Log("client");
    ASSERT_EQ(code, 0) << host << "\n" << client;
    // Each state the host reached, with the time it did; the client reaches each within a second.
    auto states = [](const std::string& log, const std::string& tag) {
        std::vector<std::pair<std::string, double>> out;
        for (const std::string& line : e2e::Lines(log)) {
            const std::size_t at = line.find("lua: " + tag + " state  ");
            if (at == std::string::npos) continue;
            const std::string rest = line.substr(at + tag.size() + 13);
            const std::size_t time_at = rest.rfind("  ");
            out.push_back({rest.substr(0, time_at), std::stod(rest.substr(time_at + 2))});
        }
        return out;
    };
    const auto host_states = states(host, "host");
    const auto client_states = states(client, "client");
    ASSERT_GE(host_states.size(), 3u) << host;
    EXPECT_EQ(host_states[1].first, "1  0.9925  0") << host;
    EXPECT_EQ(host_states.back().first.substr(host_states.back().first.size() - 1), "1") << "the hatch came off" << host;
    for (std::size_t i = 1; i < host_states.size(); ++i) {
        SCOPED_TRACE(host_states[i].first);
        const auto seen = std::find_if(client_states.begin(), client_states.end(),
                                       [&](const auto& c) { return c.first == host_states[i].first; });
        ASSERT_NE(seen, client_states.end()) << client;
        EXPECT_LT(seen->second - host_states[i].second, 1.0) << host << client;
    }
    EXPECT_EQ(client_states.back().first, host_states.back().first) << host << client;
}

// A host whose game holds an active mod the joining bot lacks: the bot fetches it from the host
// in pieces, writes it to its mods, loads the level again and joins again, now with the same
// mods; with fetching off it is refused and told why.
class HostModsRun : public MultiplayerRun {
protected:
    void SetUp() override {
        MultiplayerRun::SetUp();
        if (IsSkipped()) return;
        fs::create_directories(Work() / "mods" / "bluepaint");
        Put(Work() / "mods" / "bluepaint" / "mod.json", R"({"id": "bluepaint", "version": "1.0"})");
        Put(Work() / "mods" / "bluepaint" / "paint.txt", std::string(4000, 'b'));
        fs::create_directories(Work() / "player");
        fs::copy_file(Work() / "level.glb", Work() / "player" / "level.glb");
        Put(Work() / "serve.lua", "function on_player_left(p) if p == 3 or refused_once then quit() end end\n"
                                  "after(80, quit)\n");
        Put(Work() / "player" / "join.lua",
            "function on_connected(id) print('player connected', id, #mods.refused()) if id == 3 then after(0.5, quit) end end\n"
            "function on_mods_refused(reasons) print('player refused', reasons[1]) after(0.5, quit) end\n"
            "after(80, quit)\n");
    }
    std::string Player(const std::string& name, const std::string& env) const {
        return Engine(name, env, {"player/level.glb", "--bot", "--join", "127.0.0.1:" + std::to_string(kPort), "--script",
                                  "player/join.lua", "--timeout", "85"},
                      100);
    }
    fs::path PlayerUser(const std::string& name) const { return root_ / "home" / "user" / name; }
};

TEST_F(HostModsRun, AJoiningPlayerFetchesTheHostsModAndJoinsAgain) {
    const int code = InOwnNetwork([&] {
        const pid_t server = Spawn(Server("host", "", "serve.lua"));
        Hosting("host");
        const int player = Wait(Spawn(Player("player", "")));
        Stop(server);
        return player;
    });
    const std::string host = Log("host");
    const std::string player = Log("player");
    EXPECT_EQ(code, 0) << host << player;
    EXPECT_TRUE(Has(player, "Mods: fetching 1 from the host or their pages")) << player;
    EXPECT_TRUE(Has(host, "Mods: sent bluepaint to player 2 (")) << host;
    EXPECT_TRUE(Has(player, "Mods: the host's mods are here: the level again, then in again")) << player;
    EXPECT_TRUE(Has(player, "player connected  3  0")) << player;
    EXPECT_FALSE(Has(player, "player refused")) << player;
    EXPECT_LT(player.find("the host's mods are here"), player.find("Multiplayer: joined as player 3")) << player;
    EXPECT_EQ(player.find("Mods: fetching"), player.rfind("Mods: fetching")) << "the second comparison fetches nothing";
    EXPECT_TRUE(fs::exists(PlayerUser("player") / "Quillmoor" / "mods" / "bluepaint.zip"));
}

TEST_F(HostModsRun, WithFetchingOffThePlayerIsRefused) {
    fs::create_directories(PlayerUser("player") / "Quillmoor Tests");
    Put(PlayerUser("player") / "Quillmoor Tests" / "settings.json", R"({"mods_download": false})");
    Put(Work() / "serve.lua", "after(25, quit)\n");
    const int code = InOwnNetwork([&] {
        const pid_t server = Spawn(Server("host", "", "serve.lua"));
        Hosting("host");
        const int player = Wait(Spawn(Player("player", "")));
        Stop(server);
        return player;
    });
    const std::string player = Log("player");
    EXPECT_EQ(code, 0) << player;
    EXPECT_TRUE(Has(player, "Multiplayer: this game's mods don't match the host's: needs the mod \"bluepaint\" 1.0 "
                            "(not installed here)"))
        << player;
    EXPECT_TRUE(Has(player, "player refused  needs the mod \"bluepaint\" 1.0 (not installed here)")) << player;
    EXPECT_FALSE(Has(player, "Mods: fetching")) << player;
}

// A content pack isn't sent: the player asks the host for the pack it lacks, the host answers
// that each player needs their own, and the join is refused with that reason (the mod beside it
// came, but a fetch that didn't bring everything changes nothing).
TEST_F(HostModsRun, AContentPackIsNotSentAndThePlayerIsToldWhy) {
    fs::create_directories(Work() / "packs" / "greenpack");
    Put(Work() / "packs" / "greenpack" / "mod.json", R"({"id": "greenpack", "version": "2.0"})");
    Put(Work() / "serve.lua", "after(25, quit)\n");
    const int code = InOwnNetwork([&] {
        const pid_t server = Spawn(Server("host", "", "serve.lua"));
        Hosting("host");
        const int player = Wait(Spawn(Player("player", "")));
        Stop(server);
        return player;
    });
    const std::string host = Log("host");
    const std::string player = Log("player");
    EXPECT_EQ(code, 0) << host << player;
    EXPECT_TRUE(Has(player, "Mods: fetching 2 from the host or their pages")) << player;
    EXPECT_TRUE(Has(host, "Mods: sent bluepaint to player 2 (")) << host;
    EXPECT_FALSE(Has(host, "Mods: sent greenpack")) << host;
    const std::string reason = "needs greenpack: a content pack (each player needs their own)";
    EXPECT_TRUE(Has(player, "player refused  " + reason)) << player;
    EXPECT_FALSE(Has(player, "the host's mods are here")) << player;
    EXPECT_FALSE(fs::exists(PlayerUser("player") / "Quillmoor" / "mods" / "greenpack.zip"));
}

// A dedicated server that keeps its players: a player joins, is given a count of visits and
// leaves, which writes its file; the same player (the same id) comes back and the server restores
// the count from that file.
TEST_F(MultiplayerRun, APlayerLeavingAPersistServerFindsItsFileWhenItComesBack) {
    const fs::path kept = root_ / "kept";
    Put(Work() / "keep.lua",
        "local left = 0\n"
        "function on_player_restored(id, data)\n"
        "  local visits = (type(data) == 'table' and data.visits or 0) + 1\n"
        "  print('restored', id, type(data) == 'table' and data.visits or 'nothing')\n"
        "  persist.set_player(id, {visits = visits})\n"
        "end\n"
        "function on_player_left(p) left = left + 1 if left == 2 then after(0.5, quit) end end\n"
        "after(80, quit)\n");
    Put(Work() / "visit.lua", "function on_connected(id) print('visiting as', id) after(1.5, quit) end\nafter(40, quit)\n");
    const std::string at = "127.0.0.1:" + std::to_string(kPort);
    // A bot makes itself a new id each run unless it is given one.
    const auto visit = [&](const std::string& name) {
        return Engine(name, "", {"level.glb", "--bot", "--join", at, "--uid", "returner", "--script", "visit.lua",
                                 "--timeout", "45"},
                      60);
    };
    const int code = InOwnNetwork([&] {
        const pid_t server = Spawn(Engine("host", "",
                                          {"level.glb", "--server", "--port", std::to_string(kPort), "--persist",
                                           kept.string(), "--script", "keep.lua", "--timeout", "90"},
                                          120));
        Hosting("host");
        const int first = Wait(Spawn(visit("first")));
        WaitForLine("host", "Multiplayer: player 2 left");
        const int second = Wait(Spawn(visit("second")));
        const int host = Wait(server);
        return first == 0 && second == 0 && host == 0 ? 0 : 1;
    });
    const std::string host = Log("host");
    EXPECT_EQ(code, 0) << host << Log("first") << Log("second");
    EXPECT_TRUE(Has(Log("first"), "lua: visiting as  2\n")) << Log("first");
    EXPECT_TRUE(Has(host, "lua: restored  2  nothing\n")) << host;
    EXPECT_TRUE(Has(host, "lua: restored  3  1\n")) << "the file the first visit left" << host;
    std::vector<fs::path> files;
    if (fs::exists(kept / "players"))
        for (const auto& entry : fs::directory_iterator(kept / "players")) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u) << "one player, one file";
    EXPECT_EQ(files[0].filename(), "returner.json");
    const nlohmann::json file = nlohmann::json::parse(e2e::Slurp(files[0]), nullptr, false);
    ASSERT_TRUE(file.is_object()) << e2e::Slurp(files[0]);
    EXPECT_EQ(file["data"], nlohmann::json({{"visits", 2}})) << file.dump();
}

// The host ties the bot's player to the origin: the bot's own engine pulls it back onto the 2 m
// sphere when it steps 5 m out; the host reads where the bot was half a second before (the bot
// stands at one point until the host, having seen it there for most of a second, tells it to step
// to another; the host asks once it has seen the step: before the tether reaches it the bot may
// stand anywhere, and a bot timing its own wait would step early after a stall), then frees it.
TEST_F(MultiplayerRun, TheHostTethersAPlayerAndLooksBackInTime) {
    Put(Work() / "tether_host.lua", R"lua(
local t, phase, at, moved, stepped = 0, 'wait', 0, nil, false
local function position_of(id) for _, p in ipairs(net.players()) do if p.id == id then return p.position end end end
function on_player_joined(p) phase, at = 'joined', t end
function on_player_left(p) quit() end
function on_update(dt)
  t = t + dt
  if phase == 'joined' and t - at > 2 then
    print('host tether', net.tether(2, vec3(0, 0, 0), 2))
    phase = 'tethered'
  elseif phase == 'tethered' then
    -- Until the bot is pulled in it may stand anywhere: wait until it is seen at x = 1.
    local p = position_of(2)
    if p and math.abs(p.x - 1) < 0.2 and math.abs(p.y) < 0.2 then phase, at = 'holding', t end
  elseif phase == 'holding' then
    -- The bot stands at x = 1 until told to step to x = -1: a tenth of a second after the step
    -- arrived, half a second ago it still stood at x = 1 (asked later, a step that took long to
    -- arrive on a busy machine would already lie within the half second).
    if t - at >= 0.8 and not stepped then net.send('step', 1, 2) stepped = true end
    local p = position_of(2)
    if p and p.x < -0.5 then moved = moved or t end
    if moved and t - moved >= 0.1 then
      -- The two places lie 2 m apart; between its teleports the bot's own play walks it a few
      -- tenths of a metre on a loaded machine (a long frame), so each is told within half a metre.
      local h, now = net.history(2, 0.5), net.history(2, 0)
      print('host history', math.abs(h.position.x - 1) < 0.5 and math.abs(h.position.y) < 0.5,
            math.abs(h.age - 0.5) < 0.1, now.position.x < -0.5, h.position.x, h.position.y, h.age)
      print('host free', net.tether(2, false))
      phase = 'freed'
    end
  end
end
)lua");
    Put(Work() / "tether_client.lua", R"lua(
local phase, height, frames, step = 'wait', nil, 0, false
net.on('step', function() step = true end)
local function dist() local p = player.position return math.sqrt(p.x * p.x + p.y * p.y + p.z * p.z) end
function on_update(dt)
  if not net.connected() then return end
  height = height or player.position.z
  if phase == 'wait' then
    if net.tether() then teleport(player, vec3(5, 0, height)) phase = 'pulled' end
  elseif phase == 'pulled' then
    frames = frames + 1
    if math.abs(dist() - 2) < 0.1 or frames > 10 then
      local tt = net.tether()
      print('client pulled', frames <= 3, tt.anchor.x, tt.anchor.y, tt.anchor.z, tt.length, dist())
      phase, frames = 'hold', 0
    end
  elseif phase == 'hold' then
    teleport(player, vec3(step and -1 or 1, 0, height))
    if not net.tether() then teleport(player, vec3(5, 0, height)) phase, frames = 'free', 0 end
  elseif phase == 'free' then
    frames = frames + 1
    -- Five frames on, a tied player would be back on the 2 m sphere; a free one stands near 5 m,
    -- less the few steps the bot's own play takes it.
    if frames == 5 then print('client free', dist() > 3.5, dist()) quit() end
  end
end
)lua");
    const int code = InOwnNetwork([&] {
        const pid_t server = Spawn(Server("host", "", "tether_host.lua"));
        Hosting("host");
        const int client = Wait(Spawn(Bot("client", "", "127.0.0.1:" + std::to_string(kPort), "tether_client.lua", "40")));
        const int host = Wait(server);
        return client == 0 && host == 0 ? 0 : 10 + client;
    });
    const std::string host = Log("host");
    const std::string client = Log("client");
    EXPECT_EQ(code, 0) << host << client;
    EXPECT_TRUE(Has(host, "host tether  true")) << host;
    EXPECT_TRUE(Has(client, "client pulled  true  0.0  0.0  0.0  2.0")) << client;
    EXPECT_TRUE(Has(host, "host history  true  true  true")) << host;
    EXPECT_TRUE(Has(host, "host free  true")) << host;
    EXPECT_TRUE(Has(client, "client free  true")) << client;
}

namespace {

// A body model as a binary glTF: a root with a head and the clips Idle, Walk and Wave, each
// moving the head.
std::string BobGlb() {
    // Times 0 and 1, then two positions.
    const float data[] = {0.0f, 1.0f, 0.0f, 1.6f, 0.0f, 0.0f, 1.7f, 0.0f};
    const std::string bin(reinterpret_cast<const char*>(data), sizeof data);
    nlohmann::json d;
    d["asset"] = {{"version", "2.0"}};
    d["buffers"] = nlohmann::json::array({{{"byteLength", bin.size()}}});
    d["bufferViews"] = nlohmann::json::array(
        {{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", 8}}, {{"buffer", 0}, {"byteOffset", 8}, {"byteLength", 24}}});
    d["accessors"] = nlohmann::json::array(
        {{{"bufferView", 0}, {"componentType", 5126}, {"count", 2}, {"type", "SCALAR"}, {"min", {0}}, {"max", {1}}},
         {{"bufferView", 1}, {"componentType", 5126}, {"count", 2}, {"type", "VEC3"}}});
    d["nodes"] = nlohmann::json::array({{{"name", "BobRoot"}, {"children", {1}}}, {{"name", "BobHead"}}});
    d["scenes"] = nlohmann::json::array({{{"nodes", {0}}}});
    d["scene"] = 0;
    for (const char* name : {"Idle", "Walk", "Wave"})
        d["animations"].push_back(
            {{"name", name},
             {"samplers", nlohmann::json::array({{{"input", 0}, {"output", 1}}})},
             {"channels", nlohmann::json::array({{{"sampler", 0}, {"target", {{"node", 1}, {"path", "translation"}}}}})}});
    std::string text = d.dump();
    while (text.size() % 4) text += ' ';
    const auto word = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    const uint32_t total = 12 + 8 + static_cast<uint32_t>(text.size()) + 8 + static_cast<uint32_t>(bin.size());
    return word(0x46546C67) + word(2) + word(total) + word(static_cast<uint32_t>(text.size())) + word(0x4E4F534A) + text +
           word(static_cast<uint32_t>(bin.size())) + word(0x004E4942) + bin;
}

} // namespace

// A bot wears bob.glb with its own clips map; a windowed engine shows it in that body with the
// body's own copies of the clips, refuses a look file outside the game without a change, and
// plays the bot's wave on it.
TEST_F(MultiplayerRun, AWindowedEngineShowsABotInItsLook) {
    if (!e2e::DisplayWrapper()) GTEST_SKIP() << "no display and no xvfb-run";
    Put(Work() / "bob.glb", BobGlb());
    Put(Work() / "serve.lua", "function on_player_left(p) if p == 2 then quit() end end\n");
    Put(Work() / "bob.lua", R"lua(
net.look('bob.glb', {clips = {idle = 'Idle', walk = 'Walk'}})
local since, height
function on_player_joined(p) if p == 3 then since = 0 end end
function on_player_left(p) if p == 3 then quit() end end
function on_update(dt)
  if not since then return end
  local before = since
  since = since + dt
  -- Walks a 2 m circle at about 1.5 m/s for its first seconds (long enough for a watcher on a
  -- loaded machine to have its body by then), then stands and waves.
  if since < 8 then
    height = height or player.position.z
    teleport(player, vec3(2 * math.cos(0.75 * since), 2 * math.sin(0.75 * since), height), {keep_velocity = true})
  end
  if before < 8 and since >= 8 then print('bot bad look', net.look('../../x.glb')) end
  if since >= 9 and math.floor(since * 2) ~= math.floor(before * 2) then player:play_animation('Wave') end
end
)lua");
    Put(Work() / "watch.lua", R"lua(
local t, seen, waved, walked = 0, nil, false, false
local function look_of(id) for _, p in ipairs(net.players()) do if p.id == id then return p.look end end end
local function has_clip(name) for _, n in ipairs(animations()) do if n == name then return true end end return false end
function on_update(dt)
  t = t + dt
  if not seen and find('BobHead') and has_clip('Walk#net2') then
    seen = t
    print('watch body', find('Player 2') ~= nil, has_clip('Idle#net2'), has_clip('Wave#net2'), look_of(2))
  end
  if is_playing('Wave#net2') then waved = true end
  if is_playing('Walk#net2') then walked = true end
  if seen and t - seen > 12 then
    print('watch after', waved, walked, look_of(2), find('BobHead') ~= nil)
    quit()
  end
end
)lua");
    const auto windowed = [&](const std::string& name) {
        std::string cmd = "cd " + e2e::Quote(Work().string()) + " && env";
        for (const std::string& e : FolderEnv()) cmd += " " + e2e::Quote(e + (Has(e, "KX_USER_DIR") ? "/" + name : ""));
        cmd += " " + e2e::Quote("MESA_SHADER_CACHE_DIR=" + SharedShaderCache().string());
        cmd += " timeout 240 " + std::string(e2e::kOwnDisplayWrapper) + " " + e2e::Quote(e2e::Bin().string()) +
               " level.glb --opengl --size 320 180 --join 127.0.0.1:" + std::to_string(kPort) +
               " --script watch.lua --timeout 120";
        return cmd + " > " + e2e::Quote((root_ / (name + ".out")).string()) + " 2> " +
               e2e::Quote((root_ / (name + ".err")).string());
    };
    const int code = InOwnNetwork([&] {
        const pid_t server = Spawn(Server("host", "", "serve.lua"));
        Hosting("host");
        const pid_t bot = Spawn(Bot("bot", "", "127.0.0.1:" + std::to_string(kPort), "bob.lua", "120"));
        WaitForLine("bot", "Multiplayer: joined as player 2");
        const int watcher = Wait(Spawn(windowed("watch")));
        const int results[] = {watcher, Wait(bot), Wait(server)};
        for (const int r : results)
            if (r != 0) return 60 + r;
        return 0;
    });
    const std::string watch = Log("watch");
    const std::string bot = Log("bot");
    EXPECT_EQ(code, 0) << Log("host") << bot << watch;
    EXPECT_TRUE(Has(watch, "lua: watch body  true  true  true  bob.glb")) << watch;
    EXPECT_TRUE(Has(bot, "bot bad look  ../../x.glb")) << bot;
    EXPECT_TRUE(Has(watch, "lua: watch after  true  true  bob.glb  true")) << watch;
}

namespace {

// The host of the shared-objects run: it reports the level's ids, gives Alpha to player 2 and
// waits to see it where the client lifted it, then moves Beta, then spawns a replicated box and
// destroys it once the client has seen it.
const char* const kSharedHostScript = R"lua(
local t, phase, at = 0, 'wait', 0
local lift, lift_t, box, box_id
local function id(name) local e = find(name) return e and e.net_id end
local function far(e, p) local q = e.position return math.sqrt((q.x - p.x) ^ 2 + (q.y - p.y) ^ 2 + (q.z - p.z) ^ 2) end
function on_player_joined(p) if p == 2 then phase, at = 'give', t + 1 end end
function on_player_left(p)
  if p ~= 2 then return end
  print('host after the client left', net.owner(find('Alpha')), net.mine(find('Alpha')))
  after(0.3, quit)
end
net.on('lifted', function(v) lift, lift_t = vec3(v.x, v.y, v.z), v.t end)
net.on('beta seen', function() phase = 'spawn' end)
net.on('spawn seen', function()
  if phase ~= 'shown' then return end
  box:destroy()
  net.send('destroyed', {t = net.time()}, 2)
  phase = 'gone'
end)
function on_update(dt)
  t = t + dt
  if t > 0 and not printed then printed = true print('ids', id('Crate'), id('Alpha'), id('Beta')) end
  if phase == 'give' and t >= at then
    net.give(find('Alpha'), 2)
    phase = 'lift'
  elseif phase == 'lift' and lift and far(find('Alpha'), lift) < 0.05 then
    print('host sees the lift', net.time() - lift_t)
    net.send('lift seen', 0, 2)
    teleport(find('Beta'), vec3(4, 3, 0.5))
    phase = 'beta'
  elseif phase == 'beta' then
    -- Where Beta lies now, once it has settled where the host put it.
    local b = find('Beta').position
    net.send('beta', {x = b.x, y = b.y, z = b.z}, 2, {unreliable = true})
  elseif phase == 'spawn' then
    box = spawn_model('shared_box.glb', vec3(2, -3, 0.25), 0, {replicate = true})
    phase = 'spawned'
  elseif phase == 'spawned' and box.net_id ~= 0 then
    box_id = box.net_id
    local p = box.position
    print('host spawned', box_id)
    net.send('spawned', {id = box_id, x = p.x, y = p.y, z = p.z}, 2)
    phase = 'shown'
  end
end
)lua";

// The windowed client: it reports the same ids, lifts Alpha 2 m once it owns it and holds it
// there, watches Beta follow the host, sees the spawned box come and go, and checks that another
// player's "__place" message never moved it.
const char* const kSharedClientScript = R"lua(
local printed, start, placed = false, nil, nil
local lift_to, lift_point, lift_seen, beta, beta_seen
local box_id, box_point, box_seen, destroyed_t, gone_t, gone_told
local intruder
local function id(name) local e = find(name) return e and e.net_id end
local function far(e, p) local q = e.position return math.sqrt((q.x - p.x) ^ 2 + (q.y - p.y) ^ 2 + (q.z - p.z) ^ 2) end
function on_placed(p, why) placed = why end
net.on('lift seen', function() lift_seen = true end)
net.on('beta', function(v) beta = vec3(v.x, v.y, v.z) end)
net.on('spawned', function(v) box_id, box_point = v.id, vec3(v.x, v.y, v.z) end)
net.on('destroyed', function(v) destroyed_t = v.t end)
net.on('intruder done', function(v, from) intruder = from end)
function on_update(dt)
  if not net.connected() then return end
  start = start or player.position
  if not printed then printed = true print('ids', id('Crate'), id('Alpha'), id('Beta')) end
  local alpha = find('Alpha')
  if not lift_to and net.owner(alpha) == 2 then
    print('client owns Alpha', net.owner(alpha), net.mine(alpha))
    -- teleport sets a body down on the point it is given: 2 m over the floor under the crate.
    local p = alpha.position
    lift_to = vec3(p.x, p.y, p.z - 0.5 + 2)
  end
  if lift_to and not lift_seen then teleport(alpha, lift_to) end
  if lift_to and not lift_point and alpha.position.z > 2 then
    lift_point = alpha.position
    net.send('lifted', {x = lift_point.x, y = lift_point.y, z = lift_point.z, t = net.time()}, 1)
  end
  if beta and not beta_seen and far(find('Beta'), beta) < 0.05 then
    beta_seen = true
    print('client sees Beta follow', far(find('Beta'), vec3(4, 0, 0.5)) > 2.5)
    net.send('beta seen', 0, 1)
  end
  if box_id and not box_seen and net.object(box_id) then
    local e = net.object(box_id)
    box_seen = true
    print('client sees the box', e.net_id, box_id >= 1048576, far(e, box_point) < 0.05)
    net.send('spawn seen', box_id, 1)
  end
  if box_seen and not gone_t and not net.object(box_id) then gone_t = net.time() end
  if gone_t and destroyed_t and not gone_told then
    gone_told = true
    print('client saw the box go', gone_t - destroyed_t >= 0.09, gone_t - destroyed_t)
  end
  if gone_told and intruder then
    print('client after the intruder', intruder, placed, far(player, start) < 0.5)
    quit()
  end
end
)lua";

// A bot's "__place" sent to everybody as a script message, then a message that the host does
// relay: the other client hears the second and so would have heard the first.
const char* const kIntruderScript = R"lua(
function on_connected(id)
  after(1, function()
    net.send('__place', {p = {1000, 0, 1000}})
    net.send('intruder done', id)
    after(1, quit)
  end)
end
)lua";

// The number of seconds printed after `key` in the log.
double SecondsAfter(const std::string& log, const std::string& key) {
    const size_t at = log.find(key);
    return at == std::string::npos ? -1.0 : std::stod(log.substr(at + key.size()));
}

} // namespace

// A dedicated server and a windowed client on a level that reserves ids 1 to 10, numbers a crate
// 4 by hand and the dynamic crates Alpha and Beta by name: both number them alike, the host gives
// Alpha to the client, which lifts it, and sees it there; the client sees Beta follow the host
// and a spawned box come and go; a bot's "__place" message doesn't reach the client; Alpha is
// the host's again once the client left.
// The client is windowed, not a `--bot`: a bot ignores the "owner", "spawn" and "obj" messages
// by rule (a bot stands in for a player to load the host, it keeps no objects), so only a real
// client can own Alpha or see the box.
// On the shared clock, the host sees the lift within 0.5 s of the client's move, and the client
// sees the box go 0.1 to 0.5 s after the host destroyed it (the box stays its tenth of a second,
// less the shared clock's error, a few milliseconds on one machine).
TEST_F(MultiplayerRun, AWindowedClientSharesTheLevelsObjectsWithTheHost) {
    if (!e2e::DisplayWrapper()) GTEST_SKIP() << "no display and no xvfb-run";
    for (const char* file : {"shared.glb", "shared_box.glb", "shared_next.glb"})
        fs::copy_file(std::string(KX_TEST_DATA_DIR) + "/" + file, Work() / file);
    Put(Work() / "shared_host.lua", kSharedHostScript);
    Put(Work() / "shared_client.lua", kSharedClientScript);
    Put(Work() / "intruder.lua", kIntruderScript);
    const std::string at = "127.0.0.1:" + std::to_string(kPort);
    const int code = InOwnNetwork([&] {
        const pid_t server = Spawn(Engine("host", "",
                                          {"shared.glb", "--server", "--port", std::to_string(kPort), "--script",
                                           "shared_host.lua", "--timeout", "150"},
                                          200));
        Hosting("host");
        const pid_t client = Spawn(Windowed("client", "shared.glb", {"--join", at}, "shared_client.lua"));
        WaitForLine("client", "Multiplayer: joined as player 2");
        const int intruder = Wait(Spawn(Engine("intruder", "", {"shared.glb", "--bot", "--join", at, "--script",
                                                                "intruder.lua", "--timeout", "60"},
                                               90)));
        const int results[] = {Wait(client), intruder, Wait(server)};
        for (const int r : results)
            if (r != 0) return 70 + r;
        return 0;
    });
    const std::string host = Log("host"), client = Log("client");
    EXPECT_EQ(code, 0) << host << client << Log("intruder");
    for (const std::string* log : {&host, &client}) EXPECT_TRUE(Has(*log, "lua: ids  4  11  12\n")) << *log;
    EXPECT_TRUE(Has(client, "lua: client owns Alpha  2  true")) << client;
    ASSERT_TRUE(Has(host, "lua: host sees the lift  ")) << host;
    const double lift = SecondsAfter(host, "lua: host sees the lift  ");
    EXPECT_GE(lift, 0.0) << host;
    EXPECT_LE(lift, 0.5) << host;
    EXPECT_TRUE(Has(client, "lua: client sees Beta follow  true")) << client;
    // The first id the host hands out during play is the first past the level ids' range.
    EXPECT_TRUE(Has(host, "lua: host spawned  1048576\n")) << host;
    EXPECT_TRUE(Has(client, "lua: client sees the box  1048576  true  true\n")) << client;
    ASSERT_TRUE(Has(client, "lua: client saw the box go  true  ")) << client;
    const double gone = SecondsAfter(client, "lua: client saw the box go  true  ");
    EXPECT_GE(gone, 0.09) << client;
    EXPECT_LE(gone, 0.5) << client;
    EXPECT_TRUE(Has(client, "lua: client after the intruder  3  nil  true")) << client;
    // What a player owned goes back to the host when the player leaves.
    EXPECT_TRUE(Has(host, "lua: host after the client left  1  true")) << host;
}

namespace {

// The host of the late join: before anyone joins it spawns 120 replicated boxes, destroys Beta
// and moves Alpha; it switches to the second level once the client has caught up. The --script
// file starts again in each level; `game` keeps the phase.
const char* const kCatchUpHostScript = R"lua(
game.phase = game.phase or 'spawn'
local boxes, printed = {}, false
function on_player_left(p) after(0.3, quit) end
function on_player_joined(p)
  local a = find('Alpha').position
  net.send('alpha', {x = a.x, y = a.y, z = a.z}, p)
end
net.on('caught up', function()
  game.phase = 'next'
  load_level('shared_next.glb')
end)
function on_update(dt)
  if game.phase == 'spawn' then
    for i = 0, 119 do
      boxes[#boxes + 1] = spawn_model('shared_box.glb', vec3((i % 12) * 1.5 - 8, 6 + (i // 12) * 1.5, 0.25), 0,
                                      {replicate = true})
    end
    find('Beta'):destroy()
    teleport(find('Alpha'), vec3(-2, 4, 0))
    game.phase = 'numbering'
  elseif game.phase == 'numbering' then
    -- The ids come in the updates after the spawns.
    local numbered = 0
    for _, e in ipairs(boxes) do if e.net_id >= 1048576 then numbered = numbered + 1 end end
    local settled = math.abs(find('Alpha').position.z - 0.5) < 0.01
    if numbered == 120 and not find('Beta') and settled then print('host ready', numbered) game.phase = 'ready' end
  elseif game.phase == 'next' and not printed and find('Gamma') then
    -- (the level changes at the end of the frame that asked for it)
    printed = true
    print('host next', find('Gamma').net_id, find('Alpha') == nil)
  end
end
)lua";

// The late joiner: it counts the boxes it has each frame, and reports the growth once all 120
// are there and Beta is gone, and where Alpha lies (moved before it joined, so not where the
// level file has it); in the host's next level it reports Gamma's id. The host runs one
// frame a second, so that each of its frames' catch-up shows as a step of its own here.
const char* const kCatchUpClientScript = R"lua(
local steps, last, printed = {}, 0, false
local beta_gone_at, alpha
net.on('alpha', function(v) alpha = vec3(v.x, v.y, v.z) end)
function on_update(dt)
  if not net.connected() then return end
  if game.caught then
    if not printed and find('Gamma') then
      printed = true
      print('client next', find('Gamma').net_id, find('Alpha') == nil, net.object(1048576) == nil)
      after(0.5, quit)
    end
    return
  end
  -- A spawned model's root is named for its file; its box is a part with an id of its own.
  local n = 0
  for id = 1048576, 1048576 + 300 do
    local e = net.object(id)
    if e and e.name == 'shared_box' then n = n + 1 end
  end
  if n ~= last then steps[#steps + 1] = n - last last = n end
  if not beta_gone_at and not find('Beta') then beta_gone_at = n end
  if n == 120 and beta_gone_at and alpha then
    game.caught = true
    print('client caught up', table.concat(steps, ' '), 'Beta gone at', beta_gone_at)
    local a = find('Alpha').position
    local off = math.sqrt((a.x - alpha.x) ^ 2 + (a.y - alpha.y) ^ 2 + (a.z - alpha.z) ^ 2)
    print('client sees Alpha where the host moved it', off < 0.05, off)
    net.send('caught up', 0, 1)
  end
end
)lua";

} // namespace

// A windowed client (not a `--bot`, which ignores "spawn" by rule) joins a dedicated server that
// spawned 120 boxes, destroyed a level crate and moved another: it gets them 48 a host frame, the
// spawns before the destroy, and sees the moved crate where it lies; then it follows the host's
// switch to another level and numbers that level as the host does.
TEST_F(MultiplayerRun, ALateJoinerCatchesUpAndFollowsTheHostsLevel) {
    if (!e2e::DisplayWrapper()) GTEST_SKIP() << "no display and no xvfb-run";
    for (const char* file : {"shared.glb", "shared_box.glb", "shared_next.glb"})
        fs::copy_file(std::string(KX_TEST_DATA_DIR) + "/" + file, Work() / file);
    Put(Work() / "catch_host.lua", kCatchUpHostScript);
    Put(Work() / "catch_client.lua", kCatchUpClientScript);
    const int code = InOwnNetwork([&] {
        const pid_t server = Spawn(Engine("host", "",
                                          {"shared.glb", "--server", "--port", std::to_string(kPort), "--tick", "1",
                                           "--script", "catch_host.lua", "--timeout", "150"},
                                          200));
        WaitForLine("host", "lua: host ready");
        const int client = Wait(Spawn(Windowed("client", "shared.glb", {"--join", "127.0.0.1:" + std::to_string(kPort)},
                                               "catch_client.lua")));
        const int host = Wait(server);
        return client == 0 && host == 0 ? 0 : 80 + client;
    });
    const std::string host = Log("host"), client = Log("client");
    EXPECT_EQ(code, 0) << host << client;
    EXPECT_TRUE(Has(host, "lua: host ready  120")) << host;
    // 48 spawns in each of the host's frames, and the destroy once the spawns are all out.
    EXPECT_TRUE(Has(client, "lua: client caught up  48 48 24  Beta gone at  120\n")) << client;
    EXPECT_TRUE(Has(client, "lua: client sees Alpha where the host moved it  true")) << client;
    EXPECT_TRUE(Has(client, "Multiplayer: switching to the host's level shared_next.glb")) << client;
    // Gamma is the second level's first id past its 5 reserved ones, on both machines.
    EXPECT_TRUE(Has(host, "lua: host next  6  true")) << host;
    EXPECT_TRUE(Has(client, "lua: client next  6  true  true")) << client;
}
