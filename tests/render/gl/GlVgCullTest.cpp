// Virtual-geometry cluster culling on OpenGL: the hierarchy cut by projected error, the frustum
// and back-face cone tests, the command slots (compacted or not), batching and the command limit.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "render_data/GlLoader.h"
#include "render/GlVgCull.h"
#include "render/GpuTimers.h"
#include "render/Shader.h"
#include "scene/Camera.h"

#include "GlFrameFixture.h"

namespace kx {
namespace {

using namespace frame_test;

// Copies the bit pattern without converting the value: a cluster's info is an integer vector, so
// its two errors travel in it as raw float bits (1.0f becomes 0x3F800000).
uint32_t Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// A cluster at `centre` (radius 0.5) with its own and parent error; no parent at 1e30.
VgCluster At(glm::vec3 centre, float own, float parent, uint32_t firstIndex = 0) {
    VgCluster c;
    // The three spheres are the same, so the cases differ by error and position alone. The 30
    // indices make the 10 triangles that the statistics test expects.
    c.bounds = c.self = c.parent = glm::vec4(centre, 0.5f);
    c.info = glm::uvec4(firstIndex, 30u, Bits(own), Bits(parent));
    return c;
}

class GlVgCull : public GlFrameTest {
protected:
    void SetUp() override {
        GlFrameTest::SetUp();
        ASSERT_TRUE(LinkGlComputeProgram(program, "vg_cull.comp"));
        glGenBuffers(1, &models);
        const glm::mat4 identity(1.0f);
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, models);
        glBufferData(GL_SHADER_STORAGE_BUFFER, sizeof identity, &identity, GL_STATIC_DRAW);
        in.model_buffer = models;
        in.render_height = 720;
        camera.position = {0, 0, 0};
        camera.yaw = -90.0f;
        camera.fov = 60.0f;
        camera.fov_extra = 0.0f;
        // Must describe the same view as the camera fields above, since the cull is given both. At
        // 720 pixels and 60 degrees, one unit at a distance of 10 covers 720 / (2 * 10 * tan 30),
        // about 62 pixels: an error of 0.001 is far below a pixel, one of 1.0 far above.
        in.view_proj = glm::perspective(glm::radians(60.0f), 16.0f / 9.0f, 0.1f, 1000.0f) *
                       glm::lookAt(glm::vec3(0), glm::vec3(0, 0, -1), glm::vec3(0, 1, 0));
    }
    void TearDown() override {
        ReleaseVgCullBuffers(buffers);
        ring.Release();
        program.Release();
        glDeleteBuffers(1, &models);
    }

    // One job a cluster, each its own group, in view set `sets[i]` with `flags[i]`.
    void Jobs(const std::vector<VgCluster>& clusters, const std::vector<uint32_t>& sets, uint32_t flags = 0) {
        vg = VirtualGeometryJobs{};
        vg.clusters = clusters;
        vg.clusters_dirty = true;
        // The loop follows the sets, and the clusters repeat: two clusters with sets {0, 0, 5}
        // give a third job that uses cluster 0 again. Job j owns command slot j, so results can be
        // matched by index.
        for (uint32_t j = 0; j < sets.size(); ++j) {
            VgGroup g;
            g.first_command[sets[j]] = static_cast<int32_t>(j);
            g.command_count[sets[j]] = 1;
            vg.groups.push_back(g);
            vg.jobs.emplace_back(j % clusters.size(), 1u, 0u, 0u);
            vg.jobs.emplace_back(j, j, flags, j * kVgSets + sets[j]);
        }
        vg.total_commands = static_cast<int32_t>(sets.size());
        vg.largest_job = 1;
    }

    // Culls and reads back `count` commands from `first`.
    std::vector<uint32_t> Cull(uint64_t limit, size_t first, size_t count) {
        CullVirtualGeometryJobs(vg, camera, in, program, ring, buffers, limit, clusters_, triangles_);
        std::vector<uint32_t> out(count * 5);
        glFinish();
        // A command is five 32-bit values, 20 bytes, in the layout of indexed indirect draws:
        // index count, instance count, first index, base vertex, base instance. Command n
        // therefore starts at out[(n - first) * 5].
        glGetNamedBufferSubData(buffers.commands, GLintptr(first * 20), GLsizeiptr(out.size() * 4), out.data());
        return out;
    }
    std::vector<uint32_t> Cull() { return Cull(VgCommandLimitBytes(), 0, vg.jobs.size() / 2); }

    Shader program;
    ReadbackRing ring;
    VgCullBuffers buffers;
    VirtualGeometryJobs vg;
    VgCullInputs in;
    Camera camera;
    uint32_t models = 0;
    int32_t clusters_ = -1, triangles_ = -1;
};

// A cluster is drawn when its own error is small enough on screen and its parent's isn't, so that
// a parent and its children don't both appear. The frustum of its set can still reject it, except
// in the lamp set.
TEST_F(GlVgCull, ClustersAreCutByErrorAndCulledByTheirSet) {
    const float kNone = 1e30f;
    struct Case {
        const char* what;
        VgCluster cluster;
        uint32_t set;
        bool drawn;
    } cases[] = {
        {"no parent, small own error", At({0, 0, -10}, 0.0f, kNone), 0, true},
        {"parent too coarse, own fine", At({0, 0, -10}, 0.001f, 1.0f), 0, true},
        {"own error too large", At({0, 0, -10}, 1.0f, kNone), 0, false},
        {"parent already fine enough", At({0, 0, -10}, 0.0f, 0.001f), 0, false},
        {"outside the camera's frustum", At({100, 0, -10}, 0.0f, kNone), 0, false},
        {"behind the camera", At({0, 0, 10}, 0.0f, kNone), 0, false},
        {"outside a cascade's frustum", At({100, 0, -10}, 0.0f, kNone), 2, false},
        {"lamp set: never frustum-tested", At({100, 0, -10}, 0.0f, kNone), 5, true},
    };
    for (int c = 0; c < 4; ++c) in.cascades[c] = in.view_proj;
    std::vector<VgCluster> clusters;
    std::vector<uint32_t> sets;
    for (const Case& c : cases) {
        clusters.push_back(c.cluster);
        sets.push_back(c.set);
    }
    Jobs(clusters, sets);
    const std::vector<uint32_t> commands = Cull();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        // Without compaction a culled cluster keeps its slot with an index count of 0, which draws
        // nothing; the instance fields are still filled in.
        EXPECT_EQ(commands[i * 5], cases[i].drawn ? 30u : 0u);
        EXPECT_EQ(commands[i * 5 + 1], 1u);
        EXPECT_EQ(commands[i * 5 + 4], i);   // base instance: the job's instance slot
    }
    EXPECT_EQ(buffers.dispatches, 1u);
}

TEST_F(GlVgCull, BackFacingConesAreDroppedForTheCameraOnly) {
    VgCluster away = At({0, 0, -10}, 0.0f, 1e30f);
    away.cone_apex = glm::vec4(0, 0, -10, 1);
    away.cone_axis = glm::vec4(0, 0, -1, 0.0f);   // faces along the view: its back is seen
    VgCluster toward = away;
    toward.cone_axis = glm::vec4(0, 0, 1, 0.0f);
    Jobs({away, toward, away}, {0, 1, 5}, 1u);
    in.cascades[0] = in.view_proj;
    const std::vector<uint32_t> commands = Cull();
    EXPECT_EQ(commands[0], 0u);    // camera, facing away
    EXPECT_EQ(commands[5], 30u);   // a cascade: no cone test
    EXPECT_EQ(commands[10], 30u);  // lamps never cone-tested
}

TEST_F(GlVgCull, AnOrthographicCameraGivesTheSameErrorAtAnyDistance) {
    camera.orthographic = true;
    camera.ortho_height = 10.0f;   // 72 pixels a unit: 0.01 -> 0.72 px, 0.02 -> 1.44 px
    in.view_proj = glm::ortho(-10.0f, 10.0f, -5.0f, 5.0f, 0.1f, 1000.0f);
    // The second and third jobs tell the projections apart. In the fixture's perspective view a
    // unit 500 away is about 1.25 pixels, so an error of 0.02 would be 0.025 pixels: the second
    // would give way to its parent and the third would be drawn. Here both outcomes reverse.
    Jobs({At({0, 0, -5}, 0.01f, 0.02f), At({0, 0, -500}, 0.01f, 0.02f), At({0, 0, -500}, 0.02f, 1e30f)}, {0, 0, 0});
    const std::vector<uint32_t> commands = Cull();
    EXPECT_EQ(commands[0], 30u);
    EXPECT_EQ(commands[5], 30u);
    EXPECT_EQ(commands[10], 0u);
}

TEST_F(GlVgCull, CompactionWritesOnlyKeptClustersAtTheRunsNextSlots) {
    vg = VirtualGeometryJobs{};
    vg.clusters = {At({0, 0, -10}, 1.0f, 1e30f, 0), At({0, 0, -10}, 0.0f, 1e30f, 30), At({0, 0, -9}, 0.0f, 1e30f, 60)};
    vg.clusters_dirty = true;
    VgGroup g;
    g.command_count[0] = 3;
    vg.groups.push_back(g);
    // One job covering clusters 0 to 2 with base vertex 7, its commands starting at slot 0 with
    // instance slot 4. The first cluster fails on its own error of 1.0, so only two of the three
    // reserved slots are used.
    vg.jobs = {glm::uvec4(0, 3, 0, 7), glm::uvec4(0, 4, 0, 0)};
    vg.total_commands = 3;
    vg.largest_job = 3;
    in.compact = true;
    const std::vector<uint32_t> commands = Cull(VgCommandLimitBytes(), 0, 2);
    std::vector<uint32_t> firsts = {commands[2], commands[7]};
    // Shader invocations append in no fixed order, so the first indices are sorted before the
    // comparison.
    std::sort(firsts.begin(), firsts.end());
    EXPECT_EQ(firsts, (std::vector<uint32_t>{30, 60}));
    EXPECT_EQ(commands[0], 30u);
    EXPECT_EQ(commands[3], 7u);   // base vertex
    EXPECT_EQ(commands[4], 4u);   // instance slot
    uint32_t run = 0;
    glGetNamedBufferSubData(buffers.run_counts, 0, 4, &run);
    EXPECT_EQ(run, 2u);
}

TEST_F(GlVgCull, AFrameWithoutJobsZeroesTheStatisticsAndDispatchesNothing) {
    // Starts from a value other than 0 to prove that the call writes both. Cull() can't be used
    // here, as there is no command buffer to read back from.
    clusters_ = triangles_ = 7;
    CullVirtualGeometryJobs(vg, camera, in, program, ring, buffers, VgCommandLimitBytes(), clusters_, triangles_);
    EXPECT_EQ(clusters_, 0);
    EXPECT_EQ(triangles_, 0);
    EXPECT_EQ(buffers.dispatches, 0u);
    EXPECT_EQ(buffers.commands, 0u);
}

TEST_F(GlVgCull, TheCameraSetsDrawnClustersAreCounted) {
    Jobs({At({0, 0, -10}, 0.0f, 1e30f), At({100, 0, -10}, 0.0f, 1e30f)}, {0, 0, 5});
    Cull();
    // The count arrives through the read-back ring on a later call.
    for (int i = 0; i < 20 && clusters_ != 1; ++i) {
        glFinish();
        Cull();
    }
    EXPECT_EQ(clusters_, 1);    // the lamp set's and the culled cluster aren't counted
    EXPECT_EQ(triangles_, 10);
}

TEST_F(GlVgCull, MoreThan65535JobsTakeSeveralDispatches) {
    std::vector<uint32_t> sets(65535 + 10, 0u);
    Jobs({At({0, 0, -10}, 0.0f, 1e30f)}, sets);
    // 65535 is the work group count OpenGL guarantees for one dispatch, so 65545 jobs need a
    // second. Commands 65533 to 65544 straddle that border: the last two of the first 65535 jobs
    // and the ten after them.
    const std::vector<uint32_t> tail = Cull(VgCommandLimitBytes(), sets.size() - 12, 12);
    EXPECT_EQ(buffers.dispatches, 2u);
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(tail[i * 5], 30u) << i;
}

TEST_F(GlVgCull, CommandsPastTheBuffersLimitAreLeftToBeDrawnWhole) {
    Jobs({At({0, 0, -10}, 0.0f, 1e30f)}, {0, 0, 0, 0, 0});
    // The 60 bytes hold three of the five commands. Jobs 3 and 4 get none, so whole_from_job is
    // the index of the first job without room, and no more than three commands may be read.
    const std::vector<uint32_t> commands = Cull(3 * 20, 0, 3);
    EXPECT_EQ(buffers.whole_from_job, 3u);
    EXPECT_LE(buffers.command_capacity, 60u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(commands[i * 5], 30u);
}

} // namespace
} // namespace kx
