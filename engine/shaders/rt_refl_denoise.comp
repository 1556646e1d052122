#version 460
// The ray-traced reflections' denoiser, at the reflection image's size. Mode 0 (temporal):
// the new premultiplied reflection blended into the reprojected history, clipped to the 3 x 3
// neighbourhood's spread in YCoCg, over a history length that grows to 4 frames on mirrors and
// 32 on rough surfaces; it also writes the length and view depth (moments) and the guide the
// spatial passes compare taps with. Modes 1-3: a-trous 3 x 3 passes 1, 2 and 4 texels apart
// that spread the light only as far as roughness asks and a long history doesn't make
// unnecessary, across surfaces of like depth, normal and roughness; the last divides the
// confidence out again.
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0) uniform sampler2D uIn;          // mode 0: (colour, confidence); else premultiplied
layout(binding = 1) uniform sampler2D uHistory;     // premultiplied, last frame's
layout(binding = 2) uniform sampler2D uMomentsIn;   // r history length, g view depth
layout(binding = 3) uniform sampler2D uDepth;
layout(binding = 4) uniform sampler2D uNormalMotion;
layout(binding = 5) uniform sampler2D uSpecular;
layout(binding = 6, rgba16f) writeonly uniform image2D uOut;
layout(binding = 7, rg16f) writeonly uniform image2D uMomentsOut;
layout(binding = 8, rgba16f) writeonly uniform image2D uGuideOut;
layout(binding = 9) uniform sampler2D uGuide;       // xy octahedral normal, z view depth, w roughness

layout(push_constant) uniform Denoise {
    vec4 proj;    // P[0][0], P[1][1], P[2][2], P[3][2] of the unjittered projection
    ivec2 size;
    int mode;
    int reset;
} pc;

const float kSkyDepth = 60000.0;

vec3 OctDecode(vec2 e) {
    vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
    if (n.z < 0.0) n.xy = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
    return normalize(n);
}

// The distance along the view axis of a depth-buffer value (depth 0..1 from -1..1).
float ViewDepth(float depth) { return pc.proj.w / (depth * 2.0 - 1.0 + pc.proj.z); }

vec3 ToYCoCg(vec3 c) {
    return vec3(0.25 * c.r + 0.5 * c.g + 0.25 * c.b, 0.5 * c.r - 0.5 * c.b, -0.25 * c.r + 0.5 * c.g - 0.25 * c.b);
}
vec3 FromYCoCg(vec3 c) { return vec3(c.x + c.y - c.z, c.x + c.z, c.x - c.y - c.z); }

vec4 Premultiplied(ivec2 p) {
    const vec4 r = texelFetch(uIn, clamp(p, ivec2(0), pc.size - 1), 0);
    return vec4(r.rgb * r.a, r.a);
}

void Temporal(ivec2 pixel, vec2 uv) {
    const float depth = textureLod(uDepth, uv, 0.0).r;
    if (depth >= 1.0) {
        imageStore(uOut, pixel, vec4(0.0));
        imageStore(uMomentsOut, pixel, vec4(0.0, kSkyDepth, 0.0, 0.0));
        imageStore(uGuideOut, pixel, vec4(0.0, 0.0, kSkyDepth, 0.0));
        return;
    }
    const float z = ViewDepth(depth);
    const vec4 normalMotion = textureLod(uNormalMotion, uv, 0.0);
    const float roughness = max(textureLod(uSpecular, uv, 0.0).a, 0.0);
    const float rough = clamp(roughness / 0.6, 0.0, 1.0);

    const vec4 current = Premultiplied(pixel);
    vec4 mean = vec4(0.0), square = vec4(0.0);
    for (int y = -1; y <= 1; ++y)
        for (int x = -1; x <= 1; ++x) {
            const vec4 s = Premultiplied(pixel + ivec2(x, y));
            const vec4 c = vec4(ToYCoCg(s.rgb), s.a);
            mean += c;
            square += c * c;
        }
    mean /= 9.0;
    const vec4 sigma = sqrt(max(square / 9.0 - mean * mean, vec4(0.0)));

    vec4 result = current;
    float length = 1.0;
    const vec2 previous = uv - normalMotion.zw;
    if (pc.reset == 0 && all(greaterThanEqual(previous, vec2(0.0))) && all(lessThanEqual(previous, vec2(1.0)))) {
        const vec2 stored = textureLod(uMomentsIn, previous, 0.0).rg;
        if (abs(stored.g - z) < 0.05 * z + 0.02 && stored.r >= 1.0) {
            const vec4 history = textureLod(uHistory, previous, 0.0);
            const float gamma = mix(1.0, 3.0, rough);
            const vec4 clipped = clamp(vec4(ToYCoCg(history.rgb), history.a), mean - gamma * sigma, mean + gamma * sigma);
            const vec4 kept = vec4(FromYCoCg(clipped.rgb), clipped.a);
            length = min(stored.r + 1.0, mix(4.0, 32.0, rough));
            result = mix(kept, current, 1.0 / length);
        }
    }
    imageStore(uOut, pixel, result);
    imageStore(uMomentsOut, pixel, vec4(length, z, 0.0, 0.0));
    imageStore(uGuideOut, pixel, vec4(normalMotion.xy, z, roughness));
}

void Spatial(ivec2 pixel) {
    const vec4 centre = texelFetch(uIn, pixel, 0);
    const vec4 g = texelFetch(uGuide, pixel, 0);
    vec4 result = centre;
    if (g.z < kSkyDepth * 0.5) {
        const float length = texelFetch(uMomentsIn, pixel, 0).r;
        const float reach =
            clamp((g.w - 0.05) / 0.4, 0.0, 1.0) * mix(1.0, 0.4, clamp(length / 24.0, 0.0, 1.0));
        if (reach > 0.0) {
            const int step = 1 << (pc.mode - 1);
            const vec3 n = OctDecode(g.xy);
            const float kernel[3] = float[3](0.25, 0.5, 0.25);
            vec4 sum = vec4(0.0);
            float weights = 0.0;
            for (int y = -1; y <= 1; ++y)
                for (int x = -1; x <= 1; ++x) {
                    const ivec2 q = clamp(pixel + ivec2(x, y) * step, ivec2(0), pc.size - 1);
                    const vec4 tg = texelFetch(uGuide, q, 0);
                    const float w = kernel[x + 1] * kernel[y + 1] *
                                    exp(-abs(tg.z - g.z) / (0.02 * g.z + 0.01) * 4.0) *
                                    pow(max(dot(n, OctDecode(tg.xy)), 0.0), 16.0) * exp(-abs(tg.w - g.w) * 12.0);
                    sum += texelFetch(uIn, q, 0) * w;
                    weights += w;
                }
            if (weights > 1e-6) result = mix(centre, sum / weights, reach);
        }
    }
    if (pc.mode == 3) result = result.a > 1e-4 ? vec4(result.rgb / result.a, result.a) : vec4(0.0);
    imageStore(uOut, pixel, result);
}

void main() {
    const ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(pixel, pc.size))) return;
    if (pc.mode == 0)
        Temporal(pixel, (vec2(pixel) + 0.5) / vec2(pc.size));
    else
        Spatial(pixel);
}
