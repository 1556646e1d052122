// Sounds from scripts: play_sound's one-shots and its looping or attached sounds (a small
// "script_sound" entity with a kx::SoundSource, steered through a SoundHandle), and the Entity
// members that start, stop, add and tune an object's sound emitters and read what the mixer
// knows of their voices.
//
// Nothing a script hands over that isn't a finite number reaches the mixer: such a volume,
// pitch, range or position counts as absent.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "audio/AudioSystem.h"
#include "base/Log.h"
#include "scene/components/Transform.h"
#include "scene/components/Audio.h"
#include "scene/Scene.h"
#include "script/ApiSurface.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"

namespace kx {

namespace {

// Every pitch a script sets is held between these two limits, so 0 becomes 0.05 and 20 becomes 8.
constexpr float kMinPitch = 0.05f;
constexpr float kMaxPitch = 8.0f;
// The range of an add_sound call that gives none, or gives one that isn't finite.
constexpr float kAddSoundRange = 20.0f;

// May be null, so the sound members test it and still do the part of their work that needs no
// mixer.
AudioSystem* Audio(const ScriptSystem::Impl& host) { return host.context ? host.context->audio : nullptr; }

std::optional<float> Finite(float value) { return std::isfinite(value) ? std::optional<float>(value) : std::nullopt; }
// Needs a finite value, since std::clamp hands a NaN back unchanged; the callers filter with
// Finite or FiniteOption first.
float ClampPitch(float pitch) { return std::clamp(pitch, kMinPitch, kMaxPitch); }

// A finite number option; absent for anything else.
std::optional<float> FiniteOption(lua_State* L, int options, const char* key) {
    float value = 0.0f;
    if (!ReadNumberOption(L, options, key, value)) return std::nullopt;
    return Finite(value);
}

// The sound's entity of a handle: valid with a kx::SoundSource (it needs no kx::Transform).
SoundSource* HandleSource(const ScriptSystem::Impl& host, entt::entity sound) {
    Scene* scene = host.scene();
    // A script may keep a handle longer than its sound lives, so it is looked up anew on each use.
    // An entity id holds a version as well, so the handle of a destroyed sound doesn't match a new
    // entity in the same slot.
    return sound != entt::null && scene && scene->registry.valid(sound) ? scene->registry.try_get<SoundSource>(sound)
                                                                         : nullptr;
}

// The emitter of an Entity member: a live entity's kx::SoundSource.
SoundSource* EntitySource(const ScriptSystem::Impl& host, entt::entity e) {
    return host.EntityAlive(e) ? host.scene()->registry.try_get<SoundSource>(e) : nullptr;
}

// The volume and pitch writes of a handle and of an emitter: the component, then its voice.
void WriteVolume(lua_State* L, int value_index, ScriptSystem::Impl& host, SoundSource* source) {
    const auto volume = Finite(NumberValue(L, value_index));
    if (!source || !volume) return;
    // The component takes the value even when there is no mixer, so a later read returns it.
    // Volume has a floor but no ceiling: -1 is stored as 0, and 3 stays 3.
    source->volume = std::max(0.0f, *volume);
    if (AudioSystem* audio = Audio(host)) audio->SetVolume(source->voice, source->volume);
}

void WritePitch(lua_State* L, int value_index, ScriptSystem::Impl& host, SoundSource* source) {
    const auto pitch = Finite(NumberValue(L, value_index));
    if (!source || !pitch) return;
    // The clamped pitch is what gets stored, so writing 20 and reading back gives 8.
    source->pitch = ClampPitch(*pitch);
    if (AudioSystem* audio = Audio(host)) audio->SetPitch(source->voice, source->pitch);
}

int PushPlaying(lua_State* L, const ScriptSystem::Impl& host, const SoundSource* source) {
    const AudioSystem* audio = Audio(host);
    // A missing source or mixer reads as not playing.
    lua_pushboolean(L, source && audio && audio->IsPlaying(source->voice));
    return 1;
}

// The world transform follows the transform at once, so the mixer and a read in the same
// frame see where the sound now is.
void RefreshWorld(Scene& scene, entt::entity e) {
    // An entity without a cached WorldTransform needs no refresh. Callers must have set the
    // Transform and Parent first, because the cache is rebuilt from them, and the Transform must
    // exist.
    if (WorldTransform* world = scene.registry.try_get<WorldTransform>(e)) {
        world->world = scene.WorldMatrix(e);
        world->local = scene.registry.get<Transform>(e);
        const Parent* parent = scene.registry.try_get<Parent>(e);
        // The parent is cached beside the matrix, so an attach or a detach has to refresh it as
        // well.
        world->parent = parent ? parent->parent : entt::entity{entt::null};
    }
}

// Room for one more script sound: the gone ones are dropped first. Past the cap, one warning a
// run and false.
bool RoomForScriptSound(ScriptSystem::Impl& host, const char* who) {
    const Scene& scene = *host.scene();
    // Removed sounds stay in the list until this sweep; without it they would go on using up the
    // cap.
    std::erase_if(host.script_sounds, [&](entt::entity e) { return !scene.registry.valid(e); });
    // Being strictly below the cap leaves room for the one entry the caller then adds, so the list
    // never grows past it.
    if (host.script_sounds.size() < kMaxScriptSounds) return true;
    // The flag belongs to the host, so play_sound and add_sound share the one warning.
    if (!host.script_sound_cap_said) {
        host.script_sound_cap_said = true;
        Log(LogLevel::Warn, "%s: %zu script sounds exist already; no more are made", who, kMaxScriptSounds);
    }
    return false;
}

// Makes the "script_sound" entity with the source, under `parent` when one is given, and
// starts it. The handle, or nil with the entity on the removal list when no voice starts.
int StartScriptSound(lua_State* L, ScriptSystem::Impl& host, SoundSource source, const Transform& transform,
                     entt::entity parent, float range) {
    Scene& scene = *host.scene();
    const entt::entity sound = scene.CreateEntity("script_sound", transform);
    // The parent must be set before RefreshWorld, or the cached matrix would treat the offset as a
    // world position.
    if (parent != entt::null) scene.registry.emplace_or_replace<Parent>(sound, Parent{parent});
    RefreshWorld(scene, sound);
    scene.registry.emplace_or_replace<SoundSource>(sound, std::move(source));
    // Listed before the voice is tried. If that fails, the entry goes with the first sweep after
    // the entity has been removed.
    host.script_sounds.push_back(sound);
    AudioSystem* audio = Audio(host);
    // A negative result means that no voice started. Without a mixer the outcome is the same.
    if (!audio || audio->PlaySpatial(scene, sound, range) < 0) {
        // The entity is queued and not destroyed here, so it stays in the registry until that list
        // is worked through.
        host.deferred_entities.push_back(sound);
        lua_pushnil(L);
        return 1;
    }
    PushSoundHandle(L, sound);
    return 1;
}

// play_sound's fourth argument.
struct SoundRequest {
    // These defaults hold for every option that is absent or unusable.
    std::int32_t bus = kBusEffects;
    PlayOptions options;
    entt::entity attach = entt::null;
    bool loop = false;
    glm::vec3 offset{0.0f};  // script axes
    bool table = false;
};

SoundRequest ReadSoundRequest(lua_State* L, ScriptSystem::Impl& host, int fourth) {
    SoundRequest request;
    // A plain string as the fourth argument is short for a table with only a bus. Any other type,
    // nil included, leaves the defaults.
    if (lua_type(L, fourth) == LUA_TSTRING) {
        ParseBus(lua_tostring(L, fourth), request.bus);
        return request;
    }
    if (lua_type(L, fourth) != LUA_TTABLE) return request;
    request.table = true;
    std::string bus;
    if (ReadStringOption(L, fourth, "bus", bus)) ParseBus(bus, request.bus);
    // Negative ranges count as 0, and so do negative near and rolloff values.
    if (auto v = FiniteOption(L, fourth, "range")) request.options.range = std::max(0.0f, *v);
    if (auto v = FiniteOption(L, fourth, "near")) request.options.near = std::max(0.0f, *v);
    if (auto v = FiniteOption(L, fourth, "rolloff")) request.options.rolloff = std::max(0.0f, *v);
    if (auto v = FiniteOption(L, fourth, "pitch")) request.options.pitch = ClampPitch(*v);
    PushOption(L, fourth, "attach");
    entt::entity attach = entt::null;
    // A value that isn't an entity, or a dead one, leaves `attach` null, and the sound is then
    // treated as unattached. The pushed option has to be popped in either case.
    if (ScriptSystem::Impl::ToEntity(L, -1, attach) && host.EntityAlive(attach)) request.attach = attach;
    lua_pop(L, 1);
    ReadBoolOption(L, fourth, "loop", request.loop);
    glm::vec3 offset;
    // The && order matters: `offset` has no starting value, so it is looked at only once
    // ReadVec3Option has filled it.
    if (ReadVec3Option(L, fourth, "offset", offset) && IsFiniteVector(offset)) request.offset = offset;
    return request;
}

// Where an attached sound sits: the offset (script axes) in the target's own units, so that it
// stays that many metres away whatever the target's scale.
Transform AttachedTransform(const Scene& scene, entt::entity target, const glm::vec3& script_offset) {
    Transform t;
    // The offset is turned into engine axes before it is fitted to the target's matrix. The result
    // is a local position, so it is right only for an entity whose Parent is that target.
    t.position = OffsetWithoutScale(scene.WorldMatrix(target), ZUpToYUp(script_offset));
    return t;
}

void PushOcclusionTable(lua_State* L, const OcclusionState& o) {
    static const char* const kRoutes[] = {"straight", "walls", "doorways", "sealed"};
    lua_createtable(L, 0, 12);
    SetNumberField(L, "walls", o.walls);
    SetNumberField(L, "target", o.target);
    SetNumberField(L, "volume", o.volume);
    SetNumberField(L, "cutoff", o.cutoff);
    // The clamp keeps the index inside the four words: a route of 7 reads as "sealed", and -1 as
    // "straight".
    lua_pushstring(L, kRoutes[std::clamp(o.route, 0, 3)]);
    lua_setfield(L, -2, "route");
    SetIntegerField(L, "portals", o.portals);
    SetNumberField(L, "path", o.path);
    SetNumberField(L, "bend", o.bend);
    SetNumberField(L, "sealed", o.sealed);
    // The one vector in the table, and so the one field that has to be turned into script axes.
    PushVec3(L, ToScriptAxes(o.apparent));
    lua_setfield(L, -2, "apparent");
    SetNumberField(L, "air", o.air);
    SetNumberField(L, "filter", o.filter);
}

void PushDopplerTable(lua_State* L, const DopplerReport& d) {
    lua_createtable(L, 0, 3);
    SetNumberField(L, "pitch", d.pitch);
    SetNumberField(L, "speed", d.speed);
    PushVec3(L, ToScriptAxes(d.velocity));
    lua_setfield(L, -2, "velocity");
}

} // namespace

void PushSoundHandle(lua_State* L, entt::entity sound) {
    // The userdata holds a copy of the entity's number and owns nothing, so collecting the handle
    // in Lua doesn't stop the sound.
    const uint32_t handle = entt::to_integral(sound);
    std::memcpy(lua_newuserdatauv(L, sizeof(handle), 0), &handle, sizeof(handle));
    // The metatable makes the userdata a SoundHandle; it is fetched by its registry reference in
    // the Lua state that made the call.
    lua_rawgeti(L, LUA_REGISTRYINDEX, LuaState::Of(L).sound_handle_metatable);
    lua_setmetatable(L, -2);
}

namespace api {

// ---- play_sound

int PlaySound(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const std::string name(args[0].text);
    // A volume that is absent or not finite plays at 1.
    const float volume = args[1].given ? Finite(args[1].number).value_or(1.0f) : 1.0f;
    std::optional<glm::vec3> position;
    // A position with a NaN or an infinity is dropped whole, and the sound then plays as if none
    // had been given.
    if (args[2].given && IsFiniteVector(args[2].vector)) position = ZUpToYUp(args[2].vector);
    const SoundRequest request = ReadSoundRequest(L, host, args[3].index);
    const bool attached = request.attach != entt::null;

    // A plain one-shot gets no entity and no handle, so this path returns nil even when the sound
    // plays and doesn't count against the cap.
    if (!request.loop && !attached) {
        const std::string file = ScriptAssetPath(host, name);
        if (AudioSystem* audio = Audio(host); audio && !file.empty())
            audio->PlayAt(file, volume, position, request.bus, request.options);
        lua_pushnil(L);
        return 1;
    }
    // The scene test must stay first, because RoomForScriptSound dereferences the scene.
    if (!host.scene() || !RoomForScriptSound(host, "play_sound")) {
        lua_pushnil(L);
        return 1;
    }
    SoundSource source;
    source.sound = ScriptAssetPath(host, name);
    source.volume = std::max(0.0f, volume);
    source.pitch = request.options.pitch;
    source.loop = request.loop;
    source.autoplay = true;
    // A looping sound with neither a position nor a target isn't spatial; its entity merely sits
    // at the origin.
    source.spatial = position.has_value() || attached;
    source.bus = BusName(request.bus);
    Transform transform;
    // The target wins over a position given in the same call, and the offset is used only on this
    // branch.
    if (attached)
        transform = AttachedTransform(*host.scene(), request.attach, request.offset);
    else
        transform.position = position.value_or(glm::vec3(0.0f));
    // An unattached request passes a null parent, so no Parent component is added.
    return StartScriptSound(L, host, std::move(source), transform, request.attach, request.options.range);
}

// ---- SoundHandle

int SoundHandlePlay(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    const SoundSource* source = HandleSource(host, args.Self());
    if (AudioSystem* audio = Audio(host); source && audio) audio->StartSound(source->voice, true);
    return 0;
}

int SoundHandleRemove(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    const SoundSource* source = HandleSource(host, args.Self());
    if (!source) return 0;
    // The voice is stopped at once because the entity only goes when the removal list is worked
    // through, and the sound would otherwise be heard until then.
    if (AudioSystem* audio = Audio(host)) audio->Stop(source->voice);
    host.deferred_entities.push_back(args.Self());
    return 0;
}

int SoundHandleAttach(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity sound = args.Self();
    const entt::entity target = args[0].entity;
    // Attaching a sound to itself is refused, since it would become its own parent.
    if (!HandleSource(host, sound) || !host.EntityAlive(target) || target == sound) return 0;
    Scene& scene = *host.scene();
    // HandleSource doesn't ask for a Transform, yet replace() below requires one to be there.
    if (!scene.registry.all_of<Transform>(sound)) return 0;
    // A missing or non-finite offset puts the sound right at the target.
    const glm::vec3 offset = args[1].given && IsFiniteVector(args[1].vector) ? args[1].vector : glm::vec3(0.0f);
    scene.registry.emplace_or_replace<Parent>(sound, Parent{target});
    // The position is rewritten for the new parent; kept as it was, it would be read in the
    // target's space. Only then can RefreshWorld work out the right matrix.
    scene.registry.replace<Transform>(sound, AttachedTransform(scene, target, offset));
    RefreshWorld(scene, sound);
    return 0;
}

int SoundHandlePlaying(lua_State* L, const lua::PropertyEntry& entry) {
    const ScriptSystem::Impl& host = PropertyHost(entry);
    return PushPlaying(L, host, HandleSource(host, PropertyReceiver(L)));
}

void SetSoundHandleVolume(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    WriteVolume(L, value_index, host, HandleSource(host, PropertyReceiver(L)));
}

int SoundHandlePitch(lua_State* L, const lua::PropertyEntry& entry) {
    const SoundSource* source = HandleSource(PropertyHost(entry), PropertyReceiver(L));
    // The handle of a gone sound reads as the neutral pitch 1.
    lua_pushnumber(L, source ? source->pitch : 1.0f);
    return 1;
}

void SetSoundHandlePitch(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    WritePitch(L, value_index, host, HandleSource(host, PropertyReceiver(L)));
}

int SoundHandlePosition(lua_State* L, const lua::PropertyEntry& entry) {
    const ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity sound = PropertyReceiver(L);
    const bool there = HandleSource(host, sound) != nullptr;
    // Column 3 of the world matrix is the translation, so an attached sound reports where it is in
    // the world and not its offset. A gone one reads as the zero vector.
    PushVec3(L, there ? ToScriptAxes(glm::vec3(host.scene()->WorldMatrix(sound)[3])) : glm::vec3(0.0f));
    return 1;
}

void SetSoundHandlePosition(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity sound = PropertyReceiver(L);
    const glm::vec3 point = *TestVec3(L, value_index);
    if (!HandleSource(host, sound) || !IsFiniteVector(point)) return;
    Scene& scene = *host.scene();
    Transform* transform = scene.registry.try_get<Transform>(sound);
    if (!transform) return;
    // The point is in world space, so the parent has to go first, or its transform would be
    // applied on top. Setting the position thus detaches the sound; remove() accepts an entity
    // that has no Parent.
    scene.registry.remove<Parent>(sound);
    transform->position = ZUpToYUp(point);
    RefreshWorld(scene, sound);
}

// ---- an entity's sound emitters

int EntityPlaySound(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    const SoundSource* source = EntitySource(host, args.Self());
    AudioSystem* audio = Audio(host);
    if (!source || !audio) return 0;
    // A cue takes precedence over the emitter's voice. It is played from the source's volume and,
    // for a spatial source, from the entity's world position; otherwise it gets no position.
    if (!source->cue.empty()) {
        std::optional<glm::vec3> at;
        if (source->spatial) at = glm::vec3(host.scene()->WorldMatrix(args.Self())[3]);
        audio->PlayCue(source->cue, at, source->volume);
        return 0;
    }
    audio->StartSound(source->voice, true);
    return 0;
}

int EntityStopSound(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    const SoundSource* source = EntitySource(host, args.Self());
    if (AudioSystem* audio = Audio(host); source && audio) audio->Stop(source->voice);
    return 0;
}

int EntityAddSound(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity owner = args.Self();
    const int options = args[0].index;
    std::string file;
    // The order counts: the file and the owner are checked first, so RoomForScriptSound has a
    // scene to work on and a call that fails anyway can't use up its one warning.
    if (!ReadStringOption(L, options, "file", file) || file.empty() || !host.EntityAlive(owner) ||
        !RoomForScriptSound(host, "add_sound")) {
        lua_pushnil(L);
        return 1;
    }
    SoundSource source;
    source.sound = ScriptAssetPath(host, file);
    // Unlike play_sound, a sound added here loops by default; ReadBoolOption changes that only
    // when the option is given.
    source.loop = true;
    ReadBoolOption(L, options, "loop", source.loop);
    if (auto v = FiniteOption(L, options, "volume")) source.volume = std::max(0.0f, *v);
    if (auto v = FiniteOption(L, options, "pitch")) source.pitch = ClampPitch(*v);
    // The same pattern: the sound starts by itself unless the script passes false.
    source.autoplay = true;
    ReadBoolOption(L, options, "autoplay", source.autoplay);
    ReadStringOption(L, options, "bus", source.bus);
    glm::vec3 offset(0.0f);
    // Read into a separate vector, so that one with a NaN or an infinity leaves the offset at
    // zero.
    if (glm::vec3 given; ReadVec3Option(L, options, "offset", given) && IsFiniteVector(given)) offset = given;
    float range = kAddSoundRange;
    // A negative range is raised to 0, as in play_sound.
    if (auto v = FiniteOption(L, options, "range")) range = std::max(0.0f, *v);
    // The owner is also the parent, so the sound moves along with it, and the offset is fitted to
    // the owner's matrix.
    return StartScriptSound(L, host, std::move(source), AttachedTransform(*host.scene(), owner, offset), owner, range);
}

int EntitySoundVolume(lua_State* L, const lua::PropertyEntry& entry) {
    const SoundSource* source = EntitySource(PropertyHost(entry), PropertyReceiver(L));
    // An entity without an emitter reads as volume 0, while its pitch reads as the neutral 1.
    lua_pushnumber(L, source ? source->volume : 0.0f);
    return 1;
}

void SetEntitySoundVolume(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    // Shares WriteVolume with the handle; only the lookup differs, as EntitySource asks for a live
    // entity.
    WriteVolume(L, value_index, host, EntitySource(host, PropertyReceiver(L)));
}

int EntitySoundPitch(lua_State* L, const lua::PropertyEntry& entry) {
    const SoundSource* source = EntitySource(PropertyHost(entry), PropertyReceiver(L));
    lua_pushnumber(L, source ? source->pitch : 1.0f);
    return 1;
}

void SetEntitySoundPitch(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    WritePitch(L, value_index, host, EntitySource(host, PropertyReceiver(L)));
}

int EntitySoundPlaying(lua_State* L, const lua::PropertyEntry& entry) {
    const ScriptSystem::Impl& host = PropertyHost(entry);
    return PushPlaying(L, host, EntitySource(host, PropertyReceiver(L)));
}

int EntitySoundLevel(lua_State* L, const lua::PropertyEntry& entry) {
    const ScriptSystem::Impl& host = PropertyHost(entry);
    const SoundSource* source = EntitySource(host, PropertyReceiver(L));
    const AudioSystem* audio = Audio(host);
    // Silence, 0, also stands for no emitter and for no mixer.
    lua_pushnumber(L, source && audio ? audio->SoundLevel(source->voice) : 0.0f);
    return 1;
}

int EntitySoundDoppler(lua_State* L, const lua::PropertyEntry& entry) {
    const ScriptSystem::Impl& host = PropertyHost(entry);
    const SoundSource* source = EntitySource(host, PropertyReceiver(L));
    const AudioSystem* audio = Audio(host);
    // Without an emitter or a mixer the table is filled from a default report, so a script can
    // index it without testing for nil.
    PushDopplerTable(L, source && audio ? audio->DopplerInfo(source->voice) : DopplerReport{});
    return 1;
}

int EntitySoundOcclusion(lua_State* L, const lua::PropertyEntry& entry) {
    const ScriptSystem::Impl& host = PropertyHost(entry);
    const SoundSource* source = EntitySource(host, PropertyReceiver(L));
    const AudioSystem* audio = Audio(host);
    // As with the Doppler table, a default state stands in, and every field is present either way.
    PushOcclusionTable(L, source && audio ? audio->OcclusionInfo(source->voice) : OcclusionState{});
    return 1;
}

} // namespace api
} // namespace kx
