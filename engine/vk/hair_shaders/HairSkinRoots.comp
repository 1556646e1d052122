#version 450
// The roots of hair that follows a skin, one invocation a strand: each root sits on its scalp
// triangle as the frame's joints place its three vertices (four weighted joints each), with its
// offset from the triangle, in the hair's space. After a teleport the root starts from there.
layout(local_size_x = 64) in;

struct Root {
    uvec4 triangle;
    vec4 barycentric;
    vec4 offset;
    vec4 from;
    vec4 to;
};
struct ScalpVertex {
    vec4 position;   // rest, hair space
    uvec4 joints;
    vec4 weights;
};

layout(std430, binding = 7) buffer Roots { Root roots[]; };
layout(std430, binding = 8) readonly buffer Scalp { ScalpVertex scalp[]; };
layout(std430, binding = 9) readonly buffer Joints { mat4 joints[]; };   // each joint's matrix times its inverse bind
layout(push_constant) uniform Push {
    uint guide_count, packed, first_step, step_count;
    uint flags;   // 8: teleport (the root starts where the joints put it)
    uint strands, joints;
    uint grid_scale;   // fixed-point units of the grid's sums a m/s
} pc;

vec3 Skinned(uint v) {
    ScalpVertex sv = scalp[v];
    vec3 p = vec3(0.0);
    for (int k = 0; k < 4; ++k) {
        float weight = sv.weights[k];
        uint j = sv.joints[k];
        if (weight == 0.0 || j >= pc.joints) continue;
        p += weight * (joints[j] * vec4(sv.position.xyz, 1.0)).xyz;
    }
    return p;
}

void main() {
    uint si = gl_GlobalInvocationID.x;
    if (si >= pc.strands) return;
    Root r = roots[si];
    vec3 to = r.barycentric.x * Skinned(r.triangle.x) + r.barycentric.y * Skinned(r.triangle.y) +
              r.barycentric.z * Skinned(r.triangle.z) + r.offset.xyz;
    roots[si].to = vec4(to, 0.0);
    if ((pc.flags & 8u) != 0u) roots[si].from = vec4(to, 0.0);
}
