// Clouds: the share of the sun's light the cloud layer and the cirrus let through to a surface
// (CloudShadow), from the six cloud vectors (cover, bottom, thickness, extinction; drift, mode,
// 1 / the noise's repeat; jitter, shadow strength, detail, the noise's texture index; cirrus
// cover, altitude, 1 / its repeat, shadow; cirrus drift, the wind's way; the cumulus kinds) and
// the cloud noise image; and the sky's layers along a view ray (CirrusAlong, CloudsAlong).
#ifdef VK_SET
#define KX_CLOUD(i) frame.clouds##i
#define KX_CLOUD_NOISE uTextures[TEXTURE_SLOT(int(frame.clouds2.w))]
#else
uniform vec4 uClouds[6];
layout(binding = 22) uniform sampler2D uCloudNoise;
#define KX_CLOUD(i) uClouds[i]
#define KX_CLOUD_NOISE uCloudNoise
#endif

// A texel of the noise, every read wrapped into the image and at its top level.
vec4 CloudTexel(vec2 uv) { return textureLod(KX_CLOUD_NOISE, clamp(fract(uv), 0.0, 1.0), 0.0); }
// The 16-bit cover value a texel holds (red the high byte, alpha the low one).
float CloudCover16(vec4 t) { return (t.r * 65280.0 + t.a * 255.0) / 65535.0; }

const float kCloudFar = 30000.0;
const float kCloudPi = 3.14159265358979;

// The cumulus cover noise at a world point's (x, z), moved by the drift.
float CloudCoverNoise(vec2 xz) { return CloudCover16(CloudTexel((xz + KX_CLOUD(1).xy) * KX_CLOUD(1).w)); }
// How much of the column stands over a point with that cover noise (0 clear).
float CloudColumn(float n) { return smoothstep(1.0 - KX_CLOUD(0).x, 1.3 - KX_CLOUD(0).x, n); }

// The cirrus cover at a world point's (x, z), its strands bent when asked (the sky's view of it).
float CirrusCover(vec2 p, bool bent) {
    const vec4 c3 = KX_CLOUD(3), c4 = KX_CLOUD(4);
    const vec2 xz = p + c4.xy;
    // Along the wind, then across it.
    vec2 r = vec2(dot(xz, c4.zw), dot(xz, vec2(-c4.w, c4.z))) * c3.z;
    if (bent) r += (CloudTexel(r * vec2(0.45, 1.3) + vec2(0.19, 0.83)).gb - 0.5) * vec2(0.03, 0.022);
    const vec4 a = CloudTexel(r * vec2(0.3, 1.0));
    const vec4 b = CloudTexel(r * vec2(0.9, 3.5) + vec2(0.37, 0.61));
    const vec4 c = CloudTexel(r * vec2(1.6, 11.0) + vec2(0.71, 0.13));
    const float n = 0.58 * CloudCover16(a) + 0.22 * b.g + 0.2 * c.b;
    return smoothstep(0.95 - c3.x, 1.45 - c3.x, n) * (0.2 + 0.35 * b.b + 0.45 * c.b * c.b);
}

// 1: no cloud between the point and the sun (L towards the sun); the sun within about a degree of
// the horizon casts no cloud shadow.
float CloudShadow(vec3 p, vec3 L) {
    if (L.y <= 0.02) return 1.0;
    const vec4 c0 = KX_CLOUD(0), c1 = KX_CLOUD(1), c2 = KX_CLOUD(2), c3 = KX_CLOUD(3);
    float s = 1.0;
    const float mid = c0.y + c0.z * 0.25;
    if (c1.z > 0.5 && p.y <= mid) {
        const vec3 q = p + L * ((mid - p.y) / L.y);
        const float column = CloudColumn(CloudCoverNoise(q.xz));
        const float tau = column * c0.z * c0.w * 0.6;
        s = mix(1.0, exp(-tau), c2.y);
    }
    if (c3.x > 0.0 && p.y < c3.y) {
        const vec3 q = p + L * ((c3.y - p.y) / L.y);
        const float cirrus = CirrusCover(q.xz, false);
        s *= 1.0 - cirrus * c3.w;
    }
    return s;
}

// ---- The sky's cloud layers along a view ray ----

// Henyey-Greenstein phase for the cosine mu between the view and the light.
float CloudPhase(float mu, float g) {
    return (1.0 - g * g) / (4.0 * kCloudPi * pow(1.0 + g * g - 2.0 * g * mu, 1.5));
}

// The 2D noise read as a volume: two slices a unit of q.y apart, blended smoothly.
vec4 CloudNoise3(vec3 q) {
    const float s = floor(q.y);
    const vec2 shift = vec2(0.317, 0.613);
    const vec4 a = CloudTexel(q.xz + s * shift), b = CloudTexel(q.xz + (s + 1.0) * shift);
    const float f = q.y - s;
    return mix(a, b, f * f * (3.0 - 2.0 * f));
}

// The column over p with its noise bent by height (the detailed shape), and the lump noise there.
struct CloudColumnSample {
    float n;      // cover noise
    float col;    // column
    float lump;
    vec2 xz;      // where the noise was read
};

CloudColumnSample CloudColumnAt(vec3 p, bool detailed, float storm, float alto) {
    const vec4 c1 = KX_CLOUD(1);
    const float inv = c1.w;
    CloudColumnSample s;
    s.lump = 0.5;
    s.xz = p.xz;
    if (detailed) {
        const vec2 uv = (p.xz + c1.xy) * 0.6 * inv;
        const vec4 w = storm > 0.5 ? CloudNoise3(vec3(uv.x, p.y * 19.0 * inv, uv.y))
                                   : CloudTexel(uv + p.y * 0.6 * inv * vec2(0.83, -0.56));
        s.xz = p.xz + (w.gb - 0.5) * 0.09 / inv;
        s.lump = w.g;
    }
    s.n = CloudCoverNoise(s.xz);
    s.col = CloudColumn(s.n);
    if (detailed) s.col *= mix(1.0, smoothstep(0.35, 0.75, CloudTexel((s.xz + c1.xy) * 5.0 * inv).g), alto);
    return s;
}

// The bottom and top of the cloud as shares of the layer's thickness, for each kind.
vec2 CloudSpan(float col, float lump, vec3 kinds) {
    const float edge = (1.0 - col) * (1.0 - col);
    float b = 0.03 + 0.24 * edge + 0.1 * (lump - 0.5), t = 0.95 * col;
    b = mix(b, 0.5 - 0.42 * col + 0.12 * (lump - 0.5), kinds.z);
    t = mix(t, 0.5 + 0.42 * col, kinds.z);
    b = mix(b, 0.02 + 0.25 * lump, kinds.y);
    t = mix(t, 0.5 + 0.4 * col, kinds.y);
    b = mix(b, 0.04 * edge + 0.14 * (lump - 0.5), kinds.x);
    t = mix(t, min(1.25 * col, 0.96), kinds.x);
    return vec2(b, t);
}

// Wears the cloud's edges away with finer noise, most under the base and at the crown.
float CloudErode(vec3 p, float d, float h, vec2 span, vec3 kinds) {
    const vec4 c1 = KX_CLOUD(1);
    const vec3 q = vec3(p.x + 1.25 * c1.x, p.y, p.z + 1.25 * c1.y) * 9.0 * c1.w;
    const vec4 m = CloudNoise3(vec3(q.x, 28.0 * q.y, q.z));
    const float e = 0.55 * m.g + 0.45 * m.b;
    const float under = 1.0 - smoothstep(0.0, 0.2, h - span.x);
    const float crown = smoothstep(0.55, 1.0, h / max(span.y, 0.05));
    const float wear = (1.1 - 0.6 * d) * (1.0 + (0.9 + 0.6 * kinds.x - 0.4 * kinds.y) * under +
                                          0.5 * crown * (1.0 - kinds.y)) * (1.0 - 0.45 * kinds.z);
    return clamp(d - e * KX_CLOUD(2).z * wear, 0.0, 1.0);
}

// The cloud's extinction per metre at p; the detailed shape is bent, carved and worn.
float CloudDensity(vec3 p, bool detailed) {
    const vec4 c0 = KX_CLOUD(0), c1 = KX_CLOUD(1);
    const vec3 kinds = KX_CLOUD(5).xyz;
    const float virga = 0.3 * kinds.x;
    const float h = (p.y - c0.y) / c0.z;
    if (h < -virga || h > 1.0) return 0.0;
    // Clear sky far from any cloud: one look-up.
    if (detailed && CloudCoverNoise(p.xz) < 0.91 - c0.x - 0.12 * kinds.x) return 0.0;
    const CloudColumnSample s = CloudColumnAt(p, detailed, kinds.x, kinds.z);
    // The anvil spreads a storm's top.
    const float col = mix(s.col, min(2.5 * s.col, 1.0), kinds.x * smoothstep(0.72, 0.9, h));
    const vec2 span = CloudSpan(col, s.lump, kinds);
    const float soft = mix(0.1, 0.3, kinds.y);
    float d = col < 0.001 ? 0.0 : smoothstep(0.0, soft, h - span.x) * smoothstep(0.0, 0.2, span.y - h);
    // A storm's shelf, and its rain shafts under the base.
    d = max(d, kinds.x * smoothstep(0.88 - c0.x, 1.3 - c0.x, s.n) * smoothstep(0.0, 0.04, h - span.x) *
                   (1.0 - smoothstep(0.05, 0.14, h)) * 0.8);
    if (detailed && h < 0.0)
        d = max(d, kinds.x * smoothstep(-virga, 0.0, h) * smoothstep(0.3, 0.8, col) *
                       smoothstep(0.45, 0.9, CloudTexel((p.xz + c1.xy) * 23.0 * c1.w).b) * 0.3);
    if (detailed && d > 0.0) d = CloudErode(p, d, h, span, kinds);
    return d * c0.w;
}

// One flat layer part way up the column: two look-ups a pixel. (light towards the eye, transmittance)
vec4 CloudsFlat(vec3 eye, vec3 dir, vec3 L, vec3 sun, vec3 ambient) {
    const vec4 c0 = KX_CLOUD(0), c1 = KX_CLOUD(1);
    const vec3 kinds = KX_CLOUD(5).xyz;
    if (abs(dir.y) < 1e-4) return vec4(0.0, 0.0, 0.0, 1.0);
    const float t = (c0.y + 0.3 * c0.z - eye.y) / dir.y;
    if (t <= 0.0 || t > kCloudFar) return vec4(0.0, 0.0, 0.0, 1.0);
    const vec3 p = eye + dir * t;
    float col = CloudColumn(CloudCoverNoise(p.xz));
    const vec4 e = CloudTexel((p.xz + 1.25 * c1.xy) * 9.0 * c1.w);
    col *= mix(1.0, smoothstep(0.35, 0.75, e.b), kinds.z);
    col = clamp(col - e.g * KX_CLOUD(2).z * 0.35 * (1.0 - col) * (1.0 - 0.6 * kinds.y), 0.0, 1.0);
    const float a = smoothstep(0.0, 0.5, col) * exp(-t / 16000.0);
    const float thick = col * c0.z * c0.w * 0.25;
    const vec3 light = sun * (exp(-0.15 * thick) * (0.6 * CloudPhase(dot(dir, L), 0.6) + 0.05) + 0.02) +
                       ambient * 0.7 * (1.0 - 0.55 * kinds.x);
    return vec4(light * a, 1.0 - a);
}

#ifndef KX_LEAN
// Where the view ray is inside the layer's slab (from the virga's foot to the top), within the
// far distance: (t0, t1), empty when t1 <= t0.
vec2 CloudSlabSpan(vec3 eye, vec3 dir) {
    const vec4 c0 = KX_CLOUD(0);
    const float lo = c0.y - 0.3 * KX_CLOUD(5).x * c0.z, hi = c0.y + c0.z;
    if (abs(dir.y) < 1e-4) return (eye.y >= lo && eye.y <= hi) ? vec2(0.0, kCloudFar) : vec2(0.0);
    const float a = (lo - eye.y) / dir.y, b = (hi - eye.y) / dir.y;
    return clamp(vec2(min(a, b), max(a, b)), 0.0, kCloudFar);
}

// The optical depth from p towards the light: three coarse steps, each 2.4 times the last.
float CloudLightDepth(vec3 p, vec3 L) {
    float len = 0.07 * KX_CLOUD(0).z, along = 0.0, tau = 0.0;
    for (int i = 0; i < 3; ++i) {
        tau += CloudDensity(p + L * (along + 0.5 * len), false) * len;
        along += len;
        len *= 2.4;
    }
    return tau;
}

// The layer ray-marched in a fixed 34 steps, stopping once 98% of the light behind is blocked.
vec4 CloudsMarch(vec3 eye, vec3 dir, vec3 L, vec3 sun, vec3 ambient, float jitter) {
    const vec4 c0 = KX_CLOUD(0);
    const vec2 span = CloudSlabSpan(eye, dir);
    if (span.y <= span.x) return vec4(0.0, 0.0, 0.0, 1.0);
    const int kSteps = 34;
    const float ds = (span.y - span.x) / float(kSteps);
    const float mu = dot(dir, L);
    const float phase = mix(CloudPhase(mu, 0.7), CloudPhase(mu, -0.2), 0.35);
    const float under = mix(0.35, 0.1, KX_CLOUD(5).x);
    vec3 S = vec3(0.0);
    float T = 1.0, first = -1.0;
    for (int i = 0; i < kSteps; ++i) {
        const float t = span.x + ds * (float(i) + jitter);
        const vec3 p = eye + dir * t;
        const float d = CloudDensity(p, true);
        if (d <= 1e-5) continue;
        if (first < 0.0) first = t;
        const float tauL = CloudLightDepth(p, L);
        const float hh = clamp((p.y - c0.y) / c0.z, 0.0, 1.0);
        const vec3 lum = sun * (exp(-tauL) * phase + exp(-0.2 * tauL) * 0.035) + ambient * (under + (1.0 - under) * hh);
        const float a = exp(-d * ds);
        S += T * lum * (1.0 - a);
        T *= a;
        if (T < 0.02) break;
    }
    if (first < 0.0) return vec4(0.0, 0.0, 0.0, 1.0);
    const float fade = exp(-first / 16000.0);
    return vec4(S * fade, mix(1.0, T, fade));
}
#endif

// The cumulus layer along a view ray: (light sent towards the eye, transmittance). Lean shading
// compiles only the flat layer.
vec4 CloudsAlong(vec3 eye, vec3 dir, vec3 L, vec3 sun, vec3 ambient, float jitter) {
#ifdef KX_LEAN
    return CloudsFlat(eye, dir, L, sun, ambient);
#else
    if (KX_CLOUD(1).z > 1.5) return CloudsFlat(eye, dir, L, sun, ambient);
    return CloudsMarch(eye, dir, L, sun, ambient, jitter);
#endif
}

// The high cirrus along a view ray, turned to the wind: (light towards the eye, transmittance).
vec4 CirrusAlong(vec3 eye, vec3 dir, vec3 L, vec3 sun, vec3 ambient) {
    const vec4 c3 = KX_CLOUD(3);
    if (c3.x <= 0.0 || dir.y <= 0.004) return vec4(0.0, 0.0, 0.0, 1.0);
    const float t = (c3.y - eye.y) / dir.y;
    if (t <= 0.0) return vec4(0.0, 0.0, 0.0, 1.0);
    const vec3 p = eye + dir * min(t, 200000.0);
    const float a = CirrusCover(p.xz, true) * smoothstep(0.004, 0.08, dir.y) * exp(-t / 90000.0);
    const vec3 light = sun * (0.5 * CloudPhase(dot(dir, L), 0.75) + 0.03) + 0.9 * ambient;
    return vec4(light * a, 1.0 - a);
}

// The march's start within its first step, per pixel; the seed moves each frame so the temporal
// pass averages the steps' noise away.
float CloudJitter(vec2 pixel) {
    const vec2 q = pixel + KX_CLOUD(2).x * 5.588238;
    return fract(52.9829189 * fract(0.06711056 * q.x + 0.00583715 * q.y));
}
