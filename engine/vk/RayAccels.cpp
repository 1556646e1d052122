// The ray queries' acceleration structures (vk/RayAccels.h).
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "base/Log.h"
#include "render/RayScene.h"
#include "vk/Context.h"
#include "vk/RayAccels.h"

namespace kx::vk {

namespace {

// Turns the ray scene's triangles and instances into Vulkan acceleration structures for ray
// queries. Build works in a fixed order: static bottom levels go out in submissions of their own,
// deformed ones are recorded into the frame's commands, and the top level then refers to both by
// device address. Static structures are cached under their first triangle, while the rest belong
// to a frame slot whose previous GPU work must be over. A structure that can't be created keeps a
// null handle and a zero address, so its instances drop out of the top level. Init has to come
// first, since the device and the deferred release come from it.
uint64_t AlignUp(uint64_t v, uint64_t a) { return a ? (v + a - 1) / a * a : v; }

// A bottom level's one geometry: unindexed triangles of three packed float positions each.
VkAccelerationStructureGeometryKHR TriangleGeometry(uint32_t triangles, VkDeviceAddress vertices) {
    // Needs at least one triangle, because maxVertex is unsigned: 2 triangles give 3 * 2 - 1 = 5,
    // the last of six vertices, while 0 would wrap round to the largest value. Both callers leave
    // out instances without triangles. The stride of 12 is three 4-byte floats without padding and
    // must match how BuildBlases writes the positions.
    VkAccelerationStructureGeometryKHR g{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
    g.geometryType = VK_GEOMETRY_TYPE_TRIANGLES_KHR;
    g.geometry.triangles = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR};
    g.geometry.triangles.vertexFormat = VK_FORMAT_R32G32B32_SFLOAT;
    g.geometry.triangles.vertexStride = 12;
    g.geometry.triangles.maxVertex = 3 * triangles - 1;
    g.geometry.triangles.indexType = VK_INDEX_TYPE_NONE_KHR;
    g.geometry.triangles.vertexData.deviceAddress = vertices;
    return g;
}

constexpr VkBufferUsageFlags kBuildInput =
    VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT | VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR;
constexpr VkBufferUsageFlags kScratch = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;

// A material that may let rays through: its candidates go to the shaders' opacity test.
bool MayPassRays(const RtMaterial& m) { return m.params.w >= 0.5f || m.flags.z > 0.0f || m.flags.w > 0.0f; }

// A top level's build over the instance records at `records`; `g` holds its one geometry.
VkAccelerationStructureBuildGeometryInfoKHR TopLevelBuild(VkAccelerationStructureGeometryKHR& g,
                                                          VkDeviceAddress records) {
    // The returned build info points at `g`, so the caller has to keep it alive and in place until
    // the sizes are queried and the build is recorded. With arrayOfPointers false, `records` is
    // one packed array of instance records, not a list of addresses.
    g = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
    g.geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
    g.geometry.instances = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR};
    g.geometry.instances.arrayOfPointers = VK_FALSE;
    g.geometry.instances.data.deviceAddress = records;
    VkAccelerationStructureBuildGeometryInfoKHR bi{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
    bi.type = VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR;
    bi.flags = VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR;
    bi.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
    bi.geometryCount = 1;
    bi.pGeometries = &g;
    return bi;
}

} // namespace

void AccelBuilder::Init(Context& context, std::function<void(const Buffer&)> deferDestroy) {
    ctx_ = &context;
    deferDestroy_ = std::move(deferDestroy);
}

void AccelBuilder::GrowBuffer(Buffer& buffer, uint64_t need, VkBufferUsageFlags usage, bool hostVisible,
                              uint64_t alignment) {
    // A buffer that is big enough stays. Otherwise a need of 10000 bytes makes one of 15000, and a
    // need of 1000 makes the 4096 minimum. Nothing is copied over to the new buffer, so callers
    // grow first and then write all of their data.
    if (buffer.buffer && buffer.size >= need) return;
    deferDestroy_(buffer);
    buffer = ctx_->CreateBuffer(std::max<uint64_t>(need * 3 / 2, 4096), usage, hostVisible, alignment);
}

auto AccelBuilder::Create(VkAccelerationStructureTypeKHR type, uint64_t size) -> Accel {
    Context& c = *ctx_;
    Accel a;
    a.buffer = c.CreateBuffer(size, VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR |
                                        VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT, false);
    VkAccelerationStructureCreateInfoKHR ci{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR};
    ci.buffer = a.buffer.buffer;
    ci.size = size;
    ci.type = type;
    // The test of the buffer comes first, so the create call never sees a null one. After either
    // failure the buffer is given back and an empty Accel returned, whose null handle and zero
    // address are what BuildBlases and TopLevelRecords test for.
    if (!a.buffer.buffer || vkCreateAccelerationStructureKHR(c.device, &ci, nullptr, &a.handle) != VK_SUCCESS) {
        Log(LogLevel::Error, "Vulkan: creating an acceleration structure (%llu bytes) failed", (unsigned long long)size);
        c.DestroyBuffer(a.buffer);
        return Accel{};
    }
    VkAccelerationStructureDeviceAddressInfoKHR ai{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR};
    ai.accelerationStructure = a.handle;
    a.address = vkGetAccelerationStructureDeviceAddressKHR(c.device, &ai);
    a.size = size;
    return a;
}

void AccelBuilder::Destroy(Accel& a) {
    if (!ctx_) return;
    // The structure goes before the buffer that backs it, and the reset below leaves no handle for
    // a second call to destroy again. This happens at once, so the GPU must be done with the
    // structure; where it may not be, callers pass a copy through Defer.
    if (a.handle) vkDestroyAccelerationStructureKHR(ctx_->device, a.handle, nullptr);
    ctx_->DestroyBuffer(a.buffer);
    a = Accel{};
}

void AccelBuilder::DropStatic(RayTracingGpu& rt) {
    for (auto& [first, accel] : rt.staticBlas) Destroy(accel);
    rt.staticBlas.clear();
    rt.staticBlasVersion = -1;
}

void AccelBuilder::Release(RayTracingGpu& rt) {
    if (!ctx_) return;
    // Destroys everything immediately, so no submitted work may still use it. The slots' remaining
    // buffers, such as the parameters and counters, are freed by VkRenderer::ReleaseRayTracing.
    DropStatic(rt);
    Destroy(rt.floorTop);
    ctx_->DestroyBuffer(rt.floorScratch);
    for (RayTracingGpu::Frame& f : rt.frames) {
        Destroy(f.top);
        for (auto& [first, accel] : f.dynamicBlas) Destroy(accel);
        f.dynamicBlas.clear();
        for (Buffer* buf : {&f.topInstances, &f.topScratch, &f.dynamicVertices, &f.dynamicScratch})
            ctx_->DestroyBuffer(*buf);
    }
}

auto AccelBuilder::BuildBlases(VkCommandBuffer cmd, const RayScene& rs, const Ranges& ranges, Buffer& vertices,
                               Buffer& scratch, VkBuildAccelerationStructureFlagsKHR flag, bool reuse)
    -> std::vector<Accel> {
    Context& c = *ctx_;
    uint64_t total = 0;
    for (const auto& r : ranges) total += r.second;
    const uint64_t vertexBytes = std::max<uint64_t>(1, 3 * total) * 12;
    if (!reuse) vertices = c.CreateBuffer(vertexBytes, kBuildInput, true);
    else GrowBuffer(vertices, vertexBytes, kBuildInput, true, 0);
    // Triangles are written range after range without gaps, because the geometry addresses below
    // count from this packing and not from the triangles' place in rs.tris. Each one is stored as
    // a corner and two edges, so the other two corners are v0 + e1 and v0 + e2.
    float* out = static_cast<float*>(vertices.mapped);
    for (const auto& [first, count] : ranges)
        for (uint32_t t = first; t < first + count; ++t) {
            const RtTri& tri = rs.tris[t];
            const glm::vec3 v[3] = {glm::vec3(tri.v0), glm::vec3(tri.v0 + tri.e1), glm::vec3(tri.v0 + tri.e2)};
            for (const glm::vec3& p : v) {
                *out++ = p.x;
                *out++ = p.y;
                *out++ = p.z;
            }
        }
    c.FlushBuffer(vertices);
    const VkDeviceAddress vertexBase = c.DeviceAddress(vertices);

    // Sized once up front: infos point into geoms, and rangePtrs into rangeInfos, so a vector that
    // grew later would leave those pointers dangling.
    std::vector<VkAccelerationStructureGeometryKHR> geoms(ranges.size());
    std::vector<VkAccelerationStructureBuildGeometryInfoKHR> infos(ranges.size());
    std::vector<VkAccelerationStructureBuildRangeInfoKHR> rangeInfos(ranges.size());
    std::vector<uint64_t> scratchOffsets(ranges.size());
    std::vector<Accel> made(ranges.size());
    uint64_t offset = 0, scratchTotal = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
        // A triangle takes 3 vertices of 12 bytes, 36 in all. With ranges of 2 and 3 triangles,
        // the second geometry starts at byte 2 * 36 = 72.
        geoms[i] = TriangleGeometry(ranges[i].second, vertexBase + offset * 36);
        offset += ranges[i].second;
        VkAccelerationStructureBuildGeometryInfoKHR& bi = infos[i];
        bi = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
        bi.type = VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
        bi.flags = flag;
        bi.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
        bi.geometryCount = 1;
        bi.pGeometries = &geoms[i];
        VkAccelerationStructureBuildSizesInfoKHR sizes{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR};
        const uint32_t prims = ranges[i].second;
        vkGetAccelerationStructureBuildSizesKHR(c.device, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &bi, &prims,
                                                &sizes);
        made[i] = Create(VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, sizes.accelerationStructureSize);
        bi.dstAccelerationStructure = made[i].handle;
        // All the builds go into one command and may overlap on the GPU, so each gets a stretch of
        // scratch of its own. With an alignment of 256, sizes of 1000 and 300 round up to 1024 and
        // 512, giving offsets 0 and 1024 and a total of 1536.
        scratchOffsets[i] = scratchTotal;
        scratchTotal += AlignUp(sizes.buildScratchSize, c.scratchAlignment);
        rangeInfos[i] = {prims, 0, 0, 0};
    }
    // The extra alignment leaves room to round the base address up: the 1536 bytes above become
    // 1792, and the last build still ends inside the buffer.
    const uint64_t need = scratchTotal + c.scratchAlignment;
    if (!reuse) scratch = c.CreateBuffer(std::max<uint64_t>(need, 256), kScratch, false, c.scratchAlignment);
    else GrowBuffer(scratch, need, kScratch, false, c.scratchAlignment);
    const VkDeviceAddress scratchBase = AlignUp(c.DeviceAddress(scratch), c.scratchAlignment);
    std::vector<const VkAccelerationStructureBuildRangeInfoKHR*> rangePtrs;
    std::vector<VkAccelerationStructureBuildGeometryInfoKHR> built;
    for (size_t i = 0; i < ranges.size(); ++i) {
        // A structure that couldn't be created is left out of the command but keeps its place in
        // `made`, so callers can still match results to ranges by index.
        if (!made[i].handle) continue;
        infos[i].scratchData.deviceAddress = scratchBase + scratchOffsets[i];
        built.push_back(infos[i]);
        rangePtrs.push_back(&rangeInfos[i]);
    }
    if (!built.empty()) vkCmdBuildAccelerationStructuresKHR(cmd, uint32_t(built.size()), built.data(), rangePtrs.data());
    return made;
}

void AccelBuilder::Build(VkCommandBuffer cmd, RayTracingGpu& rt, RayTracingGpu::Frame& frame) {
    // TopLevelRecords looks up addresses that the first two steps store, so it has to follow both.
    // The static step takes no command buffer because it submits its own.
    BuildStaticBlases(rt);
    BuildDynamicBlases(cmd, rt.scene, frame);
    BuildTopLevel(cmd, rt, frame, TopLevelRecords(rt, frame));
}

void AccelBuilder::BuildStaticBlases(RayTracingGpu& rt) {
    Context& c = *ctx_;
    const RayScene& rs = rt.scene;
    // The static cache belongs to one geometry version: a new one drops it.
    if (rt.staticBlasVersion != rs.geometry_version) {
        // Earlier frames may still trace these, so a copy of each goes into the deferred
        // destruction and the map can be emptied straight away.
        for (auto& [first, accel] : rt.staticBlas) {
            Accel old = accel;
            c.Defer([this, old]() mutable { Destroy(old); });
        }
        rt.staticBlas.clear();
        rt.staticBlasVersion = rs.geometry_version;
    }
    // Missing static ranges, once each, in order of first appearance, built in batches of about
    // 128 MiB of scratch in one-shot submissions.
    Ranges missing;
    // Instances may share a mesh range. The key is the first triangle alone, so the count comes
    // from the first instance that names it.
    std::unordered_set<uint32_t> seen;
    for (const RtInstance& inst : rs.instances)
        if (inst.tri_count && inst.first_tri < rs.static_tri_count && !rt.staticBlas.count(inst.first_tri) &&
            seen.insert(inst.first_tri).second)
            missing.push_back({inst.first_tri, inst.tri_count});
    for (size_t at = 0; at < missing.size();) {
        Ranges batch;
        uint64_t scratchSum = 0;
        while (at < missing.size()) {
            // Only sizes are asked for, which Vulkan answers without using the vertex address, so
            // zero will do. Type and flags must equal those BuildBlases is given, or the sum
            // wouldn't match the scratch it needs.
            const VkAccelerationStructureGeometryKHR g = TriangleGeometry(missing[at].second, 0);
            VkAccelerationStructureBuildGeometryInfoKHR bi{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
            bi.type = VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
            bi.flags = VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR;
            bi.geometryCount = 1;
            bi.pGeometries = &g;
            VkAccelerationStructureBuildSizesInfoKHR sizes{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR};
            vkGetAccelerationStructureBuildSizesKHR(c.device, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &bi,
                                                    &missing[at].second, &sizes);
            const uint64_t size = AlignUp(sizes.buildScratchSize, c.scratchAlignment);
            // With sizes of 100, 20 and 10 MiB, the first two share a batch and the third starts
            // the next, as 130 MiB is over the limit. A range that is too big by itself still goes
            // through alone, since an empty batch takes anything; without that the outer loop
            // would never advance.
            if (!batch.empty() && scratchSum + size > 0x7FFFFFFull) break;
            scratchSum += size;
            batch.push_back(missing[at++]);
        }
        Buffer vertices, scratch;
        std::vector<Accel> made;
        c.SubmitNow([&](VkCommandBuffer one) {
            made = BuildBlases(one, rs, batch, vertices, scratch, VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR,
                               false);
        });
        // Freed right away, which counts on SubmitNow returning only once the GPU has finished the
        // builds.
        c.DestroyBuffer(vertices);
        c.DestroyBuffer(scratch);
        // A failed structure is cached as well, so it isn't tried again until the cache is
        // emptied.
        for (size_t i = 0; i < batch.size(); ++i) rt.staticBlas[batch[i].first] = made[i];
    }
}

void AccelBuilder::BuildDynamicBlases(VkCommandBuffer cmd, const RayScene& rs, RayTracingGpu::Frame& frame) {
    // Dynamic ranges: this slot's last ones have finished on the GPU.
    for (auto& [first, accel] : frame.dynamicBlas) Destroy(accel);
    // Cleared before the early return below, because BuildTopLevel reads an empty list as a sign
    // that no bottom level was rebuilt this frame.
    frame.dynamicBlas.clear();
    Ranges dynamic;
    for (const RtInstance& inst : rs.instances)
        if (inst.tri_count && inst.first_tri >= rs.static_tri_count) dynamic.push_back({inst.first_tri, inst.tri_count});
    if (dynamic.empty()) return;
    std::vector<Accel> made = BuildBlases(cmd, rs, dynamic, frame.dynamicVertices, frame.dynamicScratch,
                                          VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_BUILD_BIT_KHR, true);
    for (size_t i = 0; i < dynamic.size(); ++i) frame.dynamicBlas.push_back({dynamic[i].first, made[i]});
    // The top level's build, recorded next in the same commands, reads these bottom levels, so it
    // has to wait for their writes.
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_ACCELERATION_STRUCTURE_BUILD_BIT_KHR,
                  VK_ACCESS_2_ACCELERATION_STRUCTURE_WRITE_BIT_KHR, VK_PIPELINE_STAGE_2_ACCELERATION_STRUCTURE_BUILD_BIT_KHR,
                  VK_ACCESS_2_ACCELERATION_STRUCTURE_READ_BIT_KHR);
}

std::vector<VkAccelerationStructureInstanceKHR> AccelBuilder::TopLevelRecords(const RayTracingGpu& rt,
                                                                             const RayTracingGpu::Frame& frame) const {
    const RayScene& rs = rt.scene;
    std::vector<VkAccelerationStructureInstanceKHR> records;
    for (size_t i = 0; i < rs.instances.size(); ++i) {
        const RtInstance& inst = rs.instances[i];
        if (!inst.tri_count) continue;
        VkDeviceAddress address = 0;
        if (inst.first_tri < rs.static_tri_count) {
            auto found = rt.staticBlas.find(inst.first_tri);
            if (found != rt.staticBlas.end()) address = found->second.address;
        } else {
            // Deformed ranges aren't merged, so two instances with the same first triangle have a
            // structure each; searching from the back picks the last one built.
            for (auto it = frame.dynamicBlas.rbegin(); it != frame.dynamicBlas.rend(); ++it)
                if (it->first == inst.first_tri) {
                    address = it->second.address;
                    break;
                }
        }
        if (!address) continue;
        VkAccelerationStructureInstanceKHR r{};
        // Vulkan wants three rows of four and the scene's matrix is indexed column first, hence
        // the swapped indices. The fourth row is dropped, so the transform has to be affine.
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 4; ++col) r.transform.matrix[row][col] = inst.object_to_world[col][row];
        // This is the place in rs.instances, not among the records: if instance 0 has no
        // triangles, the first record carries 1. The field holds 24 bits, hence the mask.
        r.instanceCustomIndex = uint32_t(i) & 0xFFFFFFu;
        r.mask = 0xFF;
        r.instanceShaderBindingTableRecordOffset = 0;
        const bool passes = inst.material < rs.materials.size() && MayPassRays(rs.materials[inst.material]);
        r.flags = VK_GEOMETRY_INSTANCE_TRIANGLE_FACING_CULL_DISABLE_BIT_KHR |
                  (passes ? VK_GEOMETRY_INSTANCE_FORCE_NO_OPAQUE_BIT_KHR : VK_GEOMETRY_INSTANCE_FORCE_OPAQUE_BIT_KHR);
        r.accelerationStructureReference = address;
        records.push_back(r);
    }
    return records;
}

void AccelBuilder::BuildTopLevel(VkCommandBuffer cmd, RayTracingGpu& rt, RayTracingGpu::Frame& frame,
                                 std::vector<VkAccelerationStructureInstanceKHR> records) {
    Context& c = *ctx_;
    const RayScene& rs = rt.scene;
    const size_t bytes = records.size() * sizeof(VkAccelerationStructureInstanceKHR);
    // A still level: this slot's top level was built from exactly these records over the same
    // bottom levels (none rebuilt since: no deformed parts, the same geometry version).
    if (frame.top.handle && frame.topVersion == rs.geometry_version && frame.dynamicBlas.empty() &&
        records.size() == frame.topCopy.size() &&
        (bytes == 0 || std::memcmp(frame.topCopy.data(), records.data(), bytes) == 0))
        return;   // the build's barrier, in an earlier submission, still orders the reads
    // Marks the slot as holding no valid build until the command below is recorded, so a failure
    // on the way can't pass for a still level next time.
    frame.topVersion = -1;
    GrowBuffer(frame.topInstances, bytes, kBuildInput, true, 0);
    if (bytes) std::memcpy(frame.topInstances.mapped, records.data(), bytes);
    c.FlushBuffer(frame.topInstances);

    VkAccelerationStructureGeometryKHR g;
    VkAccelerationStructureBuildGeometryInfoKHR bi = TopLevelBuild(g, c.DeviceAddress(frame.topInstances));
    // Sizes are asked for a rounded-up count so that a few more instances don't force a new
    // structure: 100 records are sized as 128, and anything up to 64 as 64. The build itself still
    // gets the true count.
    uint32_t capacity = 64;
    while (capacity < records.size()) capacity *= 2;
    VkAccelerationStructureBuildSizesInfoKHR sizes{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR};
    vkGetAccelerationStructureBuildSizesKHR(c.device, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &bi, &capacity,
                                            &sizes);
    if (frame.top.handle && frame.top.size < sizes.accelerationStructureSize) Destroy(frame.top);
    if (!frame.top.handle) frame.top = Create(VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR, sizes.accelerationStructureSize);
    if (!frame.top.handle) {
        // Without a top level the frame can't use ray queries. UploadRayScene reads this flag
        // after Build, so the statistics and the tracers see the change.
        rt.hardware = false;
        return;
    }
    GrowBuffer(frame.topScratch, sizes.buildScratchSize + c.scratchAlignment, kScratch, false, c.scratchAlignment);
    bi.dstAccelerationStructure = frame.top.handle;
    bi.scratchData.deviceAddress = AlignUp(c.DeviceAddress(frame.topScratch), c.scratchAlignment);
    const VkAccelerationStructureBuildRangeInfoKHR range{uint32_t(records.size()), 0, 0, 0};
    const VkAccelerationStructureBuildRangeInfoKHR* ranges = &range;
    vkCmdBuildAccelerationStructuresKHR(cmd, 1, &bi, &ranges);
    frame.topVersion = rs.geometry_version;
    ++frame.topBuilds;
    frame.topCopy = std::move(records);
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_ACCELERATION_STRUCTURE_BUILD_BIT_KHR,
                  VK_ACCESS_2_ACCELERATION_STRUCTURE_WRITE_BIT_KHR, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                  VK_ACCESS_2_ACCELERATION_STRUCTURE_READ_BIT_KHR);
}

void AccelBuilder::BuildTopLevelFloor(VkCommandBuffer cmd, RayTracingGpu& rt, RayTracingGpu::Frame& frame) {
    Context& c = *ctx_;
    // Has to follow BuildTopLevel in the frame: it reuses the records that call left in
    // topInstances, with their count taken from topCopy.
    const uint32_t records = uint32_t(frame.topCopy.size());
    VkAccelerationStructureGeometryKHR g;
    VkAccelerationStructureBuildGeometryInfoKHR bi = TopLevelBuild(g, c.DeviceAddress(frame.topInstances));
    VkAccelerationStructureBuildSizesInfoKHR sizes{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR};
    vkGetAccelerationStructureBuildSizesKHR(c.device, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &bi, &records,
                                            &sizes);
    Accel& top = rt.floorTop;
    Buffer& scratch = rt.floorScratch;
    if (top.size < sizes.accelerationStructureSize || scratch.size < sizes.buildScratchSize + c.scratchAlignment) {
        if (top.handle) {
            Accel old = top;
            c.Defer([this, old]() mutable { Destroy(old); });
        }
        deferDestroy_(scratch);
        top = Create(VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR, sizes.accelerationStructureSize);
        scratch = c.CreateBuffer(sizes.buildScratchSize + c.scratchAlignment, kScratch, false, c.scratchAlignment);
        if (!top.handle || !scratch.buffer) return;
    }
    bi.dstAccelerationStructure = top.handle;
    bi.scratchData.deviceAddress = AlignUp(c.DeviceAddress(scratch), c.scratchAlignment);
    const VkAccelerationStructureBuildRangeInfoKHR range{records, 0, 0, 0};
    const VkAccelerationStructureBuildRangeInfoKHR* ranges = &range;
    vkCmdBuildAccelerationStructuresKHR(cmd, 1, &bi, &ranges);
    // Repeated floor builds write the same structure and scratch, so this orders a later build
    // after this one.
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_ACCELERATION_STRUCTURE_BUILD_BIT_KHR,
                  VK_ACCESS_2_ACCELERATION_STRUCTURE_WRITE_BIT_KHR, VK_PIPELINE_STAGE_2_ACCELERATION_STRUCTURE_BUILD_BIT_KHR,
                  VK_ACCESS_2_ACCELERATION_STRUCTURE_WRITE_BIT_KHR);
}

} // namespace kx::vk
