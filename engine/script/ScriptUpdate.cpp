// The per-frame script update and the data-layer bindings.
#include <string>

#include "script/GameContext.h"
#include "base/Profiler.h"
#include "scene/components/Transform.h"
#include "scene/components/World.h"
#include "scene/DataLayers.h"
#include "scene/Scene.h"
#include "script/ScriptDebugger.h"
#include "script/ScriptHost.h"
#include "script/SystemCalls.h"
#include "ui/ScriptMenus.h"

namespace kx {

namespace {

// Longest chain of redirects followed for one entry in one frame; an entry whose target is still
// gone after that many hops is erased like a dead end.
constexpr int kMaxRedirectSteps = 64;
// The countdown restarts from this full value and drops any overshoot, so with steps of 0.1 s the
// polls come 0.3 s apart.
constexpr float kLayerPollSeconds = 0.25f;

// Expects a single phase bit, the same bits a subscription's mask is tested with; any other value,
// a combination included, reads as "canceled".
const char* PhaseName(unsigned phase) {
    switch (phase) {
    case 1:
        return "started";
    case 2:
        return "ongoing";
    case 4:
        return "triggered";
    case 8:
        return "completed";
    default:
        return "canceled";
    }
}

// "1" for a value that is neither nil nor false, else "0".
const char* TruthText(lua_State* L, int index) { return lua_toboolean(L, index) ? "1" : "0"; }

} // namespace

// Needs a live Lua state, since the steps below use it unchecked. The order matters: clean-up and
// time come first, so the timers, hooks, events and instance updates see this frame's values.
void ScriptSystem::Impl::Update(float dt) {
    // The loop below stops once this turns true and leaves the other requests queued for a later
    // frame.
    slice_done_this_frame = false;
    if (!log_gate.sources.empty()) log_gate.Flush(ScriptLogClock());
    PruneGoneEntities();
    while (!queued_slices.empty() && !slice_done_this_frame) {
        // The request leaves the queue before it runs, so requests queued meanwhile don't disturb
        // it. FinishSlice returns how many Lua values it left, and popping them keeps the stack
        // level.
        SliceRequest request = std::move(queued_slices.front());
        queued_slices.pop_front();
        lua_pop(L(), FinishSlice(std::move(request)));
    }
    ++frame_number;
    for (auto& [id, knife] : knife_cuts)
        if (knife.active && knife.stroke_queued) KnifeStroke(knife, knife.queued_start, knife.queued_end);  // result dropped
    FollowRedirects();
    if (context->script_debugger) context->script_debugger->Poll();
    ReleaseMenuCamera(ui_theme, ThemeHost());
    // The frame frees the mouse and holds the player while the scripts show a menu.
    context->script_menu_open = menu_opened;
    // Cleared once copied, so a menu counts as open only if the flag was set again since the
    // previous update.
    menu_opened = false;
    PublishTime(dt);
    RunTimers();
    RunFrameHooks();
    // A changed count of finished recordings is reason enough to run this, even with no load
    // pending.
    if (!pending_loads.empty() || context->recordings_finished != record_count_seen) FinishAsyncLoads();
    UpdateFollowUpAnimations();
    DeliverActionEvents();
    RunPressedPauseButton();
    UpdateInstances(dt);

    lua_State* L = this->L();
    TickCombat(L, dt);
    TickBehaviourScript(L, dt);
    TickAbilities(L, dt);
    TickMusicScript(L, dt);

    // Runs after all script callbacks, so entities they deferred are finished in the same frame.
    // The size is read at each step, so entries appended meanwhile are handled before the clear.
    for (size_t i = 0; i < deferred_entities.size(); ++i) FinishDeferredEntity(deferred_entities[i]);
    deferred_entities.clear();
}

// These caches are keyed by entity and would otherwise keep entries of destroyed ones. A handle
// carries a version, so a reused slot doesn't make an old key valid again.
void ScriptSystem::Impl::PruneGoneEntities() {
    const Registry& registry = scene()->registry;
    const auto gone = [&](entt::entity e) { return !registry.valid(e); };
    std::erase_if(cut_pieces, [&](const auto& entry) { return gone(entry.first); });
    std::erase_if(volume_cache, [&](const auto& entry) { return gone(entry.first); });
    std::erase_if(depth_cache, [&](const auto& entry) { return gone(entry.first); });
}

// A redirect whose target went follows the chain to where that object now points, then the
// redirects that still lead nowhere go.
void ScriptSystem::Impl::FollowRedirects() {
    const Registry& registry = scene()->registry;
    // The target is a reference into the map, so moving it along the chain rewrites the entry.
    // With A to B and B to C, when B is gone and C lives, A's entry becomes A to C.
    for (auto& [from, target] : entity_redirects) {
        if (registry.valid(target)) continue;
        // Remembers the visited targets, so redirects that form a loop end the walk instead of
        // using up every step.
        std::unordered_set<entt::entity, EntityHash> seen{target};
        for (int step = 0; step < kMaxRedirectSteps && !registry.valid(target); ++step) {
            const auto next = entity_redirects.find(target);
            if (next == entity_redirects.end() || next->second == target || !seen.insert(next->second).second) break;
            target = next->second;
        }
    }
    // Done after the loop, because erasing inside it would invalidate the iterator it stands on.
    std::erase_if(entity_redirects, [&](const auto& entry) { return !registry.valid(entry.second); });
}

// time.now and time.delta, set raw so no metatable a script gives `time` runs here; the mods'
// copies of the globals then take what changed.
void ScriptSystem::Impl::PublishTime(float dt) {
    last_delta = dt;
    lua_State* L = this->L();
    lua_getglobal(L, "time");
    // A script may have replaced the global with something else; then nothing is written and no
    // error is raised.
    if (lua_istable(L, -1)) {
        lua_pushliteral(L, "now");
        lua_pushnumber(L, context->game_time);
        lua_rawset(L, -3);
        lua_pushliteral(L, "delta");
        lua_pushnumber(L, dt);
        lua_rawset(L, -3);
    }
    lua_pop(L, 1);
    if (!mod_copies.empty()) SyncModCopies();
}

// The due timers are taken out first, so a timer made while they run waits for a later update.
void ScriptSystem::Impl::RunTimers() {
    if (timers.empty()) return;
    const float now = context->game_time;
    std::vector<ScriptTimer> due;
    std::vector<ScriptTimer> waiting;
    // A timer due exactly now runs: at 10.0, one due at 10.0 is taken and one due at 10.1 waits.
    // Both lists keep the original order.
    for (ScriptTimer& timer : timers) (timer.due > now ? waiting : due).push_back(std::move(timer));
    timers = std::move(waiting);
    lua_State* L = this->L();
    for (ScriptTimer& timer : due) {
        // A timer fires once, so its owner gets the memory charge back whether or not the call
        // succeeds, and before it, so the function can set a new timer within that room.
        ReleaseEngineMemory(lua->budget, timer.owner, kTimerBytes);
        // A failed call leaves its error value on the stack, which is reported and popped; the
        // remaining due timers still run.
        if (CallBudgeted(timer.function, 0, 0) == LUA_OK) continue;
        ReportError("after()", lua::ErrorText(L, -1));
        lua_pop(L, 1);
    }
}

void ScriptSystem::Impl::RunFrameHooks() {
    for (size_t i = 0; i < frame_hooks.size(); ++i) frame_hooks[i]();
}

// Splits the queue: entries whose clip still plays stay, the others are returned, and those of
// destroyed entities are dropped without playing.
std::vector<FollowUpAnimation> TakeDueAnimations(const Scene& scene, std::vector<FollowUpAnimation>& queue) {
    std::vector<FollowUpAnimation> due;
    std::vector<FollowUpAnimation> waiting;
    for (FollowUpAnimation& f : queue) {
        if (!scene.registry.valid(f.entity)) continue;
        (scene.IsAnimationPlaying(f.clip, f.entity) ? waiting : due).push_back(std::move(f));
    }
    queue = std::move(waiting);
    return due;
}

void ScriptSystem::Impl::UpdateFollowUpAnimations() {
    if (follow_up_animations.empty()) return;
    Scene& s = *scene();
    for (const FollowUpAnimation& f : TakeDueAnimations(s, follow_up_animations)) {
        // The event and the local call carry the same loop, speed and fade; change them together,
        // or the replicated playback differs from the local one.
        ReplicateEvent(f.entity, nlohmann::json{{"anim", f.next}, {"loop", true}, {"speed", 1}, {"fade", f.fade}});
        PlayClip(s, f.entity, f.next, true, 1.0f, f.fade);
    }
}

void ScriptSystem::Impl::DeliverActionEvents() {
    if (action_subscriptions.empty() || !context->input) return;
    // Copies: handlers added or removed by a handler count from the next frame.
    const std::vector<ActionEvent> events = ActionEventsOfFrame(*context);
    if (events.empty()) return;
    std::vector<ActionSubscription> subscriptions;
    for (const ActionSubscription& s : action_subscriptions)
        subscriptions.push_back({s.id, s.action, s.phases, {s.handler.function.Copy(), s.handler.handler.Copy(), s.handler.mod}});
    lua_State* L = this->L();
    for (const ActionEvent& event : events) {
        for (const ActionSubscription& s : subscriptions) {
            // Phases are a bit mask: a subscription with 10 (2 and 8) takes an event of kind 8 and
            // skips one of kind 4.
            if (s.action != event.action || (s.phases & event.kind) == 0) continue;
            const std::string name = ActionName(*context, event.action);
            bool down = false;
            const bool button = ActionIsButton(*context, event.action, down);
            // Each handler gets a table of its own, so what one writes into it can't reach the
            // next.
            lua_createtable(L, 0, 6);
            lua_pushlstring(L, name.data(), name.size());
            lua_setfield(L, -2, "action");
            lua_pushstring(L, PhaseName(event.kind));
            lua_setfield(L, -2, "event");
            lua_pushnumber(L, event.x);
            lua_setfield(L, -2, "x");
            lua_pushnumber(L, event.y);
            lua_setfield(L, -2, "y");
            lua_pushnumber(L, ActionHeldSeconds(*context, event.action));
            lua_setfield(L, -2, "held");
            // A button gives its down state as a boolean, any other action its x value; the second
            // axis is found only in y.
            if (button)
                lua_pushboolean(L, down);
            else
                lua_pushnumber(L, event.x);
            lua_setfield(L, -2, "value");
            if (CallBudgeted(s.handler, 1, 0) == LUA_OK) continue;
            ReportError("input.on_action(\"" + name + "\")", lua::ErrorText(L, -1));
            lua_pop(L, 1);
        }
    }
}

void ScriptSystem::Impl::RunPressedPauseButton() {
    const int32_t pressed = context->pause_button_pressed;
    // Reset before the index is checked or used, so a press is consumed once even if it is out of
    // range or its callback fails.
    context->pause_button_pressed = -1;
    if (pressed < 0 || static_cast<size_t>(pressed) >= pause_buttons.size()) return;
    lua_State* L = this->L();
    if (CallBudgeted(pause_buttons[pressed], 0, 0) == LUA_OK) return;
    ReportError("ui.pause_buttons", lua::ErrorText(L, -1));
    lua_pop(L, 1);
}

// Every instance by position; the count is read again each time, so an instance started during
// the pass is updated in it too. Every on_update carries the state's default message handler,
// so the pass pushes it once for all of its calls. A frame the profiler records, and the
// instances of a mod, take each instance's record; the rest go by its update slot alone.
void ScriptSystem::Impl::UpdateInstances(float dt) {
    lua_State* L = this->L();
    const Registry& registry = scene()->registry;
    const bool zoned = CpuProfiler::Enabled();
    ScriptDebugger* debugger = context->script_debugger;
    const int top = lua_gettop(L);
    lua::PushDefaultHandler(L);
    // An absolute stack index, so it stays right while arguments are pushed above it; 0 tells
    // lua_pcall to use no message handler.
    const int handler = lua_isnil(L, -1) ? 0 : lua_gettop(L);
    for (size_t i = 0; i < instances.size(); ++i) {
        // Instances beyond the end of the slot list have no slot to read, so they also go by their
        // record.
        if (zoned || i >= update_slots.size()) {
            UpdateFromRecord(instances[i], dt, handler, zoned);
            continue;
        }
        const UpdateSlot slot = update_slots[i];  // a copy: a call may start instances, moving the slots
        if (slot.on_update == LUA_NOREF) continue;
        const bool object = slot.entity != entt::null;
        // An instance updated earlier in this pass may have destroyed this one's entity.
        if (object && !registry.valid(slot.entity)) continue;
        if (!updates_paused.empty() && updates_paused.count(slot.entity)) continue;
        // While any chunk belongs to a mod, every instance takes the record path, since a game
        // script may hold a mod's function.
        if (slot.mod || !chunk_mods.empty()) {
            UpdateFromRecord(instances[i], dt, handler, false);
            continue;
        }
        if (debugger) debugger->SetCurrentCall(instances[i].name);
        // lua_pcall wants the function below its arguments; a script without an entity gets only
        // dt, hence one argument instead of two.
        lua_rawgeti(L, LUA_REGISTRYINDEX, slot.on_update);
        if (object) EntityObject(L, slot.entity);
        lua_pushnumber(L, dt);
        if (lua_pcall(L, object ? 2 : 1, 0, handler) != LUA_OK) CallFailed(instances[i]);
    }
    lua_settop(L, top);
}

void ScriptSystem::Impl::UpdateFromRecord(ScriptInstance& instance, float dt, int handler, bool zoned) {
    lua_State* L = this->L();
    const bool object = instance.entity != entt::null;
    if (object && !scene()->registry.valid(instance.entity)) return;
    if (!updates_paused.empty() && updates_paused.count(instance.entity)) return;
    // Checked before the zone opens, so instances with no update to call add no zones to the
    // profile.
    if (!Callable(instance, instance.on_update)) return;
    if (zoned) {
        // The zone name is interned on the first recorded frame and kept with the instance for
        // later ones.
        if (!instance.profile_zone) instance.profile_zone = CpuProfiler::Intern("script " + instance.name);
        CpuProfiler::BeginZone(instance.profile_zone);
    }
    if (!instance.mod.empty() || !chunk_mods.empty()) {
        // A mod's update runs under its budgets (and so does a mod's function a game's script
        // took as its own).
        if (object) EntityObject(L, instance.entity);
        lua_pushnumber(L, dt);
        // Only the arguments are on the stack here, as CallScript is handed the function itself;
        // the plain branch has to push it first.
        CallScript(instance, instance.on_update, object ? 2 : 1);
    } else {
        if (context->script_debugger) context->script_debugger->SetCurrentCall(instance.name);
        instance.on_update.function.Push(L);
        if (object) EntityObject(L, instance.entity);
        lua_pushnumber(L, dt);
        if (lua_pcall(L, object ? 2 : 1, 0, handler) != LUA_OK) CallFailed(instance);
    }
    // Script errors come back as return codes, so this line is reached after them too. An early
    // return added above would leave the zone open.
    if (zoned) CpuProfiler::EndZone();
}

// ---- data layers

void ScriptSystem::Impl::UpdateLayerBindings(float dt) {
    if (!context->data_layers || !context->data_layers_bound) return;
    layer_poll_countdown -= dt;
    if (layer_poll_countdown > 0.0f) return;
    layer_poll_countdown = kLayerPollSeconds;

    // The names are copied because the bound functions and state changes below may alter the layer
    // list during the loop.
    std::vector<std::string> names;
    for (const DataLayerInfo& layer : context->data_layers->layers) names.push_back(layer.name);
    for (const std::string& name : names) {
        std::string text;
        if (!LayerValueText(name, text)) continue;
        const auto known = layer_values.find(name);
        if (known == layer_values.end()) {
            layer_values.emplace(name, text);  // the first poll only records
            continue;
        }
        if (known->second == text) continue;
        // Stored before the state is applied, so a value that names no state of the layer isn't
        // tried again at every poll.
        known->second = text;
        // "1" and "0" stand for true and false and are mapped to a state of the layer; any other
        // text is itself the state's name.
        const std::string state =
            text == "1" ? LayerStateFor(*context, name, true) : text == "0" ? LayerStateFor(*context, name, false) : text;
        if (LayerHasState(*context, name, state)) SetLayerState(*context, name, state);
    }
}

// A function bound by a script wins over the level's bind path. Returns false when the layer has
// neither or the function failed, and the caller then leaves the layer as it is.
bool ScriptSystem::Impl::LayerValueText(const std::string& layer, std::string& text) {
    lua_State* L = this->L();
    const int top = lua_gettop(L);
    const auto bound = layer_bind_functions.find(layer);
    if (bound != layer_bind_functions.end()) {
        bound->second.Push(L);
        if (CallValue(0, 1) != LUA_OK) {
            ReportError("layers.bind " + layer, lua::ErrorText(L, -1));
            lua_settop(L, top);
            layer_bind_functions.erase(layer);  // the level's bind path decides from the next poll
            return false;
        }
        // Tests for a real string, as lua_isstring would accept numbers too. A returned number
        // counts by Lua truth, so even 0 gives "1".
        if (lua_type(L, -1) == LUA_TSTRING) {
            size_t size = 0;
            const char* s = lua_tolstring(L, -1, &size);
            text.assign(s, size);
        } else {
            text = TruthText(L, -1);
        }
        lua_settop(L, top);
        return true;
    }

    std::string path = LayerBindPath(*context, layer);
    if (path.empty()) return false;
    // The prefix is optional: "game.door.open" and "door.open" lead to the same value.
    if (path.rfind("game.", 0) == 0) path.erase(0, 5);
    lua_getglobal(L, "game");
    size_t start = 0;
    // For "door.open" the first pass replaces game with its door field and the second replaces
    // that with open. A missing field leaves nil, which ends the walk and reads as "0". Raw access
    // keeps metatables from running.
    while (lua_istable(L, -1) && start <= path.size()) {
        const size_t dot = path.find('.', start);
        const std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        lua_pushlstring(L, part.data(), part.size());
        lua_rawget(L, -2);
        lua_remove(L, -2);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    text = TruthText(L, -1);
    lua_settop(L, top);
    return true;
}

void ScriptSystem::Impl::SpawnLayer(const std::string& name) {
    if (!L()) return;
    const auto spawner = layer_spawners.find(name);
    if (spawner == layer_spawners.end()) return;
    RunHostWork("layers.define", [&](lua_State* L) {
        spawner->second.Push(L);
        if (CallValue(0, 1) != LUA_OK) {
            ReportError("layers.define " + name + " spawn", lua::ErrorText(L, -1));
            lua_pop(L, 1);
            return;
        }
        entt::entity e = entt::null;
        // The spawner may return one entity or a table of them; table values that aren't entities
        // are passed over.
        if (ToEntity(L, -1, e)) {
            AddToLayer(e, name);
        } else if (lua_istable(L, -1)) {
            lua_pushnil(L);
            while (lua_next(L, -2) != 0) {
                if (ToEntity(L, -1, e)) AddToLayer(e, name);
                // Pops the value only, because lua_next needs the key to find the next entry.
                lua_pop(L, 1);
            }
        }
        lua_pop(L, 1);
    });
}

// Tags the entity and everything below it. An existing DataLayer component is replaced, so a
// descendant from another layer moves to this one.
void ScriptSystem::Impl::AddToLayer(entt::entity entity, const std::string& name) {
    Registry& registry = scene()->registry;
    if (!registry.valid(entity)) return;
    std::unordered_set<entt::entity, EntityHash> collected{entity};
    std::vector<entt::entity> order{entity};
    // The view gives no parent-before-child order, so passes repeat until one adds nothing. If a
    // grandchild is seen before its parent, pass one adds the parent, pass two the grandchild, and
    // pass three ends the loop.
    for (bool added = true; added;) {
        added = false;
        for (entt::entity e : registry.view<Parent>()) {
            if (collected.count(e) || !collected.count(registry.get<Parent>(e).parent)) continue;
            collected.insert(e);
            order.push_back(e);
            added = true;
        }
    }
    for (entt::entity e : order) registry.emplace_or_replace<DataLayer>(e, DataLayer{name, false, false, false, -1.0f, true});
}

} // namespace kx
