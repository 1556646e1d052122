// The live-link tests make meshes without an OpenGL context: they stay on the CPU.
#include "render_data/RenderFlags.h"

namespace {

const bool kCpuMeshes = [] {
    kx::GlRendererActive = false;
    return true;
}();

} // namespace
