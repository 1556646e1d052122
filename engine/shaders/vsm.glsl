// The sun's virtual shadow maps: ten levels of 4096 x 4096 texels centred on the camera, level l
// covering 16 x 2^l metres in the sun's fixed frame (R, U across it, D along it), cut into 32 x 32
// pages of 128 texels that live in a physical pool. The page table (32 x 322 floats) holds in row
// 0 the frame (2 when on; R, U, D; e0; levels; zMin; 1/16384; a pixel's size one metre away;
// orthographic; pool pages per row; the reach; the level bias), in row 1 each level's window
// corner in metres, and from row 2 + 32 l the physical page + 1 of each slot (0: not drawn).
// The includer defines VSM_TABLE(ivec2) and VSM_POOL(ivec2), which read a table or pool texel.
const int kVsmTexels = 4096;
const int kVsmPage = 128;
const int kVsmPages = 32;
const int kVsmLevels = 10;
const float kVsmFirstSize = 16.0;
const float kVsmInvDepth = 1.0 / 16384.0;

struct Vsm {
    vec3 R, U, D;
    float e0;
    int levels;
    float zMin, invZ, pixel;
    bool ortho;
    int perRow;
    float maxDist, bias;
};

bool VsmOn() { return VSM_TABLE(ivec2(0, 0)) > 1.5; }

Vsm VsmParams() {
    Vsm v;
    v.R = vec3(VSM_TABLE(ivec2(1, 0)), VSM_TABLE(ivec2(2, 0)), VSM_TABLE(ivec2(3, 0)));
    v.U = vec3(VSM_TABLE(ivec2(4, 0)), VSM_TABLE(ivec2(5, 0)), VSM_TABLE(ivec2(6, 0)));
    v.D = vec3(VSM_TABLE(ivec2(7, 0)), VSM_TABLE(ivec2(8, 0)), VSM_TABLE(ivec2(9, 0)));
    // Level 0's side, the level count and the depth scale never change: the table carries them
    // for readers of its own, the shaders take them as the constants they are.
    v.e0 = kVsmFirstSize;
    v.levels = kVsmLevels;
    v.zMin = VSM_TABLE(ivec2(12, 0));
    v.invZ = kVsmInvDepth;
    v.pixel = VSM_TABLE(ivec2(14, 0));
    v.ortho = VSM_TABLE(ivec2(15, 0)) > 0.5;
    v.perRow = int(VSM_TABLE(ivec2(16, 0)) + 0.5);
    v.maxDist = VSM_TABLE(ivec2(17, 0));
    v.bias = VSM_TABLE(ivec2(18, 0));
    return v;
}

// Level l's window: its lower corner in metres along R and U.
vec2 VsmWindow(int l) { return vec2(VSM_TABLE(ivec2(2 * l, 1)), VSM_TABLE(ivec2(2 * l + 1, 1))); }

// Level l's side in metres.
float VsmSize(Vsm v, int l) { return v.e0 * exp2(float(l)); }

// The finest level whose texels are about a screen pixel `distance` metres away and whose window
// holds xy at least `margin` texels from every edge, with that window's corner; -1 when none does.
int VsmLevelCorner(Vsm v, vec2 xy, float distance, float margin, out vec2 corner) {
    const float f = v.ortho ? v.pixel : distance * v.pixel;
    int l = int(clamp(floor(log2(max(f, 1e-7) / (v.e0 / float(kVsmTexels))) + v.bias), 0.0, float(v.levels - 1)));
    corner = vec2(0.0);
    for (; l < v.levels; ++l) {
        corner = VsmWindow(l);
        const vec2 t = (xy - corner) / VsmSize(v, l) * float(kVsmTexels);
        if (all(greaterThanEqual(t, vec2(margin))) && all(lessThan(t, vec2(float(kVsmTexels) - margin)))) return l;
    }
    return -1;
}

int VsmLevel(Vsm v, vec2 xy, float distance, float margin) {
    vec2 corner;
    return VsmLevelCorner(v, xy, distance, margin, corner);
}

// The table slot of a level's texel: its world page wrapped round 32, so a page keeps its slot
// while the window slides.
ivec2 VsmSlot(Vsm v, int level, ivec2 texel) {
    const float page = VsmSize(v, level) / float(kVsmPages);
    return (ivec2(round(VsmWindow(level) / page)) + texel / kVsmPage) & 31;
}

// One level's window as the look-ups need it, its corner read once: the level, the corner in
// metres, a texel's side, and the world page of its first slot.
struct VsmView {
    int level;
    vec2 corner;
    float texel;
    ivec2 first;
};

VsmView VsmViewAt(Vsm v, int level, vec2 corner) {
    VsmView w;
    w.level = level;
    w.corner = corner;
    w.texel = VsmSize(v, level) / float(kVsmTexels);
    w.first = ivec2(round(corner / (VsmSize(v, level) / float(kVsmPages))));
    return w;
}

VsmView VsmViewOf(Vsm v, int level) { return VsmViewAt(v, level, VsmWindow(level)); }

// The texel of a view under xy, clamped into the window.
ivec2 VsmTexel(VsmView w, vec2 xy) {
    return clamp(ivec2(floor((xy - w.corner) / w.texel)), ivec2(0), ivec2(kVsmTexels - 1));
}

// The pool corner of the view's page `page` (0..31 each way), or (-1, -1) while it isn't drawn.
ivec2 VsmPagePool(Vsm v, VsmView w, ivec2 page) {
    const ivec2 slot = (w.first + page) & 31;
    const float entry = VSM_TABLE(ivec2(slot.x, 2 + 32 * w.level + slot.y));
    if (entry < 0.5) return ivec2(-1);
    const int index = int(entry + 0.5) - 1;
    return ivec2(index % v.perRow, index / v.perRow) * kVsmPage;
}

// The pool texel of a view's texel, or (-1, -1) while its page isn't drawn.
ivec2 VsmViewFetch(Vsm v, VsmView w, ivec2 texel) {
    texel = clamp(texel, ivec2(0), ivec2(kVsmTexels - 1));
    const ivec2 pool = VsmPagePool(v, w, texel / kVsmPage);
    return pool.x < 0 ? pool : pool + (texel & (kVsmPage - 1));
}

ivec2 VsmFetch(Vsm v, int level, ivec2 texel) { return VsmViewFetch(v, VsmViewOf(v, level), texel); }

// The request bit of a view's texel under xy (level x 1024 + slot row x 32 + slot column).
uint VsmViewBit(VsmView w, vec2 xy) {
    const ivec2 slot = (w.first + VsmTexel(w, xy) / kVsmPage) & 31;
    return uint(w.level) * 1024u + uint(slot.y) * 32u + uint(slot.x);
}

uint VsmBit(Vsm v, int level, vec2 xy) { return VsmViewBit(VsmViewOf(v, level), xy); }

// The pages a pre-pass pixel needs (uv its centre, depth its pre-pass depth, eye.w > 0.5 for a
// soft sun): none for the sky, past the reach or outside every window; else its level's page and,
// for a soft sun, the page two levels coarser where its penumbra is filtered. Returns how many.
int VsmMarkPixel(vec2 uv, float depth, mat4 invViewProj, vec4 eye, out uint bit0, out uint bit1) {
    bit0 = bit1 = 0u;
    if (!VsmOn() || depth >= 1.0) return 0;
    const vec4 h = invViewProj * vec4(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y, 2.0 * depth - 1.0, 1.0);
    const vec3 P = h.xyz / h.w;
    const Vsm v = VsmParams();
    const float distance = length(P - eye.xyz);
    if (distance > v.maxDist) return 0;
    const vec2 xy = vec2(dot(v.R, P), dot(v.U, P));
    vec2 corner;
    const int level = VsmLevelCorner(v, xy, distance, 4.0, corner);
    if (level < 0) return 0;
    bit0 = VsmViewBit(VsmViewAt(v, level, corner), xy);
    if (eye.w > 0.5 && level + 2 < v.levels) {
        bit1 = VsmBit(v, level + 2, xy);
        return 2;
    }
    return 1;
}

#ifdef VSM_LIT
// The pages a group of taps can land on, from the texels lo to hi of a view: each read from the
// table once. Up to 2 x 2 pages; a wider group (which the radii here never make) reads per tap.
struct VsmPatch {
    ivec2 first;
    bool wide;
    ivec2 p00, p10, p01, p11;
};

VsmPatch VsmPatchOf(Vsm v, VsmView w, ivec2 lo, ivec2 hi) {
    VsmPatch q;
    lo = clamp(lo, ivec2(0), ivec2(kVsmTexels - 1)) / kVsmPage;
    hi = clamp(hi, ivec2(0), ivec2(kVsmTexels - 1)) / kVsmPage;
    q.first = lo;
    q.wide = any(greaterThan(hi - lo, ivec2(1)));
    q.p00 = VsmPagePool(v, w, lo);
    q.p10 = q.p01 = q.p11 = q.p00;
    if (hi.x > lo.x) q.p10 = VsmPagePool(v, w, lo + ivec2(1, 0));
    if (hi.y > lo.y) q.p01 = VsmPagePool(v, w, lo + ivec2(0, 1));
    if (hi.x > lo.x && hi.y > lo.y) q.p11 = VsmPagePool(v, w, lo + ivec2(1));
    return q;
}

// The patch of a disc of taps round xy: the rotated disc reaches 1.2243 of its radius along an
// axis, so 1.25 radii always hold it.
VsmPatch VsmDiscPatch(Vsm v, VsmView w, vec2 xy, float radius) {
    return VsmPatchOf(v, w, VsmTexel(w, xy - vec2(1.25 * radius)), VsmTexel(w, xy + vec2(1.25 * radius)));
}

// The pool texel of a view's texel in the patch, or (-1, -1) while its page isn't drawn: what
// VsmFetch gives, without a table read.
ivec2 VsmPatchFetch(Vsm v, VsmView w, VsmPatch q, ivec2 texel) {
    texel = clamp(texel, ivec2(0), ivec2(kVsmTexels - 1));
    ivec2 pool;
    if (q.wide) {
        pool = VsmPagePool(v, w, texel / kVsmPage);
    } else {
        const ivec2 d = texel / kVsmPage - q.first;
        pool = d.y == 0 ? (d.x == 0 ? q.p00 : q.p10) : (d.x == 0 ? q.p01 : q.p11);
    }
    return pool.x < 0 ? pool : pool + (texel & (kVsmPage - 1));
}

// How much of the sun reaches p (geometric normal G) by the virtual maps; -1 where they can't say
// (off, past the reach, outside every window, or a page not drawn yet): the cascades answer then.
// Needs shadow_disc.glsl and VSM_EYE, the camera's position. Each level's window and each page a
// filter can touch is read from the table once, not once a tap.
float VsmShadow(vec3 p, vec3 G, float NdotL, float tanHalf) {
    if (!VsmOn()) return -1.0;
    const Vsm v = VsmParams();
    const float distance = length(p - VSM_EYE);
    if (distance > v.maxDist) return -1.0;
    vec2 corner;
    const int level = VsmLevelCorner(v, vec2(dot(v.R, p), dot(v.U, p)), distance, 4.0, corner);
    if (level < 0) return -1.0;
    const VsmView fine = VsmViewAt(v, level, corner);
    const float texel = fine.texel;
    const vec3 q = p + G * texel * (1.5 + 2.0 * (1.0 - NdotL));
    const vec2 xy = vec2(dot(v.R, q), dot(v.U, q));
    const float z = (dot(v.D, q) - v.zMin) * v.invZ;
    const float fade = clamp((v.maxDist - distance) / (0.1 * v.maxDist), 0.0, 1.0);
    if (tanHalf > 1e-4) {
        const VsmView coarse = VsmViewOf(v, min(level + 2, v.levels - 1));
        const float coarseTexel = coarse.texel;
        const float radius = clamp(12.0 * tanHalf, 2.0 * texel, 24.0 * coarseTexel);
        const mat2 turn = DiscTurn(gl_FragCoord.xy);
        const VsmPatch search = VsmDiscPatch(v, coarse, xy, radius);
        float blockers = 0.0, sum = 0.0;
        for (int i = 0; i < 16; ++i) {
            const vec2 at = xy + turn * kPoisson[i] * radius;
            const ivec2 pool = VsmPatchFetch(v, coarse, search, VsmTexel(coarse, at));
            if (pool.x < 0) return -1.0;
            const float d = VSM_POOL(pool);
            if (d < z - 2.0 * coarseTexel * v.invZ) {
                blockers += 1.0;
                sum += d;
            }
        }
        if (blockers == 0.0) return 1.0;
        const float penumbra = clamp((z - sum / blockers) / v.invZ * 2.0 * tanHalf, 1.5 * texel, radius);
        // In the coarse level the penumbra's disc lies inside the search's, so its patch serves.
        const bool inCoarse = penumbra > 8.0 * texel;
        const VsmView filtered = inCoarse ? coarse : fine;
        const VsmPatch disc = inCoarse ? search : VsmDiscPatch(v, fine, xy, penumbra);
        const float ref = z - 1.5 * filtered.texel * v.invZ;
        float lit = 0.0;
        for (int i = 0; i < 16; ++i) {
            const vec2 at = xy + turn * kPoisson[i] * penumbra;
            const ivec2 pool = VsmPatchFetch(v, filtered, disc, VsmTexel(filtered, at));
            if (pool.x < 0) return -1.0;
            lit += ref <= VSM_POOL(pool) ? 1.0 : 0.0;
        }
        return mix(1.0, lit / 16.0, fade);
    }
    // The sharp sun: a 4 x 4 texel footprint with tent weights (1 - f, 1, 1, f) a side.
    const vec2 t = (xy - fine.corner) / texel - 0.5;
    const vec2 base = floor(t), f = t - base;
    const float zt = z - texel * v.invZ;
    const ivec2 first = ivec2(base) - 1;
    const vec4 wx = vec4(1.0 - f.x, 1.0, 1.0, f.x), wy = vec4(1.0 - f.y, 1.0, 1.0, f.y);
    float lit = 0.0;
    if (all(lessThanEqual(first & (kVsmPage - 1), ivec2(kVsmPage - 4))) && all(greaterThanEqual(first, ivec2(0)))) {
        // One page holds the footprint: one table read, four 2 x 2 gathers.
        const ivec2 pool = VsmViewFetch(v, fine, first);
        if (pool.x < 0) return -1.0;
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i) {
                // Gather order: (0, 1), (1, 1), (1, 0), (0, 0).
                const vec4 d = VSM_GATHER(pool + ivec2(2 * i, 2 * j));
                const vec4 inLight = vec4(greaterThanEqual(d, vec4(zt)));
                lit += inLight.w * wx[2 * i] * wy[2 * j] + inLight.z * wx[2 * i + 1] * wy[2 * j] +
                       inLight.x * wx[2 * i] * wy[2 * j + 1] + inLight.y * wx[2 * i + 1] * wy[2 * j + 1];
            }
    } else {
        // Across a page edge: the footprint's pages read once each.
        const VsmPatch pages = VsmPatchOf(v, fine, first, first + 3);
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i) {
                const ivec2 pool = VsmPatchFetch(v, fine, pages, first + ivec2(i, j));
                if (pool.x < 0) return -1.0;
                lit += zt <= VSM_POOL(pool) ? wx[i] * wy[j] : 0.0;
            }
    }
    return mix(1.0, lit / 9.0, fade);
}
#endif
