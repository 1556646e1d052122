// The net and persist tables: hosting, joining and the lobby, the network's settings, shared
// state and ownership, one-off report datagrams, and the server's kept players and world.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>
#include <nlohmann/json.hpp>

#include "base/Axes.h"
#include "base/Files.h"
#include "base/Log.h"
#include "net/Network.h"
#include "scene/Persistence.h"
#include "scene/Utf8Path.h"
#include "script/ApiSurface.h"
#include "script/BindingHelpers.h"
#include "script/ScriptConversions.h"
#include "script/ScriptJson.h"
#include "script/ScriptTexts.h"

namespace kx {

namespace {

namespace fs = std::filesystem;

constexpr int32_t kDefaultGamePort = Network::kDefaultPort;
constexpr int32_t kDefaultMaxPlayers = 8;
// AdmitReport counts against this limit and also prints it in its warning, so the message follows
// a change here.
constexpr int32_t kReportsPerSecond = 10;

// Compares in Lua's wider integer type, before a cast could lose bits: 2147483648 is refused here
// and would otherwise wrap to a negative number.
bool FitsInt32(lua_Integer value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

// An optional integer: a Lua integer that fits 32 bits, else the default.
int32_t OptInt32(lua_State* L, int index, int32_t fallback) {
    // lua_isinteger looks at the value's subtype and doesn't convert, so the float 8.0 and the
    // string "8" both give the fallback, as does an argument left out.
    if (!lua_isinteger(L, index)) return fallback;
    const lua_Integer value = lua_tointeger(L, index);
    return FitsInt32(value) ? static_cast<int32_t>(value) : fallback;
}

// Tells "not given or not usable" apart from a real number, which OptInt32 can't do. The settings
// below need that difference to decide between setting and just reading.
std::optional<int32_t> TestInt32(lua_State* L, int index) {
    if (!lua_isinteger(L, index)) return std::nullopt;
    const lua_Integer value = lua_tointeger(L, index);
    if (!FitsInt32(value)) return std::nullopt;
    return static_cast<int32_t>(value);
}

// A required integer: anything but a Lua integer that fits 32 bits is the argument error.
int32_t CheckInt32(lua_State* L, int index) {
    const std::optional<int32_t> value = TestInt32(L, index);
    // RaiseArgument has to leave by a Lua error and not return, since the next line reads the
    // optional without another test.
    if (!value) lua::RaiseArgument(L, index, "number", texts::kNotInteger);
    return *value;
}

// An optional number that counts only when it is finite as a 32-bit float.
std::optional<float> OptFinite(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TNUMBER) return std::nullopt;
    // The finite test follows the narrowing on purpose: 1e39 is finite as a double but beyond the
    // range of a float, so it counts as not given.
    const float value = lua::NarrowToFloat(lua_tonumber(L, index));
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

// Raises the argument error for a value that isn't an entity. Callers that need a living one ask
// EntityAlive themselves, as NetPredicted does.
entt::entity CheckEntity(lua_State* L, int index) {
    entt::entity e = entt::null;
    if (!ScriptSystem::Impl::ToEntity(L, index, e)) lua::RaiseArgument(L, index, kEntityType, texts::kNotUserdataOfType);
    return e;
}

// Looks at the type first, so a number isn't taken for a string as Lua's own conversion would do.
// The result is a copy, and so doesn't depend on the Lua string staying alive.
std::optional<std::string> OptString(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TSTRING) return std::nullopt;
    return std::string(lua::CheckString(L, index));
}


// Null when there is no context or the context has no network. The net functions test for it and
// answer a neutral value such as false, 0 or an empty table, so scripts run the same in a game
// without a network.
Network* NetOf(ScriptSystem::Impl& host) { return host.context ? host.context->network : nullptr; }
Persistence* StoreOf(ScriptSystem::Impl& host) { return host.context ? host.context->persistence : nullptr; }

// Counts from an arbitrary start, so just the difference of two readings means something. The
// steady clock doesn't jump when the system's time is set, which could otherwise stretch or cut a
// report window.
double SteadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Whether one more report may go out this second; the first refused one of a level warns.
bool AdmitReport(ScriptSystem::Impl& host) {
    const double now = SteadySeconds();
    // A window opens with the first report that comes a second or more after the last window
    // opened; a negative report_second means none has opened yet. With a window opened at 5.0, ten
    // reports pass, an eleventh at 5.9 is refused and one at 6.0 opens the next window. Ten late
    // in one window and ten early in the next can thus lie close together.
    if (host.report_second < 0.0 || now - host.report_second >= 1.0) {
        host.report_second = now;
        host.reports_in_second = 0;
    }
    if (host.reports_in_second < kReportsPerSecond) {
        ++host.reports_in_second;
        return true;
    }
    // The flag isn't cleared here, so a script that reports in each frame doesn't fill the log
    // with the same line.
    if (!host.report_warned) {
        host.report_warned = true;
        Log(LogLevel::Warn, "net.report: more than %d reports a second; the rest of each second aren't sent",
            kReportsPerSecond);
    }
    return false;
}

// The found games as game tables, those whose info's "game" differs from the filter left out.
void PushGameTables(lua_State* L, const std::vector<Network::FoundGame>& games,
                    const std::optional<std::string>& filter, bool online) {
    // Leaves exactly one table on the stack, empty when no game matches, with the kept games
    // numbered from 1 without gaps.
    lua_newtable(L);
    lua_Integer n = 0;
    for (const Network::FoundGame& game : games) {
        if (filter) {
            // The info comes from other machines and may have any shape, so the kind of the value
            // and of its "game" entry are both tested before use. A missing or non-string entry
            // counts as an empty name.
            const auto named = game.info.is_object() ? game.info.find("game") : game.info.end();
            const std::string name = named != game.info.end() && named->is_string() ? named->get<std::string>() : "";
            if (name != *filter) continue;
        }
        lua_createtable(L, 0, 7);
        SetStringField(L, "address", game.address);
        SetIntegerField(L, "port", game.port);
        SetStringField(L, "host", game.host);
        SetIntegerField(L, "players", game.players);
        SetIntegerField(L, "max", game.max);
        // Info that isn't an object becomes an empty table, so a script can index game.info
        // without testing it first.
        JsonToLua(L, game.info.is_object() ? game.info : nlohmann::json::object());
        lua_setfield(L, -2, "info");
        SetBoolField(L, "online", online);
        lua_rawseti(L, -2, ++n);
    }
}

} // namespace

namespace api {

// ---- hosting, joining, the lobby

int NetHost(lua_State* L, ScriptSystem::Impl& host) {
    // Starts a game and answers whether that worked. An unusable port or player count falls back
    // to its default and raises no error.
    const int32_t port = OptInt32(L, 1, kDefaultGamePort);
    const int32_t players = OptInt32(L, 2, kDefaultMaxPlayers);
    Network* net = NetOf(host);
    const bool hosting = net && net->Host(port, players);
    // The info is set after Host has succeeded, so a failed attempt advertises nothing. The title
    // goes under "game", the key that PushGameTables compares with a script's filter.
    if (hosting) net->SetAdvertisedInfo({{"game", host.context->title}}, true);
    lua_pushboolean(L, hosting);
    return 1;
}

int NetJoin(lua_State* L, ScriptSystem::Impl& host) {
    // The address is copied out of Lua before the network is looked up, so the argument is checked
    // the same way whether or not there is a network.
    const std::string address(lua::CheckString(L, 1));
    const int32_t port = OptInt32(L, 2, kDefaultGamePort);
    Network* net = NetOf(host);
    lua_pushboolean(L, net && net->Join(address, port));
    return 1;
}

int NetLeave(lua_State*, ScriptSystem::Impl& host) {
    if (Network* net = NetOf(host)) net->Disconnect();
    return 0;
}

// A missing network reads as false, here and in the three state queries that follow.
int NetActive(lua_State* L, ScriptSystem::Impl& host) {
    const Network* net = NetOf(host);
    lua_pushboolean(L, net && net->IsActive());
    return 1;
}

int NetIsHost(lua_State* L, ScriptSystem::Impl& host) {
    const Network* net = NetOf(host);
    lua_pushboolean(L, net && net->IsHost());
    return 1;
}

int NetIsClient(lua_State* L, ScriptSystem::Impl& host) {
    const Network* net = NetOf(host);
    lua_pushboolean(L, net && net->IsClient());
    return 1;
}

int NetConnected(lua_State* L, ScriptSystem::Impl& host) {
    const Network* net = NetOf(host);
    lua_pushboolean(L, net && net->IsConnected());
    return 1;
}

// Answers 0 when there is no network.
int NetId(lua_State* L, ScriptSystem::Impl& host) {
    const Network* net = NetOf(host);
    lua_pushinteger(L, net ? net->LocalId() : 0);
    return 1;
}

int NetDedicated(lua_State* L, ScriptSystem::Impl& host) {
    lua_pushboolean(L, host.context->dedicated);
    return 1;
}

int NetBot(lua_State* L, ScriptSystem::Impl& host) {
    lua_pushboolean(L, host.context->bot);
    return 1;
}

// Sets and reads in one call: the address is changed first, so the answer is the one in force
// afterwards. An argument that isn't a string leaves the lobby as it was.
int NetLobby(lua_State* L, ScriptSystem::Impl& host) {
    const std::optional<std::string> address = OptString(L, 1);
    Network* net = NetOf(host);
    if (!net) {
        lua_pushliteral(L, "");
        return 1;
    }
    if (address) net->SetLobby(*address);
    PushText(L, net->LobbyAddress());
    return 1;
}

int NetListOnline(lua_State* L, ScriptSystem::Impl& host) {
    // Called without an argument it turns the listing on; a script has to pass false to turn it
    // off.
    const bool on = lua::OptBoolean(L, 1, true);
    if (Network* net = NetOf(host)) net->SetListOnline(on);
    return 0;
}

int NetOnlineGames(lua_State* L, ScriptSystem::Impl& host) {
    const std::optional<std::string> filter = OptString(L, 1);
    Network* net = NetOf(host);
    // The filter is applied here and not by the network, which hands over its whole list.
    PushGameTables(L, net ? net->OnlineGames() : std::vector<Network::FoundGame>{}, filter, true);
    return 1;
}

int NetLanGames(lua_State* L, ScriptSystem::Impl& host) {
    const std::optional<std::string> filter = OptString(L, 1);
    Network* net = NetOf(host);
    // The filter is used twice: LanGames receives it, as an empty string when none was given, and
    // PushGameTables then drops whatever came back under another name.
    PushGameTables(L, net ? net->LanGames(filter.value_or("")) : std::vector<Network::FoundGame>{}, filter, false);
    return 1;
}

// Takes three kinds of argument: false stops the advertising, a table of fields becomes the info,
// and anything else, nil included, advertises with the title alone.
int NetAdvertise(lua_State* L, ScriptSystem::Impl& host) {
    Network* net = NetOf(host);
    if (!net) return 0;
    // The type is tested as well as the value because lua_toboolean also gives false for nil, and
    // a call without an argument must advertise and not stop.
    if (lua_isboolean(L, 1) && !lua_toboolean(L, 1)) {
        net->Advertise(nlohmann::json::object(), false);
        return 0;
    }
    nlohmann::json info = LuaToJson(L, 1);
    // A value that doesn't convert to a JSON object, such as a number, is replaced, since the
    // "game" key below needs an object to go into. A "game" the script set itself is kept.
    if (!info.is_object()) info = nlohmann::json::object();
    if (!info.contains("game")) info["game"] = host.context->title;
    net->Advertise(info, true);
    return 0;
}

int NetOnlineStatus(lua_State* L, ScriptSystem::Impl& host) {
    const Network* net = NetOf(host);
    // Without a network the fields come from a default OnlineStatus, so the script gets the same
    // four keys in either case.
    const OnlineStatus status = net ? net->Status() : OnlineStatus{};
    lua_createtable(L, 0, 4);
    SetStringField(L, "state", status.state);
    SetStringField(L, "id", status.id);
    SetStringField(L, "address", status.address);
    SetBoolField(L, "relayed", status.relayed);
    return 1;
}

// Reads the current look when called without a string. With one it sends the look and its clips,
// then answers what the network holds after that.
int NetLook(lua_State* L, ScriptSystem::Impl& host) {
    const std::optional<std::string> look = OptString(L, 1);
    Network* net = NetOf(host);
    if (!net) {
        lua_pushliteral(L, "");
        return 1;
    }
    if (look) {
        // The second argument is read as clips when the look isn't empty and the argument is a
        // table or userdata. In the other cases an empty ClipSet goes out with the look, so clips
        // from an earlier call aren't carried over by this function.
        const bool clips_given = !look->empty() && (lua_istable(L, 2) || lua_type(L, 2) == LUA_TUSERDATA);
        const ClipSet clips = clips_given ? ScriptSystem::Impl::ReadClipSet(L, 2, "net.look") : ClipSet{};
        net->SendHello(*look, BodyClipMap{clips.clips, clips.speeds, clips.sprint_from, clips.scale});
    }
    PushText(L, net->Look());
    return 1;
}

// net.report(host, port, value): one datagram of the value's compact JSON. A mod may not send
// (its scripts could carry the player's files off the machine).
int NetReport(lua_State* L, ScriptSystem::Impl& host) {
    // The host name and port are checked before the network is looked up, so a wrong port raises
    // the same error in a game without a network.
    const std::string to(lua::CheckString(L, 1));
    const int32_t port = CheckInt32(L, 2);
    Network* net = NetOf(host);
    if (!net) {
        lua_pushboolean(L, 0);
        return 1;
    }
    if (!host.RunningMod().empty()) {
        host.ReportError("net.report", "a mod can't send reports");
        lua_pushboolean(L, 0);
        return 1;
    }
    std::string text;
    // LuaToCompactJson writes the text directly. When it declines the value, the general
    // conversion through a JSON tree takes over, whose dump without an indent is compact too.
    if (!LuaToCompactJson(L, 3, text)) text = LuaToJson(L, 3).dump();
    // The order of the tests matters. The size comes first, so a report that is too big doesn't
    // use up one of the second's ten. Admission comes before the send, so a report that then fails
    // to go out has still been counted.
    const bool sent = text.size() <= Network::kMaxDatagramBytes && AdmitReport(host) && net->SendDatagram(to, port, text);
    lua_pushboolean(L, sent);
    return 1;
}

// A finite number sets the radius; anything else just reads it. The answer is read back from the
// network and so shows what it kept.
int NetPredict(lua_State* L, ScriptSystem::Impl& host) {
    const std::optional<float> radius = OptFinite(L, 1);
    Network* net = NetOf(host);
    if (net && radius) net->SetPredictionRadius(*radius);
    lua_pushnumber(L, net ? net->PredictionRadius() : 0.0f);
    return 1;
}

int NetPredicted(lua_State* L, ScriptSystem::Impl& host) {
    const entt::entity e = CheckEntity(L, 1);
    const Network* net = NetOf(host);
    // The network tracks prediction by object and not by entity, hence the step through ObjectOf.
    // Liveness is tested first, so a dead entity gives false without being looked up.
    lua_pushboolean(L, net && host.EntityAlive(e) && net->IsPredicted(net->ObjectOf(e)));
    return 1;
}

// net.place(id, point, [heading]): only a connected host places, at the engine point and the
// engine yaw -90 - heading.
int NetPlace(lua_State* L, ScriptSystem::Impl& host) {
    const int32_t id = CheckInt32(L, 1);
    // The pointer leads into the Lua value itself and stays good because the argument remains on
    // the stack for the whole call.
    const glm::vec3* point = TestVec3(L, 2);
    if (!point) lua::RaiseArgument(L, 2, kVec3Type, texts::kNotUserdataOfType);
    const std::optional<float> heading = OptFinite(L, 3);
    Network* net = NetOf(host);
    const bool finite = std::isfinite(point->x) && std::isfinite(point->y) && std::isfinite(point->z);
    // A wrong type raises an error above, while a call that can't be carried out now, on a client
    // or with a NaN in the point, just answers false.
    if (!net || !finite || !net->IsHost() || !net->IsConnected()) {
        lua_pushboolean(L, 0);
        return 1;
    }
    std::optional<float> yaw;
    // Heading 0 gives yaw -90 and heading 90 gives -180. Without a heading the optional stays
    // empty, which tells Place that no direction was asked for. PushPlayer applies the same
    // formula the other way.
    if (heading) yaw = -90.0f - *heading;
    net->Place(id, ZUpToYUp(*point), yaw);
    lua_pushboolean(L, 1);
    return 1;
}

// ---- settings

int NetMaxPlayers(lua_State* L, ScriptSystem::Impl& host) {
    const Network* net = NetOf(host);
    lua_pushinteger(L, net ? net->MaxPlayers() : 0);
    return 1;
}

// The limit is changed if a 32-bit integer is given, and the answer is read back afterwards. A
// float such as 1000.5 changes nothing.
int NetBudget(lua_State* L, ScriptSystem::Impl& host) {
    const std::optional<int32_t> bytes = TestInt32(L, 1);
    Network* net = NetOf(host);
    if (net && bytes) net->SetSendBudget(*bytes);
    lua_pushinteger(L, net ? net->SendBudget() : 0);
    return 1;
}

// Follows the same pattern as NetBudget with a float: NaN and infinity count as not given and
// leave the distance alone.
int NetRelevancy(lua_State* L, ScriptSystem::Impl& host) {
    const std::optional<float> distance = OptFinite(L, 1);
    Network* net = NetOf(host);
    if (net && distance) net->SetRelevancy(*distance);
    lua_pushnumber(L, net ? net->Relevancy() : 0.0f);
    return 1;
}

// net.max_speed(player, [speed]): a player id that isn't an integer stands for the default (0).
int NetMaxSpeed(lua_State* L, ScriptSystem::Impl& host) {
    const int32_t player = TestInt32(L, 1).value_or(0);
    const std::optional<float> speed = OptFinite(L, 2);
    Network* net = NetOf(host);
    if (!net) {
        lua_pushnumber(L, 0.0);
        return 1;
    }
    // Setting comes before reading, so the answer already reflects the new speed. A speed that
    // isn't finite makes the call a plain query.
    if (speed) net->SetMaxSpeed(player, *speed);
    lua_pushnumber(L, net->MaxSpeed(player));
    return 1;
}

// ---- players, state, objects

namespace {

// A hand's look rotation: -Z along its forward, X along up x -forward.
glm::quat HandRotation(const NetHandPose& hand) {
    // Builds a right-handed frame from the two directions. With forward (0, 0, -1) and up (0, 1,
    // 0), back is (0, 0, 1), x comes out as (1, 0, 0) and y as (0, 1, 0), which is the identity
    // rotation. The forward vector must not be zero, since it is normalized without a test.
    const glm::vec3 back = -glm::normalize(hand.forward);
    glm::vec3 x = glm::cross(hand.up, back);
    // An up that is parallel to forward gives a cross product of nearly zero length, and
    // normalizing that would divide by zero, so a fixed axis stands in.
    if (glm::length(x) < 1e-6f) x = glm::vec3(1.0f, 0.0f, 0.0f);
    x = glm::normalize(x);
    // y is computed afresh and hand.up isn't used for it, because up need not be at right angles
    // to forward and the matrix needs perpendicular columns to be a rotation.
    const glm::vec3 y = glm::cross(back, x);
    return glm::normalize(glm::quat_cast(glm::mat3(x, y, back)));
}

// Leaves the hand's table on the stack for the caller to store. Each value is pushed and then set
// at -2, because the table lies one below the top at that moment.
void PushHand(lua_State* L, const NetHandPose& hand) {
    lua_createtable(L, 0, 4);
    PushVec3(L, ToScriptAxes(hand.position));
    lua_setfield(L, -2, "position");
    PushVec3(L, ToScriptAxes(hand.forward));
    lua_setfield(L, -2, "forward");
    PushVec3(L, ToScriptAxes(hand.up));
    lua_setfield(L, -2, "up");
    PushVec3(L, EulerDegreesFromRotation(HandRotation(hand)));
    lua_setfield(L, -2, "rotation");
}

void PushPlayer(lua_State* L, const NetPlayer& p, entt::entity own_entity) {
    lua_createtable(L, 0, 11);
    SetIntegerField(L, "id", p.id);
    PushVec3(L, ToScriptAxes(p.position));
    lua_setfield(L, -2, "position");
    // A player without an avatar is the local one: no body stands for it here, so the entity field
    // gets the game's own player entity. If that is null as well, the nil leaves the field unset.
    const bool mine = p.avatar == entt::null;
    const entt::entity e = mine ? own_entity : p.avatar;
    if (e != entt::null)
        ScriptSystem::Impl::EntityObject(L, e);
    else
        lua_pushnil(L);
    lua_setfield(L, -2, "entity");
    SetBoolField(L, "is_me", mine);
    SetStringField(L, "name", p.name);
    SetBoolField(L, "crouching", p.crouching);
    SetStringField(L, "look", p.look);
    // Turns the engine's yaw back into a script heading. The formula is its own inverse: heading
    // 30 goes out through NetPlace as yaw -120, and -90 - (-120) reads as 30 again.
    SetNumberField(L, "yaw", -90.0 - p.yaw);
    SetNumberField(L, "pitch", p.pitch);
    SetBoolField(L, "flashlight", p.flashlight);
    // A player without tracked hands has no "hands" key at all. The player's table is already on
    // top of the stack here, so the early return leaves the same stack as the full path.
    if (!p.hands_present) return;
    lua_createtable(L, 0, 2);
    static const char* const kSides[2] = {"left", "right"};
    for (int h = 0; h < 2; ++h) {
        // A hand that isn't present is left out, so the hands table may hold one side or neither.
        // Index 0 is the left hand and 1 the right.
        if (!p.hands[h].present) continue;
        PushHand(L, p.hands[h]);
        lua_setfield(L, -2, kSides[h]);
    }
    lua_setfield(L, -2, "hands");
}

} // namespace

int NetPlayers(lua_State* L, ScriptSystem::Impl& host) {
    const Network* net = NetOf(host);
    // The list is held by value, so the loop below works on a fixed set of players.
    const std::vector<NetPlayer> players = net ? net->Players() : std::vector<NetPlayer>{};
    lua_createtable(L, static_cast<int>(players.size()), 0);
    const entt::entity own = host.context ? host.context->player_entity : entt::entity{entt::null};
    for (size_t i = 0; i < players.size(); ++i) {
        PushPlayer(L, players[i], own);
        // The index is the place in the list and not the player's id; scripts that address a
        // player need the id field.
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}


int NetSetName(lua_State* L, ScriptSystem::Impl& host) {
    const std::string name(lua::CheckString(L, 1));
    if (Network* net = NetOf(host)) net->SetPlayerName(name);
    return 0;
}

int NetName(lua_State* L, ScriptSystem::Impl& host) {
    const Network* net = NetOf(host);
    if (net)
        PushText(L, net->PlayerName());
    else
        lua_pushliteral(L, "");
    return 1;
}

// net.uid([id]): a player's identity; a mod gets "" (it would be a way to tell players apart
// off the machine).
int NetUid(lua_State* L, ScriptSystem::Impl& host) {
    const Network* net = NetOf(host);
    if (!net || !host.RunningMod().empty()) {
        lua_pushliteral(L, "");
        return 1;
    }
    // Anything but a 32-bit integer, including no argument, asks for the local player's own
    // identity.
    PushText(L, net->PlayerUid(TestInt32(L, 1).value_or(net->LocalId())));
    return 1;
}

// net.set(key, value): the whole value is converted before anything is stored.
int NetSet(lua_State* L, ScriptSystem::Impl& host) {
    const std::string key(lua::CheckString(L, 1));
    Network* net = NetOf(host);
    if (!net) return 0;
    // The value becomes a JSON tree of its own, so later changes to the Lua table don't reach the
    // shared state; a script has to call net.set again.
    const nlohmann::json value = LuaToJson(L, 2);
    net->SetState(key, value);
    return 0;
}

// net.send(name, value, to or options, options): a whole number names the player, a table
// gives the options (`unreliable`), anything else sends to everybody. False when offline or when
// the message is too big to go at all.
int NetSend(lua_State* L, ScriptSystem::Impl& host) {
    const std::string name(lua::CheckString(L, 1));
    // 0 stands for everybody and stays in place unless the third argument names a player.
    int32_t to = 0;
    int options = lua_istable(L, 4) ? 4 : 0;
    // An integer that doesn't fit 32 bits raises an error in CheckInt32. Falling through would
    // send a message meant for one player to everybody.
    if (lua_isinteger(L, 3))
        to = CheckInt32(L, 3);
    else if (lua_istable(L, 3))
        options = 3;
    bool unreliable = false;
    if (options != 0) {
        // The field is read by truth value, so a missing key means reliable. The pop keeps the
        // stack balanced, as getfield leaves its result on it even when that is nil.
        lua_getfield(L, options, "unreliable");
        unreliable = lua_toboolean(L, -1) != 0;
        lua_pop(L, 1);
    }
    Network* net = NetOf(host);
    if (!net) {
        lua_pushboolean(L, 0);
        return 1;
    }
    const nlohmann::json value = LuaToJson(L, 2);
    // The size is taken from the name and value together, before anything is queued. The log
    // rounds up to whole KiB, so 262145 bytes shows as 257 and not as a puzzling 256.
    if (const size_t bytes = Network::MessageBytes(name, value); bytes > Network::kLargestMessage) {
        Log(LogLevel::Warn, "net.send: the message is %zu KiB; at most 256 KiB go in one message", (bytes + 1023) / 1024);
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_pushboolean(L, net->Send(name, value, to, unreliable) ? 1 : 0);
    return 1;
}

// net.get(key, default): the shared value, or the default while the state has no such key.
int NetGet(lua_State* L, ScriptSystem::Impl& host) {
    const std::string key(lua::CheckString(L, 1));
    const Network* net = NetOf(host);
    const nlohmann::json value = net ? net->State(key) : nlohmann::json();
    // A key that is missing and one that holds null look the same here, and both give the default.
    // A stored false isn't null and comes back as false.
    if (!value.is_null())
        JsonToLua(L, value);
    else if (lua_isnone(L, 2))
        lua_pushnil(L);
    else
        lua_pushvalue(L, 2);
    return 1;
}

int NetObject(lua_State* L, ScriptSystem::Impl& host) {
    const int32_t id = CheckInt32(L, 1);
    const Network* net = NetOf(host);
    const entt::entity e = net ? net->EntityOf(static_cast<uint32_t>(id)) : entt::entity{entt::null};
    // The network may still know an id whose entity is gone, so liveness is tested as well and the
    // script gets nil and not a dead entity.
    if (e == entt::null || !host.EntityAlive(e))
        lua_pushnil(L);
    else
        ScriptSystem::Impl::EntityObject(L, e);
    return 1;
}

int NetGive(lua_State* L, ScriptSystem::Impl& host) {
    // Both arguments are checked before the network is looked up, so a wrong call raises its error
    // in a game without a network too.
    const entt::entity e = CheckEntity(L, 1);
    const int32_t player = CheckInt32(L, 2);
    if (Network* net = NetOf(host)) net->Give(e, player);
    return 0;
}

int NetOwner(lua_State* L, ScriptSystem::Impl& host) {
    const entt::entity e = CheckEntity(L, 1);
    const Network* net = NetOf(host);
    // Without a network the owner reads as 1, and NetMine then answers true, so code that acts on
    // its own objects also works in a game played alone.
    lua_pushinteger(L, net ? net->OwnerOf(e) : 1);
    return 1;
}

int NetMine(lua_State* L, ScriptSystem::Impl& host) {
    const entt::entity e = CheckEntity(L, 1);
    const Network* net = NetOf(host);
    lua_pushboolean(L, !net || net->IsMine(e));
    return 1;
}

int NetTime(lua_State* L, ScriptSystem::Impl& host) {
    const Network* net = NetOf(host);
    lua_pushnumber(L, net ? net->Time() : 0.0);
    return 1;
}

int NetViewDelay(lua_State* L, ScriptSystem::Impl& host) {
    const Network* net = NetOf(host);
    lua_pushnumber(L, net ? net->ViewDelay() : 0.0);
    return 1;
}

int NetPing(lua_State* L, ScriptSystem::Impl& host) {
    const Network* net = NetOf(host);
    // A negative time means there is no measurement, and a missing network uses -1 to the same
    // effect. The script gets nil for these and milliseconds otherwise: 0.045 seconds reads as 45.
    const double seconds = net ? net->Ping(PingArgument(L, 1).value_or(0)) : -1.0;
    if (seconds < 0.0) lua_pushnil(L);
    else lua_pushnumber(L, seconds * 1000.0);
    return 1;
}

// Accepts floats, unlike TestInt32, and rounds them with halves away from zero: 2.4 gives 2 and
// 2.5 gives 3. The range is tested before the cast because converting a double that doesn't fit to
// an integer is undefined.
std::optional<int32_t> PingArgument(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TNUMBER) return std::nullopt;
    const double value = std::round(lua_tonumber(L, index));
    if (!std::isfinite(value) || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(value);
}

// Drops the handlers of a name and answers how many; a function index of 0 drops them whatever
// their function. Otherwise the index must be a positive one, because the comparison pushes a
// value and a negative index would then point elsewhere. The handlers that remain keep their
// order.
size_t RemoveNetHandlers(lua_State* L, std::vector<NetHandler>& handlers, std::string_view name, int function) {
    const auto removed = std::remove_if(handlers.begin(), handlers.end(), [&](const NetHandler& h) {
        if (h.kind != name) return false;
        if (function == 0) return true;
        h.handler.function.Push(L);
        // Raw equality compares identity: two closures made from the same source text are
        // different functions, so a script must keep the one it registered to remove it alone.
        const bool same = lua_rawequal(L, -1, function) != 0;
        lua_pop(L, 1);
        return same;
    });
    // The count is taken before the erase, which invalidates the iterator it is computed from.
    const size_t count = static_cast<size_t>(handlers.end() - removed);
    handlers.erase(removed, handlers.end());
    return count;
}

// net.on(name, fn): keeps the handler under the name (an event's or a message's) and answers its
// id; the network's events reach it through the script host's dispatch.
int NetOn(lua_State* L, ScriptSystem::Impl& host) {
    const std::string name(lua::CheckString(L, 1));
    if (!lua::IsCallable(L, 2)) lua::RaiseArgument(L, 2, "function", texts::kNotCallable);
    // Ids count up and removing a handler doesn't give its number back. Registering the same
    // function twice makes two entries with two ids, and removing by function drops both.
    const uint32_t id = host.next_net_handler_id++;
    host.net_handlers.push_back({id, name, host.MakeCallback(L, 2)});
    lua_pushinteger(L, static_cast<lua_Integer>(id));
    return 1;
}

// net.off(name, [fn]): drops the name's handlers (only those of fn when it is given); the number
// dropped is the answer.
int NetOff(lua_State* L, ScriptSystem::Impl& host) {
    // A second argument that can't be called is treated as not given, so the name's handlers all
    // go. A name that isn't a string drops nothing and answers 0.
    const int function = lua::IsCallable(L, 2) ? 2 : 0;
    size_t removed = 0;
    if (lua_type(L, 1) == LUA_TSTRING) removed = RemoveNetHandlers(L, host.net_handlers, lua::CheckString(L, 1), function);
    lua_pushinteger(L, static_cast<lua_Integer>(removed));
    return 1;
}

// ---- persist

int PersistOn(lua_State* L, ScriptSystem::Impl& host) {
    const Persistence* store = StoreOf(host);
    lua_pushboolean(L, store && store->on);
    return 1;
}

// persist.enable(folder): a relative folder lies in the user folder and may not leave it; a mod
// may not choose where the server writes.
int PersistEnable(lua_State* L, ScriptSystem::Impl& host) {
    const std::string given(lua::CheckString(L, 1));
    Persistence* store = StoreOf(host);
    if (!store) return 0;
    // The refusal comes before the folder is looked at, so a mod's call leaves the store and the
    // disk untouched.
    if (!host.RunningMod().empty()) {
        host.ReportError("persist.enable", "a mod can't choose where the server keeps its players and world");
        return 0;
    }
    if (given.empty()) {
        store->SetFolder("");
        return 0;
    }
    fs::path folder = PathFromUtf8(given);
    if (folder.is_relative()) {
        // The path is normalized before the test, since a ".." may hide in the middle: "a/../../b"
        // becomes "../b" and is refused, while "a/../b" becomes "b" and passes. After normalizing,
        // a path that climbs out has its ".." in front, so looking at the first part is enough.
        // This works on the text and doesn't touch the disk.
        const fs::path inside = folder.lexically_normal();
        if (inside.empty() || *inside.begin() == "..") {
            Log(LogLevel::Warn, "persist.enable: %s is outside the user folder; persistence stays as it was", given.c_str());
            return 0;
        }
        const fs::path user = UserFolderOf(*host.context);
        if (user.empty()) {
            Log(LogLevel::Warn, "persist.enable: there is no user folder for %s; persistence stays as it was", given.c_str());
            return 0;
        }
        folder = user / inside;
    }
    std::error_code ec;
    // With an error code the call doesn't throw. Its result isn't used because it is also false
    // for a folder that already exists; the is_directory test below decides, and it also catches a
    // plain file of that name.
    fs::create_directories(folder, ec);
    if (!fs::is_directory(folder, ec)) {
        Log(LogLevel::Warn, "persist.enable: can't make the folder %s; persistence stays as it was", PathToUtf8(folder).c_str());
        return 0;
    }
    // Trailing slashes survive the normalizing and are cut, so "saves/" and "saves" give the store
    // the same text. The size test keeps a bare "/" from becoming empty.
    std::string text = PathToUtf8(folder.lexically_normal());
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    store->SetFolder(text);
    return 0;
}

int PersistDir(lua_State* L, ScriptSystem::Impl& host) {
    const Persistence* store = StoreOf(host);
    if (store)
        PushText(L, store->folder);
    else
        lua_pushliteral(L, "");
    return 1;
}

int PersistPlayer(lua_State* L, ScriptSystem::Impl& host) {
    const int32_t id = CheckInt32(L, 1);
    const Persistence* store = StoreOf(host);
    if (!store) {
        lua_pushnil(L);
        return 1;
    }
    // The script gets a Lua copy of the data; changes to it are kept only once they are handed
    // back through PersistSetPlayer.
    JsonToLua(L, store->PlayerData(id));
    return 1;
}

int PersistSetPlayer(lua_State* L, ScriptSystem::Impl& host) {
    const int32_t id = CheckInt32(L, 1);
    Persistence* store = StoreOf(host);
    if (!store) return 0;
    // The value is converted in full before the store is touched, and it is handed over whole, so
    // a script that wants to change one field passes the other fields along too.
    const nlohmann::json data = LuaToJson(L, 2);
    store->SetPlayerData(id, data);
    return 0;
}

int PersistWorld(lua_State* L, ScriptSystem::Impl& host) {
    const Persistence* store = StoreOf(host);
    // Besides a missing store, persistence that is switched off also gives nil, even if a world
    // was set in the meantime.
    if (!store || !store->on) {
        lua_pushnil(L);
        return 1;
    }
    JsonToLua(L, store->world);
    return 1;
}

int PersistSetWorld(lua_State* L, ScriptSystem::Impl& host) {
    Persistence* store = StoreOf(host);
    if (!store) return 0;
    nlohmann::json world = LuaToJson(L, 1);
    // Replaces the previous world as a whole and merges nothing. This changes the copy in memory;
    // PersistSave asks for the writing.
    store->world = std::move(world);
    return 0;
}

int PersistSave(lua_State*, ScriptSystem::Impl& host) {
    // Just raises a flag, so nothing has been written when the call returns. Several requests
    // before the flag is handled count as one.
    if (Persistence* store = StoreOf(host)) store->save_requested = true;
    return 0;
}

// Both counters read 0 without a store, so the table has the same two keys in either case.
int PersistInfo(lua_State* L, ScriptSystem::Impl& host) {
    const Persistence* store = StoreOf(host);
    lua_createtable(L, 0, 2);
    SetIntegerField(L, "saves", store ? static_cast<long long>(store->saves) : 0);
    SetIntegerField(L, "restores", store ? static_cast<long long>(store->restores) : 0);
    return 1;
}

} // namespace api

} // namespace kx
