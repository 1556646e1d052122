// The Vulkan lit vertex's helpers, shared by the vertex and mesh stages.
mat3 NormalMatrix(mat4 m) { return transpose(inverse(mat3(m))); }

// The skin matrix of a vertex from the frame's joints (jointBase >= 0), weights normalised.
mat4 SkinMatrix(int jointBase, vec4 jointIds, vec4 weights) {
    const float total = weights.x + weights.y + weights.z + weights.w;
    const vec4 w = total > 0.0 ? weights / total : vec4(1.0, 0.0, 0.0, 0.0);
    const ivec4 j = ivec4(jointIds + 0.5) + jointBase;
    return joints[j.x] * w.x + joints[j.y] * w.y + joints[j.z] * w.z + joints[j.w] * w.w;
}
