#pragma once
// The script API's surface: every global function, every function of a global table and every
// member of the handle types, by name and in registration order, with what each name answers
// while its body isn't built yet (its neutral value). The host's binding steps register these
// lists; a body that gets built takes its row's `body` (or getter and setter).
#include <cstdint>
#include <span>

#include "script/GameContext.h"
#include "script/LuaBinding.h"
#include "script/ScriptHost.h"

namespace kx {

// The neutral value of a name whose body isn't built: what the script API answers for "nothing
// there" (a missing entity, a service this run doesn't have).
enum class Neutral : std::uint8_t {
    Nothing,        // no result
    Nil,
    False,
    True,
    Zero,           // the number 0
    IntZero,        // the integer 0
    EmptyString,
    EmptyTable,
    ZeroVector,     // vec3(0, 0, 0)
    NilNil,
    NilNilNil,
    NilFalse,
    ZeroZero,
    ZeroZeroString,
    IntInt,
    IntIntFalse,
    StringString,
};
// Pushes the neutral value; returns how many values it pushed.
int PushNeutral(lua_State* L, Neutral neutral);

struct ApiFunction {
    const char* name;
    Neutral neutral;
    lua_CFunction body = nullptr;  // a Closure<...> over the host's state; null: not built yet
};

enum class MemberKind : std::uint8_t { Method, ReadOnly, ReadWrite };

struct ApiMember {
    const char* name;
    MemberKind kind;
    Neutral neutral;
    lua_CFunction method = nullptr;  // methods: a Closure<...>
    lua::Getter get = nullptr;       // properties
    lua::Setter set = nullptr;
    int tag = 0;                     // handed to a built getter and setter
};

using FunctionList = std::span<const ApiFunction>;
using MemberList = std::span<const ApiMember>;

// Global tables, in the order their names are registered.
extern const FunctionList kScriptsTable;
extern const FunctionList kConsoleTable;
extern const FunctionList kCrowdsTable;
extern const FunctionList kDestructionTable;
extern const FunctionList kTerrainTable;
extern const FunctionList kInputTable;
extern const FunctionList kAccessTable;
extern const FunctionList kUiTable;
extern const FunctionList kCameraTable;
extern const FunctionList kCamerasTable;
extern const FunctionList kLayersTable;
extern const FunctionList kModsTable;
extern const FunctionList kGrappleTable;
extern const FunctionList kNetFirstFunctions;   // before persist is made
extern const FunctionList kPersistTable;
extern const FunctionList kNetLaterFunctions;   // after persist
extern const FunctionList kVrTable;

// Global functions, in their registration groups.
extern const FunctionList kSliceStatsFunction;
extern const FunctionList kDebrisFunction;
extern const FunctionList kPlayerMotionMatchFunction;
extern const FunctionList kWorldFunctions;
extern const FunctionList kTimeFunctions;
extern const FunctionList kFlowFunctions;
extern const FunctionList kSaveFunctions;
extern const FunctionList kSettingsFunctions;
extern const FunctionList kPopulationFunctions;
extern const FunctionList kPluginsFunction;

// Entity members: the main list, then the groups added beside other registrations, then the
// level start's own.
extern const MemberList kEntityMembers;
extern const MemberList kEntityCuttingMembers;        // before slice_stats
extern const MemberList kEntityKnifeMembers;          // after slice_stats, before KnifeCut
extern const MemberList kEntityDestructionMembers;
extern const MemberList kEntityCharacterMembers;      // before player_motion_match
extern const MemberList kEntityMotionMembers;         // after player_motion_match
extern const MemberList kEntityTextureMembers;        // the level start's
extern const MemberList kEntitySpeechMembers;         // the level start's

extern const FunctionList kEntityMetamethods;

extern const MemberList kKnifeCutMembers;
extern const MemberList kSoundHandleMembers;
// vec3: its fields, its metamethods, its methods, registered in that order.
extern const MemberList kVec3Fields;
extern const FunctionList kVec3Metamethods;
extern const MemberList kVec3Methods;

// ---- bodies built in this share (closures over the host's state)

namespace api {
// A request of the running game that the application takes later in the frame (quit, restart,
// respawn, the captures): setting it twice in a frame is setting it once.
template <bool GameContext::*Request> int SetRequest(lua_State*, ScriptSystem::Impl& host) {
    host.context->*Request = true;
    return 0;
}

int Print(lua_State* L, ScriptSystem::Impl& host);
int ScriptsReload(lua_State* L, ScriptSystem::Impl& host);
int ScriptsReloads(lua_State* L, ScriptSystem::Impl& host);
int SetTimeScale(lua_State* L, ScriptSystem::Impl& host);
int TimeScale(lua_State* L, ScriptSystem::Impl& host);
int After(lua_State* L, ScriptSystem::Impl& host);
int Random(lua_State* L, ScriptSystem::Impl& host);
int Crossfade(lua_State* L, ScriptSystem::Impl& host);
int StopAnimation(lua_State* L, ScriptSystem::Impl& host);
int IsPlaying(lua_State* L, ScriptSystem::Impl& host);
int Animations(lua_State* L, ScriptSystem::Impl& host);
int ScreenColor(lua_State* L, ScriptSystem::Impl& host);
int SceneSample(lua_State* L, ScriptSystem::Impl& host);
int SpacewarpSample(lua_State* L, ScriptSystem::Impl& host);
int Look(lua_State* L, ScriptSystem::Impl& host);
int InputGlyph(lua_State* L, ScriptSystem::Impl& host);
int ModsChangedFlag(lua_State* L, ScriptSystem::Impl& host);
int CameraAim(lua_State* L, ScriptSystem::Impl& host);
int NetHost(lua_State* L, ScriptSystem::Impl& host);
int NetStats(lua_State* L, ScriptSystem::Impl& host);
int VrHead(lua_State* L, ScriptSystem::Impl& host);
int TrailMarkers(lua_State* L, ScriptSystem::Impl& host);

int EntityEq(lua_State* L, ScriptSystem::Impl& host);
int EntityToString(lua_State* L, ScriptSystem::Impl& host);
int EntitySay(lua_State* L, ScriptSystem::Impl& host);
int EntityStopSpeaking(lua_State* L, ScriptSystem::Impl& host);
int EntitySpeaking(lua_State* L, ScriptSystem::Impl& host);
int EntityFace(lua_State* L, ScriptSystem::Impl& host);

int Vec3Construct(lua_State* L);
int Vec3Mul(lua_State* L);
int Vec3Div(lua_State* L);
int Vec3GetField(lua_State* L, const lua::PropertyEntry& entry);
void Vec3SetField(lua_State* L, const lua::PropertyEntry& entry, int value_index);
} // namespace api

} // namespace kx
