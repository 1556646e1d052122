// destruction.blast and crowds.count_in through the binding layer against hand-written
// lua_CFunctions doing the same conversion and append or call, and crowds.spawn reading an
// options table with every key against a hand-written reader of the same keys (both hand the
// crowd system the settings; it makes no group yet, so the call's cost is the reading).
//
//   bench/ratios.py build/bench/bench_DestructionCallsBench binding peer
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "gameplay/Crowds.h"
#include "physics/Breakables.h"
#include "render_data/RenderFlags.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "LuaLoop.h"
#include "SameWork.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"
#include "script/ScriptHost.h"
#include "script/ScriptSystem.h"

namespace {

// RunLoop gives this one number to both CompileLuaLoop and TimeLuaLoop, so the length of the Lua
// loop and the count the timing uses stay equal. The check afterwards makes a single call on a new
// level.
constexpr int kCallsPerRun = 1000;

// The peers are registered as plain functions with no upvalues, so this pointer is how they reach
// the level. Level's constructor sets it and its destructor clears it, so only one Level may be
// alive at a time.
kx::GameContext* gContext = nullptr;

// ---- the hand-written peers

const glm::vec3& PeerVec3(lua_State* L, int index) {
    // A value of another type raises a Lua error here and doesn't return. The reference points
    // into memory that Lua owns, so the callers copy it at once.
    return *static_cast<const glm::vec3*>(luaL_checkudata(L, index, kx::kVec3Type));
}

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// A key that is absent, not a number or not finite gives the fallback. The type is tested without
// conversion, so the string "5" doesn't count, and the finite test follows the cast, so 1e300
// falls back too because it overflows a float.
float NumberField(lua_State* L, int table, const char* key, float fallback) {
    float value = fallback;
    if (lua_getfield(L, table, key) == LUA_TNUMBER) {
        const float f = static_cast<float>(lua_tonumber(L, -1));
        if (std::isfinite(f)) value = f;
    }
    lua_pop(L, 1);
    return value;
}

int PeerBlast(lua_State* L) {
    const glm::vec3 at = PeerVec3(L, 1);
    const float radius = static_cast<float>(luaL_checknumber(L, 2));
    // A point or radius that isn't finite ends the call quietly: no request is queued and no Lua
    // error is raised.
    if (!Finite(at) || !std::isfinite(radius)) return 0;
    kx::DestructionRequest r;
    r.kind = kx::DestructionRequest::kBlast;
    r.point = kx::ZUpToYUp(at);
    r.radius = radius;
    r.amount = 400.0f;
    r.impulse = 2000.0f;
    // The third argument is optional, and anything but a table leaves the two defaults. The opts
    // table of the prelude has neither key, so the BlastOptions pair times two lookups that miss
    // and still queues 400 and 2000.
    if (lua_istable(L, 3)) {
        r.amount = NumberField(L, 3, "damage", r.amount);
        r.impulse = NumberField(L, 3, "impulse", r.impulse);
    }
    gContext->destruction_requests.push_back(r);
    return 0;
}

int PeerCountIn(lua_State* L) {
    int exact = 0;
    // Lua converts where the value is a whole number, so 3.0 passes as 3, while 3.5 leaves exact
    // at 0 and raises the argument error.
    const lua_Integer group = lua_tointegerx(L, 1, &exact);
    if (!exact) return luaL_argerror(L, 1, "integer expected");
    const glm::vec3 c = PeerVec3(L, 2), h = PeerVec3(L, 3);
    int32_t count = 0;
    if (Finite(c) && Finite(h)) {
        // Scripts have z up and the engine has y up, so y and z trade places. A half size has no
        // direction, so abs drops the signs and keeps the box's minimum below its maximum: the
        // prelude's (-2, 2, 1) becomes (2, 1, 2).
        const glm::vec3 half(std::abs(h.x), std::abs(h.z), std::abs(h.y));
        const glm::vec3 centre = kx::ZUpToYUp(c);
        // Scripts count groups from 1 and the crowd system from 0. With a centre or half size that
        // isn't finite this call is skipped and the script gets 0.
        count = gContext->crowds->CountIn(static_cast<int>(group) - 1, centre - half, centre + half);
    }
    lua_pushinteger(L, count);
    return 1;
}

bool StringField(lua_State* L, int table, const char* key, std::string& out) {
    const bool given = lua_getfield(L, table, key) == LUA_TSTRING;
    // The text is copied before the pop, because Lua guarantees the pointer only while the value
    // is on the stack. When the key holds no string, out keeps what it had.
    if (given) out = lua_tostring(L, -1);
    lua_pop(L, 1);
    return given;
}

bool IntegerField(lua_State* L, int table, const char* key, int32_t& out) {
    lua_getfield(L, table, key);
    int exact = 0;
    // Unlike NumberField, this accepts whatever Lua can turn into a whole number, including the
    // string "7". On failure out is left alone, so the caller's default stands.
    const lua_Integer v = lua_tointegerx(L, -1, &exact);
    if (exact) out = static_cast<int32_t>(v);
    lua_pop(L, 1);
    return exact != 0;
}

void BoolField(lua_State* L, int table, const char* key, bool& out) {
    // Only a real boolean counts; 0, a string or an absent key leaves the default already in out.
    if (lua_getfield(L, table, key) == LUA_TBOOLEAN) out = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
}

bool PointField(lua_State* L, int table, const char* key, glm::vec3& out) {
    lua_getfield(L, table, key);
    // luaL_testudata gives null for another type where luaL_checkudata would raise an error, so an
    // unusable point is treated like an absent one. The vector is read before the pop, while the
    // stack still holds it.
    const auto* v = static_cast<const glm::vec3*>(luaL_testudata(L, -1, kx::kVec3Type));
    const bool given = v && Finite(*v);
    if (given) out = kx::ZUpToYUp(*v);
    lua_pop(L, 1);
    return given;
}

kx::CrowdFormation Formation(const std::string& word) {
    if (word == "line") return kx::CrowdFormation::Line;
    if (word == "wedge") return kx::CrowdFormation::Wedge;
    if (word == "column") return kx::CrowdFormation::Column;
    return kx::CrowdFormation::None;
}

// Reads the options one key at a time over CrowdGroup's own defaults, so an absent key leaves its
// field as built. The behaviour has to be read before the goal, since what a goal means depends on
// it.
int PeerSpawn(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    kx::Crowds& crowds = *gContext->crowds;
    kx::CrowdGroup s;
    int32_t figure = 0;
    IntegerField(L, 1, "figure", figure);
    // A missing figure stays at 0 and is turned away together with zero and negative numbers: the
    // script gets nil and Spawn isn't called.
    if (figure <= 0) {
        lua_pushnil(L);
        return 1;
    }
    s.figure = figure - 1;
    bool full = true;
    BoolField(L, 1, "full", full);
    if (full)
        if (const kx::CrowdFigure* f = crowds.FigureAt(s.figure)) s.model = f->name;
    // The limit is applied only to a count the script gave, and only from above.
    if (IntegerField(L, 1, "count", s.count)) s.count = std::min(s.count, crowds.max_agents);
    // The second spelling is looked up only when the first gives no usable point.
    if (!PointField(L, 1, "centre", s.centre)) PointField(L, 1, "center", s.centre);
    s.radius = NumberField(L, 1, "radius", s.radius);
    std::string word;
    // This is true for any string, even a word that matches no behaviour below, and then a goal no
    // longer selects Goal.
    const bool behaviour_given = StringField(L, 1, "behaviour", word);
    if (word == "stand") s.behaviour = kx::CrowdBehaviour::Stand;
    else if (word == "goal") s.behaviour = kx::CrowdBehaviour::Goal;
    else if (word == "herd") s.behaviour = kx::CrowdBehaviour::Herd;
    else if (word == "wander") s.behaviour = kx::CrowdBehaviour::Wander;
    // A goal steers a herd, or selects Goal when no behaviour was named. The prelude names
    // 'wander' and also gives a goal, so the point is stored and the behaviour stays Wander.
    if (PointField(L, 1, "goal", s.goal)) {
        if (s.behaviour == kx::CrowdBehaviour::Herd) s.herd_goal = true;
        else if (!behaviour_given) s.behaviour = kx::CrowdBehaviour::Goal;
    }
    s.speed = NumberField(L, 1, "speed", s.speed);
    s.run_speed = NumberField(L, 1, "run_speed", s.run_speed);
    StringField(L, 1, "idle", s.idle);
    StringField(L, 1, "walk", s.walk);
    StringField(L, 1, "run", s.run);
    if (lua_getfield(L, 1, "tints") == LUA_TTABLE) {
        const lua_Integer n = luaL_len(L, -1);
        for (lua_Integer k = 1; k <= n; ++k) {
            lua_geti(L, -1, k);
            // Entries that aren't integers are skipped, and the others shift from counting from 1
            // to counting from 0: {1, 2, 3} is stored as 0, 1, 2.
            if (lua_isinteger(L, -1)) s.tints.push_back(static_cast<int32_t>(lua_tointeger(L, -1)) - 1);
            lua_pop(L, 1);
        }
    }
    // lua_getfield pushes a value whatever its type, so this pop stands outside the test to keep
    // the stack level.
    lua_pop(L, 1);
    int32_t seed = 1;
    // The seed is read signed and stored unsigned, so -1 becomes 4294967295. Without the key the
    // group's own seed stays, not the 1 above.
    if (IntegerField(L, 1, "seed", seed)) s.seed = static_cast<uint32_t>(seed);
    word.clear();
    if (StringField(L, 1, "formation", word)) s.formation = Formation(word);
    s.spacing = NumberField(L, 1, "spacing", s.spacing);
    s.flee_radius = NumberField(L, 1, "flee_radius", s.flee_radius);
    s.cohesion = NumberField(L, 1, "cohesion", s.cohesion);
    s.separation = NumberField(L, 1, "separation", s.separation);
    s.alignment = NumberField(L, 1, "alignment", s.alignment);
    s.follow = NumberField(L, 1, "follow", s.follow);
    BoolField(L, 1, "lead", s.lead);
    s.wander_radius = NumberField(L, 1, "wander_radius", s.wander_radius);
    BoolField(L, 1, "shared", s.shared);
    s.body = std::max(0.0f, NumberField(L, 1, "body", s.body));
    const int32_t group = crowds.Spawn(s);
    // A negative result means no group and reaches the script as nil; otherwise the index goes
    // back counted from 1.
    if (group < 0)
        lua_pushnil(L);
    else
        lua_pushinteger(L, group + 1);
    return 1;
}

// ---- the level and the loops

struct Level {
    kx::Scene scene;
    kx::Camera camera;
    kx::Breakables breakables;
    kx::Crowds crowds;
    kx::GameContext context;
    // Declared last, so it is destroyed first, while the scene, crowds and context it was started
    // with still exist.
    kx::ScriptSystem scripts;

    Level() {
        kx::GlRendererActive = false;
        // The context holds the addresses of this object's own members, so a Level must stay where
        // it was built. The pointers are filled in before Start receives the context.
        context.scene = &scene;
        context.camera = &camera;
        context.breakables = &breakables;
        context.crowds = &crowds;
        crowds.figures.emplace_back().name = "people/walker.glb";
        scripts.Start(context);
        gContext = &context;
        lua_State* L = scripts.impl()->L();
        lua_register(L, "peer_blast", &PeerBlast);
        lua_register(L, "peer_count_in", &PeerCountIn);
        lua_register(L, "peer_spawn", &PeerSpawn);
    }
    ~Level() { gContext = nullptr; }
};

// Functions and arguments are made locals up front, so the timed calls skip the global and table
// lookups. Both sides get the same vectors and the same opts table.
constexpr const char* kPrelude =
    "local blast, count_in, spawn = destruction.blast, crowds.count_in, crowds.spawn "
    "local peer_blast, peer_count_in, peer_spawn = peer_blast, peer_count_in, peer_spawn "
    "local at, half = vec3(1, 2, 3), vec3(-2, 2, 1) "
    "local opts = {figure = 1, full = true, count = 30, centre = vec3(1, 2, 0), radius = 8, behaviour = 'wander', "
    "goal = vec3(5, 5, 0), speed = 1.2, run_speed = 5, idle = 'rest', walk = 'stroll', run = 'dash', "
    "tints = {1, 2, 3}, seed = 7, formation = 'wedge', spacing = 2, flee_radius = 10, cohesion = 1.1, "
    "separation = 1.5, alignment = 0.7, follow = 1.3, lead = false, wander_radius = 4, shared = true, body = 0.3}";

// What one call of `body` on a fresh level gives and hands over: its result, the destruction
// requests and the crowd groups it made, every field.
std::string CheckCall(const char* body) {
    Level level;
    lua_State* L = level.scripts.impl()->L();
    // table.pack keeps the number of results, which separates a call that returns nothing, as
    // blast does, from one that returns nil, as a failed spawn does.
    const std::string text =
        bench::LuaResult(L, kPrelude, std::string("local r = table.pack(") + body + ")", "r.n == 0 and 'nothing' or r[1]");
    bench::Digest digest;
    // The list in braces needs a single element type, hence the casts to float around the enum
    // here and the integers and flags below.
    for (const kx::DestructionRequest& r : level.context.destruction_requests)
        for (float v : {float(r.kind), r.point.x, r.point.y, r.point.z, r.amount, r.radius, r.impulse}) digest.Add(v);
    for (const kx::CrowdGroup& g : level.crowds.groups) {
        digest.Add(g.model);
        for (const std::string& clip : {g.idle, g.walk, g.run}) digest.Add(clip);
        for (int32_t tint : g.tints) digest.Add(tint);
        for (float v : {float(g.figure), float(g.count), g.centre.x, g.centre.y, g.centre.z, g.radius, float(g.behaviour),
                        g.goal.x, g.goal.y, g.goal.z, g.speed, g.run_speed, float(g.seed), float(g.formation), g.spacing,
                        g.flee_radius, g.cohesion, g.separation, g.alignment, g.follow, float(g.lead), g.wander_radius,
                        float(g.shared), float(g.herd_goal), g.body, float(g.agents.size())})
            digest.Add(v);
    }
    return text + ", " + std::to_string(level.context.destruction_requests.size()) + " requests, " +
           std::to_string(level.crowds.groups.size()) + " groups, " + digest.Hex();
}

void RunLoop(benchmark::State& state, const char* pair, const char* body) {
    {
        // The inner block destroys the timed level before CheckCall builds its own. Otherwise the
        // two would overlap and share gContext.
        Level level;
        lua_State* L = level.scripts.impl()->L();
        const int loop = bench::CompileLuaLoop(state, L, kPrelude, body, kCallsPerRun);
        // When the loop doesn't compile there is nothing to time, and the comparison is skipped as
        // well.
        if (loop == LUA_NOREF) return;
        // The list is emptied after every run, as the frame does.
        bench::TimeLuaLoop(state, L, loop, kCallsPerRun, [&] { level.context.destruction_requests.clear(); });
    }
    bench::SameWork(state, pair, CheckCall(body));
}

void BM_Blast_Binding(benchmark::State& state) { RunLoop(state, "Blast", "blast(at, 5)"); }
void BM_Blast_Peer(benchmark::State& state) { RunLoop(state, "Blast", "peer_blast(at, 5)"); }
void BM_BlastOptions_Binding(benchmark::State& state) { RunLoop(state, "BlastOptions", "blast(at, 5, opts)"); }
void BM_BlastOptions_Peer(benchmark::State& state) { RunLoop(state, "BlastOptions", "peer_blast(at, 5, opts)"); }
void BM_CountIn_Binding(benchmark::State& state) { RunLoop(state, "CountIn", "count_in(1, at, half)"); }
void BM_CountIn_Peer(benchmark::State& state) { RunLoop(state, "CountIn", "peer_count_in(1, at, half)"); }
void BM_SpawnOptions_Binding(benchmark::State& state) { RunLoop(state, "SpawnOptions", "spawn(opts)"); }
void BM_SpawnOptions_Peer(benchmark::State& state) { RunLoop(state, "SpawnOptions", "peer_spawn(opts)"); }

// Named in pairs for bench/ratios.py: <operation>/binding and <operation>/peer.
BENCHMARK(BM_Blast_Binding)->Name("Blast/binding");
BENCHMARK(BM_Blast_Peer)->Name("Blast/peer");
BENCHMARK(BM_BlastOptions_Binding)->Name("BlastOptions/binding");
BENCHMARK(BM_BlastOptions_Peer)->Name("BlastOptions/peer");
BENCHMARK(BM_CountIn_Binding)->Name("CountIn/binding");
BENCHMARK(BM_CountIn_Peer)->Name("CountIn/peer");
BENCHMARK(BM_SpawnOptions_Binding)->Name("SpawnOptions/binding");
BENCHMARK(BM_SpawnOptions_Peer)->Name("SpawnOptions/peer");

} // namespace
