// What each frame copies of a mesh the CPU rewrites: its vertices when they changed, and the
// positions of the upload before, until those caught up with the current ones.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "vk/Deforming.h"

namespace kx::vk {
namespace {

// Meshes made here stay off the OpenGL buffers.
class Deforming : public ::testing::Test {
protected:
    void SetUp() override { GlRendererActive = false; }
};

struct Step {
    bool rewrite;
    size_t vertexCopies, previousCopies;
    bool previousDiffersAfter;
};

TEST_F(Deforming, AMeshThatChangesOnceCopiesItsOldPositionsThenTheCurrentOnesThenNothing) {
    auto mesh = std::make_shared<Mesh>(std::vector<Vertex>(3), std::vector<uint32_t>{0, 1, 2});
    DeformingMesh d;
    d.mesh = mesh;
    d.firstVertex = 10;
    d.vertexCount = 3;
    d.previousStart = 4;
    d.uploaded = mesh->revision;
    for (const Vertex& v : mesh->vertices) d.previous.emplace_back(v.position, 1.0f);
    std::vector<DeformingMesh> meshes{d};

    const Step steps[] = {
        {true, 1, 1, true},    // the old positions go up with the new vertices
        {false, 0, 1, false},  // the current positions once more: the motion ends
        {false, 0, 0, false},  // nothing left to copy
    };
    std::vector<uint8_t> staging;
    for (size_t k = 0; k < std::size(steps); ++k) {
        const Step& s = steps[k];
        std::vector<Vertex> moved = mesh->vertices;
        for (Vertex& v : moved) v.position.x += 1.0f;
        if (s.rewrite) mesh->UpdateVertices(moved);
        const size_t bytes = DeformingBytes(meshes);
        staging.assign(bytes, 0);
        const DeformingUpload up = StageDeforming(meshes, staging.data());
        ASSERT_EQ(up.vertices.size(), s.vertexCopies) << "frame " << k;
        ASSERT_EQ(up.previous.size(), s.previousCopies) << "frame " << k;
        EXPECT_EQ(meshes[0].previousDiffers, s.previousDiffersAfter) << "frame " << k;
        uint64_t total = 0;
        for (const auto* list : {&up.vertices, &up.previous})
            for (const StagedCopy& c : *list) total += c.bytes;
        EXPECT_EQ(total, bytes) << "frame " << k;
        if (k == 0) {
            EXPECT_EQ(up.previous[0].to, 4u * 16u);
            EXPECT_EQ(up.vertices[0].to, 10u * sizeof(Vertex));
            glm::vec4 first;
            std::memcpy(&first, staging.data() + up.previous[0].from, sizeof first);
            EXPECT_EQ(first.x, 0.0f) << "the positions before the rewrite";
        }
        if (k == 1) {
            glm::vec4 first;
            std::memcpy(&first, staging.data() + up.previous[0].from, sizeof first);
            EXPECT_EQ(first.x, 1.0f) << "the rewritten positions";
        }
    }
}

// A mesh that grew since it got its range copies no more than the range holds.
TEST_F(Deforming, ARewriteNeverCopiesPastTheMeshsRange) {
    auto mesh = std::make_shared<Mesh>(std::vector<Vertex>(4), std::vector<uint32_t>{0, 1, 2});
    DeformingMesh d;
    d.mesh = mesh;
    d.vertexCount = 2;
    std::vector<DeformingMesh> meshes{d};
    ++mesh->revision;
    std::vector<uint8_t> staging(DeformingBytes(meshes));
    const DeformingUpload up = StageDeforming(meshes, staging.data());
    ASSERT_EQ(up.vertices.size(), 1u);
    EXPECT_EQ(up.vertices[0].bytes, 2 * sizeof(Vertex));
    EXPECT_TRUE(up.previous.empty()) << "no previous positions were placed";
}

} // namespace
} // namespace kx::vk
