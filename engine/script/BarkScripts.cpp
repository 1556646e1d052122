// The `barks` table: bark definitions with their lines and conditions, the speakers' bark voices,
// triggers (one speaker, or the first of a shuffled crowd that speaks), the settings, the
// statistics and the generator's seed. The bark system lives in the application; conditions
// are Lua functions kept in the speech bindings' state and released with it.
//
// Definitions come from levels and mods: one definition keeps at most 1,024 lines and the system
// at most 4,096 definitions; past either cap a call keeps what fits and says so once.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <lauxlib.h>
#include <lua.h>

#include "gameplay/Barks.h"
#include "gameplay/FaceSpeech.h"
#include "scene/Camera.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/LuaBinding.h"
#include "script/ScriptSystem.h"
#include "script/SpeechBinding.h"
#include "script/SubsystemBindings.h"

namespace kx {

namespace {

// Counted per (voice, event) definition over its whole life, not per call, because RoomForLines
// subtracts the lines already stored.
constexpr std::size_t kMostBarkLines = 1024;
constexpr std::size_t kMostBarkDefinitions = 4096;

// Upvalue 1 must hold the GameContext pointer. A function registered without that upvalue would
// dereference null here.
GameContext& Context(lua_State* L) { return *static_cast<GameContext*>(lua_touserdata(L, lua_upvalueindex(1))); }

// Gives the condition's number, or 0 when the option is missing or isn't a function. The option is
// popped either way, so callers can use this in the middle of a table walk.
std::int32_t ConditionOption(lua_State* L, int options, const char* key) {
    PushOption(L, options, key);
    const std::int32_t ref = RegisterBarkCondition(L, lua_gettop(L));
    lua_pop(L, 1);
    return ref;
}

// Both caps share this one flag and message, so after either is hit, later overflows are silent
// for as long as the flag stays set.
void WarnTooManyLines() {
    SpeechBindingState& s = SpeechBound();
    if (s.bark_cap_warned) return;
    s.bark_cap_warned = true;
    SpeechWarn("too many bark lines");
}

// ---- define

BarkDefinition ReadDefinition(lua_State* L, int options) {
    BarkDefinition d;
    ReadStringOption(L, options, "voice", d.voice);
    ReadFiniteNumberOption(L, options, "cooldown", d.cooldown);
    ReadFiniteNumberOption(L, options, "voice_cooldown", d.voice_cooldown);
    ReadFiniteNumberOption(L, options, "chance", d.chance);
    ReadLuaIntegerOption(L, options, "priority", d.priority);
    // Registered once here. DefineFn copies the definition for each event, so all events of one
    // call share the same condition number.
    d.when = ConditionOption(L, options, "when");
    ReadBoolOption(L, options, "subtitle", d.subtitle);
    ReadBoolOption(L, options, "bubble", d.bubble);
    ReadFiniteNumberOption(L, options, "range", d.range);
    ReadFiniteNumberOption(L, options, "volume", d.volume);
    ReadBoolOption(L, options, "interrupt", d.interrupt);
    ReadStringOption(L, options, "mood", d.mood);
    return d;
}

// A string is a file when it names a sound and the text otherwise; a table gives its keys.
BarkLine ReadBarkLine(lua_State* L, const GameContext& context, int value) {
    BarkLine line;
    // The strict type test keeps numbers out: lua_tostring would convert a number in place, in the
    // script's own stack slot.
    if (lua_type(L, value) == LUA_TSTRING) {
        const std::string text = lua_tostring(L, value);
        if (IsAudioFileName(text)) line.file = ResolveAssetPath(context, text);
        else line.text = text;
    } else if (lua_type(L, value) == LUA_TTABLE) {
        // The text key wins over the first array item, so {"Halt!", weight = 2} reads as the text
        // "Halt!" with weight 2. The raw read pushes a value even when it is nil, hence the
        // unconditional pop.
        if (!ReadStringOption(L, value, "text", line.text)) {
            if (lua_rawgeti(L, value, 1) == LUA_TSTRING) line.text = lua_tostring(L, -1);
            lua_pop(L, 1);
        }
        std::string file;
        if (ReadStringOption(L, value, "file", file)) line.file = ResolveAssetPath(context, file);
        ReadFiniteNumberOption(L, value, "weight", line.weight);
        ReadFiniteNumberOption(L, value, "duration", line.duration);
        ReadStringOption(L, value, "mood", line.mood);
        line.when = ConditionOption(L, value, "when");
    }
    return line;
}

// How many more lines the (voice, event) definition may take; 0 when no new one fits either.
std::size_t RoomForLines(const Barks& barks, const BarkDefinition& d) {
    const auto it = barks.definitions.find({d.voice, d.event});
    // The definition cap stops only new pairs. With 4,096 stored, an existing definition can still
    // take lines up to its own cap.
    if (it == barks.definitions.end())
        return barks.definitions.size() >= kMostBarkDefinitions ? 0 : kMostBarkLines;
    // The min keeps the unsigned subtraction from wrapping if a definition already holds more than
    // the cap: 1,000 stored lines leave room for 24, and 1,100 would leave 0.
    return kMostBarkLines - std::min(kMostBarkLines, it->second.lines.size());
}

// One event's lines (a table of lines, or one line) under the definition; how many were kept.
std::int32_t DefineBarkEvent(lua_State* L, GameContext& context, BarkDefinition d, const std::string& event, int lines) {
    d.event = event;
    const std::size_t room = RoomForLines(*context.barks, d);
    bool full = false;
    const auto take = [&](int value) {
        // Room is checked before the line is read, so a dropped line never registers its
        // condition. With room for 24 and 30 offered, 24 are read and 6 only set the flag.
        if (d.lines.size() < room) d.lines.push_back(ReadBarkLine(L, context, value));
        else full = true;
    };
    if (lua_type(L, lines) == LUA_TTABLE) {
        lua_pushnil(L);
        while (lua_next(L, lines) != 0) {
            // An absolute index is passed because reading the line pushes more values, which would
            // shift a relative one. The key must be back on top for the next lua_next.
            take(lua_gettop(L));
            lua_pop(L, 1);
        }
    } else {
        take(lines);
    }
    if (full) WarnTooManyLines();
    // With no room nothing is passed on, so a call can neither add a definition past the cap nor
    // reach one whose lines are full.
    if (room > 0) context.barks->Define(d);
    return static_cast<std::int32_t>(d.lines.size());
}

int DefineFn(lua_State* L) {
    lua::CheckTable(L, 1);
    GameContext& context = Context(L);
    // Leaves before any option is read, so no condition is registered for a bark system that isn't
    // there.
    if (!context.barks) {
        lua_pushinteger(L, 0);
        return 1;
    }
    const BarkDefinition d = ReadDefinition(L, 1);
    std::int32_t read = 0;
    if (PushOption(L, 1, "events") == LUA_TTABLE) {
        const int events = lua_gettop(L);
        lua_pushnil(L);
        while (lua_next(L, events) != 0) {
            // Testing the key's type first matters: lua_tostring on a numeric key would change it
            // in place and break lua_next. Entries with such keys are skipped.
            if (lua_type(L, -2) == LUA_TSTRING) read += DefineBarkEvent(L, context, d, lua_tostring(L, -2), lua_gettop(L));
            lua_pop(L, 1);
        }
    } else {
        std::string event;
        ReadStringOption(L, 1, "event", event);
        PushOption(L, 1, "lines");
        read += DefineBarkEvent(L, context, d, event, lua_gettop(L));
        lua_pop(L, 1);
    }
    // Drops the "events" value, which both branches leave on the stack, even when it was nil.
    lua_pop(L, 1);
    lua_pushinteger(L, read);
    return 1;
}

// ---- voices and triggers

int VoiceFn(lua_State* L) {
    Barks* barks = Context(L).barks;
    const entt::entity who = SpeechEntityOf(L, 1);
    if (barks && lua_type(L, 2) == LUA_TSTRING) {
        const std::string name = lua_type(L, 3) == LUA_TSTRING ? lua_tostring(L, 3) : "";
        barks->SetVoice(who, lua_tostring(L, 2), name);
    }
    // Read after any change, so a call that sets a voice returns the one now in force.
    PushText(L, barks ? barks->VoiceOf(who) : std::string("default"));
    return 1;
}

glm::vec3 CameraPoint(const GameContext& context) { return context.camera ? context.camera->position : glm::vec3(0.0f); }

BarkResult TriggerOne(GameContext& context, entt::entity speaker, const std::string& event, entt::entity to) {
    // These three are dereferenced below, so each must exist. Audio is handed on as a pointer and
    // isn't required here.
    if (!context.barks || !context.speech || !context.scene) return {false, {}, "invalid", 0};
    return context.barks->Trigger(*context.scene, context.audio, *context.speech, speaker, event,
                                  &EvaluateBarkCondition, CameraPoint(context), to);
}

// Returns two values: the spoken text and nil, or nil and the reason nothing was said.
int TriggerFn(lua_State* L) {
    const entt::entity who = SpeechEntityOf(L, 1);
    const std::string event(lua::CheckString(L, 2));
    entt::entity to = entt::null;
    if (lua_type(L, 3) == LUA_TTABLE) {
        if (PushOption(L, 3, "to") != LUA_TNIL) to = SpeechEntityOf(L, lua_gettop(L));
        lua_pop(L, 1);
    }
    const BarkResult r = TriggerOne(Context(L), who, event, to);
    if (r.said) {
        PushText(L, r.text);
        lua_pushnil(L);
    } else {
        lua_pushnil(L);
        PushText(L, r.reason);
    }
    return 2;
}

// The C runtime's rand, as the scripts' shuffle has always been: barks.seed doesn't fix it.
void ShuffleSpeakers(std::vector<entt::entity>& speakers) {
    // A Fisher-Yates shuffle from the back: for three speakers, slot 2 swaps with one of 0 to 2,
    // then slot 1 with one of 0 to 1. An empty or single-entry list never enters the loop.
    for (std::size_t i = speakers.size(); i-- > 1;) std::swap(speakers[i], speakers[std::size_t(std::rand()) % (i + 1)]);
}

int TriggerAnyFn(lua_State* L) {
    lua::CheckTable(L, 1);
    const std::string event(lua::CheckString(L, 2));
    std::vector<entt::entity> speakers;
    lua_pushnil(L);
    while (lua_next(L, 1) != 0) {
        const entt::entity e = SpeechEntityOf(L, lua_gettop(L));
        // Entries that don't resolve to an entity are left out of the draw.
        if (e != entt::null) speakers.push_back(e);
        lua_pop(L, 1);
    }
    ShuffleSpeakers(speakers);
    for (const entt::entity speaker : speakers) {
        // Each refusal moves on to the next speaker and its reason is dropped; the script gets the
        // one who spoke, or nil if nobody did.
        if (!TriggerOne(Context(L), speaker, event, entt::null).said) continue;
        PushSpeechEntity(L, speaker);
        return 1;
    }
    lua_pushnil(L);
    return 1;
}

// ---- settings, stats, has, seed

int SettingsFn(lua_State* L) {
    Barks* barks = Context(L).barks;
    BarkSettings neutral;
    // A reference to the live settings, so the reads below change them in place. Without a bark
    // system the writes land in the local copy, and the script still gets all four fields.
    BarkSettings& s = barks ? barks->settings : neutral;
    if (lua_type(L, 1) == LUA_TTABLE) {
        ReadLuaIntegerOption(L, 1, "max_at_once", s.max_at_once);
        ReadFiniteNumberOption(L, 1, "gap", s.gap);
        ReadFiniteNumberOption(L, 1, "hearing", s.hearing);
        ReadFiniteNumberOption(L, 1, "repeat", s.repeat);
    }
    // Applied even when the call only reads: a max_at_once of 0 becomes 1 and a gap of -2 becomes
    // 0. The other two settings aren't clamped.
    s.max_at_once = std::max(s.max_at_once, 1);
    s.gap = std::max(s.gap, 0.0f);
    lua_createtable(L, 0, 4);
    SetIntegerField(L, "max_at_once", s.max_at_once);
    SetNumberField(L, "gap", s.gap);
    SetNumberField(L, "hearing", s.hearing);
    SetNumberField(L, "repeat", s.repeat);
    return 1;
}

int StatsFn(lua_State* L) {
    const std::string event(lua::CheckString(L, 1));
    const Barks* barks = Context(L).barks;
    const BarkStats* s = barks ? barks->StatsOf(event) : nullptr;
    if (!s) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 4);
    SetIntegerField(L, "said", s->said);
    SetIntegerField(L, "skipped", s->skipped);
    SetStringField(L, "last", s->last);
    lua_createtable(L, 0, static_cast<int>(s->reasons.size()));
    for (const auto& [word, count] : s->reasons) SetIntegerField(L, word.c_str(), count);
    // The inner table is on top, so -2 is the outer one; setting the field also pops the inner
    // table and leaves the result to return.
    lua_setfield(L, -2, "reasons");
    return 1;
}

int HasFn(lua_State* L) {
    const std::string voice(lua::CheckString(L, 1)), event(lua::CheckString(L, 2));
    const Barks* barks = Context(L).barks;
    lua_pushboolean(L, barks && barks->Has(voice, event));
    return 1;
}

int SeedFn(lua_State* L) {
    const lua_Integer seed = lua::CheckInteger(L, 1, false);
    // Only the low 32 bits count: -1 seeds as 4294967295, and 4294967297 seeds the same as 1.
    if (Barks* barks = Context(L).barks) barks->random.seed(static_cast<std::uint32_t>(seed));
    return 0;
}

} // namespace

// Numbers start at 1, leaving 0 to mean "no condition". They are positions in a list this function
// only appends to, so earlier numbers keep their meaning.
std::int32_t RegisterBarkCondition(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TFUNCTION) return 0;
    SpeechBindingState& s = SpeechBound();
    lua::ProtectedFunction f = lua::MakeProtected(L, index);
    // The mod is recorded now because the function runs later, from a trigger, when a different
    // mod may be running.
    if (s.context && s.context->scripts) f.mod = s.context->scripts->impl()->RunningMod();
    s.conditions.push_back(std::move(f));
    return static_cast<std::int32_t>(s.conditions.size());
}

bool EvaluateBarkCondition(std::int32_t index, entt::entity speaker) {
    SpeechBindingState& s = SpeechBound();
    // No condition, an unknown number or a missing state all let the bark through.
    if (index <= 0 || index > static_cast<std::int32_t>(s.conditions.size()) || !s.state) return true;
    lua_State* L = s.state;
    const int top = lua_gettop(L);
    const lua::ProtectedFunction& f = s.conditions[static_cast<std::size_t>(index - 1)];
    PushSpeechEntity(L, speaker);
    // With a script system the call goes through its budgeted path; otherwise it is a plain
    // protected call. Either way an error comes back as a status instead of unwinding through the
    // bark system.
    const int status = s.context && s.context->scripts ? s.context->scripts->impl()->CallBudgeted(f, 1, LUA_MULTRET)
                                                       : lua::CallProtected(L, f, 1, LUA_MULTRET);
    bool passes = true;
    if (status != LUA_OK) {
        SpeechWarn(lua::ErrorText(L, -1));
        // A condition that raises counts as refused, so the bark isn't said.
        passes = false;
    } else if (lua_gettop(L) > top) {
        const int first = top + 1;
        // Only the first result counts. Nil and false refuse, and any other value passes, 0 and ""
        // included. A function that returns nothing passes too, unlike one that returns nil.
        passes = lua_isnil(L, first) ? false : lua_isboolean(L, first) ? bool(lua_toboolean(L, first)) : true;
    }
    // Clears all results or the error message, since the trigger that led here may still be using
    // the stack below.
    lua_settop(L, top);
    return passes;
}

void BindBarksTable(lua_State* L, GameContext& context) {
    BindContextTable(L, context, "barks",
                     {{"define", DefineFn},
                      {"voice", VoiceFn},
                      {"trigger", TriggerFn},
                      {"trigger_any", TriggerAnyFn},
                      {"settings", SettingsFn},
                      {"stats", StatsFn},
                      {"has", HasFn},
                      {"seed", SeedFn}});
}

} // namespace kx
