// Virtual geometry's mesh-shader inputs (set 1): the clusters each draw lists, every cluster's
// local lists and the shared vertex buffer read as floats.
layout(std430, set = 1, binding = 0) readonly buffer VisibleClusters { uint visible[]; };
// Per cluster: first local vertex, vertices, first local triangle, triangles.
layout(std430, set = 1, binding = 1) readonly buffer ClusterMeta { uvec4 meta[]; };
layout(std430, set = 1, binding = 2) readonly buffer LocalVertices { uint localVerts[]; };
// Three 8-bit corners a triangle, corner k in bits 8k..8k+7.
layout(std430, set = 1, binding = 3) readonly buffer LocalTriangles { uint localTris[]; };
layout(std430, set = 1, binding = 4) readonly buffer VertexData { float vertexData[]; };

// The engine vertex is 22 floats: position, normal, uv, tangent, joints, weights, second uv.
const uint kVertexFloats = 22u;
vec3 VertexPosition(uint v) {
    const uint at = v * kVertexFloats;
    return vec3(vertexData[at], vertexData[at + 1u], vertexData[at + 2u]);
}
vec3 VertexNormal(uint v) {
    const uint at = v * kVertexFloats + 3u;
    return vec3(vertexData[at], vertexData[at + 1u], vertexData[at + 2u]);
}
vec2 VertexUV(uint v) { return vec2(vertexData[v * kVertexFloats + 6u], vertexData[v * kVertexFloats + 7u]); }
vec4 VertexTangent(uint v) {
    const uint at = v * kVertexFloats + 8u;
    return vec4(vertexData[at], vertexData[at + 1u], vertexData[at + 2u], vertexData[at + 3u]);
}
vec2 VertexUV1(uint v) { return vec2(vertexData[v * kVertexFloats + 20u], vertexData[v * kVertexFloats + 21u]); }
uvec3 TriangleCorners(uint packed) { return uvec3(packed & 0xFFu, (packed >> 8) & 0xFFu, (packed >> 16) & 0xFFu); }
