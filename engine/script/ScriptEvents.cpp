// Engine events to scripts: each report of the world's systems becomes a call of a named
// callback in the script instance or instances it concerns.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "physics/PhysicsWorld.h"
#include "scene/components/Transform.h"
#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"
#include "script/ScriptHost.h"
#include "script/ScriptJson.h"

namespace kx {

namespace {

// Counted in calls of CollisionSpeedThreshold, not in seconds: after a scan the next 30 calls
// return the kept value and the 31st scans again.
constexpr int32_t kCollisionScanPeriod = 30;
// Lowest speed a scan takes from a script: a collision_speed of 0 or below counts as 0.01, which
// leaves a threshold of 0 to mean that no script listens.
constexpr float kSlowestCollisionSpeed = 0.01f;

using Impl = ScriptSystem::Impl;

// A script's collision_speed: a finite number, else 1 (absent).
float CollisionSpeedOf(lua_State* L, const ScriptInstance& instance) {
    // The environment must not be empty; both callers make sure of it first, one through
    // PushCallback and the other with env.Empty().
    instance.env.Push(L);
    lua_getfield(L, -1, "collision_speed");
    float speed = 1.0f;
    // lua_type tells real numbers from numeric strings, so a script that writes "3" in quotes gets
    // the default of 1, as one with NaN or infinity does.
    if (lua_type(L, -1) == LUA_TNUMBER) {
        const double value = lua_tonumber(L, -1);
        if (std::isfinite(value)) speed = static_cast<float>(value);
    }
    lua_pop(L, 2);
    return speed;
}

// An entity may be destroyed between the report and the call. A gone one is handed on as the null
// entity, so the argument keeps its place and the callers' fixed argument counts stay right.
void PushEntityOrNil(Impl& host, entt::entity e) {
    const Scene* s = host.scene();
    Impl::EntityObject(host.L(), s && e != entt::null && s->registry.valid(e) ? e : entt::entity{entt::null});
}

} // namespace

// On true exactly one value is left on the stack, ready for the arguments; on false nothing is.
// Any value but nil passes, so a caller that needs a function has to check the type itself.
bool Impl::PushCallback(const ScriptInstance& instance, const char* name) {
    lua_State* L = this->L();
    if (instance.env.Empty()) return false;
    instance.env.Push(L);
    lua_getfield(L, -1, name);
    // Takes the environment out from under the field, so that the callback lies directly below the
    // arguments pushed next.
    lua_remove(L, -2);
    if (!lua_isnil(L, -1)) return true;
    lua_pop(L, 1);
    return false;
}

// Expects the callback and then its `nargs` arguments on top of the stack. A failed call leaves
// its error value there, which is popped once it has been reported.
void Impl::CallEventCallback(const ScriptInstance& instance, int nargs) {
    lua_State* L = this->L();
    if (CallValue(nargs, 0, instance.mod) == LUA_OK) return;
    ReportError(instance.name, lua::ErrorText(L, -1));
    lua_pop(L, 1);
}

// Climbs from the entity through its Parent components. An instance that is stopped, removed or
// lacks the callback doesn't end the climb, so an event on a bare child can reach a scripted
// grandparent. When an instance is returned, its callback is on the stack; with null, nothing is.
ScriptInstance* Impl::PushNearestCallback(entt::entity entity, const char* name) {
    const Scene* s = scene();
    for (entt::entity e = entity; s && e != entt::null && s->registry.valid(e);) {
        ScriptInstance* instance = FindInstance(e);
        if (instance && !instance->stopped && !instance->removed && PushCallback(*instance, name)) return instance;
        const Parent* parent = s->registry.try_get<Parent>(e);
        if (!parent) break;
        e = parent->parent;
    }
    return nullptr;
}

// ---- events of one instance, called directly (a failure leaves the instance running)

void ScriptSystem::FireEvent(entt::entity entity, const std::string& callback) {
    Impl& s = *impl_;
    s.RunHostWork(callback.c_str(), [&](lua_State* L) {
        ScriptInstance* instance = s.FindInstance(entity);
        // Only the entity's own instance is asked; unlike the animation events, this doesn't climb
        // to the parents.
        if (!instance || instance->stopped || instance->removed || !s.PushCallback(*instance, callback.c_str())) return;
        Impl::EntityObject(L, entity);
        s.CallEventCallback(*instance, 1);
    });
}

void ScriptSystem::FireEventWith(entt::entity entity, const std::string& callback, const nlohmann::json& value) {
    Impl& s = *impl_;
    s.RunHostWork(callback.c_str(), [&](lua_State* L) {
        ScriptInstance* instance = s.FindInstance(entity);
        if (!instance || instance->stopped || instance->removed || !s.PushCallback(*instance, callback.c_str())) return;
        Impl::EntityObject(L, entity);
        JsonToLua(L, value);
        s.CallEventCallback(*instance, 2);
    });
}

namespace {

// callback(self, first, second) of the nearest scripted ancestor-or-self that has it.
template <class PushSecond>
void FireUpTheTree(Impl& s, entt::entity entity, const char* callback, const std::string& first, PushSecond&& second) {
    // `second` must push exactly one value, since the call below counts three arguments whatever
    // it does.
    s.RunHostWork(callback, [&](lua_State* L) {
        ScriptInstance* instance = s.PushNearestCallback(entity, callback);
        if (!instance) return;
        // Self is the entity whose script has the callback, which may be an ancestor of the one
        // the event happened on; the script isn't told which child it came from.
        Impl::EntityObject(L, instance->entity);
        lua_pushlstring(L, first.data(), first.size());
        second(L);
        s.CallEventCallback(*instance, 3);
    });
}

} // namespace

void ScriptSystem::FireAnimEvent(entt::entity entity, const std::string& event, const std::string& clip) {
    FireUpTheTree(*impl_, entity, "on_anim_event", event, [&](lua_State* L) { lua_pushlstring(L, clip.data(), clip.size()); });
}

void ScriptSystem::FireAnimState(entt::entity entity, const std::string& state, const std::string& layer) {
    FireUpTheTree(*impl_, entity, "on_anim_state", state,
                  [&](lua_State* L) { lua_pushlstring(L, layer.data(), layer.size()); });
}

void ScriptSystem::FireMontageEnd(entt::entity entity, const std::string& clip, bool interrupted) {
    FireUpTheTree(*impl_, entity, "on_montage_end", clip, [&](lua_State* L) { lua_pushboolean(L, interrupted); });
}

// ---- events through the host's call for instances (a failure stops the instance)

void ScriptSystem::FireTrigger(const SensorEvent& event) {
    Impl& s = *impl_;
    s.RunHostWork("trigger", [&](lua_State* L) {
        ScriptInstance* instance = s.FindInstance(event.sensor);
        if (!instance) return;
        // The trigger callbacks are held in the instance, so they are not looked up by name in its
        // environment as PushCallback does. Only the sensor's script is called, not the other
        // entity's.
        const lua::ProtectedFunction& callback = event.entered ? instance->on_trigger_enter : instance->on_trigger_exit;
        if (!Impl::Callable(*instance, callback)) return;
        Impl::EntityObject(L, event.sensor);
        PushEntityOrNil(s, event.other);
        s.CallScript(*instance, callback, 2);
    });
}

void ScriptSystem::FireInteract(entt::entity entity) {
    Impl& s = *impl_;
    if (!s.L()) return;
    s.RunHostWork("on_interact", [&](lua_State* L) {
        ScriptInstance* instance = s.FindInstance(entity);
        if (!instance || !Impl::Callable(*instance, instance->on_interact)) return;
        Impl::EntityObject(L, entity);
        PushEntityOrNil(s, s.context->player_entity);
        s.CallScript(*instance, instance->on_interact, 2);
    });
    // Runs after the host work, even when the entity had no on_interact. Swapping the list out
    // first means that an entity deferred while these are being finished lands in the emptied list
    // and can't disturb this loop; it waits for a later pass.
    std::vector<entt::entity> queued;
    queued.swap(s.deferred_entities);
    for (entt::entity e : queued) s.FinishDeferredEntity(e);
}

void ScriptSystem::FireCollision(const ScriptContact& contact) {
    Impl& s = *impl_;
    s.RunHostWork("on_collision", [&](lua_State* L) {
        // Each side hears the contact with itself as self and the opposite one as other; impulse,
        // point and speed are the same for both.
        const entt::entity pairs[2][2] = {{contact.a, contact.b}, {contact.b, contact.a}};
        for (const auto& [self, other] : pairs) {
            if (self == entt::null) continue;
            // Looked up anew for each side, because the first side's callback may have stopped or
            // removed the second's instance.
            ScriptInstance* instance = s.FindInstance(self);
            if (!instance || instance->stopped || instance->removed) continue;
            if (!s.PushCallback(*instance, "on_collision")) continue;
            // Each side is held to its own limit: at a contact speed of 0.5 a script without
            // collision_speed (1) is skipped, while one that set 0.2 is called. Equal speeds pass.
            // The callback is already on the stack here, so skipping has to pop it.
            if (CollisionSpeedOf(L, *instance) > contact.speed) {
                lua_pop(L, 1);
                continue;
            }
            Impl::EntityObject(L, self);
            PushEntityOrNil(s, other);
            lua_pushnumber(L, contact.impulse);
            PushVec3(L, ToScriptAxes(contact.point));
            lua_pushnumber(L, contact.speed);
            s.CallScriptValue(*instance, 5);
        }
    });
}

// ---- events every instance hears

namespace {

// An instance that isn't stopped and whose entity, when it has one, still exists.
bool HearsWorldEvents(const Scene* scene, const ScriptInstance& instance) {
    if (instance.stopped || instance.removed) return false;
    // An instance without an entity hears world events with no scene at all; one with an entity
    // needs the scene to confirm that it still exists.
    return instance.entity == entt::null || (scene && scene->registry.valid(instance.entity));
}

// Calls `name` of every instance in start order that can hear it, self in front for those with an
// entity; `push` pushes the rest of the arguments and returns their count.
template <class Push> void Broadcast(Impl& s, const char* name, Push&& push) {
    lua_State* L = s.L();
    const Scene* scene = s.scene();
    // The size is read each round, so an instance that a callback appends is reached too. Whether
    // an instance can hear is tested just before its turn, so one whose entity an earlier callback
    // destroyed is passed over.
    for (size_t i = 0; i < s.instances.size(); ++i) {
        ScriptInstance& instance = s.instances[i];
        if (!HearsWorldEvents(scene, instance) || !s.PushCallback(instance, name)) continue;
        const bool object = instance.entity != entt::null;
        if (object) Impl::EntityObject(L, instance.entity);
        // Runs once for each instance called, since a call uses up its arguments. With the three
        // of on_teleport, an instance with an entity gets four arguments and one without gets
        // three.
        const int count = push();
        s.CallScriptValue(instance, count + (object ? 1 : 0));
    }
}

} // namespace

void ScriptSystem::FireJointBreak(entt::entity joint) {
    Impl& s = *impl_;
    s.RunHostWork("on_joint_break", [&](lua_State*) {
        Broadcast(s, "on_joint_break", [&] {
            PushEntityOrNil(s, joint);
            return 1;
        });
    });
}

void ScriptSystem::FireTeleport(const ScriptTeleport& teleport) {
    Impl& s = *impl_;
    s.RunHostWork("on_teleport", [&](lua_State*) {
        Broadcast(s, "on_teleport", [&] {
            PushEntityOrNil(s, teleport.who);
            PushEntityOrNil(s, teleport.from);
            PushEntityOrNil(s, teleport.to);
            return 3;
        });
    });
}

void ScriptSystem::FireBotShot(const ScriptBotShot& shot) {
    Impl& s = *impl_;
    s.RunHostWork("on_bot_shot", [&](lua_State* L) {
        // One info table for every instance.
        lua::Ref info;
        // On a miss `info` stays empty, yet it still fills the second argument below.
        if (!shot.missed) {
            lua_createtable(L, 0, 5);
            // The entity field is left out when the shot struck no entity or one that is gone by
            // now; the point, normal, distance and direction are given all the same.
            if (shot.hit != entt::null && s.scene() && s.scene()->registry.valid(shot.hit)) {
                Impl::EntityObject(L, shot.hit);
                lua_setfield(L, -2, "entity");
            }
            PushVec3(L, ToScriptAxes(shot.point));
            lua_setfield(L, -2, "point");
            PushVec3(L, ToScriptAxes(shot.normal));
            lua_setfield(L, -2, "normal");
            lua_pushnumber(L, shot.distance);
            lua_setfield(L, -2, "distance");
            PushVec3(L, ToScriptAxes(shot.direction));
            lua_setfield(L, -2, "dir");
            // Moves the table off the stack into a reference that every call pushes again. Because
            // it is one shared table, a change made by one script is seen by the scripts called
            // after it.
            info = lua::Ref::Pop(L);
        }
        Broadcast(s, "on_bot_shot", [&] {
            lua_pushinteger(L, shot.player);
            info.Push(L);
            return 2;
        });
    });
}

// ---- world-wide events

namespace {

// The network's events and the net.on names that hear them.
constexpr std::pair<const char*, const char*> kNetEvents[] = {
    {"on_net_message", "message"}, {"on_player_joined", "joined"},     {"on_player_left", "left"},
    {"on_connected", "connected"}, {"on_disconnected", "disconnected"}, {"on_player_speeding", "speeding"},
};

// Null for an event outside the table, which keeps it from the net.on handlers altogether.
const char* NetHandlerName(const std::string& event) {
    for (const auto& [name, handler] : kNetEvents)
        if (event == name) return handler;
    return nullptr;
}

// Keeps a network message whose own name is, say, "joined" from reaching the handlers of players
// joining, which expect other arguments.
bool IsReservedHandlerName(const std::string& kind) {
    for (const auto& entry : kNetEvents)
        if (kind == entry.second) return true;
    return false;
}

// Pushes the arguments [first, last) of the event.
int PushArguments(lua_State* L, const std::vector<lua::Ref>& values, size_t first, size_t last) {
    for (size_t i = first; i < last && i < values.size(); ++i) values[i].Push(L);
    // Counts what the loop pushed, with both ends clipped to the list: of two values, the range 1
    // to 3 pushes one, and min(3, 2) - min(1, 2) = 1.
    return static_cast<int>(std::min(last, values.size()) - std::min(first, values.size()));
}

} // namespace

// Delivers in three steps: to each instance that has the callback, then to the global function of
// that name unless an instance's lookup already led to it, and last, for network events, to the
// net.on handlers. Arguments that aren't a JSON array count as none.
void ScriptSystem::BroadcastEvent(const char* name, const nlohmann::json& arguments) {
    Impl& s = *impl_;
    if (!s.L() || !name) return;
    const std::string event(name);
    s.RunHostWork(name, [&](lua_State* L) {
        // A JSON null is nil and still an argument: the count is kept beside the references.
        std::vector<lua::Ref> values;
        if (arguments.is_array())
            for (const nlohmann::json& element : arguments) {
                JsonToLua(L, element);
                values.push_back(lua::Ref::Pop(L));
            }
        const size_t count = values.size();
        lua_getglobal(L, name);
        const lua::Ref global(L, -1);
        const bool global_is_function = lua_isfunction(L, -1);
        lua_pop(L, 1);
        bool global_reached = false;
        const Scene* scene = s.scene();
        for (size_t i = 0; i < s.instances.size(); ++i) {
            ScriptInstance& instance = s.instances[i];
            if (!HearsWorldEvents(scene, instance) || !s.PushCallback(instance, name)) continue;
            const bool object = instance.entity != entt::null;
            // Unlike Broadcast, this skips a field that isn't a function instead of trying to call
            // it.
            if (!lua_isfunction(L, -1)) {
                lua_pop(L, 1);
                continue;
            }
            if (global_is_function) {
                global.Push(L);
                // An instance's lookup can yield the global function itself. Noting this by
                // identity, without metamethods, keeps that function from being called a second
                // time below.
                global_reached = global_reached || lua_rawequal(L, -1, -2);
                lua_pop(L, 1);
            }
            if (object) Impl::EntityObject(L, instance.entity);
            s.CallScriptValue(instance, PushArguments(L, values, 0, count) + (object ? 1 : 0));
        }
        // Called once and without self. Instances that have their own function of this name don't
        // prevent it.
        if (global_is_function && !global_reached) {
            global.Push(L);
            if (s.CallValue(PushArguments(L, values, 0, count), 0) != LUA_OK) {
                s.ReportError(event, lua::ErrorText(L, -1));
                lua_pop(L, 1);
            }
        }
        const char* handler_name = NetHandlerName(event);
        if (!handler_name || s.net_handlers.empty()) return;
        std::string message;
        // For the arguments ["chat", data, 7], handlers of "message" get all three, and handlers
        // of "chat" get data and 7. With fewer than three arguments or a first one that isn't
        // text, the name stays empty and only the general handlers are called.
        if (std::string(handler_name) == "message" && count > 2 && arguments[0].is_string())
            message = arguments[0].get<std::string>();
        // The loop works on copies, so a handler may add or remove handlers while it runs. One
        // added is first called at the next event, and one removed is still called in this round.
        std::vector<NetHandler> handlers;
        for (const NetHandler& h : s.net_handlers)
            handlers.push_back({h.id, h.kind, {h.handler.function.Copy(), h.handler.handler.Copy(), h.handler.mod}});
        for (const NetHandler& h : handlers) {
            // -1 marks a handler that doesn't match; 0 is a valid count, for an event without
            // arguments.
            int pushed = -1;
            if (h.kind == handler_name)
                pushed = PushArguments(L, values, 0, count);
            else if (!message.empty() && h.kind == message && !IsReservedHandlerName(h.kind))
                pushed = PushArguments(L, values, 1, 3);
            if (pushed < 0) continue;
            if (s.CallBudgeted(h.handler, pushed, 0) != LUA_OK) {
                s.ReportError(event, lua::ErrorText(L, -1));
                lua_pop(L, 1);
            }
        }
    });
}

namespace {

// Pushes abilities.<field> when the global abilities is a table and the field isn't nil.
bool PushAbilitiesField(lua_State* L, const char* field) {
    lua_getglobal(L, "abilities");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return false;
    }
    lua_getfield(L, -1, field);
    // Drops the abilities table, leaving just the field on the stack, or nothing once a nil is
    // popped.
    lua_remove(L, -2);
    if (!lua_isnil(L, -1)) return true;
    lua_pop(L, 1);
    return false;
}

} // namespace

void ScriptSystem::DeliverAbilityMessage(const std::string& name, const nlohmann::json& data, int32_t sender) {
    Impl& s = *impl_;
    if (!s.L()) return;
    s.RunHostWork("abilities", [&](lua_State* L) {
        // Without the global table or its _message field, the message is dropped and nothing is
        // reported.
        if (!PushAbilitiesField(L, "_message")) return;
        lua_pushlstring(L, name.data(), name.size());
        JsonToLua(L, data);
        lua_pushinteger(L, sender);
        if (s.CallValue(3, 0) == LUA_OK) return;
        s.ReportError("abilities (" + name + ")", lua::ErrorText(L, -1));
        lua_pop(L, 1);
    });
}

void ScriptSystem::AbilitiesPlayerLeft(int32_t player) {
    Impl& s = *impl_;
    if (!s.L()) return;
    s.RunHostWork("abilities", [&](lua_State* L) {
        if (!PushAbilitiesField(L, "_player_left")) return;
        lua_pushinteger(L, player);
        if (s.CallValue(1, 0) != LUA_OK) lua_pop(L, 1);  // its errors aren't reported
    });
}

// The lowest collision speed that any listening script asks for, or 0 when none listens or there
// is no Lua state. Since the value is kept between scans, a script's new on_collision or
// collision_speed may take up to 30 calls to show here.
float ScriptSystem::CollisionSpeedThreshold() {
    Impl& s = *impl_;
    if (!s.L()) return 0.0f;
    if (s.collision_refresh-- > 0) return s.collision_threshold;
    s.collision_refresh = kCollisionScanPeriod;
    float threshold = 0.0f;
    bool any = false;
    s.RunHostWork("collision_speed", [&](lua_State* L) {
        for (const ScriptInstance& instance : s.instances) {
            if (instance.stopped || instance.removed || instance.entity == entt::null || instance.env.Empty()) continue;
            instance.env.Push(L);
            lua_getfield(L, -1, "on_collision");
            // Only a real function counts as listening, so a field of another type doesn't lower
            // the threshold.
            const bool listens = lua_type(L, -1) == LUA_TFUNCTION;
            lua_pop(L, 2);
            if (!listens) continue;
            const float speed = std::max(CollisionSpeedOf(L, instance), kSlowestCollisionSpeed);
            // The first listener sets the value outright, as a minimum taken against the initial 0
            // would stay 0. Speeds of 1 and 0.2 give 0.2.
            threshold = any ? std::min(threshold, speed) : speed;
            any = true;
        }
    });
    s.collision_threshold = threshold;
    return threshold;
}

} // namespace kx
