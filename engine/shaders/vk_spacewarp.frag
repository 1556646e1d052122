#version 460
// Per-surface motion for application space warp: where the surface was last frame and where it
// is now, both through this frame's view, in OpenGL-style normalised device coordinates (x right,
// y up, z the depth's -1..1).
layout(location = 6) in vec4 vCurClip;
layout(location = 7) in vec4 vPrevClip;
layout(location = 0) out vec4 oMotion;

vec3 GlNdc(vec4 clip) {
    // The frame's matrices are Vulkan's: y points down and z runs 0..w.
    const float w = abs(clip.w) < 0.00001 ? (clip.w < 0.0 ? -0.00001 : 0.00001) : clip.w;
    return vec3(clip.x, -clip.y, 2.0 * clip.z - clip.w) / w;
}

void main() {
    oMotion = vec4(clamp(GlNdc(vCurClip) - GlNdc(vPrevClip), vec3(-2.0), vec3(2.0)), 0.0);
}
