// The light grid built on the GPU, read back and compared with the CPU's lists.
#include <cstring>

#include <glm/gtc/matrix_transform.hpp>

#include "GlPostFixture.h"
#include "render/Clusters.h"
#include "render/GlLightGrid.h"

namespace kx {
namespace {

// Builds the light grid from a few lamps, reads its storage buffers back and holds them against
// light_grid::AssignLights, which works out the same lists on the CPU.
class GlPostLightGrid : public gltest::GlPostContext {
protected:
    void SetUp() override {
        GlPostContext::SetUp();
        if (HasFatalFailure()) return;   // no window: nothing to set up
        ::testing::internal::CaptureStderr();
        const bool ok = grid_.Init();
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ok) << log;
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, hence the check for a window before any GL
        // object is released.
        if (ok_) grid_.Release();
        GlPostContext::TearDown();
    }
    template <typename T>
    std::vector<T> ReadBuffer(uint32_t buffer, size_t count) {
        std::vector<T> out(count);
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
        // T has to match the buffer's layout byte for byte. A range past the buffer's end is a GL
        // error that copies nothing, so `out` would keep its initial values.
        glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(count * sizeof(T)), out.data());
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
        return out;
    }
    LightClusters grid_;
};

TEST_F(GlPostLightGrid, GpuListsMatchTheLampsEachClusterTouches) {
    const glm::mat4 view = glm::lookAt(glm::vec3(2, 1, 5), glm::vec3(2, 1, 0), glm::vec3(0, 1, 0));
    const glm::vec2 tanHalf(0.7f * 16.0f / 9.0f, 0.7f);
    std::vector<GpuLight> lamps;
    // xyz is the world position and w the range. From the camera at (2, 1, 5) the first lamp lies
    // at (0.3, 0.1, -8) in view space, and the five together span depths from 1 to 35.
    const glm::vec4 spots[] = {{2.3f, 1.1f, -3.0f, 1.5f}, {-4.0f, 0.0f, -10.0f, 4.0f}, {2.0f, 1.0f, 2.0f, 0.5f},
                               {9.0f, 3.0f, -30.0f, 6.0f}, {2.1f, 0.9f, 4.0f, 0.3f}};
    for (const glm::vec4& s : spots) {
        GpuLight l;
        l.pos_range = s;
        lamps.push_back(l);
    }
    BuildLightClusters(grid_, lamps, view, tanHalf, glm::vec2(0.0f), 0.1f, 200.0f);
    EXPECT_FLOAT_EQ(grid_.near_distance, 0.1f);

    const auto ranges = ReadBuffer<glm::uvec2>(grid_.ranges_buffer, light_grid::kClusters);
    const auto indices = ReadBuffer<uint32_t>(grid_.indices_buffer, light_grid::kClusters * 256u);
    const auto expected = light_grid::AssignLights(light_grid::ViewSpheres(lamps, view), 5,
                                                   light_grid::MakeDepthRange(0.1f, 200.0f), tanHalf,
                                                   glm::vec2(0.0f));
    size_t listed = 0;
    for (int c = 0; c < light_grid::kClusters; ++c) {
        // Each cluster owns a fixed block of 256 indices, so cluster 3 starts at 768 however many
        // lamps the clusters before it list.
        ASSERT_EQ(ranges[c].x, static_cast<uint32_t>(c) * 256u);
        // This stops the test on a wrong count, because the loop below would otherwise index past
        // the end of expected[c]. That loop compares the order of the lamps too.
        ASSERT_EQ(ranges[c].y, expected[c].size()) << "cluster " << c;
        for (uint32_t i = 0; i < ranges[c].y; ++i) EXPECT_EQ(indices[ranges[c].x + i], expected[c][i]);
        listed += ranges[c].y;
    }
    // Two sets of empty lists would also match, so at least one lamp must have been listed.
    EXPECT_GT(listed, 0u);

    // Bound for the lit programs at 0, 1 and 2.
    BindLightClusters(grid_);
    GLint bound = 0;
    glGetIntegeri_v(GL_SHADER_STORAGE_BUFFER_BINDING, 1, &bound);
    EXPECT_EQ(static_cast<uint32_t>(bound), grid_.ranges_buffer);
    const auto uploaded = ReadBuffer<GpuLight>(grid_.lights_buffer, 5);
    EXPECT_EQ(std::memcmp(uploaded.data(), lamps.data(), 5 * sizeof(GpuLight)), 0);
}

TEST_F(GlPostLightGrid, FrameWithoutLampsListsNothing) {
    // A previous build with lamps must not leave counts behind.
    GpuLight l;
    l.pos_range = glm::vec4(0, 0, -5, 3);
    // The lamp is 5 m in front of an identity camera with a range of 3, well inside the depth
    // range, so this build has something to list.
    BuildLightClusters(grid_, {l}, glm::mat4(1.0f), glm::vec2(1.0f), glm::vec2(0.0f), 0.1f, 100.0f);
    // The tiny depth range also tests the limits: near 0.01 is raised to 0.05 and far 0.02 to 0.1,
    // which keeps far beyond near.
    BuildLightClusters(grid_, {}, glm::mat4(1.0f), glm::vec2(1.0f), glm::vec2(0.0f), 0.01f, 0.02f);
    EXPECT_FLOAT_EQ(grid_.near_distance, 0.05f);
    EXPECT_FLOAT_EQ(grid_.far_distance, 0.1f);
    const auto ranges = ReadBuffer<glm::uvec2>(grid_.ranges_buffer, light_grid::kClusters);
    // Only the counts matter here, since a count of 0 means that no index of the cluster is read.
    for (const glm::uvec2& r : ranges) ASSERT_EQ(r.y, 0u);
}

} // namespace
} // namespace kx
