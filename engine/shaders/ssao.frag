#version 450 core
// Screen-space ambient occlusion from the depth pre-pass, at half the render resolution:
// 16 hemisphere samples around the reconstructed view-space normal, rotated per pixel.
// Output: 1 unoccluded .. 0 fully occluded, raised to uIntensity.
layout(binding = 0) uniform sampler2D uDepth;
uniform mat4 uProj;
uniform mat4 uInvProj;
uniform vec2 uTexel;        // one full-resolution depth texel
uniform float uRadius;      // metres
uniform float uIntensity;

in vec2 vUV;
out vec4 oColor;

vec3 ViewPosition(vec2 uv, float d) {
    vec4 p = uInvProj * vec4(uv * 2.0 - 1.0, d * 2.0 - 1.0, 1.0);
    return p.xyz / p.w;
}

vec3 ViewAt(vec2 uv) {
    return ViewPosition(uv, texture(uDepth, uv).r);
}

// The view position of depth texel t, at its centre.
vec3 ViewOfTexel(ivec2 t) {
    ivec2 size = textureSize(uDepth, 0);
    t = clamp(t, ivec2(0), size - 1);
    return ViewPosition((vec2(t) + 0.5) * uTexel, texelFetch(uDepth, t, 0).r);
}

void main() {
    // A half-size pixel's centre falls between four depth texels: which one a nearest read picks
    // would turn on rounding, from row to row. The pixel takes the lower left one, its
    // neighbours one texel away, all at texel centres.
    ivec2 at = ivec2(gl_FragCoord.xy) * 2;
    float d = texelFetch(uDepth, at, 0).r;
    if (d >= 1.0) {
        oColor = vec4(1.0);
        return;
    }
    vec3 p0 = ViewPosition((vec2(at) + 0.5) * uTexel, d);
    vec3 pr = ViewOfTexel(at + ivec2(1, 0));
    vec3 pl = ViewOfTexel(at - ivec2(1, 0));
    vec3 pu = ViewOfTexel(at + ivec2(0, 1));
    vec3 pd = ViewOfTexel(at - ivec2(0, 1));
    // Each difference on the side whose depth is closer, so that edges do not bend the normal.
    vec3 dx = abs(pr.z - p0.z) < abs(p0.z - pl.z) ? pr - p0 : p0 - pl;
    vec3 dy = abs(pu.z - p0.z) < abs(p0.z - pd.z) ? pu - p0 : p0 - pd;
    vec3 n = normalize(cross(dx, dy));
    if (dot(n, -p0) < 0.0) n = -n;

    float angle = fract(sin(dot(gl_FragCoord.xy, vec2(12.9898, 78.233))) * 43758.5453) * 6.2831853;
    vec3 helper = abs(n.y) < 0.99 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0);
    vec3 t0 = normalize(cross(helper, n));
    vec3 b0 = cross(n, t0);
    vec3 t = t0 * cos(angle) + b0 * sin(angle);
    vec3 b = cross(n, t);

    float occluded = 0.0;
    float bias = 0.02 + 0.006 * abs(p0.z);
    for (int i = 0; i < 16; ++i) {
        float f = (float(i) + 0.5) / 16.0;
        float r = sqrt(f);
        float a = (float(i) + 0.5) * 2.3999632;
        vec3 h = vec3(r * cos(a), r * sin(a), sqrt(max(1.0 - r * r, 0.0)));
        vec3 dir = t * h.x + b * h.y + n * h.z;
        vec3 s = p0 + dir * (uRadius * mix(0.15, 1.0, f * f));
        vec4 clip = uProj * vec4(s, 1.0);
        if (clip.w <= 0.0) continue;
        vec2 suv = clip.xy / clip.w * 0.5 + 0.5;
        if (any(lessThan(suv, vec2(0.0))) || any(greaterThan(suv, vec2(1.0)))) continue;
        float sceneZ = ViewAt(suv).z;
        if (sceneZ >= s.z + bias)
            occluded += smoothstep(0.0, 1.0, uRadius / max(abs(p0.z - sceneZ), 0.0001));
    }
    float ao = pow(clamp(1.0 - occluded / 16.0, 0.0, 1.0), uIntensity);
    oColor = vec4(ao, ao, ao, 1.0);
}
