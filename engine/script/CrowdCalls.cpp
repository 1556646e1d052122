// The crowds table: baking figures, spawning groups and herds, steering them and asking about
// them. Scripts number figures and groups from 1, the crowd system from 0.
#include <algorithm>
#include <cmath>
#include <string_view>

#include "base/Axes.h"
#include "gameplay/Crowds.h"
#include "scene/Scene.h"
#include "script/ApiSurface.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/ModBudget.h"
#include "script/ModHoldings.h"
#include "script/ScriptConversions.h"

namespace kx {

namespace {

// The limit passed to CapCount when a bake names "triangles". Without that option the default of
// CrowdBakeOptions stands and no cap is applied.
constexpr int32_t kMaxFigureTriangles = 20000;
constexpr float kDegreesToRadians = 0.017453292f;

// Script numbers start at 1 and indices at 0, so 1 gives 0, and 0 gives -1, which is no index.
// CrowdsFigure uses it for figure numbers too.
int Group(const CallArg& arg) { return static_cast<int>(Integer32(arg.integer)) - 1; }

// Words are compared exactly, case included. A word that isn't one of the three gives None, not an
// error, so a misspelt formation is the same as asking for none.
CrowdFormation FormationOf(std::string_view word) {
    if (word == "line") return CrowdFormation::Line;
    if (word == "wedge") return CrowdFormation::Wedge;
    if (word == "column") return CrowdFormation::Column;
    return CrowdFormation::None;
}

// Unlike FormationOf, an unknown word is reported as false and leaves `out` alone, so SpawnGroup
// keeps the behaviour it had chosen beforehand.
bool BehaviourOf(std::string_view word, CrowdBehaviour& out) {
    static constexpr std::pair<std::string_view, CrowdBehaviour> kWords[] = {
        {"stand", CrowdBehaviour::Stand}, {"wander", CrowdBehaviour::Wander},
        {"goal", CrowdBehaviour::Goal},   {"herd", CrowdBehaviour::Herd}};
    for (const auto& [name, behaviour] : kWords)
        if (word == name) {
            out = behaviour;
            return true;
        }
    return false;
}

// A finite vec3 option, converted to engine axes.
bool ReadPointOption(lua_State* L, int options, const char* key, glm::vec3& out) {
    // The value is read into a local and handed over only once it is known to be finite. Callers
    // rely on `out` staying untouched on false: it keeps their default, and lets SpawnGroup try a
    // second spelling of the key.
    glm::vec3 v(0.0f);
    if (!ReadVec3Option(L, options, key, v) || !IsFiniteVector(v)) return false;
    out = ZUpToYUp(v);
    return true;
}

// A colour of the tints list: a vec3, or a table (or userdata) whose [1], [2], [3] are its
// components (a missing one is 1).
bool ReadTint(lua_State* L, int index, glm::vec3& out) {
    if (const glm::vec3* v = TestVec3(L, index)) {
        out = *v;
        return true;
    }
    const int type = lua_type(L, index);
    if (type != LUA_TTABLE && type != LUA_TUSERDATA) return false;
    // Lua counts components from 1 and glm from 0, so k = 0 reads [1]. {0.5, 0.2} gives (0.5, 0.2,
    // 1). The type test is strict: a numeric string such as "0.5" also counts as missing.
    for (int k = 0; k < 3; ++k) {
        lua_geti(L, index, k + 1);
        out[k] = lua_type(L, -1) == LUA_TNUMBER ? static_cast<float>(lua_tonumber(L, -1)) : 1.0f;
        lua_pop(L, 1);
    }
    return true;
}

// Starts from the defaults of CrowdBakeOptions and overwrites what the table supplies. An
// `options` of 0 means that the script passed no table, and must return before the stack is read.
// SpawnGroup passes its own table here, so a spawn with a `model` accepts the bake options as
// well.
CrowdBakeOptions ReadBakeSettings(lua_State* L, ScriptSystem::Impl& host, int options) {
    CrowdBakeOptions s;
    if (!options) return s;
    if (PushOption(L, options, "clips") == LUA_TTABLE) {
        const lua_Integer n = luaL_len(L, -1);
        for (lua_Integer k = 1; k <= n; ++k) {
            lua_geti(L, -1, k);
            // Numbers in the list are skipped, although lua_tostring would convert them.
            if (lua_type(L, -1) == LUA_TSTRING) s.clips.emplace_back(lua_tostring(L, -1));
            lua_pop(L, 1);
        }
    }
    // PushOption leaves a value on the stack whatever its type, so the pop stands outside the
    // `if`. Moving it inside would leave a stray value when "clips" isn't a table.
    lua_pop(L, 1);
    ReadFiniteNumberOption(L, options, "fps", s.fps);
    if (ReadIntegerOption(L, options, "triangles", s.triangles))
        s.triangles = CapCount(host, "crowds.bake: triangles", s.triangles, kMaxFigureTriangles);
    float yaw = 0.0f;
    // Scripts give degrees and the bake takes radians: 90 becomes about 1.5708. Without the option
    // the default yaw is kept, unconverted.
    if (ReadFiniteNumberOption(L, options, "yaw", yaw)) s.yaw = yaw * kDegreesToRadians;
    if (PushOption(L, options, "tints") == LUA_TTABLE) {
        const int list = lua_gettop(L);
        const lua_Integer n = luaL_len(L, list);
        for (lua_Integer k = 1; k <= n; ++k) {
            lua_geti(L, list, k);
            glm::vec3 colour(1.0f);
            // An entry that isn't a colour is dropped and the later ones move up. {red, 5, blue}
            // keeps two colours, and with the figure's own colour put in front red is tint 2 and
            // blue tint 3.
            if (ReadTint(L, lua_gettop(L), colour)) s.tints.push_back(colour);
            lua_pop(L, 1);
        }
        // Tint 1 is always the figure's own colour.
        if (!s.tints.empty()) s.tints.insert(s.tints.begin(), glm::vec3(1.0f));
    }
    lua_pop(L, 1);
    return s;
}

// Bakes the model with the options: the figure's index, negative when it failed.
int32_t BakeFigure(lua_State* L, ScriptSystem::Impl& host, Crowds& crowds, const std::string& model, int options) {
    const CrowdBakeOptions settings = ReadBakeSettings(L, host, options);
    return crowds.Bake(*host.scene(), host.ScriptModelPath(model), settings);
}

// spawn and herd: the group's options, baking a `model` first when no figure is named.
int SpawnGroup(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args, bool herd) {
    // No crowd system, a failed bake and a call that names neither figure nor model all give the
    // script nil, with nothing charged or spawned.
    Crowds* crowds = host.context->crowds;
    if (!crowds) {
        lua_pushnil(L);
        return 1;
    }
    const int options = args[0].index;
    int32_t figure = 0;
    ReadIntegerOption(L, options, "figure", figure);
    std::string model;
    // A positive `figure` wins, and `model` is then not looked at. Otherwise the model is baked
    // from this same options table.
    if (figure <= 0 && ReadStringOption(L, options, "model", model)) {
        const int32_t baked = BakeFigure(L, host, *crowds, model, options);
        if (baked < 0) {
            lua_pushnil(L);
            return 1;
        }
        // Back to the script's numbering, so that the test below means "no figure" for both
        // routes. A baked index of 0 becomes 1 here and 0 again in the group.
        figure = baked + 1;
    }
    if (figure <= 0) {
        lua_pushnil(L);
        return 1;
    }
    CrowdGroup s;
    s.figure = figure - 1;
    s.behaviour = herd ? CrowdBehaviour::Herd : CrowdBehaviour::Wander;
    // Unless the script says false, the group carries its figure's name as its model. If FigureAt
    // doesn't know the index, the model keeps its default.
    bool full = true;
    ReadBoolOption(L, options, "full", full);
    if (full)
        if (const CrowdFigure* f = crowds->FigureAt(s.figure)) s.model = f->name;
    // The limit is the current max_agents, which CrowdsLod can change, not a constant.
    if (ReadIntegerOption(L, options, "count", s.count))
        s.count = CapCount(host, "crowds.spawn: count", s.count, crowds->max_agents);
    // "center" is read only when "centre" is missing or not finite.
    if (!ReadPointOption(L, options, "centre", s.centre)) ReadPointOption(L, options, "center", s.centre);
    ReadFiniteNumberOption(L, options, "radius", s.radius);
    std::string word;
    const bool behaviour_given = ReadStringOption(L, options, "behaviour", word);
    // An unknown word leaves the default behaviour, but it still counts as given for the goal
    // below.
    if (behaviour_given) BehaviourOf(word, s.behaviour);
    // What a goal does depends on the behaviour. With no behaviour word, a spawn that has a goal
    // changes from Wander to Goal. With behaviour = "wander" the point is stored and the group
    // stays on Wander. For a herd it sets herd_goal instead, and the behaviour stays as it is.
    if (ReadPointOption(L, options, "goal", s.goal)) {
        if (herd || s.behaviour == CrowdBehaviour::Herd)
            s.herd_goal = true;
        else if (!behaviour_given)
            s.behaviour = CrowdBehaviour::Goal;
    }
    ReadFiniteNumberOption(L, options, "speed", s.speed);
    ReadFiniteNumberOption(L, options, "run_speed", s.run_speed);
    ReadStringOption(L, options, "idle", s.idle);
    ReadStringOption(L, options, "walk", s.walk);
    ReadStringOption(L, options, "run", s.run);
    // The bake reads "tints" as colours, while here integers are picked out as tint numbers from
    // 1: {1, 3} becomes 0 and 2. The two readings don't clash, because a colour isn't an integer
    // and ReadTint refuses a number.
    if (PushOption(L, options, "tints") == LUA_TTABLE) {
        const lua_Integer n = luaL_len(L, -1);
        for (lua_Integer k = 1; k <= n; ++k) {
            lua_geti(L, -1, k);
            if (lua_isinteger(L, -1)) s.tints.push_back(Integer32(lua_tointeger(L, -1)) - 1);
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
    int32_t seed = 1;
    // A negative seed is accepted and wraps: -1 becomes 4294967295. Without the option the group's
    // own default seed is kept, not the 1 above.
    if (ReadIntegerOption(L, options, "seed", seed)) s.seed = static_cast<uint32_t>(seed);
    word.clear();
    if (ReadStringOption(L, options, "formation", word)) s.formation = FormationOf(word);
    ReadFiniteNumberOption(L, options, "spacing", s.spacing);
    ReadFiniteNumberOption(L, options, "flee_radius", s.flee_radius);
    ReadFiniteNumberOption(L, options, "cohesion", s.cohesion);
    ReadFiniteNumberOption(L, options, "separation", s.separation);
    ReadFiniteNumberOption(L, options, "alignment", s.alignment);
    ReadFiniteNumberOption(L, options, "follow", s.follow);
    ReadBoolOption(L, options, "lead", s.lead);
    ReadFiniteNumberOption(L, options, "wander_radius", s.wander_radius);
    ReadBoolOption(L, options, "shared", s.shared);
    // A negative value is raised to 0. The default isn't clamped, as this runs only when the
    // option was read.
    if (ReadFiniteNumberOption(L, options, "body", s.body)) s.body = std::max(0.0f, s.body);
    // The agents' records are the mod's from the spawn until the group goes.
    const size_t bytes = CrowdAgentBytes(s.count);
    // The size is worked out from the capped count, so `count` must be settled before this. The
    // charge comes before the spawn, and the same owner and byte count then go to HoldCrowdGroup
    // with the group's index, also when that index is negative.
    const uint32_t owner = ChargeEngineMemory(L, bytes);
    const int32_t group = crowds->Spawn(s);
    HoldCrowdGroup(L, group, owner, bytes);
    if (group < 0)
        lua_pushnil(L);
    else
        lua_pushinteger(L, static_cast<lua_Integer>(group) + 1);
    return 1;
}

} // namespace

namespace api {

// The options are optional, and 0 stands for none. A missing crowd system is turned into -1, so it
// shares the nil answer of a failed bake.
int CrowdsBake(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    Crowds* crowds = host.context->crowds;
    const int32_t figure =
        crowds ? BakeFigure(L, host, *crowds, std::string(args[0].text), args[1].given ? args[1].index : 0) : -1;
    if (figure < 0)
        lua_pushnil(L);
    else
        lua_pushinteger(L, static_cast<lua_Integer>(figure) + 1);
    return 1;
}

// Describes one baked figure as a table, or gives nil when the number names no figure or there is
// no crowd system.
int CrowdsFigure(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const Crowds* crowds = host.context->crowds;
    const CrowdFigure* f = crowds ? crowds->FigureAt(Group(args[0])) : nullptr;
    if (!f) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 5);
    SetIntegerField(L, "triangles", f->triangles);
    SetIntegerField(L, "vertices", f->vertices);
    SetNumberField(L, "height", f->height);
    SetIntegerField(L, "tints", static_cast<lua_Integer>(f->variants.size()));
    // The clip list is built on top of the result table. Inside the loop -2 is this list, with one
    // clip's table above it; after the loop -2 is the result. Each set pops what it stores, which
    // leaves the result on top for the return.
    lua_createtable(L, static_cast<int>(f->clips.size()), 0);
    lua_Integer n = 0;
    for (const CrowdClip& clip : f->clips) {
        lua_createtable(L, 0, 3);
        SetStringField(L, "name", clip.name);
        SetIntegerField(L, "frames", static_cast<lua_Integer>(clip.frames.size()));
        SetNumberField(L, "duration", clip.duration);
        lua_rawseti(L, -2, ++n);
    }
    lua_setfield(L, -2, "clips");
    return 1;
}

int CrowdsSpawn(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) { return SpawnGroup(L, host, args, false); }

int CrowdsHerd(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) { return SpawnGroup(L, host, args, true); }

int CrowdsRemove(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    if (Crowds* crowds = host.context->crowds) crowds->Remove(*host.scene(), Group(args[0]));
    // Runs even without a crowd system, so the hold that SpawnGroup took is given up whether or
    // not there was a group to remove.
    ReleaseCrowdGroup(L, Group(args[0]));
    return 0;
}

// As CrowdsRemove, for all groups at once: the holdings are released even when there is no crowd
// system to clear.
int CrowdsClear(lua_State* L, ScriptSystem::Impl& host, const CallArgs&) {
    if (Crowds* crowds = host.context->crowds) crowds->Clear(*host.scene());
    ReleaseCrowdGroups(L);
    return 0;
}

int CrowdsGoal(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    Crowds* crowds = host.context->crowds;
    // A target with an infinite or NaN component is ignored without an error, and the group keeps
    // the goal it had.
    if (crowds && IsFiniteVector(args[1].vector)) crowds->SetGoal(Group(args[0]), ZUpToYUp(args[1].vector));
    return 0;
}

int CrowdsFormation(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    Crowds* crowds = host.context->crowds;
    // Leaving the spacing out doesn't keep the group's earlier one: the call then sets 1.5. A
    // spacing that isn't finite is treated the same way.
    const float spacing = args[2].given && std::isfinite(args[2].number) ? args[2].number : 1.5f;
    if (crowds) crowds->SetFormation(Group(args[0]), FormationOf(args[1].text), spacing);
    return 0;
}

int CrowdsStampede(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    Crowds* crowds = host.context->crowds;
    // A duration that is missing or not finite becomes 6 seconds.
    const float seconds = args[1].given && std::isfinite(args[1].number) ? args[1].number : 6.0f;
    if (crowds) crowds->Stampede(Group(args[0]), seconds);
    return 0;
}

int CrowdsThreat(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    Crowds* crowds = host.context->crowds;
    if (!crowds || !IsFiniteVector(args[0].vector)) return 0;
    glm::vec3 velocity(0.0f);
    float strength = 1.0f, radius = 0.0f;
    if (args[1].given) {
        const int options = args[1].index;
        // ReadPointOption already converts to engine axes, so the velocity goes on as it is, while
        // the position is converted at the call. Converting the velocity again there would turn it
        // twice.
        ReadPointOption(L, options, "velocity", velocity);
        ReadFiniteNumberOption(L, options, "strength", strength);
        ReadFiniteNumberOption(L, options, "radius", radius);
    }
    crowds->AddThreat(ZUpToYUp(args[0].vector), velocity, radius, strength);
    return 0;
}

// The settings live in the game context, not in the crowd system, so they are stored even when
// there are no crowds.
int CrowdsPlayersScare(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    GameContext& context = *host.context;
    context.players_scare = args[0].boolean;
    if (args[1].given) {
        // An options table replaces both values: {radius = 5} also puts the strength back to 1.
        // Without a table the radius and strength set earlier stay.
        float radius = 0.0f, strength = 1.0f;
        ReadFiniteNumberOption(L, args[1].index, "radius", radius);
        ReadFiniteNumberOption(L, args[1].index, "strength", strength);
        context.scare_radius = radius;
        context.scare_strength = strength;
    }
    return 0;
}

// Counts a group's agents in a box given by its centre and half sizes. A missing crowd system or a
// vector that isn't finite gives 0, not nil.
int CrowdsCountIn(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const Crowds* crowds = host.context->crowds;
    const glm::vec3 c = args[1].vector, h = args[2].vector;
    int32_t count = 0;
    if (crowds && IsFiniteVector(c) && IsFiniteVector(h)) {
        // Half sizes have no direction, so y and z change places and signs are dropped: (2, -3, 1)
        // becomes (2, 1, 3). Without the abs a negative size would put the lower corner above the
        // upper one.
        const glm::vec3 half(std::abs(h.x), std::abs(h.z), std::abs(h.y));
        const glm::vec3 centre = ZUpToYUp(c);
        count = crowds->CountIn(Group(args[0]), centre - half, centre + half);
    }
    lua_pushinteger(L, count);
    return 1;
}

// Gives a new list of positions in script axes, empty when there is no crowd system. Changing the
// list doesn't move the agents.
int CrowdsAgents(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const Crowds* crowds = host.context->crowds;
    const std::vector<glm::vec3> positions = crowds ? crowds->Agents(Group(args[0])) : std::vector<glm::vec3>{};
    lua_createtable(L, static_cast<int>(positions.size()), 0);
    lua_Integer n = 0;
    for (const glm::vec3& p : positions) {
        PushVec3(L, ToScriptAxes(p));
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

int CrowdsLod(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    Crowds* crowds = host.context->crowds;
    if (!crowds) return 0;
    const int options = args[0].index;
    // The options are read straight into the live settings, so a key that is left out keeps the
    // value from an earlier call.
    ReadFiniteNumberOption(L, options, "full", crowds->full);
    ReadFiniteNumberOption(L, options, "near", crowds->near);
    ReadFiniteNumberOption(L, options, "far", crowds->far);
    ReadIntegerOption(L, options, "full_max", crowds->full_max);
    ReadIntegerOption(L, options, "spawns_per_frame", crowds->spawns_per_frame);
    ReadIntegerOption(L, options, "far_every", crowds->far_every);
    // Only a Lua integer changes the agent limit (2.0 keeps it).
    if (PushOption(L, options, "max_agents") == LUA_TNUMBER && lua_isinteger(L, -1))
        crowds->max_agents = CapCount(host, "crowds.lod: max_agents", Integer32(lua_tointeger(L, -1)), kMostCrowdAgents);
    lua_pop(L, 1);
    return 0;
}

int CrowdsStats(lua_State* L, ScriptSystem::Impl& host, const CallArgs&) {
    const Crowds* crowds = host.context->crowds;
    // Without a crowd system the script gets an empty table, not nil, so it can still index the
    // result.
    if (!crowds) {
        lua_newtable(L);
        return 1;
    }
    const Crowds& c = *crowds;
    lua_createtable(L, 0, 12);
    SetIntegerField(L, "agents", c.agents);
    SetIntegerField(L, "full", c.full_count);
    SetIntegerField(L, "near", c.near_count);
    SetIntegerField(L, "far", c.far_count);
    SetIntegerField(L, "culled", c.culled_count);
    SetIntegerField(L, "queued", c.queued);
    SetIntegerField(L, "spawned", c.spawned);
    SetIntegerField(L, "most_spawned", c.most_spawned);
    SetIntegerField(L, "promoted", c.promoted);
    SetIntegerField(L, "demoted", c.demoted);
    SetNumberField(L, "update_ms", c.update_ms);
    SetIntegerField(L, "groups", crowds->GroupCount());
    return 1;
}

} // namespace api

} // namespace kx
