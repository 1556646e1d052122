#pragma once
// The GPU compute the hair runs on, as the physics sees it: buffers, shaders by name and one
// queue of recorded work. The device layer implements it over the renderer's Vulkan device; the
// physics never sees a Vulkan type.
#include <cstdint>
#include <memory>

namespace kx {

// Where a buffer's memory lies: on the device only, written by the CPU and read by shaders, or
// written by the GPU and read back by the CPU.
enum class GpuMemory { Device, Shared, Readback };

// A buffer the compute system made: its handle (the device's own), an offset and its size in bytes.
struct GpuBuffer {
    std::uint64_t handle = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    explicit operator bool() const { return handle != 0; }
};

// A compute shader made from the program embedded under its name.
class GpuShader {
public:
    virtual ~GpuShader() = default;
};

// Recorded work, run in order: dispatches see the buffers as the work before them left them when
// a barrier lies between.
class GpuComputeQueue {
public:
    virtual ~GpuComputeQueue() = default;
    // `buffers` are bound to bindings 0 … count − 1; `push` (at most 128 bytes) to the push block.
    virtual void Dispatch(const GpuShader& shader, const GpuBuffer* const* buffers, std::uint32_t count, const void* push,
                          std::uint32_t push_bytes, std::uint32_t groups) = 0;
    virtual void Barrier() = 0;
    virtual void Copy(const GpuBuffer& from, const GpuBuffer& to, std::uint64_t bytes) = 0;
    // Sends what was recorded without waiting for it.
    virtual void Execute() = 0;
    // Waits until what was sent has run.
    virtual void Wait() = 0;
};

class GpuCompute {
public:
    virtual ~GpuCompute() = default;
    // False (and `ErrorText` says why) when no buffer could be made.
    virtual bool CreateBuffer(std::uint64_t size, GpuMemory memory, GpuBuffer& out) = 0;
    // Frees the buffer (once the frames that may use it have retired) and clears the record.
    virtual void FreeBuffer(GpuBuffer& buffer) = 0;
    // The CPU's view of a Shared or Readback buffer (null for an unknown one); Unmap hands it back.
    virtual void* MapBuffer(const GpuBuffer& buffer) = 0;
    virtual void UnmapBuffer(const GpuBuffer& buffer) = 0;
    // Null (and `ErrorText` says why) when no such program is embedded or it doesn't build.
    virtual std::unique_ptr<GpuShader> CreateShader(const char* name) = 0;
    // The text of the last failure of this system's own operations ("" when none).
    virtual const char* ErrorText() const = 0;
};

// The device's buffer behind a compute buffer (0 for none): what the renderer binds.
using GpuBufferHandleFunction = std::uint64_t (*)(const GpuBuffer* buffer);
// The first failure of the device's calls the compute made, or null while there is none.
using GpuFailureFunction = const char* (*)();

} // namespace kx
