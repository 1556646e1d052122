// The Vulkan lit vertex's helpers, shared by the vertex and mesh stages.
mat3 NormalMatrix(mat4 m) { return transpose(inverse(mat3(m))); }

// The skin matrix of a vertex from the frame's joints (jointBase >= 0), weights normalised.
mat4 SkinMatrix(int jointBase, vec4 jointIds, vec4 weights) {
    const float total = weights.x + weights.y + weights.z + weights.w;
    const vec4 w = total > 0.0 ? weights / total : vec4(1.0, 0.0, 0.0, 0.0);
    const ivec4 j = ivec4(jointIds + 0.5) + jointBase;
    return joints[j.x] * w.x + joints[j.y] * w.y + joints[j.z] * w.z + joints[j.w] * w.w;
}

// Shape keys before skinning: the draw's strongest keys (target in bits 0-15, weight as a half in
// bits 16-31) move the vertex by their deltas, read from the mesh's records in morphs[]: a
// header (morphed vertex count, slot entries), each vertex's slot (-1 unmorphed), then position
// and normal deltas per key and slot.
void ApplyShapeKeys(int vertex, inout vec3 position, inout vec3 normal) {
    const uint n = min(push.morphCount & 0x7FFFFFFFu, 23u);
    if (n == 0u) return;
    const uint base = push.morphBase;
    const int slot = floatBitsToInt(morphs[base + 1u + uint(vertex) / 4u][vertex % 4]);
    if (slot < 0) return;
    const uint region = floatBitsToUint(morphs[base].x);
    const uint first = base + 1u + floatBitsToUint(morphs[base].y);
    for (uint k = 0u; k < n; ++k) {
        const uint key = push.morphKeys[k];
        const float w = unpackHalf2x16(key >> 16).x;
        const uint at = first + ((key & 0xFFFFu) * region + uint(slot)) * 2u;
        position += morphs[at].xyz * w;
        normal += morphs[at + 1u].xyz * w;
    }
}
