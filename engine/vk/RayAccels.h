#pragma once
// The ray queries' acceleration structures, built from the ray scene's own triangles: one bottom
// level per static mesh range (built once in one-shot submissions and cached by first triangle
// for the geometry version), the deformed parts' bottom levels per frame slot, each frame's top
// level over the instances, and the profiling floor's spare top level. The structures live in the
// ray tracers' record (vk/RayTracingGpu.h), which the builder is handed. Main thread only.
#include <functional>
#include <utility>
#include <vector>

#include "vk/RayTracingGpu.h"

namespace kx::vk {

class AccelBuilder {
public:
    using Accel = RayTracingGpu::Accel;
    using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;   // first triangle, count

    // The device, and the renderer's release of a buffer once the frame recording it has retired.
    void Init(Context& context, std::function<void(const Buffer&)> deferDestroy);
    // The frame's structures: the static bottom levels the cache lacks, this slot's deformed
    // ones, then the top level (kept when this slot's last one was built from the same records).
    void Build(VkCommandBuffer cmd, RayTracingGpu& rt, RayTracingGpu::Frame& frame);
    // The profiling floor of the top level: the frame's build again, from the same records, into
    // the spare top level (made once, grown when the level grows).
    void BuildTopLevelFloor(VkCommandBuffer cmd, RayTracingGpu& rt, RayTracingGpu::Frame& frame);
    // Destroys the cached static bottom levels (a new level's scene starts without them).
    void DropStatic(RayTracingGpu& rt);
    // Destroys every structure and build buffer the record holds.
    void Release(RayTracingGpu& rt);
    void Destroy(Accel& accel);

private:
    Accel Create(VkAccelerationStructureTypeKHR type, uint64_t size);
    // Bottom levels of the ranges, their triangles copied into `vertices` and built with
    // `scratch`; both made afresh, or grown in place when `reuse`.
    std::vector<Accel> BuildBlases(VkCommandBuffer cmd, const RayScene& rs, const Ranges& ranges, Buffer& vertices,
                                   Buffer& scratch, VkBuildAccelerationStructureFlagsKHR flag, bool reuse);
    void BuildStaticBlases(RayTracingGpu& rt);
    void BuildDynamicBlases(VkCommandBuffer cmd, const RayScene& rs, RayTracingGpu::Frame& frame);
    std::vector<VkAccelerationStructureInstanceKHR> TopLevelRecords(const RayTracingGpu& rt,
                                                                    const RayTracingGpu::Frame& frame) const;
    void BuildTopLevel(VkCommandBuffer cmd, RayTracingGpu& rt, RayTracingGpu::Frame& frame,
                       std::vector<VkAccelerationStructureInstanceKHR> records);
    // Grows a build buffer to `need` bytes (1.5 x, at least 4096), the old one released later.
    void GrowBuffer(Buffer& buffer, uint64_t need, VkBufferUsageFlags usage, bool hostVisible, uint64_t alignment);

    Context* ctx_ = nullptr;
    std::function<void(const Buffer&)> deferDestroy_;
};

} // namespace kx::vk
