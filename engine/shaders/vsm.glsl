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
    v.e0 = VSM_TABLE(ivec2(10, 0));
    v.levels = int(VSM_TABLE(ivec2(11, 0)) + 0.5);
    v.zMin = VSM_TABLE(ivec2(12, 0));
    v.invZ = VSM_TABLE(ivec2(13, 0));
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
// holds xy at least `margin` texels from every edge; -1 when none does.
int VsmLevel(Vsm v, vec2 xy, float distance, float margin) {
    const float f = v.ortho ? v.pixel : distance * v.pixel;
    int l = int(clamp(floor(log2(max(f, 1e-7) / (v.e0 / float(kVsmTexels))) + v.bias), 0.0, float(v.levels - 1)));
    for (; l < v.levels; ++l) {
        const vec2 t = (xy - VsmWindow(l)) / VsmSize(v, l) * float(kVsmTexels);
        if (all(greaterThanEqual(t, vec2(margin))) && all(lessThan(t, vec2(float(kVsmTexels) - margin)))) return l;
    }
    return -1;
}

// The table slot of a level's texel: its world page wrapped round 32, so a page keeps its slot
// while the window slides.
ivec2 VsmSlot(Vsm v, int level, ivec2 texel) {
    const float page = VsmSize(v, level) / float(kVsmPages);
    return (ivec2(round(VsmWindow(level) / page)) + texel / kVsmPage) & 31;
}

// The pool texel of a level's texel, or (-1, -1) while its page isn't drawn.
ivec2 VsmFetch(Vsm v, int level, ivec2 texel) {
    texel = clamp(texel, ivec2(0), ivec2(kVsmTexels - 1));
    const ivec2 slot = VsmSlot(v, level, texel);
    const float entry = VSM_TABLE(ivec2(slot.x, 2 + 32 * level + slot.y));
    if (entry < 0.5) return ivec2(-1);
    const int page = int(entry + 0.5) - 1;
    return ivec2(page % v.perRow, page / v.perRow) * kVsmPage + (texel & (kVsmPage - 1));
}

// The request bit of a level's texel (level x 1024 + slot row x 32 + slot column).
uint VsmBit(Vsm v, int level, vec2 xy) {
    const ivec2 texel = clamp(ivec2(floor((xy - VsmWindow(level)) / VsmSize(v, level) * float(kVsmTexels))), ivec2(0),
                              ivec2(kVsmTexels - 1));
    const ivec2 slot = VsmSlot(v, level, texel);
    return uint(level) * 1024u + uint(slot.y) * 32u + uint(slot.x);
}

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
    const int level = VsmLevel(v, xy, distance, 4.0);
    if (level < 0) return 0;
    bit0 = VsmBit(v, level, xy);
    if (eye.w > 0.5 && level + 2 < v.levels) {
        bit1 = VsmBit(v, level + 2, xy);
        return 2;
    }
    return 1;
}

#ifdef VSM_LIT
// How much of the sun reaches p (geometric normal G) by the virtual maps; -1 where they can't say
// (off, past the reach, outside every window, or a page not drawn yet): the cascades answer then.
// Needs shadow_disc.glsl and VSM_EYE, the camera's position.
float VsmShadow(vec3 p, vec3 G, float NdotL, float tanHalf) {
    if (!VsmOn()) return -1.0;
    const Vsm v = VsmParams();
    const float distance = length(p - VSM_EYE);
    if (distance > v.maxDist) return -1.0;
    const int level = VsmLevel(v, vec2(dot(v.R, p), dot(v.U, p)), distance, 4.0);
    if (level < 0) return -1.0;
    const float texel = VsmSize(v, level) / float(kVsmTexels);
    const vec3 q = p + G * texel * (1.5 + 2.0 * (1.0 - NdotL));
    const vec2 xy = vec2(dot(v.R, q), dot(v.U, q));
    const float z = (dot(v.D, q) - v.zMin) * v.invZ;
    const float fade = clamp((v.maxDist - distance) / (0.1 * v.maxDist), 0.0, 1.0);
    if (tanHalf > 1e-4) {
        const int coarse = min(level + 2, v.levels - 1);
        const float coarseTexel = VsmSize(v, coarse) / float(kVsmTexels);
        const vec2 coarseCorner = VsmWindow(coarse);
        const float radius = clamp(12.0 * tanHalf, 2.0 * texel, 24.0 * coarseTexel);
        const mat2 turn = DiscTurn(gl_FragCoord.xy);
        float blockers = 0.0, sum = 0.0;
        for (int i = 0; i < 16; ++i) {
            const vec2 at = xy + turn * kPoisson[i] * radius;
            const ivec2 pool = VsmFetch(v, coarse, ivec2(floor((at - coarseCorner) / coarseTexel)));
            if (pool.x < 0) return -1.0;
            const float d = VSM_POOL(pool);
            if (d < z - 2.0 * coarseTexel * v.invZ) {
                blockers += 1.0;
                sum += d;
            }
        }
        if (blockers == 0.0) return 1.0;
        const float penumbra = clamp((z - sum / blockers) / v.invZ * 2.0 * tanHalf, 1.5 * texel, radius);
        const int filterLevel = penumbra > 8.0 * texel ? coarse : level;
        const float filterTexel = VsmSize(v, filterLevel) / float(kVsmTexels);
        const vec2 filterCorner = VsmWindow(filterLevel);
        const float ref = z - 1.5 * filterTexel * v.invZ;
        float lit = 0.0;
        for (int i = 0; i < 16; ++i) {
            const vec2 at = xy + turn * kPoisson[i] * penumbra;
            const ivec2 pool = VsmFetch(v, filterLevel, ivec2(floor((at - filterCorner) / filterTexel)));
            if (pool.x < 0) return -1.0;
            lit += ref <= VSM_POOL(pool) ? 1.0 : 0.0;
        }
        return mix(1.0, lit / 16.0, fade);
    }
    // The sharp sun: a 4 x 4 texel footprint with tent weights (1 - f, 1, 1, f) a side.
    const vec2 t = (xy - VsmWindow(level)) / texel - 0.5;
    const vec2 base = floor(t), f = t - base;
    const float zt = z - texel * v.invZ;
    const ivec2 first = ivec2(base) - 1;
    const vec4 wx = vec4(1.0 - f.x, 1.0, 1.0, f.x), wy = vec4(1.0 - f.y, 1.0, 1.0, f.y);
    float lit = 0.0;
    if (all(lessThanEqual(first & (kVsmPage - 1), ivec2(kVsmPage - 4))) && all(greaterThanEqual(first, ivec2(0)))) {
        // One page holds the footprint: one table read, four 2 x 2 gathers.
        const ivec2 pool = VsmFetch(v, level, first);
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
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i) {
                const ivec2 pool = VsmFetch(v, level, first + ivec2(i, j));
                if (pool.x < 0) return -1.0;
                lit += zt <= VSM_POOL(pool) ? wx[i] * wy[j] : 0.0;
            }
    }
    return mix(1.0, lit / 9.0, fade);
}
#endif
