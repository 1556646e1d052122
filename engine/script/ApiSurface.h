#pragma once
// The script API's surface: every global function, every function of a global table and every
// member of the handle types, by name and in registration order, with what each name answers
// while its body isn't built yet (its neutral value). The host's binding steps register these
// lists; a body that gets built takes its row's `body` (or getter and setter).
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>
#include <span>

#include "script/CallForms.h"
#include "script/GameContext.h"
#include "script/LuaBinding.h"
#include "script/ScriptHost.h"

namespace kx {

struct CharacterIK;
struct DecalRequest;
struct HitOptions;
struct IkTarget;
struct MontageOptions;
struct LimpOptions;
struct WaterSample;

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
    FalseNil,
    ZeroZero,
    ZeroZeroString,
    IntInt,
    IntIntFalse,
    StringString,
};
// Pushes the neutral value; returns how many values it pushed.
int PushNeutral(lua_State* L, Neutral neutral);

// Opens the standard libraries scripts get; package, io and debug are never opened.
void OpenLibraries(lua_State* L);

// Whether a function the host registered (at `index`) answers only its neutral value: its row
// has no body yet. False for every other value.
bool AnswersNeutral(lua_State* L, int index);
// Whether a property the host registered reads only its neutral value.
bool ReadsNeutral(const lua::PropertyEntry& entry);

// A global function or a function of a global table. `form` is its call form (script/CallForms.h)
// when the call layer converts its arguments: the converted call runs `call`, or gives the
// neutral value while that isn't built. A function with a `body` of its own checks its arguments
// itself.
struct ApiFunction {
    const char* name;
    Neutral neutral;
    lua_CFunction body = nullptr;  // a Closure<...> over the host's state; null: not built yet
    const char* form = nullptr;    // null: no conversion of its own here
    MethodBody call = nullptr;     // the body of a converted call (receiver-less: args.self is 0)
};

enum class MemberKind : std::uint8_t { Method, ReadOnly, ReadWrite };

// A member of a handle type or of vec3. A method's `form` is the call form of its arguments after
// the receiver: the layer checks the receiver and converts them, then runs `method`, or gives the
// neutral value while it isn't built (the rule for an object that is gone). A read-write
// property's `form` is the letter of its value type, which every write is checked against.
struct ApiMember {
    const char* name;
    MemberKind kind;
    Neutral neutral;
    const char* form = "";
    MethodBody method = nullptr;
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
extern const FunctionList kTrFunction;
extern const FunctionList kLocalisationTable;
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
extern const FunctionList kBodyTable;
// net.morphs, added to the `net` table when the body table is bound.
extern const ApiFunction kNetMorphsFunction;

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

// The host a property's entry was registered with, and the 32 bits its receiver holds (an
// entity, a sound's entity or a cut's id); the receiver at index 1 is checked already.
inline ScriptSystem::Impl& PropertyHost(const lua::PropertyEntry& entry) {
    return *static_cast<ScriptSystem::Impl*>(entry.context);
}
inline entt::entity PropertyReceiver(lua_State* L) {
    uint32_t handle = 0;
    std::memcpy(&handle, lua_touserdata(L, 1), sizeof(handle));
    return entt::entity{handle};
}

} // namespace api

namespace api {
// A request of the running game that the application takes later in the frame (quit, restart,
// respawn, the captures): setting it twice in a frame is setting it once.
template <bool GameContext::*Request> int SetRequest(lua_State*, ScriptSystem::Impl& host) {
    host.context->*Request = true;
    return 0;
}

int Quit(lua_State* L, ScriptSystem::Impl& host);
int Print(lua_State* L, ScriptSystem::Impl& host);
int ScriptsReload(lua_State* L, ScriptSystem::Impl& host);
int ScriptsReloads(lua_State* L, ScriptSystem::Impl& host);
int SetTimeScale(lua_State* L, ScriptSystem::Impl& host);
int TimeScale(lua_State* L, ScriptSystem::Impl& host);
int After(lua_State* L, ScriptSystem::Impl& host);
int Random(lua_State* L, ScriptSystem::Impl& host);
int PlayAnimation(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int Crossfade(lua_State* L, ScriptSystem::Impl& host);
int StopAnimation(lua_State* L, ScriptSystem::Impl& host);
int IsPlaying(lua_State* L, ScriptSystem::Impl& host);
int Animations(lua_State* L, ScriptSystem::Impl& host);
int ScreenColor(lua_State* L, ScriptSystem::Impl& host);
int Look(lua_State* L, ScriptSystem::Impl& host);
int InputGlyph(lua_State* L, ScriptSystem::Impl& host);
int ModsChangedFlag(lua_State* L, ScriptSystem::Impl& host);
int ModsStopped(lua_State* L, ScriptSystem::Impl& host);
// Saves and the game's files.
int SaveSlot(lua_State* L, ScriptSystem::Impl& host);
int SaveSlots(lua_State* L, ScriptSystem::Impl& host);
int Save(lua_State* L, ScriptSystem::Impl& host);
int Load(lua_State* L, ScriptSystem::Impl& host);
int DeleteSave(lua_State* L, ScriptSystem::Impl& host);
int FileExists(lua_State* L, ScriptSystem::Impl& host);
int ReadFile(lua_State* L, ScriptSystem::Impl& host);
int UserFolder(lua_State* L, ScriptSystem::Impl& host);
// Calls into other scripts and the console.
int EntityCall(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int ConsoleRun(lua_State* L, ScriptSystem::Impl& host);
int ConsoleComplete(lua_State* L, ScriptSystem::Impl& host);
// VR: whether it runs, the aiming hand and a haptic pulse.
int VrActive(lua_State* L, ScriptSystem::Impl& host);
int VrAimHand(lua_State* L, ScriptSystem::Impl& host);
int VrHaptic(lua_State* L, ScriptSystem::Impl& host);
int VrHand(lua_State* L, ScriptSystem::Impl& host);
int VrHandBusy(lua_State* L, ScriptSystem::Impl& host);
int VrPointer(lua_State* L, ScriptSystem::Impl& host);
int VrSnapHand(lua_State* L, ScriptSystem::Impl& host);
int VrSteering(lua_State* L, ScriptSystem::Impl& host);
int VrFake(lua_State* L, ScriptSystem::Impl& host);
int VrWrapHand(lua_State* L, ScriptSystem::Impl& host);
int VrHands(lua_State* L, ScriptSystem::Impl& host);
int CameraAim(lua_State* L, ScriptSystem::Impl& host);
// The camera table and the camera rig's table.
int CameraPosition(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CameraForward(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CameraUp(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CameraSet(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CameraMount(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CameraAttach(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CameraPlayerMoves(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CameraRelease(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CameraView(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CameraLockView(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CameraCanSwitchView(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CameraFov(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CameraCut(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CameraKick(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CameraOrtho(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CameraViewSize(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CameraPerspective(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CameraToScreen(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CamerasAdd(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CamerasSet(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CamerasRemove(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CamerasClear(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CamerasGet(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CamerasList(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CamerasLive(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CamerasState(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CamerasBlend(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CamerasImpulse(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CamerasView(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CamerasToScreen(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int NetStats(lua_State* L, ScriptSystem::Impl& host);
// The net table: hosting, joining, the lobby, the network's settings, players, shared state,
// objects and reports.
int NetHost(lua_State* L, ScriptSystem::Impl& host);
int NetJoin(lua_State* L, ScriptSystem::Impl& host);
int NetLeave(lua_State* L, ScriptSystem::Impl& host);
int NetActive(lua_State* L, ScriptSystem::Impl& host);
int NetIsHost(lua_State* L, ScriptSystem::Impl& host);
int NetIsClient(lua_State* L, ScriptSystem::Impl& host);
int NetConnected(lua_State* L, ScriptSystem::Impl& host);
int NetId(lua_State* L, ScriptSystem::Impl& host);
int NetDedicated(lua_State* L, ScriptSystem::Impl& host);
int NetBot(lua_State* L, ScriptSystem::Impl& host);
int NetLobby(lua_State* L, ScriptSystem::Impl& host);
int NetListOnline(lua_State* L, ScriptSystem::Impl& host);
int NetOnlineGames(lua_State* L, ScriptSystem::Impl& host);
int NetOnlineStatus(lua_State* L, ScriptSystem::Impl& host);
int NetLanGames(lua_State* L, ScriptSystem::Impl& host);
int NetAdvertise(lua_State* L, ScriptSystem::Impl& host);
int NetLook(lua_State* L, ScriptSystem::Impl& host);
int NetTether(lua_State* L, ScriptSystem::Impl& host);
int NetHistory(lua_State* L, ScriptSystem::Impl& host);
int NetAvatar(lua_State* L, ScriptSystem::Impl& host);
int NetReport(lua_State* L, ScriptSystem::Impl& host);
int NetPredict(lua_State* L, ScriptSystem::Impl& host);
int NetPredicted(lua_State* L, ScriptSystem::Impl& host);
int NetPlace(lua_State* L, ScriptSystem::Impl& host);
int NetMaxPlayers(lua_State* L, ScriptSystem::Impl& host);
int NetBudget(lua_State* L, ScriptSystem::Impl& host);
int NetRelevancy(lua_State* L, ScriptSystem::Impl& host);
int NetMaxSpeed(lua_State* L, ScriptSystem::Impl& host);
int NetPlayers(lua_State* L, ScriptSystem::Impl& host);
int NetSetName(lua_State* L, ScriptSystem::Impl& host);
int NetName(lua_State* L, ScriptSystem::Impl& host);
int NetUid(lua_State* L, ScriptSystem::Impl& host);
int NetSet(lua_State* L, ScriptSystem::Impl& host);
int NetSend(lua_State* L, ScriptSystem::Impl& host);
int NetGet(lua_State* L, ScriptSystem::Impl& host);
int NetObject(lua_State* L, ScriptSystem::Impl& host);
int NetGive(lua_State* L, ScriptSystem::Impl& host);
int NetOwner(lua_State* L, ScriptSystem::Impl& host);
int NetMine(lua_State* L, ScriptSystem::Impl& host);
int NetTime(lua_State* L, ScriptSystem::Impl& host);
int NetViewDelay(lua_State* L, ScriptSystem::Impl& host);
// net.ping: the round trip to the player (absent or not a number: this player) in milliseconds,
// nil when unknown or without a game.
int NetPing(lua_State* L, ScriptSystem::Impl& host);
int NetOn(lua_State* L, ScriptSystem::Impl& host);
int NetOff(lua_State* L, ScriptSystem::Impl& host);
// net.ping's player, as its body (with the session's roster) will take it: a number rounded to
// the nearest integer; anything else is absent.
std::optional<int32_t> PingArgument(lua_State* L, int index);
// Removes, in one stable pass, the handlers of the name (only those whose function is the value
// at `function` when that index isn't 0); returns how many went.
size_t RemoveNetHandlers(lua_State* L, std::vector<NetHandler>& handlers, std::string_view name, int function);
// The persist table: the server's kept players and world.
int PersistOn(lua_State* L, ScriptSystem::Impl& host);
int PersistEnable(lua_State* L, ScriptSystem::Impl& host);
int PersistDir(lua_State* L, ScriptSystem::Impl& host);
int PersistPlayer(lua_State* L, ScriptSystem::Impl& host);
int PersistSetPlayer(lua_State* L, ScriptSystem::Impl& host);
int PersistWorld(lua_State* L, ScriptSystem::Impl& host);
int PersistSetWorld(lua_State* L, ScriptSystem::Impl& host);
int PersistSave(lua_State* L, ScriptSystem::Impl& host);
int PersistInfo(lua_State* L, ScriptSystem::Impl& host);
int VrHead(lua_State* L, ScriptSystem::Impl& host);
int TrailMarkers(lua_State* L, ScriptSystem::Impl& host);
int PluginsList(lua_State* L, ScriptSystem::Impl& host);

int EntityEq(lua_State* L, ScriptSystem::Impl& host);
int EntityToString(lua_State* L, ScriptSystem::Impl& host);

// The body table (the character creator) and the local player's shared weights.
int BodySliders(lua_State* L, ScriptSystem::Impl& host);
int BodySetMorph(lua_State* L, ScriptSystem::Impl& host);
int BodyReset(lua_State* L, ScriptSystem::Impl& host);
int BodyInfo(lua_State* L, ScriptSystem::Impl& host);
int NetMorphs(lua_State* L, ScriptSystem::Impl& host);

// The player globals.
int PlayerOptions(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int PlayerBody(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int PlayerAnimation(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int PlayerHold(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int PlayerHeld(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int PlayerControls(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int PlayerAim(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int PlayerAimAmount(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int PlayerFlying(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int ShowPlayerBody(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int PlayerSeated(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int PlayerCrouching(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int PlayerCrouch(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int MovePlayer(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int LevelName(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);

// The world functions.
int Find(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int FindAll(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int Spawn(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int SpawnModel(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int PreloadModel(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int SpawnModelAsync(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int Raycast(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int OverlapSphere(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int TerrainHeight(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int TerrainNormal(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int TerrainSurface(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int TerrainInfo(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int LookingAt(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int Grab(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int Drop(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int ScenarioMarkers(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
// Teleports, using objects, the flashlight, decals, level changes, kept player data, recording
// and the renderers' probes.
int Teleport(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int TeleporterPad(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int Use(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int FlashlightSettings(lua_State* L, ScriptSystem::Impl& host);
int SpawnDecal(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int DecalPoolSize(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int DecalCountNow(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int ClearDecalPool(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
// spawn_decal's options (a table at `options`) as the decal it asks for.
DecalRequest ReadDecalOptions(lua_State* L, int options, Scene& scene);
int LoadLevel(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int LoadingScreenSettings(lua_State* L, ScriptSystem::Impl& host);
int Record(lua_State* L, ScriptSystem::Impl& host);
int SceneSample(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int SpacewarpSample(lua_State* L, ScriptSystem::Impl& host);
int EntityName(lua_State* L, const lua::PropertyEntry& entry);
void SetEntityName(lua_State* L, const lua::PropertyEntry& entry, int value_index);

// Entity properties (the entry's context is the host; the receiver is checked already).
int EntityValid(lua_State* L, const lua::PropertyEntry& entry);
int EntityIsPlayer(lua_State* L, const lua::PropertyEntry& entry);
int EntityOnGround(lua_State* L, const lua::PropertyEntry& entry);
int EntityKey(lua_State* L, const lua::PropertyEntry& entry);
int EntityPosition(lua_State* L, const lua::PropertyEntry& entry);
void SetEntityPositionProperty(lua_State* L, const lua::PropertyEntry& entry, int value_index);
// forward, right and up: the entry's tag names the local axis.
inline constexpr int kForwardAxis = 0;
inline constexpr int kRightAxis = 1;
inline constexpr int kUpAxis = 2;
int EntityAxis(lua_State* L, const lua::PropertyEntry& entry);
int EntityLightColor(lua_State* L, const lua::PropertyEntry& entry);
int EntitySpriteColor(lua_State* L, const lua::PropertyEntry& entry);
int EntityScriptPaused(lua_State* L, const lua::PropertyEntry& entry);
void SetEntityScriptPaused(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int SoundHandleVolume(lua_State* L, const lua::PropertyEntry& entry);
// play_sound, the SoundHandle and an entity's sound emitters.
int PlaySound(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int SoundHandlePlay(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int SoundHandleRemove(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int SoundHandleAttach(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int SoundHandlePlaying(lua_State* L, const lua::PropertyEntry& entry);
void SetSoundHandleVolume(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int SoundHandlePitch(lua_State* L, const lua::PropertyEntry& entry);
void SetSoundHandlePitch(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int SoundHandlePosition(lua_State* L, const lua::PropertyEntry& entry);
void SetSoundHandlePosition(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntityPlaySound(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityStopSound(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityAddSound(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntitySoundVolume(lua_State* L, const lua::PropertyEntry& entry);
void SetEntitySoundVolume(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntitySoundPitch(lua_State* L, const lua::PropertyEntry& entry);
void SetEntitySoundPitch(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntitySoundPlaying(lua_State* L, const lua::PropertyEntry& entry);
int EntitySoundLevel(lua_State* L, const lua::PropertyEntry& entry);
int EntitySoundDoppler(lua_State* L, const lua::PropertyEntry& entry);
int EntitySoundOcclusion(lua_State* L, const lua::PropertyEntry& entry);
int KnifeCutActive(lua_State* L, const lua::PropertyEntry& entry);

// Entity methods.
int EntityDistanceTo(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntitySay(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityStopSpeaking(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntitySpeaking(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityFace(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
// Vehicles: the driving inputs and requests, the vehicle table and the drive's tuning.
int EntityVehicle(lua_State* L, const lua::PropertyEntry& entry);
int PushVehicleTable(lua_State* L, ScriptSystem::Impl& host, entt::entity e);
int EntityDrive(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityFly(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityRefuel(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityLeap(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntitySetLights(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntitySetGear(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityVehicleTune(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);

// Entity transforms and hierarchy.
int EntityRotation(lua_State* L, const lua::PropertyEntry& entry);
void SetEntityRotationProperty(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntityLocalRotation(lua_State* L, const lua::PropertyEntry& entry);
int EntityScale(lua_State* L, const lua::PropertyEntry& entry);
void SetEntityScaleProperty(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntityMove(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityRotate(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityLookAtPoint(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityLookAt(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityParent(lua_State* L, const lua::PropertyEntry& entry);
int EntitySetParent(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityChildren(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityFindChild(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityProps(lua_State* L, const lua::PropertyEntry& entry);
int EntityClone(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityDestroy(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityAttachScript(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntitySitOn(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityBodyTurn(lua_State* L, const lua::PropertyEntry& entry);
int EntityHeld(lua_State* L, const lua::PropertyEntry& entry);
int EntityNetId(lua_State* L, const lua::PropertyEntry& entry);
// Entity appearance and lamps.
int EntityVisible(lua_State* L, const lua::PropertyEntry& entry);
void SetEntityVisibleProperty(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntitySetVisibleTree(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityHiddenFromCamera(lua_State* L, const lua::PropertyEntry& entry);
void SetEntityHiddenFromCamera(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntityHideBoneFromCamera(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityCastShadow(lua_State* L, const lua::PropertyEntry& entry);
void SetEntityCastShadow(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntityMaterial(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntitySetMaterial(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityResetMaterial(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntitySetMaterialTexture(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityLightEnergy(lua_State* L, const lua::PropertyEntry& entry);
void SetEntityLightEnergy(lua_State* L, const lua::PropertyEntry& entry, int value_index);
void SetEntityLightColor(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntityLightSpotSize(lua_State* L, const lua::PropertyEntry& entry);
// Lamps (beyond energy, colour and the spot size's read), screens and sprites.
void SetEntityLightSpotSize(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntityLightSpotBlend(lua_State* L, const lua::PropertyEntry& entry);
void SetEntityLightSpotBlend(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntityLightRange(lua_State* L, const lua::PropertyEntry& entry);
void SetEntityLightRange(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntityLightShadows(lua_State* L, const lua::PropertyEntry& entry);
void SetEntityLightShadows(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntitySunAngle(lua_State* L, const lua::PropertyEntry& entry);
void SetEntitySunAngle(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntityLightCookie(lua_State* L, const lua::PropertyEntry& entry);
void SetEntityLightCookie(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntityLightCookieFloor(lua_State* L, const lua::PropertyEntry& entry);
void SetEntityLightCookieFloor(lua_State* L, const lua::PropertyEntry& entry, int value_index);
void SetEntityScreenTexture(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntitySpriteFrame(lua_State* L, const lua::PropertyEntry& entry);
void SetEntitySpriteFrame(lua_State* L, const lua::PropertyEntry& entry, int value_index);
// The sprite's flags, by the entry's tag.
inline constexpr int kSpritePlayingFlag = 0;
inline constexpr int kSpriteFlipXFlag = 1;
inline constexpr int kSpriteFlipYFlag = 2;
inline constexpr int kSpriteShadowsFlag = 3;
inline constexpr int kSpriteLitFlag = 4;
inline constexpr int kSpritePixelatedFlag = 5;
int EntitySpriteFlag(lua_State* L, const lua::PropertyEntry& entry);
void SetEntitySpriteFlag(lua_State* L, const lua::PropertyEntry& entry, int value_index);
void SetEntitySpriteColor(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntitySpriteAlpha(lua_State* L, const lua::PropertyEntry& entry);
void SetEntitySpriteAlpha(lua_State* L, const lua::PropertyEntry& entry, int value_index);
// layer (tag 0) and order (tag 1).
int EntitySpriteSorting(lua_State* L, const lua::PropertyEntry& entry);
void SetEntitySpriteSorting(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntityPlaySprite(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityStopSprite(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
// Particle emitters, shape keys, motion blur, aim targets, layers, cloth, fluids and hair.
int EntityEmitting(lua_State* L, const lua::PropertyEntry& entry);
void SetEntityEmitting(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntityParticleCount(lua_State* L, const lua::PropertyEntry& entry);
// rate (tag 0) and scale (tag 1).
int EntityParticleAmount(lua_State* L, const lua::PropertyEntry& entry);
void SetEntityParticleAmount(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntityParticleTint(lua_State* L, const lua::PropertyEntry& entry);
void SetEntityParticleTint(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntityEmit(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityParticleSettings(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityGetParticleSettings(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntitySetShape(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityGetShape(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityMotionBlur(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityAimTarget(lua_State* L, const lua::PropertyEntry& entry);
void SetEntityAimTarget(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntityLayer(lua_State* L, const lua::PropertyEntry& entry);
int EntityLayerActive(lua_State* L, const lua::PropertyEntry& entry);
int EntityFluid(lua_State* L, const lua::PropertyEntry& entry);
int EntityCloth(lua_State* L, const lua::PropertyEntry& entry);
int EntityClothWind(lua_State* L, const lua::PropertyEntry& entry);
void SetEntityClothWind(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntityHair(lua_State* L, const lua::PropertyEntry& entry);
int EntityHairLod(lua_State* L, const lua::PropertyEntry& entry);
void SetEntityHairLod(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntityHairGpu(lua_State* L, const lua::PropertyEntry& entry);
void SetEntityHairGpu(lua_State* L, const lua::PropertyEntry& entry, int value_index);
// Entity physics bodies and clips.
int EntityMass(lua_State* L, const lua::PropertyEntry& entry);
int EntityVelocity(lua_State* L, const lua::PropertyEntry& entry);
void SetEntityVelocity(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntitySpin(lua_State* L, const lua::PropertyEntry& entry);
void SetEntitySpin(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntityImpulse(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntitySetPhysics(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityLock2d(lua_State* L, const lua::PropertyEntry& entry);
void SetEntityLock2d(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntityPlayAnimation(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityCrossfade(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityStopAnimation(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityAnimationSpeed(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityIsPlaying(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityAnimations(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityAutoAnimate(lua_State* L, const lua::PropertyEntry& entry);
void SetEntityAutoAnimate(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntityAnimateCharacter(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);

// Joints, ropes and breakables.
int JointFunction(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int RopeFunction(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int DrawRope(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityJoint(lua_State* L, const lua::PropertyEntry& entry);
int EntityRope(lua_State* L, const lua::PropertyEntry& entry);
int EntityBreakJoint(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntitySetJoint(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityBreakApart(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityBroken(lua_State* L, const lua::PropertyEntry& entry);

// Ragdolls and pushes.
int EntityRagdoll(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityActiveRagdoll(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityGetUp(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityRagdolled(lua_State* L, const lua::PropertyEntry& entry);
int EntityRagdollState(lua_State* L, const lua::PropertyEntry& entry);
int EntityRagdollSettled(lua_State* L, const lua::PropertyEntry& entry);
int EntityFaceUp(lua_State* L, const lua::PropertyEntry& entry);
int EntityRagdollBones(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityPush(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
// What ragdoll{} and active_ragdoll{} hand the ragdoll system, from the options at `options`
// (0: none).
LimpOptions ReadRagdollOptions(lua_State* L, int options);
LimpOptions ReadActiveRagdollOptions(lua_State* L, int options);

// Montages and clip events, motion matching, animation graphs and hit reactions.
int EntityPlayMontage(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityStopMontage(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityMontage(lua_State* L, const lua::PropertyEntry& entry);
int EntityMontageTime(lua_State* L, const lua::PropertyEntry& entry);
int EntityAnimEvents(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityMotionMatch(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityMotionDesire(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityMotionInfo(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int PlayerMotionMatch(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityAnimGraph(lua_State* L, const lua::PropertyEntry& entry);
void SetEntityAnimGraph(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntityAnimSet(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityAnimGet(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityAnimTrigger(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityAnimGoto(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityAnimState(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityAnimLayerWeight(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityAnimInfo(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityHitReact(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityStaggering(lua_State* L, const lua::PropertyEntry& entry);
// What play_montage and hit_react hand on, from the options at `options` (0: none).
MontageOptions ReadMontageOptions(lua_State* L, int options);
HitOptions ReadHitOptions(lua_State* L, int options);

// Inverse kinematics, look control and bone offsets.
// The IK a script call fills: the entity's own (added when it has none), the player's body's for
// the player; null for an entity that is not live.
CharacterIK* CharacterIKForScript(ScriptSystem::Impl& host, entt::entity e);
// Aims the slot at the target at `target` (an Entity follows it, a vec3 is a point, anything
// else turns it off) with the options at `options` (0: none); whether it is active.
bool SetIkTarget(lua_State* L, ScriptSystem::Impl& host, IkTarget& slot, int target, int options);
int EntityFootIk(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityHeadLook(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityHandIk(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityTorsoTwist(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityIkChain(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityFullBodyIk(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityBoneOffset(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityEyePosition(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);

// World functions whose body is the call.
int CrowdsWalkable(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CrowdsCentre(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int DestructionAnchorField(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int SetCheckpoint(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityBuoyancy(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int SoundHandleStop(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int SoundHandleDetach(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);

// The destruction table, debris_limit, breakables and damage.
int DestructionStrain(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int DestructionWeaken(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int DestructionBlast(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int DestructionRemove(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int DestructionKillField(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int DestructionSleepField(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int DestructionInfo(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int DestructionPieces(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int DestructionStats(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int DestructionBudget(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int DebrisLimit(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityBreakable(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
// A shatter's seed: the 32-bit FNV-1a hash of the object's name, or the options' (at `options`,
// 0 for none) `seed` rounded to the nearest integer.
uint32_t ShatterSeed(lua_State* L, int options, const std::string& name);
int EntityUnbreak(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityDamageable(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityDetachable(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityDamage(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityDetach(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityRepair(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityDamageState(lua_State* L, const lua::PropertyEntry& entry);

// The crowds table.
int CrowdsBake(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CrowdsFigure(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CrowdsSpawn(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CrowdsHerd(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CrowdsRemove(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CrowdsClear(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CrowdsGoal(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CrowdsFormation(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CrowdsStampede(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CrowdsThreat(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CrowdsPlayersScare(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CrowdsCountIn(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CrowdsAgents(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CrowdsLod(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CrowdsStats(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);

// Navigation queries and agents.
int FindPath(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int RandomPoint(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int NearestPoint(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityAddAgent(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityRemoveAgent(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityHasAgent(lua_State* L, const lua::PropertyEntry& entry);
int EntityMoveTo(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
// The combat AI's `combat.attach` with the entity and the options (or nil without the AI).
int EntityCombat(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityStopAgent(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityArrived(lua_State* L, const lua::PropertyEntry& entry);
int EntityMoving(lua_State* L, const lua::PropertyEntry& entry);
int EntityNavSetting(lua_State* L, const lua::PropertyEntry& entry);
void SetEntityNavSetting(lua_State* L, const lua::PropertyEntry& entry, int value_index);

// Measurements of what an entity draws, its hair, light blocking, surface and detail levels.
int EntityBounds(lua_State* L, const lua::PropertyEntry& entry);
int EntitySkinnedPoints(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityHairVisible(lua_State* L, const lua::PropertyEntry& entry);
void SetEntityHairVisible(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntityHairPoints(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
// Slicing and the measures of pieces.
int EntitySlice(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityVolume(lua_State* L, const lua::PropertyEntry& entry);
int EntityCutArea(lua_State* L, const lua::PropertyEntry& entry);
int EntityCutInfo(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntitySurfaceDepth(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
// Knife cuts: Entity:cut_begin and the KnifeCut members.
int EntityCutBegin(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int KnifeCutAdd(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int KnifeCutFinish(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int KnifeCutObject(lua_State* L, const lua::PropertyEntry& entry);
int KnifeCutPieces(lua_State* L, const lua::PropertyEntry& entry);
int KnifeCutStats(lua_State* L, const lua::PropertyEntry& entry);
int SliceStatsTable(lua_State* L, ScriptSystem::Impl& host);
int EntityBlocksLight(lua_State* L, const lua::PropertyEntry& entry);
void SetEntityBlocksLight(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int EntitySurface(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int EntityLodInfo(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);

// Mods, data layers, script files and the grapple.
int ModsList(lua_State* L, ScriptSystem::Impl& host);
int ModsConflicts(lua_State* L, ScriptSystem::Impl& host);
int ModsResolve(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int ModsEnable(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int ModsMove(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int ModsApply(lua_State* L, ScriptSystem::Impl& host);
int ModsRefused(lua_State* L, ScriptSystem::Impl& host);
int ModsStatus(lua_State* L, ScriptSystem::Impl& host);
int LayersSet(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int LayersGet(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int LayersList(lua_State* L, ScriptSystem::Impl& host);
int LayersObjects(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int LayersReset(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int LayersBind(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int LayersDefine(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int LayersAdd(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int ScriptsFiles(lua_State* L, ScriptSystem::Impl& host);
int GrappleEnable(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int GrappleEnabled(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int GrappleAttach(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int GrappleFire(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int GrappleRelease(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int GrappleHolding(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int GrapplePoint(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int GrapplePath(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int GrappleCaught(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int GrappleLength(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int GrappleReel(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);

// Graphics settings, the sky, water and the picture's look, and the statistics tables.
int Graphics(lua_State* L, ScriptSystem::Impl& host);
int GraphicsQuality(lua_State* L, ScriptSystem::Impl& host);
int GraphicsHdrModes(lua_State* L, ScriptSystem::Impl& host);
int GraphicsUpscalers(lua_State* L, ScriptSystem::Impl& host);
int DebugNavmesh(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int SetSky(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int SetClouds(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int GetClouds(lua_State* L, ScriptSystem::Impl& host);
int CloudShadow(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CloudCover(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int CirrusCover(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int SetWind(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int SetOcean(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
// The water under a script point (its x and y): true with `out` filled where there is water.
bool SampleWater(const ScriptSystem::Impl& host, const glm::vec3& point, WaterSample& out);
int WaterHeight(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int WaterNormal(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int WaterFlow(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int WaterInfo(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int PlayerSwimming(lua_State* L, ScriptSystem::Impl& host);
int SkyLight(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int SetFog(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int GetFog(lua_State* L, ScriptSystem::Impl& host);
int SetExposure(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int SetDof(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int SetGrading(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int ScreenGlitch(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int LightProbe(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int PhysicsStatsTable(lua_State* L, ScriptSystem::Impl& host);
int WorldStreamingTable(lua_State* L, ScriptSystem::Impl& host);
int PerfStats(lua_State* L, ScriptSystem::Impl& host);
int RenderStatsTable(lua_State* L, ScriptSystem::Impl& host);

// vec3: the constructor and new, the metamethods, the fields, the methods.
int Vec3Construct(lua_State* L);
int Vec3New(lua_State* L);
int Vec3Add(lua_State* L);
int Vec3Sub(lua_State* L);
int Vec3Mul(lua_State* L);
int Vec3Div(lua_State* L);
int Vec3Unm(lua_State* L);
int Vec3Eq(lua_State* L);
int Vec3ToString(lua_State* L);
int Vec3GetField(lua_State* L, const lua::PropertyEntry& entry);
void Vec3SetField(lua_State* L, const lua::PropertyEntry& entry, int value_index);
int Vec3Length(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int Vec3Normalized(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int Vec3Dot(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int Vec3Cross(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int Vec3Distance(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
int Vec3Lerp(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args);
} // namespace api

} // namespace kx
