// The knife mesh's exports: the render chunks rebuilt only where they changed, and the live
// surface as mesh parts with corners kept apart where they differ.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "CutMeshes.h"
#include "physics/knife/EditMesh.h"
#include "render_data/Material.h"
#include "render_data/RenderFlags.h"

namespace {

using kx::PartList;
using kx::knife::EditMesh;

std::vector<const kx::Mesh*> Meshes(const std::vector<EditMesh::ChunkMesh>& list) {
    std::vector<const kx::Mesh*> out;
    for (const EditMesh::ChunkMesh& c : list) out.push_back(c.mesh.get());
    return out;
}

// Meshes made here stay on the CPU: no renderer runs in these tests.
class KnifeExport : public testing::Test {
protected:
    void SetUp() override { kx::GlRendererActive = false; }
};

// A bar of 12,288 triangles: several render chunks along its length.
EditMesh ChunkedBar() {
    cutmesh::Soup s = cutmesh::Box({-2, -0.2f, -0.2f}, {2, 0.2f, 0.2f});
    for (int i = 0; i < 5; ++i) s = cutmesh::Subdivide(s);
    return EditMesh(PartList{cutmesh::PartOf(s)});
}

TEST_F(KnifeExport, ChunkMeshesRebuildOnlyWhatChanged) {
    EditMesh mesh = ChunkedBar();
    const std::vector<const kx::Mesh*> first = Meshes(mesh.ChunkMeshes());
    ASSERT_GT(first.size(), 2u);
    // No edit: the same list, the same mesh objects.
    EXPECT_EQ(Meshes(mesh.ChunkMeshes()), first);

    // A split inside one chunk: only that chunk's mesh is new.
    mesh.SplitFace(0, (mesh.positions[mesh.faces[0].v[0]] + mesh.positions[mesh.faces[0].v[1]] +
                       mesh.positions[mesh.faces[0].v[2]]) / 3.0f);
    const std::vector<const kx::Mesh*> second = Meshes(mesh.ChunkMeshes());
    ASSERT_EQ(second.size(), first.size());
    size_t changed = 0;
    for (size_t i = 0; i < first.size(); ++i) changed += first[i] != second[i];
    EXPECT_EQ(changed, 1u);

    // A chunk whose faces all went is no longer listed.
    const uint32_t chunk = mesh.faces[0].chunk;
    for (uint32_t f = 0; f < mesh.faces.size(); ++f)
        if (mesh.faces[f].alive && mesh.faces[f].chunk == chunk) mesh.KillFace(f);
    EXPECT_EQ(mesh.ChunkMeshes().size(), first.size() - 1);
    EXPECT_FALSE(mesh.chunks[chunk].mesh);
    // The whole surface still fills the other chunks' meshes.
    size_t indices = 0;
    for (const EditMesh::ChunkMesh& c : mesh.ChunkMeshes()) indices += c.mesh->indices.size();
    EXPECT_EQ(indices, 3u * static_cast<size_t>(mesh.alive_faces));
}

TEST_F(KnifeExport, AHardNormalCubeKeepsItsCornersApart) {
    EditMesh mesh(PartList{cutmesh::HardBox({0, 0, 0}, {1, 1, 1})});
    EXPECT_EQ(mesh.positions.size(), 8u);
    const std::vector<kx::cut::MeshPart> parts = mesh.ExportPieces();
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].vertices.size(), 24u);
    EXPECT_EQ(parts[0].indices.size(), 36u);
    EXPECT_FALSE(parts[0].cap);
    const std::vector<EditMesh::ChunkMesh>& chunks = mesh.ChunkMeshes();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].mesh->vertices.size(), 24u);
}

TEST_F(KnifeExport, CapsComeOutAsPartsOfTheirOwn) {
    EditMesh mesh(PartList{cutmesh::PartOf(cutmesh::Subdivide(cutmesh::Box({-1, -0.2f, -0.2f}, {1, 0.2f, 0.2f})))});
    kx::knife::Stroke stroke;
    kx::knife::CutSettings settings;
    settings.cap_material = std::make_shared<kx::Material>();
    kx::knife::SweepStats stats;
    ASSERT_TRUE(mesh.KnifeStep(stroke, {0.1f, 0.5f, -0.5f}, {0.1f, 0.5f, 0.5f}, {0.1f, 0.0f, -0.5f}, {0.1f, 0.0f, 0.5f},
                               settings, &stats));
    const std::vector<kx::cut::MeshPart> parts = mesh.ExportPieces();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_FALSE(parts[0].cap);
    EXPECT_TRUE(parts[1].cap);
    EXPECT_EQ(parts[1].material, settings.cap_material);
    EXPECT_EQ(parts[1].indices.size(), 3u * static_cast<size_t>(stats.cap_faces));
    for (const kx::cut::MeshPart& part : parts)
        for (uint32_t i : part.indices) ASSERT_LT(i, part.vertices.size());
    EditMesh empty{PartList{}};
    EXPECT_TRUE(empty.ExportPieces().empty());
    EXPECT_TRUE(empty.ChunkMeshes().empty());
}

} // namespace
