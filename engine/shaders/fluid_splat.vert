#version 450 core
// Screen-space fluid surface, first stage: every live fluid particle becomes a camera-facing
// square of the sphere's radius (one instance per slot, four corners, a triangle strip) that
// the fragment stage turns into the sphere's nearest depth, its thickness and its motion.
#include "particle_common.glsl"

layout(std430, binding = 12) readonly buffer Particles { Particle particles[]; };
layout(std430, binding = 15) readonly buffer Order { uvec2 order[]; };

uniform mat4 uView;
uniform mat4 uProj;
uniform uint uFirst;
uniform int uSorted;
uniform float uRadius;
uniform mat4 uCurViewProj;    // unjittered, this frame
uniform mat4 uPrevViewProj;   // unjittered, last frame
uniform float uStepped;       // seconds the fluid was stepped by this frame

out vec2 vCorner;
out vec3 vCentre;             // the sphere's centre in view space
out vec2 vMotion;             // screen motion in UV units, current minus previous

void main() {
    vec2 corner = vec2(float(gl_VertexID & 1), float((gl_VertexID >> 1) & 1)) * 2.0 - 1.0;
    vCorner = corner;
    vCentre = vec3(0.0);
    vMotion = vec2(0.0);
    uint slot = uSorted == 1 ? order[uFirst + uint(gl_InstanceID)].y : uFirst + uint(gl_InstanceID);
    if (slot == 0xFFFFFFFFu) {
        gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
        return;
    }
    Particle p = particles[slot];
    if (!(p.posAge.w < p.velLife.w)) {
        gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
        return;
    }
    vec3 position = p.posAge.xyz;
    vec3 previous = p.posAge.w > uStepped ? position - p.velLife.xyz * uStepped : position;
    vec4 now = uCurViewProj * vec4(position, 1.0);
    vec4 before = uPrevViewProj * vec4(previous, 1.0);
    if (now.w != 0.0 && before.w != 0.0) vMotion = (now.xy / now.w - before.xy / before.w) * 0.5;
    vec4 c = uView * vec4(position, 1.0);
    vCentre = c.xyz;
    gl_Position = uProj * (c + vec4(corner * uRadius, 0.0, 0.0));
}
