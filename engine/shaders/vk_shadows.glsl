// The lit shader's shadow look-ups on Vulkan: the sun's cascades (soft with a sun of some size,
// a tent filter when lean, a 3 x 3 filter otherwise) and the lamps' tiles of the shadow atlas
// (area lamps soft by the lamp's size). The shadow matrices are OpenGL's: uv = (x/2 + 0.5,
// 0.5 - y/2), depth z/2 + 0.5. Needs vk_common.glsl and shadow_disc.glsl.

#if !defined(KX_LEAN) && !defined(KX_FIXED_TEXTURES)
// The sun's virtual shadow maps come first where their pages are drawn: the pool and the page
// table are bindless textures 7 and 8.
#define VSM_LIT 1
#define VSM_TABLE(p) texelFetch(uTextures[8], (p), 0).r
#define VSM_POOL(p) texelFetch(uTextures[7], (p), 0).r
#define VSM_GATHER(p) textureGather(uTextures[7], (vec2(p) + 1.0) / vec2(textureSize(uTextures[7], 0)), 0)
#define VSM_EYE frame.cameraPos.xyz
#include "vsm.glsl"
#endif

// One filtered comparison of cascade c at uv against depth ref.
float CascadeTap(vec2 uv, int c, float ref) { return texture(uShadow, vec4(uv, float(c), ref)); }

// Four comparisons of cascade c against depth ref, texels corner - 1 and corner along each axis
// (corner in texels), weighted by the tent's weights of those texels: lo and hi along x, along y.
float TentGather(vec2 corner, float size, int c, float ref, vec2 lo, vec2 hi) {
    // A gather's components: x (lo, hi), y (hi, hi), z (hi, lo), w (lo, lo) as (along x, along y).
    const vec4 lit = textureGather(uShadow, vec3(corner / size, float(c)), ref);
    return dot(lit, vec4(lo.x * hi.y, hi.x * hi.y, hi.x * lo.y, lo.x * lo.y));
}

// The lean tent over the texels round uv: 6 x 6 texels weighted to a 5 x 5 tent in cascade 0,
// 4 x 4 to a 3 x 3 one beyond. The weights along an axis are what the tent's bilinear taps give
// each texel (s: where uv lies between texel centres), so gathered comparisons sum to the same
// filter with no bilinear weights worked out in the sampler.
float CascadeTent(vec2 uv, int c, float ref) {
    const float size = float(textureSize(uShadow, 0).x);
    const vec2 base = floor(uv * size + 0.5);
    const vec2 s = uv * size + 0.5 - base;
    if (c == 0) {
        // Texels base - 3 .. base + 2: 1 - s, 3 - 2s, 4 - s, 3 + s, 1 + 2s, s (a sum of 12).
        return (TentGather(base - 2.0, size, c, ref, vec2(1.0) - s, 3.0 - 2.0 * s) +
                TentGather(vec2(base.x, base.y - 2.0), size, c, ref, vec2(4.0, 1.0) - s * vec2(1.0, 1.0),
                           vec2(3.0 + s.x, 3.0 - 2.0 * s.y)) +
                TentGather(vec2(base.x + 2.0, base.y - 2.0), size, c, ref, vec2(1.0 + 2.0 * s.x, 1.0 - s.y),
                           vec2(s.x, 3.0 - 2.0 * s.y)) +
                TentGather(vec2(base.x - 2.0, base.y), size, c, ref, vec2(1.0 - s.x, 4.0 - s.y),
                           vec2(3.0 - 2.0 * s.x, 3.0 + s.y)) +
                TentGather(base, size, c, ref, vec2(4.0) - s, vec2(3.0) + s) +
                TentGather(vec2(base.x + 2.0, base.y), size, c, ref, vec2(1.0 + 2.0 * s.x, 4.0 - s.y),
                           vec2(s.x, 3.0 + s.y)) +
                TentGather(vec2(base.x - 2.0, base.y + 2.0), size, c, ref, vec2(1.0 - s.x, 1.0 + 2.0 * s.y),
                           vec2(3.0 - 2.0 * s.x, s.y)) +
                TentGather(vec2(base.x, base.y + 2.0), size, c, ref, vec2(4.0 - s.x, 1.0 + 2.0 * s.y),
                           vec2(3.0 + s.x, s.y)) +
                TentGather(base + 2.0, size, c, ref, vec2(1.0) + 2.0 * s, s)) /
               144.0;
    }
    // Texels base - 2 .. base + 1: 1 - s, 2 - s, 1 + s, s (a sum of 4).
    return (TentGather(base - 1.0, size, c, ref, vec2(1.0) - s, vec2(2.0) - s) +
            TentGather(vec2(base.x + 1.0, base.y - 1.0), size, c, ref, vec2(1.0 + s.x, 1.0 - s.y), vec2(s.x, 2.0 - s.y)) +
            TentGather(vec2(base.x - 1.0, base.y + 1.0), size, c, ref, vec2(1.0 - s.x, 1.0 + s.y), vec2(2.0 - s.x, s.y)) +
            TentGather(base + 1.0, size, c, ref, vec2(1.0) + s, s)) /
           16.0;
}

// Point p in cascade c: xy its uv, z its depth.
vec3 InCascade(vec3 p, int c) {
    const vec4 clip = frame.cascades[c] * vec4(p, 1.0);
    const vec3 n = clip.xyz / clip.w;
    return vec3(n.x * 0.5 + 0.5, 0.5 - n.y * 0.5, n.z * 0.5 + 0.5);
}

// A sun the size of params4.w (tan of its half angle): blockers searched, penumbra by their
// distance, with the receiver plane's slope for the depth bias.
float SoftSunShadow(vec3 p, vec3 G, float NdotL, int c, vec3 dpdx, vec3 dpdy) {
    const float span = frame.cascadeSpan[c], texel = frame.params2.y, tanHalf = frame.params4.w;
    const vec3 q = InCascade(p + G * span * texel * (1.5 + 2.5 * (1.0 - NdotL)), c);
    if (q.z > 1.0) return 1.0;
    const float search = clamp(tanHalf * 12.0 / span, texel, 0.03);
    vec3 dx = (frame.cascades[c] * vec4(dpdx, 0.0)).xyz * 0.5, dy = (frame.cascades[c] * vec4(dpdy, 0.0)).xyz * 0.5;
    dx.y = -dx.y;
    dy.y = -dy.y;
    const float det = dx.x * dy.y - dy.x * dx.y;
    const vec2 slope = clamp(abs(det) > 1e-14 ? vec2(dx.z * dy.y - dy.z * dx.y, dx.x * dy.z - dy.x * dx.z) / det
                                              : vec2(0.0),
                             -0.5, 0.5);
    const mat2 turn = DiscTurn(gl_FragCoord.xy);
    float blockers = 0.0, sum = 0.0;
    for (int i = 0; i < 16; ++i) {
        const vec2 uv = clamp(q.xy + turn * kPoisson[i] * search, texel, 1.0 - texel);
        const float d = texture(uShadowDepth, vec3(uv, float(c))).r;
        if (d < q.z + dot(slope, uv - q.xy) - 0.0002) {
            blockers += 1.0;
            sum += d;
        }
    }
    if (blockers == 0.0) return 1.0;
    const float dist = (q.z - sum / blockers) * span;
    const float penumbra = clamp(dist * 2.0 * tanHalf / span, 1.5 * texel, search);
    float lit = 0.0;
    for (int i = 0; i < 16; ++i) {
        const vec2 uv = clamp(q.xy + turn * kPoisson[i] * penumbra, texel, 1.0 - texel);
        lit += CascadeTap(uv, c, q.z + dot(slope, uv - q.xy) - 0.0002);
    }
    return lit / 16.0;
}

float SharpSunShadow(vec3 p, vec3 G, float NdotL, int c) {
    const float texel = frame.params2.y;
    const float offset = texel * (frame.cascadeFar[c] * 0.6 + 2.0);
    const vec3 q = InCascade(p + G * offset * (1.0 + 2.0 * (1.0 - NdotL)), c);
    const float ref = q.z - 0.0005;
    if (ref >= 1.0) return 1.0;
#ifdef KX_LEAN
    return CascadeTent(q.xy, c, ref);
#else
    float lit = 0.0;
    for (int y = -1; y <= 1; ++y)
        for (int x = -1; x <= 1; ++x) lit += CascadeTap(q.xy + vec2(x, y) * texel, c, ref);
    return lit / 9.0;
#endif
}

// Whether this pixel's surface is drawn by the depth pre-pass (an opaque material that takes
// ambient occlusion, neither a mirror nor glass): only those read the traced shadow masks,
// which hold the pre-pass's nearest surface.
bool gPrepassPixel = false;

// The small shadows the maps are too coarse for: 8 steps over 0.3 m from p (lifted 0.02 m along
// the geometric normal G) towards the sun, each projected with the jittered matrix the pre-pass
// drew with and set against the pre-pass depth copy (bindless 4) there, unprojected through the
// same matrix. A step lying behind the surface drawn there by more than 0.02 m + 0.2 % of its
// view depth, and by less than 0.15 m (a thin occluder, not the far side of the world), shadows.
// Two views in one pass keep their depths side by side in the copy, each eye marching in its own
// half through its own jittered matrices.
float ContactShadow(vec3 p, vec3 G) {
#ifdef KX_MULTIVIEW
    const mat4 project = VIEW_PROJ, unproject = INV_VIEW_PROJ_J;
    const vec2 scale = vec2(0.5, 1.0), side = vec2(float(gl_ViewIndex) * 0.5, 0.0);
#else
    const mat4 project = frame.viewProj, unproject = frame.invViewProjJ;
    const vec2 scale = vec2(1.0), side = vec2(0.0);
#endif
    const vec3 eye = EYE_POS;
    const float jitter = fract(52.9829189 * fract(dot(gl_FragCoord.xy + 37.0, vec2(0.06711056, 0.00583715))));
    const vec3 start = p + G * 0.02;
    const vec3 L = -frame.sunDir.xyz;
    for (int i = 0; i < 8; ++i) {
        const vec3 q = start + L * ((float(i) + jitter) / 8.0 * 0.3);
        const vec4 c = project * vec4(q, 1.0);
        if (c.w <= 0.0) return 1.0;
        const vec2 ndc = c.xy / c.w;
        const vec2 uv = ndc * 0.5 + 0.5;
        if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0)))) return 1.0;
        const float d = textureLod(uTextures[4], side + uv * scale, 0.0).r;
        const vec4 w = unproject * vec4(ndc, d, 1.0);
        const float scene = dot(w.xyz / w.w - eye, frame.cameraForward.xyz);
        const float qd = dot(q - eye, frame.cameraForward.xyz);
        const float behind = qd - scene;
        if (behind > 0.02 + 0.002 * qd && behind < 0.15) return 0.0;
    }
    return 1.0;
}

float MappedSunShadow(vec3 p, vec3 G, float depth, vec3 dpdx, vec3 dpdy);

// How much of the sun reaches p (geometric normal G, view depth `depth`): the traced mask where
// it runs, else the maps' shadow times the contact shadow on the pre-pass's surfaces.
float SunShadow(vec3 p, vec3 G, float depth, vec3 dpdx, vec3 dpdy) {
#ifdef KX_OFF_SHADOW
    return 1.0;
#endif
    float shadow = 1.0;
    if (frame.sunColor.w > 0.5) {
        if (frame.rt.x > 0.5 && gPrepassPixel) return texelFetch(uTextures[5], ivec2(gl_FragCoord.xy), 0).r;
        shadow = MappedSunShadow(p, G, depth, dpdx, dpdy);
    }
    return frame.cameraForward.w > 0.5 && gPrepassPixel && shadow > 0.0 ? shadow * ContactShadow(p, G) : shadow;
}

// The sun's shadow from the cascades (or the virtual maps).
float MappedSunShadow(vec3 p, vec3 G, float depth, vec3 dpdx, vec3 dpdy) {
    const vec4 far = frame.cascadeFar;
    if (depth > far.w) return 1.0;
    const int c = depth <= far.x ? 0 : depth <= far.y ? 1 : depth <= far.z ? 2 : 3;
    const float NdotL = max(dot(G, -frame.sunDir.xyz), 0.0);
#ifdef VSM_LIT
    const float virtualShadow = VsmShadow(p, G, NdotL, frame.params4.w);
    if (virtualShadow >= 0.0) return virtualShadow;
#endif
    float shadow;
#ifndef KX_LEAN
    if (frame.params4.w > 1e-4)
        shadow = SoftSunShadow(p, G, NdotL, c, dpdx, dpdy);
    else
#endif
        shadow = SharpSunShadow(p, G, NdotL, c);
    return mix(1.0, shadow, clamp((far.w - depth) / (0.1 * far.w), 0.0, 1.0));
}

// An area lamp's soft shadow in its tile (origin, one texel `inner`) at uv against depth ref.
float AreaShadow(Light lamp, vec3 q, vec2 uv, float ref, vec2 origin, float inner) {
    const float tile = 0.125;
#ifdef KX_LEAN
    return texture(uLampShadow, vec3(origin + clamp(uv, inner, 1.0 - inner) * tile, ref));
#else
    const float size = 2.0 * max(lamp.params.x, lamp.params.y);
    const vec3 a = abs(q - lamp.posRange.xyz);
    const float zR = max(a.x, max(a.y, a.z));
    const float search = clamp(size / (4.0 * zR), inner, 0.1);
    const float near = 0.05, far = lamp.posRange.w;
    const mat2 turn = DiscTurn(gl_FragCoord.xy);
    float blockers = 0.0, sum = 0.0;
    for (int i = 0; i < 16; ++i) {
        const vec2 at = clamp(uv + turn * kPoisson[i] * search, inner, 1.0 - inner);
        const float d = texture(uLampDepth, origin + at * tile).r;
        if (d < ref) {
            blockers += 1.0;
            sum += 2.0 * near * far / (far + near - (2.0 * d - 1.0) * (far - near));
        }
    }
    if (blockers == 0.0) return 1.0;
    const float zB = sum / blockers;
    const float penumbra = clamp(size * max(zR - zB, 0.0) / max(zB, 0.001) / (4.0 * zR), inner, 0.1);
    float lit = 0.0;
    for (int i = 0; i < 16; ++i)
        lit += texture(uLampShadow, vec3(origin + clamp(uv + turn * kPoisson[i] * penumbra, inner, 1.0 - inner) * tile, ref));
    return lit / 16.0;
#endif
}

// A traced slot's value at this pixel: the mask's four render-sized blocks (render width rt.z)
// lie side by side, two by two or stacked, as many across as the mask's width holds.
float TracedLampShadow(int slot) {
    const ivec2 mask = textureSize(uTextures[6], 0);
    const int width = max(int(frame.rt.z), 1), columns = max(mask.x / width, 1);
    const ivec2 block = ivec2(width, mask.y / (4 / columns));
    const ivec2 at = ivec2(gl_FragCoord.xy) + ivec2((slot / 4) % columns, (slot / 4) / columns) * block;
    return texelFetch(uTextures[6], at, 0)[slot % 4];
}

// How much of a lamp reaches p (geometric normal G, towards the lamp L, `dist` away). params.z
// holds the lamp's first tile (-1: none), with a ray-traced slot in its thousands.
float LampShadow(Light lamp, vec3 p, vec3 G, vec3 L, float dist) {
    int tile = int(lamp.params.z + 0.5);
    if (lamp.params.z < 0.0) tile -= 1;
    if (tile >= 1023) {
        const int slot = (tile + 1) / 1024 - 1;
        tile -= 1024 * (slot + 1);
        if (frame.rt.y > 0.5 && gPrepassPixel) return TracedLampShadow(slot);
    }
    if (tile < 0) return 1.0;
    const vec3 q = p + G * (0.01 + 0.006 * dist) * (1.0 + 2.0 * (1.0 - max(dot(G, L), 0.0)));
    const int type = int(lamp.params.w + 0.5);
    if (type != 1) {
        const vec3 d = q - lamp.posRange.xyz, a = abs(d);
        tile += a.x >= a.y && a.x >= a.z ? (d.x >= 0.0 ? 0 : 1) : a.y >= a.z ? (d.y >= 0.0 ? 2 : 3) : (d.z >= 0.0 ? 4 : 5);
    }
    const vec4 clip = lampMatrices[tile] * vec4(q, 1.0);
    if (clip.w <= 0.0) return 1.0;
    const vec3 n = clip.xyz / clip.w;
    const vec2 uv = vec2(n.x * 0.5 + 0.5, 0.5 - n.y * 0.5);
    const float ref = n.z * 0.5 + 0.5 - 0.00005;
    if (ref > 1.0 || any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0)))) return 1.0;
    const vec2 origin = vec2(float(tile % 8), float(tile / 8)) * 0.125;
    const float inner = 8.0 / float(textureSize(uLampDepth, 0).x);
    if (type == 2) return AreaShadow(lamp, q, uv, ref, origin, inner);
#ifdef KX_LEAN
    return texture(uLampShadow, vec3(origin + clamp(uv, inner, 1.0 - inner) * 0.125, ref));
#else
    float lit = 0.0;
    for (int y = -1; y <= 1; ++y)
        for (int x = -1; x <= 1; ++x)
            lit += texture(uLampShadow, vec3(origin + clamp(uv + vec2(x, y) * inner, inner, 1.0 - inner) * 0.125, ref));
    return lit / 9.0;
#endif
}
