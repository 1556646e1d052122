// The abilities script in a two-player game: a host (player 1) and a client (player 2), each a
// script host of its own in this process, joined by a test transport that carries their "__ab"
// messages and the host's shared state as JSON, as the network does. The host decides; the
// client predicts its own activations, is confirmed or rolled back, and follows the host's
// snapshots. The messages are outside input: malformed ones are refused.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ScriptTestHost.h"
#include "script/ScriptJson.h"
#include "script/SubsystemBindings.h"

using scripttest::Host;

namespace {

// The value travels as JSON, so the receiver builds Lua values of its own and the two script
// states share no table.
struct Message {
    int from = 0;
    int to = 0;  // 0: everyone
    std::string name;
    nlohmann::json value;
};

// What travels between the two machines: the messages in flight and the host's shared state.
struct Transport {
    // Send fills the queue and Game::Deliver empties it. Messages therefore wait until a test
    // delivers them, which lets it look at the client between a prediction and the host's answer.
    std::vector<Message> queue;
    // Both machines read this one map directly. A value the host stores can be read by the client
    // at once, without Deliver.
    std::map<std::string, nlohmann::json> state;
    std::map<std::string, int> writes;  // how many times the host stored each key
};

// Its address is handed to Lua as a light userdata, which neither owns nor tracks it. A Peer must
// stay in place for as long as its script host can call the net functions.
struct Peer {
    Transport* transport;
    int id;
};

// The three net functions are closures with the peer as their first upvalue; this is how one C
// function serves both machines.
Peer& PeerOf(lua_State* L) { return *static_cast<Peer*>(lua_touserdata(L, lua_upvalueindex(1))); }

// Lua calls it as net.send(name, value, to). A missing or nil recipient becomes 0, and the
// sender's number is taken from the peer, so a script can't choose it.
int Send(lua_State* L) {
    Peer& peer = PeerOf(L);
    const int to = lua_isnoneornil(L, 3) ? 0 : static_cast<int>(lua_tointeger(L, 3));
    peer.transport->queue.push_back({peer.id, to, lua_tostring(L, 1), kx::LuaToJson(L, 2)});
    return 0;
}

// A write from the client is dropped silently, as shared state belongs to the host. Each accepted
// call counts as a write even if the value is unchanged, and the re-share test depends on that.
int Set(lua_State* L) {
    Peer& peer = PeerOf(L);
    if (peer.id != 1) return 0;
    peer.transport->state[lua_tostring(L, 1)] = kx::LuaToJson(L, 2);
    ++peer.transport->writes[lua_tostring(L, 1)];
    return 0;
}

// Lua calls it as net.get(key, default). The default is handed back as it is, while a stored value
// is built anew from JSON, so a script that changes the result doesn't change the shared state.
int Get(lua_State* L) {
    Peer& peer = PeerOf(L);
    const auto found = peer.transport->state.find(lua_tostring(L, 1));
    if (found == peer.transport->state.end()) lua_pushvalue(L, 2);
    else kx::JsonToLua(L, found->second);
    return 1;
}

// One machine: its level holds its own player and the other player's body.
struct Machine : Host {
    // It is held by value and the closures keep its address, so a Machine must not be copied or
    // moved once it is built. Game keeps its machines behind unique_ptr.
    Peer peer;
    // Names depend on the point of view: player 2's body is `player` on the client and `other` on
    // the host. Tests set something on one name and look for it under the other.
    Machine(Transport& transport, int id) : peer{&transport, id} {
        Start();
        SetEntity("player", scene.CreateEntity("Me", kx::Transform{}));
        SetEntity("other", scene.CreateEntity("Other", kx::Transform{}));
        SetEntity("outlaw", scene.CreateEntity("Outlaw", kx::Transform{}));
        // With the two ids 1 and 2, 3 - id gives the opposite one: 3 - 1 = 2 and 3 - 2 = 1.
        const std::string me = std::to_string(id), them = std::to_string(3 - id);
        // Objects without an entry in owners belong to 0, so nobody owns them; the outlaw, object
        // 7, belongs to player 1, the host.
        Run("net = {}\n"
            "net.is_client = function() return " + std::string(id == 1 ? "false" : "true") + " end\n"
            "net.connected = function() return true end\n"
            "net.id = function() return " + me + " end\n"
            "net.players = function() return {{id = " + me + ", is_me = true, entity = player},"
            " {id = " + them + ", entity = other}} end\n"
            "objects, owners = {[7] = outlaw}, {[7] = 1}\n"
            "net.object = function(id) return objects[id] end\n"
            "net.owner = function(id) return owners[id] or 0 end\n");
        // The closures must come after the script above, which puts a new net table in place. Each
        // pass leaves the Lua stack as it found it: the closure takes the peer, setfield takes the
        // closure, and the pop removes the table.
        for (const auto& [name, fn] : {std::pair{"send", &Send}, std::pair{"set", &Set}, std::pair{"get", &Get}}) {
            lua_getglobal(L(), "net");
            lua_pushlightuserdata(L(), &peer);
            lua_pushcclosure(L(), fn, 1);
            lua_setfield(L(), -2, name);
            lua_pop(L(), 1);
        }
    }
};

// The definitions every machine of the game loads, and the numbers of both players.
const char* const kGame = R"lua(
abilities.effect('Burn', {duration = 3, modifiers = {{'health', 'add', -10}}, tags = 'effect.burn'})
abilities.effect('Shield', {duration = 'infinite', grant_tags = 'state.shielded', modifiers = {{'armor', 'add', 5}}})
abilities.define('fireball', {cost = {mana = 20}, cooldown = 2, cue = 'cue.fireball',
                              activate = function(ab) ab:wait(0.5) fired = (fired or 0) + 1 end})
abilities.define('ask', {net = 'server', activate = function(ab) asked = (asked or 0) + 1 end})
cues_seen = 0
abilities.on_cue('cue.fireball', function() cues_seen = cues_seen + 1 end)
rollbacks = {}
abilities.on_rollback = function(p, why) rollbacks[#rollbacks + 1] = p .. ':' .. tostring(why) end
)lua";

struct Game {
    // The transport is declared first so that it is destroyed last; both machines keep a pointer
    // to it.
    Transport transport;
    std::unique_ptr<Machine> host, client;
    // Both machines load the same definitions, as a message carries just the name of an ability or
    // effect and the receiver looks it up in its own list.
    Game() {
        host = std::make_unique<Machine>(transport, 1);
        client = std::make_unique<Machine>(transport, 2);
        for (Machine* m : {host.get(), client.get()}) {
            EXPECT_EQ(m->Run(kGame), "");
            EXPECT_EQ(m->Run("outlaw:abilities{}"), "");
        }
        // The outlaw is network object 7 on both machines.
        host->Run("abilities.system(outlaw).net_key = 'o7'");
    }
    // Delivers every message in flight (and those they cause) to its recipients.
    void Deliver() {
        // A delivery can cause answers, and those can cause more. The limit of eight rounds keeps
        // two machines that answer each other endlessly from hanging the test.
        for (int round = 0; round < 8 && !transport.queue.empty(); ++round) {
            std::vector<Message> now;
            // Handlers push their answers into the queue while this batch is being read. Swapping
            // it out first keeps the loop's iterators valid and leaves the answers for the next
            // round.
            now.swap(transport.queue);
            for (const Message& m : now) {
                // With two machines the recipient is whichever one didn't send. A message
                // addressed to its own sender is dropped by the check that follows.
                Machine& to = m.from == 1 ? *client : *host;
                if (m.to == 0 || m.to != m.from) to.scripts.DeliverAbilityMessage(m.name, m.value, m.from);
            }
        }
    }
    // One frame on both machines, then what they sent.
    void Frame(float dt = 0.1f) {
        kx::TickAbilities(host->L(), dt);
        kx::TickAbilities(client->L(), dt);
        Deliver();
    }
    // Durations in the tests are counted in these frames: six of them are 0.6 s, and 35 are 3.5 s.
    void Frames(int n, float dt = 0.1f) {
        for (int i = 0; i < n; ++i) Frame(dt);
    }
};

} // namespace

// The machine has the host's number and working net functions, so an empty queue and an empty
// state show that the script itself stays quiet when net.connected is false.
TEST(AbilitiesMultiplayer, AlonePlayAsksNobodyAndWritesNoSharedKeys) {
    Transport transport;
    Machine alone(transport, 1);
    // net.connected has to be changed before abilities{} runs, or the system would be set up as
    // part of a connected game.
    ASSERT_EQ(alone.Run(std::string(kGame) + "net.connected = function() return false end\n"
                                             "player:abilities{attributes = {mana = 50}} player:give_ability('fireball')"),
              "");
    EXPECT_EQ(alone.Eval("player:activate('fireball')"), "true");
    EXPECT_EQ(alone.Eval("player:attr('mana')"), "30");
    // One second in ten steps is enough for the 0.5 s wait of the fireball to end.
    for (int i = 0; i < 10; ++i) kx::TickAbilities(alone.L(), 0.1f);
    EXPECT_EQ(alone.Eval("fired"), "1");
    EXPECT_TRUE(transport.queue.empty());
    EXPECT_TRUE(transport.state.empty());
}

// The first half brings the client's system to the host. The second activates once and looks at
// three moments: right after the prediction, after the messages alone, and over the frames that
// follow.
TEST(AbilitiesMultiplayer, TheClientsOwnNumbersReachTheHostAndItsActivationIsPredictedAndConfirmed) {
    Game g;
    ASSERT_EQ(g.client->Run("player:abilities{attributes = {mana = 50}} player:give_ability('fireball')"), "");
    // Time is needed in both directions: the client's first numbers travel as a message, and the
    // host's snapshot of them comes back through the shared state.
    g.Frames(6);
    EXPECT_EQ(g.host->Eval("other:attr('mana')"), "50") << "the player's first numbers count";
    EXPECT_EQ(g.host->Eval("other:has_ability('fireball')"), "true");
    EXPECT_EQ(g.host->Eval("type(net.get('ab:p2'))"), "table");
    // The index lists the keys of the shared systems in sorted order, with o7 for the outlaw and
    // p2 for player 2. Each snapshot is stored under "ab:" and its key.
    EXPECT_EQ(g.host->Eval("table.concat(net.get('ab:index', {}), ',')"), "o7,p2");
    EXPECT_EQ(g.client->Eval("abilities.system(player).net_key"), "p2");

    EXPECT_EQ(g.client->Eval("player:activate('fireball')"), "true");
    // Nothing has been delivered yet, so 50 - 20 = 30 is the client's own result.
    EXPECT_EQ(g.client->Eval("player:attr('mana')"), "30") << "predicted at once";
    EXPECT_EQ(g.client->Eval("abilities.stats.predicted"), "1");
    EXPECT_EQ(g.client->Eval("cues_seen"), "1");
    // Messages are delivered without a tick, so no time passes, and the host's activation and its
    // answer rest on the messages alone.
    g.Deliver();
    EXPECT_EQ(g.host->Eval("other:attr('mana')"), "30") << "the host ran it for real";
    EXPECT_EQ(g.host->Eval("abilities.stats.confirmed"), "1");
    EXPECT_EQ(g.client->Eval("abilities.stats.confirmed"), "1");
    // No flicker: every snapshot before and after the ack shows the predicted mana.
    for (int i = 0; i < 12; ++i) {
        g.Frame();
        EXPECT_EQ(g.client->Eval("player:attr('mana')"), "30") << "frame " << i;
    }
    // The twelve frames make 1.2 s, well past the 0.5 s wait, so the function ended once on each
    // machine.
    EXPECT_EQ(g.client->Eval("fired"), "1") << "the predicted run went on here";
    EXPECT_EQ(g.host->Eval("fired"), "1");
    EXPECT_EQ(g.client->Eval("next(abilities.system(player).pending)"), "nil") << "the ack dissolved the prediction";
    EXPECT_EQ(g.client->Eval("cues_seen"), "1") << "the host's copy of the cue is not played twice";
    EXPECT_EQ(g.client->Eval("#rollbacks"), "0");
}

// To get a refusal, the two machines must disagree: the client has to believe it can pay, or its
// own check would refuse and nothing would be sent.
TEST(AbilitiesMultiplayer, ARefusedPredictionIsRolledBack) {
    Game g;
    ASSERT_EQ(g.client->Run("player:abilities{attributes = {mana = 50}} player:give_ability('fireball')"), "");
    g.Frames(6);
    // The host thinks otherwise: the player has no mana there.
    ASSERT_EQ(g.host->Run("other:attr('mana', 10)"), "");
    // The host's lower number reaches the client as a snapshot, which shows that the host's value
    // replaces the one the client started with.
    g.Frames(6);
    EXPECT_EQ(g.client->Eval("player:attr('mana')"), "10");
    ASSERT_EQ(g.client->Run("player:attr('mana', 50)"), "");  // the client's own idea, which the host ignores now
    EXPECT_EQ(g.client->Eval("player:activate('fireball')"), "true");
    EXPECT_EQ(g.client->Eval("player:attr('mana')"), "30");
    EXPECT_EQ(g.client->Eval("player:ability_active('fireball')"), "true");
    g.Deliver();
    // The entry joins the prediction's number, the client's first, with the host's reason. The
    // client had 50 and passed its own check, so "cost" can only come from the host's 10.
    EXPECT_EQ(g.client->Eval("table.concat(rollbacks, ',')"), "1:cost");
    EXPECT_EQ(g.client->Eval("abilities.stats.rolled_back"), "1");
    EXPECT_EQ(g.client->Eval("player:ability_active('fireball')"), "false") << "canceled";
    // A cooldown left behind would keep the player from trying again after an activation that
    // never counted.
    EXPECT_EQ(g.client->Eval("player:cooldown('fireball')"), "0") << "its cooldown came off";
    g.Frame();
    // Giving back the predicted cost alone would restore the client's 50; the snapshot puts the
    // host's 10 in its place.
    EXPECT_EQ(g.client->Eval("player:attr('mana')"), "10") << "the host's snapshot, applied whole";
    EXPECT_EQ(g.client->Eval("fired"), "nil");
}

// The client never applies the effect itself. Its number, its effect list and its watcher follow
// from the host's snapshot.
TEST(AbilitiesMultiplayer, TheHostsEffectOnTheClientsObjectIsSeenOnBoth) {
    Game g;
    ASSERT_EQ(g.client->Run("player:abilities{} watched = {} player:on_attr('health', function(o, new) watched[#watched + 1] = new end)"), "");
    g.Frames(6);
    // An effect with a duration answers a handle, here the first one.
    EXPECT_EQ(g.host->Eval("other:apply_effect('Burn')"), "1");
    EXPECT_EQ(g.host->Eval("other:attr('health')"), "90");
    g.Frames(2);
    EXPECT_EQ(g.client->Eval("player:attr('health')"), "90");
    EXPECT_EQ(g.client->Eval("player:has_effect('Burn')"), "true");
    // The list holds a single entry, so the snapshots of the second frame, which repeat the same
    // 90, must not call the watcher again.
    EXPECT_EQ(g.client->Eval("table.concat(watched, ',')"), "90") << "watchers run on every machine";
    // These 3.5 s outlast the 3 s of Burn. Its modifier holds only while the effect does, so
    // health returns to 100 by itself.
    g.Frames(35);
    EXPECT_EQ(g.host->Eval("other:attr('health')"), "100");
    EXPECT_EQ(g.client->Eval("player:attr('health')"), "100");
    EXPECT_EQ(g.client->Eval("player:has_effect('Burn')"), "false");
    // A cue the host fires on its own is played on the client too.
    ASSERT_EQ(g.host->Run("abilities.cue('cue.fireball', other)"), "");
    // The cue travels as a message, so delivering is enough and no frame is needed. One call on
    // the host plays it once on each machine.
    g.Deliver();
    EXPECT_EQ(g.host->Eval("cues_seen"), "1");
    EXPECT_EQ(g.client->Eval("cues_seen"), "1");
}

// The number of writes is measured rather than their content: a snapshot per frame would make
// about 100 in ten seconds, and sharing on change alone would make almost none.
TEST(AbilitiesMultiplayer, ASystemWithALongEffectIsReSharedAboutOnceASecond) {
    Game g;
    ASSERT_EQ(g.host->Run("abilities.effect('Long', {duration = 10}) outlaw:apply_effect('Long')"), "");
    // The snapshot caused by applying the effect is over before the count starts, so it isn't
    // mistaken for a periodic one.
    g.Frames(2);
    const int before = g.transport.writes["ab:o7"];
    g.Frames(100);  // ten seconds, nothing else changing
    const int during = g.transport.writes["ab:o7"] - before;
    // One write a second gives about 10 in these ten seconds; one either way allows for where the
    // second happens to begin.
    EXPECT_GE(during, 9);
    EXPECT_LE(during, 11);
    // The effect runs out at the start of these two seconds, and the last snapshot that tells of
    // it goes out before the count is taken again.
    g.Frames(20);
    const int after = g.transport.writes["ab:o7"];
    g.Frames(30);
    EXPECT_EQ(g.transport.writes["ab:o7"], after) << "without effects and changes, no more snapshots";
    EXPECT_EQ(g.client->Eval("outlaw:has_effect('Long')"), "false");
}

// The outlaw belongs to the host, so on the client a call for it becomes a request. The results
// are seen on the client after the host has acted and shared its state.
TEST(AbilitiesMultiplayer, AClientsRequestsForOtherObjectsGoToTheHost) {
    Game g;
    ASSERT_EQ(g.client->Run("player:abilities{} player:give_ability('ask')"), "");
    g.Frames(6);
    // The true stands for a request sent. It doesn't say that the host will agree, nor that
    // anything has changed yet.
    EXPECT_EQ(g.client->Eval("outlaw:apply_effect('Shield')"), "true") << "asked, not applied";
    EXPECT_EQ(g.client->Eval("outlaw:has_effect('Shield')"), "false");
    g.Frames(6);
    EXPECT_EQ(g.host->Eval("outlaw:attr('armor')"), "5");
    EXPECT_EQ(g.client->Eval("outlaw:attr('armor')"), "5") << "with the next snapshot";
    EXPECT_EQ(g.client->Eval("outlaw:has_tag('state.shielded')"), "true");
    EXPECT_EQ(g.client->Eval("player:activate('ask')"), "true");
    EXPECT_EQ(g.client->Eval("asked"), "nil") << "net = server: only asked";
    // Delivery alone runs the ability on the host, and the client's own counter stays untouched
    // because no prediction was made.
    g.Deliver();
    EXPECT_EQ(g.host->Eval("asked"), "1");
    g.Frames(6);
    // Removal takes the same way as applying. Shield never runs out, so the armor returning to 0
    // must come from this request.
    ASSERT_EQ(g.client->Run("outlaw:remove_effect('Shield')"), "");
    g.Frames(6);
    EXPECT_EQ(g.host->Eval("outlaw:has_effect('Shield')"), "false");
    EXPECT_EQ(g.client->Eval("outlaw:attr('armor')"), "0");
}

// The host's player list is cut to itself first, so the client's numbers arrive while player 2 has
// no entity there. They have to be kept and applied later.
TEST(AbilitiesMultiplayer, AnEarlyOwnMessageWaitsForTheBodyAndALeavingPlayerIsForgotten) {
    Game g;
    ASSERT_EQ(g.host->Run("player:abilities{} real_players = net.players\n"
                          "net.players = function() return {{id = 1, is_me = true, entity = player}} end"),
              "");
    ASSERT_EQ(g.client->Run("player:abilities{attributes = {mana = 44}}"), "");
    g.Frames(3);
    // The second argument false asks for an existing system without creating one; a plain lookup
    // could bring about the very thing being checked.
    EXPECT_EQ(g.host->Eval("abilities.system(other, false)"), "nil") << "no body yet";
    ASSERT_EQ(g.host->Run("net.players = real_players"), "");
    g.Frames(3);
    EXPECT_EQ(g.host->Eval("other:attr('mana')"), "44") << "applied once the body exists";
    // The change is made on the client's own system, where it holds until a snapshot; the host
    // took the player's numbers once and keeps its own from then on.
    ASSERT_EQ(g.client->Run("player:attr('mana', 99)"), "");
    g.Frames(3);
    EXPECT_EQ(g.host->Eval("other:attr('mana')"), "44") << "later numbers aren't the player's to set";
    // The message is handed to the host directly, as a client could send it again with init set.
    // The host has to remember that player 2 has already had its first time.
    g.host->scripts.DeliverAbilityMessage("__ab_own", {{"base", {{"mana", 999}}}, {"g", nlohmann::json::object()},
                                                       {"t", nlohmann::json::object()}, {"init", true}}, 2);
    EXPECT_EQ(g.host->Eval("other:attr('mana')"), "44") << "nor does a second first time count";
    g.Frames(6);
    EXPECT_EQ(g.client->Eval("abilities.system(other, false) ~= nil"), "true") << "the host's copy on the client";
    // Player 1's system is `other` on the client, and its loss removes the copy. The host then
    // does the same for player 2.
    g.client->scripts.AbilitiesPlayerLeft(1);
    EXPECT_EQ(g.client->Eval("abilities.system(other, false)"), "nil");
    g.host->scripts.AbilitiesPlayerLeft(2);
    EXPECT_EQ(g.host->Eval("abilities.system(other, false)"), "nil");
    EXPECT_NE(g.host->Eval("abilities.system(player, false)"), "nil") << "never the local player";
}

// Two kinds of refusal are kept apart: a message of the wrong form is logged and gets no answer,
// while a well-formed request that isn't allowed is answered with a reason.
TEST(AbilitiesMultiplayer, MalformedMessagesAreRefused) {
    Game g;
    // Player 2 has the ability and the mana for it, so a message that slipped through would really
    // activate something and show in the numbers checked at the end.
    ASSERT_EQ(g.host->Run("other:abilities{attributes = {mana = 100}} other:give_ability('fireball')"), "");
    // One well-formed aim, an origin and a direction, is shared by the rows, so that each fails
    // for its own fault and not for the aim.
    const nlohmann::json aim = {{"o", {{"x", 0}, {"y", 0}, {"z", 1}}}, {"d", {{"x", 0}, {"y", 1}, {"z", 0}}}};
    const struct {
        const char* name;
        nlohmann::json value;
        int sender;
        const char* why;
    } cases[] = {
        {"__ab_act", 5, 2, "the value is not a table"},
        {"__ab_act", {{"k", "p2"}, {"a", "fly"}, {"aim", aim}}, 2, "a is a defined ability"},
        {"__ab_act", {{"k", "p2"}, {"a", "fireball"}}, 2, "aim is {o, d}"},
        {"__ab_act", {{"k", "p2"}, {"a", "fireball"}, {"aim", {{"o", {{"x", "a"}}}, {"d", aim["d"]}}}}, 2, "aim is {o, d}"},
        {"__ab_act", {{"k", 2}, {"a", "fireball"}, {"aim", aim}}, 2, "k is a system key"},
        {"__ab_act", {{"k", "p2"}, {"a", "fireball"}, {"aim", aim}, {"p", -1}}, 2, "p is a positive integer"},
        {"__ab_act", {{"k", "p2"}, {"a", "fireball"}, {"aim", aim}, {"p", 1.5}}, 2, "p is a positive integer"},
        {"__ab_own", {{"base", {{"mana", "lots"}}}, {"g", nlohmann::json::object()}, {"t", nlohmann::json::object()}, {"init", true}}, 2,
         "base is attribute = number"},
        {"__ab_own", {{"base", nlohmann::json::object()}, {"g", {{"godmode", 1}}}, {"t", nlohmann::json::object()}, {"init", true}}, 2,
         "g is a defined ability"},
        {"__ab_apply", {{"k", "o7"}, {"e", "Nothing"}}, 2, "e is a defined effect"},
        {"__ab_apply", {{"k", "o7"}, {"e", "Burn"}, {"sc", "big"}}, 2, "lv and sc are finite numbers"},
        {"__ab_remove", {{"k", "o7"}}, 2, "e is an effect's name or handle"},
        {"__ab_ans", {{"p", 1}, {"ok", true}}, 2, "the host sends it"},
        {"__ab_cue", {{"tag", "x"}, {"k", "p1"}, {"ev", "executed"}, {"p", 0}, {"by", 0}}, 2, "the host sends it"},
        {"__ab_boom", nlohmann::json::object(), 2, "not a message of the abilities"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        testing::internal::CaptureStderr();
        // Handing the message straight to the host bypasses the queue, so whatever is in the queue
        // afterwards was sent by the host.
        g.host->scripts.DeliverAbilityMessage(c.name, c.value, c.sender);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(std::string("abilities: refused ") + c.name + " from 2: " + c.why), std::string::npos) << err;
        EXPECT_TRUE(g.transport.queue.empty()) << "nothing answered";
        // After a failed expectation the loop goes on, and a leftover answer would make the
        // following rows fail too.
        g.transport.queue.clear();
    }
    EXPECT_EQ(g.host->Eval("other:attr('mana')"), "100") << "nothing ran";
    EXPECT_EQ(g.host->Eval("abilities.stats.activated"), "0");

    // Well-formed but not allowed: another player's system, and more than 30 requests a second.
    g.host->scripts.DeliverAbilityMessage("__ab_act", {{"k", "p1"}, {"a", "fireball"}, {"aim", aim}, {"p", 1}}, 2);
    // ASSERT stops here on a wrong size, because the next line reads the first element.
    ASSERT_EQ(g.transport.queue.size(), 1u);
    EXPECT_EQ(g.transport.queue[0].value.value("why", ""), "not yours");
    g.transport.queue.clear();
    // 'tap' has no cost or cooldown and may run many times at once, so the rate limit is the only
    // thing that can refuse it.
    ASSERT_EQ(g.host->Run("abilities.define('tap', {multi = true}) other:give_ability('tap')"), "");
    int refused = 0;
    // No tick falls between the requests, so they all belong to the same second: 30 are accepted
    // and the last 10 refused.
    for (int i = 1; i <= 40; ++i) {
        g.host->scripts.DeliverAbilityMessage("__ab_act", {{"k", "p2"}, {"a", "tap"}, {"aim", aim}, {"p", i}}, 2);
    }
    // The comparison adds 0 or 1. Answers without a reason, such as the accepted ones, fall back
    // to an empty text and add nothing.
    for (const Message& m : g.transport.queue) refused += m.value.value("why", "") == "too many";
    EXPECT_EQ(refused, 10);
    g.transport.queue.clear();
    // The allowance follows the game time given to the tick and not the real clock, so one step of
    // 1.0 s opens a new second.
    kx::TickAbilities(g.host->L(), 1.0f);
    g.host->scripts.DeliverAbilityMessage("__ab_act", {{"k", "p2"}, {"a", "tap"}, {"aim", aim}, {"p", 41}}, 2);
    ASSERT_FALSE(g.transport.queue.empty());
    EXPECT_EQ(g.transport.queue.back().value.value("ok", false), true) << "a new second, a new allowance";
}
