/*
 * Defines the switches and fills the streaming one from the environment during static
 * initialisation; an empty value counts as on.
 */
#include "render_data/RenderFlags.h"

#include <cstdlib>

namespace kx {

bool TextureStreamingFromEnvironment() {
    const char* v = std::getenv("KX_TEXTURE_STREAMING");
    return v != nullptr && v[0] != '0';
}

std::atomic<bool> GlRendererActive{true};
std::atomic<bool> HeadlessRun{false};
std::atomic<bool> TextureStreamingOn{TextureStreamingFromEnvironment()};

} // namespace kx
