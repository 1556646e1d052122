// The scripts' hold on the mix: bus volumes and levels, snapshots, ducking, the Doppler factor,
// occlusion and the audio thread's health; and on the reverb: its presets, the default preset
// and zones of the scripts' own. Everything they change belongs to the audio system and outlives
// the level's Lua state. Without an audio system each gives its neutral answer.
//
// A required argument of the wrong type is the binding layer's argument error; an optional
// argument or an option key of another type counts as absent; whole-number keys take a float
// with a whole value.
#include "script/AudioMixScripts.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <lauxlib.h>
#include <lua.h>

#include "audio/AudioSystem.h"
#include "base/Axes.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/LuaBinding.h"

namespace kx {

namespace {

// Reads the game context from the closure's first upvalue, so it works just in functions
// registered with the context there. The audio system is looked up at call time and may be null,
// which callers have to check.
AudioSystem* Audio(lua_State* L) {
    return static_cast<GameContext*>(lua_touserdata(L, lua_upvalueindex(1)))->audio;
}

std::string Required(lua_State* L, int index) { return std::string(lua::CheckString(L, index)); }

// lua_type is strict where lua_isnumber would accept the string "0.5", so a numeric string counts
// as absent here. Finiteness is tested after narrowing, on the value the caller will really use.
std::optional<float> OptFinite(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TNUMBER) return std::nullopt;
    const float v = lua::NarrowToFloat(lua_tonumber(L, index));
    return std::isfinite(v) ? std::optional<float>(v) : std::nullopt;
}

// Like SetBool and SetText, expects the table on top of the stack. The pushed value moves it to
// -2, and lua_setfield pops the value again, so calls can follow one another.
void SetNumber(lua_State* L, const char* key, double value) {
    lua_pushnumber(L, value);
    lua_setfield(L, -2, key);
}
void SetBool(lua_State* L, const char* key, bool value) {
    lua_pushboolean(L, value);
    lua_setfield(L, -2, key);
}
void SetText(lua_State* L, const char* key, const std::string& value) {
    lua_pushlstring(L, value.data(), value.size());
    lua_setfield(L, -2, key);
}

std::optional<std::int32_t> BusOf(const std::string& name) {
    std::int32_t bus = kNoBus;
    // The result of ParseBus decides, not the value of bus, so callers get either a parsed bus or
    // nothing and needn't compare with kNoBus.
    if (!ParseBus(name, bus)) return std::nullopt;
    return bus;
}

// ---- levels and buses

int LevelFn(lua_State* L) {
    const std::string name = Required(L, 1);
    AudioSystem* audio = Audio(L);
    float level = 0.0f;
    // The name "reverb" is tested before the bus names and reports the reverb's own level. A name
    // that is neither leaves the level at 0.
    if (audio && name == "reverb") level = audio->ReverbInfo().level;
    else if (const auto bus = BusOf(name); audio && bus) level = audio->BusLevel(*bus);
    lua_pushnumber(L, level);
    return 1;
}

// Reads or sets a bus volume. Without a usable second argument it is a plain read, and an unknown
// bus gives 0 instead of an error.
int VolumeFn(lua_State* L) {
    const auto bus = BusOf(Required(L, 1));
    AudioSystem* audio = Audio(L);
    if (!audio || !bus) {
        lua_pushnumber(L, 0.0);
        return 1;
    }
    // BusVolume hands out a reference, so the assignment below changes the audio system's own
    // value. The clamp comes first: a script passing 1.5 stores 1 and gets 1 back.
    float& volume = audio->BusVolume(*bus);
    if (const auto value = OptFinite(L, 2)) volume = std::clamp(*value, 0.0f, 1.0f);
    lua_pushnumber(L, volume);
    return 1;
}

int BusFn(lua_State* L) {
    const auto bus = BusOf(Required(L, 1));
    AudioSystem* audio = Audio(L);
    if (!audio || !bus) {
        lua_pushnil(L);
        return 1;
    }
    // The report is fetched once, so the six fields below come from the same reading.
    const BusReport r = audio->GetBusState(*bus);
    lua_createtable(L, 0, 6);
    SetNumber(L, "volume", r.volume);
    SetNumber(L, "snapshot", r.snapshot);
    SetNumber(L, "lowpass", r.lowpass);
    SetNumber(L, "duck", r.duck);
    SetNumber(L, "gain", r.gain);
    SetNumber(L, "level", r.level);
    return 1;
}

// ---- snapshots and ducking

// One pair of a snapshot table: a number is the volume, a table gives volume and lowpass.
SnapshotEntry SnapshotEntryOf(lua_State* L, std::int32_t bus, int value) {
    SnapshotEntry e;
    e.bus = bus;
    if (lua_type(L, value) == LUA_TNUMBER) {
        e.volume = lua::NarrowToFloat(lua_tonumber(L, value));
    } else if (lua_type(L, value) == LUA_TTABLE) {
        // Keys missing from the table keep the defaults of SnapshotEntry. A value that is neither
        // number nor table still yields an entry for the bus, made of those defaults.
        ReadFiniteNumberOption(L, value, "volume", e.volume);
        ReadFiniteNumberOption(L, value, "lowpass", e.lowpass);
    }
    return e;
}

// The table must be given by an absolute index: the iteration keeps a key on the stack, which
// would shift a relative one. Entries come in the order of lua_next, which Lua leaves unspecified.
std::vector<SnapshotEntry> ReadSnapshot(lua_State* L, int table) {
    std::vector<SnapshotEntry> entries;
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
        // The key's type is checked before lua_tostring, because that call turns a number key into
        // a string in place and would confuse the next lua_next. Keys that name no bus are
        // skipped.
        if (lua_type(L, -2) == LUA_TSTRING)
            if (const auto bus = BusOf(lua_tostring(L, -2))) entries.push_back(SnapshotEntryOf(L, *bus, lua_gettop(L)));
        // Pops the value but leaves the key, from which lua_next finds the following pair.
        lua_pop(L, 1);
    }
    return entries;
}

// Defines a snapshot when given a name and a table, and in any case returns the name of the
// current one. This function doesn't switch to what it defines; SetSnapshotFn does that.
int SnapshotFn(lua_State* L) {
    AudioSystem* audio = Audio(L);
    if (audio && lua_type(L, 1) == LUA_TSTRING && lua_type(L, 2) == LUA_TTABLE)
        audio->DefineSnapshot(lua_tostring(L, 1), ReadSnapshot(L, 2));
    const std::string current = audio ? audio->CurrentSnapshot() : "default";
    lua_pushlstring(L, current.data(), current.size());
    return 1;
}

int SetSnapshotFn(lua_State* L) {
    const std::string name = Required(L, 1);
    const float fade = OptFinite(L, 2).value_or(0.5f);
    AudioSystem* audio = Audio(L);
    // Without an audio system "default" is the one name that succeeds, in line with SnapshotFn,
    // which reports "default" as current then.
    lua_pushboolean(L, audio ? audio->SetSnapshot(name, fade) : name == "default");
    return 1;
}

int DuckFn(lua_State* L) {
    lua::CheckTable(L, 1);
    // With an empty options table the rule is music ducked by voice. Both names have to parse as
    // buses, or the call returns false and sets no rule.
    std::string ducked = "music", trigger = "voice";
    ReadStringOption(L, 1, "bus", ducked);
    ReadStringOption(L, 1, "by", trigger);
    const auto bus = BusOf(ducked), by = BusOf(trigger);
    AudioSystem* audio = Audio(L);
    if (!audio || !bus || !by) {
        lua_pushboolean(L, false);
        return 1;
    }
    // Keys the script leaves out keep the values DuckRule starts with, not those of a rule set
    // earlier for the same buses.
    DuckRule rule;
    rule.ducked = *bus;
    rule.trigger = *by;
    ReadFiniteNumberOption(L, 1, "amount", rule.amount);
    ReadFiniteNumberOption(L, 1, "threshold", rule.threshold);
    ReadFiniteNumberOption(L, 1, "attack", rule.attack);
    ReadFiniteNumberOption(L, 1, "release", rule.release);
    audio->SetDuck(rule);
    lua_pushboolean(L, true);
    return 1;
}

int DucksFn(lua_State* L) {
    AudioSystem* audio = Audio(L);
    // Without an audio system the script gets an empty table, not nil, so it can loop over the
    // result unchecked.
    const std::vector<DuckRule> rules = audio ? audio->DuckRules() : std::vector<DuckRule>{};
    lua_createtable(L, static_cast<int>(rules.size()), 0);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const DuckRule& r = rules[i];
        lua_createtable(L, 0, 6);
        SetText(L, "bus", BusName(r.ducked));
        SetText(L, "by", BusName(r.trigger));
        SetNumber(L, "amount", r.amount);
        SetNumber(L, "threshold", r.threshold);
        SetNumber(L, "attack", r.attack);
        SetNumber(L, "release", r.release);
        // Lua arrays start at 1, so rules[0] is stored at index 1. lua_rawseti pops the rule's
        // table and leaves the outer one on top.
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}

// ---- the audio thread, Doppler and occlusion

int ThreadFn(lua_State* L) {
    AudioSystem* audio = Audio(L);
    // The statistics are copied before the peaks are reset, so a call with true still returns the
    // peaks gathered until now. Swapping the two lines would lose them.
    const AudioThreadStats s = audio ? audio->ThreadStats() : AudioThreadStats{};
    if (audio && lua_type(L, 1) == LUA_TBOOLEAN && lua_toboolean(L, 1)) audio->ResetThreadPeaks();
    lua_createtable(L, 0, 6);
    SetNumber(L, "callbacks", static_cast<double>(s.callbacks));
    SetNumber(L, "frames", static_cast<double>(s.frames));
    SetNumber(L, "load", s.load);
    SetNumber(L, "peak_load", s.peak_load);
    SetNumber(L, "max_gap", s.max_gap);
    SetNumber(L, "buffer_ms", s.buffer_ms);
    return 1;
}

int DopplerFn(lua_State* L) {
    AudioSystem* audio = Audio(L);
    if (!audio) {
        lua_pushnumber(L, 1.0);
        return 1;
    }
    // A negative factor is stored as 0. An absent or non-finite one leaves the scale as it is,
    // which makes the call a read.
    if (const auto factor = OptFinite(L, 1)) audio->doppler_scale = std::max(0.0f, *factor);
    lua_pushnumber(L, audio->doppler_scale);
    return 1;
}

// Writes straight into the settings it is given, so keys the script doesn't name keep their
// current values.
void ReadOcclusion(lua_State* L, int options, OcclusionSettings& o) {
    ReadBoolOption(L, options, "enabled", o.enabled);
    // The limit is applied when the key was read: rays = -3 becomes 0.
    if (ReadIntegerOption(L, options, "rays", o.rays)) o.rays = std::max(0, o.rays);
    ReadFiniteNumberOption(L, options, "wall_volume", o.wall_volume);
    ReadFiniteNumberOption(L, options, "wall_cutoff", o.wall_cutoff);
    ReadFiniteNumberOption(L, options, "smoothing", o.smoothing);
    ReadBoolOption(L, options, "portals", o.portals);
    ReadFiniteNumberOption(L, options, "closed_walls", o.closed_walls);
    ReadFiniteNumberOption(L, options, "portal_volume", o.portal_volume);
    ReadFiniteNumberOption(L, options, "portal_cutoff", o.portal_cutoff);
    ReadBoolOption(L, options, "air", o.air);
    ReadFiniteNumberOption(L, options, "air_halving", o.air_halving);
}

int OcclusionFn(lua_State* L) {
    AudioSystem* audio = Audio(L);
    OcclusionSettings neutral;
    // The reference binds to the live settings or, without an audio system, to the local defaults.
    // In the second case options are still read and returned, but are gone after the call.
    OcclusionSettings& o = audio ? audio->occlusion : neutral;
    if (lua_type(L, 1) == LUA_TTABLE) ReadOcclusion(L, 1, o);
    lua_createtable(L, 0, 12);
    SetBool(L, "enabled", o.enabled);
    lua_pushinteger(L, o.rays);
    lua_setfield(L, -2, "rays");
    SetNumber(L, "wall_volume", o.wall_volume);
    SetNumber(L, "wall_cutoff", o.wall_cutoff);
    SetNumber(L, "smoothing", o.smoothing);
    SetBool(L, "portals", o.portals);
    SetNumber(L, "closed_walls", o.closed_walls);
    SetNumber(L, "portal_volume", o.portal_volume);
    SetNumber(L, "portal_cutoff", o.portal_cutoff);
    SetBool(L, "air", o.air);
    SetNumber(L, "air_halving", o.air_halving);
    // rays_used is a result: it is reported here, but ReadOcclusion has no key for it, so a script
    // can't set it.
    lua_pushinteger(L, o.rays_used);
    lua_setfield(L, -2, "rays_used");
    return 1;
}

// ---- reverb

void PushReverbParams(lua_State* L, const ReverbParams& p) {
    // Leaves the new table on top of the stack, which ReverbFn relies on to nest the target inside
    // the current values.
    lua_createtable(L, 0, 7);
    SetNumber(L, "wet", p.wet);
    SetNumber(L, "room", p.room);
    SetNumber(L, "damping", p.damping);
    SetNumber(L, "pre_delay", p.pre_delay);
    SetNumber(L, "echo", p.echo);
    SetNumber(L, "echo_delay", p.echo_delay);
    SetNumber(L, "echo_feedback", p.echo_feedback);
}

void ReadReverbParams(lua_State* L, int values, ReverbParams& p) {
    ReadFiniteNumberOption(L, values, "wet", p.wet);
    ReadFiniteNumberOption(L, values, "room", p.room);
    ReadFiniteNumberOption(L, values, "damping", p.damping);
    ReadFiniteNumberOption(L, values, "pre_delay", p.pre_delay);
    ReadFiniteNumberOption(L, values, "echo", p.echo);
    ReadFiniteNumberOption(L, values, "echo_delay", p.echo_delay);
    ReadFiniteNumberOption(L, values, "echo_feedback", p.echo_feedback);
}

int ReverbFn(lua_State* L) {
    AudioSystem* audio = Audio(L);
    const ReverbStatus s = audio ? audio->ReverbInfo() : ReverbStatus{};
    // The current values form the returned table itself. The target, the zones and the remaining
    // fields are then added to that same table.
    PushReverbParams(L, s.current);
    PushReverbParams(L, s.target);
    lua_setfield(L, -2, "target");
    lua_createtable(L, 0, static_cast<int>(s.contributions.size()));
    for (const ZoneContribution& z : s.contributions) SetNumber(L, z.preset.c_str(), z.weight);
    lua_setfield(L, -2, "zones");
    SetNumber(L, "level", s.level);
    SetText(L, "default", audio ? audio->DefaultReverb() : std::string("none"));
    return 1;
}

int ReverbPresetFn(lua_State* L) {
    const std::string name = Required(L, 1);
    AudioSystem* audio = Audio(L);
    ReverbParams p;
    // For a known preset p now holds its values, so a table of just {wet = 0.3} changes the wet
    // value and keeps the other six.
    const bool known = audio && audio->ReverbPreset(name, p);
    if (audio && lua_type(L, 2) == LUA_TTABLE) {
        ReadReverbParams(L, 2, p);
        audio->DefineReverbPreset(name, p);
        // Reads the preset back after defining it, so the script sees what the audio system holds
        // under the name.
        audio->ReverbPreset(name, p);
    } else if (!known) {
        lua_pushnil(L);
        return 1;
    }
    PushReverbParams(L, p);
    return 1;
}

int SetReverbFn(lua_State* L) {
    const std::string name = Required(L, 1);
    if (AudioSystem* audio = Audio(L)) audio->SetReverb(name);
    return 0;
}

int ReverbZoneFn(lua_State* L) {
    lua::CheckTable(L, 1);
    // These defaults stand for keys left out: a zone at the origin, 10 along each axis, with the
    // "room" preset.
    glm::vec3 position(0.0f), size(10.0f);
    float blend = 2.0f;
    std::string preset = "room";
    ReadVec3Option(L, 1, "position", position);
    ReadVec3Option(L, 1, "size", size);
    ReadFiniteNumberOption(L, 1, "blend", blend);
    ReadStringOption(L, 1, "preset", preset);
    AudioSystem* audio = Audio(L);
    // Scripts use Z as up and the engine Y, so the last two sizes change places: (4, 6, 3) becomes
    // (4, 3, 6). Lengths have no direction, hence abs here in place of the conversion used for the
    // position.
    const glm::vec3 extents(std::abs(size.x), std::abs(size.z), std::abs(size.y));
    // A negative blend is raised to 0. Without an audio system no zone is made and the id is 0.
    const std::int32_t id = audio ? audio->AddReverbZone(ZUpToYUp(position), extents, preset, std::max(0.0f, blend)) : 0;
    lua_pushinteger(L, id);
    return 1;
}

int RemoveReverbZoneFn(lua_State* L) {
    const lua_Integer id = lua::CheckInteger(L, 1, true);
    if (AudioSystem* audio = Audio(L)) audio->RemoveReverbZone(static_cast<std::int32_t>(id));
    return 0;
}

} // namespace

// The functions find the audio system through the context at each call, so the context must
// outlive their use by the Lua state.
void SetReverbFunctions(lua_State* L, GameContext& context, int audio) {
    SetContextFunction(L, context, audio, "level", LevelFn);
    SetContextFunction(L, context, audio, "reverb", ReverbFn);
    SetContextFunction(L, context, audio, "reverb_preset", ReverbPresetFn);
    SetContextFunction(L, context, audio, "set_reverb", SetReverbFn);
    SetContextFunction(L, context, audio, "reverb_zone", ReverbZoneFn);
    SetContextFunction(L, context, audio, "remove_reverb_zone", RemoveReverbZoneFn);
}

void SetMixFunctions(lua_State* L, GameContext& context, int audio) {
    SetContextFunction(L, context, audio, "thread", ThreadFn);
    SetContextFunction(L, context, audio, "doppler", DopplerFn);
    SetContextFunction(L, context, audio, "volume", VolumeFn);
    SetContextFunction(L, context, audio, "bus", BusFn);
    SetContextFunction(L, context, audio, "snapshot", SnapshotFn);
    SetContextFunction(L, context, audio, "set_snapshot", SetSnapshotFn);
    SetContextFunction(L, context, audio, "duck", DuckFn);
    SetContextFunction(L, context, audio, "ducks", DucksFn);
    SetContextFunction(L, context, audio, "occlusion", OcclusionFn);
}

} // namespace kx
