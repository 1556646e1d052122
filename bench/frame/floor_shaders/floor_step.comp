#version 450
// The bare particle step: each live particle aged and moved by its velocity, read and written once.
layout(local_size_x = 64) in;
struct Particle { vec4 posAge; vec4 velLife; vec4 misc; };
layout(std430, binding = 1) buffer Particles { Particle particles[]; };
layout(push_constant) uniform Push { uint count; float dt; } pc;

void main() {
    const uint slot = gl_GlobalInvocationID.x;
    if (slot >= pc.count) return;
    Particle p = particles[slot];
    if (!(p.posAge.w < p.velLife.w)) return;
    p.posAge.xyz += p.velLife.xyz * pc.dt;
    p.posAge.w += pc.dt;
    if (p.posAge.w >= p.velLife.w) p.posAge.w -= p.velLife.w;   // reborn, so the pool stays full
    particles[slot] = p;
}
