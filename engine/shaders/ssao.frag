#version 450 core
// Screen-space ambient occlusion from the depth pre-pass, at half the render resolution:
// 16 hemisphere samples around the reconstructed view-space normal, rotated per pixel.
// Output: 1 unoccluded .. 0 fully occluded, raised to uIntensity.
layout(binding = 0) uniform sampler2D uDepth;
uniform mat4 uProj;
uniform mat4 uInvProj;
// The view depth of a depth sample d: (x d + y) / (z d + w), uInvProj's depth and w rows on
// (0, 0, 2d - 1, 1). Those rows read no x or y for a perspective, off-centre (jittered) or
// orthographic projection, so this is the inverse product's z / w with the zero terms left out.
uniform vec4 uViewDepth;
uniform vec2 uTexel;        // one full-resolution depth texel
uniform float uRadius;      // metres
uniform float uIntensity;

in vec2 vUV;
out vec4 oColor;

vec3 ViewPosition(vec2 uv, float d) {
    vec4 p = uInvProj * vec4(uv * 2.0 - 1.0, d * 2.0 - 1.0, 1.0);
    return p.xyz / p.w;
}

float ViewZAt(vec2 uv) {
    float d = texture(uDepth, uv).r;
    return (uViewDepth.x * d + uViewDepth.y) / (uViewDepth.z * d + uViewDepth.w);
}

// Sample i of 16 at t = (i + 0.5) / 16: the hemisphere direction (r cos a, r sin a, sqrt(1 - r^2))
// with r = sqrt(t) and a = (i + 0.5) x 2.3999632, and its length over the radius, mix(0.15, 1, t^2).
// Constant expressions: the compiler folds the table, no pixel works them out.
#define KX_T(i) ((float(i) + 0.5) / 16.0)
#define KX_A(i) ((float(i) + 0.5) * 2.3999632)
#define KX_SAMPLE(i) vec4(sqrt(KX_T(i)) * cos(KX_A(i)), sqrt(KX_T(i)) * sin(KX_A(i)), \
                          sqrt(max(1.0 - sqrt(KX_T(i)) * sqrt(KX_T(i)), 0.0)), mix(0.15, 1.0, KX_T(i) * KX_T(i)))
const vec4 kSamples[16] = vec4[16](KX_SAMPLE(0), KX_SAMPLE(1), KX_SAMPLE(2), KX_SAMPLE(3), KX_SAMPLE(4), KX_SAMPLE(5),
                                   KX_SAMPLE(6), KX_SAMPLE(7), KX_SAMPLE(8), KX_SAMPLE(9), KX_SAMPLE(10), KX_SAMPLE(11),
                                   KX_SAMPLE(12), KX_SAMPLE(13), KX_SAMPLE(14), KX_SAMPLE(15));

// The view position of depth texel t, at its centre.
vec3 ViewOfTexel(ivec2 t) {
    ivec2 size = textureSize(uDepth, 0);
    t = clamp(t, ivec2(0), size - 1);
    return ViewPosition((vec2(t) + 0.5) * uTexel, texelFetch(uDepth, t, 0).r);
}

// What sample h adds to the occlusion of the pixel at p0 (frame t, b, n): nothing when it falls
// behind the camera or off the screen, else, when the scene at its screen position lies at least
// the bias in front of it, the smoothstep of the radius over their depth difference. Every sample
// reads the depth, off the screen too, and the tests pick the result, with no branches.
float SampleOcclusion(vec4 h, vec3 t, vec3 b, vec3 n, vec3 p0, float bias) {
    vec3 s = p0 + (t * h.x + b * h.y + n * h.z) * (uRadius * h.w);
    vec4 clip = uProj * vec4(s, 1.0);
    vec2 suv = clip.xy * (1.0 / clip.w) * 0.5 + 0.5;
    bool seen = clip.w > 0.0 && all(greaterThanEqual(suv, vec2(0.0))) && all(lessThanEqual(suv, vec2(1.0)));
    float sceneZ = ViewZAt(suv);
    float weight = smoothstep(0.0, 1.0, uRadius / max(abs(p0.z - sceneZ), 0.0001));
    return seen && sceneZ >= s.z + bias ? weight : 0.0;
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
    // Written out: each call's sample is a constant, and llvmpipe runs no loop.
    occluded += SampleOcclusion(kSamples[0], t, b, n, p0, bias) + SampleOcclusion(kSamples[1], t, b, n, p0, bias) +
                SampleOcclusion(kSamples[2], t, b, n, p0, bias) + SampleOcclusion(kSamples[3], t, b, n, p0, bias);
    occluded += SampleOcclusion(kSamples[4], t, b, n, p0, bias) + SampleOcclusion(kSamples[5], t, b, n, p0, bias) +
                SampleOcclusion(kSamples[6], t, b, n, p0, bias) + SampleOcclusion(kSamples[7], t, b, n, p0, bias);
    occluded += SampleOcclusion(kSamples[8], t, b, n, p0, bias) + SampleOcclusion(kSamples[9], t, b, n, p0, bias) +
                SampleOcclusion(kSamples[10], t, b, n, p0, bias) + SampleOcclusion(kSamples[11], t, b, n, p0, bias);
    occluded += SampleOcclusion(kSamples[12], t, b, n, p0, bias) + SampleOcclusion(kSamples[13], t, b, n, p0, bias) +
                SampleOcclusion(kSamples[14], t, b, n, p0, bias) + SampleOcclusion(kSamples[15], t, b, n, p0, bias);
    float ao = pow(clamp(1.0 - occluded / 16.0, 0.0, 1.0), uIntensity);
    oColor = vec4(ao, ao, ao, 1.0);
}
