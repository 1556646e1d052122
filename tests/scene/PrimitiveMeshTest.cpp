// Meshes and skins from glTF primitives, built from small documents made in memory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/JobPool.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/GltfAccessors.h"
#include "scene/GltfDocument.h"
#include "scene/GltfPrimitives.h"

namespace kx {
namespace {

// Builds a document with one buffer; every helper returns the index it made.
struct Doc {
    kx::gltf::Model m;
    // Buffer 0 has to exist before the first View call, which indexes it without checking. All
    // data of a document goes into this one buffer.
    Doc() { m.buffers.emplace_back(); }

    int View(const void* data, size_t bytes, size_t stride = 0) {
        // Padding to a multiple of 4 puts each view on a boundary that suits floats and 32-bit
        // indices. After 36 bytes of positions and a 2-byte index list the buffer holds 38 bytes,
        // so the next view starts at 40.
        auto& buf = m.buffers[0].data;
        while (buf.size() % 4) buf.push_back(0);
        kx::gltf::BufferView v;
        v.buffer = 0;
        // Taken after the padding and before the insert, so that it names the first byte of the
        // copied data.
        v.byte_offset = buf.size();
        v.byte_length = bytes;
        // A stride of 0 means tightly packed elements in glTF; only interleaved data needs another
        // value.
        v.byte_stride = stride;
        const auto* p = static_cast<const unsigned char*>(data);
        buf.insert(buf.end(), p, p + bytes);
        m.buffer_views.push_back(v);
        return static_cast<int>(m.buffer_views.size()) - 1;
    }
    // A view of -1 makes an accessor with no data behind it, which glTF defines as all zeros. The
    // count is stored as given and never compared with the view, so tests can also describe
    // accessors that don't fit.
    int Accessor(int view, int componentType, int type, size_t count, size_t offset = 0, bool normalized = false) {
        kx::gltf::Accessor a;
        a.buffer_view = view;
        a.component_type = componentType;
        a.type = type;
        a.count = count;
        a.byte_offset = offset;
        a.normalized = normalized;
        m.accessors.push_back(a);
        return static_cast<int>(m.accessors.size()) - 1;
    }
    int Floats(const std::vector<float>& f, int type, int components) {
        const int view = View(f.data(), f.size() * sizeof(float));
        // The count is in elements, not floats: the nine floats of kTriangle as Vec3 give 9 / 3 =
        // 3.
        return Accessor(view, kx::gltf::kComponentFloat, type, f.size() / static_cast<size_t>(components));
    }
    int Vec3(const std::vector<float>& f) { return Floats(f, kx::gltf::kTypeVec3, 3); }
    int Vec2(const std::vector<float>& f) { return Floats(f, kx::gltf::kTypeVec2, 2); }
    template <class T>
    int Scalars(const std::vector<T>& values, int componentType, int type = kx::gltf::kTypeScalar, size_t per = 1) {
        // View copies the bytes into the buffer, so callers may pass temporaries. The element type
        // T must match componentType, since only its size is used here.
        const int view = View(values.data(), values.size() * sizeof(T));
        return Accessor(view, componentType, type, values.size() / per);
    }
    // A mesh of one primitive per attribute map given; returns the mesh index.
    int Mesh(std::vector<kx::gltf::Primitive> prims) {
        kx::gltf::Mesh mesh;
        // The primitives are stored by value, so a primitive has to be complete before it is
        // passed in; later changes to the caller's copy don't reach the document.
        mesh.primitives = std::move(prims);
        m.meshes.push_back(mesh);
        return static_cast<int>(m.meshes.size()) - 1;
    }
};

// With indices left at -1 the primitive has no index accessor and its vertices are used in the
// order they are stored.
kx::gltf::Primitive Prim(std::map<std::string, int> attributes, int indices = -1, int mode = kx::gltf::kModeTriangles) {
    kx::gltf::Primitive p;
    p.attributes = std::move(attributes);
    p.indices = indices;
    p.mode = mode;
    return p;
}

// One triangle in the XY plane, counter-clockwise seen from +Z.
const std::vector<float> kTriangle = {0, 0, 0, 1, 0, 0, 0, 1, 0};

class PrimitiveMeshTest : public ::testing::Test {
protected:
    // The flag is global, so it is set before each test and not inherited from whatever ran
    // earlier in the process.
    void SetUp() override { GlRendererActive = false; }
    // Reads primitive 0 of the mesh directly, without the name that BuildMeshPrimitives takes for
    // sharing. A set of -1 asks for no lightmap coordinates.
    std::shared_ptr<Mesh> Build(const Doc& d, int mesh, int set = -1, glm::vec2 offset = glm::vec2(0.0f)) {
        return BuildPrimitiveMesh(d.m, mesh, 0, set, offset);
    }
};

TEST_F(PrimitiveMeshTest, PositionsOnlyGetFlatNormalsTangentsAndDefaults) {
    Doc d;
    const int mesh = d.Mesh({Prim({{"POSITION", d.Vec3(kTriangle)}})});
    auto m = Build(d, mesh);
    ASSERT_TRUE(m);
    // Without an index accessor the indices are made up as 0, 1, 2, one for each vertex.
    EXPECT_EQ(m->indices, (std::vector<uint32_t>{0, 1, 2}));
    for (const Vertex& v : m->vertices) {
        // The edges from the first corner are (1, 0, 0) and (0, 1, 0), and their cross product is
        // (0, 0, 1).
        EXPECT_EQ(v.normal, glm::vec3(0, 0, 1));
        EXPECT_EQ(v.uv, glm::vec2(0));
        // Lightmap coordinates of -1 mark a vertex without any, whereas the missing ordinary
        // coordinates become 0.
        EXPECT_EQ(v.lightmap_uv, glm::vec2(-1));
        // With no texture coordinates there is no preferred tangent direction, so only unit length
        // and a right angle to the normal are required.
        EXPECT_NEAR(glm::length(glm::vec3(v.tangent)), 1.0f, 1e-5f);
        EXPECT_NEAR(glm::dot(glm::vec3(v.tangent), v.normal), 0.0f, 1e-5f);
    }
    EXPECT_EQ(m->bounds_max, glm::vec3(1, 1, 0));
}

TEST_F(PrimitiveMeshTest, TangentsAreComputedOnlyWhereSomethingDraws) {
    Doc d;
    // u runs along +Y, so the computed tangent differs from the starting (1, 0, 0, 1).
    const int uv = d.Vec2({0, 0, 0, 1, 1, 0});
    const int mesh = d.Mesh({Prim({{"POSITION", d.Vec3(kTriangle)}, {"TEXCOORD_0", uv}})});
    const struct {
        // The edges (1, 0, 0) and (0, 1, 0) have texture steps (0, 1) and (1, 0). So u grows along
        // (0, 1, 0), the tangent, and v along (1, 0, 0). The cross product of normal and tangent
        // is (-1, 0, 0), opposite to v, which makes the sign in w -1. A headless run keeps the
        // starting value.
        bool headless;
        glm::vec4 tangent;
    } cases[] = {{false, {0, 1, 0, -1}}, {true, {1, 0, 0, 1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headless);
        HeadlessRun = c.headless;
        auto m = Build(d, mesh);
        // Cleared straight after the build and before the assertion, which leaves the test when it
        // fails. SetUp doesn't reset this flag, so it would otherwise stay on for later tests.
        HeadlessRun = false;
        ASSERT_TRUE(m);
        for (const Vertex& v : m->vertices) EXPECT_EQ(v.tangent, c.tangent);
    }
}

TEST_F(PrimitiveMeshTest, AttributesAreReadWithStrideAndNormalisation) {
    Doc d;
    // Interleaved position + normal, 24-byte stride.
    const std::vector<float> interleaved = {0, 0, 0, 0, 1, 0, 2, 0, 0, 0, 1, 0, 0, 3, 0, 0, 1, 0};
    // Eighteen floats are 72 bytes, three elements of 24: 12 bytes of position, then 12 of normal.
    const int view = d.View(interleaved.data(), interleaved.size() * 4, 24);
    const int pos = d.Accessor(view, kx::gltf::kComponentFloat, kx::gltf::kTypeVec3, 3, 0);
    // The offset of 12 skips the position within each element. The last normal ends at 12 + 2 * 24
    // + 12 = 72, exactly the end of the view, so a bounds check that counted a full stride after
    // the last element would wrongly refuse it.
    const int nrm = d.Accessor(view, kx::gltf::kComponentFloat, kx::gltf::kTypeVec3, 3, 12);
    // As normalised 16-bit values 65535 becomes 1.0, so vertex 1 reads as (1, 0).
    const std::vector<uint16_t> uvs = {0, 0, 65535, 0, 0, 65535};
    const int uvView = d.View(uvs.data(), uvs.size() * 2);
    const int uv = d.Accessor(uvView, kx::gltf::kComponentUnsignedShort, kx::gltf::kTypeVec2, 3, 0, true);
    // The order is reversed so that indices read from the file can't be mistaken for the 0, 1, 2
    // given to a primitive without any.
    const int idx = d.Scalars<uint8_t>({2, 1, 0}, kx::gltf::kComponentUnsignedByte);
    const int mesh = d.Mesh({Prim({{"POSITION", pos}, {"NORMAL", nrm}, {"TEXCOORD_0", uv}}, idx)});
    auto m = Build(d, mesh);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->vertices[1].position, glm::vec3(2, 0, 0));
    EXPECT_EQ(m->vertices[2].position, glm::vec3(0, 3, 0));
    EXPECT_EQ(m->vertices[2].normal, glm::vec3(0, 1, 0));
    EXPECT_EQ(m->vertices[1].uv, glm::vec2(1, 0));
    EXPECT_EQ(m->indices, (std::vector<uint32_t>{2, 1, 0}));
}

TEST_F(PrimitiveMeshTest, NormalsWithoutDataAreZeroAndNotFlat) {
    Doc d;
    // The attribute is present but has no view, so it reads as zeros. Its presence alone is enough
    // to keep flat normals from being computed.
    const int nrm = d.Accessor(-1, kx::gltf::kComponentFloat, kx::gltf::kTypeVec3, 3);
    const int mesh = d.Mesh({Prim({{"POSITION", d.Vec3(kTriangle)}, {"NORMAL", nrm}})});
    auto m = Build(d, mesh);
    ASSERT_TRUE(m);
    for (const Vertex& v : m->vertices) EXPECT_EQ(v.normal, glm::vec3(0));
}

TEST_F(PrimitiveMeshTest, LightmapSetChoosesTheSecondCoordinates) {
    Doc d;
    const int uv0 = d.Vec2({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f});
    const int mesh = d.Mesh({Prim({{"POSITION", d.Vec3(kTriangle)}, {"TEXCOORD_0", uv0}})});
    const glm::vec2 offset(1.0f, 2.0f);
    struct Case {
        int set;
        glm::vec2 lightmap1;
    };
    // Set 0 reuses TEXCOORD_0 shifted by the offset: (0.3, 0.4) + (1, 2) = (1.3, 2.4) at vertex 1.
    // Set 1 isn't in the primitive, so the result is the same plain -1 as with no set, and the
    // offset isn't added to it.
    const Case cases[] = {{-1, {-1, -1}}, {0, glm::vec2(0.3f, 0.4f) + offset}, {1, {-1, -1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        auto m = Build(d, mesh, c.set, offset);
        ASSERT_TRUE(m);
        // The offset applies to the lightmap coordinates alone; the ordinary ones stay as stored
        // in every case.
        EXPECT_EQ(m->vertices[1].uv, glm::vec2(0.3f, 0.4f));
        EXPECT_EQ(m->vertices[1].lightmap_uv, c.lightmap1);
    }
}

TEST_F(PrimitiveMeshTest, SkinningNeedsJointsAndWeights) {
    Doc d;
    // Twelve bytes at four per element make three elements, so vertex 1 owns joints 5, 6, 7 and 8.
    // The accessor isn't normalised, because joints are whole numbers.
    const int joints = d.Scalars<uint8_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, kx::gltf::kComponentUnsignedByte,
                                          kx::gltf::kTypeVec4, 4);
    // Each group of four adds up to 255, so the normalised weights of a vertex add up to 1; vertex
    // 1 has 128 + 127.
    const std::vector<uint8_t> w = {255, 0, 0, 0, 128, 127, 0, 0, 0, 0, 0, 255};
    const int wView = d.View(w.data(), w.size());
    const int weights = d.Accessor(wView, kx::gltf::kComponentUnsignedByte, kx::gltf::kTypeVec4, 3, 0, true);
    const int pos = d.Vec3(kTriangle);
    const int onlyJoints = d.Mesh({Prim({{"POSITION", pos}, {"JOINTS_0", joints}})});
    const int both = d.Mesh({Prim({{"POSITION", pos}, {"JOINTS_0", joints}, {"WEIGHTS_0", weights}})});

    auto a = Build(d, onlyJoints);
    ASSERT_TRUE(a);
    for (const Vertex& v : a->vertices) {
        // Joints without weights are dropped as a pair, so a vertex never names joints that
        // nothing weighs.
        EXPECT_EQ(v.joints, glm::vec4(0));
        EXPECT_EQ(v.weights, glm::vec4(0));
    }
    auto b = Build(d, both);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->vertices[1].joints, glm::vec4(5, 6, 7, 8));
    EXPECT_EQ(b->vertices[0].weights, glm::vec4(1, 0, 0, 0));
    EXPECT_NEAR(b->vertices[1].weights.x, 128.0f / 255.0f, 1e-6f);
}

TEST_F(PrimitiveMeshTest, OnlyTriangleListsArePartsAndUnmorphedMeshesAreShared) {
    Doc d;
    const int pos = d.Vec3(kTriangle);
    // Of the four primitives only the second gives a part: the first is a strip, the third has no
    // attributes and the last has normals but no positions.
    const int mesh = d.Mesh({Prim({{"POSITION", pos}}, -1, kx::gltf::kModeTriangleStrip), Prim({{"POSITION", pos}}),
                             Prim({}), Prim({{"NORMAL", pos}})});
    auto first = BuildMeshPrimitives(d.m, mesh, -1, "props.glb", glm::vec2(0));
    ASSERT_EQ(first.size(), 1u);
    auto again = BuildMeshPrimitives(d.m, mesh, -1, "props.glb", glm::vec2(0));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].mesh, first[0].mesh);
    // An empty source name turns sharing off, even though the first mesh is still alive in the
    // cache.
    EXPECT_NE(BuildMeshPrimitives(d.m, mesh, -1, "", glm::vec2(0))[0].mesh, first[0].mesh);
    // The lightmap set is part of what identifies a shared mesh, since it changes the vertex data.
    EXPECT_NE(BuildMeshPrimitives(d.m, mesh, 0, "props.glb", glm::vec2(0))[0].mesh, first[0].mesh);

    // A dead cache entry is rebuilt.
    const Mesh* old = first[0].mesh.get();
    // The id is copied while the mesh is alive, because clearing both lists drops the last owners
    // and leaves the pointer dangling. Ids are compared instead of addresses, as a new mesh may be
    // allocated where the old one was.
    const uint64_t oldId = old->id;
    first.clear();
    again.clear();
    auto rebuilt = BuildMeshPrimitives(d.m, mesh, -1, "props.glb", glm::vec2(0));
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_NE(rebuilt[0].mesh->id, oldId);

    // Shape keys are never shared.
    Doc morph;
    kx::gltf::Primitive p = Prim({{"POSITION", morph.Vec3(kTriangle)}});
    // The key moves vertex 0 by 1 along Z and leaves the other two in place, which is why one
    // target and one morphed vertex are expected below.
    p.targets.push_back({{"POSITION", morph.Vec3({0, 0, 1, 0, 0, 0, 0, 0, 0})}});
    const int mm = morph.Mesh({p});
    auto m1 = BuildMeshPrimitives(morph.m, mm, -1, "morph.glb", glm::vec2(0));
    auto m2 = BuildMeshPrimitives(morph.m, mm, -1, "morph.glb", glm::vec2(0));
    ASSERT_EQ(m1.size(), 1u);
    EXPECT_NE(m1[0].mesh, m2[0].mesh);
    EXPECT_EQ(m1[0].mesh->morph_target_count, 1);
    EXPECT_EQ(m1[0].mesh->morphed_count, 1);
}

TEST_F(PrimitiveMeshTest, SparseShapeKeyIsUnpacked) {
    Doc d;
    kx::gltf::Primitive p = Prim({{"POSITION", d.Vec3(kTriangle)}});
    // With no view the three elements start as zeros, and the sparse part then replaces element 2
    // with (0, 0, 5).
    const int base = d.Accessor(-1, kx::gltf::kComponentFloat, kx::gltf::kTypeVec3, 3);
    const std::vector<uint16_t> which = {2};
    const std::vector<float> values = {0, 0, 5};
    const int iv = d.View(which.data(), 2);
    const int vv = d.View(values.data(), 12);
    // This reference points into the accessor vector, so no accessor may be added while it is in
    // use. The two views are made beforehand, and the mesh added later doesn't touch that vector.
    kx::gltf::Accessor& sparse = d.m.accessors[static_cast<size_t>(base)];
    sparse.sparse.is_sparse = true;
    sparse.sparse.count = 1;
    sparse.sparse.indices.buffer_view = iv;
    sparse.sparse.indices.byte_offset = 0;
    sparse.sparse.indices.component_type = kx::gltf::kComponentUnsignedShort;
    sparse.sparse.values.buffer_view = vv;
    sparse.sparse.values.byte_offset = 0;
    p.targets.push_back({{"POSITION", base}});
    const int mesh = d.Mesh({p});
    auto m = Build(d, mesh);
    ASSERT_TRUE(m);
    // Vertices that no key moves get -1 and take no room in the key data; vertex 2 is the first to
    // move and gets slot 0.
    EXPECT_EQ(m->morph_slot, (std::vector<int32_t>{-1, -1, 0}));
    // Header, one slot entry, then the key's position and normal delta of slot 0.
    ASSERT_EQ(m->morph_data.size(), 4u);
    EXPECT_EQ(m->morph_data[2], glm::vec4(0, 0, 5, 0));
}

// Every way a hostile file can point outside its data gives no mesh and one error line.
TEST_F(PrimitiveMeshTest, OutOfBoundsDataGivesOneErrorAndNoMesh) {
    struct Case {
        const char* name;
        void (*spoil)(Doc& d, kx::gltf::Primitive& p);
    };
    // The triangle is 36 bytes in view 0. An offset of 40 starts beyond it, and a count of 4 needs
    // 48. The two near SIZE_MAX test for wrapping: two strides of SIZE_MAX / 2 plus 12 wrap round
    // to 10, and an offset of SIZE_MAX - 4 plus 36 wraps to 31. Both would pass a check that
    // simply adds and compares with 36.
    const Case cases[] = {
        {"missing accessor", [](Doc&, kx::gltf::Primitive& p) { p.attributes["POSITION"] = 99; }},
        {"offset past the view",
         [](Doc& d, kx::gltf::Primitive& p) { d.m.accessors[static_cast<size_t>(p.attributes["POSITION"])].byte_offset = 40; }},
        {"count past the view",
         [](Doc& d, kx::gltf::Primitive& p) { d.m.accessors[static_cast<size_t>(p.attributes["POSITION"])].count = 4; }},
        {"huge stride", [](Doc& d, kx::gltf::Primitive&) { d.m.buffer_views[0].byte_stride = SIZE_MAX / 2; }},
        {"view past the buffer", [](Doc& d, kx::gltf::Primitive&) { d.m.buffer_views[0].byte_length = 1000; }},
        {"view offset past the buffer", [](Doc& d, kx::gltf::Primitive&) { d.m.buffer_views[0].byte_offset = SIZE_MAX - 4; }},
        {"missing buffer", [](Doc& d, kx::gltf::Primitive&) { d.m.buffer_views[0].buffer = 3; }},
        {"missing view",
         [](Doc& d, kx::gltf::Primitive& p) { d.m.accessors[static_cast<size_t>(p.attributes["POSITION"])].buffer_view = 7; }},
        {"unknown component type",
         [](Doc& d, kx::gltf::Primitive& p) { d.m.accessors[static_cast<size_t>(p.attributes["POSITION"])].component_type = 1234; }},
        {"endless count without data",
         [](Doc& d, kx::gltf::Primitive& p) {
             // Without a view there is no byte range to limit the count, so it has to be refused
             // on its own. At 12 bytes each, 2^40 normals would take 12 TiB.
             p.attributes["NORMAL"] = d.Accessor(-1, kx::gltf::kComponentFloat, kx::gltf::kTypeVec3, size_t(1) << 40);
         }},
        {"index past the vertices",
         [](Doc& d, kx::gltf::Primitive& p) { p.indices = d.Scalars<uint32_t>({0, 1, 3}, kx::gltf::kComponentUnsignedInt); }},
        {"missing index accessor", [](Doc&, kx::gltf::Primitive& p) { p.indices = 50; }},
        {"missing shape-key accessor", [](Doc&, kx::gltf::Primitive& p) { p.targets.push_back({{"POSITION", 77}}); }},
        {"sparse key names a missing element",
         [](Doc& d, kx::gltf::Primitive& p) {
             const int a = d.Accessor(-1, kx::gltf::kComponentFloat, kx::gltf::kTypeVec3, 3);
             // The accessor has three elements, so 0 to 2 are the valid targets and 9 would write
             // outside the unpacked array.
             static const uint16_t which[] = {9};
             static const float values[] = {1, 1, 1};
             // The reference stays valid through the View calls below, as those grow the buffer
             // and the view list but not the accessors.
             auto& s = d.m.accessors[static_cast<size_t>(a)].sparse;
             s.is_sparse = true;
             s.count = 1;
             s.indices.buffer_view = d.View(which, 2);
             s.indices.component_type = kx::gltf::kComponentUnsignedShort;
             s.indices.byte_offset = 0;
             s.values.buffer_view = d.View(values, 12);
             s.values.byte_offset = 0;
             p.targets.push_back({{"POSITION", a}});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Doc d;
        // Made first in a new document, so the positions are always view 0 and accessor 0, which
        // several of the cases rely on.
        kx::gltf::Primitive p = Prim({{"POSITION", d.Vec3(kTriangle)}});
        // Must come before the mesh is added, because the document keeps its own copy of the
        // primitive.
        c.spoil(d, p);
        const int mesh = d.Mesh({p});
        ::testing::internal::CaptureStderr();
        auto parts = BuildMeshPrimitives(d.m, mesh, -1, "", glm::vec2(0));
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(parts.empty());
        size_t lines = 0;
        // Each search starts one past the previous match, so every error is counted. Exactly one
        // is wanted: neither silence nor a line per bad element.
        for (size_t at = log.find("error glTF:"); at != std::string::npos; at = log.find("error glTF:", at + 1)) ++lines;
        EXPECT_EQ(lines, 1u) << log;
    }
}

// Primitives read ahead on the job pool come out as the same meshes, and what is wrong with one
// is said when the node pass takes it, in the order it takes them.
TEST_F(PrimitiveMeshTest, BatchReadsAheadAndReportsWhenTaken) {
    Doc d;
    const int pos = d.Vec3(kTriangle);
    const int good = d.Mesh({Prim({{"POSITION", pos}}, d.Scalars<uint16_t>({2, 1, 0}, kx::gltf::kComponentUnsignedShort))});
    const int badIndex = d.Mesh({Prim({{"POSITION", pos}}, d.Scalars<uint32_t>({0, 1, 7}, kx::gltf::kComponentUnsignedInt))});
    const int strip = d.Mesh({Prim({{"POSITION", pos}}, -1, kx::gltf::kModeTriangleStrip)});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const int notFinite = d.Mesh({Prim({{"POSITION", d.Vec3({0, 0, 0, nan, 0, 0, 0, 1, 0})}})});
    // A grid large enough to have its tangents summed in pieces.
    const uint32_t side = 257;
    std::vector<float> gridPositions, gridUvs;
    for (uint32_t y = 0; y < side; ++y)
        for (uint32_t x = 0; x < side; ++x) {
            gridPositions.insert(gridPositions.end(), {float(x), std::sin(x * 0.1f) + std::cos(y * 0.07f), float(y)});
            // The two directions of the texture mapping are independent (0.3 * -0.4 - 0.1 * 0.2 =
            // -0.14, not 0), so each triangle has a well-defined tangent to sum.
            gridUvs.insert(gridUvs.end(), {0.3f * x + 0.1f * y, 0.2f * x - 0.4f * y});
        }
    std::vector<uint32_t> gridIndices;
    for (uint32_t y = 0; y + 1 < side; ++y)
        for (uint32_t x = 0; x + 1 < side; ++x) {
            // The corners of one cell: b is to the right of a, c is one row on and e is diagonal.
            // The first cell gives 0, 257, 1 and 1, 257, 258. Stopping one short of side in both
            // loops keeps e within the grid.
            const uint32_t a = y * side + x, b = a + 1, c = a + side, e = c + 1;
            gridIndices.insert(gridIndices.end(), {a, c, b, b, c, e});
        }
    const int large = d.Mesh({Prim({{"POSITION", d.Vec3(gridPositions)}, {"TEXCOORD_0", d.Vec2(gridUvs)}},
                                   d.Scalars<uint32_t>(gridIndices, kx::gltf::kComponentUnsignedInt))});
    // The same grid with a position in its last run that isn't finite, and an index past its
    // vertices: the position is what it is refused for, as when read in one go.
    gridPositions[gridPositions.size() - 2] = nan;
    // The last vertex is 66048, so this index is far outside. The good grid was already copied
    // into the buffer and isn't affected by these edits.
    gridIndices[5] = 1000000;
    const int largeNotFinite = d.Mesh({Prim({{"POSITION", d.Vec3(gridPositions)}},
                                            d.Scalars<uint32_t>(gridIndices, kx::gltf::kComponentUnsignedInt))});

    DecodeBudget budget;
    GltfAccessors accessors(d.m, budget);
    GltfProblems problems;
    // The reader is put together from the four objects above it, so they are declared first and
    // outlive it.
    GltfReader reader{d.m, accessors, budget, problems};
    GltfPrimitiveBatch batch;
    batch.Open(reader,
               {{large, -1}, {largeNotFinite, -1}, {good, -1}, {badIndex, -1}, {strip, -1}, {notFinite, -1}, {good, -1}},
               "", glm::vec2(0));
    // Seven entries were asked for, but the second mention of the good mesh is folded into the
    // first. The strip still counts as an entry.
    ASSERT_EQ(batch.Count(), 6u);
    // The room reserved before the reads: every opened triangle list as if its read succeeds
    // (the strip isn't one), a list without indices a corner a vertex.
    uint64_t vertices = 0, indices = 0;
    batch.ExpectedElements(vertices, indices);
    const uint64_t grid = uint64_t(side) * side;
    // The two grids plus three small triangle lists of three vertices: 2 * 66049 + 9 = 132107. The
    // refused ones are included, since nothing has been read yet.
    EXPECT_EQ(vertices, 2 * grid + 3 * 3);
    EXPECT_EQ(indices, 2 * gridIndices.size() + 3 * 3);
    // All but the last read side by side; the last is read when it is taken.
    JobPool::ParallelFor(batch.Count() - 1, 1, [&](uint64_t begin, uint64_t end) {
        // Covers entries 0 to 4. Entry 5, the triangle with the NaN, is left unread on purpose.
        for (uint64_t i = begin; i < end; ++i) batch.ReadOne(i);
    });
    // The stages go in a fixed order: reads, vertex runs, tangent pieces, finish, then Take. Each
    // plan call runs on this thread between two parallel stages and returns how many items the
    // next one has.
    const size_t runs = batch.PlanVertices();
    EXPECT_EQ(runs, 6u) << "three runs for each grid";
    JobPool::ParallelFor(runs, 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) batch.ReadVerticesOne(i);
    });
    const size_t pieces = batch.PlanTangents();
    // Only more than one piece is required, so the size of a piece can change without breaking the
    // test.
    EXPECT_GT(pieces, 1u);
    JobPool::ParallelFor(pieces, 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) batch.SumTangentsOne(i);
    });
    JobPool::ParallelFor(batch.PlanFinish(), 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) batch.FinishOne(i);
    });
    std::shared_ptr<Mesh> inPieces;
    // The return value says whether the batch had this primitive, and the mesh comes back
    // separately. A refused primitive therefore gives true with a null mesh.
    ASSERT_TRUE(batch.Take(reader, large, 0, -1, inPieces));
    ASSERT_TRUE(inPieces);
    auto largeAlone = Build(d, large);
    ASSERT_TRUE(largeAlone);
    ASSERT_EQ(inPieces->vertices.size(), largeAlone->vertices.size());
    EXPECT_EQ(inPieces->indices, largeAlone->indices);
    for (size_t i = 0; i < inPieces->vertices.size(); ++i) {
        const Vertex &a = inPieces->vertices[i], &b = largeAlone->vertices[i];
        // Everything before the tangent, and everything from the joints on, must match byte for
        // byte. Tangents get a tolerance because floating-point sums depend on how they are
        // grouped. A field placed between tangent and joints would escape both comparisons.
        ASSERT_EQ(std::memcmp(&a, &b, offsetof(Vertex, tangent)), 0) << i;
        ASSERT_EQ(std::memcmp(&a.joints, &b.joints, sizeof(Vertex) - offsetof(Vertex, joints)), 0) << i;
        for (int c = 0; c < 4; ++c) ASSERT_NEAR(a.tangent[c], b.tangent[c], 1e-5f) << i;
    }
    ::testing::internal::CaptureStderr();
    std::shared_ptr<Mesh> largeRefused;
    // The reads finished before the capture began, so finding the message here shows that it was
    // held back until Take.
    EXPECT_TRUE(batch.Take(reader, largeNotFinite, 0, -1, largeRefused));
    const std::string largeLog = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(largeRefused);
    EXPECT_NE(largeLog.find("holds a position that is not a finite number"), std::string::npos) << largeLog;
    // Runs that never ran are read when their mesh is taken.
    GltfPrimitiveBatch unrun;
    unrun.Open(reader, {{large, -1}}, "", glm::vec2(0));
    // Only the first stage is run; vertex runs, tangents and finish are skipped, which leaves that
    // work to Take.
    unrun.ReadOne(0);
    std::shared_ptr<Mesh> late;
    ASSERT_TRUE(unrun.Take(reader, large, 0, -1, late));
    ASSERT_TRUE(late);
    ASSERT_EQ(late->vertices.size(), largeAlone->vertices.size());
    for (size_t i = 0; i < late->vertices.size(); ++i)
        ASSERT_EQ(late->vertices[i].position, largeAlone->vertices[i].position) << i;

    ::testing::internal::CaptureStderr();
    std::shared_ptr<Mesh> nonFinite, fine, broken, none;
    // Taken in a different order from the one they were opened in: the NaN triangle was opened
    // last but is taken before the bad index. The log must follow the order of taking.
    EXPECT_TRUE(batch.Take(reader, notFinite, 0, -1, nonFinite));
    EXPECT_TRUE(batch.Take(reader, good, 0, -1, fine));
    EXPECT_TRUE(batch.Take(reader, badIndex, 0, -1, broken));
    EXPECT_TRUE(batch.Take(reader, strip, 0, -1, none));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(nonFinite);
    EXPECT_FALSE(broken);
    EXPECT_FALSE(none);
    ASSERT_TRUE(fine);
    auto alone = Build(d, good);
    ASSERT_TRUE(alone);
    EXPECT_EQ(fine->indices, alone->indices);
    ASSERT_EQ(fine->vertices.size(), alone->vertices.size());
    for (size_t i = 0; i < fine->vertices.size(); ++i)
        EXPECT_EQ(std::memcmp(&fine->vertices[i], &alone->vertices[i], sizeof(Vertex)), 0) << i;
    // One line each for the two broken ones, in the order taken; none for the strip.
    const size_t finiteLine = log.find("not a finite number");
    // The indices are 0, 1, 7 and positions count from 0, so the bad one is at position 2.
    const size_t indexLine = log.find("index 7 at position 2");
    EXPECT_NE(finiteLine, std::string::npos) << log;
    EXPECT_NE(indexLine, std::string::npos) << log;
    EXPECT_LT(finiteLine, indexLine) << log;
    // The large grid, the NaN triangle and the bad index; the strip is skipped without being a
    // problem.
    EXPECT_EQ(problems.Count(), 3u);
    // Taken once; what the batch never opened is built the usual way.
    EXPECT_FALSE(batch.Take(reader, good, 0, -1, fine));
    EXPECT_FALSE(batch.Take(reader, good, 0, 1, fine));
}

TEST_F(PrimitiveMeshTest, SkinsKeepEveryJointAndWarnAbove128) {
    Doc d;
    // Node 0 carries the skin's name and nodes 1 to 130 are the joints.
    d.m.nodes.resize(131);
    d.m.nodes[0].name = "Body";
    kx::gltf::Skin skin;
    for (int j = 1; j <= 130; ++j) skin.joints.push_back(j);
    std::vector<float> matrices(16 * 130, 0.0f);
    // Matrices are stored column by column, so element 12 is the first row of the fourth column.
    // Joint 7 has its value at 7 * 16 + 12 = 124, read back below as [3][0].
    for (int j = 0; j < 130; ++j) matrices[static_cast<size_t>(j) * 16 + 12] = static_cast<float>(j);  // translation x
    skin.inverse_bind_matrices = d.Floats(matrices, kx::gltf::kTypeMat4, 16);
    d.m.skins.push_back(skin);

    GltfSkinData data;
    ::testing::internal::CaptureStderr();
    // Going over the limit is a warning, not a failure: the read succeeds and all 130 joints are
    // kept.
    ASSERT_TRUE(ReadGltfSkin(d.m, 0, "Body", data));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Skin on 'Body' has 130 joints; only 128 are supported"), std::string::npos) << log;
    ASSERT_EQ(data.joints.size(), 130u);
    ASSERT_EQ(data.inverse_bind.size(), 130u);
    EXPECT_EQ(data.inverse_bind[7][3][0], 7.0f);

    // A skin whose matrices reach past their data, or whose joint isn't a node, is refused
    // whole with one error line naming the node.
    struct Case {
        const char* name;
        int skin;
        void (*edit)(kx::gltf::Model& m, int matrices);
        const char* why;
    };
    // The matrix accessor is the first one made, on the first view, hence the zeros in the
    // expected text. Its data holds 130 matrices of 64 bytes, 8320 in all, where a count of 500
    // would need 32000.
    const Case cases[] = {
        {"matrices past their data", 0, [](kx::gltf::Model& m, int a) { m.accessors[static_cast<size_t>(a)].count = 500; },
         "accessor 0 runs past the end of buffer view 0"},
        {"a joint that isn't a node", 0, [](kx::gltf::Model& m, int) { m.skins[0].joints[1] = 400; },
         "it names joint node 400, which does not exist"},
        {"no such skin", 5, [](kx::gltf::Model&, int) {}, "skin 5 does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case edits its own full copy, so one case's damage doesn't carry over into the
        // next.
        Doc copy = d;
        c.edit(copy.m, skin.inverse_bind_matrices);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(ReadGltfSkin(copy.m, c.skin, "Body", data));
        const std::string refused = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(refused.find(std::string("error glTF: the skin of 'Body' is left out: ") + c.why), std::string::npos)
            << refused;
        // On the first case the output still holds the 130 joints read above, so this shows that a
        // refused read empties it and doesn't leave the old skin in place.
        EXPECT_TRUE(data.joints.empty());
    }
}

TEST_F(PrimitiveMeshTest, JointAncestors) {
    Doc d;
    d.m.nodes.resize(5);
    // Two separate trees: 0 over 1 over 2, and 3 over 4. Only node 1 is a joint.
    d.m.nodes[0].children = {1};
    d.m.nodes[1].children = {2};
    // Climbing from node 4 reaches 3, and would never end there if 3 counted as its own parent.
    d.m.nodes[3].children = {3, 4};  // a node listing itself is not its own parent
    kx::gltf::Skin skin;
    skin.joints = {1};
    d.m.skins.push_back(skin);
    EXPECT_TRUE(GltfNodeHasJointAncestor(d.m, 2));
    EXPECT_FALSE(GltfNodeHasJointAncestor(d.m, 1)) << "the node itself doesn't count";
    EXPECT_FALSE(GltfNodeHasJointAncestor(d.m, 4));
    EXPECT_FALSE(GltfNodeHasJointAncestor(d.m, 3));
    // Only nodes 0 to 4 exist; an index outside them is answered with false.
    EXPECT_FALSE(GltfNodeHasJointAncestor(d.m, 42));
}

} // namespace
} // namespace kx
