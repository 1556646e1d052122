#pragma once
// GPU compute for hair on the renderer's own Vulkan device: the holder the application starts
// after the Vulkan renderer and hands to the physics world, the compute system behind it (buffers
// from the renderer's allocator, shaders from SPIR-V compiled into the executable, one queue on
// the graphics family) and the watch over its Vulkan calls, whose first failure sends hair back
// to the CPU.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "physics/GpuCompute.h"

namespace kx {

namespace vk {
class Context;

// A SPIR-V program compiled into the executable.
struct EmbeddedSpirv {
    const char* name;
    const std::uint32_t* words;
    std::size_t bytes;
};
// The hair's programs, in name order.
const EmbeddedSpirv* HairSpirv(std::size_t& count);

// The Vulkan buffer behind a compute buffer (0 for null).
std::uint64_t ComputeBufferHandle(const GpuBuffer* buffer);
// Test hook: the compute layer's Vulkan call `later` calls from now (0: the next) fails with
// VK_ERROR_DEVICE_LOST after it has run. KX_TEST_GPU_HAIR_FAIL=N arms it when the compute starts.
void FailComputeCall(int later);
// Forgets the first failure (tests only: a run never forgets it).
void ForgetComputeFailure();
// How many buffers a compute system holds (0 for null); tests look at the allocation map.
std::size_t ComputeBuffersHeld(const GpuCompute* system);
} // namespace vk

class GpuHairCompute {
public:
    GpuHairCompute();
    // Does what Stop does when something was started.
    ~GpuHairCompute();
    GpuHairCompute(const GpuHairCompute&) = delete;
    GpuHairCompute& operator=(const GpuHairCompute&) = delete;

    // Makes the compute system and its queue on the context's device; true when GPU hair can run
    // (also when it already runs).
    bool Start(vk::Context& context);
    GpuCompute* System() const { return system_.get(); }
    GpuComputeQueue* Queue() const { return queue_.get(); }
    // Releases the queue and the system; buffers freed from now on go at once.
    void Stop();
    // The first failed Vulkan call of the compute, as "name: code", or null.
    static const char* LastError();

private:
    std::unique_ptr<GpuCompute> system_;
    std::unique_ptr<GpuComputeQueue> queue_;
};

} // namespace kx
