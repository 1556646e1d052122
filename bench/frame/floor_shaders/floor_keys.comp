#version 450
// The bare sort keys: each particle's rank and distance from the camera, with its slot.
layout(local_size_x = 64) in;
struct Particle { vec4 posAge; vec4 velLife; vec4 misc; };
layout(std430, binding = 0) buffer Order { uvec2 order[]; };
layout(std430, binding = 1) readonly buffer Particles { Particle particles[]; };
layout(push_constant) uniform Push { uint count; float dt; vec4 camera; } pc;

void main() {
    const uint slot = gl_GlobalInvocationID.x;
    if (slot >= pc.count) return;
    const Particle p = particles[slot];
    uint far = 0xFFFFFu;
    if (p.posAge.w < p.velLife.w)
        far = 0xFFFFEu - uint(clamp(distance(p.posAge.xyz, pc.camera.xyz) / 2048.0, 0.0, 1.0) * 1048574.0);
    order[slot] = uvec2(((slot / 2500u) << 20) | far, slot);
}
