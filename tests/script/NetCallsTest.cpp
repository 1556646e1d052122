// The net and persist tables: their argument checks and texts, the network's settings and
// clamps, report datagrams to a socket of the test, a session double for placing, joining and
// ownership, the handler filter, and the server's kept world and players.
#include <gtest/gtest.h>


#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "../net/LanPeers.h"
#include "LoopbackUdp.h"
#include "ScriptTestHost.h"
#include "net/NetworkImpl.h"
#include "scene/Persistence.h"
#include "script/ApiSurface.h"
#include "script/ScriptTexts.h"

using namespace kx;
using nettest::LoopbackListener;
using scripttest::Host;
namespace fs = std::filesystem;

namespace {

// A host whose context points at a network and a store that live in the fixture itself, so tests
// can set them up and read them directly next to the script calls. No session is installed; tests
// that need one add it.
struct NetTestHost : Host {
    Network network;
    Persistence store;
    NetTestHost() {
        context.network = &network;
        context.persistence = &store;
        // The process id keeps the name different between test processes running at the same time
        // on one machine.
        context.game_name = "Quillmoor NetCalls " + std::to_string(::getpid());
    }
};

// What the session double was asked to do.
struct SessionLog {
    bool hosting = false;
    bool connected = false;
    // Player 1 is the host, so the default suits the hosting tests; tests that act as a client set
    // 2 or 3.
    int32_t local_id = 1;
    std::string joined_host;
    int32_t joined_port = 0;
    int32_t hosted_port = 0;
    uint32_t placed = 0;
    glm::vec3 point{0.0f};
    // Empty when the last placement came without a usable heading, which is different from a
    // heading of zero.
    std::optional<float> yaw;
    int places = 0;
    std::map<uint32_t, int32_t> owners;
    std::vector<std::string> states;
    std::vector<std::string> messages;   // name, value, player, unreliable
};

// The network takes ownership of its session, so everything observable lives in the SessionLog
// outside. Tests change the log to move between host, client and offline without installing a new
// session.
class FakeSession : public NetSession {
public:
    explicit FakeSession(SessionLog& log) : log_(log) {}
    bool Host(int32_t port, int32_t) override {
        log_.hosted_port = port;
        // One chained assignment sets both flags and returns true: a host counts as connected from
        // the moment it starts.
        return log_.hosting = log_.connected = true;
    }
    // Only records the address. The connected flag stays as it was, so a test can call it several
    // times and look at each port.
    bool Join(const std::string& host, int32_t port) override {
        log_.joined_host = host;
        log_.joined_port = port;
        return true;
    }
    bool JoinOnline(const std::string&) override { return false; }
    void Disconnect() override { log_.hosting = log_.connected = false; }
    bool IsActive() const override { return log_.connected; }
    bool IsConnected() const override { return log_.connected; }
    bool Hosting() const override { return log_.hosting; }
    int32_t LocalId() const override { return log_.local_id; }
    std::string RemoteUid(int32_t player) const override { return player == 2 ? "uid-two" : ""; }
    void Place(uint32_t object, const glm::vec3& point, std::optional<float> yaw) override {
        log_.placed = object;
        log_.point = point;
        // Overwritten on every call, so a placement without a heading also clears the one an
        // earlier placement left.
        log_.yaw = yaw;
        ++log_.places;
    }
    void SendState(const std::string& key, const nlohmann::json&) override { log_.states.push_back(key); }
    void SendName(const std::string&) override {}
    void SendHello(const std::string&, const nlohmann::json&, const std::string&) override {}
    void Give(uint32_t object, int32_t player) override { log_.owners[object] = player; }
    // An object that was never given away answers 0, which the network calls have to read as the
    // host's.
    int32_t OwnerOf(uint32_t object) const override {
        const auto found = log_.owners.find(object);
        return found == log_.owners.end() ? 0 : found->second;
    }
    void SendMessage(const std::string& name, const nlohmann::json& value, int32_t player, bool unreliable) override {
        // Writes one line per message, such as "e 1 3 u": the name, the value as JSON, the target
        // player, and a trailing u for unreliable ones.
        log_.messages.push_back(name + " " + value.dump() + " " + std::to_string(player) + (unreliable ? " u" : ""));
    }
    double Time() const override { return 12.5; }
    // Deliberately not zero, so that the 0.0 a host reports for its view delay can't come from
    // here.
    double ViewDelay() const override { return 0.1; }
    // Seconds, with a negative number for a player that has no measurement. Only player 3 has one,
    // 0.042.
    double RoundTrip(int32_t player) const override { return player == 3 ? 0.042 : -1.0; }
    std::vector<LobbyGame> OnlineGames() const override { return {}; }
    OnlineStatus Status() const override { return {}; }

private:
    SessionLog& log_;
};

// Adds the quotes without escaping anything, so it suits paths that hold no quote and no
// backslash.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

} // namespace

// Scripts may call these tables in a game without multiplayer. Every query must answer with a
// value of its usual type, such as false, 0 or an empty string, instead of raising.
TEST(NetCalls, WithoutANetworkOrStoreEveryCallGivesItsNeutralAnswer) {
    Host h;
    // The dedicated flag lives in the context and not in the network, so net.dedicated() has to
    // report it here as well.
    h.context.dedicated = true;
    h.Start();
    const std::pair<const char*, const char*> cases[] = {
        {"net.host()", "false"},           {"net.join('127.0.0.1')", "false"},
        {"net.active()", "false"},         {"net.is_host()", "false"},
        {"net.is_client()", "false"},      {"net.connected()", "false"},
        {"net.id()", "0"},                 {"net.dedicated()", "true"},
        {"net.lobby('127.0.0.1')", ""},    {"net.online_games()[1]", "nil"},
        {"type(net.online_games())", "table"},
        {"net.online_status().state", "off"},
        {"net.look('a.glb')", ""},         {"net.report('127.0.0.1', 9, 1)", "false"},
        {"net.predict(4)", "0.0"},         {"net.max_players()", "0"},
        {"net.bot()", "false"},            {"net.uid()", ""},
        {"net.budget(9000)", "0"},         {"net.relevancy(50)", "0.0"},
        {"net.max_speed(nil, 7)", "0.0"},  {"net.object(5)", "nil"},
        {"net.name()", ""},                {"net.time()", "0.0"},
        {"net.view_delay()", "0.0"},       {"net.place(5, vec3(1, 2, 3), 0)", "false"},
        {"persist.on()", "false"},         {"persist.dir()", ""},
        {"persist.world()", "nil"},        {"persist.player(1)", "nil"},
        {"persist.info().saves + persist.info().restores", "0"},
        {"type(net.lan_games())", "table"},
    };
    for (const auto& [expression, expected] : cases) EXPECT_EQ(h.Eval(expression), expected) << expression;
    // These calls have no answer to compare; an empty result from Run shows that none of them
    // raised an error.
    EXPECT_EQ(h.Run("net.set('k', function() end) net.leave() net.list_online() net.set_name('Ann') "
                    "persist.enable('/x') persist.set_world(1) persist.save()"),
              "");
}

TEST(NetCalls, ArgumentsAreCheckedBeforeAnythingHappens) {
    NetTestHost h;
    h.Start();
    const std::string integer = texts::kNotInteger;
    // Covers required arguments. A fraction, a number beyond 32 bits such as 2^40 and the text '1'
    // all fail as integers, and a plain table isn't accepted where a vec3 is expected.
    const std::pair<const char*, std::string> errors[] = {
        {"net.object(1.5)", integer},
        {"net.object(2^40)", integer},
        {"net.report('127.0.0.1', 2.5, {})", integer},
        {"persist.set_player(1.5, {})", integer},
        {"persist.player('1')", integer},
        {"net.give(5, 2)", "expected Entity"},
        {"net.owner(nil)", "expected Entity"},
        {"net.place(5.5, vec3(1, 2, 3))", integer},
        {"net.place(5, {1, 2, 3})", "expected vec3"},
        {"net.set_name(1)", texts::kNotString},
        {"net.join(27960)", texts::kNotString},
        {"net.report(1, 9, 1)", texts::kNotString},
        {"persist.enable(false)", texts::kNotString},
        {"net.on('hit', 5)", "expected function"},
        {"net.send(5, 1)", texts::kNotString},
        {"vr.wrap_hand(1, nil)", texts::kNotString},
    };
    for (const auto& [call, text] : errors) {
        // The message is searched for the text, not compared whole, since an error may carry more
        // around it, such as where it was raised.
        const std::string error = h.Run(call);
        EXPECT_NE(error.find(text), std::string::npos) << call << " -> " << error;
    }
    // Optional integers that don't fit: the default, never wrapped.
    EXPECT_EQ(h.Eval("net.budget(2^40 + 5000)"), "64000");
    // A float is not accepted as an integer here even when its value is whole, so the budget stays
    // at its starting value. The call before this one would have read 5000 if 2^40 + 5000 had been
    // cut to 32 bits.
    EXPECT_EQ(h.Eval("net.budget(5000.0)"), "64000");
    SessionLog log;
    h.network.SetSession(std::make_unique<FakeSession>(log));
    // The double accepts whatever it is handed, so the answer true says nothing about the
    // arguments. The recorded port and the player limit show that both fell back to their
    // defaults, 27960 and 8.
    EXPECT_EQ(h.Eval("net.host(2.5, 2^40)"), "true");
    EXPECT_EQ(log.hosted_port, 27960);
    EXPECT_EQ(h.network.MaxPlayers(), 8);
}

TEST(NetCalls, SettingsKeepTheirClamps) {
    NetTestHost h;
    h.Start();
    // The rows run in order and share one network, so each answer depends on those before it. A
    // budget of 100 is raised to 4000, 5000 is taken as it is, and the text '9000' leaves the 5000
    // in place.
    const std::pair<const char*, const char*> cases[] = {
        {"net.budget()", "64000"},        {"net.budget(100)", "4000"},
        {"net.budget(5000)", "5000"},     {"net.budget('9000')", "5000"},
        {"net.relevancy()", "300.0"},     {"net.relevancy(2)", "10.0"},
        {"net.relevancy(1/0)", "10.0"},   {"net.relevancy(25)", "25.0"},
        {"net.predict()", "10.0"},        {"net.predict(-3)", "0.0"},
        {"net.predict(0/0)", "0.0"},      {"net.predict(2.5)", "2.5"},
        // speed limits: nil stands for the default, a float id too
        {"net.max_speed(nil, 7)", "7.0"}, {"net.max_speed(3)", "7.0"},
        {"net.max_speed(3, 12)", "12.0"}, {"net.max_speed(2.0)", "7.0"},
        {"net.max_speed(3, 0)", "7.0"},   {"net.max_speed(3, 12)", "12.0"},
        {"net.max_speed(3, -5)", "7.0"},  {"net.max_speed(0, -1)", "0.0"},
        {"net.max_speed(3, 1/0)", "0.0"}, {"net.max_players()", "8"},
    };
    // For the speed limits, 7 is first set as the default and player 3 reads it until given 12. A
    // limit of 0 or -5 takes that player's own value away, so 7 shows again.
    for (const auto& [expression, expected] : cases) EXPECT_EQ(h.Eval(expression), expected) << expression;
    // Read from the network itself, to show that the scripts' answers were the stored settings and
    // not merely the arguments handed back.
    EXPECT_EQ(h.network.SendBudget(), 5000);
    EXPECT_FLOAT_EQ(h.network.Relevancy(), 25.0f);

    EXPECT_EQ(h.Run("net.list_online(false)"), "");
    EXPECT_FALSE(h.network.ListOnline());
    // Without an argument the call means true, so it turns the listing back on after the false
    // above.
    EXPECT_EQ(h.Run("net.list_online()"), "");
    EXPECT_TRUE(h.network.ListOnline());
}

TEST(NetCalls, NamesIdentitiesLobbyAndRoles) {
    NetTestHost h;
    h.context.dedicated = true;
    h.context.bot = false;
    // With no session running, the dedicated flag alone makes net.is_host() true, while
    // net.connected() stays false.
    h.network.SetDedicated(true);
    h.network.SetUid("me-123");
    h.Start();
    // The rows depend on their order. A lobby without a port gets 27970, a number instead of text
    // leaves the last lobby in place, and port 0 or an empty text answers with no lobby.
    const std::pair<const char*, const char*> cases[] = {
        {"net.name()", "Player"},
        {"(function() net.set_name('Ann') return net.name() end)()", "Ann"},
        {"net.uid()", "me-123"},
        {"net.uid(2.0)", "me-123"},
        {"net.uid(99)", ""},
        {"net.dedicated()", "true"},
        {"net.is_host()", "true"},
        {"net.bot()", "false"},
        {"net.connected()", "false"},
        {"net.lobby()", ""},
        {"net.lobby('127.0.0.1')", "127.0.0.1:27970"},
        {"net.lobby('127.0.0.1:5000')", "127.0.0.1:5000"},
        {"net.lobby(5)", "127.0.0.1:5000"},
        {"net.lobby('127.0.0.1:0')", ""},
        {"net.lobby('')", ""},
        {"net.online_status().state", "off"},
        {"net.online_status().relayed", "false"},
        {"net.online_status().id .. net.online_status().address", ""},
        {"#net.online_games('x')", "0"},
        {"net.look('knight.glb', {clips = {idle = 'Idle'}})", "knight.glb"},
        {"net.look()", "knight.glb"},
    };
    for (const auto& [expression, expected] : cases) EXPECT_EQ(h.Eval(expression), expected) << expression;
    // The look's clip set is read as every clip set is, its warnings naming the call.
    testing::internal::CaptureStderr();
    // The bad clip only costs a warning: the model name is still taken, which the check on the
    // network below confirms.
    EXPECT_EQ(h.Eval("net.look('rogue.glb', {clips = {idle = 5}})"), "rogue.glb");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("warn  net.look: clips = {...} takes idle"), std::string::npos);
    EXPECT_EQ(h.network.Look(), "rogue.glb");
}

TEST(NetCalls, ReportSendsOneCompactDatagramToLoopback) {
    NetTestHost h;
    h.Start();
    LoopbackListener listener;
    const std::string to = "'127.0.0.1', " + std::to_string(listener.port);
    EXPECT_EQ(h.Eval("net.report(" + to + ", {b = 1, a = 2})"), "true");
    // The JSON library sorts object keys, so b = 1, a = 2 arrives with a first and without spaces.
    // A fixed text can therefore be compared.
    EXPECT_EQ(listener.Receive(), R"({"a":2,"b":1})");
    EXPECT_EQ(h.Eval("net.report(" + to + ", {1, 'two', true})"), "true");
    // A Lua table with the keys 1 to 3 becomes a JSON array and keeps its mixed value types.
    EXPECT_EQ(listener.Receive(), R"([1,"two",true])");

    // Each row must be refused with false and not with an error: ports outside 1 to 65535, an
    // empty address, a text too long for one report, and a host name under the reserved invalid
    // domain.
    const std::pair<std::string, const char*> refused[] = {
        {"net.report('127.0.0.1', 0, 1)", "false"},
        {"net.report('127.0.0.1', 70000, 1)", "false"},
        {"net.report('', " + std::to_string(listener.port) + ", 1)", "false"},
        {"net.report(" + to + ", string.rep('x', 8200))", "false"},
        {"net.report('reports.invalid', " + std::to_string(listener.port) + ", 1)", "false"},
    };
    for (const auto& [call, expected] : refused) EXPECT_EQ(h.Eval(call), expected) << call;
    // A short wait is enough on loopback, and an empty result shows that no refused report was
    // sent after all.
    EXPECT_EQ(listener.Receive(100), "");
    // A value without a JSON form raises before anything is sent.
    EXPECT_NE(h.Run("net.report(" + to + ", {[true] = 1})"), "");
    EXPECT_EQ(listener.Receive(100), "");
}

TEST(NetCalls, ReportsBeyondTenASecondAreRefusedWithOneWarning) {
    NetTestHost h;
    h.Start();
    LoopbackListener listener;
    testing::internal::CaptureStderr();
    // All fourteen reports go out from one script run, so they fall within the same second: the
    // first ten are sent and the last four answer false.
    ASSERT_EQ(h.Run("sent = 0 for i = 1, 14 do if net.report('127.0.0.1', " + std::to_string(listener.port) +
                    ", i) then sent = sent + 1 end end"),
              "");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h.Eval("sent"), "10");
    size_t warnings = 0;
    // Counts every occurrence by searching on from one character past the last match. Four
    // refusals must share a single warning, or a script in a loop would flood the log.
    for (size_t at = log.find("more than 10 reports"); at != std::string::npos;
         at = log.find("more than 10 reports", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 1u) << log;
    const int received = static_cast<int>(listener.Waiting().size());
    // Counted at the receiving socket too, so the ten answers of true are matched by ten real
    // datagrams.
    EXPECT_EQ(received, 10);
}

TEST(NetCalls, PlacingJoiningAndStateGoThroughTheSession) {
    NetTestHost h;
    SessionLog log;
    h.network.SetSession(std::make_unique<FakeSession>(log));
    h.Start();
    // Not hosting: nothing is placed.
    EXPECT_EQ(h.Eval("net.place(5, vec3(1, 2, 3), 0)"), "false");
    // The call must be stopped before it reaches the session, not merely answered with false.
    EXPECT_EQ(log.places, 0);
    EXPECT_EQ(h.Eval("net.host(27961, 4)"), "true");
    // Hosting alone already advertises the game under its title, without a call to net.advertise.
    EXPECT_EQ(h.network.AdvertisedInfo(), nlohmann::json({{"game", h.context.title}}));
    EXPECT_TRUE(h.network.Advertised());
    EXPECT_EQ(h.Eval("net.max_players()"), "4");
    EXPECT_EQ(h.Eval("net.is_host() and net.connected() and net.active() and not net.is_client()"), "true");

    EXPECT_EQ(h.Eval("net.place(5, vec3(1, 2, 3), 0)"), "true");
    EXPECT_EQ(log.placed, 5u);
    // Scripts have z pointing up and the engine has y, so (x, y, z) becomes (x, z, -y): the point
    // (1, 2, 3) arrives as (1, 3, -2).
    EXPECT_EQ(log.point, glm::vec3(1.0f, 3.0f, -2.0f));
    ASSERT_TRUE(log.yaw);
    // The heading is converted along with the axes, and a script heading of 0 is -90 degrees for
    // the session.
    EXPECT_FLOAT_EQ(*log.yaw, -90.0f);
    EXPECT_EQ(h.Eval("net.place(6, vec3(0, 0, 0))"), "true");
    EXPECT_FALSE(log.yaw);
    EXPECT_EQ(h.Eval("net.place(7, vec3(0, 0, 0), 1/0)"), "true");
    EXPECT_FALSE(log.yaw);   // a heading that isn't finite is absent
    EXPECT_EQ(h.Eval("net.place(8, vec3(0/0, 0, 0), 0)"), "false");
    // Objects 5, 6 and 7 were placed. The point holding a NaN was refused outright, unlike the
    // infinite heading, which only lost its heading.
    EXPECT_EQ(log.places, 3);

    // The host keeps the shared state and sends it; the whole value is converted first.
    EXPECT_EQ(h.Run("net.set('door', {open = true, at = {1, 2}})"), "");
    EXPECT_EQ(h.network.State()["door"], nlohmann::json({{"open", true}, {"at", {1, 2}}}));
    // The bad key sits inside a nested table, so the conversion fails midway. The stored door must
    // stay whole and nothing may be sent, which is why the session saw one state and not two.
    EXPECT_NE(h.Run("net.set('door', {open = {[true] = 1}})"), "");
    EXPECT_EQ(h.network.State()["door"]["open"], true);
    EXPECT_EQ(log.states, std::vector<std::string>{"door"});
    EXPECT_EQ(h.Eval("net.time()"), "12.5");
    EXPECT_EQ(h.Eval("net.view_delay()"), "0.0");   // the host shows the present

    // Pairs each way of writing an address with the host and port that must reach the session.
    struct JoinCase {
        const char* call;
        const char* host;
        int32_t port;
    };
    // A port may stand in the address or be the second argument. Without one, or with a value that
    // isn't an integer such as 2.5, the port is 27960.
    const JoinCase joins[] = {
        {"net.join('127.0.0.1:27970')", "127.0.0.1", 27970},
        {"net.join('127.0.0.1')", "127.0.0.1", 27960},
        {"net.join('127.0.0.1', 27970)", "127.0.0.1", 27970},
        {"net.join('127.0.0.1', 2.5)", "127.0.0.1", 27960},
    };
    for (const JoinCase& c : joins) {
        // Cleared before each call, so a port left by the previous row can't pass for the answer
        // of this one.
        log.joined_port = 0;
        EXPECT_EQ(h.Eval(c.call), "true") << c.call;
        EXPECT_EQ(log.joined_host, c.host) << c.call;
        EXPECT_EQ(log.joined_port, c.port) << c.call;
    }
    log.joined_port = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(h.Eval("net.join('nowhere.invalid')"), "false");   // the reserved domain: no name lookup
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Multiplayer: unknown address 'nowhere.invalid'"),
              std::string::npos);
    // The failed lookup is caught before the session is asked, so the cleared port is still 0.
    EXPECT_EQ(log.joined_port, 0);
    testing::internal::CaptureStderr();
    // The "online:" prefix asks for a game through the lobby server instead of an address, and no
    // lobby is set in this test.
    EXPECT_EQ(h.Eval("net.join('online:Some Game')"), "false");
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Multiplayer: no lobby server to join 'Some Game' through (net.lobby)"),
              std::string::npos);
    EXPECT_EQ(h.Eval("net.uid(2)"), "uid-two");
    // Leaving goes through the session's Disconnect, which clears both flags in the log.
    h.Run("net.leave()");
    EXPECT_EQ(h.Eval("net.connected()"), "false");
}

TEST(NetCalls, ObjectsOwnersAndPrediction) {
    NetTestHost h;
    SessionLog log;
    log.local_id = 2;
    h.Start();
    const entt::entity crate = h.scene.CreateEntity("Crate");
    const entt::entity loose = h.scene.CreateEntity("Loose");
    // Only the crate gets a network id. The loose entity has none and shows how the calls treat
    // things the network doesn't know.
    h.network.RegisterObject(5, crate);
    h.SetEntity("crate", crate);
    h.SetEntity("loose", loose);
    // With no game running there is nobody to share with, so this player counts as number 1, owner
    // of both entities, whether they are registered or not.
    const std::pair<const char*, const char*> offline[] = {
        {"net.object(5) == crate", "true"},
        {"net.object(6)", "nil"},
        {"net.owner(loose)", "1"},
        {"net.mine(loose)", "true"},
        {"net.owner(crate)", "1"},
        {"net.mine(crate)", "true"},   // no game runs
        {"net.predicted(crate)", "false"},
    };
    for (const auto& [expression, expected] : offline) EXPECT_EQ(h.Eval(expression), expected) << expression;
    // Prediction is stored by object id, so it can be set without a session, and an entity without
    // an id is never predicted.
    h.network.SetPredicted(5, true);
    EXPECT_EQ(h.Eval("net.predicted(crate)"), "true");
    EXPECT_EQ(h.Eval("net.predicted(loose)"), "false");

    // In a game as player 2: the host owns the crate until it is given.
    h.network.SetSession(std::make_unique<FakeSession>(log));
    // Connected but not hosting makes this side a client. It plays as player 2, because the log's
    // local id was set at the top.
    log.connected = true;
    // The session answers 0 for an object nobody was given, and that means the host, so the crate
    // isn't this player's. The loose entity is outside the network and stays local.
    EXPECT_EQ(h.Eval("net.mine(crate)"), "false");
    EXPECT_EQ(h.Eval("net.mine(loose)"), "true");
    ASSERT_EQ(h.Run("net.give(crate, 2)"), "");
    // The script passes an entity and the session receives its network id, 5.
    EXPECT_EQ(log.owners[5], 2);
    EXPECT_EQ(h.Eval("net.owner(crate)"), "2");
    EXPECT_EQ(h.Eval("net.mine(crate)"), "true");

    // A client's shared state only warns.
    testing::internal::CaptureStderr();
    ASSERT_EQ(h.Run("net.set('score', 3)"), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Multiplayer: net.set(\"score\") only works on the host (send the host a message instead)"),
              std::string::npos);
    // The refused value isn't kept locally either; otherwise this client would read a score that
    // the host never set.
    EXPECT_TRUE(h.network.State().empty());

    // The id 5 was registered for an entity that no longer exists. The lookup has to answer nil
    // and not a handle to a destroyed entity.
    h.scene.registry.destroy(crate);
    EXPECT_EQ(h.Eval("net.object(5)"), "nil");
}

TEST(NetCalls, OffRemovesByNameAndOptionallyByFunction) {
    NetTestHost h;
    h.Start();
    ASSERT_EQ(h.Run("fa = function() end fb = function() end"), "");
    // Puts handlers straight into the list with ids chosen by the test, so the removals can be
    // followed by id. Popping the function into a reference also keeps the Lua stack level.
    auto add = [&](uint32_t id, const char* kind, const char* function) {
        NetHandler handler;
        handler.id = id;
        handler.kind = kind;
        lua_getglobal(h.L(), function);
        handler.handler.function = lua::Ref::Pop(h.L());
        h.impl().net_handlers.push_back(std::move(handler));
    };
    auto ids = [&] {
        std::vector<uint32_t> out;
        for (const NetHandler& handler : h.impl().net_handlers) out.push_back(handler.id);
        return out;
    };
    add(1, "hit", "fa");
    add(2, "chat", "fa");
    add(3, "hit", "fb");
    add(4, "hit", "fa");
    add(5, "chat", "fb");
    EXPECT_EQ(h.Eval("net.off('hit', fa)"), "2");
    // Both the name and the function must match: 1 and 4 go, while 2 has the same function under
    // another name and 3 the same name with another function.
    EXPECT_EQ(ids(), (std::vector<uint32_t>{2, 3, 5}));
    EXPECT_EQ(h.Eval("net.off('hit', 'not a function')"), "1");   // counts as no function
    EXPECT_EQ(ids(), (std::vector<uint32_t>{2, 5}));
    // A name that isn't text matches nothing and answers 0; it neither raises nor removes
    // everything.
    EXPECT_EQ(h.Eval("net.off(5)"), "0");
    // Without a function every handler of that name goes, here 2 and 5, although they hold
    // different functions.
    EXPECT_EQ(h.Eval("net.off('chat')"), "2");
    EXPECT_TRUE(ids().empty());
}

TEST(NetCalls, PingRoundsItsPlayerAndAnswersTheRoundTripInMilliseconds) {
    NetTestHost h;
    h.Start();
    lua_State* L = h.L();
    struct Case {
        const char* value;
        std::optional<int32_t> expected;
    };
    // The number is rounded to the nearest integer, halves away from zero: -1.5 gives -2. Text
    // isn't converted even when it looks like a number, and NaN or a value beyond 32 bits gives
    // nothing.
    const Case cases[] = {{"2.6", 3}, {"2.4", 2}, {"-1.5", -2}, {"7", 7}, {"'3'", std::nullopt},
                          {"nil", std::nullopt}, {"0/0", std::nullopt}, {"2^40", std::nullopt}};
    for (const Case& c : cases) {
        ASSERT_EQ(h.Call(std::string("return ") + c.value, 1), "");
        EXPECT_EQ(api::PingArgument(L, -1), c.expected) << c.value;
        // Each value was left on the stack by the call above, so it has to come off before the
        // next round reads index -1.
        lua_pop(L, 1);
    }
    // No game yet: nil whatever is asked.
    EXPECT_EQ(h.Eval("net.ping()"), "nil");

    // A client (player 2): the host reads 0, a measured player its round trip in milliseconds,
    // an unmeasured one nil; a non-number asks for this player.
    SessionLog log;
    log.connected = true;
    log.local_id = 2;
    h.network.SetSession(std::make_unique<FakeSession>(log));
    // 0.6 rounds to 1, the host, which reads 0. 2.6 rounds to 3, whose 0.042 seconds become 42.0.
    // Player 5 has a negative round trip, so the answer is nil, and so has player 2 itself when no
    // number is given.
    const std::pair<const char*, const char*> pings[] = {
        {"net.ping(1)", "0.0"},          {"net.ping(0.6)", "0.0"},   {"net.ping(2.6)", "42.0"},
        {"net.ping(3)", "42.0"},         {"net.ping(5)", "nil"},     {"net.ping()", "nil"},
        {"net.ping('3')", "nil"},
    };
    for (const auto& [expression, expected] : pings) EXPECT_EQ(h.Eval(expression), expected) << expression;
    log.local_id = 3;
    // The text '1' counts as no player number, so the call asks about this player. Its id is now
    // 3, the measured one, and the answer is 42.0 instead of the host's 0.0.
    EXPECT_EQ(h.Eval("net.ping('1')"), "42.0");
    log.connected = false;
    // Even the host's fixed 0 is only given while connected.
    EXPECT_EQ(h.Eval("net.ping(1)"), "nil");
}

TEST(NetCalls, PersistKeepsTheWorldAndKnownPlayers) {
    NetTestHost h;
    const fs::path user = scripttest::FreshFolder();
    // Points the user folder at a temporary one before the scripts start, so the relative paths
    // below never touch the real one.
    setenv("KX_USER_DIR", user.c_str(), 1);
    // Puts player 3 into the store directly. Scripts can only change players the store already
    // knows, so one has to be there first.
    h.store.players[3].data = nlohmann::json{{"hp", 10}};
    h.Start();
    const fs::path dir = user / "kept";
    testing::internal::CaptureStderr();
    ASSERT_EQ(h.Run("persist.enable(" + Quoted(dir.string()) + ")"), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[Quillmoor] info  Persistence: players and the world kept in " +
                                                          dir.string()),
              std::string::npos);
    // Enabling makes the folder at once, so a path that can't be used shows up then and not at the
    // first save.
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(h.Eval("persist.on()"), "true");
    EXPECT_EQ(h.Eval("persist.dir()"), dir.string());

    ASSERT_EQ(h.Run("persist.set_world({day = 4, towns = {'a', 'b'}})"), "");
    EXPECT_EQ(h.store.world, nlohmann::json({{"day", 4}, {"towns", {"a", "b"}}}));
    // Lua counts from 1, so towns[2] is the second entry, 'b', after the round trip through JSON.
    EXPECT_EQ(h.Eval("persist.world().day .. persist.world().towns[2]"), "4b");
    EXPECT_NE(h.Run("persist.set_world({bad = {[true] = 1}})"), "");
    EXPECT_EQ(h.store.world["day"], 4);   // unchanged

    ASSERT_EQ(h.Run("persist.set_player(3, {hp = 7})"), "");
    EXPECT_EQ(h.Eval("persist.player(3).hp"), "7");
    ASSERT_EQ(h.Run("persist.set_player(4, {hp = 1})"), "");
    // Setting data for the unknown player 4 raises nothing but is dropped, and no empty record is
    // created for it.
    EXPECT_EQ(h.store.players.size(), 1u);
    EXPECT_EQ(h.Eval("persist.player(4)"), "nil");

    ASSERT_EQ(h.Run("persist.save()"), "");
    // The script call only leaves a request in the store for the save to be done.
    EXPECT_TRUE(h.store.save_requested);
    // The counts are set by hand here, as the test is about how scripts read them and not about
    // saving.
    h.store.saves = 2;
    h.store.restores = 1;
    EXPECT_EQ(h.Eval("persist.info().saves .. ',' .. persist.info().restores"), "2,1");

    // A relative folder lies in the user folder and may not leave it.
    const std::string user_folder = h.Eval("user_folder()");
    // The folder comes with forward slashes and no slash at the end, so the path below can be
    // built by simply appending to it.
    EXPECT_EQ(user_folder.find('\\'), std::string::npos);
    EXPECT_NE(user_folder.back(), '/');
    ASSERT_EQ(h.Run("persist.enable('server/world')"), "");
    EXPECT_EQ(h.Eval("persist.dir()"), user_folder + "/server/world");
    testing::internal::CaptureStderr();
    ASSERT_EQ(h.Run("persist.enable('../../elsewhere')"), "");
    const std::string outside = testing::internal::GetCapturedStderr();
    // Leaving the user folder is refused with a warning, and the folder set before stays in use; a
    // bad call doesn't switch persistence off.
    EXPECT_NE(outside.find("warn "), std::string::npos) << outside;
    EXPECT_EQ(h.Eval("persist.dir()"), user_folder + "/server/world");

    // A folder that can't be made: one warning, persistence as it was.
    scripttest::WriteFile(user / "a_file", "x");
    testing::internal::CaptureStderr();
    ASSERT_EQ(h.Run("persist.enable(" + Quoted((user / "a_file" / "below").string()) + ")"), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("can't make the folder"), std::string::npos);
    EXPECT_EQ(h.Eval("persist.dir()"), user_folder + "/server/world");

    // An empty text is the way to switch persistence off, unlike the refused folders above, which
    // changed nothing.
    ASSERT_EQ(h.Run("persist.enable('')"), "");
    EXPECT_EQ(h.Eval("persist.on()"), "false");
    EXPECT_EQ(h.Eval("persist.world()"), "nil");   // off: nothing is read back
    // The environment belongs to the whole process, so later tests would otherwise be pointed at a
    // folder that is removed on the next line.
    unsetenv("KX_USER_DIR");
    fs::remove_all(user);
}

TEST(NetCalls, VrHandsAddressLeftOnlyByItsExactName) {
    Host h;
    h.Start();
    // Only the exact text 'left' means the left hand, at index 0. 'Left' with a capital falls to
    // the right hand, at index 1.
    ASSERT_EQ(h.Run("vr.hand_busy('Left', true)"), "");
    EXPECT_TRUE(h.context.vr_hands[1].busy);
    EXPECT_FALSE(h.context.vr_hands[0].busy);
    EXPECT_EQ(h.Eval("vr.hand_busy('left')"), "false");
    EXPECT_EQ(h.Eval("vr.hand_busy('right')"), "true");
    // The arguments are hand, strength and seconds. Missing or non-numeric ones take 0.5 and 0.1,
    // so the 'x' in the second call costs only its strength while the 0.3 seconds still count.
    ASSERT_EQ(h.Run("vr.haptic('left') vr.haptic('left', 'x', 0.3) vr.haptic('Left', 3)"), "");
    ASSERT_EQ(h.context.vr_haptics.size(), 3u);
    EXPECT_FLOAT_EQ(h.context.vr_haptics[0].seconds, 0.1f);
    EXPECT_FLOAT_EQ(h.context.vr_haptics[0].strength, 0.5f);
    EXPECT_EQ(h.context.vr_haptics[0].right, 0);
    EXPECT_FLOAT_EQ(h.context.vr_haptics[1].seconds, 0.3f);
    EXPECT_FLOAT_EQ(h.context.vr_haptics[1].strength, 0.5f);
    EXPECT_FLOAT_EQ(h.context.vr_haptics[2].strength, 3.0f);   // queued as given, clamped when played
    EXPECT_EQ(h.context.vr_haptics[2].right, 1);
    // The queued pulses are counted per hand: two for the left and one for the right, joined to
    // "21".
    EXPECT_EQ(h.Eval("vr.hand('left').haptics .. vr.hand('right').haptics"), "21");
    h.context.vr_active = true;
    h.context.vr_hands[0].pointer_hit = true;
    h.context.vr_hands[0].pointer_x = 640.0f;
    h.context.vr_hands[0].pointer_y = 360.0f;
    // Only hand 0 has a pointer hit. The other hand still returns two values, both to be unpacked
    // by a script, and the first is nil.
    EXPECT_EQ(h.Eval("select('#', vr.pointer('Left')) .. tostring(vr.pointer('Left'))"), "2nil");
    // The call returns x and y; the text shown is that of the first value.
    EXPECT_EQ(h.Eval("vr.pointer('left')"), "640.0");
}

TEST(NetCalls, HandlersHearTheirEventsAndMessagesTheirOwnName) {
    NetTestHost h;
    h.Start();
    // Registers two player events, the handler for all messages and one for messages named
    // 'score'. The last two take the value and the sender, and the general one also gets the name
    // in front.
    ASSERT_EQ(h.Run("heard = {}\n"
                    "ids = {net.on('joined', function(p) heard[#heard + 1] = 'joined ' .. p end),\n"
                    "       net.on('message', function(n, v, s) heard[#heard + 1] = 'message ' .. n .. ' ' .. v .. ' ' .. s end),\n"
                    "       net.on('score', function(v, s) heard[#heard + 1] = 'score ' .. v .. ' ' .. s end),\n"
                    "       net.on('left', function(p) heard[#heard + 1] = 'left ' .. p end)}"),
              "");
    // Ids are given out in order from 1, and each net.on returns the id of its handler.
    EXPECT_EQ(h.Eval("ids[1] .. ',' .. ids[2] .. ',' .. ids[3] .. ',' .. ids[4]"), "1,2,3,4");
    h.scripts.BroadcastEvent("on_player_joined", nlohmann::json::array({2}));
    h.scripts.BroadcastEvent("on_net_message", nlohmann::json::array({"score", 5, 3}));
    // A message may carry the name of an event. It goes to the general message handler only, so a
    // peer sending 'left' can't make the script believe that a player has gone.
    h.scripts.BroadcastEvent("on_net_message", nlohmann::json::array({"left", 9, 3}));
    EXPECT_EQ(h.Eval("table.concat(heard, '; ')"), "joined 2; message score 5 3; score 5 3; message left 9 3");
    EXPECT_EQ(h.Eval("net.off('score')"), "1");
    h.scripts.Stop();
    // A stop drops the three handlers that are still registered, so they don't hear events in the
    // next level.
    EXPECT_TRUE(h.impl().net_handlers.empty());
}

TEST(NetCalls, SendPicksItsTargetAndGetItsDefault) {
    // Declared before the host, so it is destroyed after it and the session's reference stays
    // valid for the network's whole life.
    SessionLog log;
    log.connected = true;
    log.local_id = 2;
    NetTestHost h;
    h.network.SetSession(std::make_unique<FakeSession>(log));
    h.Start();
    // The third argument may be a player number or the options table, with the options fourth when
    // both are given. The text 'x' is neither, so the message goes to target 0, as it does without
    // a target.
    EXPECT_EQ(h.Run("net.send('a', {n = 1}, 3) net.send('b', 5, {unreliable = true}) net.send('c', true, 'x') "
                    "net.send('d', 'v') net.send('e', 1, 3, {unreliable = true})"),
              "");
    EXPECT_EQ(log.messages, (std::vector<std::string>{"a {\"n\":1} 3", "b 5 0 u", "c true 0", "d \"v\" 0", "e 1 3 u"}));
    // Puts a value in as if the host had sent it, since a client can't set shared state itself.
    h.network.ReceiveState("score", 7);
    // The fallback is used only when the name has no value: 'score' gives 7 even with a fallback
    // of 1.
    const std::pair<const char*, const char*> cases[] = {
        {"net.get('score')", "7"}, {"net.get('score', 1)", "7"}, {"net.get('none', 'dflt')", "dflt"}, {"net.get('none')", "nil"}};
    for (const auto& [expression, expected] : cases) EXPECT_EQ(h.Eval(expression), expected) << expression;
}

// A message bigger than the host could ever pass on is refused with a line that says so; one
// within it goes and says true.
TEST(NetCalls, SendRefusesAMessageOverTheCapAloud) {
    SessionLog log;
    log.connected = true;
    log.local_id = 2;
    NetTestHost h;
    h.network.SetSession(std::make_unique<FakeSession>(log));
    h.Start();
    testing::internal::CaptureStderr();
    // The text alone is 300 KiB, and its quotes push it just past that, so the size in the warning
    // is rounded up to 301.
    EXPECT_EQ(h.Eval("net.send('big', string.rep('x', 300 * 1024))"), "false");
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("net.send: the message is 301 KiB; at most 256 KiB go in one message"), std::string::npos) << said;
    EXPECT_EQ(h.Eval("net.send('small', string.rep('x', 1000))"), "true");
    // The refused message never reached the session, so the small one is the first and only entry.
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].substr(0, 6), "small ");
}

TEST(NetCalls, AdvertiseNamesTheGameAndTheListsFilterOnIt) {
    NetTestHost h;
    h.context.title = "Quest";
    h.Start();
    // The title fills in the game field unless the table names its own. Each call replaces the
    // previous information, so max = 4 from the first row is absent in the later ones.
    const std::pair<const char*, nlohmann::json> advertised[] = {
        {"net.advertise({max = 4})", {{"game", "Quest"}, {"max", 4}}},
        {"net.advertise({game = 'Other'})", {{"game", "Other"}}},
        {"net.advertise(5)", {{"game", "Quest"}}},
        {"net.advertise()", {{"game", "Quest"}}},
    };
    for (const auto& [call, info] : advertised) {
        EXPECT_EQ(h.Run(call), "") << call;
        EXPECT_EQ(h.network.AdvertisedInfo(), info) << call;
        EXPECT_TRUE(h.network.Advertised()) << call;
    }
    // False ends the advertising and also empties the information, so nothing of the earlier calls
    // remains.
    EXPECT_EQ(h.Run("net.advertise(false)"), "");
    EXPECT_FALSE(h.network.Advertised());
    EXPECT_EQ(h.network.AdvertisedInfo(), nlohmann::json::object());

    // A free port and no broadcasts keep real games on the local network out of the counts below.
    h.network.impl().lan_port = static_cast<uint16_t>(nettest::FreeUdpPort());
    h.network.impl().broadcast_searches = false;
    h.network.LanGames("");
    ENetAddress from{};
    enet_address_set_host_ip(&from, "10.0.0.7");
    // An answer is the "KXLAN!1" prefix followed by JSON. The address isn't in the JSON; the list
    // takes it from the sender, here 10.0.0.7.
    h.network.impl().StoreAnswer(from, "KXLAN!1" + nlohmann::json({{"key", "a"}, {"host", "Ann"}, {"port", 5000},
                                                                   {"max", 8}, {"info", {{"game", "Test"}}}})
                                                      .dump());
    h.network.impl().StoreAnswer(from, "KXLAN!1" + nlohmann::json({{"key", "b"}, {"info", {{"game", "Other"}}}}).dump());
    // The three answers share one sender address and differ in their key, so they count as three
    // games. This one carries no game name.
    h.network.impl().StoreAnswer(from, "KXLAN!1" + nlohmann::json({{"key", "c"}}).dump());
    ASSERT_TRUE(h.network.SetLobby("127.0.0.1:9"));
    h.network.OnlineGames();
    // The list is stored directly, so no lobby server has to answer. The second game has no info,
    // to show that scripts still get a table for it.
    h.network.impl().StoreGames(nlohmann::json::array({{{"id", "g1"}, {"info", {{"game", "Test"}}}}, {{"id", "g2"}}}));
    // A filter of '' is not the same as none: it matches only the game without a name, so 1 of 3.
    // Online games have no direct address and appear as "online:g1" with port 0, the prefix
    // net.join accepts.
    const std::pair<const char*, const char*> cases[] = {
        {"#net.lan_games()", "3"},
        {"#net.lan_games('Test')", "1"},
        {"#net.lan_games('Nothing')", "0"},
        {"#net.lan_games('')", "1"},   // the game without a name
        {"net.lan_games('Test')[1].address", "10.0.0.7"},
        {"net.lan_games('Test')[1].port", "5000"},
        {"net.lan_games('Test')[1].host", "Ann"},
        {"net.lan_games('Test')[1].max", "8"},
        {"net.lan_games('Test')[1].info.game", "Test"},
        {"net.lan_games('Test')[1].online", "false"},
        {"#net.online_games()", "2"},
        {"net.online_games('Test')[1].address", "online:g1"},
        {"net.online_games('Test')[1].port", "0"},
        {"net.online_games('Test')[1].online", "true"},
        {"type(net.online_games()[2].info)", "table"},
    };
    for (const auto& [expression, expected] : cases) EXPECT_EQ(h.Eval(expression), expected) << expression;
}
