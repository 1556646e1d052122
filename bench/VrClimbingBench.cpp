// Climbing with the hands against Bullet alone: XrPlay::UpdateVrClimbing with both hands at
// a wall of 500 static boxes (touching it, never armed, so both probe every frame) for 100,000
// frames, against a hand-written loop casting the same ten rays per hand with
// btCollisionWorld::rayTest over the same boxes in a bare Bullet world.
//
// And vr.steering (a car's wheel read from both hands) and vr.fake (a table with both hands)
// through the binding layer against hand-written lua_CFunctions doing the same vector work.
//
//   bench/ratios.py build/bench/bench_VrClimbingBench engine bullet
//   bench/ratios.py build/bench/bench_VrClimbingBench binding peer
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include <btBulletDynamicsCommon.h>
#include <glm/gtc/quaternion.hpp>

#include "LuaLoop.h"
#include "PeerEntity.h"
#include "app/Application.h"
#include "base/Axes.h"
#include "render_data/RenderFlags.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"
#include "scene/components/Vehicles.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"
#include "script/ScriptHost.h"
#include "xr/XrState.h"

namespace {

// One benchmark iteration covers this many frames on both climbing sides. With two hands and ten
// rays each, the bare Bullet side casts 20 rays a frame, or 2,000,000 an iteration.
constexpr int kFrames = 100000;
constexpr int kBoxesAcross = 25, kBoxesUp = 20;   // 500 boxes
constexpr float kBoxHalf = 0.1f;
constexpr float kWallZ = -0.6f;                  // the boxes' centres; their face at -0.5
// About 1/sqrt(2), so a diagonal probe has a length near 1 (0.9998) and reaches as far as the axis
// probes.
constexpr float kDiagonal = 0.707f;
const glm::vec3 kProbes[10] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1},
                               {kDiagonal, 0, kDiagonal}, {kDiagonal, 0, -kDiagonal}, {-kDiagonal, 0, kDiagonal},
                               {-kDiagonal, 0, -kDiagonal}};
// Both hands are 0.15 in front of the boxes' face at -0.5. A 0.2 ray straight along -z crosses
// that plane at fraction 0.75, while the diagonals towards the wall stop near z = -0.491, short of
// it.
const glm::vec3 kHands[2] = {{-0.3f, 1.2f, -0.35f}, {0.3f, 1.3f, -0.35f}};

// Columns are centred on x = 0 and rows stand on y = 0: x runs from -2.4 (i = 0) to 2.4 (i = 24),
// y from 0.1 (j = 0) to 3.9 (j = 19). Spacing equals the box width, so neighbours touch. Both
// worlds take their positions from here, which keeps the geometry the same.
glm::vec3 BoxCentre(int i, int j) {
    return {(float(i) - 0.5f * kBoxesAcross + 0.5f) * 2.0f * kBoxHalf, (float(j) + 0.5f) * 2.0f * kBoxHalf, kWallZ};
}

// Writes an unrotated pose: the orientation is stored x, y, z, w, so the last element is the 1 of
// the identity quaternion.
void SetPose(kx::Xr::Pose& pose, const glm::vec3& p) {
    pose.position[0] = p.x, pose.position[1] = p.y, pose.position[2] = p.z;
    pose.orientation[0] = pose.orientation[1] = pose.orientation[2] = 0.0f;
    pose.orientation[3] = 1.0f;
    pose.valid = true;
}

// The application with its session running, the player standing at the origin before the wall,
// both hands at it.
struct ClimbLevel {
    std::unique_ptr<kx::Application> app;

    ClimbLevel() {
        // Cleared before the application and the box meshes are made, so all the setup below runs
        // with the GL renderer marked inactive.
        kx::GlRendererActive = false;
        app = std::make_unique<kx::Application>();
        kx::Scene& scene = app->scene;
        for (int i = 0; i < kBoxesAcross; ++i)
            for (int j = 0; j < kBoxesUp; ++j) {
                kx::Transform t;
                t.position = BoxCentre(i, j);
                const entt::entity e = scene.CreateEntity("Brick", t);
                kx::MeshRenderer renderer;
                // The brick's size is given here, through its mesh; the physics body below sets
                // only its motion type.
                renderer.parts.push_back(kx::MeshPart{kx::MakeBoxMesh(glm::vec3(kBoxHalf), 1.0f), nullptr});
                scene.registry.emplace<kx::MeshRenderer>(e, std::move(renderer));
                kx::PhysicsBody body;
                body.motion = kx::BodyMotion::Static;
                scene.registry.emplace<kx::PhysicsBody>(e, body);
            }
        scene.environment.player = true;
        app->context.player_entity = scene.CreateEntity("Player", kx::Transform{});
        // The order matters from here: all entities exist first, then their world transforms are
        // brought up to date, then the physics level is built from the scene, and the player is
        // created in that level last.
        scene.UpdateWorldTransforms();
        app->physics.BuildLevel(scene);
        app->physics.CreatePlayer(glm::vec3(0.0f, 0.0f, 0.0f), app->context.player_entity);
        app->context.player_options.climb = true;
        // The play space is turned by -(90 + turn_angle) degrees, so -90 leaves it unrotated and
        // the hands' -z is the world's -z, towards the wall.
        app->xr_play.vr_state.turn_angle = -90.0f;
        kx::Xr::Impl& s = app->xr.State();
        s.running = true;
        s.session_state = XR_SESSION_STATE_FOCUSED;
        s.room_scale = true;
        SetPose(s.head, {0.0f, 1.7f, 0.0f});
        for (int hand = 0; hand < 2; ++hand) SetPose(s.hands[hand].grip, kHands[hand]);
    }
    // This body runs before the members are destroyed, so the application is torn down with its
    // session already marked as not running.
    ~ClimbLevel() { app->xr.State().running = false; }
};

void BM_Climbing_engine(benchmark::State& state) {
    ClimbLevel level;
    kx::Application& app = *level.app;
    for (auto _ : state) {
        for (int i = 0; i < kFrames; ++i) {
            // A fresh request each frame keeps one frame's movement from carrying into the next.
            kx::MoveIntent request;
            app.xr_play.UpdateVrClimbing(1.0f / 90.0f, request);
            benchmark::DoNotOptimize(request);
        }
    }
    // Checks the state the last frame left: a hand that lost the wall, or a first hand that took
    // hold, would mean the time wasn't spent on the probing this row is meant to measure.
    if (app.xr_play.vr_climb.hands[0].holding || !app.xr_play.vr_climb.hands[0].touching || !app.xr_play.vr_climb.hands[1].touching)
        state.SkipWithError("the hands don't probe the wall");
    state.SetItemsProcessed(state.iterations() * kFrames);
}

// The same boxes in a bare Bullet world, and the same rays from the same hands.
void BM_Climbing_bullet(benchmark::State& state) {
    // The world keeps pointers to these objects and doesn't own them. Locals are destroyed in
    // reverse order, so declaring them first makes them outlive the world.
    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher(&configuration);
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world(&dispatcher, &broadphase, &solver, &configuration);
    // One shape serves all 500 bodies and must outlive them.
    btBoxShape shape(btVector3(kBoxHalf, kBoxHalf, kBoxHalf));
    std::vector<std::unique_ptr<btRigidBody>> bodies;
    for (int i = 0; i < kBoxesAcross; ++i)
        for (int j = 0; j < kBoxesUp; ++j) {
            const glm::vec3 c = BoxCentre(i, j);
            // Mass 0 makes the body static in Bullet, and without a motion state its place comes
            // from m_startWorldTransform.
            btRigidBody::btRigidBodyConstructionInfo info(0.0f, nullptr, &shape);
            info.m_startWorldTransform.setIdentity();
            info.m_startWorldTransform.setOrigin(btVector3(c.x, c.y, c.z));
            bodies.push_back(std::make_unique<btRigidBody>(info));
            world.addRigidBody(bodies.back().get());
        }
    // The simulation is never stepped here, so the bounds the rays are tested against are
    // refreshed once, before timing.
    world.updateAabbs();
    int hits = 0;
    for (auto _ : state) {
        for (int i = 0; i < kFrames; ++i)
            for (const glm::vec3& hand : kHands) {
                // Hit fractions lie between 0 and 1, so this start value means no ray has hit yet.
                float nearest = 1e9f;
                for (const glm::vec3& d : kProbes) {
                    const btVector3 from(hand.x, hand.y, hand.z);
                    const btVector3 to = from + 0.2f * btVector3(d.x, d.y, d.z);
                    // The callback keeps the closest hit it has seen, so each ray needs a new one;
                    // a reused one would carry over the previous ray's fraction.
                    btCollisionWorld::ClosestRayResultCallback result(from, to);
                    world.rayTest(from, to, result);
                    if (result.hasHit() && result.m_closestHitFraction < nearest) nearest = result.m_closestHitFraction;
                }
                // Adds at most 1 per hand and frame, however many of the ten rays hit.
                hits += nearest < 1.0f;
            }
        benchmark::DoNotOptimize(hits);
    }
    // The bodies vector is declared after the world and so is freed first; taking the bodies out
    // here keeps the world from holding dangling pointers.
    for (auto& body : bodies) world.removeRigidBody(body.get());
    if (hits == 0) state.SkipWithError("no hits");
    state.SetItemsProcessed(state.iterations() * kFrames);
}

BENCHMARK(BM_Climbing_engine)->Name("Climbing/engine")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Climbing_bullet)->Name("Climbing/bullet")->Unit(benchmark::kMillisecond);

// ---- vr.steering and vr.fake

constexpr int kCallsPerRun = 1000;
constexpr const char* kPeerEntity = "PeerVehicle";
// A plain lua_CFunction gets only the Lua state, so the peers reach the host through this global.
// ScriptLevel sets it after starting the scripts and clears it on destruction, so only one level
// may exist at a time.
kx::ScriptSystem::Impl* gHost = nullptr;

// The wheel's angle as vr.steering reads a car without a steering part.
int PeerSteering(lua_State* L) {
    const entt::entity e = bench::PeerCheck(L, 1, kPeerEntity);
    const kx::GameContext& c = *gHost->context;
    // Null for a dead entity or one without a world transform; both then return two nils, as they
    // do when VR or either hand is inactive.
    const kx::WorldTransform* world =
        gHost->EntityAlive(e) ? gHost->scene()->registry.try_get<kx::WorldTransform>(e) : nullptr;
    if (!c.vr_active || !c.vr_hands[0].active || !c.vr_hands[1].active || !world) {
        lua_pushnil(L);
        lua_pushnil(L);
        return 2;
    }
    const glm::mat3 R = glm::mat3_cast(glm::quat_cast(glm::mat3(world->world)));
    const glm::vec3 f = R * glm::vec3(0.0f, 0.0f, -1.0f);
    // A horizontal right vector, so the car's roll doesn't tilt the reference. Facing (0, 0, -1)
    // gives right (1, 0, 0) and up (0, 1, 0).
    const glm::vec3 right = glm::normalize(glm::vec3(-f.z, 0.0f, f.x));
    const glm::vec3 up = glm::cross(right, f);
    const glm::vec3 d = c.vr_hands[1].position - c.vr_hands[0].position;
    // A higher right hand gives a negative angle. The level's hands differ by (0.36, 0.05, 0), and
    // atan2(0.05, 0.36) is about 7.9 degrees, so the result is -7.9.
    const float angle = -std::atan2(glm::dot(d, up), glm::dot(d, right)) * 57.29578f;
    const kx::Vehicle* v = gHost->scene()->registry.try_get<kx::Vehicle>(e);
    float range = v ? v->steer * 4.0f : 90.0f;
    // Only a real number above 0 replaces the range; numeric strings, zero and negative values
    // keep the default.
    if (lua_type(L, 2) == LUA_TNUMBER && lua_tonumber(L, 2) > 0.0) range = float(lua_tonumber(L, 2));
    // The range is at least 5 degrees, which rules out a division by zero: a range of 2 counts as
    // 5, so 3 degrees gives 0.6. The second result stays in degrees, unclamped.
    lua_pushnumber(L, std::clamp(angle / std::max(5.0f, range), -1.0f, 1.0f));
    lua_pushnumber(L, angle);
    return 2;
}

// Expects the hand's table on top of the Lua stack and leaves it there, since each field read is
// popped again before the next lookup at -1.
void PeerHand(lua_State* L, kx::GameContext::FakeVrHand& hand) {
    if (lua_getfield(L, -1, "at") == LUA_TUSERDATA) {
        hand.has_at = true;
        // Another userdata type raises a Lua error here. Scripts use Z up and the engine Y up,
        // hence the conversion.
        hand.at = kx::ZUpToYUp(*static_cast<const glm::vec3*>(luaL_checkudata(L, -1, kx::kVec3Type)));
    }
    lua_pop(L, 1);
    hand.trigger = hand.grip = 0.0f;
    if (lua_getfield(L, -1, "trigger") == LUA_TNUMBER) hand.trigger = float(lua_tonumber(L, -1));
    lua_pop(L, 1);
    if (lua_getfield(L, -1, "grip") == LUA_TNUMBER) hand.grip = float(lua_tonumber(L, -1));
    lua_pop(L, 1);
}

int PeerFake(lua_State* L) {
    kx::GameContext::FakeVrInput& fake = gHost->context->vr_fake;
    // Every call starts from the defaults, so nothing remains of an earlier table, and a call
    // without a table switches the fake input off.
    fake = kx::GameContext::FakeVrInput{};
    if (!lua_istable(L, 1)) return 0;
    fake.active = true;
    if (lua_getfield(L, 1, "wheel") == LUA_TNUMBER) fake.wheel = float(lua_tonumber(L, -1));
    lua_pop(L, 1);
    const char* names[2] = {"left", "right"};
    for (int hand = 0; hand < 2; ++hand) {
        const int type = lua_getfield(L, 1, names[hand]);
        // Only an explicit false deactivates a hand; true or a missing field leaves it at its
        // defaults.
        if (type == LUA_TBOOLEAN && !lua_toboolean(L, -1)) fake.hands[hand].active = false;
        else if (type == LUA_TTABLE) PeerHand(L, fake.hands[hand]);
        lua_pop(L, 1);
    }
    return 0;
}

void RegisterPeer(lua_State* L) {
    // The metatable stays in the Lua registry under its name after the pop. This must run before a
    // peer entity is pushed.
    luaL_newmetatable(L, kPeerEntity);
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushcfunction(L, &PeerSteering);
    lua_setfield(L, -2, "steering");
    lua_pushcfunction(L, &PeerFake);
    lua_setfield(L, -2, "fake");
    lua_setglobal(L, "peer_vr");
}

// A car before the player with both hands on its wheel, turned a little.
struct ScriptLevel {
    // The context points at the scene and camera, and the scripts are started with the context, so
    // the scripts are declared last and destroyed first.
    kx::Scene scene;
    kx::Camera camera;
    kx::GameContext context;
    kx::ScriptSystem scripts;
    entt::entity car = entt::null;

    ScriptLevel() {
        context.scene = &scene;
        context.camera = &camera;
        car = scene.CreateEntity("Car");
        scene.registry.emplace<kx::Vehicle>(car);
        // PeerSteering returns nils for a car without a world transform, so this has to come
        // before any timing.
        scene.UpdateWorldTransforms();
        scripts.Start(context);
        gHost = scripts.impl();
        lua_State* L = gHost->L();
        RegisterPeer(L);
        // The same car gets two globals, one as the engine's own script object and one as the
        // peer's userdata, because each side checks for its own type.
        kx::ScriptSystem::Impl::EntityObject(L, car);
        lua_setglobal(L, "car");
        bench::PushPeerEntity(L, car, kPeerEntity);
        lua_setglobal(L, "peer_car");
        context.vr_active = true;
        context.vr_hands[0].active = context.vr_hands[1].active = true;
        context.vr_hands[0].position = glm::vec3(-0.18f, 1.0f, -0.5f);
        context.vr_hands[1].position = glm::vec3(0.18f, 1.05f, -0.5f);
    }
    ~ScriptLevel() { gHost = nullptr; }
};

void TimeVr(benchmark::State& state, const char* body) {
    ScriptLevel level;
    lua_State* L = level.scripts.impl()->L();
    const int loop = bench::CompileLuaLoop(state, L, "local car, peer_car, at = car, peer_car, vec3(0.2, 0.5, 1.1)",
                                           body, kCallsPerRun);
    // No loop function was made, so there is nothing to time.
    if (loop == LUA_NOREF) return;
    bench::TimeLuaLoop(state, L, loop, kCallsPerRun);
}

void BM_Steering_binding(benchmark::State& state) { TimeVr(state, "local s, a = vr.steering(car)"); }
void BM_Steering_peer(benchmark::State& state) { TimeVr(state, "local s, a = peer_vr.steering(peer_car)"); }
void BM_Fake_binding(benchmark::State& state) {
    // The table is built anew in each call on both sides, so its cost is shared and the rows
    // differ only in how it is read.
    TimeVr(state, "vr.fake({wheel = 10, left = false, right = {at = at, trigger = 0.7}})");
}
void BM_Fake_peer(benchmark::State& state) {
    TimeVr(state, "peer_vr.fake({wheel = 10, left = false, right = {at = at, trigger = 0.7}})");
}

BENCHMARK(BM_Steering_binding)->Name("Steering/binding");
BENCHMARK(BM_Steering_peer)->Name("Steering/peer");
BENCHMARK(BM_Fake_binding)->Name("Fake/binding");
BENCHMARK(BM_Fake_peer)->Name("Fake/peer");

} // namespace
