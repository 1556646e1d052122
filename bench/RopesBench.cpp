// Joints, ropes, pushes and bounds through the binding layer against what one writes by hand:
// `e:push(v)` and a read of `e.joint` against hand-written lua_CFunctions doing the same
// AddImpulse or building the same table; the rope drawer with 100 script ropes over 600 frames
// against a hand loop setting the same segment transforms; and `bounds` of a 20,000-vertex
// skinned mesh against a plain glm skinning loop over the same data.
//
//   bench/ratios.py build/bench/bench_RopesBench binding peer
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "physics/Joints.h"
#include "physics/PhysicsWorld.h"
#include "physics/Ragdolls.h"
#include "physics/RopeLine.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Camera.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"
#include "scene/Scene.h"
#include "LuaLoop.h"
#include "SameWork.h"
#include "PeerEntity.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"
#include "script/ScriptHost.h"
#include "script/ScriptSystem.h"

namespace {

// Calls to the measured expression in one timed iteration of the push and joint loops.
constexpr int kCallsPerRun = 1000;
constexpr int kRopes = 100;
constexpr int kFrames = 600;
constexpr int kSkinVertices = 20000;
// The name the peer's metatable is registered under; creating, pushing and checking a peer entity
// must all use it.
constexpr const char* kPeerEntity = "PeerEntity";

// The peer's C functions reach the engine through this pointer. Level's constructor sets it and
// the destructor clears it, so only one Level may be alive at a time.
kx::ScriptSystem::Impl* gHost = nullptr;

// The shortest turn of +Y onto a unit direction.
glm::quat TurnUpOnto(const glm::vec3& d) {
    // Near -Y both 1 + d.y and the cross product approach zero and leave nothing to normalise, so
    // a half turn about X stands in.
    if (d.y < -0.9999f) return glm::angleAxis(3.14159265f, glm::vec3(1, 0, 0));
    const glm::vec3 axis = glm::cross(glm::vec3(0, 1, 0), d);
    // One plus the dot product with the cross product beside it is twice the half-angle
    // quaternion, scaled. For d = (1, 0, 0) it is (1, 0, 0, -1) before normalising: a quarter turn
    // about -Z that takes +Y to +X.
    return glm::normalize(glm::quat(1.0f + d.y, axis.x, axis.y, axis.z));
}

entt::entity PeerCheck(lua_State* L, int index) { return bench::PeerCheck(L, index, kPeerEntity); }

int PeerPush(lua_State* L) {
    const entt::entity self = PeerCheck(L, 1);
    // luaL_checkudata raises a Lua error for any other type, so the pointer is good to read once
    // it returns.
    const glm::vec3 v = *static_cast<const glm::vec3*>(luaL_checkudata(L, 2, kx::kVec3Type));
    // A dead entity or a vector that isn't finite makes the push do nothing, without an error.
    if (!gHost->EntityAlive(self) || !kx::IsFiniteVector(v)) return 0;
    const glm::vec3 impulse = kx::ZUpToYUp(v);
    // The ragdolls are asked first. When they take the impulse the physics world must not get it
    // as well, or the push would count twice.
    if (gHost->context->ragdolls->AddImpulse(self, impulse, std::nullopt)) return 0;
    gHost->context->physics->AddImpulse(self, impulse);
    return 0;
}

void PushPeerEntity(lua_State* L, entt::entity e) { bench::PushPeerEntity(L, e, kPeerEntity); }

// The metatable's __index: it runs on each field read, so `pe:push(v)` pays for this lookup and
// then for the call. Keys other than push and joint read as nil.
int PeerIndex(lua_State* L) {
    const entt::entity self = PeerCheck(L, 1);
    const char* key = luaL_checkstring(L, 2);
    if (std::strcmp(key, "push") == 0) {
        lua_pushcfunction(L, &PeerPush);
        return 1;
    }
    if (std::strcmp(key, "joint") != 0) return 0;
    // The entity must be alive before the registry is asked about it; a dead one, or one without a
    // joint, reads as nil.
    const kx::Joint* joint = gHost->EntityAlive(self) ? gHost->scene()->registry.try_get<kx::Joint>(self) : nullptr;
    if (!joint) return 0;
    const kx::Scene& scene = *gHost->scene();
    // Room for the nine named fields set below, so the table needn't grow while it is filled.
    lua_createtable(L, 0, 9);
    lua_pushstring(L, kx::JointKindName(joint->kind));
    lua_setfield(L, -2, "type");
    const entt::entity a = kx::Joints::ResolveEnd(scene, joint->body_a, joint->a);
    const entt::entity b = kx::Joints::ResolveEnd(scene, joint->body_b, joint->b);
    // An end that resolves to no entity leaves its field unset, so a script sees nil there. The
    // comma keeps both the push and the setfield under the if.
    if (a != entt::null) kx::ScriptSystem::Impl::EntityObject(L, a), lua_setfield(L, -2, "a");
    if (b != entt::null) kx::ScriptSystem::Impl::EntityObject(L, b), lua_setfield(L, -2, "b");
    lua_pushboolean(L, joint->made), lua_setfield(L, -2, "built");
    lua_pushboolean(L, joint->broken), lua_setfield(L, -2, "broken");
    lua_pushboolean(L, joint->enabled), lua_setfield(L, -2, "enabled");
    lua_pushnumber(L, joint->impulse), lua_setfield(L, -2, "impulse");
    lua_pushnumber(L, joint->break_force), lua_setfield(L, -2, "break_impulse");
    lua_pushnumber(L, joint->motor), lua_setfield(L, -2, "motor");
    return 1;
}

// A weightless world: a beam, a crate, `ropes` lamps hung from the beam by script ropes, and a
// skinned mesh of 20,000 vertices over four joints.
struct Level {
    // Members are destroyed in reverse order: the scripts go first, then the context, ragdolls and
    // physics, and last the camera and scene they were pointed at.
    kx::Scene scene;
    kx::Camera camera;
    kx::PhysicsWorld physics;
    kx::Ragdolls ragdolls;
    kx::GameContext context;
    kx::ScriptSystem scripts;
    entt::entity crate = entt::null, skinned = entt::null;

    entt::entity Box(const char* name, glm::vec3 position, kx::BodyMotion motion) {
        kx::Transform t;
        t.position = position;
        const entt::entity e = scene.CreateEntity(name, t);
        kx::MeshRenderer mesh;
        mesh.parts.push_back(kx::MeshPart{kx::MakeBoxMesh(glm::vec3(0.1f), 1.0f), nullptr});
        scene.registry.emplace<kx::MeshRenderer>(e, std::move(mesh));
        kx::PhysicsBody body;
        body.motion = motion;
        body.shape = kx::BodyShape::Box;
        scene.registry.emplace<kx::PhysicsBody>(e, body);
        return e;
    }

    // The order matters: all bodies and the skinned mesh go into the scene before BuildLevel reads
    // it, the context gets its physics and ragdoll pointers before the scripts start, and gHost
    // exists only after that. `ropes` must be at least 1, or the script below never sets `last`.
    explicit Level(int ropes) {
        kx::GlRendererActive = false;
        context.scene = &scene;
        context.camera = &camera;
        scene.environment.gravity = glm::vec3(0.0f);
        Box("Beam", {0, 5, 0}, kx::BodyMotion::Static);
        crate = Box("Crate", {0, 0.5f, 3}, kx::BodyMotion::Dynamic);
        // Lamps stand 0.05 apart at height 3, two below the beam. The first is 2 from the beam's
        // centre and the hundredth, at x = 4.95, about 5.3, so a rope of length 2.5 can hang slack
        // at one and not at the other.
        for (int i = 0; i < ropes; ++i) Box("Lamp", {0.05f * static_cast<float>(i), 3, 0}, kx::BodyMotion::Dynamic);
        MakeSkinned();
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
        ragdolls.Attach(physics);
        context.physics = &physics;
        context.ragdolls = &ragdolls;
        scripts.Start(context);
        gHost = scripts.impl();
        lua_State* L = gHost->L();
        // Leaves the new metatable on the stack for the setfield; the pop afterwards restores the
        // stack.
        luaL_newmetatable(L, kPeerEntity);
        lua_pushcfunction(L, &PeerIndex);
        lua_setfield(L, -2, "__index");
        lua_pop(L, 1);
        // `e` and `pe` are the same crate, once as the binding's object and once as the peer's.
        kx::ScriptSystem::Impl::EntityObject(L, crate);
        lua_setglobal(L, "e");
        PushPeerEntity(L, crate);
        lua_setglobal(L, "pe");
        kx::ScriptSystem::Impl::EntityObject(L, skinned);
        lua_setglobal(L, "skinned");
        // `last` has no `local`, so it outlives the chunk as a global and ends as the rope of the
        // final lamp.
        const std::string hang = "local beam = find('Beam') for _, lamp in ipairs(find_all('Lamp')) do "
                                 "last = rope{a = lamp, b = beam, length = 2.5} end";
        if (luaL_dostring(L, hang.c_str()) != LUA_OK) throw std::runtime_error(lua_tostring(L, -1));
        // Takes the entity out of `last` and wraps it again as `pj`, so both halves read the same
        // joint.
        lua_getglobal(L, "last");
        entt::entity joint = entt::null;
        kx::ScriptSystem::Impl::ToEntity(L, -1, joint);
        lua_pop(L, 1);
        PushPeerEntity(L, joint);
        lua_setglobal(L, "pj");
    }
    ~Level() { gHost = nullptr; }

    // Makes a chain of four bones and binds a mesh to them; Level's constructor calls it before
    // the world transforms are updated.
    void MakeSkinned() {
        std::vector<entt::entity> joints;
        entt::entity parent = entt::null;
        for (int j = 0; j < 4; ++j) {
            kx::Transform t;
            t.position = glm::vec3(0.0f, 0.5f, 0.0f);
            // Each bone adds 0.2 radians to its parent's turn, so the fourth is turned by 0.8 in
            // all.
            t.rotation = glm::angleAxis(0.2f, glm::vec3(0, 0, 1));
            const entt::entity e = scene.CreateEntity("Bone", t);
            if (parent != entt::null) scene.registry.emplace<kx::Parent>(e, kx::Parent{parent});
            joints.push_back(e);
            parent = e;
        }
        std::vector<kx::Vertex> vertices(kSkinVertices);
        for (int i = 0; i < kSkinVertices; ++i) {
            const float f = static_cast<float>(i) / kSkinVertices;
            // The vertices wind up a tube of radius 0.2 from y = 0 to just under 2.
            vertices[i].position = glm::vec3(std::sin(f * 40.0f) * 0.2f, f * 2.0f, std::cos(f * 40.0f) * 0.2f);
            const int j = i % 4;
            // Each vertex follows two neighbouring bones, 0.75 and 0.25, with the index wrapping:
            // vertex 3 uses bones 3 and 0. The other two slots have zero weight.
            vertices[i].joints = glm::vec4(static_cast<float>(j), static_cast<float>((j + 1) % 4), 0, 0);
            vertices[i].weights = glm::vec4(0.75f, 0.25f, 0, 0);
        }
        std::vector<uint32_t> indices;
        // Makes 6,666 triangles. The last two vertices belong to none, yet they are still in the
        // vertex array that the peer's loop walks.
        for (uint32_t i = 0; i + 2 < kSkinVertices; i += 3) indices.insert(indices.end(), {i, i + 1, i + 2});
        skinned = scene.CreateEntity("Skinned");
        kx::MeshRenderer mesh;
        mesh.parts.push_back(kx::MeshPart{std::make_shared<kx::Mesh>(vertices, indices), nullptr});
        scene.registry.emplace<kx::MeshRenderer>(skinned, std::move(mesh));
        kx::Skin skin;
        skin.joints = joints;
        // With identity inverse binds, a bone's world matrix is its skinning matrix.
        skin.inverse_bind.assign(4, glm::mat4(1.0f));
        scene.registry.emplace<kx::Skin>(skinned, skin);
    }
};

// A Lua expression over the table `t` that the loop body leaves. Booleans go through tostring
// because `..` rejects them, and the ends are compared only by whether they are there.
constexpr const char* kJointText =
    "t.type .. ' ' .. tostring(t.built) .. ' ' .. tostring(t.broken) .. ' ' .. tostring(t.enabled) .. ' ' .. "
    "t.impulse .. ' ' .. t.break_impulse .. ' ' .. t.motor .. ' ' .. tostring(t.a ~= nil) .. ' ' .. tostring(t.b ~= nil)";
// Used by Lua's string.format and by snprintf alike, so both boxes are rounded to three decimals
// before they are compared as text.
constexpr const char* kBoxFormat = "%.3f %.3f %.3f %.3f %.3f %.3f";

// Times `calls` runs of `body`; then, with the crate at rest again, one more run of it and
// `result` are the pair's check.
void RunLoop(benchmark::State& state, const Level& level, const char* pair, const char* body, int calls, const char* result) {
    lua_State* L = gHost->L();
    // Copies the globals into locals and makes the vector once, so that the loop body pays for
    // neither global lookups nor new vectors.
    const char* prelude = "local e, pe, pj, skinned = e, pe, pj, skinned local v = vec3(0, 0.001, 0) local j = last";
    const int loop = bench::CompileLuaLoop(state, L, prelude, body, calls);
    // Without a compiled loop there is nothing to time or to check.
    if (loop == LUA_NOREF) return;
    bench::TimeLuaLoop(state, L, loop, calls);
    // Pushes add up over the timed iterations, whose number differs between the halves; starting
    // again from rest makes the velocities comparable.
    gHost->context->physics->SetVelocity(level.crate, glm::vec3(0.0f));
    bench::SameWork(state, pair, bench::LuaResult(L, prelude, body, result));
}

void BM_Push_Binding(benchmark::State& state) {
    Level level(1);
    RunLoop(state, level, "Push", "e:push(v)", kCallsPerRun, "e.velocity");
}
void BM_Push_Peer(benchmark::State& state) {
    Level level(1);
    // The result is still read through `e`, since the peer's object answers only to push and
    // joint.
    RunLoop(state, level, "Push", "pe:push(v)", kCallsPerRun, "e.velocity");
}
void BM_JointRead_Binding(benchmark::State& state) {
    Level level(1);
    // Each read of the field makes a new table, so this measures building it, not looking it up.
    RunLoop(state, level, "JointRead", "local t = j.joint", kCallsPerRun, kJointText);
}
void BM_JointRead_Peer(benchmark::State& state) {
    Level level(1);
    RunLoop(state, level, "JointRead", "local t = pj.joint", kCallsPerRun, kJointText);
}

// Where the drawn ropes' segments stand after the frames, for the drawer pair's check.
double SegmentSum(const kx::Scene& scene) {
    double sum = 0.0;
    for (const auto& [key, drawn] : gHost->drawn_ropes)
        for (entt::entity s : drawn.segments) {
            const kx::Transform& t = scene.registry.get<kx::Transform>(s);
            // The peer's loop writes a segment's length to scale.y and its turn to rotation, so
            // the sum covers place, length and direction, though not the width.
            sum += t.position.x + t.position.y + t.position.z + t.scale.y + t.rotation.w;
        }
    return sum;
}

// 600 frames of the drawer over 100 ropes.
void BM_RopeDrawer_Binding(benchmark::State& state) {
    Level level(kRopes);
    // One iteration is 600 frames of 100 ropes, or 60,000 rope updates.
    for (auto _ : state)
        for (int f = 0; f < kFrames; ++f) gHost->RunFrameHooks();
    bench::SameWork(state, "RopeDrawer", SegmentSum(level.scene), 1e-5);
}

// The same segment transforms set by a hand loop over the lines the drawer made.
void BM_RopeDrawer_Peer(benchmark::State& state) {
    Level level(kRopes);
    // One frame of the drawer must come first: it makes the segments, and without them the `at`
    // lookup below would throw.
    gHost->RunFrameHooks();
    kx::Scene& scene = level.scene;
    // What the loop needs of a rope, gathered beforehand so that no key is built and no map
    // searched while timing.
    struct Hand {
        entt::entity a, b;
        float length;
        std::vector<entt::entity> segments;
    };
    std::vector<Hand> ropes;
    for (const kx::RopeRecord& r : gHost->ropes) {
        const std::string key = "rope:" + std::to_string(static_cast<uint32_t>(r.joint));
        ropes.push_back({r.a, r.b, scene.registry.get<kx::Joint>(r.joint).lin_max, gHost->drawn_ropes.at(key).segments});
    }
    const float width = 0.03f;
    for (auto _ : state)
        for (int f = 0; f < kFrames; ++f)
            for (Hand& h : ropes) {
                // Column 3 of a world matrix is the entity's position.
                const glm::vec3 from = scene.WorldMatrix(h.a)[3], to = scene.WorldMatrix(h.b)[3];
                const float d = glm::distance(from, to);
                // Half the other side of a right triangle with the rope as its longest side: for
                // length 2.5 and d = 2, 0.5 * sqrt(6.25 - 4) = 0.75. The test keeps the root's
                // argument positive.
                const float sag = d < h.length ? 0.5f * std::sqrt(h.length * h.length - d * d) : 0.0f;
                // A taut rope is one straight segment, a sagging one eight, as the drawer makes them.
                const int count = sag > 0.0f ? 8 : 1;
                // Eight segments need nine points.
                glm::vec3 points[9];
                for (int i = 0; i <= count; ++i) {
                    const float t = static_cast<float>(i) / static_cast<float>(count);
                    points[i] = to + t * (from - to);
                    // A parabola that is zero at both ends and reaches the full sag in the middle.
                    // With a sag of 0.75 the drop is 0.5625 at t = 0.25 and 0.75 at t = 0.5.
                    points[i].y -= 4.0f * sag * t * (1.0f - t);
                }
                for (int i = 0; i < count; ++i) {
                    const glm::vec3 span = points[i] - points[i + 1];
                    const float length = glm::length(span);
                    // The cached list must hold at least `count` segments. It does as long as the
                    // ends stay where they were when the drawer made them, and this loop doesn't
                    // move them.
                    kx::Transform& t = scene.registry.get<kx::Transform>(h.segments[static_cast<size_t>(i)]);
                    // A segment is placed at its far point, turned so that +Y faces the nearer
                    // one, and stretched along y to the distance between them.
                    t.position = points[i + 1];
                    t.rotation = TurnUpOnto(span / length);
                    t.scale = glm::vec3(width, length, width);
                }
            }
    bench::SameWork(state, "RopeDrawer", SegmentSum(scene), 1e-5);
}

void BM_Bounds_Binding(benchmark::State& state) {
    Level level(1);
    const std::string format = std::string("string.format('") + kBoxFormat + "', b.min.x, b.min.y, b.min.z, b.max.x, b.max.y, b.max.z)";
    // One call per iteration is enough, as each covers the whole mesh.
    RunLoop(state, level, "Bounds", "local b = skinned.bounds", 1, format.c_str());
}

// The same skinned positions and box, written with glm.
void BM_Bounds_Peer(benchmark::State& state) {
    Level level(1);
    const kx::Scene& scene = level.scene;
    const kx::Skin& skin = scene.registry.get<kx::Skin>(level.skinned);
    const kx::Mesh& mesh = *scene.registry.get<kx::MeshRenderer>(level.skinned).parts[0].mesh;
    // Keeps the last iteration's box for the check after the loop.
    glm::vec3 box[2]{};
    for (auto _ : state) {
        glm::mat4 m[4];
        // Worked out anew in every iteration, so the bone matrices are part of the measured cost.
        for (int j = 0; j < 4; ++j) m[j] = scene.WorldMatrix(skin.joints[j]) * skin.inverse_bind[j];
        // Starts inside out, so the first vertex replaces both corners.
        glm::vec3 lo(1e30f), hi(-1e30f);
        for (const kx::Vertex& v : mesh.vertices) {
            glm::vec4 sum(0.0f);
            float total = 0.0f;
            for (int k = 0; k < 4; ++k)
                if (v.weights[k] > 0.0f) {
                    // Unused slots are skipped before any matrix product, so a vertex here costs
                    // two products, not four.
                    sum += v.weights[k] * (m[static_cast<int>(v.joints[k])] * glm::vec4(v.position, 1.0f));
                    total += v.weights[k];
                }
            // Dividing by the total makes up for weights that don't add to 1; here they do. Each
            // point is converted before the min and max, so the corners are true extremes in the
            // script's axes, where the binding's box is read.
            const glm::vec3 p = kx::ToScriptAxes(glm::vec3(sum) / total);
            lo = glm::min(lo, p);
            hi = glm::max(hi, p);
        }
        benchmark::DoNotOptimize(lo);
        benchmark::DoNotOptimize(hi);
        box[0] = lo, box[1] = hi;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    char text[128];
    std::snprintf(text, sizeof text, kBoxFormat, box[0].x, box[0].y, box[0].z, box[1].x, box[1].y, box[1].z);
    bench::SameWork(state, "Bounds", text);
}

// The two names of a pair differ only after the slash, in the labels given to bench/ratios.py.
BENCHMARK(BM_Push_Binding)->Name("Push/binding");
BENCHMARK(BM_Push_Peer)->Name("Push/peer");
BENCHMARK(BM_JointRead_Binding)->Name("JointRead/binding");
BENCHMARK(BM_JointRead_Peer)->Name("JointRead/peer");
BENCHMARK(BM_RopeDrawer_Binding)->Name("RopeDrawer/binding")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RopeDrawer_Peer)->Name("RopeDrawer/peer")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bounds_Binding)->Name("Bounds/binding")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bounds_Peer)->Name("Bounds/peer")->Unit(benchmark::kMicrosecond);

} // namespace
