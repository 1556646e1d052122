// Probe GI lookups: probe addressing (cascades scroll toroidally, so a probe's slot and its grid
// point differ), the octahedral tiles of the two atlases, and the indirect light at a surface.
//
// Irradiance atlas: rgb the light arriving from a direction / pi, a 1 while the probe is in use.
// Distance atlas: r the mean distance to the nearest surface in a direction, g its mean square.
// Offsets: one texel a probe, xyz its offset from its grid point, w its state (0 unset: new to
// its slot and not read; 1 active; 2 asleep).
#ifndef KX_DDGI
#define KX_DDGI 1

#if defined(VULKAN) && !defined(KX_RT_PARAMS)
// The scene passes: the frame block (ddgiCounts.w on, ddgiOrigin.w columns, ddgiSpacing.w
// cascades, ddgiSizes the two atlas sizes) and the scene set's bindings 22 to 24.
layout(set = VK_SET, binding = 22) uniform sampler2D uDdgiIrradiance;
layout(set = VK_SET, binding = 23) uniform sampler2D uDdgiDistance;
layout(set = VK_SET, binding = 24) uniform sampler2D uDdgiOffsets;
#define DDGI_ON (frame.ddgiCounts.w != 0)
#define DDGI_COUNTS frame.ddgiCounts.xyz
#define DDGI_COLUMNS int(frame.ddgiOrigin.w)
#define DDGI_IRR_SIZE frame.ddgiSizes.xy
#define DDGI_DIST_SIZE frame.ddgiSizes.zw
#define DDGI_CASCADES int(frame.ddgiSpacing.w)
#define DDGI_CASC(i) frame.ddgiCasc[i]
#else
#ifdef VULKAN
// The ray-tracing passes: the parameters' block and the ray-tracing set.
layout(binding = 9) uniform sampler2D uDdgiIrradiance;
layout(binding = 15) uniform sampler2D uDdgiDistance;
layout(binding = 13) uniform sampler2D uDdgiOffsets;
#else
uniform int uDdgi;
uniform ivec3 uDdgiCounts;
uniform int uDdgiColumns;
uniform vec2 uDdgiIrrSize;
uniform vec2 uDdgiDistSize;
uniform int uDdgiCascades;
uniform vec4 uDdgiCasc[12];
layout(binding = 9) uniform sampler2D uDdgiIrradiance;
layout(binding = 15) uniform sampler2D uDdgiDistance;
layout(binding = 16) uniform sampler2D uDdgiOffsets;
#endif
#define DDGI_ON (uDdgi != 0)
#define DDGI_COUNTS uDdgiCounts
#define DDGI_COLUMNS uDdgiColumns
#define DDGI_IRR_SIZE uDdgiIrrSize
#define DDGI_DIST_SIZE uDdgiDistSize
#define DDGI_CASCADES uDdgiCascades
#define DDGI_CASC(i) uDdgiCasc[i]
#endif

#ifdef VULKAN
// A cascade's eight corner probes, unrolled: left to the compiler the loop (three reads a corner,
// and a skip) stays rolled on lavapipe, which costs its lit pass some 4 ms a frame at the
// highest tier.
#extension GL_EXT_control_flow_attributes : require
#define DDGI_UNROLL [[unroll]]
#else
#define DDGI_UNROLL
#endif

vec3 DdgiFirstPoint(int k) { return DDGI_CASC(3 * k).xyz; }
vec3 DdgiSpacing(int k) { return DDGI_CASC(3 * k + 1).xyz; }
ivec3 DdgiBaseCell(int k) { return ivec3(round(DDGI_CASC(3 * k + 2).xyz)); }
bool DdgiFitted() { return DDGI_CASC(2).w > 0.5; }
int DdgiPerCascade() { return DDGI_COUNTS.x * DDGI_COUNTS.y * DDGI_COUNTS.z; }

// The non-negative remainder by the counts on each axis.
ivec3 DdgiWrap(ivec3 v) {
    ivec3 n = DDGI_COUNTS;
    return v - n * ivec3(floor(vec3(v) / vec3(n)));
}

ivec3 DdgiSlotCoord(int slot) {
    ivec3 n = DDGI_COUNTS;
    return ivec3(slot % n.x, (slot / n.x) % n.y, slot / (n.x * n.y));
}

// The probe at grid coordinate c of cascade k.
int DdgiProbeAt(int k, ivec3 c) {
    ivec3 s = DdgiWrap(DdgiBaseCell(k) + c);
    ivec3 n = DDGI_COUNTS;
    return k * DdgiPerCascade() + s.x + s.y * n.x + s.z * n.x * n.y;
}

int DdgiCascadeOf(int probe) { return probe / max(DdgiPerCascade(), 1); }

// The grid point of a probe (where it would sit without its offset).
vec3 DdgiGridPoint(int probe) {
    int k = DdgiCascadeOf(probe);
    ivec3 s = DdgiSlotCoord(probe - k * DdgiPerCascade());
    ivec3 c = DdgiWrap(s - DdgiBaseCell(k));
    return DdgiFirstPoint(k) + vec3(c) * DdgiSpacing(k);
}

ivec2 DdgiProbeTexel(int probe) { return ivec2(probe % DDGI_COLUMNS, probe / DDGI_COLUMNS); }

float DdgiSignNotZero(float v) { return v >= 0.0 ? 1.0 : -1.0; }

// Octahedral mapping, Y up: the poles point up and down.
vec2 DdgiOctEncode(vec3 n) {
    n /= abs(n.x) + abs(n.y) + abs(n.z);
    vec2 p = vec2(n.x, n.z);
    if (n.y < 0.0) p = (1.0 - abs(p.yx)) * vec2(DdgiSignNotZero(p.x), DdgiSignNotZero(p.y));
    return p;
}

vec3 DdgiOctDecode(vec2 p) {
    vec3 n = vec3(p.x, 1.0 - abs(p.x) - abs(p.y), p.y);
    if (n.y < 0.0) n.xz = (1.0 - abs(n.zx)) * vec2(DdgiSignNotZero(n.x), DdgiSignNotZero(n.z));
    return normalize(n);
}

// Where direction d falls in the tile of res x res interior texels at probe texel `texel`, as atlas UV.
vec2 DdgiTileUv(ivec2 texel, vec3 d, int res, vec2 atlasSize) {
    vec2 corner = vec2(texel) * float(res + 2) + 1.0;
    vec2 at = (DdgiOctEncode(d) * 0.5 + 0.5) * float(res) + corner;
    return at / atlasSize;
}

// DdgiProbeTexel() in float steps, for the lookups a pixel makes: the row is exact for any count
// of probes below 2^20 (the quotient of probe + 0.5 stays far from a whole number), where an
// integer quotient by a uniform is divided lane by lane on a software rasterizer.
ivec2 DdgiProbeTexelOfLookup(int probe) {
    int row = int(floor((float(probe) + 0.5) / float(DDGI_COLUMNS)));
    return ivec2(probe - row * DDGI_COLUMNS, row);
}

// How much cascade k holds point P: 1 inside a fitted grid; cascades fade out over their outer
// cells (the last over one cell, the others over two cells after half a cell) so the next one
// takes over.
float DdgiCascadeWeight(int k, vec3 P) {
    if (DdgiFitted()) return 1.0;
    vec3 rel = (P - DdgiFirstPoint(k)) / DdgiSpacing(k);
    vec3 hi = vec3(DDGI_COUNTS - 1) - rel;
    float e = min(min(min(rel.x, rel.y), rel.z), min(min(hi.x, hi.y), hi.z));
    if (e < 0.0) return 0.0;
    return k == DDGI_CASCADES - 1 ? clamp(2.0 * e, 0.0, 1.0) : clamp((e - 0.5) * 0.5, 0.0, 1.0);
}

// Cascade k's light at P (normal N, V towards the viewer, lookup direction D); false when no
// probe there sees it.
bool DdgiCascadeLight(int k, vec3 P, vec3 N, vec3 V, vec3 D, out vec3 light) {
    light = vec3(0.0);
    vec3 first = DdgiFirstPoint(k), spacing = DdgiSpacing(k);
    float smallest = min(min(spacing.x, spacing.y), spacing.z);
    // Biased off the surface, towards the viewer, against self-shadowing.
    vec3 p = P + (0.2 * N + 0.8 * V) * 0.3 * smallest;
    ivec3 counts = DDGI_COUNTS;
    vec3 g = (p - first) / spacing;
    ivec3 base = clamp(ivec3(floor(g)), ivec3(0), counts - 2);
    vec3 alpha = clamp(g - vec3(base), 0.0, 1.0);
    vec3 sum = vec3(0.0);
    float weights = 0.0;
    // DdgiProbeAt(k, c) with the cascade's base cell wrapped once: a corner's grid coordinate lies
    // within the counts, so its wrapped sum with the wrapped base is at most one count over.
    ivec3 wrappedBase = DdgiWrap(DdgiBaseCell(k));
    int firstProbe = k * DdgiPerCascade();
    DDGI_UNROLL for (int i = 0; i < 8; ++i) {
        ivec3 off = ivec3(i & 1, (i >> 1) & 1, (i >> 2) & 1);
        ivec3 c = clamp(base + off, ivec3(0), counts - 1);
        ivec3 s = wrappedBase + c;
        s -= counts * ivec3(greaterThanEqual(s, counts));
        int probe = firstProbe + s.x + s.y * counts.x + s.z * counts.x * counts.y;
        ivec2 texel = DdgiProbeTexelOfLookup(probe);
        vec4 o = texelFetch(uDdgiOffsets, texel, 0);
        if (o.w < 0.5) continue;
        vec3 tri = mix(1.0 - alpha, alpha, vec3(off));
        float w = tri.x * tri.y * tri.z;
        vec3 probePos = first + vec3(c) * spacing + o.xyz;
        vec3 toward = probePos - P;
        float towardLength = length(toward);
        float facing = towardLength > 1e-6 ? (dot(toward / towardLength, N) + 1.0) * 0.5 : 1.0;
        w *= facing * facing + 0.2;
        vec3 toPoint = p - probePos;
        float dist = max(length(toPoint), 1e-4);
        vec2 m = textureLod(uDdgiDistance, DdgiTileUv(texel, toPoint / dist, 16, DDGI_DIST_SIZE), 0.0).rg;
        if (dist > m.x) {
            float variance = abs(m.y - m.x * m.x);
            float d = dist - m.x;
            float chebyshev = variance / (variance + d * d);
            w *= chebyshev * chebyshev * chebyshev;
            // Behind a wall thinner than the spread of the probe's distances (its lobe across a
            // joint or a slanted face) the bound still leaves a few per cent, which a bright room
            // beyond turns into spots outside: a small weight of a probe behind a surface is
            // crushed towards nothing.
            if (w < 0.2) w *= w * w * 25.0;
        }
        vec4 irr = textureLod(uDdgiIrradiance, DdgiTileUv(texel, D, 8, DDGI_IRR_SIZE), 0.0);
        w *= irr.a;
        // Blending square roots keeps dark probes from washing out under bright ones.
        sum += sqrt(max(irr.rgb, vec3(0.0))) * w;
        weights += w;
    }
    if (weights < 1e-5) return false;
    vec3 mean = sum / weights;
    light = mean * mean;
    return true;
}

// The probes' light arriving at P from direction D, weighed by normal N (rgb / pi), and its
// coverage in a: the caller fades to its own ambient light where the coverage is below 1.
vec4 DdgiIrradianceDir(vec3 P, vec3 N, vec3 V, vec3 D) {
    if (!DDGI_ON) return vec4(0.0);
    vec3 sum = vec3(0.0);
    float covered = 0.0;
    int cascades = min(DDGI_CASCADES, 4);
    for (int k = 0; k < cascades; ++k) {
        float weight = DdgiCascadeWeight(k, P);
        if (weight <= 0.0) continue;
        vec3 light;
        if (!DdgiCascadeLight(k, P, N, V, D, light)) continue;
        float take = (1.0 - covered) * weight;
        sum += light * take;
        covered += take;
        if (covered > 0.999) break;
    }
    if (covered < 1e-4) return vec4(0.0);
    return vec4(sum / covered, covered);
}

vec4 DdgiIrradiance(vec3 P, vec3 N, vec3 V) { return DdgiIrradianceDir(P, N, V, N); }

#endif
