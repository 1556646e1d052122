#version 450 core
// Skinning, once a frame: every vertex of the frame's skinned meshes placed by four joint
// matrices of this frame (its world position, normal and tangent) and by the same four of the
// last frame (its last position, for the motion vectors). The scene pass, the pre-pass and the
// shadow views then draw these vertices as they are, with no skin of their own. A work group
// holds 64 vertices of one mesh.
layout(local_size_x = 64) in;

// The meshes' vertices as they were loaded, 22 floats each (see Vertex).
layout(std430, binding = 17) readonly buffer SourceVertices { float uSource[]; };
// The skinned vertices, 22 floats each in the same order, and last frame's positions.
layout(std430, binding = 18) writeonly buffer SkinnedVertices { float uSkinned[]; };
layout(std430, binding = 19) writeonly buffer PreviousPositions { vec4 uPrevPosition[]; };
layout(std430, binding = 21) readonly buffer JointMatrices { mat4 uJoint[]; };
// Two words a mesh: (first source vertex, vertex count, first skinned vertex, first joint) and
// (last frame's first joint, first work group, -, -).
layout(std430, binding = 22) readonly buffer SkinJobs { uvec4 uJob[]; };
// Every work group's mesh.
layout(std430, binding = 23) readonly buffer GroupJobs { uint uGroupJob[]; };

const uint kFloats = 22u;

vec3 Read3(uint at) { return vec3(uSource[at], uSource[at + 1u], uSource[at + 2u]); }
vec4 Read4(uint at) { return vec4(uSource[at], uSource[at + 1u], uSource[at + 2u], uSource[at + 3u]); }
void Write3(uint at, vec3 v) {
    uSkinned[at] = v.x;
    uSkinned[at + 1u] = v.y;
    uSkinned[at + 2u] = v.z;
}
void Write4(uint at, vec4 v) {
    Write3(at, v.xyz);
    uSkinned[at + 3u] = v.w;
}

// The normal matrix of a model matrix up to a positive scale (the lit program's).
mat3 NormalMatrix(mat3 m) {
    mat3 c = mat3(cross(m[1], m[2]), cross(m[2], m[0]), cross(m[0], m[1]));
    return dot(m[0], c[0]) < 0.0 ? -c : c;
}

mat4 Blend(uint first, ivec4 j, vec4 w) {
    return uJoint[first + uint(j.x)] * w.x + uJoint[first + uint(j.y)] * w.y + uJoint[first + uint(j.z)] * w.z +
           uJoint[first + uint(j.w)] * w.w;
}

void main() {
    const uint job = uGroupJob[gl_WorkGroupID.x];
    const uvec4 mesh = uJob[job * 2u];
    const uvec4 more = uJob[job * 2u + 1u];
    const uint v = (gl_WorkGroupID.x - more.y) * 64u + gl_LocalInvocationID.x;
    if (v >= mesh.y) return;
    const uint from = (mesh.x + v) * kFloats;
    const uint to = (mesh.z + v) * kFloats;
    const vec3 pos = Read3(from);
    const vec3 nrm = Read3(from + 3u);
    const vec4 tangent = Read4(from + 8u);
    const vec4 joints = Read4(from + 12u);
    const vec4 weights = Read4(from + 16u);
    const ivec4 j = ivec4(joints);
    const mat4 model = Blend(mesh.w, j, weights);
    const mat4 prevModel = Blend(more.x, j, weights);
    Write3(to, (model * vec4(pos, 1.0)).xyz);
    Write3(to + 3u, NormalMatrix(mat3(model)) * nrm);
    uSkinned[to + 6u] = uSource[from + 6u];
    uSkinned[to + 7u] = uSource[from + 7u];
    Write4(to + 8u, vec4(mat3(model) * tangent.xyz, tangent.w));
    Write4(to + 12u, joints);
    Write4(to + 16u, weights);
    uSkinned[to + 20u] = uSource[from + 20u];
    uSkinned[to + 21u] = uSource[from + 21u];
    uPrevPosition[mesh.z + v] = vec4((prevModel * vec4(pos, 1.0)).xyz, 1.0);
}
