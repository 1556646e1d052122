// The Entity members that animate characters from scripts: montages and clip events, motion
// matching and the player's matching clips, animation graphs, and hit reactions. Every change
// another player's copy of the character must see goes out as a character event.
#include <algorithm>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "base/Axes.h"
#include "gameplay/HitReactions.h"
#include "gameplay/HumanoidBones.h"
#include "gameplay/MotionMatching.h"
#include "scene/Scene.h"
#include "script/ApiSurface.h"
#include "script/BindingHelpers.h"
#include "script/CharacterEvents.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"
#include "script/SystemCalls.h"

namespace kx {

namespace {

constexpr float kStopMontageBlend = 0.2f;   // stop_montage()
constexpr float kGraphFade = 0.2f;          // anim_goto without a fade
constexpr float kHitHeight = 1.3f;          // a hit without a point lands this far above the origin
constexpr float kWoundedTrue = 3.0f;        // wounded = true
constexpr float kGetUpTrue = 1.5f;          // get_up = true
// PlayerMotionMatch falls back to these when the script's table yields no clips, each with a speed
// of -1.
const char* const kPlayerClips[] = {"player_idle", "player_walk", "player_run"};

// The elements of the table at `table` in traversal order.
template <class Each> void ForEachElement(lua_State* L, int table, Each each) {
    // Anything but a table counts as empty, so callers can pass a field that may be missing
    // without testing it first.
    if (lua_type(L, table) != LUA_TTABLE) return;
    // The index must be absolute: callers pass -1, which would mean the nil key as soon as it is
    // pushed.
    const int at = lua_absindex(L, table);
    lua_pushnil(L);
    while (lua_next(L, at) != 0) {
        // The callback gets the absolute index of the value and must leave the stack as it found
        // it, because lua_next continues from the key lying just below.
        each(lua_gettop(L));
        lua_pop(L, 1);
    }
}

// The value must already be known to be a string: lua_tolstring gives null for a table or nil. The
// explicit length keeps embedded zero bytes.
std::string StringAt(lua_State* L, int index) {
    size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    return std::string(text, length);
}

// A character event goes to the other players, while a session runs, unless it carries a name
// too long to send; `build` makes it only then.
template <class Build> void SendCharacterEvent(ScriptSystem::Impl& host, entt::entity e, Build build) {
    // Testing the session first means that no JSON is built in solo play. An event that fails the
    // length test is dropped whole, and the caller is not told.
    if (!NetworkConnected(*host.context)) return;
    const nlohmann::json event = build();
    if (EventNamesFit(event)) host.ReplicateEvent(e, event);
}

bool Usable(const ScriptSystem::Impl& host, entt::entity e) { return host.EntityAlive(e); }

int PushBool(lua_State* L, bool value) {
    lua_pushboolean(L, value);
    return 1;
}

// The graph a member works on: the first in the entity's subtree, breadth first.
AnimGraph* GraphOf(ScriptSystem::Impl& host, entt::entity e, entt::entity* where = nullptr) {
    // `where` is written only by the search, so a caller must set it beforehand if the entity may
    // be dead.
    return Usable(host, e) ? host.scene()->FindAnimGraph(e, where) : nullptr;
}

// Sends a graph event for the graph's own entity.
template <class Build> void SendAnimGraphEvent(ScriptSystem::Impl& host, entt::entity e, Build build) {
    // A script may call a member on a parent while the graph sits on a child, so the search runs
    // again here to learn which entity the event must name. The connection is tested first to
    // spare solo play that second search.
    entt::entity where = entt::null;
    if (NetworkConnected(*host.context) && GraphOf(host, e, &where)) SendCharacterEvent(host, where, build);
}

std::string_view OptionalText(const CallArg& arg) { return arg.given ? arg.text : std::string_view(); }

// LayerIndex may give an index the runtime list does not reach yet, as that list can be shorter
// than the definition's; hence the second bound. The pointer holds only until graph.layers is
// resized.
const AnimGraph::LayerState* RuntimeLayer(const AnimGraph& graph, std::string_view layer) {
    const std::int32_t index = graph.LayerIndex(layer);
    if (index < 0 || static_cast<std::size_t>(index) >= graph.layers.size()) return nullptr;
    return &graph.layers[static_cast<std::size_t>(index)];
}

// The name of a layer's state; "" when the definition doesn't hold it.
std::string_view StateName(const AnimGraph& graph, std::string_view layer, std::int32_t state) {
    // The result views the name held by the definition, so use it before the definition can change
    // or go away. A negative state also gives "".
    const std::int32_t index = graph.LayerIndex(layer);
    if (!graph.def || index < 0 || static_cast<std::size_t>(index) >= graph.def->layers.size())
        return {};
    const auto& states = graph.def->layers[static_cast<std::size_t>(index)].states;
    if (state < 0 || static_cast<std::size_t>(state) >= states.size()) return {};
    return states[static_cast<std::size_t>(state)].name;
}

} // namespace

namespace api {

// ---- montages and clip events

// The options without the mask, whose names go into `mask` as views of the Lua strings. The mask
// value stays pushed (the count of values left is returned) and is read last, after the fields
// whose reads may call an __index metamethod, so the views hold while no Lua code runs.
int ReadMontageOptions(lua_State* L, int options, MontageOptions& o, std::vector<std::string_view>& mask) {
    // The caller may reuse one vector for many calls, so names from the last call must go even
    // when no options are given.
    mask.clear();
    if (options == 0) return 0;
    ReadBoolOption(L, options, "children", o.children);
    ReadFiniteNumberOption(L, options, "blend_in", o.blend_in);
    ReadFiniteNumberOption(L, options, "blend_out", o.blend_out);
    ReadFiniteNumberOption(L, options, "speed", o.speed);
    ReadFiniteNumberOption(L, options, "start", o.start);
    const int type = PushOption(L, options, "mask");
    size_t length = 0;
    if (type == LUA_TSTRING) {
        const char* text = lua_tolstring(L, -1, &length);
        mask.emplace_back(text, length);
    } else if (type == LUA_TTABLE) {
        ForEachElement(L, -1, [&](int value) {
            // Numbers are skipped, not converted: lua_tolstring would turn the stack copy into a
            // new string that nothing holds after the pop, leaving a dangling view. Real strings
            // stay alive through the table, which remains pushed.
            if (lua_type(L, value) != LUA_TSTRING) return;
            const char* text = lua_tolstring(L, value, &length);
            mask.emplace_back(text, length);
        });
    }
    return 1;
}

MontageOptions ReadMontageOptions(lua_State* L, int options) {
    MontageOptions o;
    std::vector<std::string_view> mask;
    const int pushed = ReadMontageOptions(L, options, o, mask);
    // The names are copied before the pop, since afterwards the mask value may be collected and
    // the views with it.
    o.mask.assign(mask.begin(), mask.end());
    lua_pop(L, pushed);
    return o;
}

int EntityPlayMontage(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity e = args.Self();
    if (!host.EntityAlive(e)) return PushBool(L, false);
    thread_local std::vector<std::string_view> mask;  // scratch kept between calls (main thread)
    MontageOptions o;
    // The returned count is not needed here: the mask value stays on the stack until the function
    // returns, which keeps the views good for PlayMontage and for the event. Lua takes just the
    // top value as the result.
    ReadMontageOptions(L, args[1].given ? args[1].index : 0, o, mask);
    // A result of 0 means that nothing started, so the script gets false and no event goes out.
    // The mask travels as views here; o.mask is still empty.
    if (host.scene()->PlayMontage(e, args[0].text, o, mask) == 0) return PushBool(L, false);
    SendCharacterEvent(host, e, [&] {
        // The names become owned strings only when an event is really built, so solo play makes no
        // copies.
        o.mask.assign(mask.begin(), mask.end());
        return MontageEvent(std::string(args[0].text), o);
    });
    return PushBool(L, true);
}

int EntityStopMontage(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity e = args.Self();
    if (!Usable(host, e)) return 0;
    // A missing, infinite or NaN time becomes 0.2. The same value goes to the local montage and
    // into the event, so both copies are told to blend out alike.
    const float blend = args[0].given && std::isfinite(args[0].number) ? args[0].number : kStopMontageBlend;
    host.scene()->StopMontage(e, blend);
    SendCharacterEvent(host, e, [&] { return StopMontageEvent(blend); });
    return 0;
}

int EntityMontage(lua_State* L, const lua::PropertyEntry& entry) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    const Montage* m = Usable(host, e) ? host.scene()->FindMontage(e) : nullptr;
    const auto& clips = host.scene()->clips;
    // The montage holds an index into the scene's clip list, so it is checked against the present
    // size; an index that doesn't fit reads as nil, like having no montage.
    if (m && m->clip >= 0 && static_cast<std::size_t>(m->clip) < clips.size()) {
        const std::string& name = clips[static_cast<std::size_t>(m->clip)].name;
        lua_pushlstring(L, name.data(), name.size());
    } else {
        lua_pushnil(L);
    }
    return 1;
}

int EntityMontageTime(lua_State* L, const lua::PropertyEntry& entry) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    const Montage* m = Usable(host, e) ? host.scene()->FindMontage(e) : nullptr;
    // Without a montage this gives 0, the same as one standing at time zero; EntityMontage tells
    // the two apart.
    lua_pushnumber(L, m ? m->time : 0.0);
    return 1;
}

int EntityAnimEvents(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    lua_newtable(L);
    const entt::entity e = args.Self();
    if (!Usable(host, e)) return 1;
    const Scene& s = *host.scene();
    for (const Clip& clip : s.clips) {
        // Several clips may share a name, so the clip must also affect this entity. The first that
        // does ends the search, even if it has no events. The script gets a table in every case,
        // empty when nothing matched.
        if (clip.name != args[0].text || !s.ClipAffects(clip, e)) continue;
        lua_Integer n = 0;
        for (const Clip::Event& event : clip.events) {
            lua_createtable(L, 0, 2);
            SetNumberField(L, "time", event.time);
            SetStringField(L, "name", event.name);
            lua_rawseti(L, -2, ++n);
        }
        break;
    }
    return 1;
}

// ---- motion matching

int EntityMotionMatch(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity e = args.Self();
    if (!host.EntityAlive(e)) return PushBool(L, false);
    const int settings = args[0].index;
    Registry& registry = host.scene()->registry;
    // Only `false` turns matching off; `true` falls through to the table test and returns false.
    // The matcher component is disabled, not removed, and the event goes out even if the entity
    // had none.
    if (lua_type(L, settings) == LUA_TBOOLEAN && !lua_toboolean(L, settings)) {
        if (MotionMatcher* matcher = registry.try_get<MotionMatcher>(e)) matcher->enabled = false;
        SendCharacterEvent(host, e, [&] { return MotionMatchOffEvent(); });
        return PushBool(L, true);
    }
    if (lua_type(L, settings) != LUA_TTABLE) return PushBool(L, false);

    MotionMatcher m;
    lua_getfield(L, settings, "clips");
    ForEachElement(L, -1, [&](int value) {
        MotionClipRequest clip;
        if (lua_type(L, value) == LUA_TSTRING) {
            clip.name = StringAt(L, value);
        } else if (lua_type(L, value) == LUA_TTABLE) {
            // A clip may be written as "run", {"run", speed = 1.2} or {clip = "run", speed = 1.2}.
            // The "clip" field is read only when element 1 is not a string, so element 1 wins if
            // both are there.
            lua_rawgeti(L, value, 1);
            const bool first = lua_type(L, -1) == LUA_TSTRING;
            if (first) clip.name = StringAt(L, -1);
            lua_pop(L, 1);
            if (!first) ReadStringOption(L, value, "clip", clip.name);
            ReadFiniteNumberOption(L, value, "speed", clip.speed);
            ReadBoolOption(L, value, "loop", clip.loop);
        } else {
            return;
        }
        // Entries that end up without a name are left out, so the list can be empty even when the
        // script's table was not.
        if (!clip.name.empty()) m.clips.push_back(std::move(clip));
    });
    lua_pop(L, 1);
    // Returning here leaves a matcher the entity already has untouched, since the new one is still
    // a local.
    if (m.clips.empty()) return PushBool(L, false);

    ReadFiniteNumberOption(L, settings, "blend", m.blend);
    ReadFiniteNumberOption(L, settings, "responsiveness", m.responsiveness);
    ReadBoolOption(L, settings, "turn_in_place", m.turn_in_place);
    ReadFiniteNumberOption(L, settings, "search", m.search);
    // The event must be built before the next line moves m away; afterwards its clip list could be
    // empty. Replacing the component also discards the old matcher's running state, so matching
    // starts afresh.
    SendCharacterEvent(host, e, [&] { return MotionMatchEvent(m); });
    registry.emplace_or_replace<MotionMatcher>(e, std::move(m));
    return PushBool(L, true);
}

int EntityMotionDesire(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity e = args.Self();
    const glm::vec3 v = args[0].vector;
    if (!Usable(host, e) || !std::isfinite(v.x) || !std::isfinite(v.y)) return 0;
    // Scripts use Z as up and the engine uses Y, so the ground plane's y becomes -z: a desire of
    // (1, 2, 5) arrives as (1, 0, -2). The script's z is dropped, which is why only x and y are
    // tested above.
    SetMotionDesire(*host.scene(), e, glm::vec3(v.x, 0.0f, -v.y));
    return 0;
}

int EntityMotionInfo(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity e = args.Self();
    const MotionMatcher* m = Usable(host, e) ? host.scene()->registry.try_get<MotionMatcher>(e) : nullptr;
    if (!m || !m->built) {
        lua_pushnil(L);
        return 1;
    }
    const bool current = m->clip_row >= 0 && static_cast<std::size_t>(m->clip_row) < m->db_clips.size();
    // A foot is reported as locked only once its lock has blended in above 0.99, while the
    // "locked" count below takes the bare flags. With the left flag set at weight 0.5, "locked" is
    // 1 and "locked_left" is false.
    const bool left = m->left_locked && m->left_lock_weight > 0.99f;
    const bool right = m->right_locked && m->right_lock_weight > 0.99f;
    lua_createtable(L, 0, 11);
    SetBoolField(L, "locked_right", right);
    SetBoolField(L, "locked_left", left);
    SetIntegerField(L, "locked", int(m->left_locked) + int(m->right_locked));
    SetIntegerField(L, "contacts", static_cast<lua_Integer>(std::count(m->contacts.begin(), m->contacts.end(), 1)));
    // The speed comes from the row of the clip being played; with a row outside the database it
    // reads 0.
    SetNumberField(L, "speed", current ? m->db_clips[static_cast<std::size_t>(m->clip_row)].speed : 0.0);
    SetIntegerField(L, "jumps", m->jumps);
    SetIntegerField(L, "searches", m->searches);
    SetIntegerField(L, "poses", static_cast<lua_Integer>(m->poses.size()));
    SetNumberField(L, "rate", m->rate);
    SetNumberField(L, "time", m->time);
    SetStringField(L, "clip", m->clip_name);
    return 1;
}

int PlayerMotionMatch(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    GameContext& context = *host.context;
    // The old setup is cleared before the argument is looked at, so any value that is not a table,
    // `false` included, switches the player's matching off and returns false.
    context.motion_match = false;
    context.motion_clips.clear();
    const int settings = args[0].index;
    if (lua_type(L, settings) != LUA_TTABLE) return PushBool(L, false);
    lua_getfield(L, settings, "clips");
    ForEachElement(L, -1, [&](int value) {
        MotionMatchClip clip;
        if (lua_type(L, value) == LUA_TSTRING) {
            clip.name = StringAt(L, value);
        } else if (lua_type(L, value) == LUA_TTABLE) {
            lua_rawgeti(L, value, 1);
            if (lua_type(L, -1) == LUA_TSTRING) clip.name = StringAt(L, -1);
            lua_pop(L, 1);
            ReadFiniteNumberOption(L, value, "speed", clip.speed);
        } else {
            return;
        }
        context.motion_clips.push_back(std::move(clip));
    });
    lua_pop(L, 1);
    // Unlike EntityMotionMatch, an empty or missing clip list is no failure here: {} turns
    // matching on with the three default clips.
    if (context.motion_clips.empty())
        for (const char* name : kPlayerClips) context.motion_clips.push_back({name, -1.0f});
    context.motion_match = true;
    return PushBool(L, true);
}

// ---- animation graphs

int EntityAnimGraph(lua_State* L, const lua::PropertyEntry& entry) {
    const AnimGraph* graph = GraphOf(PropertyHost(entry), PropertyReceiver(L));
    // A disabled graph and no graph both read as false.
    lua_pushboolean(L, graph && graph->enabled);
    return 1;
}

void SetEntityAnimGraph(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    if (AnimGraph* graph = GraphOf(PropertyHost(entry), PropertyReceiver(L)))
        graph->enabled = lua_toboolean(L, value_index) != 0;
}

int EntityAnimSet(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    AnimGraph* graph = GraphOf(host, args.Self());
    float value = 0.0f;
    const int at = args[1].index;
    // true becomes 1 and false 0. A number that isn't finite, or a value of another type such as a
    // string, becomes 0 and is still written to the parameter.
    if (lua_type(L, at) == LUA_TBOOLEAN) {
        value = lua_toboolean(L, at) ? 1.0f : 0.0f;
    } else if (lua_type(L, at) == LUA_TNUMBER) {
        const float number = lua::NarrowToFloat(lua_tonumber(L, at));
        value = std::isfinite(number) ? number : 0.0f;
    }
    if (!graph || !graph->SetParam(args[0].text, value)) return PushBool(L, false);
    SendAnimGraphEvent(host, args.Self(), [&] { return AnimSetEvent(args[0].text, value); });
    return PushBool(L, true);
}

int EntityAnimGet(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const AnimGraph* graph = GraphOf(host, args.Self());
    // The index is looked up first so that an unknown parameter gives nil, which a script can tell
    // from a parameter whose value is 0.
    const std::int32_t index = graph && graph->def ? graph->def->ParamIndex(args[0].text) : -1;
    if (index < 0) {
        lua_pushnil(L);
        return 1;
    }
    const float value = graph->GetParam(args[0].text);
    // Parameters are stored as floats whatever their type. Those not declared kFloat come back as
    // booleans, so one set to 1 reads true.
    if (graph->def->params[static_cast<std::size_t>(index)].type == AnimGraphDef::kFloat)
        lua_pushnumber(L, value);
    else
        lua_pushboolean(L, value != 0.0f);
    return 1;
}

int EntityAnimTrigger(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    AnimGraph* graph = GraphOf(host, args.Self());
    if (!graph || !graph->Trigger(args[0].text)) return PushBool(L, false);
    SendAnimGraphEvent(host, args.Self(), [&] { return AnimTriggerEvent(args[0].text); });
    return PushBool(L, true);
}

int EntityAnimGoto(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    AnimGraph* graph = GraphOf(host, args.Self());
    const float fade = args[1].given && std::isfinite(args[1].number) ? args[1].number : kGraphFade;
    const std::string_view layer = OptionalText(args[2]);
    const std::int32_t index = graph ? graph->LayerIndex(layer) : -1;
    // An unknown layer or a refused GoTo returns false and sends nothing. The event carries the
    // layer's name as the script gave it, not the index found here.
    if (index < 0 || !graph->GoTo(args[0].text, fade, index)) return PushBool(L, false);
    SendAnimGraphEvent(host, args.Self(), [&] { return AnimGotoEvent(args[0].text, fade, layer); });
    return PushBool(L, true);
}

int EntityAnimState(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const AnimGraph* graph = GraphOf(host, args.Self());
    const std::string_view layer = OptionalText(args[0]);
    const AnimGraph::LayerState* run = graph ? RuntimeLayer(*graph, layer) : nullptr;
    // No graph, no such layer and a state the definition doesn't hold all give "", never nil.
    const std::string_view name = run ? StateName(*graph, layer, run->state) : std::string_view();
    lua_pushlstring(L, name.data(), name.size());
    return 1;
}

int EntityAnimLayerWeight(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    AnimGraph* graph = GraphOf(host, args.Self());
    const std::int32_t index = graph ? graph->LayerIndex(args[0].text) : -1;
    if (index < 0) {
        lua_pushnumber(L, 0.0);
        return 1;
    }
    const std::size_t at = static_cast<std::size_t>(index);
    // The runtime list may still be shorter than the definition's, so it is grown here to let an
    // early weight take hold. With three defined layers, none at run time and index 1, it grows to
    // three and layers[1] exists. The resize can move the layers, so earlier pointers to them must
    // not be kept.
    if (at >= graph->layers.size() && graph->def) graph->layers.resize(graph->def->layers.size());
    // A definition without layers has no layer to weight, the first one included.
    if (at >= graph->layers.size()) {
        lua_pushnumber(L, 0.0);
        return 1;
    }
    AnimGraph::LayerState& run = graph->layers[at];
    if (args[1].given && std::isfinite(args[1].number)) {
        // The clamped value is what is stored, sent and returned: 1.5 becomes 1 and -0.2 becomes
        // 0. Without a finite number the call only reads the weight.
        run.weight = std::clamp(args[1].number, 0.0f, 1.0f);
        SendAnimGraphEvent(host, args.Self(), [&] { return AnimWeightEvent(args[0].text, run.weight); });
    }
    lua_pushnumber(L, run.weight);
    return 1;
}

int EntityAnimInfo(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const AnimGraph* graph = GraphOf(host, args.Self());
    const std::string_view layer = OptionalText(args[0]);
    const AnimGraph::LayerState* run = graph ? RuntimeLayer(*graph, layer) : nullptr;
    if (!run) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 6);
    SetStringField(L, "state", StateName(*graph, layer, run->state));
    SetNumberField(L, "time", run->time);
    SetNumberField(L, "blend", run->fade);
    SetNumberField(L, "weight", run->weight);
    // The state being left is named only while the fade is still below 1 and a previous state
    // exists; otherwise "from" is nil for the script.
    if (run->fade < 1.0f && run->prev_state >= 0) SetStringField(L, "from", StateName(*graph, layer, run->prev_state));
    lua_createtable(L, 0, static_cast<int>(run->clip_weights.size()));
    // One clip can appear several times in the list, so weights are summed by name: "walk" at 0.25
    // and again at 0.5 gives 0.75. On the first sight rawget yields nil, which lua_tonumber turns
    // into 0. The name is pushed twice because rawget consumes the first copy.
    for (const AnimGraph::ClipWeight& c : run->clip_weights) {
        lua_pushlstring(L, c.clip.data(), c.clip.size());
        lua_rawget(L, -2);
        const double sum = lua_tonumber(L, -1) + c.weight;
        lua_pop(L, 1);
        lua_pushlstring(L, c.clip.data(), c.clip.size());
        lua_pushnumber(L, sum);
        lua_rawset(L, -3);
    }
    lua_setfield(L, -2, "weights");
    return 1;
}

// ---- hit reactions

HitOptions ReadHitOptions(lua_State* L, int options) {
    HitOptions o;
    if (options == 0) return o;
    ReadFiniteNumberOption(L, options, "strength", o.strength);
    ReadFiniteNumberOption(L, options, "mass", o.mass);
    // A boolean allows or forbids staggering, while a number sets the threshold. "stagger_at" is
    // read afterwards, so it wins over a number given here, and {stagger = true, stagger_at = 5}
    // can set both.
    if (!ReadBoolOption(L, options, "stagger", o.can_stagger)) ReadFiniteNumberOption(L, options, "stagger", o.stagger_threshold);
    ReadFiniteNumberOption(L, options, "stagger_at", o.stagger_threshold);
    // This one key does both jobs: `false` forbids falling, and a number moves the threshold.
    if (!ReadBoolOption(L, options, "fall_at", o.can_fall)) ReadFiniteNumberOption(L, options, "fall_at", o.fall_threshold);
    ReadFiniteNumberOption(L, options, "recover", o.recover);
    bool wounded = false;
    float wounded_amount = 0.0f;
    // true means 3, false means 0, and a number is taken as it is but not below 0. Without the key
    // the default of HitOptions stays.
    if (ReadBoolOption(L, options, "wounded", wounded))
        o.wounded = wounded ? kWoundedTrue : 0.0f;
    else if (ReadFiniteNumberOption(L, options, "wounded", wounded_amount))
        o.wounded = std::max(0.0f, wounded_amount);
    ReadFiniteNumberOption(L, options, "brace", o.brace);
    ReadFiniteNumberOption(L, options, "brace_time", o.brace_time);
    bool get_up = false;
    float delay = 0.0f;
    // A number is the delay itself, with negatives raised to 0, and true means 1.5. `false` leaves
    // the default delay as it is.
    if (ReadFiniteNumberOption(L, options, "get_up", delay))
        o.get_up_delay = std::max(0.0f, delay);
    else if (ReadBoolOption(L, options, "get_up", get_up) && get_up)
        o.get_up_delay = kGetUpTrue;
    ReadStringOption(L, options, "get_up_front", o.get_up_front);
    ReadStringOption(L, options, "get_up_back", o.get_up_back);
    return o;
}

int EntityHitReact(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity e = args.Self();
    HitReactions* reactions = host.context->hit_reactions;
    const glm::vec3 impulse_script = args[1].vector;
    if (!Usable(host, e) || !reactions || !IsFiniteVector(impulse_script)) {
        lua_pushnil(L);
        return 1;
    }
    Scene& s = *host.scene();
    const HitOptions options = ReadHitOptions(L, args[2].given ? args[2].index : 0);
    entt::entity part = entt::null;
    glm::vec3 point(0.0f);
    entt::entity where = entt::null;
    const glm::vec3* at = TestVec3(L, args[0].index);
    // The hit place is settled in order: a living entity gives its world origin and becomes the
    // part hit, then a finite vector, then a default on the body. A dead entity or a vector that
    // isn't finite falls through to that default instead of failing.
    if (ScriptSystem::Impl::ToEntity(L, args[0].index, where) && host.EntityAlive(where)) {
        part = where;
        point = glm::vec3(s.WorldMatrix(where)[3]);
    } else if (at && IsFiniteVector(*at)) {
        // Only points from the script need the axis change; those taken from world matrices are in
        // engine axes already.
        point = ZUpToYUp(*at);
    } else {
        HumanoidBones bones;
        // The default place is the last spine bone. A character without one is hit 1.3 above its
        // origin along the engine's Y, so an origin at height 0.5 gives 1.8.
        if (FindHumanoidBones(s, e, bones) && !bones.spine.empty() && s.registry.valid(bones.spine.back()))
            point = glm::vec3(s.WorldMatrix(bones.spine.back())[3]);
        else
            point = glm::vec3(s.WorldMatrix(e)[3]) + glm::vec3(0.0f, kHitHeight, 0.0f);
    }
    const HitReactionState state =
        ReactToHit(*reactions, s, host.context->physics, e, point, ZUpToYUp(impulse_script), options, part, true);
    // A state without a name gives nil, the same answer as for a dead entity or an impulse that
    // isn't finite.
    if (const char* name = HitReactionStateName(state))
        lua_pushstring(L, name);
    else
        lua_pushnil(L);
    return 1;
}

int EntityStaggering(lua_State* L, const lua::PropertyEntry& entry) {
    const ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    // The component is looked up only while the entity lives and the hit reaction system exists;
    // in all other cases the property reads false.
    const HitReaction* reaction = host.EntityAlive(e) && host.context->hit_reactions
                                      ? host.scene()->registry.try_get<HitReaction>(e)
                                      : nullptr;
    lua_pushboolean(L, reaction && reaction->staggering);
    return 1;
}

} // namespace api

} // namespace kx
