#pragma once
// Temporal anti-aliasing (each frame rendered with a sub-pixel jitter and blended into a
// reprojected history; with a render scale below 1 it also upscales into the full-size
// history) and motion blur along each pixel's screen motion over the shutter time.
// Both draw the full-screen triangle and read the lit program's normal-and-motion target
// (motion in zw, UV units, current minus previous).
// Main thread only, with the OpenGL context current.
#include <cstdint>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

namespace kx {

class Shader;

struct TaaPassInputs {
    Shader* taa = nullptr;              // fullscreen.vert + taa.frag
    uint32_t fullscreen_vao = 0;
    uint32_t target_fbo = 0;            // the history target being written (output size)
    glm::ivec2 output_size{1, 1};
    glm::ivec2 render_size{1, 1};
    uint32_t current = 0;               // unit 0: this frame's colour (render size)
    uint32_t history = 0;               // unit 1: last frame's history (output size)
    uint32_t normal_motion = 0;         // unit 2
    uint32_t depth = 0;                 // unit 3
    glm::vec2 jitter_pixels{0.0f};      // this frame's jitter in render pixels (used when upscaling)
    glm::mat4 inv_cur_view_proj{1.0f};  // inverse of the unjittered view-projection
    glm::mat4 prev_view_proj{1.0f};     // last frame's unjittered view-projection
    bool reset = false;                 // the history is not valid
    float blend = 0.1f;                 // the new frame's weight when nothing moves
};

// Resolves into `target_fbo` at the output size: colour in rgb, its luminance in alpha.
// uJitter = -jitter / render size when the render size differs from the output size, else 0.
void RunTaa(const TaaPassInputs& in);

struct MotionBlurPassInputs {
    Shader* blur = nullptr;             // fullscreen.vert + motion_blur.frag
    uint32_t fullscreen_vao = 0;
    uint32_t target_fbo = 0;            // output size
    glm::ivec2 output_size{1, 1};
    uint32_t colour = 0;                // unit 0
    uint32_t normal_motion = 0;         // unit 1
    uint32_t depth = 0;                 // unit 2
    glm::mat4 inv_cur_view_proj{1.0f};
    glm::mat4 prev_view_proj{1.0f};
    float shutter = 0.5f;               // the open fraction of the frame
    uint64_t frame = 0;                 // the frame counter
    bool sky_motion = true;             // the sky wrote its own motion (G-buffer mode)
};

// uMaxPixels = output height x 0.04, uFrame = frame mod 1024.
void RunMotionBlur(const MotionBlurPassInputs& in);

} // namespace kx
