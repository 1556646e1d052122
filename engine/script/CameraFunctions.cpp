// The `camera` table (the player camera: read it, place it, mount it, carry entities with it,
// switch and lock the view, go orthographic, project points) and the `cameras` table (the camera
// rig's virtual cameras, their blends, states and impulses). They change the camera and records
// of the game context; the frame and the rig carry them out later in the frame.
#include <algorithm>
#include <cmath>
#include <string>

#include <glm/geometric.hpp>

#include "base/Log.h"
#include "base/Window.h"
#include "gameplay/CameraRig.h"
#include "gameplay/VirtualCamera.h"
#include "scene/Camera.h"
#include "scene/Cinematics.h"
#include "scene/components/Transform.h"
#include "scene/components/Cameras.h"
#include "scene/Scene.h"
#include "script/ApiSurface.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"

namespace kx {

namespace {

// The smallest clip w that counts as in front of the camera; CameraToScreen also uses it as the
// shortest vector that gives a direction.
constexpr float kBehindCamera = 0.00001f;
// Compared with the sine of the pitch. Past about 89.2 degrees the horizontal part is too short to
// give a steady yaw.
constexpr float kStraightUp = 0.9999f;

bool Live(const Scene* scene, entt::entity e) {
    // The scene is tested first because callers hand over host.scene() unchecked, and a script may
    // hold the handle of an entity destroyed since. The Transform is required because callers go
    // on to place things by the entity.
    return scene && e != entt::null && scene->registry.valid(e) && scene->registry.all_of<Transform>(e);
}

bool Finite(float v) { return std::isfinite(v); }

// A finite number of the key: set and true; anything else leaves `out`.
bool ReadFinite(lua_State* L, int t, const char* key, float& out) {
    // Read into a local first, so that NaN or infinity never reaches the caller's value.
    float v = 0.0f;
    if (!ReadNumberOption(L, t, key, v) || !Finite(v)) return false;
    out = v;
    return true;
}
void ReadAtLeast(lua_State* L, int t, const char* key, float least, float& out) {
    // The limit applies to a value just read: with least 0, a given -2 becomes 0, but a missing
    // key leaves the old value even if it lies below the limit.
    if (ReadFinite(L, t, key, out)) out = std::max(least, out);
}
// A vec3 in engine axes with finite numbers.
bool ReadPoint(lua_State* L, int t, const char* key, glm::vec3& out) {
    // The false result matters as much as the point: callers use it to tell an absent or unusable
    // key from a given one, and `out` is then unchanged.
    glm::vec3 v(0.0f);
    if (!ReadVec3Option(L, t, key, v) || !IsFiniteVector(v)) return false;
    out = ZUpToYUp(v);
    return true;
}

// Pitch and yaw (degrees) looking along a direction; straight up or down looks yaw -90.
void AimAlong(const glm::vec3& d, float& pitch, float& yaw) {
    // The length is a divisor, so a caller has to rule out a zero vector first. In engine axes (0,
    // 0, -2) gives pitch 0 and yaw -90, and (3, 0, 0) gives yaw 0.
    const float l = glm::length(d);
    // Rounding can push the ratio slightly past 1, where asin would return NaN.
    const float y = std::clamp(d.y / l, -1.0f, 1.0f);
    pitch = glm::degrees(std::asin(y));
    yaw = std::fabs(y) >= kStraightUp ? -90.0f : glm::degrees(std::atan2(d.z / l, d.x / l));
}

// A direction of the rig's angles in script axes.
glm::vec3 ScriptForward(float pitch, float yaw) {
    const float p = glm::radians(pitch), y = glm::radians(yaw);
    // Script axes have z up and the engine's z negated as y, hence the minus on the second part.
    // Pitch 0 with yaw -90 gives (0, 1, 0).
    return glm::vec3(std::cos(y) * std::cos(p), -std::sin(y) * std::cos(p), std::sin(p));
}

std::pair<int, int> FramebufferSize(const GameContext& context) {
    // The size is 1 by 1 without a window, and a reported 0 is raised to 1, because callers divide
    // by both numbers.
    int w = 1, h = 1;
    if (context.window) std::tie(w, h) = context.window->FramebufferSize();
    return {std::max(1, w), std::max(1, h)};
}

// clip = P V point; false behind the camera.
bool Project(const Camera& camera, float aspect, const glm::vec3& point, glm::vec2& ndc) {
    const glm::vec4 clip = camera.ProjectionMatrix(aspect) * camera.ViewMatrix() * glm::vec4(point, 1.0f);
    // Written as a negated comparison so that a NaN w is refused as well.
    if (!(clip.w > kBehindCamera)) return false;
    // The view spans -1 to 1 on both axes. A point beside the view still succeeds with larger
    // values, so true means in front of the camera, not visible.
    ndc = glm::vec2(clip.x, clip.y) / clip.w;
    return true;
}

// The camera with a pose of the rig's: its field of view made up by the second angle.
Camera WithPose(Camera view, const CameraPose& out) {
    view.fixed_view = false;
    view.position = out.position;
    view.pitch = out.pitch;
    view.yaw = out.yaw;
    view.roll = out.roll;
    // The angle in use is fov plus fov_extra: with a base of 60 and a pose of 45 the extra becomes
    // -15, and the player's own fov stays intact.
    view.fov_extra = out.fov - view.fov;
    return view;
}

// A playing cinematic's cut on screen: the cinematic holds the camera as a script would, but its cuts
// are drawn through the rig.
bool CinematicCutDrawn(const GameContext& context) {
    const CameraRig* rig = context.camera_rig;
    // CameraFov reads the rig's last output without further tests when this is true, so the checks
    // for a rig and for has_output have to stay part of the answer.
    return rig && rig->has_output && context.cinematics && context.cinematics->playing >= 0;
}

// The camera as the player last saw it: while the rig drives the view, its pose (the application's
// camera holds the player's own pose again from before the input until the rig runs), else the
// application's camera.

Camera DrawnCamera(const GameContext& context) {
    // Works on a copy, so a query never moves the real camera; without a camera the copy is a
    // default one.
    Camera view = context.camera ? *context.camera : Camera{};
    const CameraRig* rig = context.camera_rig;
    // A script that holds the camera takes precedence over the rig, except while a cinematic's cut
    // is drawn, when the script flag is set but the rig's pose is on screen.
    if (!rig || !rig->has_output || (context.script_camera && !CinematicCutDrawn(context))) return view;
    return WithPose(view, rig->last_output);
}

// ---- the cameras table's reading

bool BodyWord(const std::string& w, CameraBody& out) {
    // Several words may lead to one body, as "orbit" and "third_person" do. An unknown word leaves
    // `out` alone, which is how ReadCameraTable keeps the camera's kind.
    static const std::pair<const char*, CameraBody> words[] = {
        {"fixed", CameraBody::Fixed},         {"orbit", CameraBody::Orbit},     {"third_person", CameraBody::Orbit},
        {"framing", CameraBody::Framing},     {"follow", CameraBody::Framing},  {"dolly", CameraBody::Dolly},
        {"rail", CameraBody::Dolly},          {"first_person", CameraBody::FirstPerson},
        {"hard_lock", CameraBody::FirstPerson}, {"group", CameraBody::Group}};
    for (const auto& [word, body] : words)
        if (w == word) {
            out = body;
            return true;
        }
    return false;
}

bool AimWord(const std::string& w, CameraAim& out) {
    // The same scheme as BodyWord: synonyms share a value, and an unknown word changes nothing.
    static const std::pair<const char*, CameraAim> words[] = {
        {"keep", CameraAim::Keep},          {"none", CameraAim::Keep}, {"look_at", CameraAim::LookAt},
        {"hard_look_at", CameraAim::LookAt}, {"composer", CameraAim::Composer}, {"pov", CameraAim::Pov}};
    for (const auto& [word, aim] : words)
        if (w == word) {
            out = aim;
            return true;
        }
    return false;
}

// A table's entities, or its points, onto the camera; at most kMaxCameraList of them.
void ReadGroup(lua_State* L, int t, const Scene* scene, std::vector<entt::entity>& group, bool& capped) {
    // PushOption leaves one value on the stack whatever its type, so the pop at the end runs for a
    // missing key too.
    if (PushOption(L, t, "group") == LUA_TTABLE) {
        // A given table replaces the whole list, so an empty table empties the group; without the
        // key the old members stay.
        group.clear();
        const int list = lua_gettop(L);
        lua_pushnil(L);
        while (lua_next(L, list)) {
            entt::entity e = entt::null;
            // Values that are not live entities are passed over before the limit is looked at, so
            // they neither use a slot nor set the flag. With no scene, no member passes.
            if (ScriptSystem::Impl::ToEntity(L, -1, e) && Live(scene, e)) {
                if (group.size() < kMaxCameraList) group.push_back(e);
                else capped = true;
            }
            // Pops the value and leaves the key, from which lua_next finds the following pair.
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
}

void ReadPath(lua_State* L, int t, std::vector<glm::vec3>& path, bool& capped) {
    if (PushOption(L, t, "path") == LUA_TTABLE) {
        path.clear();
        const int list = lua_gettop(L);
        lua_pushnil(L);
        while (lua_next(L, list)) {
            // The same walk as ReadGroup, for finite vec3 values. Each accepted point is turned to
            // engine axes before it is stored, and other values are skipped without counting.
            if (const glm::vec3* v = TestVec3(L, -1); v && IsFiniteVector(*v)) {
                if (path.size() < kMaxCameraList) path.push_back(ZUpToYUp(*v));
                else capped = true;
            }
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
}

// A pair option that keeps the camera's values unless both come out finite.
void ReadPair(lua_State* L, int t, const char* key, glm::vec2& pair) {
    // Starts from the current pair, so a component the read leaves alone keeps its value, and one
    // bad number rejects the pair as a whole.
    glm::vec2 v = pair;
    ScriptSystem::Impl::ReadPairOption(L, t, key, v.x, v.y);
    if (Finite(v.x) && Finite(v.y)) pair = v;
}

void ReadConfine(lua_State* L, int t, VirtualCamera& c) {
    const int type = PushOption(L, t, "confine");
    // False switches the limit off but keeps the stored box. True, like a value of another type,
    // changes nothing, because it brings no corners.
    if (type == LUA_TBOOLEAN && !lua_toboolean(L, -1)) {
        c.confine = false;
    } else if (type == LUA_TTABLE) {
        glm::vec3 a(0.0f), b(0.0f);
        const int box = lua_gettop(L);
        // Both corners must be read before anything is written, so a box with one usable corner
        // leaves the earlier one in force.
        if (ReadPoint(L, box, "min", a) && ReadPoint(L, box, "max", b)) {
            c.confine = true;
            // Sorted again after the axis change, which negates one axis: script y from 1 to 3
            // becomes engine z from -1 to -3, and sorting gives -3 to -1. It also lets a script
            // name the corners in either order.
            c.confine_min = glm::min(a, b);
            c.confine_max = glm::max(a, b);
        }
    }
    lua_pop(L, 1);
}

// A camera table onto the camera, key by key in the documented order; a missing key, a value of
// another type or a number that isn't finite keeps the camera's value. False when the rig
// refused a body or aim word (said, and the camera's kind kept).
bool ReadCameraTable(lua_State* L, ScriptSystem::Impl& host, int t, VirtualCamera& c) {
    const Scene* scene = host.scene();
    ReadStringOption(L, t, "name", c.name);
    ReadIntegerOption(L, t, "priority", c.priority);
    ReadBoolOption(L, t, "enabled", c.enabled);
    ReadStringOption(L, t, "state", c.state);
    std::string word;
    // An unknown word does not stop the reading. CamerasSet thus still applies the other keys,
    // while CamerasAdd throws the camera away on a false result.
    bool understood = true;
    if (ReadStringOption(L, t, "body", word) && !BodyWord(word, c.body)) {
        host.ReportError("cameras", "no body \"" + word + "\" (fixed, orbit, framing, dolly, first_person, group)");
        understood = false;
    }
    if (ReadStringOption(L, t, "aim", word) && !AimWord(word, c.aim)) {
        host.ReportError("cameras", "no aim \"" + word + "\" (composer, look_at, pov, keep)");
        understood = false;
    }
    if (scene) {
        ReadEntityOption(L, t, "follow", *scene, c.follow);
        ReadEntityOption(L, t, "look_at", *scene, c.look_at);
    }
    bool capped = false;
    ReadGroup(L, t, scene, c.group, capped);
    ReadPoint(L, t, "position", c.position);
    glm::vec3 point(0.0f);
    // Measured from the position read just before, so a table with both keys aims from the new
    // place. A target within 0.0001 of the camera gives no usable direction and leaves the angles.
    if (ReadPoint(L, t, "look", point) && glm::length(point - c.position) > 0.0001f) {
        const glm::vec2 a = DirectionToAngles(point - c.position);
        c.angles = glm::vec3(a.x, a.y, 0.0f);
    }
    // Read after "look", so the direction wins when a table gives both.
    if (ReadPoint(L, t, "direction", point) && glm::length(point) > 0.0f) c.angles = DirectionToPitchYaw(point);
    ReadFinite(L, t, "fov", c.fov);
    ReadAtLeast(L, t, "distance", 0.3f, c.distance);
    ReadFinite(L, t, "shoulder", c.shoulder);
    ReadFinite(L, t, "pivot_height", c.pivot_height);
    ReadBoolOption(L, t, "collide", c.collide);
    ReadFinite(L, t, "collision_radius", c.collision_radius);
    ReadFinite(L, t, "min_pitch", c.min_pitch);
    ReadFinite(L, t, "max_pitch", c.max_pitch);
    // The offset is stored (x, z, y): its third component is used negated as the engine's z.
    if (glm::vec3 o(0.0f); ReadVec3Option(L, t, "offset", o) && IsFiniteVector(o)) c.offset = glm::vec3(o.x, o.z, o.y);
    ReadBoolOption(L, t, "offset_local", c.offset_local);
    ReadPair(L, t, "screen", c.screen);
    ReadPair(L, t, "dead_zone", c.dead_zone);
    ReadPair(L, t, "soft_zone", c.soft_zone);
    ReadAtLeast(L, t, "damping", 0.0f, c.damping);
    ReadPath(L, t, c.path, capped);
    ReadBoolOption(L, t, "loop", c.loop);
    ReadBoolOption(L, t, "auto_dolly", c.auto_dolly);
    // The path position is a fraction of the path, so 1.5 is stored as 1; a value that was not
    // read is not clamped.
    if (ReadFinite(L, t, "path_position", c.path_position)) c.path_position = std::clamp(c.path_position, 0.0f, 1.0f);
    ReadFinite(L, t, "path_speed", c.path_speed);
    ReadAtLeast(L, t, "padding", 0.5f, c.padding);
    ReadAtLeast(L, t, "look_ahead", 0.0f, c.look_ahead);
    ReadAtLeast(L, t, "look_ahead_smoothing", 0.0f, c.look_ahead_smoothing);
    ReadFinite(L, t, "speed_fov", c.speed_fov);
    ReadFinite(L, t, "speed_fov_from", c.speed_fov_from);
    ReadFinite(L, t, "speed_fov_to", c.speed_fov_to);
    ReadAtLeast(L, t, "noise", 0.0f, c.noise);
    ReadAtLeast(L, t, "noise_frequency", 0.01f, c.noise_frequency);
    ReadConfine(L, t, c);
    // Group and path share the flag, so a table that overfills both gives one warning.
    if (capped)
        Log(LogLevel::Warn, "cameras: a path and a group hold at most %d points and members; the rest are left out",
            static_cast<int>(kMaxCameraList));
    return understood;
}

// The camera an id (a whole number) or a name finds; none for anything else.
VirtualCamera* FindCamera(lua_State* L, CameraRig& rig, int index) {
    // lua_type keeps numbers and strings apart: the string "3" is looked up as a name, not as an
    // id. The camera found belongs to the rig, and callers use the pointer within the same call.
    if (lua_type(L, index) == LUA_TNUMBER) {
        int exact = 0;
        const lua_Integer id = lua_tointegerx(L, index, &exact);
        // A float with a whole value converts exactly, so 2.0 finds id 2, while 2.5 finds nothing.
        return exact ? rig.FindById(Integer32(id)) : nullptr;
    }
    if (lua_type(L, index) == LUA_TSTRING) return rig.FindByName(lua_tostring(L, index));
    return nullptr;
}

void PushCameraEntry(lua_State* L, const CameraRig& rig, const VirtualCamera& c) {
    lua_createtable(L, 0, 13);
    SetIntegerField(L, "id", c.id);
    SetStringField(L, "name", c.name);
    SetIntegerField(L, "priority", c.priority);
    SetBoolField(L, "enabled", c.enabled);
    SetStringField(L, "state", c.state);
    SetBoolField(L, "live", c.id == rig.live_id);
    // Pose, field of view and distance come from the cur_ fields, not from the settings a script
    // wrote, so a script may read back other numbers than it set. The finished table is left on
    // top of the stack for the caller.
    PushVec3(L, ToScriptAxes(c.cur_position));
    lua_setfield(L, -2, "position");
    PushVec3(L, ScriptForward(c.cur_pitch, c.cur_yaw));
    lua_setfield(L, -2, "forward");
    SetNumberField(L, "pitch", c.cur_pitch);
    SetNumberField(L, "fov", c.cur_fov);
    SetNumberField(L, "path_position", c.path_position);
    SetNumberField(L, "distance", c.cur_distance);
    SetNumberField(L, "speed", glm::length(c.target_velocity));
}

void ReadCameraBlend(lua_State* L, int t, CameraBlend& blend) {
    // Remembered because a curve without a style switches the style to "custom", while a style
    // given beside the curve stands.
    const bool styled = ReadStringOption(L, t, "style", blend.style);
    ReadAtLeast(L, t, "time", 0.0f, blend.time);
    if (PushOption(L, t, "curve") == LUA_TTABLE) {
        // The new curve replaces the old one. Entries that are not finite numbers are left out, so
        // the stored curve can be shorter than the table.
        blend.curve.clear();
        const int list = lua_gettop(L);
        lua_pushnil(L);
        while (lua_next(L, list)) {
            if (lua_type(L, -1) == LUA_TNUMBER && Finite(NumberValue(L, -1))) blend.curve.push_back(NumberValue(L, -1));
            lua_pop(L, 1);
        }
        if (!styled) blend.style = "custom";
    }
    lua_pop(L, 1);
}

} // namespace

namespace api {

// ---- camera

int CameraPosition(lua_State* L, ScriptSystem::Impl& host, const CallArgs&) {
    // Without a camera the answer is the zero vector, not the position of the default camera
    // DrawnCamera would return.
    PushVec3(L, host.context->camera ? ToScriptAxes(DrawnCamera(*host.context).position) : glm::vec3(0.0f));
    return 1;
}

int CameraForward(lua_State* L, ScriptSystem::Impl& host, const CallArgs&) {
    PushVec3(L, host.context->camera ? ToScriptAxes(DrawnCamera(*host.context).Forward()) : glm::vec3(0.0f));
    return 1;
}

int CameraUp(lua_State* L, ScriptSystem::Impl& host, const CallArgs&) {
    PushVec3(L, host.context->camera ? ToScriptAxes(DrawnCamera(*host.context).Up()) : glm::vec3(0.0f));
    return 1;
}

// The script holds the camera from here on; an anchor carries it along once, later this frame.
int CameraSet(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    GameContext& context = *host.context;
    const Scene* scene = host.scene();
    // Placing the camera ends a mount and forgets an earlier anchor, even when the call names no
    // new one. This comes before the camera test, so the context records the takeover without a
    // camera too.
    context.script_camera = true;
    context.camera_mount.entity = entt::null;
    context.camera_anchor = entt::null;
    if (args[3].given && Live(scene, args[3].entity)) {
        context.camera_anchor = args[3].entity;
        // The last column of the world matrix is the translation: the anchor's place at the moment
        // of the call, with its parents counted in.
        context.camera_anchor_position = glm::vec3(scene->WorldMatrix(args[3].entity)[3]);
    }
    Camera* camera = context.camera;
    if (!camera) return 0;
    camera->fov_extra = 0.0f;
    const glm::vec3 position = ZUpToYUp(args[0].vector);
    if (IsFiniteVector(position)) camera->position = position;
    // The roll is written on each call, so leaving it out levels the camera instead of keeping an
    // earlier roll.
    camera->roll = args[2].given && Finite(args[2].number) ? args[2].number : 0.0f;
    // Has to follow the position's assignment, because the direction starts from the stored
    // position. If the given position was not finite, the old one is the starting point.
    if (args[1].given) {
        // A target on the camera itself gives no direction: the angles stay.
        const glm::vec3 d = ZUpToYUp(args[1].vector) - camera->position;
        if (IsFiniteVector(d) && glm::length(d) > 0.0f) AimAlong(d, camera->pitch, camera->yaw);
    }
    return 0;
}

int CameraMount(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    GameContext& context = *host.context;
    // An entity that is gone leaves the current mount and the script's hold on the camera as they
    // were.
    if (!Live(host.scene(), args[0].entity)) return 0;
    // The kx:: prefix is needed because inside api the plain name CameraMount means this function,
    // which hides the type.
    kx::CameraMount mount;
    mount.entity = args[0].entity;
    if (args[1].given && IsFiniteVector(args[1].vector)) mount.offset = args[1].vector;
    if (args[2].given) {
        const int t = args[2].index;
        // Clamped only after a successful read, so the record's own default stands when the key is
        // missing.
        if (ReadFinite(L, t, "lean", mount.lean)) mount.lean = std::clamp(mount.lean, 0.0f, 1.0f);
        if (ReadFinite(L, t, "pitch", mount.pitch)) mount.pitch = std::clamp(mount.pitch, -80.0f, 80.0f);
        if (ReadFinite(L, t, "fov", mount.fov)) mount.fov = std::clamp(mount.fov, -40.0f, 40.0f);
        ReadAtLeast(L, t, "shake", 0.0f, mount.shake);
        ReadBoolOption(L, t, "look", mount.look);
    }
    // The whole record is replaced: options missing from this call take the defaults of a fresh
    // mount, not the values of the previous one.
    context.camera_mount = mount;
    context.script_camera = true;
    return 0;
}

// One attachment an entity; false as the offset only detaches.
int CameraAttach(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    std::vector<CameraAttachment>& list = host.context->camera_attachments;
    const entt::entity e = args[0].entity;
    // Runs before the tests below, so a call drops the old attachment of a dead entity too, and
    // attaching twice leaves one record instead of two.
    std::erase_if(list, [e](const CameraAttachment& a) { return a.entity == e; });
    if (!Live(host.scene(), e)) return 0;
    const int offset = args[1].index;
    // False ends here, with the old attachment gone. Nil is neither false nor a vec3, so it goes
    // on and attaches with the default offset.
    if (lua_isboolean(L, offset) && !lua_toboolean(L, offset)) return 0;
    CameraAttachment a;
    a.entity = e;
    if (const glm::vec3* v = TestVec3(L, offset); v && IsFiniteVector(*v)) a.offset = ZUpToYUp(*v);
    if (args[2].given && IsFiniteVector(args[2].vector))
        a.rotation = QuatFromEulerDegrees(args[2].vector.x, args[2].vector.y, args[2].vector.z);
    list.push_back(a);
    return 0;
}

int CameraPlayerMoves(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    GameContext& context = *host.context;
    // Without a boolean the call just reports the setting; with one it reports the new value.
    if (args[0].given) context.player_moves_with_script_camera = args[0].boolean;
    lua_pushboolean(L, context.player_moves_with_script_camera);
    return 1;
}

int CameraRelease(lua_State*, ScriptSystem::Impl& host, const CallArgs&) {
    GameContext& context = *host.context;
    // Position, pitch and yaw stay where the script left them. Attachments and the permission for
    // the player to move are not touched either.
    context.script_camera = false;
    context.camera_mount.entity = entt::null;
    if (Camera* camera = context.camera) {
        camera->roll = 0.0f;
        camera->fov_extra = 0.0f;
    }
    return 0;
}

int CameraView(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    PlayerAvatar* player = host.context->player;
    const int v = args[0].index;
    // The exact type is tested so that a number is not converted and taken for a mode word. A
    // string works without a player, while a table needs one for its fields.
    if (lua_type(L, v) == LUA_TSTRING) {
        host.SetCameraView(lua_tostring(L, v));
    } else if (lua_istable(L, v) && player) {
        std::string text;
        if (ReadStringOption(L, v, "mode", text)) host.SetCameraView(text);
        ReadAtLeast(L, v, "distance", 0.5f, player->third_person_distance);
        ReadFinite(L, v, "shoulder", player->shoulder);
        ReadBoolOption(L, v, "switch", player->view_switch);
        if (ReadStringOption(L, v, "facing", text)) {
            // Facing has two states, so "move" stores true and "camera" false; another word is
            // reported and the old facing stays.
            if (text == "move" || text == "camera") player->facing_move = text == "move";
            else host.ReportError("camera.view", "facing is \"camera\" or \"move\", not \"" + text + "\"");
        }
    }
    // Pushed after the changes, so the answer is the view now in force; without a player it is
    // "first".
    lua_pushstring(L, player && player->third_person ? "third" : "first");
    return 1;
}

int CameraLockView(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    PlayerAvatar* player = host.context->player;
    // The count of arguments separates asking from unlocking: lock_view() has none and changes
    // nothing, while lock_view(nil) has one and unlocks.
    if (args.RestCount() > 0 && player) {
        const int v = args.rest;
        if (lua_type(L, v) == LUA_TSTRING && std::string(lua_tostring(L, v)) == "first") {
            player->view_locked = true;
            // Locking also leaves third person at once; unlocking does not bring it back.
            player->third_person = false;
        } else if (lua_isnil(L, v) || (lua_isboolean(L, v) && !lua_toboolean(L, v))) {
            player->view_locked = false;
        } else {
            host.ReportError("camera.lock_view", "use \"first\", or nil to unlock");
        }
    }
    if (player && player->view_locked) lua_pushstring(L, "first");
    else lua_pushnil(L);
    return 1;
}

int CameraCanSwitchView(lua_State* L, ScriptSystem::Impl& host, const CallArgs&) {
    const PlayerAvatar* player = host.context->player;
    lua_pushboolean(L, player && player->view_switch && !player->view_locked);
    return 1;
}

int CameraFov(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    Camera* camera = host.context->camera;
    if (!camera) {
        lua_pushnumber(L, 0.0);
        return 1;
    }
    if (args[0].given && Finite(args[0].number)) {
        // The ends are left out because the view's size follows the tangent of half the angle,
        // which is 0 at 0 degrees and has no finite value at 180.
        camera->fov = std::clamp(args[0].number, 1.0f, 179.0f);
        if (host.context->vr_active && !host.headset_fov_said) {
            // Set on the host so the notice appears once, though a script may call this each
            // frame.
            host.headset_fov_said = true;
            Log(LogLevel::Info, "camera.fov(%.0f): kept, but a headset's eyes keep its own field of view (a zoom there: "
                         "capture{camera={fov=}})",
                static_cast<double>(args[0].number));
        }
    }
    // During a cut the field of view on screen is the cut's (the player's own comes back after it).
    lua_pushnumber(L, CinematicCutDrawn(*host.context) ? host.context->camera_rig->last_output.fov : camera->fov);
    return 1;
}

int CameraCut(lua_State*, ScriptSystem::Impl& host, const CallArgs&) {
    if (Camera* camera = host.context->camera) camera->cut = true;
    return 0;
}

// The camera turns at once; what `recover` says of it goes back over the next frames.
int CameraKick(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    GameContext& context = *host.context;
    Camera* camera = context.camera;
    const float pitch = args[0].number, yaw = args[1].given ? args[1].number : 0.0f;
    // The default share of 0.6 also stands in for a number that is not finite.
    const float recover = args[2].given && Finite(args[2].number) ? std::clamp(args[2].number, 0.0f, 1.0f) : 0.6f;
    // Everything is checked before the first write, so a bad yaw cannot leave a kick half applied.
    if (!camera || !Finite(pitch) || !Finite(yaw)) return 0;
    camera->pitch = std::clamp(camera->pitch + pitch, -89.0f, 89.0f);
    camera->yaw -= yaw;
    // The totals hold the part to give back, with the sign of the turn: a kick of 10 up and 4
    // aside at 0.6 turns pitch by +10 and yaw by -4, and adds +6 and -2.4 here.
    context.kick_pitch_total += recover * pitch;
    context.kick_yaw_total -= recover * yaw;
    return 0;
}

int CameraOrtho(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    Camera* camera = host.context->camera;
    if (!camera) {
        lua_pushnil(L);
        return 1;
    }
    const int v = args[0].index;
    float height = camera->ortho_height;
    if (lua_istable(L, v)) {
        // The height starts from the camera's current one, so a table without a usable size still
        // switches to orthographic and keeps it.
        ReadFinite(L, v, "size", height);
        // The floor keeps the view from collapsing to zero height, which no projection could map.
        camera->ortho_height = std::max(0.01f, height);
        camera->orthographic = true;
    } else if (lua_type(L, v) == LUA_TNUMBER && Finite(NumberValue(L, v))) {
        camera->ortho_height = std::max(0.01f, NumberValue(L, v));
        camera->orthographic = true;
    } else if (lua_isboolean(L, v)) {
        // True returns to the stored height. Values of other types fall through and merely ask for
        // the current state.
        camera->orthographic = lua_toboolean(L, v) != 0;
    }
    if (camera->orthographic) lua_pushnumber(L, camera->ortho_height);
    else lua_pushnil(L);
    return 1;
}

int CameraViewSize(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const Camera* camera = host.context->camera;
    const auto [w, h] = FramebufferSize(*host.context);
    float half = 0.0f;
    if (camera && camera->orthographic) {
        // An orthographic view has the same size at any depth, so the distance argument plays no
        // part.
        half = camera->ortho_height * 0.5f;
    } else if (camera) {
        const float distance = args[0].given && Finite(args[0].number) ? args[0].number : 1.0f;
        // Half the height at that distance: with 90 degrees at 10 units the tangent is 1, so the
        // view is 20 high and, at 1920 by 1080, about 35.6 wide.
        half = std::tan(glm::radians(camera->fov + camera->fov_extra) * 0.5f) * distance;
    }
    // The cast comes before the division, which would otherwise cut 1920 / 1080 down to 1.
    lua_pushnumber(L, static_cast<double>(w) / std::max(h, 1) * 2.0 * half);
    lua_pushnumber(L, 2.0 * half);
    return 2;
}

int CameraPerspective(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    Camera* camera = host.context->camera;
    if (!camera) {
        lua_pushnumber(L, 0.0);
        return 1;
    }
    // The orthographic height is kept, so camera.ortho(true) can go back to it.
    camera->orthographic = false;
    if (args[0].given && Finite(args[0].number)) camera->fov = args[0].number;
    lua_pushnumber(L, camera->fov);
    return 1;
}

// A world point on the screen: with no options by the player camera (0..1 from the top left),
// with options by a camera of their own, in pixels of the size they give.
int CameraToScreen(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const GameContext& context = *host.context;
    const glm::vec3 point = ZUpToYUp(args[0].vector);
    const auto [fw, fh] = FramebufferSize(context);
    const Camera base = DrawnCamera(context);
    glm::vec2 ndc(0.0f);
    if (!args[1].given) {
        if (!Project(base, static_cast<float>(fw) / static_cast<float>(fh), point, ndc)) return PushNeutral(L, Neutral::NilNilNil);
        lua_pushnumber(L, ndc.x * 0.5f + 0.5f);
        // Subtracted because ndc y grows upward and screen y downward: y = 1 gives 0 at the top
        // and y = -1 gives 1.
        lua_pushnumber(L, 0.5f - ndc.y * 0.5f);
        lua_pushnil(L);
        return 3;
    }
    const int t = args[1].index;
    // Begins as the drawn camera to take over the fields not set here, then replaces place, roll,
    // lens and projection. If neither "look" nor "dir" is usable, the drawn camera's angles
    // remain.
    Camera view = base;
    view.position = glm::vec3(0.0f);
    ReadPoint(L, t, "pos", view.position);
    view.roll = 0.0f;
    float fov = 60.0f;
    ReadFinite(L, t, "fov", fov);
    view.fov = std::clamp(fov, 1.0f, 170.0f);
    view.fov_extra = 0.0f;
    view.orthographic = false;
    view.fixed_view = false;
    glm::vec3 look(0.0f), dir(0.0f);
    bool aimed = false;
    // "look" is tried first and "dir" is then not read. It depends on the position above, because
    // it is a point rather than a direction.
    if (ReadPoint(L, t, "look", look)) {
        dir = look - view.position;
        aimed = true;
    } else if (ReadPoint(L, t, "dir", dir)) {
        aimed = true;
    }
    if (aimed) {
        // AimAlong divides by the length, so a vector this short gets a level view with yaw -90
        // instead.
        if (glm::length(dir) < kBehindCamera) {
            view.pitch = 0.0f;
            view.yaw = -90.0f;
        } else {
            AimAlong(dir, view.pitch, view.yaw);
        }
    }
    int32_t width = 0, height = 0;
    ReadIntegerOption(L, t, "width", width);
    ReadIntegerOption(L, t, "height", height);
    // A missing side follows the window's proportions: at 1920 by 1080 a width of 960 gives a
    // height of 540. At least 1 remains, because the height is a divisor below.
    if (width > 0 && height <= 0) height = std::max<int32_t>(1, std::lround(static_cast<double>(fh) * width / fw));
    else if (height > 0 && width <= 0) width = std::max<int32_t>(1, std::lround(static_cast<double>(fw) * height / fh));
    else if (width <= 0 && height <= 0) width = fw, height = fh;
    if (!Project(view, static_cast<float>(width) / static_cast<float>(height), point, ndc)) {
        lua_pushnil(L);
        lua_pushnil(L);
        // With options a point behind the camera gives false as the third value, where the form
        // without options gives nil.
        lua_pushboolean(L, 0);
        return 3;
    }
    lua_pushnumber(L, (ndc.x * 0.5f + 0.5f) * static_cast<float>(width));
    lua_pushnumber(L, (0.5f - ndc.y * 0.5f) * static_cast<float>(height));
    // Pixels are returned for points outside the picture as well, so this flag is what tells a
    // script whether the point lies inside it.
    lua_pushboolean(L, std::fabs(ndc.x) <= 1.0f && std::fabs(ndc.y) <= 1.0f);
    return 3;
}

// ---- cameras

int CamerasAdd(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    CameraRig* rig = host.context->camera_rig;
    if (!rig) return PushNeutral(L, Neutral::IntZero);
    // Built apart from the rig, so a table with an unknown body or aim leaves nothing behind in
    // it.
    VirtualCamera camera;
    // A camera of another kind than the one asked for would take the view unasked.
    if (!ReadCameraTable(L, host, args[0].index, camera)) return PushNeutral(L, Neutral::Nil);
    lua_pushinteger(L, rig->Add(std::move(camera)));
    return 1;
}

int CamerasSet(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    CameraRig* rig = host.context->camera_rig;
    VirtualCamera* camera = rig ? FindCamera(L, *rig, args[0].index) : nullptr;
    if (camera) {
        // The result is ignored on purpose of keeping the camera: an unknown word is reported, the
        // other keys are applied, and the call still answers true.
        ReadCameraTable(L, host, args[1].index, *camera);
        bool restart = false;
        // Comes after the table is read, so a restart begins with the new settings in place.
        if (ReadBoolOption(L, args[1].index, "restart", restart) && restart) camera->MakeCold();
    }
    lua_pushboolean(L, camera != nullptr);
    return 1;
}

int CamerasRemove(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    CameraRig* rig = host.context->camera_rig;
    if (const VirtualCamera* camera = rig ? FindCamera(L, *rig, args[0].index) : nullptr) rig->Remove(camera->id);
    return 0;
}

int CamerasClear(lua_State*, ScriptSystem::Impl& host, const CallArgs&) {
    if (CameraRig* rig = host.context->camera_rig) rig->Clear();
    return 0;
}

int CamerasGet(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    CameraRig* rig = host.context->camera_rig;
    const VirtualCamera* camera = rig ? FindCamera(L, *rig, args[0].index) : nullptr;
    if (!camera) return PushNeutral(L, Neutral::Nil);
    PushCameraEntry(L, *rig, *camera);
    return 1;
}

int CamerasList(lua_State* L, ScriptSystem::Impl& host, const CallArgs&) {
    const CameraRig* rig = host.context->camera_rig;
    // Without a rig the script still gets a table, an empty one, so it can loop over the result
    // unchecked.
    lua_createtable(L, rig ? static_cast<int>(rig->entries.size()) : 0, 0);
    if (!rig) return 1;
    lua_Integer n = 0;
    for (const VirtualCamera& c : rig->entries) {
        PushCameraEntry(L, *rig, c);
        // Takes the entry off the stack and leaves the list on top for the next round; counting
        // from 1 makes it an ordinary Lua sequence.
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

int CamerasLive(lua_State* L, ScriptSystem::Impl& host, const CallArgs&) {
    const CameraRig* rig = host.context->camera_rig;
    if (!rig) return PushNeutral(L, Neutral::Nil);
    const CameraRig::Published& p = rig->published;
    lua_createtable(L, 0, 7);
    SetIntegerField(L, "id", p.live_id);
    // The name is left out when the id is 0 and the name is empty too. A name without an id is
    // still passed on.
    if (p.live_id != 0 || !p.live_name.empty()) SetStringField(L, "name", p.live_name);
    SetStringField(L, "state", rig->EffectiveState());
    SetNumberField(L, "blend", p.blend_progress);
    SetIntegerField(L, "from", p.from_id);
    SetNumberField(L, "shake", p.shake);
    SetBoolField(L, "overridden", p.overridden);
    return 1;
}

int CamerasState(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    CameraRig* rig = host.context->camera_rig;
    if (!rig) return PushNeutral(L, Neutral::EmptyString);
    const int v = args[0].index;
    // A string sets the script's state and false clears it, while other values only ask. The
    // answer comes from EffectiveState, so it need not equal the string just set.
    if (args[0].given && lua_type(L, v) == LUA_TSTRING) rig->script_state = lua_tostring(L, v);
    else if (args[0].given && lua_isboolean(L, v) && !lua_toboolean(L, v)) rig->script_state.clear();
    lua_pushstring(L, rig->EffectiveState().c_str());
    return 1;
}

int CamerasBlend(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    CameraRig* rig = host.context->camera_rig;
    if (!rig) return 0;
    const int first = args[0].index;
    // One table changes the default blend; two names and a table set the blend for that pair.
    // Other combinations change nothing.
    if (lua_istable(L, first) && !args[1].given) {
        // Starts as a copy of the default, so keys missing from the table keep their present
        // values.
        CameraBlend blend = rig->default_blend;
        ReadCameraBlend(L, first, blend);
        rig->default_blend = std::move(blend);
    } else if (lua_type(L, first) == LUA_TSTRING && args[1].given && args[2].given) {
        // A pair's blend starts from a fresh CameraBlend, not from the rig's default. The key is
        // ordered, so a blend from one camera to another does not cover the way back.
        CameraBlend blend;
        ReadCameraBlend(L, args[2].index, blend);
        rig->blend_map[{std::string(lua_tostring(L, first)), std::string(args[1].text)}] = std::move(blend);
    }
    return 0;
}

int CamerasImpulse(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    CameraRig* rig = host.context->camera_rig;
    if (!rig) return 0;
    CameraImpulse impulse;
    const int first = args[0].index;
    // Options normally come second, after a position. A table in first place is taken as the
    // options itself and replaces this index; 0 means there are none, as stack indices start at 1.
    int options = args[1].given ? args[1].index : 0;
    if (const glm::vec3* v = TestVec3(L, first); v && IsFiniteVector(*v)) {
        impulse.position = ZUpToYUp(*v);
        // Without this flag the position is not meant to count, since an impulse without a vec3
        // has no place of its own.
        impulse.positional = true;
    } else if (lua_istable(L, first)) {
        options = first;
    }
    if (options) {
        ReadAtLeast(L, options, "strength", 0.0f, impulse.strength);
        ReadAtLeast(L, options, "radius", 0.1f, impulse.radius);
        ReadAtLeast(L, options, "duration", 0.02f, impulse.duration);
    }
    rig->impulses.push_back(impulse);
    return 0;
}

int CamerasView(lua_State* L, ScriptSystem::Impl& host, const CallArgs&) {
    const CameraRig* rig = host.context->camera_rig;
    if (!rig) return PushNeutral(L, Neutral::Nil);
    const CameraPose& out = rig->last_output;
    lua_createtable(L, 0, 5);
    // Tells the script whether the rig has an output; the fields below are filled from last_output
    // either way.
    SetBoolField(L, "placed", rig->has_output);
    PushVec3(L, ToScriptAxes(out.position));
    lua_setfield(L, -2, "position");
    PushVec3(L, ScriptForward(out.pitch, out.yaw));
    lua_setfield(L, -2, "forward");
    SetNumberField(L, "fov", out.fov);
    SetNumberField(L, "roll", out.roll);
    return 1;
}

// A world point on the screen of the rig's last view (0..1 from the top left).
int CamerasToScreen(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const CameraRig* rig = host.context->camera_rig;
    if (!rig) return PushNeutral(L, Neutral::NilNil);
    // Uses the rig's pose even while a script holds the camera, where DrawnCamera would return the
    // application's own. The aspect below is the rig's too, not the window's.
    const Camera view = WithPose(host.context->camera ? *host.context->camera : Camera{}, rig->last_output);
    glm::vec2 ndc(0.0f);
    if (!Project(view, rig->aspect, ZUpToYUp(args[0].vector), ndc)) return PushNeutral(L, Neutral::NilNil);
    lua_pushnumber(L, ndc.x * 0.5f + 0.5f);
    lua_pushnumber(L, 0.5f - ndc.y * 0.5f);
    return 2;
}

} // namespace api

} // namespace kx
