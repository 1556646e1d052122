// GPU compute for hair on a headless device: the holder's start and stop, buffers tracked in the
// allocation map and freed after the frame in flight, the watch that keeps the first failed call,
// and the strand solver's programs against the CPU solver over the same groom.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "physics/HairGpu.h"
#include "physics/HairSolver.h"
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
    EXPECT_EQ(Count(log, "GPU hair: Vulkan compute on the renderer's device (2 shaders embedded)"), 1u) << log;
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
// velocity grid off (the GPU programs don't have one).
std::shared_ptr<HairSettings> Groom(size_t strands, std::uint32_t points, float simulated = 0.25f) {
    auto s = std::make_shared<HairSettings>();
    for (size_t i = 0; i < strands; ++i) {
        const float a = 6.2831853f * float(i) / float(strands);
        const glm::vec3 root(0.2f * std::cos(a), 0.0f, 0.2f * std::sin(a));
        const glm::vec3 out = glm::normalize(root);
        HairStrand strand;
        strand.first = std::uint32_t(s->vertices.size());
        for (std::uint32_t k = 0; k < points; ++k) s->vertices.push_back({root + out * (0.03f * float(k)), k ? 1.0f : 0.0f});
        strand.end = std::uint32_t(s->vertices.size());
        s->strands.push_back(strand);
    }
    s->material.grid_velocity = {0.0f, 0.0f, 0.0f, 1.0f};
    s->material.simulated = simulated;
    s->Prepare();
    return s;
}

// Over a second of a root that moves, turns and once jumps, the GPU's drawn points stay with the
// CPU solver's, for the guides and the strands that follow them.
TEST_F(GpuHair, TheProgramsStepTheStrandsAsTheCpuSolverDoes) {
    ASSERT_TRUE(compute.Start(context));
    GpuHairShaders shaders;
    std::string why;
    ASSERT_TRUE(shaders.Load(*compute.System(), why)) << why;
    const std::shared_ptr<HairSettings> settings = Groom(24, 7);
    const glm::vec3 start(0.0f, 2.0f, 0.0f);
    const glm::quat still(1.0f, 0.0f, 0.0f, 0.0f);
    HairStrands cpu(settings, start, still);
    GpuStrands gpu(*compute.System(), shaders, settings, start, still);
    bool points_failed = true;
    ASSERT_TRUE(gpu.Create(why, points_failed)) << why;
    EXPECT_FALSE(points_failed);
    GpuComputeQueue& queue = *compute.Queue();
    const glm::vec3 gravity(0.0f, -9.81f, 0.0f);
    cpu.Update(0.0f, gravity, nullptr);
    gpu.Update(0.0f, gravity, queue);

    std::vector<glm::vec3> points;
    float worst = 0.0f, swing = 0.0f;
    for (int frame = 1; frame <= 60; ++frame) {
        const float t = float(frame) / 60.0f;
        const glm::vec3 at = start + glm::vec3(0.3f * std::sin(4.0f * t), 0.0f, 0.1f * t);
        const glm::quat turn = glm::angleAxis(0.8f * t, glm::vec3(0.0f, 1.0f, 0.0f));
        const glm::vec3 jump = frame == 40 ? glm::vec3(5.0f, 0.0f, 0.0f) : glm::vec3(0.0f);
        cpu.SetRoot(at + jump, turn);
        gpu.SetRoot(at + jump, turn);
        if (frame == 40) cpu.Teleport(), gpu.Teleport();
        cpu.Update(1.0f / 60.0f, gravity, nullptr);
        gpu.Update(1.0f / 60.0f, gravity, queue);
        gpu.ScheduleReadback(queue);
        queue.Execute();
        queue.Wait();
        ASSERT_TRUE(gpu.TakeReadback(points));
        ASSERT_EQ(points.size(), cpu.Points().size());
        EXPECT_EQ(gpu.SubStepsTaken(), cpu.SubStepsTaken()) << frame;
        for (size_t i = 0; i < points.size(); ++i) worst = std::max(worst, glm::distance(points[i], cpu.Points()[i]));
        swing = std::max(swing, cpu.Swing());
    }
    EXPECT_GT(swing, 0.01f);   // the hair did swing
    EXPECT_LT(worst, 2e-3f);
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

} // namespace
} // namespace kx::vk::test
