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

// Where direction d falls within any of an atlas's tiles of res x res interior texels (each with
// a border texel round it), as atlas UV (texelUv one texel's): probe texel t's tile holds d at
// vec2(t) * (res + 2) * texelUv + this. d need not be of unit length: the encoding divides by
// its sum.
vec2 DdgiPlaceInTile(vec3 d, int res, vec2 texelUv) {
    return ((DdgiOctEncode(d) * 0.5 + 0.5) * float(res) + 1.0) * texelUv;
}

// The eight probes round a pixel, what stays the same from corner to corner, worked out once a
// cascade: per axis the two values a corner takes, at the cell's low side (0) and its high side
// (1). A corner's grid coordinate lies within the counts (the cell's low corner is at most
// counts - 2), so it needs no clamp, and its slot's coordinate (the wrapped base cell plus it) is
// at most one count over.
struct DdgiCorners {
    ivec3 index0, index1;   // the slot's part of the probe's index (x: with the cascade's first probe)
    vec3 toward0, toward1;  // the grid point less P
    vec3 weight0, weight1;  // the trilinear weights
    vec3 lift;              // the lookup point p less P
    vec2 irrPlace;          // the lookup direction's place within an irradiance tile
    vec2 irrStep, distTexel, distStep;
    float perColumn;        // 1 / the atlases' probe columns
};

// The corner's side on each axis: a's at 0, b's at 1.
vec3 DdgiSide(vec3 a, vec3 b, ivec3 off) {
    return vec3(off.x == 0 ? a.x : b.x, off.y == 0 ? a.y : b.y, off.z == 0 ? a.z : b.z);
}
ivec3 DdgiSide(ivec3 a, ivec3 b, ivec3 off) {
    return ivec3(off.x == 0 ? a.x : b.x, off.y == 0 ? a.y : b.y, off.z == 0 ? a.z : b.z);
}

// DdgiProbeTexel() in float steps, for the lookups a pixel makes (an integer quotient by a
// uniform is divided lane by lane on a software rasterizer), with the reciprocal of the columns
// worked out once: the row is exact for any count of probes below 2^20 (the quotient of
// probe + 0.5 lies at least 0.5 / columns from a whole number, far beyond the product's rounding).
ivec2 DdgiProbeTexelOfCorner(int probe, float perColumn) {
    int row = int(floor((float(probe) + 0.5) * perColumn));
    return ivec2(probe - row * DDGI_COLUMNS, row);
}

// One corner's weighted square root of light into sum and weights (see DdgiCascadeLight).
void DdgiAddCorner(DdgiCorners q, ivec3 off, vec3 N, inout vec3 sum, inout float weights) {
    ivec3 index = DdgiSide(q.index0, q.index1, off);
    ivec2 texel = DdgiProbeTexelOfCorner(index.x + index.y + index.z, q.perColumn);
    vec4 o = texelFetch(uDdgiOffsets, texel, 0);
    if (o.w < 0.5) return;
    vec3 tri = DdgiSide(q.weight0, q.weight1, off);
    float w = tri.x * tri.y * tri.z;
    // The probe less P, and p less the probe.
    vec3 toward = DdgiSide(q.toward0, q.toward1, off) + o.xyz;
    float toward2 = dot(toward, toward);
    float facing = toward2 > 1e-12 ? (dot(toward, N) * inversesqrt(toward2) + 1.0) * 0.5 : 1.0;
    w *= facing * facing + 0.2;
    vec3 toPoint = q.lift - toward;
    float dist = max(length(toPoint), 1e-4);
    vec2 m = textureLod(uDdgiDistance, vec2(texel) * q.distStep + DdgiPlaceInTile(toPoint, 16, q.distTexel), 0.0).rg;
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
    vec4 irr = textureLod(uDdgiIrradiance, vec2(texel) * q.irrStep + q.irrPlace, 0.0);
    w *= irr.a;
    // Blending square roots keeps dark probes from washing out under bright ones.
    sum += sqrt(max(irr.rgb, vec3(0.0))) * w;
    weights += w;
}

// The corners' per-axis values in cascade k round grid coordinate g, the lookup point lifted by
// `lift` off P.
DdgiCorners DdgiCornersOf(int k, vec3 P, vec3 first, vec3 spacing, vec3 g, vec3 lift, vec3 D) {
    DdgiCorners q;
    ivec3 counts = DDGI_COUNTS;
    ivec3 base = clamp(ivec3(floor(g)), ivec3(0), counts - 2);
    q.weight1 = clamp(g - vec3(base), 0.0, 1.0);
    q.weight0 = 1.0 - q.weight1;
    vec3 firstFromP = first - P;
    q.toward0 = firstFromP + vec3(base) * spacing;
    q.toward1 = firstFromP + vec3(base + 1) * spacing;
    // DdgiProbeAt(k, c) with the cascade's base cell wrapped once.
    ivec3 wrappedBase = DdgiWrap(DdgiBaseCell(k));
    ivec3 s0 = wrappedBase + base, s1 = s0 + 1;
    s0 -= counts * ivec3(greaterThanEqual(s0, counts));
    s1 -= counts * ivec3(greaterThanEqual(s1, counts));
    ivec3 stride = ivec3(1, counts.x, counts.x * counts.y);
    ivec3 first0 = ivec3(k * DdgiPerCascade(), 0, 0);
    q.index0 = s0 * stride + first0;
    q.index1 = s1 * stride + first0;
    q.lift = lift;
    vec2 irrTexel = 1.0 / DDGI_IRR_SIZE;
    q.irrPlace = DdgiPlaceInTile(D, 8, irrTexel);
    q.irrStep = 10.0 * irrTexel;
    q.distTexel = 1.0 / DDGI_DIST_SIZE;
    q.distStep = 18.0 * q.distTexel;
    q.perColumn = 1.0 / float(DDGI_COLUMNS);
    return q;
}

// Cascade k's light at P (normal N, V towards the viewer, lookup direction D); false when no
// probe there sees it. The eight corners are written out: left to the compiler a loop over them
// (three reads a corner, and a skip) stays rolled on the software rasterizers.
bool DdgiCascadeLight(int k, vec3 P, vec3 N, vec3 V, vec3 D, out vec3 light) {
    light = vec3(0.0);
    vec3 first = DdgiFirstPoint(k), spacing = DdgiSpacing(k);
    float smallest = min(min(spacing.x, spacing.y), spacing.z);
    // Biased off the surface, towards the viewer, against self-shadowing.
    vec3 lift = (0.2 * N + 0.8 * V) * 0.3 * smallest;
    vec3 p = P + lift;
    DdgiCorners q = DdgiCornersOf(k, P, first, spacing, (p - first) / spacing, lift, D);
    vec3 sum = vec3(0.0);
    float weights = 0.0;
    DdgiAddCorner(q, ivec3(0, 0, 0), N, sum, weights);
    DdgiAddCorner(q, ivec3(1, 0, 0), N, sum, weights);
    DdgiAddCorner(q, ivec3(0, 1, 0), N, sum, weights);
    DdgiAddCorner(q, ivec3(1, 1, 0), N, sum, weights);
    DdgiAddCorner(q, ivec3(0, 0, 1), N, sum, weights);
    DdgiAddCorner(q, ivec3(1, 0, 1), N, sum, weights);
    DdgiAddCorner(q, ivec3(0, 1, 1), N, sum, weights);
    DdgiAddCorner(q, ivec3(1, 1, 1), N, sum, weights);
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
    // The cascades that don't hold P give nothing: the walk starts at the first that does. (A
    // software rasterizer runs a loop's body for the whole pixel group while any pixel needs it,
    // so a group beyond the first cascade would pay for the cascades before its own.)
    int k = 0;
    while (k < cascades - 1 && DdgiCascadeWeight(k, P) <= 0.0) ++k;
    for (; k < cascades; ++k) {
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
