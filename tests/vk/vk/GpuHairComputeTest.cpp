// GPU compute for hair on a headless device: the holder's start and stop, buffers tracked in the
// allocation map and freed after the frame in flight, the watch that keeps the first failed call,
// and the strand solver's programs against the CPU solver over the same groom: with and without
// the velocity grid, with roots on a moving skin, and over a rigid world of a mesh, a hull, a
// sphere and a box.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <glm/geometric.hpp>
#include <btBulletDynamicsCommon.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "physics/HairGpu.h"
#include "physics/HairSolver.h"
#include "physics/HairWorld.h"
#include "vk/Context.h"
#include "vk/GpuHairCompute.h"

#include "TestEnv.h"

namespace kx::vk::test {
namespace {

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class GpuHair : public ::testing::Test {
protected:
    void SetUp() override {
        env.Set("KX_VK_HEADLESS", "1");
        ForgetComputeFailure();
        testing::internal::CaptureStderr();
        device = context.Init(nullptr, true, nullptr);
        const std::string log = testing::internal::GetCapturedStderr();
        if (!device) GTEST_SKIP() << "no Vulkan device: " << log;
    }
    void TearDown() override {
        compute.Stop();
        ForgetComputeFailure();
        if (device) context.Shutdown();
    }
    size_t Deferred() const { return context.frames[context.frameIndex].deferred.size(); }

    Env env;
    UserDir user;
    Context context;
    bool device = false;
    GpuHairCompute compute;
};

TEST_F(GpuHair, StartsOnceAndFreesItsBuffersAfterTheFrameInFlight) {
    testing::internal::CaptureStderr();
    ASSERT_TRUE(compute.Start(context));
    EXPECT_TRUE(compute.Start(context));   // already running
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(log, "GPU hair: Vulkan compute on the renderer's device (4 shaders embedded)"), 1u) << log;
    ASSERT_TRUE(compute.System() && compute.Queue());
    EXPECT_EQ(GpuHairCompute::LastError(), nullptr);

    GpuCompute& system = *compute.System();
    GpuBuffer shared, readback;
    ASSERT_TRUE(system.CreateBuffer(100, GpuMemory::Shared, shared));
    ASSERT_TRUE(system.CreateBuffer(0, GpuMemory::Readback, readback));   // made at 4 bytes
    EXPECT_EQ(shared.size, 100u);
    EXPECT_NE(ComputeBufferHandle(&shared), 0u);
    EXPECT_EQ(ComputeBufferHandle(nullptr), 0u);
    EXPECT_EQ(ComputeBuffersHeld(&system), 2u);

    // A freed buffer leaves the map at once; the buffer itself goes when the frame retires.
    const size_t before = Deferred();
    system.FreeBuffer(shared);
    EXPECT_EQ(ComputeBuffersHeld(&system), 1u);
    EXPECT_EQ(Deferred(), before + 1);
    EXPECT_FALSE(shared);
    EXPECT_EQ(shared.size, 0u);
    // An unknown buffer is neither mapped nor freed twice.
    EXPECT_EQ(system.MapBuffer(shared), nullptr);
    system.FreeBuffer(shared);
    EXPECT_EQ(Deferred(), before + 1);

    // Stopping frees what is left at once.
    compute.Stop();
    EXPECT_EQ(compute.System(), nullptr);
    EXPECT_EQ(Deferred(), before + 1);
}

TEST_F(GpuHair, TheFirstFailedCallIsKeptAndToldOnce) {
    ASSERT_TRUE(compute.Start(context));
    GpuCompute& system = *compute.System();
    GpuBuffer a, b, c;
    testing::internal::CaptureStderr();
    FailComputeCall(0);
    EXPECT_FALSE(system.CreateBuffer(64, GpuMemory::Shared, a));
    FailComputeCall(1);   // the second call from now: the first one works
    EXPECT_TRUE(system.CreateBuffer(64, GpuMemory::Shared, b));
    EXPECT_FALSE(system.CreateBuffer(64, GpuMemory::Shared, c));
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(GpuHairCompute::LastError(), nullptr);
    EXPECT_STREQ(GpuHairCompute::LastError(), "vmaCreateBuffer: -4");
    EXPECT_EQ(Count(log, "GPU hair: vmaCreateBuffer failed (-4)"), 1u) << log;
    EXPECT_EQ(Count(log, "GPU hair: a 64 byte buffer couldn't be made"), 2u) << log;
    EXPECT_STREQ(system.ErrorText(), "a 64 byte buffer couldn't be made");
    system.FreeBuffer(b);
}

// Strands sticking out sideways from a ring, as the hair tests grow them, prepared with the
// velocity grid on or off; a skinned groom's roots sit on a disc whose +x half a second joint
// carries.
struct GroomShape {
    size_t strands = 24;
    std::uint32_t points = 7;
    float simulated = 0.25f;
    bool grid = false, skinned = false;
    float bend_compliance = 1e-7f;
    float gravity = 1.0f;
};

std::shared_ptr<HairSettings> Groom(const GroomShape& shape) {
    auto s = std::make_shared<HairSettings>();
    HairScalp& scalp = s->scalp;
    if (shape.skinned) {
        scalp.vertices.push_back(glm::vec3(0.0f));
        scalp.joints.push_back(glm::uvec4(0u));
        scalp.weights.push_back(glm::vec4(1.0f, 0.0f, 0.0f, 0.0f));
        scalp.inverse_bind.assign(2, glm::mat4(1.0f));
    }
    for (size_t i = 0; i < shape.strands; ++i) {
        const float a = 6.2831853f * float(i) / float(shape.strands);
        const glm::vec3 root(0.2f * std::cos(a), 0.0f, 0.2f * std::sin(a));
        const glm::vec3 out = glm::normalize(root);
        HairStrand strand;
        strand.first = std::uint32_t(s->vertices.size());
        for (std::uint32_t k = 0; k < shape.points; ++k)
            s->vertices.push_back({root + out * (0.03f * float(k)), k ? 1.0f : 0.0f});
        strand.end = std::uint32_t(s->vertices.size());
        s->strands.push_back(strand);
        if (!shape.skinned) continue;
        scalp.vertices.push_back(root);
        scalp.joints.push_back(glm::uvec4(root.x > 0.0f ? 1u : 0u, 0u, 0u, 0u));
        scalp.weights.push_back(glm::vec4(1.0f, 0.0f, 0.0f, 0.0f));
        scalp.triangles.emplace_back(0u, std::uint32_t(1 + i), std::uint32_t(1 + (i + 1) % shape.strands));
    }
    // The grid's pull three times the grooms' own, to tell in a second.
    s->material.grid_velocity = shape.grid ? HairGradient{0.15f, 0.09f, 0.0f, 1.0f} : HairGradient{0.0f, 0.0f, 0.0f, 1.0f};
    s->material.bend_compliance = shape.bend_compliance;
    s->material.gravity_factor = {0.1f * shape.gravity, shape.gravity, 0.2f, 0.8f};
    s->material.simulated = shape.simulated;
    s->Prepare();
    return s;
}
std::shared_ptr<HairSettings> Groom(size_t strands, std::uint32_t points, float simulated = 0.25f) {
    GroomShape shape;
    shape.strands = strands, shape.points = points, shape.simulated = simulated;
    return Groom(shape);
}

// The skinned groom's joints at a time: the second one lifts and turns the disc's +x half.
std::vector<glm::mat4> Joints(float t) {
    const glm::mat4 lift = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.08f * std::sin(5.0f * t), 0.0f));
    return {glm::mat4(1.0f), lift * glm::mat4_cast(glm::angleAxis(0.4f * std::sin(3.0f * t), glm::vec3(0.0f, 0.0f, 1.0f)))};
}

// What a second of both solvers on one groom gave: the largest distance between their drawn
// points over the frames, and the CPU's largest swing.
struct SolverGap {
    float worst = 0.0f, swing = 0.0f;
    std::vector<glm::vec3> cpu, gpu;
    // The lowest any drawn point came on each solver over the frames (world space).
    float cpu_lowest = 1e9f, gpu_lowest = 1e9f;
};

// How the root goes through the second: it stays, it swings and turns (and once jumps), or it
// falls from 3 m as a dropped body does and stops 5 cm over a floor at 1 m.
enum class Root { Still, Swings, Drops };

float LowestY(const std::vector<glm::vec3>& points, const glm::vec3& at, const glm::quat& turn) {
    float y = 1e9f;
    for (const glm::vec3& p : points) y = std::min(y, (at + turn * p).y);
    return y;
}

// Over a second of the root's motion both solvers stepped alike; `world` (may be null) the rigid
// world both meet, as the hair step hands it to each.
SolverGap StepBoth(GpuCompute& system, GpuComputeQueue& queue, const GpuHairShaders& shaders,
                   const std::shared_ptr<HairSettings>& settings, btDiscreteDynamicsWorld* world, Root root) {
    SolverGap gap;
    const bool moves = root == Root::Swings;
    const glm::vec3 start(0.0f, root == Root::Drops ? 3.0f : 2.0f, 0.0f);
    const glm::quat still(1.0f, 0.0f, 0.0f, 0.0f);
    HairStrands cpu(settings, start, still);
    GpuStrands gpu(system, shaders, settings, start, still);
    std::string why;
    bool points_failed = true;
    if (!gpu.Create(why, points_failed)) return ADD_FAILURE() << why, gap;
    const glm::vec3 gravity(0.0f, -9.81f, 0.0f);
    const bool skinned = !settings->scalp.triangles.empty();
    if (skinned) cpu.SetJointMatrices(Joints(0.0f)), gpu.SetJointMatrices(Joints(0.0f));
    cpu.Update(0.0f, gravity, nullptr);
    gpu.Update(0.0f, gravity, queue);
    HairWorldPieces pieces;
    for (int frame = 1; frame <= 60; ++frame) {
        const float t = float(frame) / 60.0f;
        glm::vec3 at = moves ? start + glm::vec3(0.3f * std::sin(4.0f * t), 0.0f, 0.1f * t) : start;
        if (root == Root::Drops) at.y = std::max(1.05f, start.y - 0.5f * 9.81f * t * t);
        const glm::quat turn = moves ? glm::angleAxis(0.8f * t, glm::vec3(0.0f, 1.0f, 0.0f)) : still;
        const bool jump = moves && frame == 40;
        const glm::vec3 leap = jump ? glm::vec3(5.0f, 0.0f, 0.0f) : glm::vec3(0.0f);
        cpu.SetRoot(at + leap, turn);
        gpu.SetRoot(at + leap, turn);
        if (jump) cpu.Teleport(), gpu.Teleport();
        if (skinned) cpu.SetJointMatrices(Joints(t)), gpu.SetJointMatrices(Joints(t));
        if (world) {
            HairWorldCollider collider(*world, 1);
            cpu.Update(1.0f / 60.0f, gravity, &collider);
            pieces.Gather(*world, 1, at + leap, 0.9f, settings->material.friction);
            EXPECT_TRUE(gpu.SetBodies(pieces.Bodies(), pieces.Geometry()));
        } else {
            cpu.Update(1.0f / 60.0f, gravity, nullptr);
        }
        gpu.Update(1.0f / 60.0f, gravity, queue);
        gpu.ScheduleReadback(queue);
        queue.Execute();
        queue.Wait();
        if (!gpu.TakeReadback(gap.gpu) || gap.gpu.size() != cpu.Points().size()) return ADD_FAILURE(), gap;
        EXPECT_EQ(gpu.SubStepsTaken(), cpu.SubStepsTaken()) << frame;
        for (size_t i = 0; i < gap.gpu.size(); ++i) gap.worst = std::max(gap.worst, glm::distance(gap.gpu[i], cpu.Points()[i]));
        gap.cpu_lowest = std::min(gap.cpu_lowest, LowestY(cpu.Points(), at + leap, turn));
        gap.gpu_lowest = std::min(gap.gpu_lowest, LowestY(gap.gpu, at + leap, turn));
        gap.swing = std::max(gap.swing, cpu.Swing());
    }
    gap.cpu = cpu.Points();
    return gap;
}

class GpuHairSolver : public GpuHair {
protected:
    void SetUp() override {
        GpuHair::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(compute.Start(context));
        std::string why;
        ASSERT_TRUE(shaders.Load(*compute.System(), why)) << why;
    }
    SolverGap Step(const std::shared_ptr<HairSettings>& settings, btDiscreteDynamicsWorld* world = nullptr,
                   Root root = Root::Swings) {
        return StepBoth(*compute.System(), *compute.Queue(), shaders, settings, world, root);
    }
    GpuHairShaders shaders;
};

// The GPU's drawn points stay with the CPU solver's, for the guides and the strands that follow
// them: without the velocity grid, with it (which changes the motion: the same groom without it
// ends elsewhere), and with the roots on a skin whose joints move (the +x roots go with them).
TEST_F(GpuHairSolver, TheProgramsStepTheStrandsAsTheCpuSolverDoes) {
    struct Case {
        const char* what;
        GroomShape shape;
        float within;
    } cases[] = {{"no grid", {24, 7, 0.25f, false, false}, 2e-3f},
                 {"velocity grid", {24, 7, 0.25f, true, false, 1e-5f}, 2e-3f},
                 {"grid, every strand a guide", {48, 9, 1.0f, true, false, 1e-5f}, 2e-3f},
                 {"skinned roots", {24, 7, 0.25f, true, true, 1e-5f}, 2e-3f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SolverGap gap = Step(Groom(c.shape));
        EXPECT_GT(gap.swing, 0.01f);   // the hair did swing
        EXPECT_LT(gap.worst, c.within);
        if (c.shape.grid) {
            GroomShape without = c.shape;
            without.grid = false;
            const SolverGap plain = Step(Groom(without));
            float moved = 0.0f;
            for (size_t i = 0; i < gap.gpu.size(); ++i) moved = std::max(moved, glm::distance(gap.gpu[i], plain.gpu[i]));
            EXPECT_GT(moved, std::max(5e-4f, 5.0f * gap.worst)) << "the grid changed little";
        }
        if (c.shape.skinned) {
            // Strand 0's root (at +x) where the joints put it at the last frame, in hair space.
            const glm::vec3 root = glm::vec3(Joints(1.0f)[1] * glm::vec4(0.2f, 0.0f, 0.0f, 1.0f));
            EXPECT_LT(glm::distance(gap.gpu[0], root), 1e-4f);
            EXPECT_GT(glm::distance(root, glm::vec3(0.2f, 0.0f, 0.0f)), 0.02f);
        }
    }
    EXPECT_EQ(GpuHairCompute::LastError(), nullptr);
}

// How far a point lies inside a body (negative outside).
float Inside(const GpuHairBody& body, const glm::vec3& p) {
    if (body.b.w == float(GpuHairBody::Box)) {
        const glm::quat turn(body.turn.w, body.turn.x, body.turn.y, body.turn.z);
        const glm::vec3 local = glm::conjugate(turn) * (p - glm::vec3(body.a));
        const glm::vec3 depth = glm::vec3(body.b) - glm::abs(local);
        return std::min(depth.x, std::min(depth.y, depth.z));
    }
    glm::vec3 centre(body.a);
    if (body.b.w == float(GpuHairBody::Capsule)) {
        const glm::vec3 axis = glm::vec3(body.b) - centre;
        centre += axis * std::clamp(glm::dot(p - centre, axis) / glm::dot(axis, axis), 0.0f, 1.0f);
    }
    return body.a.w - glm::distance(p, centre);
}

// The deepest any point of a second of hanging strands (the groom's +x strand through the body at
// rest) gets inside the body: with the body given to the program, and without it.
float DeepestAfterASecond(GpuCompute& system, GpuComputeQueue& queue, const GpuHairShaders& shaders,
                          const GpuHairBody& body, bool given) {
    // Every strand a guide: the strands that follow guides take their shape and meet nothing.
    const std::shared_ptr<HairSettings> settings = Groom(24, 7, 1.0f);
    const glm::vec3 start(0.0f, 2.0f, 0.0f);
    GpuStrands gpu(system, shaders, settings, start, glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
    std::string why;
    bool points_failed = true;
    if (!gpu.Create(why, points_failed)) return 1e9f;
    gpu.SetBodies(given ? std::vector<GpuHairBody>{body} : std::vector<GpuHairBody>{});
    std::vector<glm::vec3> points;
    for (int frame = 0; frame <= 60; ++frame) {
        gpu.Update(frame ? 1.0f / 60.0f : 0.0f, glm::vec3(0.0f, -9.81f, 0.0f), queue);
        gpu.ScheduleReadback(queue);
        queue.Execute();
        queue.Wait();
        if (!gpu.TakeReadback(points)) return 1e9f;
    }
    float deepest = -1.0f;
    for (const glm::vec3& p : points) deepest = std::max(deepest, Inside(body, start + p));   // (hair space)
    return deepest;
}

// A sphere, a capsule and a turned box about one strand push it out: without them given the strand
// runs through them, with them no point of it stays inside.
TEST_F(GpuHair, TheStrandsArePushedOutOfTheBodiesTheyMeet) {
    ASSERT_TRUE(compute.Start(context));
    GpuHairShaders shaders;
    std::string why;
    ASSERT_TRUE(shaders.Load(*compute.System(), why)) << why;
    GpuHairBody sphere, capsule, box;
    sphere.a = glm::vec4(0.3f, 2.0f, 0.0f, 0.06f);
    capsule.a = glm::vec4(0.25f, 1.98f, 0.0f, 0.04f);
    capsule.b = glm::vec4(0.45f, 1.98f, 0.0f, float(GpuHairBody::Capsule));
    box.a = glm::vec4(0.3f, 2.0f, 0.0f, 0.0f);
    box.b = glm::vec4(0.04f, 0.1f, 0.1f, float(GpuHairBody::Box));
    const glm::quat turn = glm::angleAxis(0.4f, glm::vec3(0.0f, 1.0f, 0.0f));
    box.turn = glm::vec4(turn.x, turn.y, turn.z, turn.w);
    const struct {
        const char* what;
        GpuHairBody body;
    } cases[] = {{"sphere", sphere}, {"capsule", capsule}, {"box", box}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_GT(DeepestAfterASecond(*compute.System(), *compute.Queue(), shaders, c.body, false), 0.02f);
        EXPECT_LT(DeepestAfterASecond(*compute.System(), *compute.Queue(), shaders, c.body, true), 0.002f);
    }
    EXPECT_EQ(GpuHairCompute::LastError(), nullptr);
}

// A static world under the hanging ring of strands: a floor of a triangle mesh at `floor` under
// all of it and, with `pieces`, a turned convex hull under +x, a sphere at +z and a turned box at -z.
class LevelUnderTheHair {
public:
    explicit LevelUnderTheHair(float floor = 1.85f, bool pieces = true)
        : dispatcher_(&config_), world_(&dispatcher_, &broadphase_, &solver_, &config_) {
        for (const glm::vec3& p : {glm::vec3(-0.6f, floor, -0.6f), glm::vec3(0.6f, floor, -0.6f),
                                   glm::vec3(0.6f, floor, 0.6f), glm::vec3(-0.6f, floor, 0.6f)})
            ledge_points_.push_back(p.x), ledge_points_.push_back(p.y), ledge_points_.push_back(p.z);
        ledge_indices_ = {0, 1, 2, 0, 2, 3};
        mesh_ = std::make_unique<btTriangleIndexVertexArray>(2, ledge_indices_.data(), 3 * int(sizeof(int)), 4,
                                                             ledge_points_.data(), 3 * int(sizeof(float)));
        shapes_.push_back(std::make_unique<btBvhTriangleMeshShape>(mesh_.get(), true));
        Add(*shapes_.back(), btTransform::getIdentity());
        if (pieces) AddPieces();
        world_.updateAabbs();
    }
    ~LevelUnderTheHair() {
        for (auto& o : objects_) world_.removeCollisionObject(o.get());
    }
    btDiscreteDynamicsWorld& World() { return world_; }
private:
    void AddPieces() {
        auto hull = std::make_unique<btConvexHullShape>();
        for (const btVector3& p : {btVector3(-0.08f, -0.05f, -0.1f), btVector3(0.1f, -0.05f, -0.1f), btVector3(0.1f, -0.05f, 0.1f),
                                   btVector3(-0.08f, -0.05f, 0.1f), btVector3(-0.03f, 0.04f, -0.05f), btVector3(0.05f, 0.05f, 0.06f)})
            hull->addPoint(p, false);
        hull->recalcLocalAabb();
        hull->setMargin(0.005f);
        shapes_.push_back(std::move(hull));
        Add(*shapes_.back(), btTransform(btQuaternion(btVector3(0, 1, 0), 0.5f), btVector3(0.3f, 1.93f, 0.0f)));
        shapes_.push_back(std::make_unique<btSphereShape>(0.06f));
        Add(*shapes_.back(), btTransform(btQuaternion::getIdentity(), btVector3(0.0f, 1.93f, 0.3f)));
        auto box = std::make_unique<btBoxShape>(btVector3(0.1f, 0.02f, 0.1f));
        box->setMargin(0.01f);
        shapes_.push_back(std::move(box));
        Add(*shapes_.back(), btTransform(btQuaternion(btVector3(1, 0, 0), 0.3f), btVector3(0.0f, 1.92f, -0.3f)));
    }
    void Add(btCollisionShape& shape, const btTransform& place) {
        objects_.push_back(std::make_unique<btCollisionObject>());
        objects_.back()->setCollisionShape(&shape);
        objects_.back()->setWorldTransform(place);
        objects_.back()->setFriction(0.5f);
        world_.addCollisionObject(objects_.back().get(), 1, -1);   // the static layer
    }
    btDefaultCollisionConfiguration config_;
    btCollisionDispatcher dispatcher_;
    btDbvtBroadphase broadphase_;
    btSequentialImpulseConstraintSolver solver_;
    btDiscreteDynamicsWorld world_;
    std::vector<float> ledge_points_;
    std::vector<int> ledge_indices_;
    std::unique_ptr<btTriangleIndexVertexArray> mesh_;
    std::vector<std::unique_ptr<btCollisionShape>> shapes_;
    std::vector<std::unique_ptr<btCollisionObject>> objects_;
};

// The ring hangs still over the level: on the GPU as on the CPU the strands come to rest on the
// floor, the hull, the sphere and the box (without them they hang lower and run through them),
// their points within a millimetre of the CPU's, the nearest point to each piece within 5 % of
// the CPU's.
TEST_F(GpuHairSolver, TheStrandsMeetTheRigidWorldAsTheCpuSolverMeetsIt) {
    LevelUnderTheHair level;
    GroomShape shape;
    shape.points = 13;
    shape.simulated = 1.0f;
    shape.bend_compliance = 1e-5f;   // soft: the strands hang
    shape.gravity = 0.3f;            // and come down slowly
    const std::shared_ptr<HairSettings> settings = Groom(shape);
    const SolverGap met = Step(settings, &level.World(), Root::Still);
    const SolverGap free = Step(settings, nullptr, Root::Still);
    const auto lowest = [](const std::vector<glm::vec3>& points) {
        float y = 1e9f;
        for (const glm::vec3& p : points) y = std::min(y, p.y);
        return y;
    };
    EXPECT_LT(lowest(free.gpu), lowest(met.cpu) - 0.03f);
    EXPECT_NEAR(lowest(met.gpu), lowest(met.cpu), 1e-3f);
    // Strands in contact part ways now and then (one slides off a body the other way), so the
    // points agree on the whole rather than one by one.
    float mean = 0.0f;
    for (size_t i = 0; i < met.cpu.size(); ++i) mean += glm::distance(met.cpu[i], met.gpu[i]) / float(met.cpu.size());
    EXPECT_LT(mean, 0.01f);
    // The nearest any point comes to each piece's centre, on both solvers (world space).
    const glm::vec3 start(0.0f, 2.0f, 0.0f);
    for (const glm::vec3& centre : {glm::vec3(0.3f, 1.93f, 0.0f), glm::vec3(0.0f, 1.93f, 0.3f), glm::vec3(0.0f, 1.92f, -0.3f)}) {
        float cpu = 1e9f, gpu = 1e9f, through = 1e9f;
        for (size_t i = 0; i < met.cpu.size(); ++i) {
            cpu = std::min(cpu, glm::distance(start + met.cpu[i], centre));
            gpu = std::min(gpu, glm::distance(start + met.gpu[i], centre));
            through = std::min(through, glm::distance(start + free.gpu[i], centre));
        }
        EXPECT_NEAR(gpu, cpu, 0.05f * cpu) << centre.x << " " << centre.z;
        EXPECT_LT(through, 0.8f * cpu) << centre.x << " " << centre.z;
    }
    EXPECT_EQ(GpuHairCompute::LastError(), nullptr);
}

// Limp strands under full gravity on a root that falls 2 m and stops just over a mesh floor land
// fast, most of a centimetre a sub-step: on both solvers no point ends up under the floor, and
// the two still agree.
TEST_F(GpuHairSolver, LimpStrandsDroppedOntoAMeshFloorStayOnIt) {
    const float floor = 1.0f;
    LevelUnderTheHair level(floor, false);
    GroomShape shape;
    shape.points = 13;
    shape.simulated = 1.0f;
    shape.bend_compliance = 1e-3f;
    const SolverGap free = Step(Groom(shape), nullptr, Root::Drops);
    const SolverGap met = Step(Groom(shape), &level.World(), Root::Drops);
    EXPECT_LT(free.cpu_lowest, floor - 0.2f);   // without the floor they fall through it
    EXPECT_GT(met.cpu_lowest, floor - 1e-4f);
    EXPECT_GT(met.gpu_lowest, floor - 1e-4f);
    float mean = 0.0f;
    for (size_t i = 0; i < met.cpu.size(); ++i) mean += glm::distance(met.cpu[i], met.gpu[i]) / float(met.cpu.size());
    EXPECT_LT(mean, 0.01f);
    EXPECT_EQ(GpuHairCompute::LastError(), nullptr);
}

} // namespace
} // namespace kx::vk::test
