#pragma once
// The screen passes between the scene and the temporal resolve, and depth of field after it:
// the separable subsurface blur of skin (two passes), screen-space reflections (a half-size
// trace, a blur that widens with roughness, a composite over the specular ambient light) and
// depth of field in three steps (the focus into a 1 x 1 target, a half-size blur by circle of
// confusion, a composite). All draw the full-screen triangle and read the lit program's extra
// targets: specular (ambient specular light, roughness or minus the skin's radius in alpha),
// reflection weight, normal and motion.
// Main thread only, with the OpenGL context current.
#include <cstdint>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace kx {

class Shader;

struct SubsurfacePassInputs {
    Shader* sss = nullptr;              // fullscreen.vert + sss.frag
    uint32_t fullscreen_vao = 0;
    glm::ivec2 render_size{1, 1};
    uint32_t across_fbo = 0;            // the first pass's target (the subsurface target)
    uint32_t across_texture = 0;        // its texture, read by the second pass
    uint32_t down_fbo = 0;              // the second pass's target (the colour-only framebuffer)
    uint32_t colour = 0;                // the lit colour
    uint32_t specular = 0;
    uint32_t depth = 0;
    float near_plane = 0.1f, far_plane = 100.0f;
    float pixels_per_metre = 1.0f;      // one metre one metre away: render height x P[1][1] x 0.5
    bool orthographic = false;
};

// Across into `across_fbo`, then down into `down_fbo` with the highlights added back.
void RunSubsurface(const SubsurfacePassInputs& in);

struct ReflectionPassInputs {
    Shader* trace = nullptr;            // fullscreen.vert + ssr.frag
    Shader* blur = nullptr;             // fullscreen.vert + ssr_blur.frag
    Shader* composite = nullptr;        // fullscreen.vert + ssr_composite.frag
    uint32_t fullscreen_vao = 0;
    glm::ivec2 render_size{1, 1};       // the trace and blur run at half of it
    uint32_t trace_fbo = 0, trace_texture = 0;
    uint32_t blur_fbo = 0, blur_texture = 0;
    uint32_t target_fbo = 0;            // the composite (render size)
    uint32_t colour = 0;
    uint32_t depth = 0;
    uint32_t normal_motion = 0;
    uint32_t specular = 0;
    uint32_t reflection_weight = 0;
    glm::mat4 view_proj{1.0f};          // the jittered matrix the depth was drawn with
    glm::vec3 camera_position{0.0f};
    glm::vec3 camera_forward{0.0f, 0.0f, -1.0f};
    bool orthographic = false;
    uint64_t frame = 0;                 // the frame counter
};

// Trace, blur and composite; uFrame = frame mod 1024.
void RunReflections(const ReflectionPassInputs& in);

struct FocusPassInputs {
    Shader* focus = nullptr;            // fullscreen.vert + focus.frag
    uint32_t fullscreen_vao = 0;
    uint32_t target_fbo = 0;            // 1 x 1
    uint32_t depth = 0;
    uint32_t previous_focus = 0;        // 1 x 1
    float near_plane = 0.1f, far_plane = 100.0f;
    float fixed_distance = 0.0f;        // 0: automatic
    float dt = 0.0f;                    // seconds; clamped to 0..0.1 so a long frame does not jump
    bool reset = false;                 // no valid previous focus
};

void RunFocus(const FocusPassInputs& in);

// The lens of a camera: focal length F = 0.012 / tan(vertical angle / 2) metres (a 24 mm high
// sensor) and aperture F / f-stop (at least 0.1).
struct DofLens {
    float focal_length = 0.05f;
    float aperture = 0.0f;
};
DofLens DofLensOf(float verticalFovDegrees, float fstop);

struct DepthOfFieldPassInputs {
    Shader* blur = nullptr;             // fullscreen.vert + dof.frag
    Shader* composite = nullptr;        // fullscreen.vert + dof_composite.frag
    uint32_t fullscreen_vao = 0;
    glm::ivec2 output_size{1, 1};       // the blur runs at half of it
    uint32_t half_fbo = 0, half_texture = 0;
    uint32_t target_fbo = 0;            // the composite (output size)
    uint32_t colour = 0;
    uint32_t depth = 0;
    uint32_t focus = 0;                 // 1 x 1, this frame's
    float near_plane = 0.1f, far_plane = 100.0f;
    DofLens lens;
};

// uLens = F x A / 0.024 x output height, uMaxCoc = output height x 0.02.
void RunDepthOfField(const DepthOfFieldPassInputs& in);

} // namespace kx
