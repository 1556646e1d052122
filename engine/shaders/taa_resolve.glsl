// Temporal anti-aliasing's resolve, shared by the OpenGL and the Vulkan pass: the jittered frame
// blended into the reprojected history, clipped to the neighbourhood's colour box in YCoCg under
// a reversible tone curve; with a render scale below 1 it also upscales into the full-size
// history. The including shader names the inputs: uCurrent, uHistory, uNormalMotion (motion in
// zw: this frame's uv minus last frame's), uDepth, and uTexel, uCurTexel, uJitter, uUpscale,
// uReset, uBlend; with KX_FAR_MOTION also uInvCurViewProj and uPrevViewProj for the sky's motion.
float Luminance(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }
float MaxOf(vec3 c) { return max(c.r, max(c.g, c.b)); }
vec3 Safe(vec3 c) { return (any(isnan(c)) || any(isinf(c))) ? vec3(0.0) : c; }
vec3 Compress(vec3 c) { return c / (1.0 + MaxOf(c)); }
vec3 Expand(vec3 c) { return c / max(1.0 - MaxOf(c), 1e-4); }
vec3 ToYCoCg(vec3 c) {
    return vec3(0.25 * c.r + 0.5 * c.g + 0.25 * c.b, 0.5 * c.r - 0.5 * c.b, -0.25 * c.r + 0.5 * c.g - 0.25 * c.b);
}
vec3 FromYCoCg(vec3 c) { return vec3(c.x + c.y - c.z, c.x + c.z, c.x - c.y - c.z); }

vec3 SampleHistory(vec2 uv) {
#ifdef KX_LEAN
    return max(texture(uHistory, uv).rgb, vec3(0.0));
#else
    vec2 pos = uv / uTexel;
    vec2 centre = floor(pos - 0.5) + 0.5;
    vec2 f = pos - centre;
    vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
    vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
    vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));
    vec2 w3 = f * f * (-0.5 + 0.5 * f);
    vec2 w12 = w1 + w2;
    vec2 t12 = (centre + w2 / w12) * uTexel;
    vec2 t0 = (centre - 1.0) * uTexel;
    vec2 t3 = (centre + 2.0) * uTexel;
    vec3 sum = vec3(0.0);
    float wsum = 0.0;
    float w;
    w = w12.x * w0.y;  sum += texture(uHistory, vec2(t12.x, t0.y)).rgb * w;  wsum += w;
    w = w0.x * w12.y;  sum += texture(uHistory, vec2(t0.x, t12.y)).rgb * w;  wsum += w;
    w = w12.x * w12.y; sum += texture(uHistory, t12).rgb * w;                wsum += w;
    w = w3.x * w12.y;  sum += texture(uHistory, vec2(t3.x, t12.y)).rgb * w;  wsum += w;
    w = w12.x * w3.y;  sum += texture(uHistory, vec2(t12.x, t3.y)).rgb * w;  wsum += w;
    return max(sum / wsum, vec3(0.0));
#endif
}

vec4 TaaResolve(vec2 uv) {
    vec2 uv0 = uv + uJitter;
    vec3 current = Safe(texture(uCurrent, uv0).rgb);

    float nearest = 2.0;
    vec2 nearestUV = uv0;
    vec3 m1 = vec3(0.0), m2 = vec3(0.0);
    float n = 0.0;
#ifdef KX_LEAN
    const ivec2 taps[5] = ivec2[5](ivec2(0, 0), ivec2(-1, 0), ivec2(1, 0), ivec2(0, -1), ivec2(0, 1));
    const int centreTap = 0;
    for (int i = 0; i < 5; ++i) {
        vec2 p = uv0 + vec2(taps[i]) * uCurTexel;
#else
    const int centreTap = 4;
    for (int i = 0; i < 9; ++i) {
        vec2 p = uv0 + vec2(i % 3 - 1, i / 3 - 1) * uCurTexel;
#endif
        float d = texture(uDepth, p).r;
        if (d < nearest) {
            nearest = d;
            nearestUV = p;
        }
        // The centre tap is the colour read above (the same sample): not read twice.
        vec3 c = ToYCoCg(Compress(i == centreTap ? current : Safe(texture(uCurrent, p).rgb)));
        m1 += c;
        m2 += c * c;
        n += 1.0;
    }

    vec2 motion = texture(uNormalMotion, nearestUV).zw;
#ifdef KX_FAR_MOTION
    // The sky wrote no motion: the far plane's point moved with the camera alone.
    if (nearest >= 1.0) {
        vec4 far = uInvCurViewProj * vec4(uv * 2.0 - 1.0, 1.0, 1.0);
        far /= far.w;
        vec4 prev = uPrevViewProj * vec4(far.xyz, 1.0);
        motion = uv - (prev.xy / prev.w * 0.5 + 0.5);
    }
#endif
    vec2 prevUV = uv - motion;
    if (uReset == 1 || any(lessThan(prevUV, vec2(0.0))) || any(greaterThan(prevUV, vec2(1.0)))) {
        return vec4(current, Luminance(current));
    }

    vec3 mean = m1 / n;
    vec3 sigma = sqrt(max(m2 / n - mean * mean, vec3(0.0)));
    vec3 history = ToYCoCg(Compress(Safe(SampleHistory(prevUV))));
    vec3 extent = 1.25 * sigma + 1e-4;
    vec3 v = history - mean;
    vec3 a = abs(v / extent);
    float m = max(a.x, max(a.y, a.z));
    if (m > 1.0) history = mean + v / m;

    float speed = length(motion / uTexel);
    float blend = mix(uBlend, 0.3, clamp(speed / 30.0, 0.0, 1.0));
    if (uUpscale == 1) {
        vec2 f = uv0 / uCurTexel - 0.5;
        f -= floor(f + 0.5);
        blend *= exp(-2.0 * dot(f, f));
    }
    vec3 result = mix(history, ToYCoCg(Compress(current)), blend);
    vec3 colour = max(Expand(FromYCoCg(result)), vec3(0.0));
    return vec4(colour, Luminance(colour));
}
