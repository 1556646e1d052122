#version 460
// Screen-space fluid surface, first stage (Vulkan): every live fluid particle becomes a
// camera-facing square of the sphere's radius (six vertices an instance, one instance a slot)
// that the fragment stage turns into the sphere's nearest depth, its thickness and its motion.
#define KX_OWN_PUSH 1
#include "vk_common.glsl"
#include "particle_common.glsl"

layout(std430, set = 0, binding = 12) readonly buffer Particles { Particle particles[]; };
layout(std430, set = 0, binding = 13) readonly buffer Order { uvec2 order[]; };

layout(push_constant) uniform SplatPush {
    uint first;
    uint sorted;
    float radius;
    float stepped;        // seconds the fluid was stepped by this frame
} pc;

layout(location = 0) out vec2 vCorner;
layout(location = 1) out float vAhead;    // the centre's distance ahead of the camera
layout(location = 2) out vec2 vMotion;    // this frame's uv minus last frame's

void main() {
    const vec2 kCorners[6] = vec2[6](vec2(-1, -1), vec2(1, -1), vec2(1, 1), vec2(-1, -1), vec2(1, 1), vec2(-1, 1));
    const vec2 corner = kCorners[gl_VertexIndex % 6];
    vCorner = corner;
    vAhead = 0.0;
    vMotion = vec2(0.0);
    const uint slot = pc.sorted == 1u ? order[pc.first + uint(gl_InstanceIndex)].y : pc.first + uint(gl_InstanceIndex);
    if (slot == 0xFFFFFFFFu) {
        gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
        return;
    }
    const Particle p = particles[slot];
    if (!(p.posAge.w < p.velLife.w)) {
        gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
        return;
    }
    const vec3 position = p.posAge.xyz;
    const vec3 previous = p.posAge.w > pc.stepped ? position - p.velLife.xyz * pc.stepped : position;
    const vec4 now = frame.curViewProj * vec4(position, 1.0);
    const vec4 before = frame.prevViewProj * vec4(previous, 1.0);
    if (now.w > 1e-5 && before.w > 1e-5) vMotion = (now.xy / now.w - before.xy / before.w) * 0.5;
    vAhead = dot(position - frame.cameraPos.xyz, frame.cameraForward.xyz);
    const vec3 world = position + (frame.camRight.xyz * corner.x + frame.camUp.xyz * corner.y) * pc.radius;
    // The frame's clip space runs y down; the splat pass flips its viewport, so y goes back up here.
    vec4 clip = frame.viewProj * vec4(world, 1.0);
    clip.y = -clip.y;
    gl_Position = clip;
}
