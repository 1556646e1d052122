/*
 * Links the sky program and releases the sky's OpenGL objects.
 */
#include "render/Sky.h"

#include "render_data/GlLoader.h"

namespace kx {

bool Sky::Init() {
    return LinkGlProgram(program, "fullscreen.vert", "atmosphere.frag", {});
}

void Sky::Reset() {
    glDeleteTextures(1, &texture);
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteVertexArrays(1, &vertex_array);
    // OpenGL ignores zero names when deleting, so zeroing makes a repeated Reset harmless.
    texture = framebuffer = vertex_array = 0;
    from_file = physical_ready = false;
    cache_key.clear();
}

void Sky::Release() {
    Reset();
    program.Release();
}

} // namespace kx
