#version 460
// Hair simulated on the GPU made into camera-facing ribbons: two vertices a drawn point, written
// over the hair mesh's vertices in the shared vertex buffer (position, normal, UV and tangent,
// the first 12 floats of a vertex), each vertex's old position going first to the morph buffer
// so the motion vectors show the hair's movement.
layout(local_size_x = 64) in;

layout(std430, set = 0, binding = 0) readonly buffer Points { float points[]; };     // xyz a point, the hair's space
layout(std430, set = 0, binding = 1) readonly buffer Along { uvec4 along[]; };       // before, after, fraction, column
layout(std430, set = 0, binding = 2) buffer Vertices { float vertices[]; };          // 22 floats a vertex
layout(std430, set = 0, binding = 3) buffer Morphs { vec4 morphs[]; };

layout(push_constant) uniform Push {
    mat4 toWorld;
    vec4 eyeWidth;    // the camera (world), w the root width
    vec4 centreTip;   // the points' middle (world), w the tip's width as a fraction of the root's
    uvec4 counts;     // points, the mesh's first vertex, its previous positions' first entry (or ~0), 0
} pc;

const uint kVertexFloats = 22u;
const uint kNoPrevious = 0xFFFFFFFFu;

vec3 WorldPoint(uint i) {
    return (pc.toWorld * vec4(points[i * 3u], points[i * 3u + 1u], points[i * 3u + 2u], 1.0)).xyz;
}

// Across the strand and facing the eye; a strand seen end-on takes a fixed axis instead.
vec3 SideOf(vec3 t, vec3 p) {
    vec3 side = cross(t, pc.eyeWidth.xyz - p);
    if (dot(side, side) < 1e-12) side = abs(t.y) < 0.9 ? cross(t, vec3(0.0, 1.0, 0.0)) : cross(t, vec3(1.0, 0.0, 0.0));
    return normalize(side);
}

void WriteVertex(uint vertex, vec3 position, vec3 normal, vec2 uv, vec3 t) {
    const uint base = (pc.counts.y + vertex) * kVertexFloats;
    if (pc.counts.z != kNoPrevious)
        morphs[pc.counts.z + vertex] = vec4(vertices[base], vertices[base + 1u], vertices[base + 2u], 1.0);
    const float values[12] = float[12](position.x, position.y, position.z, normal.x, normal.y, normal.z, uv.x, uv.y,
                                       t.x, t.y, t.z, 1.0);
    for (uint i = 0u; i < 12u; ++i) vertices[base + i] = values[i];
}

void main() {
    const uint k = gl_GlobalInvocationID.x;
    if (k >= pc.counts.x) return;
    const uvec4 a = along[k];
    const vec3 p = WorldPoint(k);
    const vec3 d = WorldPoint(a.y) - WorldPoint(a.x);
    const vec3 t = length(d) > 1e-9 ? normalize(d) : vec3(0.0, -1.0, 0.0);
    const vec3 side = SideOf(t, p);
    vec3 normal = cross(side, t);
    if (dot(normal, pc.eyeWidth.xyz - p) < 0.0) normal = -normal;
    const vec3 out_ = p - pc.centreTip.xyz;
    if (dot(out_, out_) > 1e-12) normal = normalize(mix(normal, normalize(out_), 0.6));
    const float fraction = uintBitsToFloat(a.z);
    const float column = uintBitsToFloat(a.w);
    const float halfWidth = 0.5 * pc.eyeWidth.w * mix(1.0, pc.centreTip.w, fraction);
    const bool textured = a.w != 0u;
    WriteVertex(2u * k, p - side * halfWidth, normal, vec2(textured ? column : 0.0, fraction), t);
    WriteVertex(2u * k + 1u, p + side * halfWidth, normal, vec2(textured ? column : 1.0, fraction), t);
}
