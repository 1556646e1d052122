// The virtual texture for blended terrain: the pages of mixed layers and decals the renderer bakes
// round the camera, read instead of mixing every layer. rvt[] holds the header (words 0-63: on,
// levels, payload texels, border, level-0 page size, window pages, atlas pages per row,
// 1 / atlas texels, debug view, frame, level bias, -, -, a pixel's size a metre away,
// orthographic, -, then each level's window origin x, z), the page tables (14 x 4096 entries,
// (fade << 16) | (physical page + 1)) and the request bits the pixels set.
// Only the terrain's pipelines (and the extras') write requests, on devices that can store from
// fragment shaders and where the virtual texture can run at all.
#if defined(KX_RVT_REQUEST) || defined(KX_EXTRAS)
#if !defined(KX_NO_FRAGMENT_STORES) && !defined(KX_LEAN) && !defined(KX_SINGLE_TARGET) && !defined(KX_FIXED_TEXTURES)
#define KX_RVT_WRITES 1
#endif
#endif
#ifdef KX_RVT_WRITES
layout(std430, set = VK_SET, binding = 31) coherent buffer VirtualTexture { uint rvt[]; };
#else
layout(std430, set = VK_SET, binding = 31) readonly buffer VirtualTexture { uint rvt[]; };
#endif

const int kRvtLevels = 14;
const uint kRvtTable = 64u, kRvtRequests = 64u + 14u * 4096u;
int gRvtLevel = -1;       // the level of the page RvtSample read
float gRvtFade = 0.0;     // and how far it had faded in

bool RvtOn() { return rvt[0] != 0u; }
float RvtPageSize(int level) { return uintBitsToFloat(rvt[4]) * exp2(float(level)); }
int RvtDebug() { return int(rvt[8]); }
ivec2 RvtOrigin(int level) { return ivec2(int(rvt[16 + 2 * level]), int(rvt[17 + 2 * level])); }

// The level whose texels are about a pixel's size at p: from the distance and the slant of the
// view to the ground, not from screen derivatives (constant per triangle, they flip levels at the
// triangle edges).
float RvtLod(vec3 p) {
    const bool ortho = rvt[14] != 0u;
    const float pixel = uintBitsToFloat(rvt[13]);
    const float minor = ortho ? pixel : pixel * length(p - EYE_POS);
    const float c = ortho ? frame.cameraForward.y : normalize(p - EYE_POS).y;
    const float texel0 = uintBitsToFloat(rvt[4]) / float(rvt[2]);
    const float footprint = max(minor, minor / max(abs(c), 0.05) * 0.25);
    return log2(max(footprint, 1e-9) / texel0) + uintBitsToFloat(rvt[10]);
}

// The slot of p's page in a level's table, or -1 outside the level's window.
int RvtSlot(vec2 xz, int level, out vec2 place) {
    const vec2 q = xz / RvtPageSize(level);
    const ivec2 page = ivec2(floor(q));
    place = q - vec2(page);
    const ivec2 d = page - RvtOrigin(level);
    if (any(lessThan(d, ivec2(0))) || any(greaterThanEqual(d, ivec2(64)))) return -1;
    return level * 4096 + (page.y & 63) * 64 + (page.x & 63);
}

// From `level` up, the first level whose window holds p's page and whose table has it: its entry
// (0: none), the level found and p's place in the page.
uint RvtFind(vec3 p, int level, out int found, out vec2 place) {
    found = -1;
    place = vec2(0.0);
    for (int l = max(level, 0); l < kRvtLevels; ++l) {
        const int slot = RvtSlot(p.xz, l, place);
        if (slot < 0) continue;
        const uint entry = rvt[kRvtTable + uint(slot)];
        if (entry != 0u) {
            found = l;
            return entry;
        }
    }
    return 0u;
}

// A page's texels at a place: albedo (squared back to linear; a: terrain there) and the
// normal-roughness texel. The gradients are the pixel's footprint in atlas texels, kept within
// the page's border.
void RvtRead(uint entry, vec2 place, float footprintTexels, out vec4 albedo, out vec4 normalRoughness) {
    const uint page = (entry & 0xFFFFu) - 1u, across = rvt[6];
    const float payload = float(rvt[2]), border = float(rvt[3]), inv = uintBitsToFloat(rvt[7]);
    const vec2 corner = vec2(float(page % across), float(page / across)) * (payload + 2.0 * border);
    const vec2 uv = (corner + border + place * payload) * inv;
    const vec2 g = vec2(min(footprintTexels, 1.5 * border) * inv);
    albedo = textureGrad(uTextures[9], uv, vec2(g.x, 0.0), vec2(0.0, g.y));
    albedo.rgb *= albedo.rgb;
    normalRoughness = textureGrad(uTextures[10], uv, vec2(g.x, 0.0), vec2(0.0, g.y));
}

// One pixel in 16 a frame, by turns, marks the finest page it wants.
void RvtRequest(vec3 p, float lod) {
#ifdef KX_RVT_WRITES
    const uvec2 px = uvec2(gl_FragCoord.xy);
    if ((px.x & 3u) + 4u * (px.y & 3u) != (rvt[9] & 15u)) return;
    vec2 place;
    for (int l = clamp(int(floor(lod)), 0, kRvtLevels - 1); l < kRvtLevels; ++l) {
        const int slot = RvtSlot(p.xz, l, place);
        if (slot < 0) continue;
        const uint word = kRvtRequests + uint(slot >> 5), bit = 1u << uint(slot & 31);
        if ((rvt[word] & bit) == 0u) atomicOr(rvt[word], bit);
        return;
    }
#endif
}

// The baked terrain at p: requests its page, reads the finest one there and blends towards its
// parent while it fades in or as the level nears the next. False where nothing is baked.
bool RvtSample(vec3 p, float lod, out vec4 albedo, out vec4 normalRoughness) {
    albedo = vec4(0.0);
    normalRoughness = vec4(0.0);
    gRvtLevel = -1;
    RvtRequest(p, lod);
    const int wanted = clamp(int(floor(lod)), 0, kRvtLevels - 1);
    int found;
    vec2 place;
    const uint entry = RvtFind(p, wanted, found, place);
    if (entry == 0u) return false;
    const float texelM = RvtPageSize(found) / float(rvt[2]);
    const float pixelM = exp2(lod - uintBitsToFloat(rvt[10])) * uintBitsToFloat(rvt[4]) / float(rvt[2]);
    RvtRead(entry, place, pixelM / texelM, albedo, normalRoughness);
    gRvtLevel = found;
    gRvtFade = float((entry >> 16) & 255u) / 255.0;
    const float coarser = found == wanted ? smoothstep(0.75, 1.0, fract(lod)) : 0.0;
    const float t = 1.0 - (1.0 - coarser) * gRvtFade;
    if (t > 0.002 && found + 1 < kRvtLevels) {
        int parentLevel;
        vec2 parentPlace;
        const uint parent = RvtFind(p, found + 1, parentLevel, parentPlace);
        if (parent != 0u) {
            vec4 a, nr;
            RvtRead(parent, parentPlace, pixelM / (RvtPageSize(parentLevel) / float(rvt[2])), a, nr);
            if (a.a > 0.5) {
                albedo = mix(albedo, a, t);
                normalRoughness = mix(normalRoughness, nr, t);
            }
        }
    }
    return albedo.a > 0.5;
}

// The stored normal (in the ground's frame: x along world x, z along world z) turned into the
// surface's frame round its geometric normal G.
vec3 RvtNormal(vec4 normalRoughness, vec3 G) {
    const vec2 n = normalRoughness.xy * 2.0 - 1.0;
    const float y = sqrt(max(1.0 - dot(n, n), 0.0025));
    vec3 T = vec3(1.0, 0.0, 0.0) - G * G.x;
    T = dot(T, T) > 1e-8 ? normalize(T) : vec3(1.0, 0.0, 0.0);
    const vec3 B = normalize(cross(T, G));
    return normalize(T * n.x + G * y + B * n.y);
}

// The debug views' colour of a level: white, green, blue, yellow, cyan, lilac by turns, blended
// by the fractional level (never red: red means no page).
vec3 RvtLevelTint(float level) {
    const vec3 tints[6] = vec3[6](vec3(1.0), vec3(0.2, 1.0, 0.2), vec3(0.25, 0.35, 1.0), vec3(1.0, 1.0, 0.2),
                                  vec3(0.2, 1.0, 1.0), vec3(0.75, 0.55, 1.0));
    const float l = max(level, 0.0);
    const int i = int(floor(l));
    return mix(tints[i % 6], tints[(i + 1) % 6], fract(l));
}
