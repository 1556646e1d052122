// The scripts' hold on the sound system: the `audio` table (its cue functions here, its mix
// and reverb functions in AudioMixScripts.cpp), the music globals,
// the `music` table of the interactive score, play_cue, and the built-in music director that
// runs in every level's Lua state and is ticked once a frame.
//
// The functions keep nothing: every call reaches the audio system through the game context.
// A required argument of the wrong type is the binding layer's argument error; an optional
// argument or an option key of another type, or a number that isn't finite, counts as absent.
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <lauxlib.h>
#include <lua.h>

#include "audio/AudioSystem.h"
#include "base/Axes.h"
#include "base/Log.h"
#include "scene/Utf8Path.h"
#include "scene/Scene.h"
#include "scene/WorldSettings.h"
#include "script/AudioMixScripts.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/LuaBinding.h"
#include "script/ScriptHost.h"
#include "script/ScriptSystem.h"
#include "script/SubsystemBindings.h"

namespace kx {

namespace {

// The music director, run as "@music.lua" right after the music table is filled.
constexpr const char* kMusicDirector = R"lua(--[[ The engine's music director.

It sets the playing score's intensity from the fighting around the player, the player's speed
and a function of the game's own, plays stingers when a fight starts and when it is over, and
asks for sections by intensity. It is off in every new level until a script switches it on:

  music.auto(options)  switches it on with these options and returns its status table
                       (target, threat, speed, fighting, alerted, in_fight, calm_for, section)
  music.auto()         returns that status table, or nil while the director is off
  music.auto(false)    switches it off; the score keeps its intensity and section

The options are read again at every frame, so a script may change them in place:

  combat = false        don't count the fighting (on by default)
  combat_weight = 1     factor on the combat threat
  near = vec3(...)      where fighters are counted around (default: the player)
  radius = 80           how far from there fighters count (default: the combat AI's own)
  speed = {from = 6, to = 16, weight = 0.6}
                        speed in m/s giving nothing at `from` and `weight` at `to` (off unless given)
  speed_of = function() return speed end
                        the player's speed in m/s (default: the player's horizontal speed)
  base = 0              the lowest intensity
  max = 1               the highest intensity
  sections = {explore = 0, fight = 0.8}
                        the section whose threshold is the highest at or below the intensity
  on_fight = "name"     stinger played when a fight starts
  on_clear = "name"     stinger played when a fight is over
  clear_after = 4       seconds with nobody fighting before a fight counts as over
  source = function() return 0.5 end
                        anything else the game wants to count, 0..1
]]
local music = music
if type(music) ~= "table" then return end

local auto, state = nil, nil

function music.auto(options)
  if options == nil then return state end
  if options == false then
    auto, state = nil, nil
    return nil
  end
  auto = options
  state = {target = 0, threat = 0, speed = 0, fighting = 0, alerted = 0, in_fight = false, calm_for = 0}
  return state
end

local function live_player()
  local p = player
  if p ~= nil and p.valid then return p end
  return nil
end

function music._tick(dt)
  if auto == nil or state == nil then return end
  local info = music.info()
  if info == nil then return end
  local x = auto.base or 0
  state.threat, state.fighting, state.alerted = 0, 0, 0

  if auto.combat ~= false and type(combat) == "table" and type(combat.threat) == "function" then
    local centre = auto.near
    if centre == nil then
      local p = live_player()
      if p ~= nil then centre = p.position end
    end
    local t, counts = combat.threat(centre, auto.radius)
    t = t or 0
    state.threat = t
    if type(counts) == "table" then
      state.fighting = counts.fighting or 0
      state.alerted = counts.alerted or 0
    end
    x = math.max(x, t * (auto.combat_weight or 1))
  end

  local speed = auto.speed
  if speed ~= nil then
    local v = 0
    if auto.speed_of ~= nil then
      v = auto.speed_of() or 0
    else
      local p = live_player()
      local u = p ~= nil and p.velocity or nil
      if u ~= nil then v = math.sqrt(u.x * u.x + u.y * u.y) end
    end
    state.speed = v
    local from, to = speed.from or 6, speed.to or 16
    local k = 0
    if to > from then k = math.min(math.max((v - from) / (to - from), 0), 1) end
    x = math.max(x, k * (speed.weight or 0.6))
  end

  if auto.source ~= nil then x = math.max(x, auto.source() or 0) end

  x = math.min(x, auto.max or 1)
  state.target = x
  music.intensity(x)

  if state.fighting > 0 then
    if not state.in_fight and auto.on_fight ~= nil then music.stinger(auto.on_fight) end
    state.in_fight = true
    state.calm_for = 0
  elseif state.in_fight then
    state.calm_for = state.calm_for + dt
    if state.calm_for >= (auto.clear_after or 4) then
      state.in_fight = false
      if auto.on_clear ~= nil then music.stinger(auto.on_clear) end
    end
  end

  local sections = auto.sections
  if sections ~= nil then
    local chosen, best = nil, nil
    for name, threshold in pairs(sections) do
      if threshold <= x and (best == nil or threshold > best) then chosen, best = name, threshold end
    end
    if chosen ~= nil then
      local asked = info.pending or info.section
      if chosen ~= asked then music.section(chosen) end
      state.section = chosen
    end
  end
end
)lua";

// The pointer is the light userdata that PushFunction stores as the first upvalue. Calling this
// outside a function registered that way would read something else.
GameContext& Context(lua_State* L) { return *static_cast<GameContext*>(lua_touserdata(L, lua_upvalueindex(1))); }
AudioSystem* Audio(lua_State* L) { return Context(L).audio; }

} // namespace

// Turns a name from a script into a file path. With a script host the host's own rule decides;
// without one, relative names are taken from the level's folder.
std::string ResolveAssetPath(const GameContext& context, const std::string& name) {
    if (context.scripts) return ScriptAssetPath(*context.scripts->impl(), name);
    // An empty name has to stop here, since joining it to the folder below would give a path to
    // the folder itself.
    if (name.empty()) return {};
    std::filesystem::path file = PathFromUtf8(name);
    const std::string folder = context.scene ? context.scene->level_folder : std::string();
    // With the level folder "levels/one", "a.ogg" becomes "levels/one/a.ogg", while an absolute
    // path stays as given. A relative name without a level folder stays relative.
    if (file.is_relative() && !folder.empty()) file = PathFromUtf8(folder) / file;
    return Utf8FromPath(file);
}

namespace {

// Reports to scripts show the bare name: "levels/one/a.ogg" is given as "a.ogg". The conversions
// to and from UTF-8 keep names outside ASCII intact.
std::string FileNameOf(const std::string& path) { return Utf8FromPath(PathFromUtf8(path).filename()); }

// Optional places and option keys: the value when it has the type (and is finite), else absent.
std::optional<float> OptFinite(lua_State* L, int index) {
    // lua_type is used because lua_isnumber also accepts numeric strings, which count as absent
    // here.
    if (lua_type(L, index) != LUA_TNUMBER) return std::nullopt;
    const float v = lua::NarrowToFloat(lua_tonumber(L, index));
    return std::isfinite(v) ? std::optional<float>(v) : std::nullopt;
}
void ReadFinite(lua_State* L, int options, const char* key, float& out) { ReadFiniteNumberOption(L, options, key, out); }
std::optional<std::string> OptString(lua_State* L, int index) {
    // lua_isstring would say yes to a number as well. With the exact type a number is no string,
    // so music.section(5) is a query and not a request for a section "5".
    if (lua_type(L, index) != LUA_TSTRING) return std::nullopt;
    return std::string(lua_tostring(L, index));
}
std::string Required(lua_State* L, int index) { return std::string(lua::CheckString(L, index)); }

// A whole number: a Lua integer or a float without a fraction; anything else raises.
lua_Integer RequiredWhole(lua_State* L, int index) { return lua::CheckInteger(L, index, true); }

// Calls f(position, type, index) for each element of the array in options[key] (a table), from 1
// to its length, with the element at `index` of the stack; the stack is as it was afterwards.
template <class F> void ForEachElement(lua_State* L, int options, const char* key, F&& f) {
    // The height is remembered so that the last line can drop the field whatever its type was.
    // When the key holds no table, f is never called.
    const int top = lua_gettop(L);
    if (lua_getfield(L, options, key) == LUA_TTABLE) {
        const int array = lua_gettop(L);
        // The raw length is that of the array part as Lua sees it. In a table with holes it may
        // end at any border, so elements behind a hole may not be visited.
        const lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, array));
        for (lua_Integer i = 1; i <= n; ++i) {
            const int type = lua_rawgeti(L, array, i);
            f(i, type, lua_gettop(L));
            // Drops the element and whatever f left above it, so f needn't balance the stack, and
            // the next element lands at the same index.
            lua_settop(L, array);
        }
    }
    lua_settop(L, top);
}

// Registers f with the context as its upvalue. The context is held as a bare pointer that Lua
// neither owns nor frees, so it must outlive these functions.
void PushFunction(lua_State* L, GameContext& context, lua_CFunction f, const char* name, int table) {
    lua_pushlightuserdata(L, &context);
    lua_pushcclosure(L, f, 1);
    // Stack indices are never 0, so 0 can stand for "make it a global". A real index has to be
    // absolute, as the closure now lies on top and would shift a relative one.
    if (table) lua_setfield(L, table, name);
    else lua_setglobal(L, name);
}

// The `file` key of the table at `index` (empty when absent), resolved.
std::string FileOption(lua_State* L, const GameContext& context, int index) {
    std::string file;
    ReadStringOption(L, index, "file", file);
    return ResolveAssetPath(context, file);
}

// A stinger's moment: "now" 0, "bar" 2, any other word the next beat.
std::int32_t AtWord(const std::string& word) { return word == "now" ? 0 : word == "bar" ? 2 : 1; }

// ---- cues

int PlayCueFn(lua_State* L) {
    const std::string name = Required(L, 1);
    std::optional<glm::vec3> at;
    // A vector with a component that isn't finite counts as no place at all, and the cue is then
    // passed on without a position. A good one is converted from the scripts' Z-up axes to the
    // engine's.
    if (const glm::vec3* p = TestVec3(L, 2); p && std::isfinite(p->x) && std::isfinite(p->y) && std::isfinite(p->z))
        at = ZUpToYUp(*p);
    const float volume = OptFinite(L, 3).value_or(1.0f);
    AudioSystem* audio = Audio(L);
    lua_pushboolean(L, audio && audio->PlayCue(name, at, volume));
    return 1;
}

// Builds a whole cue from the options and hands it over in one call. It returns false when no
// usable clip was listed or there is no audio system.
int CueFn(lua_State* L) {
    SoundCue cue;
    cue.name = Required(L, 1);
    lua::CheckTable(L, 2);
    GameContext& context = Context(L);
    ForEachElement(L, 2, "clips", [&](lua_Integer, int type, int element) {
        if (type == LUA_TSTRING) {
            // A plain string is the short form of a clip: layer 1 and weight 1. Elements that are
            // neither string nor table are passed over.
            cue.clips.push_back({ResolveAssetPath(context, lua_tostring(L, element)), 1, 1.0f});
        } else if (type == LUA_TTABLE) {
            SoundClip clip;
            clip.file = FileOption(L, context, element);
            std::int32_t layer = 1;
            // Layers count from 1. A layer of 0 or below is ignored, and the clip keeps the layer
            // SoundClip starts with.
            if (ReadIntegerOption(L, element, "layer", layer) && layer > 0) clip.layer = layer;
            ReadFinite(L, element, "weight", clip.weight);
            cue.clips.push_back(std::move(clip));
        }
    });
    // Returns before DefineCue, so a call with no usable clip leaves a cue already defined under
    // this name as it was.
    if (cue.clips.empty()) {
        lua_pushboolean(L, 0);
        return 1;
    }
    ReadStringOption(L, 2, "pick", cue.pick);
    ReadFinite(L, 2, "volume", cue.volume);
    ReadFinite(L, 2, "volume_variance", cue.volume_variance);
    ReadFinite(L, 2, "pitch", cue.pitch);
    ReadFinite(L, 2, "pitch_variance", cue.pitch_variance);
    ReadFinite(L, 2, "cooldown", cue.cooldown);
    ReadIntegerOption(L, 2, "max_instances", cue.max_instances);
    ReadStringOption(L, 2, "bus", cue.bus);
    ReadFinite(L, 2, "radius", cue.radius);
    AudioSystem* audio = Audio(L);
    if (audio) audio->DefineCue(cue);
    lua_pushboolean(L, audio != nullptr);
    return 1;
}

int CueStatsFn(lua_State* L) {
    const std::string name = Required(L, 1);
    AudioSystem* audio = Audio(L);
    // An unknown cue gives nil, which a script can tell from a known cue that hasn't played yet.
    if (!audio || !audio->HasCue(name)) {
        lua_pushnil(L);
        return 1;
    }
    const CueReport report = audio->CueStats(name);
    lua_createtable(L, 0, 4);
    SetIntegerField(L, "plays", report.plays);
    SetIntegerField(L, "skipped", report.skipped);
    SetIntegerField(L, "playing", report.playing);
    // The picks are built as a nested array while the report table waits below it, and
    // lua_setfield then stores them as "last".
    lua_createtable(L, static_cast<int>(report.last.size()), 0);
    for (std::size_t i = 0; i < report.last.size(); ++i) {
        const CuePick& pick = report.last[i];
        lua_createtable(L, 0, 4);
        SetStringField(L, "file", FileNameOf(pick.file));
        SetIntegerField(L, "layer", pick.layer);
        SetNumberField(L, "volume", pick.volume);
        SetNumberField(L, "pitch", pick.pitch);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    lua_setfield(L, -2, "last");
    return 1;
}

int SeedCuesFn(lua_State* L) {
    const lua_Integer seed = RequiredWhole(L, 1);
    // The cast keeps the low 32 bits: -1 becomes 4294967295, and two seeds that differ by a
    // multiple of 2^32 are the same seed.
    if (AudioSystem* audio = Audio(L)) audio->SeedCues(static_cast<std::uint32_t>(seed));
    return 0;
}

// ---- music tracks

// The MusicOptions keys of the table at `index` over the defaults.
MusicOptions ReadMusicOptions(lua_State* L, int index) {
    MusicOptions options;
    ReadFinite(L, index, "volume", options.volume);
    ReadFinite(L, index, "fade", options.fade);
    ReadBoolOption(L, index, "loop", options.loop);
    ReadFinite(L, index, "start", options.start);
    return options;
}

// Takes three forms: a path with volume and fade, a path with an options table, or one table that
// holds a list of files. A first argument of another type does nothing and raises no error.
int PlayMusicFn(lua_State* L) {
    AudioSystem* audio = Audio(L);
    GameContext& context = Context(L);
    if (lua_type(L, 1) == LUA_TSTRING) {
        const std::string path = ResolveAssetPath(context, lua_tostring(L, 1));
        if (lua_istable(L, 2)) {
            MusicOptions options = ReadMusicOptions(L, 2);
            // The third argument wins over the table's key: play_music("a.ogg", {fade = 2}, 5)
            // fades with 5.
            if (const auto fade = OptFinite(L, 3)) options.fade = *fade;
            // A single file goes in as a list of one, because PlaySingleTrack has no place for the
            // loop and start options.
            if (audio) audio->PlayTracks({path}, options, false);
        } else {
            // This form has defaults of its own, 0.6 and 1, and doesn't use those of MusicOptions.
            const float volume = OptFinite(L, 2).value_or(0.6f);
            const float fade = OptFinite(L, 3).value_or(1.0f);
            if (audio) audio->PlaySingleTrack(path, volume, fade);
        }
    } else if (lua_istable(L, 1)) {
        std::vector<std::string> files;
        // Elements that aren't strings are left out, and the remaining files keep their order in
        // the list.
        ForEachElement(L, 1, "files", [&](lua_Integer, int type, int element) {
            if (type == LUA_TSTRING) files.push_back(ResolveAssetPath(context, lua_tostring(L, element)));
        });
        bool shuffle = false;
        // Shuffle is read apart from the other options because it is no part of MusicOptions;
        // PlayTracks takes it as a separate argument.
        ReadBoolOption(L, 1, "shuffle", shuffle);
        const MusicOptions options = ReadMusicOptions(L, 1);
        if (audio) audio->PlayTracks(files, options, shuffle);
    }
    return 0;
}

int StopMusicFn(lua_State* L) {
    const float fade = OptFinite(L, 1).value_or(1.0f);
    if (AudioSystem* audio = Audio(L)) audio->StopMusic(fade);
    return 0;
}

int QueueMusicFn(lua_State* L) {
    // The path is resolved before the audio system is looked up, so a missing or wrong argument
    // raises an error even when there is no audio.
    const std::string path = ResolveAssetPath(Context(L), Required(L, 1));
    if (AudioSystem* audio = Audio(L)) audio->QueueMusic(path);
    return 0;
}

int NextTrackFn(lua_State* L) {
    if (AudioSystem* audio = Audio(L)) audio->NextTrack();
    return 0;
}

int MusicInfoFn(lua_State* L) {
    AudioSystem* audio = Audio(L);
    const MusicStatus info = audio ? audio->MusicInfo() : MusicStatus{};
    // Nil means that nothing plays and nothing is fading. While a last track dies away with no
    // successor, the script still gets a table, with an empty track name and the fading count.
    if (info.track.empty() && info.fading == 0) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 10);
    SetStringField(L, "track", info.track.empty() ? std::string() : FileNameOf(info.track));
    SetNumberField(L, "position", info.position);
    SetNumberField(L, "length", info.length);
    SetNumberField(L, "volume", info.volume);
    SetNumberField(L, "target", info.target);
    SetBoolField(L, "streamed", info.streamed);
    SetIntegerField(L, "fading", info.fading);
    SetNumberField(L, "fading_volume", info.fading_volume);
    SetIntegerField(L, "index", info.index);
    SetIntegerField(L, "count", info.count);
    return 1;
}

// ---- the score

// A fade window from a table of one or two numbers; another value leaves the pair.
void ReadWindow(lua_State* L, int table, const char* key, float window[2]) {
    const int top = lua_gettop(L);
    if (lua_getfield(L, table, key) == LUA_TTABLE) {
        const int t = lua_gettop(L);
        // Both numbers are read right after being pushed, so -1 is the element just fetched. The
        // leftovers are cleared by the lua_settop at the end.
        lua_geti(L, t, 1);
        const std::optional<float> from = OptFinite(L, -1);
        lua_geti(L, t, 2);
        const std::optional<float> to = OptFinite(L, -1);
        if (from) {
            window[0] = *from;
            // One number sets both ends: {0.4} gives 0.4 and 0.4, while {0.2, 0.6} gives 0.2 and
            // 0.6. Without a usable first number the window stays unchanged, even if the second is
            // fine.
            window[1] = to.value_or(*from);
        }
    }
    lua_settop(L, top);
}

// Collects the whole score on the C++ side before the audio system sees it. Keys left out keep the
// defaults of Score, ScoreLayer and Stinger.
int DefineFn(lua_State* L) {
    lua::CheckTable(L, 1);
    // Drops extra arguments, so the options table is the one value on the stack while the lists
    // below are read.
    lua_settop(L, 1);
    GameContext& context = Context(L);
    Score score;
    ReadStringOption(L, 1, "name", score.name);
    ReadFinite(L, 1, "bpm", score.bpm);
    ReadIntegerOption(L, 1, "beats", score.beats);
    ReadFinite(L, 1, "volume", score.volume);
    ReadFinite(L, 1, "fade", score.fade);
    ReadFinite(L, 1, "rise", score.rise);
    ReadFinite(L, 1, "fall", score.fall);
    ReadStringOption(L, 1, "section", score.section);
    ForEachElement(L, 1, "layers", [&](lua_Integer i, int type, int element) {
        if (type != LUA_TTABLE) return;
        ScoreLayer layer;
        // The default name uses the position in the script's array, not the number of layers kept.
        // If the first element isn't a table and is skipped, an unnamed second one is still
        // "layer2".
        layer.name = "layer" + std::to_string(i);
        ReadStringOption(L, element, "name", layer.name);
        layer.file = FileOption(L, context, element);
        ReadStringOption(L, element, "section", layer.section);
        ReadFinite(L, element, "volume", layer.volume);
        ReadWindow(L, element, "fade_in", layer.fade_in);
        ReadWindow(L, element, "fade_out", layer.fade_out);
        score.layers.push_back(std::move(layer));
    });
    ForEachElement(L, 1, "stingers", [&](lua_Integer i, int type, int element) {
        if (type != LUA_TTABLE) return;
        Stinger stinger;
        stinger.name = "stinger" + std::to_string(i);
        ReadStringOption(L, element, "name", stinger.name);
        stinger.file = FileOption(L, context, element);
        ReadFinite(L, element, "volume", stinger.volume);
        std::string at;
        // AtWord is applied when the key is present, since its fallback for unknown words is the
        // next beat. Without the key the stinger keeps its own default moment.
        if (ReadStringOption(L, element, "at", at)) stinger.at = AtWord(at);
        ReadFinite(L, element, "duck", stinger.duck);
        score.stingers.push_back(std::move(stinger));
    });
    // The name is copied before the score is moved away, because score.name can't be relied on
    // after the move. The script gets the name back even without an audio system.
    const std::string name = score.name;
    if (AudioSystem* audio = Audio(L)) audio->DefineScore(std::move(score));
    lua_pushlstring(L, name.data(), name.size());
    return 1;
}

int PlayFn(lua_State* L) {
    const std::string name = Required(L, 1);
    // An intensity of -1 and an empty section are what PlayScore receives when the script gives
    // neither.
    float intensity = -1.0f;
    std::string section;
    if (lua_istable(L, 2)) {
        ReadFinite(L, 2, "intensity", intensity);
        ReadStringOption(L, 2, "section", section);
    }
    AudioSystem* audio = Audio(L);
    lua_pushboolean(L, audio && audio->PlayScore(name, section, intensity));
    return 1;
}

int StopFn(lua_State* L) {
    const float fade = OptFinite(L, 1).value_or(2.0f);
    if (AudioSystem* audio = Audio(L)) audio->StopScore(fade);
    return 0;
}

// Has two uses with different results: with a name it asks for that section and returns whether
// that worked, without one it returns the name of the current section.
int SectionFn(lua_State* L) {
    AudioSystem* audio = Audio(L);
    if (const auto name = OptString(L, 1)) {
        // Just the boolean true asks for an immediate change. Other values that Lua counts as
        // true, such as 1, don't.
        const bool now = lua_type(L, 2) == LUA_TBOOLEAN && lua_toboolean(L, 2);
        lua_pushboolean(L, audio && audio->SetSection(*name, now));
        return 1;
    }
    const std::string section = audio ? audio->ScoreInfo().section : std::string();
    lua_pushlstring(L, section.data(), section.size());
    return 1;
}

int IntensityFn(lua_State* L) {
    AudioSystem* audio = Audio(L);
    // The second argument must be the boolean true to have an effect, as in SectionFn. The
    // director calls this with the number alone.
    if (const auto x = OptFinite(L, 1); x && audio)
        audio->SetIntensity(*x, lua_type(L, 2) == LUA_TBOOLEAN && lua_toboolean(L, 2));
    // Returns the score's intensity, not the target that InfoFn reports beside it. Without an
    // audio system it is 0.
    lua_pushnumber(L, audio ? audio->ScoreInfo().intensity : 0.0f);
    return 1;
}

int StingerFn(lua_State* L) {
    const std::string name = Required(L, 1);
    // AtWord yields 0 to 2, so -1 tells PlayStinger that the script named no moment.
    std::int32_t at = -1;
    if (const auto word = OptString(L, 2)) at = AtWord(*word);
    AudioSystem* audio = Audio(L);
    lua_pushboolean(L, audio && audio->PlayStinger(name, at));
    return 1;
}

int DefinedFn(lua_State* L) {
    const std::string name = Required(L, 1);
    AudioSystem* audio = Audio(L);
    lua_pushboolean(L, audio && audio->HasScore(name));
    return 1;
}

int InfoFn(lua_State* L) {
    AudioSystem* audio = Audio(L);
    const ScoreStatus info = audio ? audio->ScoreInfo() : ScoreStatus{};
    // An empty name means there is no score to report on. The director's tick depends on this nil:
    // it returns early and leaves the intensity alone.
    if (info.name.empty()) {
        lua_pushnil(L);
        return 1;
    }
    lua_newtable(L);
    SetStringField(L, "name", info.name);
    SetStringField(L, "section", info.section);
    // The field is left out when no change is waiting. The director reads info.pending or
    // info.section, and since an empty string is true in Lua, setting one here would hide the
    // current section.
    if (!info.pending.empty()) SetStringField(L, "pending", info.pending);
    SetNumberField(L, "intensity", info.intensity);
    SetNumberField(L, "target", info.target);
    SetNumberField(L, "volume", info.volume);
    SetNumberField(L, "beats", info.beats);
    SetIntegerField(L, "bar", info.bar);
    SetIntegerField(L, "beat", info.beat);
    SetNumberField(L, "seconds_per_beat", info.seconds_per_beat);
    SetNumberField(L, "duck", info.duck);
    SetIntegerField(L, "stingers", info.stingers);
    SetIntegerField(L, "section_changes", info.section_changes);
    // A script finds these two fields missing until the count of stingers is above 0, so they
    // never describe a stinger that hasn't played.
    if (info.stingers > 0) {
        SetStringField(L, "last_stinger", info.last_stinger);
        SetNumberField(L, "last_stinger_beat", info.last_stinger_beat);
    }
    lua_createtable(L, static_cast<int>(info.layers.size()), 0);
    for (std::size_t i = 0; i < info.layers.size(); ++i) {
        const ScoreLayerStatus& layer = info.layers[i];
        lua_createtable(L, 0, 4);
        SetStringField(L, "name", layer.name);
        SetStringField(L, "section", layer.section);
        SetNumberField(L, "volume", layer.volume);
        SetBoolField(L, "playing", layer.playing);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    lua_setfield(L, -2, "layers");
    // Each layer's gain under its own name too (a layer named like a field above doesn't hide it).
    for (const ScoreLayerStatus& layer : info.layers) {
        // With a layer "drums" a script can read info.drums. A layer named "volume" finds the
        // field taken and is reachable through layers alone; of two layers with the same name the
        // first keeps the field.
        lua_getfield(L, -1, layer.name.c_str());
        const bool taken = !lua_isnil(L, -1);
        lua_pop(L, 1);
        if (!taken) SetNumberField(L, layer.name.c_str(), layer.volume);
    }
    return 1;
}

// Runs the director's text; a failure is logged and the music table goes on without it.
void RunMusicDirector(lua_State* L) {
    const int top = lua_gettop(L);
    // The chunk is called just when it loaded, and either failure leaves its message on top for
    // ErrorText. lua_pcall keeps an error in the director from ending the binding of the audio
    // functions.
    if (lua::LoadText(L, kMusicDirector, "music.lua") != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK)
        Log(LogLevel::Error, "music.lua: %s", lua::ErrorText(L, -1).c_str());
    lua_settop(L, top);
}

} // namespace

// Builds the tables in steps whose order matters: the director needs the music table, and the
// later steps still need the audio table. The converters aren't used here.
void BindAudioScripts(lua_State* L, GameContext& context, const BindingConverters&) {
    const int top = lua_gettop(L);
    // 1. The audio table with the levels and the reverb.
    lua_newtable(L);
    // lua_setglobal pops what it stores, so a second reference is pushed first. It keeps the table
    // on the stack for the functions added later.
    lua_pushvalue(L, -1);
    lua_setglobal(L, "audio");
    const int audio = lua_gettop(L);
    SetReverbFunctions(L, context, audio);

    // 2. The music globals.
    PushFunction(L, context, PlayMusicFn, "play_music", 0);
    PushFunction(L, context, StopMusicFn, "stop_music", 0);
    PushFunction(L, context, QueueMusicFn, "queue_music", 0);
    PushFunction(L, context, NextTrackFn, "next_track", 0);
    PushFunction(L, context, MusicInfoFn, "music_info", 0);

    // 3. The score table.
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setglobal(L, "music");
    // An absolute index, like the one of the audio table. Both stay valid because the steps below
    // put the stack back to this height.
    const int music = lua_gettop(L);
    // The music table must exist as a global before the director runs: its text takes the table
    // into a local when loaded and stops if there is none. It then adds auto and _tick to the same
    // table.
    PushFunction(L, context, DefineFn, "define", music);
    PushFunction(L, context, PlayFn, "play", music);
    PushFunction(L, context, StopFn, "stop", music);
    PushFunction(L, context, SectionFn, "section", music);
    PushFunction(L, context, IntensityFn, "intensity", music);
    PushFunction(L, context, StingerFn, "stinger", music);
    PushFunction(L, context, DefinedFn, "defined", music);
    PushFunction(L, context, InfoFn, "info", music);

    // 4. The director.
    RunMusicDirector(L);

    // 5. Cues, then the mix.
    PushFunction(L, context, PlayCueFn, "play_cue", 0);
    // The audio table still lies below the music table, so its index from step 1 holds and the cue
    // functions join the reverb ones.
    PushFunction(L, context, CueFn, "cue", audio);
    PushFunction(L, context, CueStatsFn, "cue_stats", audio);
    PushFunction(L, context, SeedCuesFn, "seed_cues", audio);
    SetMixFunctions(L, context, audio);
    // Removes both tables from the stack; the globals keep them alive.
    lua_settop(L, top);
}

// Runs one step of the director, with dt being the time it adds up to decide that a fight is over.
// The step does nothing until a script has called music.auto with options.
void TickMusicScript(lua_State* L, float dt) {
    const int top = lua_gettop(L);
    // The table is looked up anew at each call. If a script has replaced the music global or
    // removed _tick, the step is skipped without an error.
    if (lua_getglobal(L, "music") == LUA_TTABLE && lua_getfield(L, -1, "_tick") != LUA_TNIL) {
        lua_pushnumber(L, dt);
        // An error, for example one raised by a script's own source function, is logged and goes
        // no further. The director stays switched on, so the next call tries again.
        if (lua_pcall(L, 1, 0, 0) != LUA_OK) Log(LogLevel::Error, "music.lua: %s", lua::ErrorText(L, -1).c_str());
    }
    // Clears the table, a field that wasn't called and an error message alike, whichever way the
    // lines above went.
    lua_settop(L, top);
}

} // namespace kx
