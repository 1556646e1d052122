#pragma once
// Process-wide switches that decide what textures and meshes make. The run sets them; the
// render data reads them.
#include <atomic>

namespace kx {

// OpenGL objects are made, bound and deleted only while this is set. Starts true; the run
// clears it for Vulkan, VR and headless runs and sets it again when it falls back to OpenGL.
extern std::atomic<bool> GlRendererActive;

// Dedicated servers and bots: every image decode yields one opaque white pixel.
extern std::atomic<bool> HeadlessRun;

// Large OpenGL textures keep their source levels and join StreamableTextures(). Starts from
// KX_TEXTURE_STREAMING (set and not beginning with "0"); the run then applies the player's
// "texture_streaming" setting.
extern std::atomic<bool> TextureStreamingOn;

// The start value of TextureStreamingOn, read from the environment.
bool TextureStreamingFromEnvironment();

} // namespace kx
