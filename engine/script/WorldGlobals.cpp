// World functions that act for the player or on the running game: teleports and teleporter pads,
// using an object, the flashlight, decals, a level change with its loading screen, the data kept
// for a player, a video recording and the renderers' probes.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dist/Mods.h"
#include "gameplay/Decals.h"
#include "scene/components/Transform.h"
#include "scene/components/Physics.h"
#include "scene/components/World.h"
#include "scene/Persistence.h"
#include "scene/Scene.h"
#include "scene/Teleporters.h"
#include "scene/Utf8Path.h"
#include "script/ApiSurface.h"
#include "script/BindingHelpers.h"
#include "script/Grading.h"
#include "script/ScriptConversions.h"
#include "script/ScriptJson.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxUseSteps = 64;          // parent links use() follows; a cycle can't hang it
// These limits bound what scripts pass for the flashlight and for recordings: values outside them
// are pulled to the nearest bound instead of being refused.
constexpr float kMinFlashlightRange = 0.5f;
constexpr float kMinFlashlightAngle = 2.0f, kMaxFlashlightAngle = 170.0f;
constexpr float kMinRecordSeconds = 0.05f, kMaxRecordSeconds = 3600.0f;
constexpr int32_t kMinRecordFps = 1, kMaxRecordFps = 240;
constexpr int32_t kMaxRecordSide = 16384;
constexpr float kMaxRecordFov = 170.0f;
constexpr float kTwoPi = 6.2831853f;
constexpr float kRadiansPerDegree = 0.017453292f;

// A finite number option; NaN and the infinities count as not given.
bool ReadFiniteOption(lua_State* L, int options, const char* key, float& out) {
    // The value goes into a local first, so `out` keeps what it held when the key is absent, of
    // another type, NaN or infinite. Callers rely on this to leave a setting alone.
    float value = 0.0f;
    if (!ReadNumberOption(L, options, key, value) || !std::isfinite(value)) return false;
    out = value;
    return true;
}

// A script's path, relative ones joined to the running level's folder, with "." and ".." taken
// out.
fs::path LevelRelativePath(const ScriptSystem::Impl& host, std::string_view text) {
    // The path is joined before it is normalised, so a ".." can climb out of the level's folder:
    // "../b.png" against "levels/a" gives "levels/b.png". lexically_normal works on the text alone
    // and doesn't touch the disk. PathAllowed should be given this result rather than the script's
    // own text.
    fs::path path = PathFromUtf8(std::string(text));
    const Scene* scene = host.scene();
    if (path.is_relative() && scene && !scene->level_folder.empty()) path = PathFromUtf8(scene->level_folder) / path;
    return path.lexically_normal();
}

// Whether a path a script names may be used: a mod's must lie in the game's folder or its own,
// the game's own inside `folders` (no folder to stay inside: any path).
bool PathAllowed(const ScriptSystem::Impl& host, const fs::path& path, std::vector<fs::path> folders) {
    const std::string mod = host.RunningMod();
    // While a mod is running, `folders` plays no part: the mod's own list replaces it. The
    // callers' lists therefore describe the game's own scripts alone.
    if (!mod.empty()) return InsideOneOf(path, ModFolders(host, mod));
    // Empty entries stand for folders that aren't set, such as the level folder when there is no
    // scene. They are dropped before the emptiness test, so a list of nothing but unset folders
    // counts as no list and any path passes.
    std::erase_if(folders, [](const fs::path& f) { return f.empty(); });
    return folders.empty() || InsideOneOf(path, folders);
}

// Builds the state table that flashlight() returns. A negative charge means the flashlight has no
// battery; both battery keys are then left out, so a script reads nil for them instead of -1.
void PushFlashlight(lua_State* L, const Flashlight& f) {
    lua_createtable(L, 0, 8);
    SetBoolField(L, "on", f.on);
    SetNumberField(L, "lit", f.lit);
    SetNumberField(L, "intensity", f.intensity);
    SetNumberField(L, "range", f.range);
    SetNumberField(L, "angle", f.cone);
    SetBoolField(L, "allowed", f.allowed);
    if (f.battery >= 0.0f) {
        SetNumberField(L, "battery", f.battery);
        SetNumberField(L, "battery_max", f.battery_capacity);
    }
}

// Changes the flashlight in place: a key that is absent or refused keeps its present value.
// Passing a table also sets `allowed`, even when the table is empty.
void ReadFlashlightTable(lua_State* L, int options, Flashlight& f) {
    f.allowed = true;
    ReadBoolOption(L, options, "on", f.on);
    glm::vec3 color(0.0f);
    // One NaN or infinite channel makes the sum NaN or infinite, so a single test covers all
    // three. A finite colour then has its negative channels raised to 0: (2, -1, 0.5) becomes (2,
    // 0, 0.5). There is no upper limit.
    if (ReadVec3Option(L, options, "color", color) && std::isfinite(color.x + color.y + color.z))
        f.color = glm::max(color, glm::vec3(0.0f));
    float value = 0.0f;
    if (ReadFiniteOption(L, options, "intensity", value)) f.intensity = std::max(value, 0.0f);
    if (ReadFiniteOption(L, options, "range", value)) f.range = std::max(value, kMinFlashlightRange);
    if (ReadFiniteOption(L, options, "angle", value)) f.cone = std::clamp(value, kMinFlashlightAngle, kMaxFlashlightAngle);
    ReadBoolOption(L, options, "flicker", f.flicker);
    float battery = 0.0f, battery_max = 0.0f;
    // Both keys are read before either is applied, because the capacity depends on which of them
    // were given.
    const bool has_battery = ReadFiniteOption(L, options, "battery", battery);
    const bool has_max = ReadFiniteOption(L, options, "battery_max", battery_max);
    if (has_battery && battery < 0.0f) {
        f.battery = f.battery_capacity = -1.0f;   // no battery
    } else if (has_battery) {
        f.battery = battery;
        // The capacity can't end below the charge being set. With a capacity of 60, battery = 100
        // raises it to 100; battery = 30 with battery_max = 50 gives 30 of 50; battery = 80 with
        // battery_max = 50 gives 80 of 80. Coming from no battery (-1), battery = 30 gives 30 of
        // 30.
        f.battery_capacity = std::max(battery, has_max ? battery_max : f.battery_capacity);
    } else if (has_max) {
        f.battery_capacity = battery_max;
    }
}

// A pad keeps one name in `target`, whose meaning hangs on `level`. With a level set it is the
// spawn in that level and is reported as `spawn`; without one it is a destination in this level
// and is reported as `target`. The key that doesn't apply is an empty string, not nil.
void PushTeleporter(lua_State* L, const Teleporter& t) {
    const bool other_level = !t.level.empty();
    lua_createtable(L, 0, 7);
    SetStringField(L, "target", other_level ? std::string() : t.target);
    SetStringField(L, "level", t.level);
    SetStringField(L, "spawn", other_level ? t.target : std::string());
    SetBoolField(L, "enabled", t.enabled);
    SetBoolField(L, "keep_velocity", t.keep);
    SetBoolField(L, "objects", t.objects);
    SetNumberField(L, "cooldown", t.cooldown);
}

// The recording record() asks for, read from its options into a fresh request; false when its
// path may not be used.
// False with `refused` set when the path lies outside the game's folders.
bool ReadRecording(lua_State* L, int options, const ScriptSystem::Impl& host, RecordingRequest& r,
                   std::string& refused) {
    // This name stands when no path is given and, like any relative path, lands in the running
    // level's folder if there is one.
    std::string text = "recording.mp4";
    ReadStringOption(L, options, "path", text);
    const fs::path path = LevelRelativePath(host, text);
    const Scene* scene = host.scene();
    // For the game's own scripts a recording may go to the level's folder, the game's folder or
    // the user folder. The scene may be null here, which gives an empty entry that PathAllowed
    // drops.
    const std::vector<fs::path> folders{PathFromUtf8(scene ? scene->level_folder : std::string()),
                                        PathFromUtf8(GameFolderOf(host)), UserFolderOf(*host.context)};
    if (!PathAllowed(host, path, folders)) {
        refused = Utf8FromPath(path) + " is outside the game's folder and the user folder";
        return false;
    }
    r.path = Utf8FromPath(path);
    ReadIntegerOption(L, options, "width", r.width);
    ReadIntegerOption(L, options, "height", r.height);
    ReadIntegerOption(L, options, "fps", r.fps);
    // Sizes are held to 0..16384, so -5 becomes 0 and 20000 becomes 16384; a size of 0 passes
    // through as it is.
    r.width = std::clamp(r.width, 0, kMaxRecordSide);
    r.height = std::clamp(r.height, 0, kMaxRecordSide);
    r.fps = std::clamp(r.fps, kMinRecordFps, kMaxRecordFps);   // 0 would divide the frame time by zero
    float seconds = 0.0f;
    // NaN has to be refused before the clamp, as std::clamp would hand it back unchanged. Infinity
    // is let through and becomes the longest length, 3600 seconds.
    if (ReadNumberOption(L, options, "seconds", seconds) && !std::isnan(seconds))
        r.seconds = std::clamp(seconds, kMinRecordSeconds, kMaxRecordSeconds);
    ReadBoolOption(L, options, "hide_hud", r.hide_hud);
    ReadBoolOption(L, options, "realtime", r.realtime);
    ReadBoolOption(L, options, "offscreen", r.offscreen);
    ReadBoolOption(L, options, "audio", r.audio);
    ReadNumberOption(L, options, "fade_in", r.fade_in);
    ReadNumberOption(L, options, "fade_out", r.fade_out);
    ReadNumberOption(L, options, "fov", r.fov);
    r.fade_in = r.fade_in > 0.0f ? r.fade_in : 0.0f;   // NaN too
    r.fade_out = r.fade_out > 0.0f ? r.fade_out : 0.0f;
    // A field of view that is zero, negative or NaN fails the comparison and is stored as 0; 200
    // is cut to 170.
    r.fov = r.fov > 0.0f ? std::min(r.fov, kMaxRecordFov) : 0.0f;
    ReadGradingTable(L, options, *host.context, r.look);
    return true;
}

} // namespace

namespace api {

// teleport(entity, target, opts): to an Entity, a vec3 or an entity's name.
int Teleport(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    Teleporters* teleporters = host.context->teleporters;
    const entt::entity e = args[0].entity;
    // Without a teleporter system, or with an entity that is no longer alive, the script gets
    // false and not an error.
    if (!teleporters || !host.EntityAlive(e)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    TeleportDestination destination;
    const int target = args[1].index;
    entt::entity to = entt::null;
    // The target's type picks the branch, with an entity tried first. A target that is none of the
    // three leaves the destination as constructed, and the Teleport call below still decides the
    // result.
    if (ScriptSystem::Impl::ToEntity(L, target, to)) {
        destination = teleporters->DestinationOf(to);
    } else if (const glm::vec3* point = TestVec3(L, target)) {
        destination.valid = true;
        destination.position = ZUpToYUp(*point);
    } else if (lua_type(L, target) == LUA_TSTRING) {
        destination = teleporters->DestinationOf(host.scene()->FindEntity(lua_tostring(L, target)));
    }
    bool keep = false;
    float yaw = 0.0f;
    if (args[2].given) {
        ReadBoolOption(L, args[2].index, "keep_velocity", keep);
        if (ReadNumberOption(L, args[2].index, "yaw", yaw)) {
            destination.has_heading = true;
            // Turns the script's yaw into the engine's heading, with the opposite sign and a
            // quarter turn off: yaw 0 gives -90, 90 gives -180 and -90 gives 0. It replaces a
            // heading that came with the destination.
            destination.heading = -90.0f - yaw;
        }
    }
    lua_pushboolean(L, teleporters->Teleport(e, destination, entt::null, keep, 0.0f));
    return 1;
}

// teleporter(entity, opts): reads and sets up the pad's kx::Teleporter; a trigger body without
// one gets one when options are given.
int TeleporterPad(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    Registry& registry = host.scene()->registry;
    const entt::entity e = args[0].entity;
    // Null is tested before the registry is asked. The pointer leads into the registry's storage,
    // so the writes below change the live component and not a copy.
    Teleporter* pad = e != entt::null && registry.valid(e) ? registry.try_get<Teleporter>(e) : nullptr;
    if (!pad && args[1].given && host.EntityAlive(e)) {
        const PhysicsBody* body = registry.try_get<PhysicsBody>(e);
        // Only a trigger body can be made into a pad. Other entities without the component get nil
        // back, as does a call without options.
        if (body && body->motion == BodyMotion::Trigger) pad = &registry.emplace<Teleporter>(e);
    }
    if (!pad) {
        lua_pushnil(L);
        return 1;
    }
    if (args[1].given) {
        const int options = args[1].index;
        std::string text;
        // The order of these three reads matters. `target` means a place in this level and clears
        // the level, so `level` and `spawn` have to come after it to take effect: {level = "b",
        // spawn = "door"} ends with level "b" and target "door", while {target = "pad2"} ends with
        // no level.
        if (ReadStringOption(L, options, "target", text)) {
            pad->target = text;
            pad->level.clear();
            // What was resolved belonged to the old name, so the flag is dropped whenever the name
            // is written.
            pad->resolved = false;
        }
        if (ReadStringOption(L, options, "level", text)) pad->level = text;
        if (ReadStringOption(L, options, "spawn", text)) {
            pad->target = text;
            pad->resolved = false;
        }
        ReadBoolOption(L, options, "enabled", pad->enabled);
        ReadBoolOption(L, options, "keep_velocity", pad->keep);
        ReadBoolOption(L, options, "objects", pad->objects);
        float cooldown = 0.0f;
        if (ReadFiniteOption(L, options, "cooldown", cooldown)) pad->cooldown = std::max(cooldown, 0.0f);
    }
    PushTeleporter(L, *pad);
    return 1;
}

// use(entity): the interaction callback of the entity or its nearest scripted ancestor, as if
// the player had used it.
int Use(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const Registry& registry = host.scene()->registry;
    entt::entity e = args[0].entity;
    // Climbs from the entity towards the root and stops at the first one whose on_interact can be
    // called. The walk also ends at a null or invalid entity, at one without a parent, or after 64
    // steps. Using an unscripted handle below a scripted door therefore runs the door's callback.
    for (int step = 0; step < kMaxUseSteps && e != entt::null && registry.valid(e); ++step) {
        ScriptInstance* instance = host.FindInstance(e);
        if (instance && ScriptSystem::Impl::Callable(*instance, instance->on_interact)) {
            const entt::entity player = host.context->player_entity;
            // The callback's two arguments go on the stack in order: the entity that owns the
            // script, which may be an ancestor of the one passed in, then the player, or the null
            // entity when there is no valid player.
            ScriptSystem::Impl::EntityObject(L, e);
            ScriptSystem::Impl::EntityObject(L, player != entt::null && registry.valid(player) ? player : entt::entity{entt::null});
            host.CallScript(*instance, instance->on_interact, 2);
            // True says that a callback was found and called, whatever came of the call. Nothing
            // of the entity or its instance is touched after the call, since the script may have
            // destroyed them.
            lua_pushboolean(L, 1);
            return 1;
        }
        const Parent* parent = registry.try_get<Parent>(e);
        if (!parent) break;
        e = parent->parent;
    }
    lua_pushboolean(L, 0);
    return 1;
}

// flashlight(on) or flashlight(opts): the player's flashlight, then its state.
int FlashlightSettings(lua_State* L, ScriptSystem::Impl& host) {
    Flashlight& f = host.context->flashlight;
    // The argument is read straight from the stack. A type other than a boolean or a table, or no
    // argument, changes nothing and just reports the state. A boolean sets `allowed` even when it
    // is false.
    const int type = lua_type(L, 1);
    if (type == LUA_TBOOLEAN) {
        f.on = lua_toboolean(L, 1) != 0;
        f.allowed = true;
    } else if (type == LUA_TTABLE || type == LUA_TUSERDATA) {
        ReadFlashlightTable(L, 1, f);
    }
    PushFlashlight(L, f);
    return 1;
}

// Gathers a decal's options into a request; keys that aren't given keep the request's defaults,
// except the normal and the rotation, which get theirs here.
DecalRequest ReadDecalOptions(lua_State* L, int options, Scene& scene) {
    DecalRequest request;
    glm::vec3 v(0.0f);
    if (ReadVec3Option(L, options, "at", v)) request.position = ZUpToYUp(v);
    // The default normal is the script's up axis, set before the read and converted with it, so a
    // decal without a normal lies as on flat ground.
    v = glm::vec3(0.0f, 0.0f, 1.0f);
    ReadVec3Option(L, options, "normal", v);
    request.normal = ZUpToYUp(v);
    float n = 0.0f;
    // A vec3 size is taken as it stands, without the axis swap that positions get. A single number
    // makes a square with half that as its third extent: 0.4 gives (0.4, 0.4, 0.2).
    if (ReadVec3Option(L, options, "size", v))
        request.size = v;
    else if (ReadNumberOption(L, options, "size", n))
        request.size = glm::vec3(n, n, n * 0.5f);
    float degrees = 0.0f;
    // Without a rotation the decal gets a random one in steps of a tenth of a degree; a draw of
    // 900 is 900 / 3600 of a turn, or 90 degrees. A given rotation is in degrees and is stored in
    // radians.
    request.rotation = ReadNumberOption(L, options, "rotation", degrees)
                           ? degrees * kRadiansPerDegree
                           : static_cast<float>(std::rand() % 3600) / 3600.0f * kTwoPi;
    std::string image, normal_map;
    ReadStringOption(L, options, "image", image);
    ReadStringOption(L, options, "normal_map", normal_map);
    // A material is made when at least one of the two images is named; otherwise the request keeps
    // its default one.
    if (!image.empty() || !normal_map.empty()) request.material = DecalMaterialFor(scene, image, normal_map);
    float alpha = 1.0f;
    glm::vec3 color(1.0f);
    ReadNumberOption(L, options, "alpha", alpha);
    ReadVec3Option(L, options, "color", color);
    request.color = glm::vec4(color, alpha);
    ReadNumberOption(L, options, "lifetime", request.lifetime);
    ReadNumberOption(L, options, "fade", request.fade);
    ReadBoolOption(L, options, "surface", request.surface);
    ReadEntityOption(L, options, "on", scene, request.parent);
    return request;
}

// spawn_decal(opts): a decal in the world or on an entity.
int SpawnDecal(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    Scene& scene = *host.scene();
    const entt::entity decal = AddDecal(scene, ReadDecalOptions(L, args[0].index, scene));
    // Brings the new decal's world transform up to date within this call, so code that runs right
    // after it doesn't see a stale one.
    if (decal != entt::null) scene.UpdateWorldTransforms();
    ScriptSystem::Impl::EntityObject(L, decal);
    return 1;
}

// decal_pool(size?): sets the pool's size when given one; the size in force.
int DecalPoolSize(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    Scene& scene = *host.scene();
    // The size returned is read back after the change, so the script sees what the pool took and
    // not merely what it asked for.
    if (args[0].given) SetDecalLimit(scene, Integer32(args[0].integer));
    lua_pushinteger(L, DecalLimit(scene));
    return 1;
}

// decal_count(): the pooled decals still alive.
int DecalCountNow(lua_State* L, ScriptSystem::Impl& host, const CallArgs&) {
    lua_pushinteger(L, DecalCount(*host.scene()));
    return 1;
}

// clear_decals(): destroys every pooled decal.
int ClearDecalPool(lua_State*, ScriptSystem::Impl& host, const CallArgs&) {
    ClearDecals(*host.scene());
    return 0;
}

// load_level(path, spawn, opts): the level changes at the frame's next level switch.
int LoadLevel(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    GameContext& context = *host.context;
    const std::string path(args[0].text);
    // The check comes before anything is written, so a refused path leaves an earlier level
    // request as it was.
    if (!PathAllowed(host, LevelRelativePath(host, path), {PathFromUtf8(GameFolderOf(host))})) {
        host.ReportError("load_level", "\"" + path + "\" is outside the game's folder");
        return 0;
    }
    context.requested_level = path;
    // The spawn name is reset when none is given; otherwise one from an earlier request would be
    // carried into this level.
    context.spawn_name = args[1].given ? std::string(args[1].text) : std::string();
    std::string loading;
    if (!args[2].given || !ReadStringOption(L, args[2].index, "loading", loading)) return 0;
    // Through the global by name, so that a script's own loading_screen is the one called.
    std::string text;
    bool progress = true;
    ReadStringOption(L, args[2].index, "text", text);
    ReadBoolOption(L, args[2].index, "progress", progress);
    lua_getglobal(L, "loading_screen");
    lua_createtable(L, 0, 3);
    SetStringField(L, "image", loading);
    SetStringField(L, "text", text);
    SetBoolField(L, "progress", progress);
    // The call takes the table as its one argument and leaves no results; on failure a single
    // error value remains and is popped. The level change is already requested by then, so a
    // failing loading screen doesn't stop it.
    if (lua::CallWithDefaultHandler(L, 1, 0) != LUA_OK) lua_pop(L, 1);
    return 0;
}

// loading_screen(false) hides it; loading_screen(opts) shows it afresh; either way its state.
int LoadingScreenSettings(lua_State* L, ScriptSystem::Impl& host) {
    LoadingScreen& screen = host.context->loading_screen;
    const int type = lua_type(L, 1);
    // Only false hides the screen. True, like a missing argument, falls through both branches and
    // reports the state.
    if (type == LUA_TBOOLEAN && !lua_toboolean(L, 1)) {
        screen.active = false;
    } else if (type == LUA_TTABLE || type == LUA_TUSERDATA) {
        screen.active = true;
        // Each showing starts from the defaults, so the text, image or hold of an earlier screen
        // can't linger when the new options leave them out.
        screen.image.clear();
        screen.text.clear();
        screen.show_progress = true;
        screen.hold = false;
        ReadBoolOption(L, 1, "progress", screen.show_progress);
        ReadBoolOption(L, 1, "hold", screen.hold);
        ReadStringOption(L, 1, "text", screen.text);
        std::string image;
        if (ReadStringOption(L, 1, "image", image) && !image.empty()) {
            const fs::path path = LevelRelativePath(host, image);
            // The empty list lets the game's own scripts name any path, while a mod is still held
            // to its folders. A refused image is reported, but the screen is shown all the same,
            // without a picture.
            if (PathAllowed(host, path, {}))
                screen.image = Utf8FromPath(ResolveGamePath(path));
            else
                host.ReportError("loading_screen", "the image \"" + image + "\" is outside the mod's folders");
        }
        screen.progress = 0.0f;
        screen.draws = 0;
    }
    lua_createtable(L, 0, 2);
    SetBoolField(L, "active", screen.active);
    SetNumberField(L, "progress", screen.progress);
    return 1;
}

// record(false) stops, record(opts) asks for a recording, anything else reports the state.
int Record(lua_State* L, ScriptSystem::Impl& host) {
    GameContext& context = *host.context;
    RecordingRequest& r = context.recording;
    const int type = lua_type(L, 1);
    if (type == LUA_TBOOLEAN && !lua_toboolean(L, 1)) {
        // A stop is noted only while a recording runs; left set with none running, it would be
        // copied into the next request. The script gets true in both cases.
        if (r.recording) r.stop = true;
        lua_pushboolean(L, 1);
        return 1;
    }
    if (type == LUA_TTABLE || type == LUA_TUSERDATA) {
        // The options are read into a separate request, so a refusal halfway leaves the present
        // one untouched.
        RecordingRequest asked;
        std::string refused;
        // The mod test comes first, so for a mod the options aren't read at all and `refused`
        // stays empty: it gets false without a report.
        if (!host.RunningMod().empty() || !ReadRecording(L, 1, host, asked, refused)) {
            // A mod may not record, nor a path outside the game's folders.
            if (!refused.empty()) host.ReportError("record", refused);
            lua_pushboolean(L, 0);
            return 1;
        }
        // What the recorder keeps of the one running stays.
        asked.stop = r.stop;
        asked.recording = r.recording;
        asked.encoding = r.encoding;
        asked.frames = r.frames;
        asked.wanted = r.wanted;
        asked.start = true;
        r = std::move(asked);
        PushOption(L, 1, "on_done");
        // The stack slot is gone after the pop, so the callback is kept as a protected reference
        // for when the recording is over.
        if (lua::IsCallable(L, -1)) host.record_done = lua::MakeProtected(L, -1);
        lua_pop(L, 1);
        entt::entity camera = entt::null;
        ReadEntityOption(L, 1, "camera", *host.scene(), camera);
        // An offscreen recording carries its camera in the request and leaves the player's view
        // alone; any other one moves the game's own view. A null camera changes neither.
        if (camera != entt::null && r.offscreen) {
            r.camera = camera;
        } else if (camera != entt::null) {
            // The game is seen from the entity until the recording ends.
            context.camera_override = true;
            context.recording_camera = camera;
            host.record_started = true;
        }
        lua_pushboolean(L, 1);
        return 1;
    }
    lua_createtable(L, 0, 4);
    // A start that is asked for but not yet taken up counts as recording, so a script that polls
    // right after record(opts) doesn't take it for finished.
    SetBoolField(L, "recording", r.recording || r.start);
    SetBoolField(L, "encoding", r.encoding);
    SetIntegerField(L, "frames", r.frames);
    SetIntegerField(L, "wanted", r.wanted);
    return 1;
}

// Gives two results in both outcomes, a vec3 and a number or two nils, so a script can unpack them
// the same way. The sampler may be unset and is tested before it is called. Its two values fill x
// and y, with z at 0 and no axis conversion.
int SceneSample(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    glm::vec2 value(0.0f);
    float extra = 0.0f;
    const SceneSampler& sampler = host.context->scene_sampler;
    if (!sampler || !sampler(args[0].number, args[1].number, value, extra)) {
        lua_pushnil(L);
        lua_pushnil(L);
        return 2;
    }
    PushVec3(L, glm::vec3(value, 0.0f));
    lua_pushnumber(L, extra);
    return 2;
}

int SpacewarpSample(lua_State* L, ScriptSystem::Impl& host) {
    // The arguments are checked before the sampler is looked at, so a wrong argument is dealt with
    // the same way whether or not a sampler is set. A missing sampler or a failed sample gives two
    // nils.
    const int32_t index = Integer32(lua::CheckInteger(L, 1, true));
    const float x = lua::CheckNumber(L, 2), y = lua::CheckNumber(L, 3);
    glm::vec3 value(0.0f);
    float extra = 0.0f;
    const SpacewarpSampler& sampler = host.context->spacewarp_sampler;
    if (!sampler || !sampler(index, x, y, value, extra)) {
        lua_pushnil(L);
        lua_pushnil(L);
        return 2;
    }
    PushVec3(L, value);
    lua_pushnumber(L, extra);
    return 2;
}

} // namespace api
} // namespace kx
