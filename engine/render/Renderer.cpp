#include "render/Renderer.h"

#include "core/Log.h"
#include "render/GlLoader.h"

namespace kx {

bool Renderer::HoldsGlObjects() const {
    for (const GlProgram& p : programs)
        if (p.program != 0) return true;
    for (const GlMappedBuffer& b : mapped_buffers)
        if (b.buffer != 0 || b.fence != nullptr) return true;
    for (uint32_t q : timer_queries)
        if (q != 0) return true;
    return false;
}

Renderer::~Renderer() {
    // The run releases the OpenGL objects while the window's context is current; whatever
    // is still named here is deleted now. A Vulkan or headless run never made any, so it
    // reaches no OpenGL call.
    if (!HoldsGlObjects()) return;
    if (!glDeleteProgram || !glDeleteBuffers || !glDeleteSync || !glDeleteQueries) {
        Log("warn ", "OpenGL renderer: objects are still alive but OpenGL was never loaded");
        return;
    }
    for (GlProgram& p : programs) {
        if (p.program != 0) glDeleteProgram(p.program);
        p.program = 0;
    }
    for (GlMappedBuffer& b : mapped_buffers) {
        if (b.fence != nullptr) glDeleteSync(static_cast<GLsync>(b.fence));
        // Deleting a buffer also ends its persistent mapping.
        if (b.buffer != 0) glDeleteBuffers(1, &b.buffer);
        b = GlMappedBuffer{};
    }
    for (uint32_t& q : timer_queries) {
        if (q != 0) glDeleteQueries(1, &q);
        q = 0;
    }
}

} // namespace kx
