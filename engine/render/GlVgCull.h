#pragma once
// The GPU side of virtual geometry on OpenGL: uploads the frame's clusters and jobs, sizes the
// command and run-count buffers, sets the six sets' planes and the error cut, and dispatches the
// cluster culling in batches of at most 65,535 jobs.
#include <cstdint>

#include <glm/mat4x4.hpp>

#include "render/GlVirtualGeometry.h"

namespace kx {

class ReadbackRing;
class Shader;
struct Camera;

struct VgCullBuffers {
    uint32_t clusters = 0, jobs = 0, commands = 0, run_counts = 0, spare_counter = 0;
    uint64_t command_capacity = 0;   // bytes
    // Jobs from this one on have no room in the command buffer this frame: they are drawn whole.
    uint64_t whole_from_job = 0;
    uint32_t dispatches = 0;         // batches dispatched by the last call
};

struct VgCullInputs {
    glm::mat4 view_proj{1.0f};        // the camera's unjittered view-projection
    glm::mat4 cascades[4] = {glm::mat4(1.0f), glm::mat4(1.0f), glm::mat4(1.0f), glm::mat4(1.0f)};
    int32_t render_height = 1;
    float error_pixels = 1.0f;        // "vg_error"
    bool compact = false;             // the driver draws counts the GPU wrote
    uint32_t model_buffer = 0;        // the frame's model matrices (item index)
};

// The largest command buffer the culling writes, in bytes (the driver's storage block limit,
// held to what 32-bit command slots address).
uint64_t VgCommandLimitBytes();

// Culls `vg`'s jobs (the clusters uploaded when dirty; the dirty flag cleared). With no jobs the
// statistics become 0 and nothing is dispatched. `limitBytes` caps the command buffer.
void CullVirtualGeometryJobs(VirtualGeometryJobs& vg, const Camera& camera, const VgCullInputs& in, Shader& program,
                             ReadbackRing& ring, VgCullBuffers& buffers, uint64_t limitBytes,
                             int32_t& statClusters, int32_t& statTriangles);
// Deletes the buffers (context current).
void ReleaseVgCullBuffers(VgCullBuffers& buffers);

} // namespace kx
