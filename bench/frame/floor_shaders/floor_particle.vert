#version 450
// The bare particle: its slot through the order, its 48 bytes, a camera-facing quad.
struct Particle { vec4 posAge; vec4 velLife; vec4 misc; };
layout(std430, binding = 0) readonly buffer Order { uvec2 order[]; };
layout(std430, binding = 1) readonly buffer Particles { Particle particles[]; };
layout(push_constant) uniform Push { vec4 row0; vec4 row1; vec4 row2; vec4 row3; vec4 right; vec4 up; } pc;
layout(location = 0) out vec2 vUV;
layout(location = 1) out float vViewDepth;

void main() {
    const vec2 kCorners[6] = vec2[6](vec2(-1, -1), vec2(1, -1), vec2(1, 1), vec2(-1, -1), vec2(1, 1), vec2(-1, 1));
    const vec2 corner = kCorners[gl_VertexIndex % 6];
    const uint slot = order[uint(pc.up.w) + uint(gl_InstanceIndex)].y;
    const Particle p = particles[slot];
    if (slot == 0xFFFFFFFFu || !(p.posAge.w < p.velLife.w)) {
        gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
        return;
    }
    const vec4 world = vec4(p.posAge.xyz + (pc.right.xyz * corner.x + pc.up.xyz * corner.y) * pc.right.w * p.misc.z, 1.0);
    gl_Position = vec4(dot(pc.row0, world), dot(pc.row1, world), dot(pc.row2, world), dot(pc.row3, world));
    vViewDepth = gl_Position.w;
    vUV = corner * 0.5 + 0.5;
}
