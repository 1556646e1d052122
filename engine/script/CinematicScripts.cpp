// The `cinematic` and `replay` tables: the scripts' hold on the level's cinematics and on the
// input recorder. The functions keep nothing; each reaches the run's Cinematics or kx::Replay
// through the game context and answers with a fixed value when the game has none. A required
// string that isn't one is the binding layer's argument error; an options table of another type
// counts as none, and an option of another type as absent.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>

#include <lauxlib.h>
#include <lua.h>

#include "base/Files.h"
#include "base/Log.h"
#include "base/UserFolder.h"
#include "scene/Cinematics.h"
#include "scene/Replay.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/LuaBinding.h"
#include "script/ModBudget.h"
#include "script/SubsystemBindings.h"

namespace fs = std::filesystem;

namespace kx {

namespace {

// Takes the GameContext from the running C function's first upvalue and dereferences it unchecked.
// Call it only from a function that was registered with that upvalue.
GameContext& Context(lua_State* L) { return *static_cast<GameContext*>(lua_touserdata(L, lua_upvalueindex(1))); }

CinematicFlags FlagsOf(GameContext& context) { return {context.script_camera, context.player_input}; }

// Userdata passes as well as a table, because the reads use lua_getfield, which follows __index.
// Any other type, nil included, counts as no options at all.
bool IsOptions(lua_State* L, int index) { return lua_istable(L, index) || lua_isuserdata(L, index); }

// A number option of the options table at `index`; absent when it isn't a number.
bool NumberOption(lua_State* L, int index, const char* key, lua_Number& out) {
    if (!IsOptions(L, index)) return false;
    lua_getfield(L, index, key);
    // Compares the exact type because lua_isnumber would also accept a numeric string: {from =
    // "2.5"} counts as absent, {from = 2.5} is taken.
    const bool given = lua_type(L, -1) == LUA_TNUMBER;
    if (given) out = lua_tonumber(L, -1);
    // The value is popped whether or not it was a number, so the stack leaves as it came. `out` is
    // untouched when the option is absent, which is how the caller's default survives.
    lua_pop(L, 1);
    return given;
}


// ---- cinematic

int CinematicPlay(lua_State* L) {
    const std::string name(lua::CheckString(L, 1));
    GameContext& context = Context(L);
    lua_Number from = 0.0;
    NumberOption(L, 2, "from", from);
    // Answers false both when the game has no Cinematics and when Play refuses. Without a `from`
    // option, Play gets 0.
    lua_pushboolean(L, context.cinematics &&
                           context.cinematics->Play(name, FlagsOf(context), static_cast<float>(from)));
    return 1;
}

int CinematicSkip(lua_State* L) {
    if (Cinematics* c = Context(L).cinematics) c->Skip();
    return 0;
}

int CinematicStop(lua_State* L) {
    if (Cinematics* c = Context(L).cinematics) c->Stop();
    return 0;
}

int CinematicPlaying(lua_State* L) {
    const Cinematics* c = Context(L).cinematics;
    const Cinematic* playing = c ? c->Playing() : nullptr;
    if (playing) PushText(L, playing->name);
    else lua_pushnil(L);
    return 1;
}

int CinematicTime(lua_State* L) {
    const Cinematics* c = Context(L).cinematics;
    // Idle also reads as 0, so a script can't tell "nothing is playing" from "just begun" by the
    // time alone; cinematic.playing() makes that difference.
    lua_pushnumber(L, c && c->Playing() ? c->time : 0.0);
    return 1;
}

int CinematicCameraName(lua_State* L) {
    const Cinematics* c = Context(L).cinematics;
    const CinematicCut* cut = c ? c->CurrentCut() : nullptr;
    if (cut) PushText(L, cut->camera);
    else lua_pushnil(L);
    return 1;
}

int CinematicList(lua_State* L) {
    const Cinematics* c = Context(L).cinematics;
    // With no Cinematics the answer is an empty table, not nil, so a script can loop over it
    // without a test.
    lua_createtable(L, c ? static_cast<int>(c->list.size()) : 0, 0);
    if (!c) return 1;
    for (size_t i = 0; i < c->list.size(); ++i) {
        PushText(L, c->list[i].name);
        // Lua arrays start at 1, so list[0] lands at index 1. lua_rawseti pops the name, which
        // brings the array back to the top for the next turn.
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}

// An array of one table per entry, each filled by `fill`.
template <typename T, typename F> void PushArray(lua_State* L, const std::vector<T>& entries, F fill) {
    // The finished array stays on top of the stack, and the caller must store it or pop it.
    lua_createtable(L, static_cast<int>(entries.size()), 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        lua_createtable(L, 0, 4);
        // `fill` writes into the entry table on top of the stack and must leave that table there,
        // since the next line stores whatever is on top. The size 4 above is only a preallocation
        // hint.
        fill(entries[i]);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
}

int CinematicInfo(lua_State* L) {
    const std::string name(lua::CheckString(L, 1));
    const Cinematics* c = Context(L).cinematics;
    // An unknown name and a game without Cinematics both end in nil, so a script can use info() to
    // test whether a cinematic exists.
    const Cinematic* found = c ? c->Find(name) : nullptr;
    if (!found) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 7);
    SetNumberField(L, "duration", found->duration);
    SetBoolField(L, "skippable", found->skippable);
    SetBoolField(L, "hide_hud", found->hide_hud);
    SetNumberField(L, "letterbox", found->letterbox);
    PushArray(L, found->cuts, [L](const CinematicCut& cut) {
        SetNumberField(L, "time", cut.time);
        SetStringField(L, "camera", cut.camera);
        SetNumberField(L, "fov", cut.fov);
    });
    // Pops the array PushArray left and stores it in the info table just below. The table is on
    // top again for the next PushArray, so each array must be stored before another is built.
    lua_setfield(L, -2, "cuts");
    PushArray(L, found->tracks, [L](const CinematicTrack& track) {
        SetStringField(L, "object", track.object);
        SetStringField(L, "clip", track.clip);
        SetNumberField(L, "start", track.start);
        SetNumberField(L, "end", track.end);
    });
    lua_setfield(L, -2, "tracks");
    PushArray(L, found->marks, [L](const CinematicMark& mark) {
        SetNumberField(L, "time", mark.time);
        SetStringField(L, "name", mark.name);
    });
    // Scripts see the marks under the name "events".
    lua_setfield(L, -2, "events");
    return 1;
}

// ---- replay

// The mod whose code runs now; empty for the game's own.
std::string RunningMod(lua_State* L) {
    void* ud = nullptr;
    // The allocator's user data is a ModBudget only when the state allocates through
    // CountingAlloc. The function pointer is compared first because with another allocator the
    // cast below would read an unrelated object.
    if (lua_getallocf(L, &ud) != &CountingAlloc || !ud) return {};
    return static_cast<const ModBudget*>(ud)->RunningMod();
}

// A replay file a script may name: inside the user folder or the game's folder; a relative
// path is taken inside the user folder's "replays" folder. Empty (and one warning) otherwise.
std::string ConfinedReplayPath(const GameContext& context, const std::string& given) {
    const fs::path user = UserDataFolder(context.game_name);
    // The folder test below gets the joined path, not the given text: "a.rep" becomes <user
    // folder>/replays/a.rep. On Windows a name such as "/x" counts as relative yet replaces the
    // folders when joined, so testing before the join would judge the wrong path.
    const fs::path path = fs::path(given).is_relative() ? user / "replays" / given : fs::path(given);
    // An empty name needs its own refusal: joined, it would give the "replays" folder itself,
    // which lies inside the user folder.
    if (!given.empty() && (PathInsideFolder(user, path) || PathInsideFolder(context.game_folder, path)))
        return path.string();
    Log(LogLevel::Warn, "replay: %s is outside the user folder and the game's folder", given.c_str());
    return {};
}

int ReplayRecord(lua_State* L) {
    const std::string given(lua::CheckString(L, 1));
    GameContext& context = Context(L);
    if (!context.replay) {
        lua_pushboolean(L, 0);
        return 1;
    }
    // Code of a mod is turned away before its path is even looked at. An empty name means the
    // game's own code, which goes on.
    if (const std::string mod = RunningMod(L); !mod.empty()) {
        Log(LogLevel::Warn, "replay: mod %s may not record (%s)", mod.c_str(), given.c_str());
        lua_pushboolean(L, 0);
        return 1;
    }
    const std::string path = ConfinedReplayPath(context, given);
    // The && keeps an empty path, meaning a refused one, from reaching Record. The level is
    // requested again only after Record succeeds, so a failed call leaves the running level alone.
    const bool recording = !path.empty() && context.replay->Record(path);
    // The recording begins at a level start: this level's again.
    if (recording && !context.level_path.empty()) {
        context.requested_level = context.level_path;
        // Cleared so that a spawn name left from an earlier request doesn't go along with this
        // one.
        context.spawn_name.clear();
    } else if (recording) {
        context.restart_request = true;
    }
    lua_pushboolean(L, recording);
    return 1;
}

// The seed option: an integer, a number rounded half away from zero; -1 when absent.
int64_t SeedOption(lua_State* L, int index) {
    lua_Number seed = -1.0;
    if (!IsOptions(L, index)) return -1;
    lua_getfield(L, index, "seed");
    int64_t out = -1;
    // Integers are taken first to keep all 64 bits; through a double, 9007199254740993 would
    // become 9007199254740992. Other numbers are rounded, 2.5 to 3 and -2.5 to -3. The 9e18 limit
    // lies below 2^63, about 9.22e18, so the cast to int64_t can't overflow. An explicit -1 is the
    // same as no seed.
    if (lua_isinteger(L, -1)) out = static_cast<int64_t>(lua_tointeger(L, -1));
    else if (lua_type(L, -1) == LUA_TNUMBER && std::isfinite(seed = lua_tonumber(L, -1)) && std::fabs(seed) < 9e18)
        out = static_cast<int64_t>(std::round(seed));
    lua_pop(L, 1);
    return out;
}

int ReplayPlay(lua_State* L) {
    const std::string given(lua::CheckString(L, 1));
    GameContext& context = Context(L);
    const int64_t seed = SeedOption(L, 2);
    if (!context.replay) {
        lua_pushboolean(L, 0);
        return 1;
    }
    const std::string path = ConfinedReplayPath(context, given);
    const bool playing = !path.empty() && context.replay->Play(path, seed);
    // first_level is read only after Play has succeeded. When it is empty, no level is requested.
    if (playing && !context.replay->first_level.empty()) {
        context.requested_level = context.replay->first_level;
        context.spawn_name.clear();
    }
    lua_pushboolean(L, playing);
    return 1;
}

int ReplayStop(lua_State* L) {
    if (Replay* r = Context(L).replay) r->Stop();
    return 0;
}

int ReplayRecording(lua_State* L) {
    const Replay* r = Context(L).replay;
    // False while `pending` is set, although status() already gives the mode as "recording" then,
    // because ModeName doesn't look at `pending`. The same holds for playing().
    lua_pushboolean(L, r && r->Recording() && !r->pending);
    return 1;
}

int ReplayPlaying(lua_State* L) {
    const Replay* r = Context(L).replay;
    lua_pushboolean(L, r && r->Playing() && !r->pending);
    return 1;
}

// The value as the script's own global tostring makes it; "?" when that raises or is gone.
std::string NoteText(lua_State* L, int index) {
    const int top = lua_gettop(L);
    std::string text = "?";
    lua_getglobal(L, "tostring");
    lua_pushvalue(L, index);
    // The protected call keeps an erroring __tostring, or a global `tostring` that is no longer
    // callable, from breaking the script that only wanted to leave a note.
    if (lua_pcall(L, 1, 1, 0) == LUA_OK && lua_type(L, -1) == LUA_TSTRING) {
        size_t length = 0;
        const char* s = lua_tolstring(L, -1, &length);
        text.assign(s, length);
    }
    // Drops the result or the error value alike. It has to follow the copy, since Lua may collect
    // the string once it is off the stack.
    lua_settop(L, top);
    return text;
}

int ReplayNote(lua_State* L) {
    const std::string name(lua::CheckString(L, 1));
    Replay* r = Context(L).replay;
    if (!r) return 0;
    // Makes a missing value an explicit nil. With one argument only, NoteText would push
    // `tostring` into slot 2 and then convert that function instead of the value.
    if (lua_gettop(L) < 2) lua_settop(L, 2);
    r->Note(name, NoteText(L, 2));
    return 0;
}

// Writes into the table on top of the stack, so it serves both the status table and the nested
// "previous" one. A negative desync_frame or seed and an empty first_mismatch are left out, and
// scripts read them as nil.
void PushRun(lua_State* L, const ReplayRun& run) {
    SetIntegerField(L, "levels", run.levels);
    SetIntegerField(L, "frame", run.frame);
    SetIntegerField(L, "frames", run.frames);
    SetIntegerField(L, "total_frames", run.total_frames);
    if (run.desync_frame >= 0) SetIntegerField(L, "desync_frame", run.desync_frame);
    SetIntegerField(L, "notes_checked", run.notes_checked);
    SetIntegerField(L, "note_mismatches", run.note_mismatches);
    if (!run.first_mismatch.empty()) SetStringField(L, "first_mismatch", run.first_mismatch);
    SetBoolField(L, "finished", run.finished);
    SetIntegerField(L, "runs", run.runs);
    if (run.seed >= 0) SetIntegerField(L, "seed", run.seed);
    SetStringField(L, "path", run.path);
}

const char* ModeName(const Replay& r) {
    if (r.Recording()) return "recording";
    return r.Playing() ? "playing" : "off";
}

int ReplayStatus(lua_State* L) {
    const GameContext& context = Context(L);
    const Replay* r = context.replay;
    lua_createtable(L, 0, 16);
    // Without a Replay the table is empty, so `mode` is nil then and not "off".
    if (!r) return 1;
    if (!r->history.empty()) {
        lua_createtable(L, 0, 12);
        PushRun(L, r->history.back());
        // The nested table must be stored before the fields below are written, because they go to
        // whatever table is on top. Thus status().frame is the current result's and
        // status().previous.frame the last history entry's.
        lua_setfield(L, -2, "previous");
    }
    SetStringField(L, "mode", ModeName(*r));
    PushRun(L, r->result);
    SetIntegerField(L, "level_seed", static_cast<uint32_t>(context.level_seed));
    return 1;
}

} // namespace

void BindCinematics(lua_State* L, GameContext& context) {
    BindContextTable(L, context, "cinematic",
                     {{"play", CinematicPlay}, {"skip", CinematicSkip}, {"stop", CinematicStop},
                      {"playing", CinematicPlaying}, {"time", CinematicTime}, {"camera", CinematicCameraName},
                      {"list", CinematicList}, {"info", CinematicInfo}});
}

void BindReplay(lua_State* L, GameContext& context) {
    BindContextTable(L, context, "replay",
                     {{"record", ReplayRecord}, {"play", ReplayPlay}, {"stop", ReplayStop},
                      {"recording", ReplayRecording}, {"playing", ReplayPlaying}, {"note", ReplayNote},
                      {"status", ReplayStatus}});
}

} // namespace kx
