// GPU hair through a compute system that runs no programs (buffers in memory, the queue only
// counting its work and copying): the placement, the ribbons' record, the read-back a frame late,
// the fall-back to the CPU on a failure or on points that aren't finite, and the frame's sub-steps.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "PhysicsScene.h"
#include "physics/Hair.h"
#include "physics/HairGpu.h"
#include "physics/SoftBodies.h"
#include "render_data/Material.h"

namespace physics_test {
namespace {

// Buffers are byte arrays; `fail_buffers` refuses that many buffers from now on.
class MemoryCompute final : public kx::GpuCompute {
public:
    bool CreateBuffer(std::uint64_t size, kx::GpuMemory, kx::GpuBuffer& out) override {
        if (fail_buffers > 0) {
            --fail_buffers;
            return false;
        }
        out.handle = next++;
        out.size = size;
        buffers[out.handle].assign(size_t(std::max<std::uint64_t>(size, 4)), 0);
        return true;
    }
    void FreeBuffer(kx::GpuBuffer& b) override {
        buffers.erase(b.handle);
        b = {};
    }
    void* MapBuffer(const kx::GpuBuffer& b) override {
        auto it = buffers.find(b.handle);
        return it == buffers.end() ? nullptr : it->second.data();
    }
    void UnmapBuffer(const kx::GpuBuffer&) override {}
    std::unique_ptr<kx::GpuShader> CreateShader(const char* name) override {
        shaders.push_back(name);
        return std::make_unique<kx::GpuShader>();
    }
    const char* ErrorText() const override { return "out of device memory"; }

    std::map<std::uint64_t, std::vector<unsigned char>> buffers;
    std::vector<std::string> shaders;
    std::uint64_t next = 1;
    int fail_buffers = 0;
};

// Counts dispatches and sends; a copy copies. `poison` fills every copied point with NaN.
class MemoryQueue final : public kx::GpuComputeQueue {
public:
    explicit MemoryQueue(MemoryCompute& c) : compute(c) {}
    void Dispatch(const kx::GpuShader&, const kx::GpuBuffer* const*, std::uint32_t, const void*, std::uint32_t,
                  std::uint32_t) override {
        ++dispatches;
    }
    void Barrier() override {}
    void Copy(const kx::GpuBuffer& from, const kx::GpuBuffer& to, std::uint64_t bytes) override {
        std::vector<unsigned char>& out = compute.buffers[to.handle];
        std::memcpy(out.data(), compute.buffers[from.handle].data(), size_t(bytes));
        if (poison) {
            const float nan = std::nanf("");
            for (size_t i = 0; i + 4 <= size_t(bytes); i += 4) std::memcpy(out.data() + i, &nan, 4);
        }
    }
    void Execute() override { ++sent; }
    void Wait() override { ++waits; }

    MemoryCompute& compute;
    int dispatches = 0, sent = 0, waits = 0;
    bool poison = false;
};

const char* g_failure = nullptr;
const char* Failure() { return g_failure; }
std::uint64_t Handle(const kx::GpuBuffer* b) { return b ? b->handle + 1000 : 0; }

kx::HairGroom Strands(size_t strands, std::uint32_t points) {
    kx::HairGroom g;
    for (size_t s = 0; s < strands; ++s) {
        const glm::vec3 root(0.05f * float(s), 0.0f, 0.0f);
        for (std::uint32_t i = 0; i < points; ++i) g.points.push_back(root + glm::vec3(0.0f, 0.0f, 0.02f * float(i)));
        g.counts.push_back(points);
    }
    g.gpu = true;
    return g;
}

class HairGpu : public PhysicsScene {
protected:
    HairGpu() : queue(compute) { g_failure = nullptr; }
    // The compute goes before the world: the world lets go of it first, as the application does.
    ~HairGpu() override {
        physics.SetComputeSystem(nullptr, nullptr, nullptr, nullptr);
        unsetenv("KX_GPU_HAIR");
        g_failure = nullptr;
    }
    entt::entity Groom(const std::string& name, kx::HairGroom groom) {
        kx::Transform t;
        t.position = glm::vec3(0.0f, 2.0f, 0.0f);
        const entt::entity e = scene.CreateEntity(name, t);
        scene.registry.emplace<kx::HairGroom>(e, std::move(groom));
        return e;
    }
    // The compute handed in; levels of detail off, so that the small grooms here never freeze.
    void Attach() {
        physics.SetComputeSystem(&compute, &queue, Handle, Failure);
        lod_off = true;
    }
    void Build() {
        PhysicsScene::Build();
        if (lod_off) physics.SetSoftBodyView(0.7f, 0.0f, false, 1.0f);
    }
    bool lod_off = false;
    // Builds, then runs frames until the builds are taken in; the log is kept.
    void Grow() {
        ::testing::internal::CaptureStderr();
        Build();
        Run(1);
        for (int i = 0; i < 2000 && Soft().Hair().PendingHairCount() > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Run(1);
        }
        log = ::testing::internal::GetCapturedStderr();
    }
    // Runs frames, adding their log.
    void Frames(int n) {
        ::testing::internal::CaptureStderr();
        Run(n);
        log += ::testing::internal::GetCapturedStderr();
    }
    kx::SoftBodies& Soft() { return *Impl().soft_bodies; }
    kx::HairGroom& Of(entt::entity e) { return scene.registry.get<kx::HairGroom>(e); }

    MemoryCompute compute;
    MemoryQueue queue;
    std::string log;
};

TEST_F(HairGpu, APlacedGroomRunsOnTheGpuUnlessRefused) {
    struct Case {
        const char* setting;   // KX_GPU_HAIR (null: unset)
        bool wants, attached, on_gpu;
    } cases[] = {{nullptr, true, true, true}, {"0", true, true, false}, {nullptr, false, true, false},
                 {nullptr, true, false, false}};
    for (const Case& c : cases) {
        if (c.setting) setenv("KX_GPU_HAIR", c.setting, 1);
        else unsetenv("KX_GPU_HAIR");
        kx::PhysicsWorld world;   // a world of its own: the setting is read when its soft bodies start
        kx::Scene level;
        kx::Transform t;
        const entt::entity e = level.CreateEntity("Wig", t);
        kx::HairGroom g = Strands(4, 5);
        g.gpu = c.wants;
        level.registry.emplace<kx::HairGroom>(e, std::move(g));
        if (c.attached) world.SetComputeSystem(&compute, &queue, Handle, Failure);
        world.BuildLevel(level);
        kx::MoveIntent move;
        for (int i = 0; i < 2000 && !kx::ImplOf(world).soft_bodies->Hair().InspectHair(e).built; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            world.Step(kFrame, level, move);
        }
        EXPECT_EQ(kx::ImplOf(world).soft_bodies->Hair().InspectHair(e).on_gpu, c.on_gpu)
            << (c.setting ? c.setting : "unset") << " " << c.wants << " " << c.attached;
    }
}

// The hair programs are made when a groom first wants the GPU: a level with only CPU hair (or
// none) starts without them, and the next level's GPU groom makes the four.
TEST_F(HairGpu, TheProgramsWaitForTheFirstGroomThatWantsTheGpu) {
    Attach();
    kx::HairGroom cpu = Strands(2, 4);
    cpu.gpu = false;
    const entt::entity wig = Groom("Wig", cpu);
    Grow();
    EXPECT_FALSE(Soft().Hair().InspectHair(wig).on_gpu) << log;
    EXPECT_TRUE(compute.shaders.empty());
    Groom("Brush", Strands(3, 4));
    Grow();
    EXPECT_EQ(compute.shaders, (std::vector<std::string>{"HairSolveGuides.spv", "HairVelocityGrid.spv", "HairSkinRoots.spv",
                                                        "HairFollowStrands.spv"}));
}

TEST_F(HairGpu, TheRibbonsRecordTellsThePassWhereTheStrandsRun) {
    Attach();
    kx::HairGroom g = Strands(3, 4);
    g.tip = 0.5f;
    const entt::entity e = Groom("Brush", g);
    Grow();
    ASSERT_TRUE(Soft().Hair().InspectHair(e).on_gpu) << log;
    EXPECT_NE(log.find("Hair on Brush: 3 strands (1 simulated), 12 points, on the GPU"), std::string::npos) << log;
    EXPECT_EQ(compute.shaders, (std::vector<std::string>{"HairSolveGuides.spv", "HairVelocityGrid.spv", "HairSkinRoots.spv",
                                                        "HairFollowStrands.spv"}));
    const entt::entity drawn = Of(e).drawn;
    ASSERT_TRUE(scene.registry.all_of<kx::HairRibbonsGpu>(drawn));
    const kx::HairRibbonsGpu& r = scene.registry.get<kx::HairRibbonsGpu>(drawn);
    EXPECT_GT(r.points, 1000u);   // through the buffer-handle function
    EXPECT_EQ(r.count, 12);
    ASSERT_EQ(r.along.size(), 12u);
    struct Point {
        size_t i;
        std::uint32_t before, after;
        float fraction;
    } points[] = {{0, 0, 1, 0.0f}, {1, 0, 2, 1.0f / 3.0f}, {3, 2, 3, 1.0f}, {4, 4, 5, 0.0f}, {11, 10, 11, 1.0f}};
    for (const Point& p : points) {
        EXPECT_EQ(r.along[p.i].x, p.before) << p.i;
        EXPECT_EQ(r.along[p.i].y, p.after) << p.i;
        float f;
        std::memcpy(&f, &r.along[p.i].z, 4);
        EXPECT_FLOAT_EQ(f, p.fraction) << p.i;
        EXPECT_EQ(r.along[p.i].w, 0u);   // not textured
    }
    EXPECT_FLOAT_EQ(r.tip, 0.5f);
    EXPECT_FLOAT_EQ(r.width, Soft().Hair().InspectHair(e).width);
}

// The CPU sees what the GPU wrote a frame later: here the points buffer stays empty, so once the
// read-back arrives the groom's points are the origin in hair space, at its root in the world.
TEST_F(HairGpu, PointsComeBackAFrameLateAndTheRibbonsFollowTheRoot) {
    Attach();
    const entt::entity e = Groom("Tuft", Strands(2, 3));
    Grow();
    ASSERT_TRUE(Soft().Hair().InspectHair(e).on_gpu) << log;
    const int sent = queue.sent;
    Frames(3);
    EXPECT_GT(queue.sent, sent);   // the frames' work went without waiting, and was waited for after
    EXPECT_GE(queue.waits, 1);
    const kx::HairGroom& groom = Of(e);
    ASSERT_EQ(groom.hair_points.size(), 6u);
    for (const glm::vec3& p : groom.hair_points) EXPECT_EQ(p, glm::vec3(0.0f));
    for (const glm::vec3& p : groom.world_points) EXPECT_NEAR(glm::distance(p, glm::vec3(0.0f, 2.0f, 0.0f)), 0.0f, 1e-5f);
    EXPECT_GT(groom.swing, 0.0f);   // the rest points lie away from the origin
    const kx::HairRibbonsGpu& r = scene.registry.get<kx::HairRibbonsGpu>(groom.drawn);
    EXPECT_NEAR(r.to_world[3][1], 2.0f, 1e-6f);
    EXPECT_NEAR(r.centre.y, 2.0f, 1e-5f);
    const kx::Mesh& mesh = *scene.registry.get<kx::MeshRenderer>(groom.drawn).parts[0].mesh;
    EXPECT_NEAR(mesh.bounds_min.y, 2.0f - 0.05f - r.width, 1e-5f);
    EXPECT_NEAR(mesh.bounds_max.y, 2.0f + 0.05f + r.width, 1e-5f);
}

TEST_F(HairGpu, AFailureSendsEveryGpuGroomBackToTheCpuOnce) {
    Attach();
    const entt::entity a = Groom("Left", Strands(2, 4));
    const entt::entity b = Groom("Right", Strands(3, 4));
    Grow();
    ASSERT_TRUE(Soft().Hair().InspectHair(a).on_gpu && Soft().Hair().InspectHair(b).on_gpu) << log;
    const entt::entity old_drawn = Of(a).drawn;
    g_failure = "vkQueueSubmit: -4";
    Frames(1);
    for (int i = 0; i < 2000 && !(Soft().Hair().InspectHair(a).built && Soft().Hair().InspectHair(b).built); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Frames(1);
    }
    Frames(3);
    EXPECT_EQ(Count(log, "GPU hair: the Vulkan compute failed (vkQueueSubmit: -4); its hair goes back to the CPU"), 1u) << log;
    EXPECT_FALSE(Soft().Hair().InspectHair(a).on_gpu);
    EXPECT_FALSE(Soft().Hair().InspectHair(b).on_gpu);
    EXPECT_FALSE(scene.registry.valid(old_drawn));
    ASSERT_TRUE(scene.registry.valid(Of(a).drawn));
    EXPECT_FALSE(scene.registry.all_of<kx::HairRibbonsGpu>(Of(a).drawn));
    EXPECT_TRUE(compute.buffers.empty());   // every GPU hair's buffers were freed
}

TEST_F(HairGpu, PointsThatArentFiniteSendThatGroomBackToTheCpu) {
    Attach();
    const entt::entity bad = Groom("Frizz", Strands(2, 4));
    Grow();
    ASSERT_TRUE(Soft().Hair().InspectHair(bad).on_gpu) << log;
    queue.poison = true;
    Frames(3);
    queue.poison = false;
    for (int i = 0; i < 2000 && !Soft().Hair().InspectHair(bad).built; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Frames(1);
    }
    Frames(3);
    EXPECT_EQ(Count(log, "GPU hair on Frizz: its points came back not finite; it goes back to the CPU"), 1u) << log;
    EXPECT_FALSE(Soft().Hair().InspectHair(bad).on_gpu);
    for (const glm::vec3& p : Of(bad).world_points) EXPECT_TRUE(std::isfinite(p.x + p.y + p.z));
}

TEST_F(HairGpu, NoBufferForThePointsMakesNoHair) {
    Attach();
    compute.fail_buffers = 1;
    const entt::entity e = Groom("Bald", Strands(2, 4));
    Grow();
    EXPECT_EQ(Count(log, "Hair on Bald: no buffer for its points on the GPU (out of device memory)"), 1u) << log;
    EXPECT_FALSE(Soft().Hair().InspectHair(e).built);
    EXPECT_TRUE(Of(e).built);   // not tried again
    Frames(3);
    EXPECT_EQ(Count(log, "no buffer for its points"), 1u);
}

TEST(HairSubSteps, AFrameIsCutAsTheCpuSolverCutsIt) {
    struct Case {
        float dt;
        int rate;
        double carry;
        size_t steps;
        double carry_after;
    } cases[] = {
        {1.0f / 60.0f, 360, 0.0, 6, 0.0},   // six sub-steps a frame at full rate
        {1.0f / 60.0f, 180, 0.5, 3, 0.5},   // half rate, the carry kept
        {1.0f / 90.0f, 360, 0.0, 4, 0.0},
        {1.0f, 360, 0.0, 90, 0.0},          // a hitch is a quarter of a second at most
        {0.0f, 360, 0.3, 0, 0.3},           // no time, no sub-steps
    };
    for (const Case& c : cases) {
        double carry = c.carry;
        const glm::quat q(1.0f, 0.0f, 0.0f, 0.0f);
        const auto steps = kx::HairSubSteps(c.dt, c.rate, carry, glm::vec3(0.0f), q, glm::vec3(1.0f, 0.0f, 0.0f), q);
        EXPECT_EQ(steps.size(), c.steps) << c.dt << " at " << c.rate;
        EXPECT_NEAR(carry, c.carry_after, 1e-4) << c.dt << " at " << c.rate;
        if (steps.empty()) continue;
        EXPECT_FLOAT_EQ(steps.front().p0.x, 0.0f);
        EXPECT_FLOAT_EQ(steps.back().p1.x, 1.0f);
        EXPECT_FLOAT_EQ(steps.front().p0.w, 1.0f);   // the root moves
    }
}

} // namespace
} // namespace physics_test
