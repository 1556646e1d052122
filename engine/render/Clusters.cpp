/*
 * Links the cluster compute program, and on release deletes the five buffers and the program.
 */
#include "render/Clusters.h"

#include "render_data/GlLoader.h"

namespace kx {

bool LightClusters::Init() {
    return LinkGlComputeProgram(program, "cluster_build.comp");
}

void LightClusters::Release() {
    uint32_t names[5] = {lights_buffer, ranges_buffer, indices_buffer, spheres_buffer, whole_lamps_buffer};
    // glDeleteBuffers skips zero names, so a second Release finds nothing to delete.
    glDeleteBuffers(5, names);
    lights_buffer = ranges_buffer = indices_buffer = spheres_buffer = whole_lamps_buffer = 0;
    program.Release();
    spheres.clear();
}

} // namespace kx
