// The `speech` table: how subtitles and bubbles show, what is said now, the mouth track of a
// sound or a text, where recorded voices lie and under which keys, which lines lack one, and how
// long a text takes to say. Every function works on the face and speech system of the context.
//
// The voice folder comes from scripts, so it must lie inside the game's folder, the level's or
// the running mod's: anything else leaves the setting as it was, and no mod can point voice
// playback at files elsewhere.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <lauxlib.h>
#include <lua.h>

#include "gameplay/FaceSpeech.h"
#include "gameplay/LipSync.h"
#include "scene/Scene.h"
#include "scene/Utf8Path.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/LuaBinding.h"
#include "script/ScriptSystem.h"
#include "script/SpeechBinding.h"
#include "script/SubsystemBindings.h"

namespace kx {

namespace {

// The context lies in the first upvalue of the functions bound by BindSpeechTable. SampleTrackFn
// keeps a track in that place, so it must not call this.
GameContext& Context(lua_State* L) { return *static_cast<GameContext*>(lua_touserdata(L, lua_upvalueindex(1))); }
FaceSpeech* Speech(lua_State* L) { return Context(L).speech; }

// ---- the settings and what shows now

int SettingsFn(lua_State* L) {
    FaceSpeech* speech = Speech(L);
    // Without a speech system the options are read into this throwaway record, so the call still
    // answers with a full table of defaults and changes nothing lasting.
    SpeechSettings neutral;
    SpeechSettings& s = speech ? speech->settings : neutral;
    if (lua_type(L, 1) == LUA_TTABLE) {
        ReadBoolOption(L, 1, "subtitles", s.subtitles);
        ReadBoolOption(L, 1, "bubbles", s.bubbles);
        ReadFiniteNumberOption(L, 1, "range", s.range);
        ReadFiniteNumberOption(L, 1, "scale", s.scale);
        ReadLuaIntegerOption(L, 1, "max_subtitles", s.max_subtitles);
    }
    // Both limits are applied on each call, also on one that only reads: a scale of 10 is stored
    // and returned as 4, and max_subtitles of 0 as 1. The scale is read through the finite-number
    // reader because a NaN would pass std::clamp unchanged.
    s.scale = std::clamp(s.scale, 0.3f, 4.0f);
    s.max_subtitles = std::clamp(s.max_subtitles, 1, 8);
    lua_createtable(L, 0, 5);
    SetBoolField(L, "subtitles", s.subtitles);
    SetBoolField(L, "bubbles", s.bubbles);
    SetNumberField(L, "range", s.range);
    SetNumberField(L, "scale", s.scale);
    SetIntegerField(L, "max_subtitles", s.max_subtitles);
    return 1;
}

int SubtitleFn(lua_State* L) {
    const FaceSpeech* speech = Speech(L);
    if (speech && !speech->last_subtitle.empty()) PushText(L, speech->last_subtitle);
    else lua_pushnil(L);
    return 1;
}

int BubblesFn(lua_State* L) {
    const FaceSpeech* speech = Speech(L);
    lua_pushinteger(L, speech ? speech->bubble_count : 0);
    return 1;
}

int LinesFn(lua_State* L) {
    const FaceSpeech* speech = Speech(L);
    const auto lines = speech ? speech->ListLines() : std::vector<std::pair<entt::entity, LineStatus>>{};
    lua_createtable(L, static_cast<int>(lines.size()), 0);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The status table stays on top of the stack while the speaker is pushed above it. Setting
        // "who" pops the speaker, and lua_rawseti then pops the finished status into the list,
        // whose entries count from 1.
        PushLineStatus(L, lines[i].second);
        PushSpeechEntity(L, lines[i].first);
        lua_setfield(L, -2, "who");
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}

int StopAllFn(lua_State* L) {
    GameContext& context = Context(L);
    if (!context.speech) return 0;
    // Stops speaker by speaker through StopSpeaking, which does nothing unless this context is the
    // one now bound.
    for (const auto& [speaker, status] : context.speech->ListLines()) StopSpeaking(context, speaker);
    return 0;
}

// ---- mouth tracks

void PushVisemeCounts(lua_State* L, const LipSyncTrack& track) {
    int counts[kVisemeCount] = {};
    // A viseme number past the end is counted under the last one, which keeps the write inside the
    // array. Frames with visemes 0, 2, 2 give a count of 1 for the first name and 2 for the third.
    for (const LipSyncFrame& f : track.frames) ++counts[std::min<int>(f.viseme, kVisemeCount - 1)];
    lua_createtable(L, 0, kVisemeCount);
    for (int v = 0; v < kVisemeCount; ++v) SetIntegerField(L, VisemeName(v), counts[v]);
}

int SampleTrackFn(lua_State* L) {
    const auto* track = static_cast<const LipSyncTrack*>(lua_touserdata(L, lua_upvalueindex(1)));
    const float t = lua::NarrowToFloat(luaL_checknumber(L, 1));
    const VisemeSample sample = SampleLipSync(*track, t);
    // Starting at 0 and replacing only on a greater weight, a tie goes to the lower index: weights
    // 0.2, 0.5, 0.5 choose viseme 1. With all weights at zero the first viseme is named.
    int strongest = 0;
    for (int v = 1; v < kVisemeCount; ++v)
        if (sample.weights[v] > sample.weights[strongest]) strongest = v;
    lua_createtable(L, 0, 3);
    SetStringField(L, "viseme", VisemeName(strongest));
    SetNumberField(L, "jaw", sample.open);
    SetNumberField(L, "loud", sample.loud);
    return 1;
}

int CollectTrack(lua_State* L) {
    // Runs the destructor only, which frees what the track itself holds; the memory of the
    // userdata belongs to Lua, which releases it afterwards.
    static_cast<LipSyncTrack*>(lua_touserdata(L, 1))->~LipSyncTrack();
    return 0;
}

// The sampler keeps a copy of its own in a userdata that the garbage collector frees.
void PushTrackSampler(lua_State* L, const LipSyncTrack& track) {
    void* memory = lua_newuserdatauv(L, sizeof(LipSyncTrack), 0);
    // The track is constructed before the metatable with __gc is attached, so the collector cannot
    // run the destructor on raw memory. The closure made at the end holds the userdata as its
    // upvalue, and the track therefore lives as long as a script keeps the sampler, even after the
    // table from TrackFn is dropped.
    new (memory) LipSyncTrack(track);
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, CollectTrack);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    lua_pushcclosure(L, SampleTrackFn, 1);
}

int TrackFn(lua_State* L) {
    const std::string source(lua::CheckString(L, 1));
    // Only a real number counts, not a numeric string. The duration shapes a track made from text
    // and is ignored for an audio file.
    const float duration = lua_type(L, 2) == LUA_TNUMBER ? lua::NarrowToFloat(lua_tonumber(L, 2)) : 0.0f;
    LipSyncTrack track;
    if (IsAudioFileName(source)) {
        // A file that gives no track leaves the empty one in place, so the caller still gets the
        // full table, with 0 frames and a jaw_max of 0.
        if (const LipSyncTrack* loaded = LoadLipSync(ResolveAssetPath(Context(L), source))) track = *loaded;
    } else {
        track = LipSyncFromText(source, duration);
    }
    float jawMax = 0.0f;
    for (const LipSyncFrame& f : track.frames) jawMax = std::max(jawMax, f.open);
    lua_createtable(L, 0, 7);
    SetNumberField(L, "length", track.length);
    SetStringField(L, "source", track.source);
    SetIntegerField(L, "frames", static_cast<long long>(track.frames.size()));
    SetNumberField(L, "rate", track.rate);
    SetNumberField(L, "jaw_max", jawMax);
    PushVisemeCounts(L, track);
    lua_setfield(L, -2, "visemes");
    PushTrackSampler(L, track);
    lua_setfield(L, -2, "at");
    return 1;
}

// ---- voices

// Inside the game's folder, the level's or the running mod's.
bool MayHoldVoices(const GameContext& context, const std::string& folder) {
    // Without a script system there is no list of permitted folders to test against, so the answer
    // is no.
    if (folder.empty() || !context.scripts) return false;
    const ScriptSystem::Impl& host = *context.scripts->impl();
    std::vector<std::filesystem::path> folders = ModFolders(host, host.RunningMod());
    if (context.scene) folders.push_back(PathFromUtf8(context.scene->level_folder));
    return InsideOneOf(PathFromUtf8(folder), folders);
}

// The table index must be absolute, because the keys and values pushed during the walk would shift
// a relative one. The old list is emptied first, so an empty table leaves no extensions, and
// entries that are not strings are passed over.
void ReadExtensions(lua_State* L, int table, std::vector<std::string>& out) {
    out.clear();
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
        if (lua_type(L, -1) == LUA_TSTRING) out.emplace_back(lua_tostring(L, -1));
        // Pops the value and leaves the key, which lua_next needs to find the following entry.
        lua_pop(L, 1);
    }
}

// Takes a table with dir and exts, a folder as a string, or false to clear the setting; other
// values, and no value, change nothing. A table without dir means the folder "voice".
void ChooseVoiceFolder(lua_State* L, GameContext& context, SpeechSettings& s) {
    std::string folder;
    if (lua_type(L, 1) == LUA_TTABLE) {
        std::string dir = "voice";
        ReadStringOption(L, 1, "dir", dir);
        folder = ResolveAssetPath(context, dir);
    } else if (lua_type(L, 1) == LUA_TSTRING) {
        folder = ResolveAssetPath(context, lua_tostring(L, 1));
    } else {
        if (lua_isboolean(L, 1) && !lua_toboolean(L, 1)) s.voice_folder.clear();
        return;
    }
    // Tested before the assignment and before exts is read, so a refused folder changes neither
    // the folder nor the extensions.
    if (!MayHoldVoices(context, folder)) {
        SpeechWarn("voices: " + folder + " is outside the game's folder");
        return;
    }
    s.voice_folder = folder;
    if (lua_type(L, 1) != LUA_TTABLE) return;
    if (PushOption(L, 1, "exts") == LUA_TTABLE) ReadExtensions(L, lua_gettop(L), s.extensions);
    lua_pop(L, 1);
}

int VoicesFn(lua_State* L) {
    GameContext& context = Context(L);
    if (!context.speech) {
        lua_pushnil(L);
        return 1;
    }
    SpeechSettings& s = context.speech->settings;
    // The answer is the setting after the choice: a refused folder returns the one still in force,
    // and a call without arguments simply reads it.
    ChooseVoiceFolder(L, context, s);
    if (s.voice_folder.empty()) lua_pushnil(L);
    else PushText(L, s.voice_folder);
    return 1;
}

int VoiceFn(lua_State* L) {
    FaceSpeech* speech = Speech(L);
    const entt::entity who = SpeechEntityOf(L, 1);
    if (speech && lua_type(L, 2) == LUA_TSTRING) {
        // Built afresh and stored whole, so options left out return to the VoiceAssignment
        // defaults and do not keep the values of an earlier call.
        VoiceAssignment a;
        a.voice = lua_tostring(L, 2);
        if (lua_type(L, 3) == LUA_TTABLE) {
            ReadFiniteNumberOption(L, 3, "pitch", a.pitch);
            ReadStringOption(L, 3, "fallback", a.fallback);
            ReadFiniteNumberOption(L, 3, "fallback_pitch", a.fallback_pitch);
        }
        speech->voices[who] = a;
    }
    const VoiceAssignment none;
    const VoiceAssignment* a = &none;
    if (speech)
        if (const auto it = speech->voices.find(who); it != speech->voices.end()) a = &it->second;
    PushText(L, a == &none ? std::string() : a->voice);
    lua_pushnumber(L, a == &none ? 1.0f : a->pitch);
    return 2;
}

int VoiceKeyFn(lua_State* L) {
    PushText(L, VoiceKey(lua::CheckString(L, 1)));
    return 1;
}

int VoiceFileFn(lua_State* L) {
    SayOptions line;
    line.text = std::string(lua::CheckString(L, 1));
    // The lookup runs on a request that holds the text alone, with an empty voice name when the
    // second argument is not a string.
    const std::string voice = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : "";
    const FaceSpeech* speech = Speech(L);
    const std::string file = speech ? speech->VoiceFile(line, voice) : std::string();
    if (file.empty()) lua_pushnil(L);
    else PushText(L, file);
    return 1;
}

int MissingFn(lua_State* L) {
    const FaceSpeech* speech = Speech(L);
    const std::vector<MissingLine> missing = speech ? speech->missing : std::vector<MissingLine>{};
    lua_createtable(L, static_cast<int>(missing.size()), 0);
    for (std::size_t i = 0; i < missing.size(); ++i) {
        lua_createtable(L, 0, 3);
        SetStringField(L, "text", missing[i].text);
        SetStringField(L, "voice", missing[i].voice);
        // The same function serves voice_key, so a script can match this list against keys it
        // works out itself.
        SetStringField(L, "key", VoiceKey(missing[i].text));
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}

int TextDurationFn(lua_State* L) {
    lua_pushnumber(L, TextDuration(lua::CheckString(L, 1)));
    return 1;
}

} // namespace

// The functions look up context.speech when they are called, not when they are bound, so a speech
// system set or removed later is noticed. The context itself must outlive the use of the table.
void BindSpeechTable(lua_State* L, GameContext& context) {
    BindContextTable(L, context, "speech",
                     {{"settings", SettingsFn},
                      {"subtitle", SubtitleFn},
                      {"bubbles", BubblesFn},
                      {"lines", LinesFn},
                      {"stop_all", StopAllFn},
                      {"track", TrackFn},
                      {"voices", VoicesFn},
                      {"voice", VoiceFn},
                      {"voice_key", VoiceKeyFn},
                      {"voice_file", VoiceFileFn},
                      {"missing", MissingFn},
                      {"text_duration", TextDurationFn}});
}

} // namespace kx
