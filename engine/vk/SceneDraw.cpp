// The scene on Vulkan: meshes into the shared buffers on first use, the sun, the draw lists the
// OpenGL renderer's gathering builds, the per-draw data, and the main pass that draws them.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

#include <glm/trigonometric.hpp>

#include "base/JobPool.h"
#include "base/Log.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/Texture.h"
#include "scene/Camera.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/Scene.h"
#include "vk/ClusterLists.h"
#include "vk/DrawData.h"
#include "vk/FrameSetup.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

// Places meshes, morph records and materials in shared GPU tables on first use, then gathers,
// uploads and draws a frame's scene from them. A frame runs GatherLamps before GatherDraws,
// because the draw gathering takes the sun found there, and UploadDrawData copies what both left
// in the renderer into this frame's mapped buffers. DrawScene then opens the scene pass, submits
// opaque draws, sky, blended draws and sprites, and closes it; DrawParticlePass reopens the same
// targets afterwards. Buffer growth goes through DeferDestroy, since frames in flight may still
// read the old buffer.
constexpr VkShaderStageFlags kPushStages = VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT;
// Ids the instance buffer (binding 15) holds; a run past them is drawn member by member.
constexpr uint32_t kInstanceIds = 4096;

// A range of `count` elements of `elementSize` bytes in a shared device-local buffer, growing it
// when no hole fits: twice the need (at least 4 MiB), the old contents copied on the GPU while
// the frames in flight keep reading the old buffer until they retire. RangeList::kNone when the
// buffer can't grow; `grew` tells whether the buffer was replaced.
uint64_t AllocateShared(vk::Context& c, VkRenderer& r, vk::Buffer& buffer, RangeList& ranges, uint64_t count,
                        uint64_t elementSize, VkBufferUsageFlags usage, bool* grew = nullptr) {
    // Cleared before the early returns, so a caller that passes `grew` reads a defined answer on
    // the failure paths too.
    if (grew) *grew = false;
    // A buffer can exist before its range list knows its size; the first call adopts it by turning
    // its bytes into whole elements. Without this the list would look full and the buffer would be
    // replaced at once.
    if (ranges.capacity == 0 && buffer.buffer) ranges.Extend(buffer.size / elementSize);
    uint64_t at = ranges.Allocate(count);
    if (at != RangeList::kNone) return at;
    constexpr uint64_t kLeast = 4ull << 20;
    // Twice the sum of old capacity and request, so repeated small uploads seldom grow the buffer.
    // With 1,000,000 indices held and 200,000 asked for, the new capacity is 2,400,000 elements;
    // an empty index buffer asked for 1,000 gets the floor of 4 MiB / 4 = 1,048,576.
    const uint64_t capacity = std::max<uint64_t>(2 * (ranges.capacity + count), kLeast / elementSize);
    vk::Buffer grown = c.CreateBuffer(capacity * elementSize,
                                      usage | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);
    // Nothing has been changed yet at this point: the old buffer and its ranges stay valid, so a
    // failed growth costs the caller only this one allocation.
    if (!grown.buffer) return RangeList::kNone;
    if (buffer.buffer && ranges.capacity > 0) {
        // The whole old capacity is copied to the same offsets, so element positions handed out
        // earlier (a mesh's firstVertex, a morph record's index) still hold in the new buffer.
        const VkBufferCopy region{0, 0, ranges.capacity * elementSize};
        c.CopyBuffer(buffer, grown, region);
    }
    // Given up only after the copy has taken it as its source, and before the handle is
    // overwritten by the new one.
    r.DeferDestroy(buffer);
    buffer = grown;
    ranges.Extend(capacity);
    if (grew) *grew = true;
    // This second try finds room, because the capacity grew by more than `count` elements at the
    // end of the buffer.
    return ranges.Allocate(count);
}

// True when no element of the buffer is in use (nothing placed, nothing waiting to be freed).
bool AllFree(const RangeList& ranges) {
    // A list with no capacity counts as free only while it holds no ranges. Otherwise freedom
    // means a single hole that starts at 0 and spans the capacity: a capacity of 100 with holes
    // 0..40 and 60..100 still has 20 elements in use.
    if (ranges.capacity == 0) return ranges.free_ranges.empty();
    return ranges.free_ranges.size() == 1 && ranges.free_ranges.begin()->first == 0 &&
           ranges.free_ranges.begin()->second == ranges.capacity;
}

// A shared buffer that holds nothing, made again at `count` elements when it is smaller: nothing
// to copy; the frames in flight keep reading the old one until they retire.
void ReserveShared(vk::Context& c, VkRenderer& r, vk::Buffer& buffer, RangeList& ranges, uint64_t count,
                   uint64_t elementSize, VkBufferUsageFlags usage) {
    // The same adoption as in AllocateShared, needed before the comparison below so that an
    // existing buffer is measured by its real size.
    if (ranges.capacity == 0 && buffer.buffer) ranges.Extend(buffer.size / elementSize);
    // Replacing is allowed only while nothing is placed, because the contents aren't carried over.
    // A count that already fits keeps the present buffer.
    if (count <= ranges.capacity || !AllFree(ranges)) return;
    vk::Buffer made = c.CreateBuffer(count * elementSize,
                                     usage | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);
    if (!made.buffer) return;   // the uploads grow the old one as they need
    c.PrefaultMapped(made);
    r.DeferDestroy(buffer);
    buffer = made;
    // The list starts afresh rather than being extended, so its one hole matches the new buffer
    // exactly: `count` elements, with no doubling and no 4 MiB floor.
    ranges = RangeList{};
    ranges.Extend(count);
}

// The Vulkan clip space from the OpenGL one the cameras give: y points down and depth runs 0..1.
const glm::mat4 kClipFromGl = [] {
    // glm is column-major, so m[3][2] adds half of w to z: z' = 0.5z + 0.5w. A point on the OpenGL
    // near plane (z = -w) lands on 0 and one on the far plane (z = w) lands on w, which is 1 after
    // the divide.
    glm::mat4 m(1.0f);
    m[1][1] = -1.0f;
    m[2][2] = 0.5f;
    m[3][2] = 0.5f;
    return m;
}();

// The renderer's mesh and material tables as the gathering sees them.
class RendererTables final : public vk::GatherTables {
public:
    // Keeps a reference only and reads nothing from the renderer here. That matters because
    // VkRenderer's constructor builds this object while its own members may still be under
    // construction.
    explicit RendererTables(VkRenderer& r) : r_(r) {}
    // Looks up without placing: a mesh that has no GPU copy yet gives null, whereas MeshFor below
    // uploads it.
    const vk::GatherMesh* FindMesh(const Mesh& mesh) const override {
        const auto it = r_.geometry.gpu_meshes.find(mesh.id);
        return it == r_.geometry.gpu_meshes.end() ? nullptr : &it->second.drawn;
    }
    const vk::GatherMesh* MeshFor(const std::shared_ptr<Mesh>& mesh) override {
        const VkRenderer::GpuMesh* m = r_.MeshFor(mesh);
        return m ? &m->drawn : nullptr;
    }
    // Three answers: 0 for no material, which is the default record UploadDrawData writes first,
    // the slot for a known material, and -1 for one that has no slot yet. MaterialIndex is the
    // call that assigns a slot.
    int32_t FindMaterial(const Material* material) const override {
        if (!material) return 0;
        const auto it = r_.materialIndex.find(material);
        return it == r_.materialIndex.end() ? -1 : it->second;
    }
    uint32_t MaterialIndex(const std::shared_ptr<Material>& material) override {
        return uint32_t(r_.MaterialFor(material));
    }
    float UvDensity(const Mesh& mesh) override { return r_.textures.UvDensity(&mesh); }
    // Reports the cluster count without creating the lists, so a scene that has placed no
    // clustered mesh gives 0.
    uint32_t ClusterCapacity() const override {
        return r_.clusterDraw.ListsIfAny() ? uint32_t(r_.clusterDraw.ListsIfAny()->clusters.size()) : 0u;
    }
    void RequestTextureDetail(const Material& material, float texelsPerUnit) override {
        r_.textures.RequestDetail(&material, texelsPerUnit);
    }

private:
    VkRenderer& r_;
};

} // namespace

// Defined in this file because RendererTables is local to it, and make_unique needs the complete
// type.
VkRenderer::VkRenderer()
    : gather(std::make_unique<vk::SceneGather>()), gatherTables(std::make_unique<RendererTables>(*this)) {}
VkRenderer::~VkRenderer() = default;

// Multiplied on the left so the change of clip space applies after the projection. A matrix passed
// through twice would have y turned back up and its depth squeezed a second time.
glm::mat4 VkClipFromGl(const glm::mat4& m) { return kClipFromGl * m; }

// Sizes the shared vertex and index buffers once for a whole level, so that MeshFor's uploads
// don't grow and copy them step by step. It acts only while no mesh is placed and both buffers are
// entirely free, as ReserveShared discards what they hold.
void VkRenderer::ReserveLevelGeometry(Scene& scene) {
    if (!geometry.gpu_meshes.empty() || !AllFree(geometry.vertex_ranges) || !AllFree(geometry.index_ranges)) return;
    uint64_t vertices = 0, indices = 0;
    std::unordered_set<uint64_t> counted;
    const auto count = [&](const std::vector<MeshPart>& parts) {
        for (const MeshPart& part : parts) {
            // Counts a mesh shared by several parts or detail levels once, by id, and leaves out
            // those whose indices don't fit, since MeshFor refuses them as well.
            if (!part.mesh || !counted.insert(part.mesh->id).second || !vk::MeshIndicesFit(*part.mesh)) continue;
            const Mesh& mesh = *part.mesh;
            // Must stay the same test as in MeshFor, where cluster indices are placed behind the
            // mesh's own. If the two drift apart the reservation comes out too small or too large.
            const bool clustered = !mesh.vg_clusters.empty() && !mesh.vg_indices.empty() && !mesh.dynamic;
            vertices += mesh.vertices.size();
            indices += mesh.indices.size() + (clustered ? mesh.vg_indices.size() : 0);
        }
    };
    // Detail levels are counted along with the main parts, since they take room in the same
    // buffers once drawn.
    scene.registry.view<MeshRenderer>().each([&](entt::entity, const MeshRenderer& renderer) {
        count(renderer.parts);
        for (const MeshLod& lod : renderer.lods) count(lod.parts);
    });
    if (vertices == 0) return;
    vk::Context& c = *ctx_;
    ReserveShared(c, *this, geometry.vertex_buffer, geometry.vertex_ranges, vertices, sizeof(Vertex),
                  VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    ReserveShared(c, *this, geometry.index_buffer, geometry.index_ranges, indices, sizeof(uint32_t),
                  VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
}

// Finds a mesh's GPU placement by id, or places it now: a vertex range, an index range, and
// cluster and morph data if it has them. Null means it can't be drawn. A refusal for bad indices
// is remembered, but a failed allocation isn't, so that mesh is tried again on the next call.
const VkRenderer::GpuMesh* VkRenderer::MeshFor(const Mesh& mesh, const std::shared_ptr<Mesh>& source) {
    if (auto it = geometry.gpu_meshes.find(mesh.id); it != geometry.gpu_meshes.end()) {
        // A mesh first placed by plain reference has no owner recorded; the first call that brings
        // a shared pointer to this very object fills it in. The address check keeps out a pointer
        // to another object with the same id.
        if (!it->second.source && source.get() == &mesh) it->second.source = source;
        return &it->second;
    }
    // Keeps the index check and its warning from running again on each later request for the same
    // mesh.
    if (geometry.refused_meshes.count(mesh.id)) return nullptr;
    if (!vk::MeshIndicesFit(mesh)) {
        geometry.refused_meshes[mesh.id] = true;
        Log(LogLevel::Warn, "Vulkan: a mesh whose indices reach past its %zu vertices was not drawn", mesh.vertices.size());
        return nullptr;
    }
    vk::Context& c = *ctx_;
    const VkBufferUsageFlags vertexUsage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    const VkBufferUsageFlags indexUsage = VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    const uint64_t vertex = AllocateShared(c, *this, geometry.vertex_buffer, geometry.vertex_ranges, mesh.vertices.size(), sizeof(Vertex),
                                           vertexUsage);
    if (vertex == RangeList::kNone) return nullptr;
    // A clustered mesh's cluster indices follow its own.
    const bool clustered = !mesh.vg_clusters.empty() && !mesh.vg_indices.empty() && !mesh.dynamic;
    // One range holds both index lists: 300 own indices with 900 cluster indices take 1,200
    // elements, the cluster part starting 300 after the range's start. indexTotal records the full
    // length, indexCount only the mesh's own.
    const uint64_t indexTotal = mesh.indices.size() + (clustered ? mesh.vg_indices.size() : 0);
    const uint64_t index = AllocateShared(c, *this, geometry.index_buffer, geometry.index_ranges, indexTotal, sizeof(uint32_t), indexUsage);
    if (index == RangeList::kNone) {
        // The vertex range was already taken. Without handing it back, each failed try would leave
        // a hole nobody owns.
        geometry.vertex_ranges.Free(vertex, mesh.vertices.size());
        return nullptr;
    }
    GpuMesh g;
    if (source.get() == &mesh) g.source = source;
    g.firstVertex = uint32_t(vertex);
    g.vertexCount = uint32_t(mesh.vertices.size());
    g.firstIndex = uint32_t(index);
    g.indexCount = uint32_t(mesh.indices.size());
    g.indexTotal = uint32_t(indexTotal);
    // `drawn` is the part the gathering sees. Indices stay relative to the mesh, so the draw adds
    // vertexOffset to reach its vertices in the shared buffer.
    g.drawn.firstIndex = g.firstIndex;
    g.drawn.indexCount = g.indexCount;
    g.drawn.vertexOffset = int32_t(g.firstVertex);
    // Offsets here are in bytes, while the ranges count elements, hence the multiplication by the
    // element size.
    c.UploadNewRange(geometry.vertex_buffer, mesh.vertices.data(), mesh.vertices.size() * sizeof(Vertex), vertex * sizeof(Vertex));
    c.UploadNewRange(geometry.index_buffer, mesh.indices.data(), mesh.indices.size() * sizeof(uint32_t), index * sizeof(uint32_t));
    if (clustered) {
        c.UploadNewRange(geometry.index_buffer, mesh.vg_indices.data(), mesh.vg_indices.size() * sizeof(uint32_t),
                         (index + mesh.indices.size()) * sizeof(uint32_t));
        vk::ClusterLists& lists = clusterDraw.Lists();
        // Clusters are appended to lists shared by the meshes, and the base returned is where this
        // mesh's begin. The count is read as the growth since that base, so nothing else may
        // append between these two lines.
        g.drawn.clusterBase = vk::AppendClusters(mesh, g.firstVertex, g.firstIndex, meshShaderFlag, lists);
        g.drawn.clusterCount = uint32_t(lists.clusters.size()) - g.drawn.clusterBase;
    }
    if (mesh.morph_target_count > 0 && !mesh.morph_data.empty()) {
        // Morph records are optional: if they can't be placed, deltaBase and morphCount keep their
        // defaults and the mesh is still placed without them.
        const int64_t at = AppendMorphData(mesh.morph_data);
        if (at >= 0) {
            g.drawn.deltaBase = int32_t(at);
            g.morphCount = uint32_t(mesh.morph_data.size());
        }
    }
    return &geometry.gpu_meshes.emplace(mesh.id, g).first->second;
}

// Adds to the other overload the bookkeeping for dynamic meshes, whose vertices change after the
// upload. The mesh is entered in deforming_meshes only on the call that first places it, so
// UploadDeforming doesn't handle it twice.
const VkRenderer::GpuMesh* VkRenderer::MeshFor(const std::shared_ptr<Mesh>& mesh) {
    if (!mesh) return nullptr;
    // Has to be asked before the placing call, which would make each placed mesh look known.
    const bool known = geometry.gpu_meshes.count(mesh->id) != 0;
    const GpuMesh* placed = MeshFor(*mesh, mesh);
    if (known || !placed || !mesh->dynamic) return placed;
    GpuMesh& g = geometry.gpu_meshes.at(mesh->id);
    vk::DeformingMesh d;
    d.mesh = mesh;
    d.firstVertex = g.firstVertex;
    d.vertexCount = g.vertexCount;
    // The revision just uploaded, kept beside the placement as the state the GPU copy starts from.
    d.uploaded = mesh->revision;
    d.previous.reserve(mesh->vertices.size());
    // The previous positions start equal to the current ones, so a newly placed mesh shows no
    // motion from its vertices in its first frame.
    for (const Vertex& v : mesh->vertices) d.previous.emplace_back(v.position, 1.0f);
    if (!d.previous.empty()) {
        d.previousStart = AppendMorphData(d.previous);
        // -1 marks a mesh whose previous positions found no room. Its current vertices are in
        // place all the same, so it is still registered and returned.
        g.drawn.deformingBase = d.previousStart >= 0 ? int32_t(d.previousStart) : -1;
    }
    geometry.deforming_meshes.push_back(std::move(d));
    return &g;
}

// Copies the changed vertices of dynamic meshes, and their previous positions, into the shared
// buffers through this frame's staging buffer. It records copies into the command buffer, so it
// belongs outside a rendering pass and before the draws that read the vertices.
void VkRenderer::UploadDeforming(VkCommandBuffer cmd, PerFrame& frame) {
    const size_t bytes = vk::DeformingBytes(geometry.deforming_meshes);
    if (bytes == 0) return;
    vk::Context& c = *ctx_;
    vk::Buffer& staging = frame.deformingStaging;
    // Grown to twice the need with a floor of 1 MiB: 300 KiB of changes makes a 1 MiB buffer, 3
    // MiB makes one of 6 MiB. The old one is retired rather than destroyed, as its copies may
    // still be running.
    if (!staging.buffer || staging.size < bytes) {
        DeferDestroy(staging);
        staging = c.CreateBuffer(std::max<VkDeviceSize>(2 * bytes, 1u << 20), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
        // Left before StageDeforming is called, so nothing is staged or copied in a frame that has
        // no mapped memory to write to.
        if (!staging.mapped) return;
    }
    const vk::DeformingUpload upload = vk::StageDeforming(geometry.deforming_meshes, static_cast<uint8_t*>(staging.mapped));
    c.FlushBuffer(staging);
    // Earlier commands may still be reading the ranges about to be overwritten. Waiting for them
    // is enough for a write after a read, which is why the source access is NONE.
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                      VK_ACCESS_2_TRANSFER_WRITE_BIT);
    const auto copy = [&](const std::vector<vk::StagedCopy>& copies, const vk::Buffer& to) {
        // vkCmdCopyBuffer needs at least one region and a real destination, so an empty list or a
        // buffer that doesn't exist records nothing.
        if (copies.empty() || !to.buffer) return;
        std::vector<VkBufferCopy> regions;
        regions.reserve(copies.size());
        for (const vk::StagedCopy& s : copies) regions.push_back({s.from, s.to, s.bytes});
        vkCmdCopyBuffer(cmd, staging.buffer, to.buffer, uint32_t(regions.size()), regions.data());
    };
    copy(upload.vertices, geometry.vertex_buffer);
    copy(upload.previous, morphDeltas);
    // Makes the copied bytes visible to whatever reads them next, as vertex input or as a storage
    // buffer, in the rest of the frame.
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
}

// Puts vec4 records into the morph buffer and returns the index of the first one, counted in
// records and not in bytes. -1 stands for an empty input, a buffer not made yet, or no room. Both
// morph targets and the previous positions of dynamic meshes live here.
int64_t VkRenderer::AppendMorphData(const std::vector<glm::vec4>& records) {
    if (records.empty() || !morphDeltas.buffer) return -1;
    vk::Context& c = *ctx_;
    constexpr uint64_t kRecord = sizeof(glm::vec4);
    bool grew = false;
    const uint64_t at = AllocateShared(c, *this, morphDeltas, geometry.morph_ranges, records.size(), kRecord,
                                       VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, &grew);
    if (at == RangeList::kNone) return -1;
    // Growing replaced the buffer's handle, and the descriptors still name the old one, which is
    // waiting to be destroyed. Each frame's set is therefore pointed at the new buffer, not only
    // the current frame's.
    if (grew)
        for (PerFrame& frame : frames)
            WriteFrameDescriptor(frame, 21, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, morphDeltas.buffer, VK_NULL_HANDLE,
                                 VK_NULL_HANDLE, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0);
    c.UploadNewRange(morphDeltas, records.data(), records.size() * kRecord, at * kRecord);
    return int64_t(at);
}

// Gives a material its slot in the table, the index its record has in the frame's material buffer.
// The map is keyed by address, which holds because the table's own shared pointer keeps the
// material alive, so no other material can take that address meanwhile.
int32_t VkRenderer::MaterialFor(const std::shared_ptr<Material>& material) {
    if (!material) return 0;
    if (auto it = materialIndex.find(material.get()); it != materialIndex.end()) return it->second;
    // A slot ReleaseUnused freed is taken again once its frame has retired.
    int32_t slot = int32_t(materials.size());
    if (!freeMaterialSlots.empty()) {
        slot = int32_t(freeMaterialSlots.back());
        freeMaterialSlots.pop_back();
        materials[size_t(slot)] = material;
    } else {
        materials.push_back(material);
    }
    materialIndex[material.get()] = slot;
    return slot;
}

// Rebuilds the frame's lamp records, the sun and the list of lamps that want shadows. It runs for
// one view setup at a time and starts by clearing the lists, so indices from an earlier call no
// longer mean anything.
void VkRenderer::GatherLamps(Scene& scene, ViewSetup& v) {
    v.hasSun = false;
    lampRecords.clear();
    shadowCandidates.clear();
    // The last column of the inverse view matrix is the eye's position in the world.
    const glm::vec3 eye(glm::inverse(v.view)[3]);
    auto lamps = scene.registry.view<Light, WorldTransform>();
    for (entt::entity e : lamps) {
        Light& L = lamps.get<Light>(e);
        const glm::mat4& W = lamps.get<WorldTransform>(e).world;
        // Lights shine along their local -Z. A transform scaled to zero gives no direction, and
        // normalizing it would produce NaNs, so the world's -Z stands in.
        const glm::vec3 facing = -glm::vec3(W[2]);
        const glm::vec3 forward = glm::length(facing) > 0.0f ? glm::normalize(facing) : glm::vec3(0.0f, 0.0f, -1.0f);
        if (L.kind == LightKind::Sun) {
            if (v.hasSun) continue;   // the first sun lights the frame
            v.hasSun = true;
            v.sunDirection = forward;
            v.sunColor = L.color * L.intensity;
            v.sunAngle = L.sun_angle;
            v.sunCastsShadows = L.cast_shadows;
            continue;
        }
        const bool area = L.kind == LightKind::Area;
        // Divides by 4 pi for point and spot lamps and by pi for area lamps. White at intensity
        // 100 becomes about 7.96 per channel for a point lamp and 31.8 for an area lamp. The range
        // below is worked out from this scaled value.
        const glm::vec3 intensity = L.color * L.intensity / ((area ? 1.0f : 4.0f) * float(M_PI));
        const glm::vec3 position(W[3]);
        const float range = vk::LampRange(intensity, L.range);
        // With two eyes a lamp either eye sees is listed.
        const auto outsideOf = [&](const glm::vec4* planes) {
            // Treats the lamp as a sphere of radius `range`. A centre 12 units behind a plane with
            // a range of 10 is outside; at 8 units behind, the sphere still reaches in and the
            // lamp is kept. The planes need unit normals for this distance to be right.
            for (int i = 0; i < 6; ++i)
                if (glm::dot(glm::vec3(planes[i]), position) + planes[i].w < -range) return true;
            return false;
        };
        if (outsideOf(v.planes) && (!v.twoViews || outsideOf(v.rightPlanes))) continue;
        vk::LightRecord r;
        r.posRange = glm::vec4(position, range);
        r.color = glm::vec4(intensity, 0.0f);
        r.dir = glm::vec4(forward, 0.0f);
        if (area) {
            const glm::vec3 x = glm::vec3(W[0]);
            // The last component tells the kinds apart: 2 area, 1 spot, 0 point. For area lamps
            // the first two are half extents, held at 0.001 or more so that a zero-sized lamp
            // doesn't collapse; for the others they are the cosines of the outer and inner cone.
            r.params = {std::max(L.area_size.x * 0.5f, 0.001f), std::max(L.area_size.y * 0.5f, 0.001f), -1.0f, 2.0f};
            r.axis = glm::vec4(glm::length(x) > 0.0f ? glm::normalize(x) : glm::vec3(1, 0, 0), L.disk ? 1.0f : 0.0f);
        } else {
            const bool spot = L.kind == LightKind::Spot;
            r.params = {std::cos(L.outer_cone), std::cos(L.inner_cone), -1.0f, spot ? 1.0f : 0.0f};
            if (spot) CookieOf(L, W, r);
        }
        if (L.cast_shadows && options.shadows)
            shadowCandidates.push_back({int32_t(lampRecords.size()), L.kind == LightKind::Spot, area,
                                        glm::distance(eye, position) - range, L.outer_cone,
                                        uint32_t(entt::to_integral(e))});
        lampRecords.push_back(r);
    }
    // Counts the lamps that survived the culling. The sun isn't among the records and is added
    // only to the statistic.
    v.lampCount = int(lampRecords.size());
    stats.lights = v.lampCount + (v.hasSun ? 1 : 0);
}

// Adds a projected texture to a spot lamp's record, loading the image on first use. When there is
// no path, no descriptor indexing or no texture slot, the record stays as GatherLamps wrote it,
// with a zero in dir.w.
void VkRenderer::CookieOf(Light& lamp, const glm::mat4& world, vk::LightRecord& record) {
    // The fixed-texture shaders have no cookies.
    if (lamp.cookie_path.empty() || !ctx_->descriptorIndexing) return;
    if (!lamp.cookie_loaded) {
        // Set before the load, so an image that fails to load is tried once and not in each frame.
        lamp.cookie_loaded = true;
        lamp.cookie_texture = LoadTexture(lamp.cookie_path, true);
    }
    const int32_t slot = lamp.cookie_texture ? textures.SlotFor(lamp.cookie_texture, false) : -1;
    if (slot < 0) return;
    const glm::vec3 x(world[0]);
    // Stored one higher than the slot, which leaves 0 to mean no cookie: slot 0 is written as 1,
    // slot 7 as 8.
    record.dir.w = float(slot + 1);
    record.color.w = std::clamp(lamp.cookie_floor, 0.0f, 1.0f);
    // The lamp's X axis fixes how the image is turned about the beam; a zero-length axis falls
    // back to the world's X.
    record.axis = glm::vec4(glm::length(x) > 0.0f ? glm::normalize(x) : glm::vec3(1.0f, 0.0f, 0.0f), 0.0f);
}

// Collects what the frame draws: fits the sun's cascades, fills the gathering's view and options,
// runs it for meshes and then for sprites, and copies its statistics. GatherLamps must have filled
// `v` first, and the cascades must be fitted before the gathering culls against their planes.
void VkRenderer::GatherDraws(Scene& scene, const ViewSetup& v, const Camera& camera, int views) {
    vk::GatherView view;
    for (int i = 0; i < 6; ++i) {
        // The second eye's planes are copied in either case; `secondView` below says whether they
        // count.
        view.planes[i] = v.planes[i];
        view.secondPlanes[i] = v.rightPlanes[i];
    }
    view.secondView = views == 2;
    view.viewProj = v.viewProj;
    const bool mirrors = scene.registry.view<Mirror>().begin() != scene.registry.view<Mirror>().end();
    const bool sunShadows = v.hasSun && v.sunCastsShadows && options.sun_shadows;
    if (sunShadows) {
        vk::CascadeInputs in;
        in.sunDirection = v.sunDirection;
        in.shadowDistance = options.shadow_distance;
        in.resolution = start.shadow_size;
        in.count = start.cascades;
        // The height is raised to at least 1 so a target without a size doesn't divide by zero.
        in.aspect = float(frameTargets.Current().sceneColor.width) / float(std::max(1u, frameTargets.Current().sceneColor.height));
        // Slice culling is left out with two views at once, with an orthographic camera, and where
        // screen-space reflections meet a mirror in the scene.
        in.sliceCulling = options.shadow_slice_cull && views == 1 && !camera.orthographic && !(options.ssr && mirrors);
        // The right eye, drawn one eye at a time, takes the left eye's cascades already in the image.
        shadows.FitCascades(camera, in, true, rightEye);
        for (int c = 0; c < 4; ++c)
            for (int k = 0; k < 6; ++k) view.cascadePlanes[c][k] = shadows.Fitted()->cullingPlanes[c][k];
    } else {
        // Called without sun shadows as well, with empty inputs and the flag off, so the shadow
        // state is told that this frame has no cascades.
        shadows.FitCascades(camera, {}, false, false);
    }
    view.sunShadows = sunShadows;
    view.shadowLamps = shadows.Tiles().spheres;
    view.renderHeight = float(frameTargets.Current().sceneColor.height);
    view.ownView = firstOwnView;
    view.ownViewTarget = !renderingTarget;
    vk::GatherOptions o;
    o.skipUnseen = options.skip_unseen;
    o.lods = options.lods;
    o.ssr = options.ssr;
    o.occlusion = options.occlusion;
    o.occlusionAuto = options.occlusion_auto;
    // Clustered meshes go to the cluster draw where mesh shaders or counted indirect draws draw
    // it; elsewhere they draw whole.
    const bool clusterDraw = (meshShaderFlag && options.mesh_shaders) || ClustersByIndirectDraws();
    // Virtual geometry needs the cluster draw and a single view. With two views, clustered meshes
    // can still go to the cluster draw, but without it.
    o.virtualGeometry = clusterDraw && options.virtual_geometry && views == 1;
    o.virtualTexture = options.virtual_texture;
    o.meshShading = clusterDraw;
    o.hideBones = hideBones;
    vk::SceneGather& g = *gather;
    g.frame = frameCounter;
    g.Run(scene, camera, view, o, *gatherTables);
    // Comes after the mesh gathering because it is handed that gathering's instance lists; the
    // upload and the object count below use those lists as they stand after both runs.
    spriteGather.Run(scene, camera, view.planes, view.secondView ? view.secondPlanes : nullptr, frameCounter,
                     g.instances, g.previousInstances);
    stats.sprites = int32_t(spriteGather.sprites.size());
    // Places the shared quad now, before any pass is recorded, since placing a mesh may replace
    // the vertex and index buffers the passes bind.
    if (!spriteGather.sprites.empty() && spriteQuad) MeshFor(*spriteQuad);
    stats.culled = g.stats.culledParts;
    stats.lod_reduced = g.stats.lodInView;
    stats.occluders = g.stats.occludersDrawn;
    stats.occluder_triangles = g.stats.occluderTriangles;
    stats.occluded = g.stats.occlusionCulled;
    stats.occluded_triangles = g.stats.occlusionCulledTriangles;
    stats.occlusion_ms = g.stats.occlusionMs;
    stats.occlusion_raster_ms = g.stats.occlusionRasterMs;
    stats.occlusion_resting = g.stats.occlusionResting;
    // Restarts the id cursor once per frame, before any list is recorded; from here on RecordDraws
    // only appends.
    instanceIds.Restart();
    for (const std::vector<vk::Draw>* list : {&g.opaque, &g.blended})
        for (const vk::Draw& d : *list) {
            // Draws kept only for their shadow aren't seen by the camera and would inflate the
            // count. Three indices make a triangle, so a 36-index cube adds 12.
            if (d.shadowOnly) continue;
            stats.camera_triangles += int32_t(d.indexCount / 3);
        }
    stats.camera_objects = int32_t(g.instances.size());
}

// Writes the gathered data into this frame's mapped buffers: matrices, joints, lamps, and material
// and sprite records. Each buffer is grown before it is written, because growing may replace the
// mapped memory.
void VkRenderer::UploadDrawData(VkCommandBuffer) {
    PerFrame& frame = frames[ctx_->frameIndex];
    const vk::SceneGather& g = *gather;
    // Room for at least one element, so the buffer exists and can be bound even when the scene is
    // empty.
    const size_t objects = std::max<size_t>(g.instances.size(), 1) * sizeof(glm::mat4);
    GrowTexels(frame.objects, objects, 1);
    GrowTexels(frame.prevObjects, objects, 7);
    if (!g.instances.empty()) {
        std::memcpy(frame.objects.mapped, g.instances.data(), g.instances.size() * sizeof(glm::mat4));
        // Copies as many previous matrices as there are current ones, so the two lists must run in
        // step: entry i in both is the same object, and the difference between them is its motion.
        std::memcpy(frame.prevObjects.mapped, g.previousInstances.data(), g.instances.size() * sizeof(glm::mat4));
        ctx_->FlushBuffer(frame.objects);
        ctx_->FlushBuffer(frame.prevObjects);
    }
    const size_t joints = std::max<size_t>(g.joints.size(), 1) * sizeof(glm::mat4);
    GrowTexels(frame.joints, joints, 4);
    GrowTexels(frame.prevJoints, joints, 8);
    if (!g.joints.empty()) {
        std::memcpy(frame.joints.mapped, g.joints.data(), g.joints.size() * sizeof(glm::mat4));
        // The previous joints follow the same rule and must match the current ones in number and
        // order.
        std::memcpy(frame.prevJoints.mapped, g.previousJoints.data(), g.joints.size() * sizeof(glm::mat4));
        ctx_->FlushBuffer(frame.joints);
        ctx_->FlushBuffer(frame.prevJoints);
    }
    Grow(frame.lights, std::max<size_t>(lampRecords.size(), 1) * sizeof(vk::LightRecord), 3);
    if (!lampRecords.empty()) std::memcpy(frame.lights.mapped, lampRecords.data(), lampRecords.size() * sizeof(vk::LightRecord));
    ctx_->FlushBuffer(frame.lights);
    // The sprites' frame records follow the table's, one per sprite in sprite order.
    const std::vector<vk::SpriteDraw>& sprites = spriteGather.sprites;
    // With 10 table entries and 3 sprites the buffer holds 13 records, the sprites' at 10, 11 and
    // 12. Their place moves as the table grows, so they are written anew each frame.
    Grow(frame.materials, (materials.size() + sprites.size()) * sizeof(vk::MaterialRecord), 2);
    auto* records = static_cast<vk::MaterialRecord*>(frame.materials.mapped);
    // Record 0 is the default surface, used by draws without a material; the loop therefore starts
    // at 1.
    records[0] = vk::MakeMaterialRecord(nullptr, {});
    for (size_t i = 1; i < materials.size(); ++i) {
        const Material& m = *materials[i];
        vk::MaterialSlots slots;
        slots.baseColor = textures.SlotFor(m.base_color_texture, true);
        slots.metallicRoughness = textures.SlotFor(m.metallic_roughness_texture, true);
        slots.normal = textures.SlotFor(m.normal_texture, true);
        slots.emissive = textures.SlotFor(m.emissive_texture, true);
        slots.occlusion = textures.SlotFor(m.occlusion_texture, true);
        if (m.height_texture) slots.height = textures.SlotFor(m.height_texture, true);
        // Splat layers and river flow exclude each other: a material that has a splat map never
        // gets its flow texture's slot.
        if (m.splat_map) {
            slots.splatMap = textures.SlotFor(m.splat_map, false);
            // The material's wish isn't enough; the virtual texture must also be running in this
            // frame, or the shader would sample pages nobody fills.
            slots.virtualTexture = m.virtual_texture && VirtualTextureOn();
            for (int l = 0; l < 4; ++l) {
                slots.splatColor[l] = textures.SlotFor(m.splat_color[size_t(l)], false);
                slots.splatNormal[l] = textures.SlotFor(m.splat_normal[size_t(l)], false);
            }
        } else if (m.river_flow_texture) {
            slots.flow = textures.SlotFor(m.river_flow_texture, false);
        }
        records[i] = vk::MakeMaterialRecord(&m, slots);
    }
    // Handed the table after the slots are settled, with the same virtual-texture answer the
    // records were built from, so variants and records agree.
    variants.Fill(materials, {options.material_extras, ctx_->lean, VirtualTextureOn()});
    for (size_t i = 0; i < sprites.size(); ++i)
        records[materials.size() + i] =
            vk::SpriteFrameRecord(*sprites[i].sprite, sprites[i].sprite->pixelated
                                                          ? textures.PixelatedSlot(textures.SlotFor(sprites[i].sprite->image, false))
                                                          : textures.SlotFor(sprites[i].sprite->image, false));
    ctx_->FlushBuffer(frame.materials);
}

void VkRenderer::UploadDrawBuffersAndCull(VkCommandBuffer) {
    // The instance ids are written as the passes plan their runs; the cursor restarts each frame
    // and never passes the buffer.
    const PerFrame& frame = frames[ctx_->frameIndex];
    // Ids are 4 bytes, so a buffer of 8,192 bytes holds 2,048 of them. The smaller of that and
    // kInstanceIds is the limit the planning of runs is given.
    instanceIds.capacity = uint32_t(std::min<size_t>(kInstanceIds, frame.instances.size / 4));
    // Whether the culling's pipeline will be there decides, not its making (a level without
    // clustered meshes never dispatches it).
    if (!catalogue.Usable(pipelines.vgCull)) ListClustersOnCpu();
}

// Says whether this frame should build lamp lists at all: one view, lamps present, the layout
// made, and shading per pixel. The environment variable is read once per process, so changing it
// later has no effect.
bool VkRenderer::LampListsWanted(int views) const {
    static const bool allowed = vk::LampTilesAllowed(std::getenv("KX_LAMP_TILES"));
    const bool perVertex = ctx_->singleTarget && ctx_->lean;
    // The pipeline is read only when the pixels would read the lists (SettleLampLists).
    return options.lamp_tiles && allowed && views == 1 && !perVertex && layouts.lampCull && !lampRecords.empty();
}

// Decides whether the pixels walk every lamp instead of reading lists, and switches the lists off
// when their pipeline isn't ready. The order of the tests matters: the pipeline is looked at only
// after it is known that the lists would be read.
bool VkRenderer::SettleLampLists() {
    if (PixelsWalkEveryLamp()) return true;
    if (!lampListsOn || pipelines.lampCull) return false;
    // PixelsWalkEveryLamp is asked again after the switch, since its answer can depend on it.
    lampListsOn = false;
    return PixelsWalkEveryLamp();
}

// Sorts the frame's lamps into the shared lists with one compute dispatch, using view-space
// spheres and the shape of the camera's frustum. It needs the frame block already written, as it
// reads its flags and depth grid, and it must run outside a rendering pass and before the draws
// that read the lists.
void VkRenderer::CullLamps(VkCommandBuffer cmd, const ViewSetup& v, const Camera& camera, float aspect) {
    if (!lampListsOn) return;
    // A frame whose pixels walk every lamp (the frame block's lamp flags, written just before)
    // reads no list: the lists are left as they are.
    if ((uint32_t(frameBlock.clouds5.w + 0.5f) & 2u) != 0u) return;
    vk::Context& c = *ctx_;
    PerFrame& frame = frames[c.frameIndex];
    std::vector<glm::vec4> spheres;
    spheres.reserve(lampRecords.size());
    // Only the centre is transformed. The range in w is carried over as it is, which holds because
    // a view matrix turns and moves but doesn't scale.
    for (const vk::LightRecord& r : lampRecords)
        spheres.emplace_back(glm::vec3(v.view * glm::vec4(glm::vec3(r.posRange), 1.0f)), r.posRange.w);
    EnsureBuffer(frame.lampSpheres, spheres.size() * sizeof(glm::vec4), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true);
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = frame.pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layouts.lampCull;
    // Tested in this order so a set is asked for only when there is memory to fill and a pool to
    // take it from.
    if (!frame.lampSpheres.mapped || !frame.pool || vkAllocateDescriptorSets(c.device, &ai, &set) != VK_SUCCESS) {
        // The pixels must not read lists this frame: the frame block says so.
        lampListsOn = false;
        frameBlock.materialFlags.w = 0.0f;
        // The block was uploaded before this failure was known, so changing the CPU copy alone
        // wouldn't reach the shaders. It is copied and flushed again.
        if (frame.frameUniforms.mapped) {
            std::memcpy(frame.frameUniforms.mapped, &frameBlock, sizeof frameBlock);
            c.FlushBuffer(frame.frameUniforms);
        }
        return;
    }
    std::memcpy(frame.lampSpheres.mapped, spheres.data(), spheres.size() * sizeof(glm::vec4));
    c.FlushBuffer(frame.lampSpheres);
    WriteDescriptor(set, 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, frame.lampSpheres.buffer, VK_NULL_HANDLE,
                    VK_NULL_HANDLE, 0, 0);
    WriteDescriptor(set, 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, lampLists.buffer, VK_NULL_HANDLE, VK_NULL_HANDLE, 0, 0);
    // Two vec2 make 16 bytes, two floats and two uints another 16, 32 in all. The braces zero the
    // block, so whichever of tanHalf and orthoHalf isn't set below stays 0.
    struct {
        glm::vec2 tanHalf, orthoHalf;
        float nearZ, farZ;
        uint32_t count, pad;
    } push{};
    static_assert(sizeof push == 32, "the lamp culling's push block is 32 bytes");
    if (camera.orthographic) {
        push.orthoHalf = camera.HalfExtentAt(1.0f, aspect);
    } else {
        // Half the vertical angle gives the slope at the frustum's top, and the aspect widens it:
        // 60 degrees at 16:9 gives 0.577 vertically and 1.026 horizontally.
        const float t = std::tan(glm::radians(camera.VerticalFov()) * 0.5f);
        push.tanHalf = {t * aspect, t};
    }
    push.nearZ = frameBlock.decalGrid.x;
    // The depth at which log(z / nearZ) * decalGrid.y reaches 24. With nearZ 0.1 and a factor of
    // 3.474 the exponent is 6.908, exp gives about 1,000, and farZ is about 100.
    push.farZ = push.nearZ * std::exp(24.0f / frameBlock.decalGrid.y);
    push.count = uint32_t(lampRecords.size());
    // The lists are shared by the frames in flight: this frame writes after the last one read
    // (the surfaces per pixel, lit particles per corner).
    constexpr VkPipelineStageFlags2 kReaders = VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
    vk::MemoryBarrier(cmd, kReaders, VK_ACCESS_2_SHADER_STORAGE_READ_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                      VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines.lampCull);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layouts.lampCullPipeline, 0, 1, &set, 0, nullptr);
    // Vulkan wants the stages given here to include those of the layout's push range they overlap,
    // which is why the shared kPushStages is used even though only compute reads this block.
    vkCmdPushConstants(cmd, layouts.lampCullPipeline, kPushStages, 0, sizeof push, &push);
    vkCmdDispatch(cmd, 54, 1, 1);
    vk::MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, kReaders,
                      VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
}

// Moves the scene targets to attachment layouts and begins rendering into them. `resume` means
// this is the second half of a pass that was interrupted, so contents are loaded and layouts left
// alone; `resumes` means a second half will follow, so the multisampled contents must be stored.
// The two calls have to agree on this.
void VkRenderer::BeginScenePass(VkCommandBuffer cmd, bool resume, bool resumes, bool skyCovers,
                                bool reflectionInputs) {
    const FrameTargets& t = frameTargets.Current();
    const bool msaa = ctx_->sceneSamples > 1;
    std::vector<const vk::Image*> colours = {&t.sceneColor};
    if (!ctx_->singleTarget) colours.insert(colours.end(), {&t.normalMotion, &t.specular, &t.reflectionWeight});
    const VkPipelineStageFlags2 attachment = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    const VkPipelineStageFlags2 depthStages =
        VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
    const VkAccessFlags2 depthAccess =
        VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    // A resumed pass finds its targets where the first half left them.
    for (const vk::Image* i : colours) {
        if (resume) break;
        vk::ImageBarrier(cmd, i->image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, attachment,
                         VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT);
    }
    if (!resume)
        vk::ImageBarrier(cmd, t.depth.image, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL,
                         VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, depthStages, depthAccess, VK_IMAGE_ASPECT_DEPTH_BIT);
    if (msaa && !resume) {
        // Starting from UNDEFINED drops the old samples, which is fine because both images are
        // cleared when the pass begins. The wait on the same stages keeps an earlier use of them
        // from overlapping this one.
        vk::ImageBarrier(cmd, t.msaaColor.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         attachment, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, attachment,
                         VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        vk::ImageBarrier(cmd, t.msaaDepth.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                         depthStages, depthAccess, depthStages, depthAccess, VK_IMAGE_ASPECT_DEPTH_BIT);
    }
    // A frame graded in the pass writes its output image (one eye's layer, or both) instead.
    const bool graded = pass_grading.on && output.image;
    const uint32_t outputLayers = sceneViewMask ? 2u : 1u;
    if (graded && !resume) {
        // The output's former contents are dropped too. With both eyes drawn at once the barrier
        // covers layers 0 and 1, otherwise only this eye's layer.
        vk::ImageBarrier(cmd, output.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         attachment, 0, attachment,
                         VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT,
                         VK_IMAGE_ASPECT_COLOR_BIT, outputLayers == 2 ? 0 : output.layer, outputLayers, 0, 1);
        if (msaa) {
            // Must come before the barrier, since it may create the image the barrier names, and
            // before rendering begins.
            EnsureGradedMsaa(outputLayers);
            vk::ImageBarrier(cmd, pass_grading.msaa.image, VK_IMAGE_LAYOUT_UNDEFINED,
                             VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, attachment, 0, attachment,
                             VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, outputLayers, 0, 1);
        }
    }
    std::vector<VkRenderingAttachmentInfo> attachments(colours.size(),
                                                       {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO});
    for (size_t i = 0; i < colours.size(); ++i) {
        VkRenderingAttachmentInfo& a = attachments[i];
        a.imageView = colours[i]->view;
        a.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        // Clears use the zeroed clear value of the attachment record, so colours start at 0 in
        // each channel.
        a.loadOp = resume ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_CLEAR;
        a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        // The colour and normal-and-motion targets under a covering sky: the surfaces and the sky
        // behind them write every pixel, so last frame's contents are dropped rather than cleared.
        if (!resume && skyCovers && !msaa && i <= 1) a.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        // The specular and reflection-weight targets when no pass of the frame reads them.
        if (!resume && i >= 2 && !reflectionInputs) a.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        if (msaa && i == 0) {
            a.imageView = t.msaaColor.view;
            a.resolveMode = VK_RESOLVE_MODE_AVERAGE_BIT;
            a.resolveImageView = t.sceneColor.view;
            a.resolveImageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            // The samples are normally finished with once resolved. When the pass is to be resumed
            // they are kept, because the second half goes on drawing into them.
            a.storeOp = resumes ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
        }
        // Comes after the MSAA setup and overrides it: with MSAA the graded samples are drawn and
        // resolved into the output, without it the output is drawn directly. The scene colour
        // keeps its layout changes either way, so EndScenePass can treat it alike.
        if (graded && i == 0) {
            const VkImageView out = outputLayers == 2 ? output.srgbArrayView : output.srgbView;
            a.imageView = msaa ? pass_grading.msaa.view : out;
            if (msaa) a.resolveImageView = out;
        }
    }
    VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    depth.imageView = msaa ? t.msaaDepth.view : t.depth.view;
    depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    // With MSAA the pre-pass (the occlusion's) drew the one-sample depth: the samples start clear.
    depth.loadOp = resume || (prepassDrawn && !msaa) ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_CLEAR;
    // Single-sample depth is always stored, as later passes read it. Multisampled depth lives on
    // only through its resolve below, which takes sample 0 instead of blending depths of different
    // surfaces.
    depth.storeOp = msaa && !resumes ? VK_ATTACHMENT_STORE_OP_DONT_CARE : VK_ATTACHMENT_STORE_OP_STORE;
    depth.clearValue.depthStencil = {1.0f, 0};
    if (msaa) {
        depth.resolveMode = VK_RESOLVE_MODE_SAMPLE_ZERO_BIT;
        depth.resolveImageView = t.depth.view;
        depth.resolveImageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    }
    // The shading-rate image, or the headset's density map (none on most devices).
    union {
        VkRenderingFragmentShadingRateAttachmentInfoKHR rate;
        VkRenderingFragmentDensityMapAttachmentInfoEXT density;
    } record;
    // The record on this stack frame is chained into the rendering info by pointer, so it has to
    // stay alive until vkCmdBeginRendering has returned.
    BeginSceneRendering(cmd, attachments, depth, SceneRateRecord(false, &record));
    // Cull mode and shading rate are dynamic state and outlive a pass in the command buffer. Both
    // are set to known values here, so a draw that sets neither doesn't inherit the last pass's.
    vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
    SetShadingRate(cmd, false);
}

void VkRenderer::BeginSceneRendering(VkCommandBuffer cmd, const std::vector<VkRenderingAttachmentInfo>& colours,
                                     const VkRenderingAttachmentInfo& depth, const void* next) {
    // Render area, viewport and scissor come from the scene colour target, so attachments passed
    // in must be at least that large.
    const VkExtent2D size{frameTargets.Current().sceneColor.width, frameTargets.Current().sceneColor.height};
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.pNext = next;
    ri.renderArea = {{0, 0}, size};
    ri.layerCount = 1;
    // A nonzero mask draws each of its views in one pass, and Vulkan then ignores layerCount.
    ri.viewMask = sceneViewMask;
    ri.colorAttachmentCount = uint32_t(colours.size());
    ri.pColorAttachments = colours.data();
    ri.pDepthAttachment = &depth;
    vkCmdBeginRendering(cmd, &ri);
    // The height is positive because VkClipFromGl has already turned y; a negative one here would
    // turn the picture over again.
    const VkViewport viewport{0.0f, 0.0f, float(size.width), float(size.height), 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, size};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
}

// Keeps the multisampled image a graded pass draws into, remade when the size, the output's format
// or the number of layers changes. The format follows the output, because a resolve needs both
// images to have the same one.
void VkRenderer::EnsureGradedMsaa(uint32_t layers) {
    const vk::Image& scene = frameTargets.Current().sceneColor;
    const VkFormat format = VkFormat(output.srgbFormat);
    if (pass_grading.msaa.image && pass_grading.msaa.width == scene.width && pass_grading.msaa.height == scene.height &&
        pass_grading.msaa.format == format && pass_grading.msaa.layers == layers)
        return;
    if (pass_grading.msaa.image) {
        // Frames in flight may still draw into the old image, and it is destroyed at once instead
        // of being deferred, so the device is waited for. This stalls, but only on a change.
        vkDeviceWaitIdle(ctx_->device);
        ctx_->DestroyImage(pass_grading.msaa);
    }
    // A transient image may be used only as an attachment, so it can't be sampled or copied; its
    // picture leaves through the resolve.
    pass_grading.msaa = ctx_->CreateImage(scene.width, scene.height, format,
                                   VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT, 1,
                                   layers, layers == 2 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D,
                                   VkSampleCountFlagBits(ctx_->sceneSamples));
}

// Ends rendering and returns the targets to the read-only layouts BeginScenePass expects to find
// next time. The list of colours must match the one there, or a target would be left in the wrong
// layout.
void VkRenderer::EndScenePass(VkCommandBuffer cmd) {
    vkCmdEndRendering(cmd);
    const FrameTargets& t = frameTargets.Current();
    std::vector<const vk::Image*> colours = {&t.sceneColor};
    if (!ctx_->singleTarget) colours.insert(colours.end(), {&t.normalMotion, &t.specular, &t.reflectionWeight});
    for (const vk::Image* i : colours)
        vk::ImageBarrier(cmd, i->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    // Colour output appears among the depth's source stages because Vulkan performs a depth
    // resolve there, with colour-attachment access. Waiting on the depth tests alone wouldn't
    // cover the resolved image.
    vk::ImageBarrier(cmd, t.depth.image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                     VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL,
                     VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                     VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                     VK_IMAGE_ASPECT_DEPTH_BIT);
}

// Records a front-face change only when it differs from `current`, so `current` has to tell the
// command buffer's real state.
void VkRenderer::SetClockwise(VkCommandBuffer cmd, bool& current, bool wanted) {
    if (current == wanted) return;
    current = wanted;
    vkCmdSetFrontFace(cmd, wanted ? VK_FRONT_FACE_CLOCKWISE : VK_FRONT_FACE_COUNTER_CLOCKWISE);
}

// Plans a list of draws into runs, writes the instance ids the runs need, and records them. The
// caller has bound pipeline, descriptor set and buffers; this sets cull mode, winding, shading
// rate and push constants as they change, and leaves the winding counter-clockwise again for the
// next list.
void VkRenderer::RecordDraws(VkCommandBuffer cmd, const std::vector<const vk::Draw*>& draws,
                             const vk::RunSettings& run) {
    if (draws.empty()) return;
    PerFrame& frame = frames[ctx_->frameIndex];
    const size_t idsBefore = instanceIds.ids.size();
    plannedDraws.clear();
    vk::PlanDrawList(draws, run, instanceIds, plannedDraws);
    if (instanceIds.ids.size() > idsBefore && frame.instances.mapped) {
        // Only the new tail is copied, since draws recorded earlier this frame still point at the
        // ids before it. Going from 100 ids to 130 writes 120 bytes at byte offset 400.
        std::memcpy(static_cast<uint32_t*>(frame.instances.mapped) + idsBefore, instanceIds.ids.data() + idsBefore,
                    (instanceIds.ids.size() - idsBefore) * sizeof(uint32_t));
        ctx_->FlushBuffer(frame.instances);
    }
    // No real cull mode is -1, so the first draw always sets its own, whatever the pipeline or
    // pass before left behind.
    int cull = -1;
    // Counter-clockwise front faces hold between lists: only mirrored draws change them.
    bool clockwise = false;
    int rate = -1;
    for (const vk::PlannedDraw& p : plannedDraws) {
        DrawShadingRate(cmd, p.draw->material, rate);
        if (int(p.cull) != cull) {
            cull = int(p.cull);
            vkCmdSetCullMode(cmd, p.cull == vk::Cull::None   ? VK_CULL_MODE_NONE
                                  : p.cull == vk::Cull::Front ? VK_CULL_MODE_FRONT_BIT
                                                              : VK_CULL_MODE_BACK_BIT);
        }
        SetClockwise(cmd, clockwise, p.clockwise);
        // Copied because baseVertex differs by draw, while the planned entry stays unchanged.
        vk::PushBlock push = p.push;
        push.baseVertex = p.draw->vertexOffset;
        // The whole block goes every time: the shaders read the lamp words at its end.
        vkCmdPushConstants(cmd, layouts.scenePipeline, kPushStages, 0, sizeof push, &push);
        vkCmdDrawIndexed(cmd, p.draw->indexCount, p.instances, p.draw->firstIndex, p.draw->vertexOffset,
                         p.firstInstance);
        ++stats.draws;
        if (p.instances > 1) stats.instanced += int32_t(p.instances);
    }
    // Restores what the next call assumes at its start. Without it a list ending in a mirrored
    // draw would leave the following list's faces turned round.
    SetClockwise(cmd, clockwise, false);
}

// Splits a list into plain draws, cut-outs the pre-pass has already tested, and cut-outs still to
// be tested, and draws each group with its own pipeline. Plain ones go first, so their depth can
// reject hidden pixels of the costlier cut-outs.
void VkRenderer::DrawBuckets(VkCommandBuffer cmd, const std::vector<const vk::Draw*>& draws,
                             const vk::RunSettings& run, const BucketPipelines& pipes, bool cutoutsInDepth) {
    static const std::string skip = [] {
        const char* v = std::getenv("KX_SKIP");
        return std::string(v ? v : "");
    }();
    vk::SplitBuckets(draws, cutoutsInDepth, skip, buckets);
    // A bucket without its pipeline isn't drawn in this pass.
    const std::pair<const std::vector<const vk::Draw*>*, const vk::PendingPipeline*> order[3] = {
        {&buckets.plain, pipes.plain}, {&buckets.equal, pipes.equal}, {&buckets.masked, pipes.masked}};
    for (const auto& [bucket, pipeline] : order) {
        // A null entry means the pass has no use for that bucket; an entry that converts to a null
        // handle is a pipeline not available yet. Both pass the bucket over.
        if (bucket->empty() || !pipeline || !VkPipeline(*pipeline)) continue;
        variants.DrawBucket(cmd, pipelines, *pipeline, *bucket, run, sceneSets.Variant(), sceneSets.GradedFormat());
    }
}

// The context is tested first, so the question can be asked before one exists and is then answered
// with no.
bool VkRenderer::VirtualTextureOn() const {
    return ctx_ && options.virtual_texture && vt.Baking() && !ctx_->lean && !ctx_->singleTarget;
}

// Draws the camera's opaque list and then the clusters that survived culling. Meshes share one
// vertex and one index buffer, so these are bound once at offset 0 and each draw reaches its part
// by firstIndex and vertexOffset.
void VkRenderer::SubmitOpaque(VkCommandBuffer cmd, const BucketPipelines& pipes, bool cutoutsInDepth) {
    const vk::SceneGather& g = *gather;
    // Neither buffer exists until a first mesh is placed or reserved, and binding a null handle
    // isn't allowed here.
    if (!geometry.vertex_buffer.buffer || !geometry.index_buffer.buffer) return;
    PerFrame& frame = frames[ctx_->frameIndex];
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layouts.scenePipeline, 0, 1, &frame.sceneSets[0], 0,
                            nullptr);
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &geometry.vertex_buffer.buffer, &zero);
    vkCmdBindIndexBuffer(cmd, geometry.index_buffer.buffer, 0, VK_INDEX_TYPE_UINT32);
    // The camera's own draws: those outside its view would be clipped away after their vertices.
    drawPointers.assign(cameraList.begin(), cameraList.end());
    // Nearest first lets the depth test reject hidden surfaces before they are shaded.
    vk::OrderNearestFirst(drawPointers);
    vk::RunSettings run;
    run.morphs = &g.morphs;
    if (start.vertex_lamps) run.vertexLamps = &lampRecords;
    DrawBuckets(cmd, drawPointers, run, pipes, cutoutsInDepth);
    // A null handle stands for a pipeline this pass doesn't have, so the cluster draw is called in
    // either case and sorts that out itself.
    DrawCulledClusters(cmd, pipes.clusters ? VkPipeline(*pipes.clusters) : VK_NULL_HANDLE,
                       pipes.plain ? VkPipeline(*pipes.plain) : VK_NULL_HANDLE, false);
}

// Draws the blended list in the order it holds, switching pipeline only where glass and plain
// blending alternate. The order can't be changed to save switches, because blending depends on
// what is already behind.
void VkRenderer::SubmitBlended(VkCommandBuffer cmd) {
    const vk::SceneGather& g = *gather;
    if (blendedInView.empty() || !geometry.vertex_buffer.buffer || !geometry.index_buffer.buffer || !pipelines.blendedExtras) return;
    PerFrame& frame = frames[ctx_->frameIndex];
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &geometry.vertex_buffer.buffer, &zero);
    vkCmdBindIndexBuffer(cmd, geometry.index_buffer.buffer, 0, VK_INDEX_TYPE_UINT32);
    vk::RunSettings run;
    run.morphs = &g.morphs;
    if (start.vertex_lamps) run.vertexLamps = &lampRecords;
    // Back to front, in runs of glass and of plain blending: glass keeps its depth, as on
    // OpenGL; plain blending leaves the depth to what is behind.
    for (size_t first = 0; first < blendedInView.size();) {
        const bool glass = blendedInView[first]->glass;
        // Extends the run while the kind stays the same: glass, glass, plain, glass gives the runs
        // 0..2, 2..3 and 3..4. Starting at first + 1 makes each run hold at least one draw, so the
        // loop moves on.
        size_t end = first + 1;
        while (end < blendedInView.size() && blendedInView[end]->glass == glass) ++end;
        // Until the depth-writing pipeline exists, glass is drawn with the plain blending one.
        const VkPipeline pipeline = glass && pipelines.blendedExtrasDepth ? pipelines.blendedExtrasDepth
                                                                          : pipelines.blendedExtras;
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layouts.scenePipeline, 0, 1,
                                &frame.sceneSets[0], 0, nullptr);
        drawPointers.assign(blendedInView.begin() + ptrdiff_t(first), blendedInView.begin() + ptrdiff_t(end));
        RecordDraws(cmd, drawPointers, run);
        first = end;
    }
}

// Records the main pass from first clear to final layouts. Visible glass splits it in two: the
// picture so far is copied for the glass to look through, and the pass goes on over the same
// targets.
void VkRenderer::DrawScene(VkCommandBuffer cmd, const FrameSetup& f, const Camera& camera, bool sky, bool blended,
                           bool particles) {
    // Known before the pass begins, because the first half must store its samples if a second half
    // will load them.
    const bool glass = blended && GlassInView();
    BeginScenePass(cmd, false, glass, sky && pipelines.sky, f.reflectionInputsRead);
    DrawMsaaPrepass(cmd);
    // Plain surfaces with early depth; cut-outs the pre-pass already tested at equal depth, the
    // others with their own test.
    BucketPipelines pipes;
    // The solid pipeline is preferred for plain surfaces; while it is missing the general opaque
    // one draws them too.
    pipes.plain = pipelines.opaqueSolid ? &pipelines.opaqueSolid : &pipelines.opaque;
    pipes.masked = &pipelines.opaque;
    pipes.equal = &pipelines.equal;
    pipes.clusters = &pipelines.vgOpaque;
    // Only the opaque draws take the rate image's rates, and only where their material allows.
    shadingRateActive = f.shadingRates.prepared;
    // Cut-outs go to the equal-depth pipeline only if a pre-pass ran and included them. Otherwise
    // no matching depth exists and an equal test would reject them.
    SubmitOpaque(cmd, pipes, prepassDrawn && maskedInPrepass);
    shadingRateActive = false;
    // Drawn after the opaque surfaces, so the sky needs shading only where nothing covers it.
    if (sky && pipelines.sky) {
        PerFrame& frame = frames[ctx_->frameIndex];
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines.sky);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layouts.scenePipeline, 0, 1,
                                &frame.sceneSets[0], 0, nullptr);
        vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
        SetShadingRate(cmd, f.shadingRates.prepared);
        // Three vertices without a vertex buffer. The image's shading rate applies to this one
        // draw and is switched off again for what follows.
        vkCmdDraw(cmd, 3, 1, 0, 0);
        SetShadingRate(cmd, false);
    }
    if (glass) {
        // Copies can't be recorded inside a rendering pass, so it is ended for CopySceneBehind.
        // The resumed one loads its attachments, which makes the arguments left at their defaults
        // irrelevant to the load operations.
        vkCmdEndRendering(cmd);
        CopySceneBehind(cmd);
        BeginScenePass(cmd, true, false);
    }
    if (blended) SubmitBlended(cmd);
    DrawSpriteBatches(cmd);
    // With MSAA the particles stay in the main pass, unsoftened (its depth is being written);
    // otherwise they get a pass of their own after it (DrawParticlePass).
    const bool msaa = ctx_->sceneSamples > 1;
    // Set whether or not particles are drawn here, as the separate particle pass has no camera to
    // take the planes from.
    particlePass.SetClip({camera.near_plane, camera.far_plane});
    if (particles && msaa) DrawParticles(cmd, false);
    EndScenePass(cmd);
}

// The particle pass after the main pass: the scene targets loaded, the depth read-only (tested
// and sampled), the particles soft unless both eyes are drawn at once.
void VkRenderer::DrawParticlePass(VkCommandBuffer cmd) {
    // Nothing to draw means no layout changes either; the targets stay readable as EndScenePass
    // left them.
    if (particlePass.Frame().draws.empty()) return;
    const FrameTargets& t = frameTargets.Current();
    std::vector<const vk::Image*> colours = {&t.sceneColor};
    if (!ctx_->singleTarget) colours.insert(colours.end(), {&t.normalMotion, &t.specular, &t.reflectionWeight});
    constexpr VkPipelineStageFlags2 kAttachment = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    constexpr VkAccessFlags2 kColourRW = VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
    for (const vk::Image* i : colours)
        vk::ImageBarrier(cmd, i->image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kAttachment,
                         kColourRW);
    // The main pass's depth writes before this pass tests against it and samples it; an output
    // image the main pass graded into stays an attachment.
    constexpr VkPipelineStageFlags2 kTests =
        VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
    // The layout stays the same on both sides: the read-only layout lets one image be the depth
    // attachment and a sampled texture at once. The barrier is there only to order the earlier
    // writes before these reads.
    vk::ImageBarrier(cmd, t.depth.image, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL,
                     kTests, VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                     kTests | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                     VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                     VK_IMAGE_ASPECT_DEPTH_BIT);
    const bool graded = pass_grading.on && output.image;
    if (graded) vk::MemoryBarrier(cmd, kAttachment, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, kAttachment, kColourRW);

    std::vector<VkRenderingAttachmentInfo> attachments(colours.size(), {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO});
    for (size_t i = 0; i < colours.size(); ++i) {
        VkRenderingAttachmentInfo& a = attachments[i];
        a.imageView = colours[i]->view;
        a.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        a.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    }
    // The particles must land on the picture that will be shown, which in a graded frame is the
    // output and not the scene colour.
    if (graded) attachments[0].imageView = sceneViewMask ? output.srgbArrayView : output.srgbView;
    VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    depth.imageView = t.depth.view;
    depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL;
    depth.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    // The pass never writes depth, so the store operation is NONE: the contents are kept without a
    // write that would clash with the sampling.
    depth.storeOp = VK_ATTACHMENT_STORE_OP_NONE;
    BeginSceneRendering(cmd, attachments, depth, nullptr);
    // Both eyes in one pass share no depth picture the shader could read per eye.
    DrawParticles(cmd, sceneViewMask == 0);
    vkCmdEndRendering(cmd);
    for (const vk::Image* i : colours)
        vk::ImageBarrier(cmd, i->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                         kAttachment, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

// Bundles the scene's descriptor set, layout and the four particle pipelines for the particle
// pass, whose returned number of draws goes into the statistics. It must be called inside a
// rendering pass; `soft` needs depth the shader can sample, so the main pass gives false.
void VkRenderer::DrawParticles(VkCommandBuffer cmd, bool soft) {
    const Pipelines& p = pipelines;
    const vk::ParticleDrawing drawing{frames[ctx_->frameIndex].sceneSets[0], layouts.scenePipeline, &p.particles,
                                      &p.additiveParticles, &p.ribbons, &p.additiveRibbons, pass_grading.fluid_surfaces};
    stats.draws += particlePass.Draw(cmd, drawing, soft);
}

// Builds the shading-rate or density-map record in the caller's storage and returns what to chain
// into the rendering info. The storage must be large enough for either record and outlive the call
// that begins rendering.
const void* VkRenderer::SceneRateRecord(bool prepass, void* storage) const {
    return shadingRates.AttachmentRecord(prepass, storage, sceneViewMask != 0, eyeIndex);
}

// Switches the rate image on or off when a draw's material differs from the last one in allowing
// coarse shading. `current` starts at -1 in RecordDraws, so the first draw always sets it. Outside
// the opaque draws this does nothing and the full rate stands.
void VkRenderer::DrawShadingRate(VkCommandBuffer cmd, uint32_t material, int& current) {
    if (!ctx_->shadingRate || !shadingRateActive) return;
    // An index past the table is a sprite's record, which has no material behind it; the answer is
    // then left to AllowsCoarseShading with null.
    const Material* m = material < materials.size() ? materials[material].get() : nullptr;
    const int coarse = vk::AllowsCoarseShading(m) ? 1 : 0;
    if (coarse != current) SetShadingRate(cmd, coarse == 1);
    current = coarse;
}

// The base rate is one shading per pixel. The first combiner keeps it over a primitive's rate; the
// second either keeps it over the attachment's or replaces it with what the image says for that
// tile.
void VkRenderer::SetShadingRate(VkCommandBuffer cmd, bool useImage) {
    // Without the extension the command isn't available, so callers needn't test for it.
    if (!ctx_->shadingRate) return;
    const VkExtent2D one{1, 1};
    const VkFragmentShadingRateCombinerOpKHR ops[2] = {
        VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR,
        useImage ? VK_FRAGMENT_SHADING_RATE_COMBINER_OP_REPLACE_KHR : VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR};
    vkCmdSetFragmentShadingRateKHR(cmd, &one, ops);
}

} // namespace kx
