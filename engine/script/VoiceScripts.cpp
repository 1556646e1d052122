// The `voice` table: the scripts' hold on voice chat. The functions keep nothing; each reaches
// the run's voice chat through the game context and answers with a fixed value when the game has
// none. A required argument of the wrong type (a player id that is not a Lua integer included)
// is the binding layer's argument error; an optional one of another type counts as absent.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include <lauxlib.h>
#include <lua.h>

#include "audio/VoiceChat.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/LuaBinding.h"
#include "script/SubsystemBindings.h"

namespace kx {

namespace {

// Gives scripts control of voice chat, with most functions serving as both setter and getter: an
// argument of the right type is applied first, then the current value is read back from the voice
// chat, so the answer shows what it kept. Each closure carries the GameContext pointer as its only
// upvalue and asks it for the voice chat on every call, so one that appears or goes away later is
// noticed. The pointer is null when the game has none, and each caller tests it.
VoiceChat* Voice(lua_State* L) {
    return static_cast<GameContext*>(lua_touserdata(L, lua_upvalueindex(1)))->voice;
}

// Clamps, because a plain cast would wrap into another id: 3000000000 becomes 2147483647 and not a
// negative number.
std::int32_t ToPlayerId(lua_Integer id) {
    return static_cast<std::int32_t>(std::clamp<lua_Integer>(id, std::numeric_limits<std::int32_t>::min(),
                                                             std::numeric_limits<std::int32_t>::max()));
}

std::int32_t RequiredPlayer(lua_State* L, int index) { return ToPlayerId(lua::CheckInteger(L, index, false)); }

// An optional player: a Lua integer, else the local player (0).
std::int32_t OptionalPlayer(lua_State* L, int index) {
    // Tests the Lua subtype, so the float 2.0 and the string "2" both mean the local player, while
    // 2 means player 2.
    return lua_isinteger(L, index) ? ToPlayerId(lua_tointeger(L, index)) : 0;
}

// A boolean argument that is true when absent or of another type.
bool OnUnlessFalse(lua_State* L, int index) { return lua_type(L, index) != LUA_TBOOLEAN || lua_toboolean(L, index); }

// Tests the type first, so a number gives an empty string and is not converted to text.
std::string StringOrEmpty(lua_State* L, int index) {
    return lua_type(L, index) == LUA_TSTRING ? std::string(lua_tostring(L, index)) : std::string();
}

// Answers true even when the run has no voice chat.
int AvailableFn(lua_State* L) {
    lua_pushboolean(L, 1);
    return 1;
}

// With no argument this switches on; only false switches off, so enable(0) also switches on. The
// result is SetEnabled's own answer, or false without a voice chat.
int EnableFn(lua_State* L) {
    VoiceChat* voice = Voice(L);
    lua_pushboolean(L, voice && voice->SetEnabled(OnUnlessFalse(L, 1)));
    return 1;
}

int EnabledFn(lua_State* L) {
    VoiceChat* voice = Voice(L);
    lua_pushboolean(L, voice && voice->IsEnabled());
    return 1;
}

int ModeFn(lua_State* L) {
    VoiceChat* voice = Voice(L);
    // Any string other than "open" selects push mode, misspellings included. A value that is not a
    // string changes nothing, and the call just reports the mode.
    if (voice && lua_type(L, 1) == LUA_TSTRING) voice->SetOpenMode(std::string(lua_tostring(L, 1)) == "open");
    lua_pushstring(L, voice && voice->IsOpenMode() ? "open" : "push");
    return 1;
}

int TalkFn(lua_State* L) {
    if (VoiceChat* voice = Voice(L)) voice->SetTalk(OnUnlessFalse(L, 1));
    return 0;
}

// The number is optional: gate() only reads. Without a voice chat the answer is a fixed -45, so
// scripts get a number either way.
int GateFn(lua_State* L) {
    VoiceChat* voice = Voice(L);
    if (!voice) {
        lua_pushnumber(L, -45.0);
        return 1;
    }
    if (lua_type(L, 1) == LUA_TNUMBER) voice->SetGate(lua::NarrowToFloat(lua_tonumber(L, 1)));
    lua_pushnumber(L, voice->Gate());
    return 1;
}

int RangeFn(lua_State* L) {
    VoiceChat* voice = Voice(L);
    if (!voice) {
        lua_pushnumber(L, 30.0);
        return 1;
    }
    if (lua_type(L, 1) == LUA_TNUMBER) voice->SetRange(lua::NarrowToFloat(lua_tonumber(L, 1)));
    lua_pushnumber(L, voice->Range());
    return 1;
}

int MaxVoicesFn(lua_State* L) {
    VoiceChat* voice = Voice(L);
    if (!voice) {
        lua_pushinteger(L, 6);
        return 1;
    }
    // ToPlayerId serves here only as a clamp to 32 bits. A float such as 4.0 is not a Lua integer
    // and leaves the limit alone.
    if (lua_isinteger(L, 1)) voice->SetMaxVoices(ToPlayerId(lua_tointeger(L, 1)));
    lua_pushinteger(L, voice->MaxVoices());
    return 1;
}

int ChannelFn(lua_State* L) {
    VoiceChat* voice = Voice(L);
    // Counts arguments and does not test for nil, so channel() reads while channel(nil) sets the
    // empty channel.
    if (voice && lua_gettop(L) >= 1) voice->SetChannel(StringOrEmpty(L, 1));
    // An empty channel is reported as nil. Passing the size keeps the name whole even if it holds
    // a zero byte.
    if (voice && !voice->Channel().empty()) lua_pushlstring(L, voice->Channel().data(), voice->Channel().size());
    else lua_pushnil(L);
    return 1;
}

int ListenFn(lua_State* L) {
    const std::string name(lua::CheckString(L, 1));
    VoiceChat* voice = Voice(L);
    // Changes something only for a real boolean, so listen(name) is a plain query, unlike mute,
    // where a missing second argument means true.
    if (voice && lua_type(L, 2) == LUA_TBOOLEAN) voice->SetListen(name, lua_toboolean(L, 2));
    lua_pushboolean(L, voice && voice->IsListening(name));
    return 1;
}

int MuteFn(lua_State* L) {
    // Read before the voice chat is looked up, so a bad player id raises an error even in a game
    // without one.
    const std::int32_t player = RequiredPlayer(L, 1);
    if (VoiceChat* voice = Voice(L)) voice->SetMuted(player, OnUnlessFalse(L, 2));
    return 0;
}

int MutedFn(lua_State* L) {
    const std::int32_t player = RequiredPlayer(L, 1);
    VoiceChat* voice = Voice(L);
    lua_pushboolean(L, voice && voice->IsMuted(player));
    return 1;
}

// volume(5) reads and volume(5, 0.5) sets and then reads. Without a voice chat the answer is 1.
int VolumeFn(lua_State* L) {
    const std::int32_t player = RequiredPlayer(L, 1);
    VoiceChat* voice = Voice(L);
    if (!voice) {
        lua_pushnumber(L, 1.0);
        return 1;
    }
    if (lua_type(L, 2) == LUA_TNUMBER) voice->SetPlayerVolume(player, lua::NarrowToFloat(lua_tonumber(L, 2)));
    lua_pushnumber(L, voice->PlayerVolume(player));
    return 1;
}

// Without an integer argument this asks about the local player, as level does.
int TalkingFn(lua_State* L) {
    VoiceChat* voice = Voice(L);
    lua_pushboolean(L, voice && voice->IsTalking(OptionalPlayer(L, 1)));
    return 1;
}

int LevelFn(lua_State* L) {
    VoiceChat* voice = Voice(L);
    lua_pushnumber(L, voice ? voice->Level(OptionalPlayer(L, 1)) : 0.0);
    return 1;
}

int FilterFn(lua_State* L) {
    const std::int32_t player = RequiredPlayer(L, 1);
    VoiceChat* voice = Voice(L);
    if (!voice) {
        lua_newtable(L);
        return 1;
    }
    // filter(5) only reads. Any second argument replaces the whole filter: {pitch = 2} also resets
    // lowpass and volume, and nil resets all three.
    if (lua_gettop(L) >= 2) {
        VoiceFilter filter;  // keys left out go back to their defaults
        if (lua_type(L, 2) == LUA_TTABLE) {
            ReadNumberOption(L, 2, "pitch", filter.pitch);
            ReadNumberOption(L, 2, "lowpass", filter.lowpass);
            ReadNumberOption(L, 2, "volume", filter.volume);
        }
        voice->SetPlayerFilter(player, filter);
    }
    // Asked for again after the change, so the table holds the filter as the voice chat keeps it.
    const VoiceFilter filter = voice->PlayerFilter(player);
    lua_createtable(L, 0, 3);
    SetNumberField(L, "pitch", filter.pitch);
    SetNumberField(L, "lowpass", filter.lowpass);
    SetNumberField(L, "volume", filter.volume);
    return 1;
}

int DevicesFn(lua_State* L) {
    VoiceChat* voice = Voice(L);
    lua_newtable(L);
    if (!voice) return 1;
    lua_Integer i = 0;
    for (const VoiceMicrophone& microphone : voice->Microphones()) {
        lua_createtable(L, 0, 2);
        SetStringField(L, "name", microphone.name);
        SetBoolField(L, "default", microphone.is_default);
        // Counts up before storing, so the list starts at 1 as Lua expects, and takes the finished
        // entry off the stack.
        lua_rawseti(L, -2, ++i);
    }
    return 1;
}

// The kind of answer depends on the call: with an argument it is SetMicrophone's success, without
// one the current microphone's name, and false when there is no voice chat. device(nil) counts as
// an argument and passes an empty name.
int DeviceFn(lua_State* L) {
    VoiceChat* voice = Voice(L);
    if (!voice) {
        lua_pushboolean(L, 0);
    } else if (lua_gettop(L) >= 1) {
        lua_pushboolean(L, voice->SetMicrophone(StringOrEmpty(L, 1)));
    } else {
        const std::string name = voice->Microphone();
        lua_pushlstring(L, name.data(), name.size());
    }
    return 1;
}

int StatsFn(lua_State* L) {
    VoiceChat* voice = Voice(L);
    if (!voice) {
        lua_newtable(L);
        return 1;
    }
    // An integer asks for one player's figures. Anything else, 2.0 included, falls through to the
    // local totals, which have a different set of keys.
    if (lua_isinteger(L, 1)) {
        const VoicePlayerStats stats = voice->PlayerStats(ToPlayerId(lua_tointeger(L, 1)));
        lua_createtable(L, 0, 11);
        SetBoolField(L, "talking", stats.talking);
        SetIntegerField(L, "packets", stats.packets);
        SetIntegerField(L, "lost", stats.lost);
        SetIntegerField(L, "concealed", stats.concealed);
        SetIntegerField(L, "dropouts", stats.dropouts);
        SetNumberField(L, "jitter_ms", stats.jitter);
        SetNumberField(L, "buffer_ms", stats.buffer);
        SetNumberField(L, "latency_ms", stats.latency);
        SetNumberField(L, "level", stats.level);
        SetNumberField(L, "hz", stats.pitch);
        SetNumberField(L, "walls", stats.walls);
        return 1;
    }
    const VoiceLocalStats stats = voice->LocalStats();
    lua_createtable(L, 0, 9);
    SetStringField(L, "source", stats.source);
    SetBoolField(L, "capturing", stats.capturing);
    SetNumberField(L, "mic_level", stats.mic_level);
    SetIntegerField(L, "sent", stats.sent);
    SetIntegerField(L, "received", stats.received);
    SetIntegerField(L, "forwarded", stats.forwarded);
    SetIntegerField(L, "skipped", stats.skipped);
    SetNumberField(L, "sent_kbs", stats.sent_kbs);
    SetNumberField(L, "forwarded_kbs", stats.forwarded_kbs);
    return 1;
}

} // namespace

// Fills a table with one closure per entry and makes it the global voice. Only the address of
// context is stored, so the context has to outlive the Lua state's use of these functions.
void BindVoiceScripts(lua_State* L, GameContext& context, const BindingConverters&) {
    static constexpr struct {
        const char* name;
        lua_CFunction function;
    } kFunctions[] = {
        {"available", AvailableFn}, {"enable", EnableFn},   {"enabled", EnabledFn}, {"mode", ModeFn},
        {"talk", TalkFn},           {"gate", GateFn},       {"range", RangeFn},     {"max_voices", MaxVoicesFn},
        {"channel", ChannelFn},     {"listen", ListenFn},   {"mute", MuteFn},       {"muted", MutedFn},
        {"volume", VolumeFn},       {"talking", TalkingFn}, {"level", LevelFn},     {"filter", FilterFn},
        {"devices", DevicesFn},     {"device", DeviceFn},   {"stats", StatsFn},
    };
    // Room for the 19 entries above; a different count would still work, as this only reserves
    // space.
    lua_createtable(L, 0, 19);
    for (const auto& entry : kFunctions) {
        // Must be pushed just before the closure, which takes it as upvalue 1, the place Voice
        // reads.
        lua_pushlightuserdata(L, &context);
        lua_pushcclosure(L, entry.function, 1);
        lua_setfield(L, -2, entry.name);
    }
    lua_setglobal(L, "voice");
}

} // namespace kx
