#version 450
// Clustered lamp lists (Vulkan): one thread per cluster of the camera's 16 x 9 x 24 grid lists,
// in ascending order, the lamps whose sphere touches the cluster's view-space box; more than
// 255 marks the cluster 0xFFFFFFFF (its pixels use every lamp).
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer Spheres { vec4 spheres[]; };
layout(std430, binding = 1) writeonly buffer Lists { uint lists[]; };
layout(push_constant) uniform Push {
    vec2 tanHalf;     // half the view one metre away; 0 for an orthographic camera
    vec2 orthoHalf;   // an orthographic camera's half size; 0 for a perspective one
    float nearZ;
    float farZ;
    uint count;
    uint pad;
} push;

const uint kX = 16u, kY = 9u, kZ = 24u, kMax = 255u, kStride = 256u;

void main() {
    const uint c = gl_GlobalInvocationID.x;
    if (c >= kX * kY * kZ) return;
    const uint x = c % kX, y = (c / kX) % kY, k = c / (kX * kY);
    const float ratio = push.farZ / push.nearZ;
    const float zn = k == 0u ? 0.0 : push.nearZ * pow(ratio, float(k) / float(kZ));
    const float zf = k == kZ - 1u ? 1e7 : push.nearZ * pow(ratio, float(k + 1u) / float(kZ));
    const vec2 a0 = -1.0 + 2.0 * vec2(x, y) / vec2(kX, kY);
    const vec2 a1 = -1.0 + 2.0 * vec2(x + 1u, y + 1u) / vec2(kX, kY);
    const vec2 nearSize = zn * push.tanHalf + push.orthoHalf, farSize = zf * push.tanHalf + push.orthoHalf;
    const vec3 lo = vec3(min(a0 * nearSize, a0 * farSize), -zf);
    const vec3 hi = vec3(max(a1 * nearSize, a1 * farSize), -zn);
    uint n = 0u;
    for (uint i = 0u; i < push.count; ++i) {
        const vec4 s = spheres[i];
        const vec3 d = clamp(s.xyz, lo, hi) - s.xyz;
        if (dot(d, d) > s.w * s.w) continue;
        if (n == kMax) {
            n = 0xFFFFFFFFu;
            break;
        }
        lists[c * kStride + 1u + n] = i;
        ++n;
    }
    lists[c * kStride] = n;
}
