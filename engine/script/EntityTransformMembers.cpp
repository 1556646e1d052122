// The Entity members that place an object and hang it in the hierarchy: its rotation and scale,
// moves and turns, its parent and children, its custom properties, copies and removal, the script
// and seat it is given, and the small reads of its front, its hold and its network id.
//
// Every member acts on a live entity only (valid, with a kx::Transform) and answers its fixed
// value for any other. Values from scripts that are not finite change nothing.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include <glm/geometric.hpp>
#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "base/Log.h"
#include "dist/Mods.h"
#include "physics/PhysicsWorld.h"
#include "scene/Components.h"
#include "scene/Scene.h"
#include "scene/Utf8Path.h"
#include "script/ApiSurface.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"
#include "script/ScriptFiles.h"
#include "script/ScriptJson.h"
#include "script/SystemCalls.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

constexpr float kDegreesPerRadian = 57.29578f;
constexpr float kSmallestScale = 1e-6f;
constexpr float kLookMinDistance = 0.00001f;
constexpr uint64_t kMaxScriptFileBytes = uint64_t(16) << 20;

bool Same(entt::entity a, entt::entity b) { return entt::to_integral(a) == entt::to_integral(b); }

// A scale of 0 on an axis would leave the world matrix without an inverse.
float Invertible(float scale) {
    if (std::fabs(scale) >= kSmallestScale) return scale;
    return std::signbit(scale) ? -kSmallestScale : kSmallestScale;
}

// The entity's live parent: its kx::Parent when that names a valid entity, else null.
entt::entity LiveParent(const Registry& registry, entt::entity e) {
    const Parent* link = registry.try_get<Parent>(e);
    return link && registry.valid(link->parent) ? link->parent : entt::entity{entt::null};
}

// Whether `entity` is `root` or below it, climbing from `entity` through its parents; each
// entity is passed once, so a cycle made earlier ends the climb.
bool IsAtOrBelow(const Registry& registry, entt::entity root, entt::entity entity) {
    std::unordered_set<entt::entity, EntityHash> passed;
    for (entt::entity at = entity; at != entt::null && registry.valid(at); at = LiveParent(registry, at)) {
        if (Same(at, root)) return true;
        if (!passed.insert(at).second) return false;
    }
    return false;
}

// The rotation whose -Z points along the unit direction, +Y kept up (right-handed).
glm::quat LookRotation(const glm::vec3& direction) {
    const glm::vec3 back = -direction;
    glm::vec3 right = glm::cross(glm::vec3(0.0f, 1.0f, 0.0f), back);
    right /= std::sqrt(std::max(glm::dot(right, right), kLookMinDistance));
    const glm::vec3 up = glm::cross(back, right);
    return glm::normalize(glm::quat_cast(glm::mat3(right, up, back)));
}

// Counts the values of a JSON document without recursion, stopping past `limit`.
size_t CountJsonValues(const nlohmann::json& root, size_t limit) {
    size_t count = 0;
    std::vector<const nlohmann::json*> stack{&root};
    while (!stack.empty() && count <= limit) {
        const nlohmann::json* value = stack.back();
        stack.pop_back();
        ++count;
        if (value->is_structured())
            for (const nlohmann::json& element : *value) stack.push_back(&element);
    }
    return count;
}

// Pushes the props table of the entity: the node's custom properties when they are a JSON object
// small enough for the script host's caps, else an empty table.
void PushNewProps(lua_State* L, ScriptSystem::Impl& host, entt::entity e) {
    lua_newtable(L);
    const CustomProps* props = host.scene()->registry.try_get<CustomProps>(e);
    if (!props || props->json.empty()) return;
    const nlohmann::json value = nlohmann::json::parse(props->json, nullptr, false);
    if (!value.is_object()) return;
    if (CountJsonValues(value, kMaxJsonValues) > kMaxJsonValues) {
        Log(LogLevel::Warn, "props: %s's custom properties hold over %d values; it gets none", host.scene()->NameOf(e).c_str(),
            kMaxJsonValues);
        return;
    }
    const int table = lua_gettop(L);
    for (const auto& [key, member] : value.items()) {
        lua_pushlstring(L, key.data(), key.size());
        JsonToLua(L, member);
        lua_rawset(L, table);
    }
}

} // namespace

// ---- the host's look-at turn and attached script files

bool ScriptSystem::Impl::TurnToward(entt::entity entity, const glm::vec3& script_target) {
    if (!EntityAlive(entity) || !IsFiniteVector(script_target)) return false;
    Scene& s = *scene();
    const glm::vec3 offset = ZUpToYUp(script_target) - glm::vec3(s.WorldMatrix(entity)[3]);
    const float distance = glm::length(offset);
    if (distance < kLookMinDistance) return false;
    const glm::quat look = LookRotation(offset / distance);
    SetEntityRotation(entity, glm::normalize(look * glm::inverse(s.FrontRotation(entity))));
    return true;
}

namespace api {

// ---- rotation, scale, moves and turns

int EntityRotation(lua_State* L, const lua::PropertyEntry& entry) {
    const ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    PushVec3(L, host.EntityAlive(e) ? EulerDegreesFromRotation(MatrixRotation(host.scene()->WorldMatrix(e)))
                                    : glm::vec3(0.0f));
    return 1;
}

void SetEntityRotationProperty(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    const glm::vec3 angles = *TestVec3(L, value_index);
    if (!IsFiniteVector(angles)) return;
    PropertyHost(entry).SetEntityRotation(PropertyReceiver(L), QuatFromEulerDegrees(angles.x, angles.y, angles.z));
}

int EntityLocalRotation(lua_State* L, const lua::PropertyEntry& entry) {
    const ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    if (!host.EntityAlive(e)) {
        lua_pushnil(L);
        return 1;
    }
    const glm::quat q = host.scene()->registry.get<Transform>(e).rotation;
    lua_createtable(L, 4, 0);
    const float parts[] = {q.w, q.x, q.y, q.z};
    for (int i = 0; i < 4; ++i) {
        lua_pushnumber(L, parts[i]);
        lua_rawseti(L, -2, i + 1);
    }
    return 1;
}

int EntityScale(lua_State* L, const lua::PropertyEntry& entry) {
    const ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    const glm::vec3 scale = host.EntityAlive(e) ? host.scene()->registry.get<Transform>(e).scale : glm::vec3(1.0f);
    PushVec3(L, glm::vec3(scale.x, scale.z, scale.y));
    return 1;
}

void SetEntityScaleProperty(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    const glm::vec3 v = *TestVec3(L, value_index);
    if (!host.EntityAlive(e) || !IsFiniteVector(v)) return;
    host.scene()->registry.get<Transform>(e).scale = glm::vec3(Invertible(v.x), Invertible(v.z), Invertible(v.y));
}

int EntityMove(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    const glm::vec3 delta(args[0].number, args[1].number, args[2].number);
    if (!host.EntityAlive(args.Self()) || !IsFiniteVector(delta)) return 0;
    host.SetEntityPosition(args.Self(), EntityScriptPosition(*host.scene(), args.Self()) + delta);
    return 0;
}

// About the entity's own axes: the turn goes on the right of its world rotation.
int EntityRotate(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    const glm::vec3 angles(args[0].number, args[1].number, args[2].number);
    if (!host.EntityAlive(args.Self()) || !IsFiniteVector(angles)) return 0;
    const glm::quat turn = QuatFromEulerDegrees(angles.x, angles.y, angles.z);
    const glm::quat turned = MatrixRotation(host.scene()->WorldMatrix(args.Self())) * turn;
    const float length = glm::length(turned);
    host.SetEntityRotation(args.Self(), length > 0.0f ? turned / length : glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
    return 0;
}

// The plain-point form (the first registration).
int EntityLookAtPoint(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    host.TurnToward(args.Self(), args[0].vector);
    return 0;
}

// The later registration: a plain point without options turns the entity itself; any other
// target or options drive the head's look, as head_look does.
int EntityLookAt(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const glm::vec3* point = TestVec3(L, args[0].index);
    if (point && !args[1].given) {
        lua_pushboolean(L, host.TurnToward(args.Self(), *point));
        return 1;
    }
    for (const ApiMember& member : kEntityMotionMembers)
        if (std::string_view(member.name) == "head_look")
            return member.method ? member.method(L, host, args) : PushNeutral(L, member.neutral);
    return PushNeutral(L, Neutral::False);
}

// ---- the hierarchy

int EntityParent(lua_State* L, const lua::PropertyEntry& entry) {
    const ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    ScriptSystem::Impl::EntityObject(
        L, host.EntityAlive(e) ? LiveParent(host.scene()->registry, e) : entt::entity{entt::null});
    return 1;
}

int EntitySetParent(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity e = args.Self();
    if (!host.EntityAlive(e)) return 0;
    Scene& s = *host.scene();
    const glm::mat4 world = s.WorldMatrix(e);
    const entt::entity parent = args[0].given ? args[0].entity : entt::entity{entt::null};
    if (parent != entt::null && host.EntityAlive(parent)) {
        // Under its own descendant (or itself) the entity would hang in a loop.
        if (IsAtOrBelow(s.registry, e, parent)) {
            host.ReportError("set_parent", s.NameOf(parent) + " is below " + s.NameOf(e));
            return 0;
        }
        s.registry.emplace_or_replace<Parent>(e, Parent{parent});
    } else {
        s.registry.remove<Parent>(e);
    }
    s.SetWorldMatrix(e, world);
    ClearVehicleGripCache(*host.context);
    for (entt::entity vehicle : s.registry.view<Vehicle>()) s.registry.get<Vehicle>(vehicle).lamp_state = -1.0f;
    return 0;
}

int EntityChildren(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    if (!host.EntityAlive(args.Self())) {
        lua_newtable(L);
        return 1;
    }
    const std::vector<entt::entity> children = host.scene()->Children(args.Self());
    lua_createtable(L, static_cast<int>(children.size()), 0);
    for (size_t i = 0; i < children.size(); ++i) {
        ScriptSystem::Impl::EntityObject(L, children[i]);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}

// Parts detached from a descendant still count as below it: the climb follows kx::DetachedFrom
// where there is no parent.
int EntityFindChild(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity self = args.Self();
    const Scene& s = *host.scene();
    const Storage<NameComponent>* names = s.registry.find_storage<NameComponent>();
    entt::entity found = entt::null;
    if (host.EntityAlive(self) && names) {
        const std::string name(args[0].text);
        std::vector<entt::entity> candidates;
        if (s.name_index) {
            const auto it = s.name_index->exact.find(name);
            if (it != s.name_index->exact.end()) candidates = it->second;
        } else {
            for (entt::entity e : *names) candidates.push_back(e);
        }
        std::erase_if(candidates, [&](entt::entity e) {
            const NameComponent* n = names->try_get(e);
            return !n || n->name != name;
        });
        // In the name storage's visiting order (its last slot first).
        std::sort(candidates.begin(), candidates.end(),
                  [names](entt::entity a, entt::entity b) { return names->index(a) > names->index(b); });
        const auto up = [&](entt::entity e) {
            const entt::entity parent = LiveParent(s.registry, e);
            if (parent != entt::null) return parent;
            const DetachedFrom* from = s.registry.try_get<DetachedFrom>(e);
            return from && s.registry.valid(from->from) ? from->from : entt::entity{entt::null};
        };
        for (entt::entity candidate : candidates) {
            std::unordered_set<entt::entity, EntityHash> passed{candidate};
            for (entt::entity at = up(candidate); at != entt::null && passed.insert(at).second; at = up(at)) {
                if (Same(at, self)) {
                    found = candidate;
                    break;
                }
            }
            if (found != entt::null) break;
        }
    }
    ScriptSystem::Impl::EntityObject(L, found);
    return 1;
}

// ---- custom properties, copies, removal, scripts and seats

// One table per entity for the life of the Lua state, so a script may keep its own data in it.
int EntityProps(lua_State* L, const lua::PropertyEntry& entry) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    if (!host.EntityAlive(e) || host.props_tables.Empty()) {
        lua_pushnil(L);
        return 1;
    }
    host.props_tables.Push(L);
    const int cache = lua_gettop(L);
    const lua_Integer key = entt::to_integral(e);
    if (lua_rawgeti(L, cache, key) == LUA_TTABLE) {
        lua_remove(L, cache);
        return 1;
    }
    lua_pop(L, 1);
    PushNewProps(L, host, e);
    lua_pushvalue(L, -1);
    lua_rawseti(L, cache, key);
    lua_remove(L, cache);
    return 1;
}

int EntityClone(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    ScriptSystem::Impl::EntityObject(L, host.EntityAlive(args.Self()) ? host.CloneEntity(args.Self(), nullptr)
                                                                      : entt::entity{entt::null});
    return 1;
}

// Removed with its tree at the end of the frame's script update; usable until then.
int EntityDestroy(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    if (host.EntityAlive(args.Self())) host.deferred_entities.push_back(args.Self());
    return 0;
}

namespace {

// Where a script name given to attach_script is read from: a relative name is looked for where
// require looks for modules, the level's scripts folder and then the level's folder (the latter
// when it is in neither, so the refusal names the usual place).
fs::path AttachedScriptFile(const fs::path& level_folder, const fs::path& name) {
    if (!name.is_relative() || name.has_root_name() || name.has_root_directory()) return name.lexically_normal();
    const fs::path in_scripts = (level_folder / "scripts" / name).lexically_normal();
    std::error_code ec;
    if (fs::is_regular_file(ResolveGamePath(in_scripts), ec)) return in_scripts;
    return (level_folder / name).lexically_normal();
}

} // namespace

int EntityAttachScript(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity e = args.Self();
    if (!host.EntityAlive(e) || host.FindInstance(e)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    const std::string given(args[0].text);
    const fs::path file = AttachedScriptFile(PathFromUtf8(host.scene()->level_folder), PathFromUtf8(given));
    std::error_code ec;
    const fs::path real = fs::canonical(ResolveGamePath(file), ec);
    const bool outside = !ec && !ScriptMayReadFile(host, real);
    std::string text;
    if (ec || outside || !ReadWholeFile(real, text, kMaxScriptFileBytes)) {
        host.ReportError("attach_script", "can't read " + given);
        if (outside) Log(LogLevel::Warn, "Script attach_script: %s is outside the game's folder", given.c_str());
        lua_pushboolean(L, 0);
        return 1;
    }
    host.scene()->registry.emplace_or_replace<Script>(e, Script{given, std::move(text), file.string()});
    host.AttachScript(e, host.RunningMod());
    lua_pushboolean(L, host.FindInstance(e) != nullptr);
    return 1;
}

int EntitySitOn(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity e = args.Self();
    if (!host.EntityAlive(e)) return 0;
    Registry& registry = host.scene()->registry;
    entt::entity vehicle = entt::null;
    const bool seat = ScriptSystem::Impl::ToEntity(L, args[0].index, vehicle) && registry.valid(vehicle) &&
                      registry.all_of<Vehicle>(vehicle);
    if (seat)
        registry.emplace_or_replace<SeatedOn>(e, SeatedOn{vehicle});
    else
        registry.remove<SeatedOn>(e);
    return 0;
}

// ---- front, hold and network id

int EntityBodyTurn(lua_State* L, const lua::PropertyEntry& entry) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    float degrees = 0.0f;
    if (host.EntityAlive(e)) {
        const glm::quat front = host.scene()->FrontRotation(e);
        degrees = 2.0f * std::atan2(front.y, front.w) * kDegreesPerRadian;
    }
    lua_pushnumber(L, degrees);
    return 1;
}

int EntityHeld(lua_State* L, const lua::PropertyEntry& entry) {
    const ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    const PhysicsWorld* physics = host.context->physics;
    lua_pushboolean(L, host.EntityAlive(e) && physics && Same(physics->held_entity, e));
    return 1;
}

int EntityNetId(lua_State* L, const lua::PropertyEntry& entry) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    lua_Integer id = 0;
    if (host.EntityAlive(e)) {
        if (host.context->network) {
            id = NetworkNetIdOf(*host.context, e);
        } else if (const Replicated* replicated = host.scene()->registry.try_get<Replicated>(e)) {
            id = replicated->id;
        }
    }
    lua_pushinteger(L, id);
    return 1;
}

} // namespace api
} // namespace kx
