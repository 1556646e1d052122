#version 460
// Screen-space ambient occlusion from the depth pre-pass (Vulkan), at half the render size: 16
// hemisphere samples around the reconstructed view-space normal, rotated per pixel. Output: 1
// unoccluded .. 0 fully occluded, raised to the intensity. View space comes back from depth by
// the projection's four terms (Vulkan clip: y down, depth 0..1).
#extension GL_EXT_control_flow_attributes : require
#include "vk_post.glsl"
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

layout(push_constant) uniform Occlusion {
    vec4 proj;        // P[0][0], P[1][1], P[2][2], P[3][2]
    vec2 texel;       // one depth texel
    float radius;     // metres
    float intensity;
    int orthographic;
} pc;

vec3 ViewPosition(vec2 uv, float d) {
    const vec2 ndc = uv * 2.0 - 1.0;
    if (pc.orthographic == 1) return vec3(ndc / pc.proj.xy, (d - pc.proj.w) / pc.proj.z);
    const float z = -pc.proj.w / (d + pc.proj.z);
    return vec3(ndc * -z / pc.proj.xy, z);
}

vec3 ViewAt(vec2 uv) { return ViewPosition(uv, texture(uIn0, uv).r); }

vec2 ToUV(vec3 p) {
    const vec2 ndc = pc.orthographic == 1 ? p.xy * pc.proj.xy : p.xy * pc.proj.xy * (1.0 / -p.z);
    return ndc * 0.5 + 0.5;
}

void main() {
    const float d = texture(uIn0, vUV).r;
    if (d >= 1.0) {
        oColor = vec4(1.0);
        return;
    }
    const vec3 p0 = ViewPosition(vUV, d);
    const vec3 pr = ViewAt(vUV + vec2(pc.texel.x, 0.0));
    const vec3 pl = ViewAt(vUV - vec2(pc.texel.x, 0.0));
    const vec3 pu = ViewAt(vUV + vec2(0.0, pc.texel.y));
    const vec3 pd = ViewAt(vUV - vec2(0.0, pc.texel.y));
    // Each difference on the side whose depth is closer, so that edges do not bend the normal.
    const vec3 dx = abs(pr.z - p0.z) < abs(p0.z - pl.z) ? pr - p0 : p0 - pl;
    const vec3 dy = abs(pu.z - p0.z) < abs(p0.z - pd.z) ? pu - p0 : p0 - pd;
    vec3 n = normalize(cross(dx, dy));
    if (dot(n, -p0) < 0.0) n = -n;

    const float angle = fract(sin(dot(gl_FragCoord.xy, vec2(12.9898, 78.233))) * 43758.5453) * 6.2831853;
    const vec3 helper = abs(n.y) < 0.99 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0);
    const vec3 t0 = normalize(cross(helper, n));
    const vec3 b0 = cross(n, t0);
    const vec3 t = t0 * cos(angle) + b0 * sin(angle);
    const vec3 b = cross(n, t);

    float occluded = 0.0;
    const float bias = 0.02 + 0.006 * abs(p0.z);
    // Unrolled, each sample's direction folds to constants (rolled, lavapipe works out its
    // square roots, sine and cosine for every pixel).
    [[unroll]] for (int i = 0; i < 16; ++i) {
        const float f = (float(i) + 0.5) / 16.0;
        const float r = sqrt(f);
        const float a = (float(i) + 0.5) * 2.3999632;
        const vec3 h = vec3(r * cos(a), r * sin(a), sqrt(max(1.0 - r * r, 0.0)));
        const vec3 dir = t * h.x + b * h.y + n * h.z;
        const vec3 s = p0 + dir * (pc.radius * mix(0.15, 1.0, f * f));
        if (pc.orthographic == 0 && s.z >= 0.0) continue;
        const vec2 suv = ToUV(s);
        if (any(lessThan(suv, vec2(0.0))) || any(greaterThan(suv, vec2(1.0)))) continue;
        const float sceneZ = ViewAt(suv).z;
        if (sceneZ >= s.z + bias) occluded += smoothstep(0.0, 1.0, pc.radius / max(abs(p0.z - sceneZ), 0.0001));
    }
    const float ao = pow(clamp(1.0 - occluded / 16.0, 0.0, 1.0), pc.intensity);
    oColor = vec4(ao, ao, ao, 1.0);
}
