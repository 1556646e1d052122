#pragma once
// Two small full-screen passes of the OpenGL renderer: screen-space ambient occlusion from the
// depth pre-pass at half resolution with a depth-aware blur (the lit programs read the blurred
// result at texture unit 7), and bloom: a 13-tap downsample chain and an additive 3 x 3 tent
// upsample chain whose largest level the tone-mapping pass composites.
// Both draw the full-screen triangle (fullscreen.vert, three vertices, empty vertex array).
// Main thread only, with the OpenGL context current.
#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

namespace kx {

class Renderer;
class Shader;

struct AoPassInputs {
    Shader* ssao = nullptr;             // fullscreen.vert + ssao.frag
    Shader* blur = nullptr;             // fullscreen.vert + blur.frag
    uint32_t fullscreen_vao = 0;        // an empty vertex array
    uint32_t depth_texture = 0;         // the pre-pass depth at the render size
    glm::ivec2 render_size{1, 1};
    uint32_t raw_fbo = 0;               // half the render size (each side at least 1)
    uint32_t raw_texture = 0;
    uint32_t blurred_fbo = 0;           // same size; receives the result
    glm::mat4 projection{1.0f};         // the frame's (jittered) projection
    float radius = 0.6f;                // metres ("ao_radius")
    float intensity = 1.4f;             // exponent ("ao_intensity")
};

// Occlusion into raw, blurred into the blurred target (1 unoccluded .. 0). Leaves depth test
// and face culling off and texture unit 0 active.
void RunAmbientOcclusion(const AoPassInputs& in);
// The same with the renderer's programs, targets and settings.
void AmbientOcclusion(Renderer& renderer, const glm::mat4& projection);

struct BloomPassInputs {
    Shader* down = nullptr;             // fullscreen.vert + bloom_down.frag
    Shader* up = nullptr;               // fullscreen.vert + bloom_up.frag
    uint32_t fullscreen_vao = 0;
    uint32_t source = 0;                // HDR colour
    glm::ivec2 source_size{1, 1};       // the output size
    // The pyramid, level 0 largest (half the source), each further level half the previous.
    const std::vector<uint32_t>* fbos = nullptr;
    const std::vector<uint32_t>* textures = nullptr;
    const std::vector<glm::ivec2>* sizes = nullptr;
};

// Leaves the glow in pyramid level 0; an empty pyramid draws nothing. Leaves depth test, face
// culling and blending off. Returns whether anything was drawn.
bool RunBloom(const BloomPassInputs& in);
// The same with the renderer's programs and bloom chain (source size = its output size).
bool Bloom(Renderer& renderer, uint32_t source);

// Draws the full-screen triangle with the given empty vertex array.
void DrawFullscreenTriangle(uint32_t vao);
// Depth test, face culling and blending off, as the full-screen passes draw.
void ScreenPassState();
// Binds a 2D texture to a texture unit (leaving that unit active).
void BindTexture2D(int unit, uint32_t texture);
// Tells the driver that the next pass writes every pixel of `size` in the bound draw
// framebuffer's first `colours` colour attachments (of `fbo`; 0 is the window): what they held
// before need not be loaded. The pass still writes all of them; only the old contents go.
void DiscardOverwrittenColour(uint32_t fbo, int colours, glm::ivec2 size);

} // namespace kx
