#version 460
// The engine's caster fragment stage on a caster that isn't alpha-tested: its material's record
// read and the test's branch, so the depth is written after the fragment stage, not before it.
layout(std430, set = 0, binding = 4) readonly buffer Materials { vec4 materials[]; };
layout(push_constant) uniform Push { mat4 matrix; uint material; } pc;
void main() {
    const vec4 m = materials[pc.material];
    if (m.w < -1e30) discard;
}
