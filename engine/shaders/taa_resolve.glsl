// Temporal anti-aliasing's resolve, shared by the OpenGL and the Vulkan pass: the jittered frame
// blended into the reprojected history, clipped to the neighbourhood's colour box in YCoCg under
// a reversible tone curve; with a render scale below 1 it also upscales into the full-size
// history. The including shader names the inputs: uCurrent, uHistory, uNormalMotion (motion in
// zw: this frame's uv minus last frame's), uDepth, and uTexel, uCurTexel, uJitter, uUpscale,
// uReset, uBlend; with KX_FAR_MOTION also uInvCurViewProj and uPrevViewProj for the sky's motion.
float Luminance(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }
float MaxOf(vec3 c) { return max(c.r, max(c.g, c.b)); }
// A channel is finite when its bits without the sign lie below infinity's: one integer test a
// channel for a NaN and either infinity alike (a float comparison may be folded on the
// assumption that no NaN reaches it).
vec3 Safe(vec3 c) {
    uvec3 bits = floatBitsToUint(c) & 0x7FFFFFFFu;
    return max(bits.x, max(bits.y, bits.z)) < 0x7F800000u ? c : vec3(0.0);
}
// One division a colour and three products: a software rasterizer divides channel by channel.
vec3 Compress(vec3 c) { return c * (1.0 / (1.0 + MaxOf(c))); }
vec3 Expand(vec3 c) { return c * (1.0 / max(1.0 - MaxOf(c), 1e-4)); }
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
    vec3 currentY = vec3(0.0);   // the current colour compressed, in YCoCg: the centre tap's
#ifdef KX_LEAN
    const ivec2 taps[5] = ivec2[5](ivec2(0, 0), ivec2(-1, 0), ivec2(1, 0), ivec2(0, -1), ivec2(0, 1));
    const int centreTap = 0, tapCount = 5;
    for (int i = 0; i < 5; ++i) {
        vec2 p = uv0 + vec2(taps[i]) * uCurTexel;
#else
    const int centreTap = 4, tapCount = 9;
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
        if (i == centreTap) currentY = c;
        m1 += c;
        m2 += c * c;
    }

    vec2 motion = texture(uNormalMotion, nearestUV).zw;
#ifdef KX_FAR_MOTION
    // The sky wrote no motion: the far plane's point moved with the camera alone.
    // The far point's own w cancels in the divide by last frame's w: it needs no divide first.
    if (nearest >= 1.0) {
        vec4 prev = uPrevViewProj * (uInvCurViewProj * vec4(uv * 2.0 - 1.0, 1.0, 1.0));
        motion = uv - (prev.xy * (0.5 / prev.w) + 0.5);
    }
#endif
    vec2 prevUV = uv - motion;
    if (uReset == 1 || any(lessThan(prevUV, vec2(0.0))) || any(greaterThan(prevUV, vec2(1.0)))) {
        return vec4(current, Luminance(current));
    }

    const float perTap = 1.0 / float(tapCount);
    vec3 mean = m1 * perTap;
    vec3 sigma = sqrt(max(m2 * perTap - mean * mean, vec3(0.0)));
    vec3 history = ToYCoCg(Compress(Safe(SampleHistory(prevUV))));
    vec3 extent = 1.25 * sigma + 1e-4;
    vec3 v = history - mean;
    vec3 a = abs(v / extent);
    float m = max(a.x, max(a.y, a.z));
    if (m > 1.0) history = mean + v * (1.0 / m);

    // Products by the sizes in pixels rather than divisions by the texel sizes (uniforms, the
    // same for every pixel), and exp(x) as exp2 with the constant folded in.
    float speed = length(motion * (1.0 / uTexel));
    float blend = mix(uBlend, 0.3, clamp(speed * (1.0 / 30.0), 0.0, 1.0));
    if (uUpscale == 1) {
        vec2 f = uv0 * (1.0 / uCurTexel) - 0.5;
        f -= floor(f + 0.5);
        blend *= exp2(-2.0 * 1.4426950408889634 * dot(f, f));
    }
    vec3 result = mix(history, currentY, blend);
    vec3 colour = max(Expand(FromYCoCg(result)), vec3(0.0));
    return vec4(colour, Luminance(colour));
}
