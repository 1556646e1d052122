// What a material graph's text calls: the node system's maths, noise and gradients with the node
// system's own rules (a division by 0 gives 0, and so on), and the record a graph returns.
// Compiled with KX_GRAPH (or KX_GRAPH_LIB, for the shader tests).
#if defined(KX_GRAPH) || defined(KX_GRAPH_LIB)

// What a graph gives: the outputs whose bit is in set replace the material's
// (1 base colour, 2 alpha, 4 roughness, 8 metallic, 16 emission).
struct GraphOut {
    vec4 base;
    float rough;
    float metal;
    vec3 emit;
    uint set;
};

float kxDiv(float a, float b) { return b == 0.0 ? 0.0 : a / b; }
vec3 kxDiv3(vec3 a, vec3 b) { return vec3(kxDiv(a.x, b.x), kxDiv(a.y, b.y), kxDiv(a.z, b.z)); }

float kxPow(float a, float b) {
    if (a >= 0.0) return pow(a, b);
    if (b != floor(b)) return 0.0;
    const float r = pow(-a, b);
    return mod(b, 2.0) == 1.0 ? -r : r;
}

float kxLog(float a, float b) { return (a > 0.0 && b > 0.0 && b != 1.0) ? log(a) / log(b) : 0.0; }

float kxSmoothMin(float a, float b, float c) {
    if (c == 0.0) return min(a, b);
    const float h = max(c - abs(a - b), 0.0) / c;
    return min(a, b) - h * h * h * c / 6.0;
}

float kxMod(float a, float b) { return b == 0.0 ? 0.0 : a - trunc(a / b) * b; }
float kxFloorMod(float a, float b) { return b == 0.0 ? 0.0 : a - floor(a / b) * b; }
vec3 kxMod3(vec3 a, vec3 b) { return vec3(kxMod(a.x, b.x), kxMod(a.y, b.y), kxMod(a.z, b.z)); }

float kxWrap(float v, float hi, float lo) {
    const float range = hi - lo;
    return range == 0.0 ? lo : v - range * floor((v - lo) / range);
}

float kxSnap(float a, float b) { return b == 0.0 ? 0.0 : floor(a / b) * b; }
float kxPingPong(float a, float s) { return s == 0.0 ? 0.0 : abs(fract((a - s) / (2.0 * s)) * 2.0 * s - s); }

vec3 kxNormalize(vec3 v) {
    const float l = length(v);
    return l == 0.0 ? vec3(0.0) : v / l;
}

float kxSmootherstep(float t) { return t * t * t * (t * (6.0 * t - 15.0) + 10.0); }

vec3 kxOverlay(vec3 a, vec3 b) {
    return mix(1.0 - 2.0 * (1.0 - a) * (1.0 - b), 2.0 * a * b, lessThan(a, vec3(0.5)));
}

// Rz Ry Rx: the turn about X comes first.
mat3 kxEuler(vec3 r) {
    const vec3 c = cos(r), s = sin(r);
    const mat3 rx = mat3(1.0, 0.0, 0.0, 0.0, c.x, s.x, 0.0, -s.x, c.x);
    const mat3 ry = mat3(c.y, 0.0, -s.y, 0.0, 1.0, 0.0, s.y, 0.0, c.y);
    const mat3 rz = mat3(c.z, s.z, 0.0, -s.z, c.z, 0.0, 0.0, 0.0, 1.0);
    return rz * ry * rx;
}
vec3 kxRotate(vec3 v, vec3 r) { return kxEuler(r) * v; }
vec3 kxRotateInv(vec3 v, vec3 r) { return transpose(kxEuler(r)) * v; }

// The sine the hash takes, worked out by the same float operations on every driver (the result is
// multiplied by 43758, so a driver's own sine, a few units off in its last place, would give
// another noise on another GPU or API): the turn taken off in two parts, then the odd series.
float kxSin(float x) {
    precise float k = floor(x * 0.15915494 + 0.5);
    precise float r = x - k * 6.28125;
    r = r - k * 0.0019353072;
    if (r > 1.5707964) r = 3.1415927 - r;
    else if (r < -1.5707964) r = -3.1415927 - r;
    precise float r2 = r * r;
    precise float s = r2 * -2.5052108e-8 + 2.7557319e-6;
    s = s * r2 + -1.9841270e-4;
    s = s * r2 + 8.3333333e-3;
    s = s * r2 + -1.6666667e-1;
    s = s * r2;
    s = s * r + r;
    return s;
}
float kxHashOf(float q) {
    precise float v = kxSin(q) * 43758.5453123;
    return -1.0 + 2.0 * (v - floor(v));
}
vec3 kxHash3(vec3 p) {
    precise float qx = p.x * 127.1 + p.y * 311.7 + p.z * 74.7;
    precise float qy = p.x * 269.5 + p.y * 183.3 + p.z * 246.1;
    precise float qz = p.x * 113.5 + p.y * 271.9 + p.z * 124.6;
    return vec3(kxHashOf(qx), kxHashOf(qy), kxHashOf(qz));
}

// Gradient noise, about -1..1.
float kxPerlin(vec3 p) {
    const vec3 i = floor(p);
    const vec3 f = p - i;
    const vec3 u = f * f * f * (f * (6.0 * f - 15.0) + 10.0);
    const float n000 = dot(kxHash3(i), f);
    const float n100 = dot(kxHash3(i + vec3(1, 0, 0)), f - vec3(1, 0, 0));
    const float n010 = dot(kxHash3(i + vec3(0, 1, 0)), f - vec3(0, 1, 0));
    const float n110 = dot(kxHash3(i + vec3(1, 1, 0)), f - vec3(1, 1, 0));
    const float n001 = dot(kxHash3(i + vec3(0, 0, 1)), f - vec3(0, 0, 1));
    const float n101 = dot(kxHash3(i + vec3(1, 0, 1)), f - vec3(1, 0, 1));
    const float n011 = dot(kxHash3(i + vec3(0, 1, 1)), f - vec3(0, 1, 1));
    const float n111 = dot(kxHash3(i + vec3(1, 1, 1)), f - vec3(1, 1, 1));
    const float x00 = mix(n000, n100, u.x), x10 = mix(n010, n110, u.x);
    const float x01 = mix(n001, n101, u.x), x11 = mix(n011, n111, u.x);
    return mix(mix(x00, x10, u.y), mix(x01, x11, u.y), u.z) * 1.6;
}

// Octaves of kxPerlin in 0..1; a fractional detail blends in part of the next octave.
float kxFbm(vec3 p, float detail, float roughness, float lacunarity) {
    const float octaves = clamp(detail, 0.0, 15.0);
    const float whole = floor(octaves);
    const float gain = clamp(roughness, 0.0, 1.0);
    float sum = 0.0, total = 0.0, amp = 1.0, scale = 1.0;
    for (int i = 0; i <= int(whole); ++i) {
        sum += kxPerlin(p * scale) * amp;
        total += amp;
        amp *= gain;
        scale *= lacunarity;
    }
    float result = 0.5 * sum / total + 0.5;
    const float r = octaves - whole;
    if (r > 0.0) result = mix(result, 0.5 * (sum + kxPerlin(p * scale) * amp) / (total + amp) + 0.5, r);
    return result;
}

vec3 kxNoiseColor(vec3 p, float detail, float roughness, float lacunarity, float distortion) {
    if (distortion != 0.0)
        p += vec3(kxPerlin(p + vec3(13.5, 7.25, 3.1)), kxPerlin(p + vec3(5.3, 21.7, 11.9)),
                  kxPerlin(p + vec3(31.1, 2.9, 17.3))) * distortion;
    return vec3(kxFbm(p, detail, roughness, lacunarity), kxFbm(p + vec3(19.1, 33.4, 47.2), detail, roughness, lacunarity),
                kxFbm(p + vec3(74.2, 12.7, 3.3), detail, roughness, lacunarity));
}

// 0 linear, 1 quadratic, 2 easing, 3 diagonal, 4 spherical, 5 quadratic sphere, 6 radial.
float kxGradient(vec3 p, int kind) {
    float g;
    if (kind == 0) g = p.x;
    else if (kind == 1) g = max(p.x, 0.0) * max(p.x, 0.0);
    else if (kind == 2) {
        const float r = clamp(p.x, 0.0, 1.0);
        g = r * r * (3.0 - 2.0 * r);
    } else if (kind == 3) g = (p.x + p.y) * 0.5;
    else if (kind == 4) g = max(0.999999 - length(p), 0.0);
    else if (kind == 5) {
        const float s = max(0.999999 - length(p), 0.0);
        g = s * s;
    } else g = atan(p.y, p.x) / (2.0 * 3.14159265358979) + 0.5;
    return clamp(g, 0.0, 1.0);
}

#endif
