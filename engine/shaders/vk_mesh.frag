#version 460
// Lit surfaces on Vulkan: metallic-roughness lighting by the sun and the sky's light, with the
// material's base colour, emission and the lighting maths the OpenGL renderer uses.
#extension GL_EXT_demote_to_helper_invocation : require
#extension GL_EXT_control_flow_attributes : require
#include "vk_common.glsl"
#ifdef KX_FRAGMENT_VOTES
#extension GL_KHR_shader_subgroup_vote : require
#endif
#ifdef KX_FRAGMENT_BALLOTS
#extension GL_KHR_shader_subgroup_ballot : require
#endif
#include "ddgi.glsl"
#include "probes.glsl"
#include "clouds.glsl"
#include "ocean.glsl"
#include "river.glsl"
#include "weather.glsl"
#include "ground.glsl"
#include "splat.glsl"
#include "decals.glsl"
#include "cookie.glsl"
#include "rvt.glsl"
#include "graph_lib.glsl"
const float PI = 3.14159265358979;
#include "brdf.glsl"
#include "material_extras.glsl"
#include "shadow_disc.glsl"
#include "vk_shadows.glsl"
#include "vk_lit_inputs.glsl"
#ifdef KX_SPRITE_BATCH
layout(location = 5) flat in uint vObject;
#endif
#ifdef KX_LEAN
layout(location = 8) in vec3 vProbeLight;  // the light probes' light, taken at the vertices
#endif
#ifdef KX_VERTEX_LAMPS
layout(location = 9) in vec3 vLampLight;   // the draw's lamps, lit at the vertices
#endif
#ifdef KX_GRAPH
layout(location = 10) in vec3 vLocal;      // the object-space position a material graph reads
#endif
layout(location = 0) out vec4 oColor;
#ifndef KX_SINGLE_TARGET
layout(location = 1) out vec4 oNormalMotion;
layout(location = 2) out vec4 oSpecular;
layout(location = 3) out vec4 oReflection;
#endif

// Where this pixel's ambient occlusion lies: two views keep theirs side by side.
vec2 ScreenOcclusionUv() {
    const vec2 uv = gl_FragCoord.xy / frame.params3.yz;
#ifdef KX_MULTIVIEW
    return vec2((uv.x + float(gl_ViewIndex)) * 0.5, uv.y);
#else
    return uv;
#endif
}

// The sky's irradiance / pi towards n from the frame's nine SH coefficients.
vec3 SkyIrradiance(vec3 d) { return SHEval(d); }

#ifdef KX_EXTRAS
// This pixel's extras, its height image and the sun's and lamps' specular light kept apart for
// the skin pass.
Extras gExtras;
int gHeightSlot = -1;
vec3 gSkinHighlights = vec3(0.0);
vec3 gLampSpecular = vec3(0.0);   // the specular part of the last lobe LobeTowards gave
vec3 ExtEnvironment(vec3 dir, float roughness) {
    return textureLod(uEnv, DirToUV(dir), roughness * frame.params.w * 0.85).rgb * frame.params.x;
}
float ExtHeight(vec2 uv) {
    return gHeightSlot < 0 ? 1.0 : textureLod(uTextures[TEXTURE_SLOT(gHeightSlot)], uv, 0.0).r;
}
bool LampFaces(vec3 N, vec3 L) { return dot(N, L) > 0.0 || gExtras.backLight; }
#else
bool LampFaces(vec3 N, vec3 L) { return dot(N, L) > 0.0; }
#endif
#ifdef KX_GRAPH
KX_GRAPH_FUNCTION
#endif

// A point lamp's or spot's light reaching p (before N.L): the range window over the squared
// distance and a spot's cone; L and dist lead towards the lamp. 0 beyond the range.
float LampAttenuation(Light lamp, vec3 p, out vec3 L, out float dist) {
    const vec3 toLamp = lamp.posRange.xyz - p;
    const float d2 = max(dot(toLamp, toLamp), 1e-4);
    dist = sqrt(d2);
    L = toLamp / dist;
    if (dist > lamp.posRange.w) return 0.0;
    const float rr = dist / lamp.posRange.w;
    float att = clamp(1.0 - rr * rr * rr * rr, 0.0, 1.0) / d2;
    if (int(lamp.params.w + 0.5) == 1) att *= smoothstep(lamp.params.x, lamp.params.y, dot(-L, lamp.dir.xyz));
    return att;
}

// The surface's part of the lamps' lobe that stays the same from lamp to lamp, worked out once a
// pixel: the lamp loop then does only the lamp's own half, with the maths of BRDF() (LeanLobe() on
// the lean tier) in the same order.
struct Lobe {
    vec3 N, V, f0, albedo, diffuse;   // diffuse: the lean lobe's
    float NdotV, a2, k, viewG, keep;  // keep: 1 - metallic
    float roughness;
};

Lobe SurfaceLobe(vec3 N, vec3 V, vec3 albedo, float metallic, float roughness) {
    Lobe s;
    s.N = N;
    s.V = V;
    s.f0 = mix(vec3(0.04), albedo, metallic);
    s.NdotV = max(dot(N, V), 1e-4);
    const float a = roughness * roughness;
    s.a2 = a * a;
    s.k = a * 0.5;
    s.viewG = G1(s.NdotV, s.k);
    s.albedo = albedo;
    s.keep = 1.0 - metallic;
    s.diffuse = (1.0 - s.f0) * s.keep * albedo / PI;
    s.roughness = roughness;
    return s;
}

// BRDF(N, V, L, ...), or LeanLobe(N, V, L, ...) on the lean tier, for the surface s.
vec3 LobeTowards(Lobe s, vec3 L) {
#ifdef KX_EXTRAS
    return ExtLight(gExtras, s.N, s.V, L, s.albedo, 1.0 - s.keep, s.roughness, gLampSpecular);
#endif
    const vec3 H = normalize(s.V + L);
    const float NdotL = max(dot(s.N, L), 0.0);
    const float NdotH = max(dot(s.N, H), 0.0);
    const float d = NdotH * NdotH * (s.a2 - 1.0) + 1.0;
    const float D = s.a2 / (PI * d * d);
#ifdef KX_LEAN
    return (s.diffuse + D * 0.25 * s.f0) * NdotL;
#else
    const vec3 F = F_Schlick(s.f0, max(dot(s.V, H), 0.0));
    const float Vis = s.viewG * G1(NdotL, s.k) / max(4.0 * s.NdotV * NdotL, 1e-4);
    const vec3 diff = (1.0 - F) * s.keep * s.albedo / PI;
    return (diff + D * Vis * F) * NdotL;
#endif
}

// A lamp's light through the lobe; with extras its specular part also goes to the skin pass's sum.
vec3 LampLobe(Lobe s, vec3 L, vec3 radiance) {
    const vec3 lit = LobeTowards(s, L) * radiance;
#ifdef KX_EXTRAS
    gSkinHighlights += gLampSpecular * radiance;
#endif
    return lit;
}

// What a plain lamp (a point lamp or spot without an area, a cookie or a shadow tile) adds.
vec3 PlainLamp(Light lamp, Lobe surface, vec3 N) {
    vec3 L;
    float dist;
    const float att = LampAttenuation(lamp, vWorld, L, dist);
    if (att <= 0.0 || !LampFaces(N, L)) return vec3(0.0);
    return LampLobe(surface, L, lamp.color.rgb * att);
}

// Whether a lamp takes the common body, from its params and dir.w alone; by index, so the loops
// that sort the lamps load no whole records (a software rasterizer loads a record pixel by pixel).
bool LampIsPlain(vec4 params, float cookie) { return int(params.w + 0.5) != 2 && cookie <= 0.5 && params.z < 0.0; }
bool LampIsPlain(uint i) { return LampIsPlain(lights[i].params, lights[i].dir.w); }

// Lamp n's record where every pixel of the subgroup reads the same n: one pixel reads it and hands it
// to the others. A software rasterizer reads a record at an index a loop computes pixel by pixel,
// even when all the pixels' indices are the same.
Light LampOfAll(uint n) {
#ifdef KX_FRAGMENT_BALLOTS
    Light lamp;
    if (subgroupElect()) lamp = lights[n];
    lamp.posRange = subgroupBroadcastFirst(lamp.posRange);
    lamp.color = subgroupBroadcastFirst(lamp.color);
    lamp.dir = subgroupBroadcastFirst(lamp.dir);
    lamp.params = subgroupBroadcastFirst(lamp.params);
    lamp.axis = subgroupBroadcastFirst(lamp.axis);
    return lamp;
#else
    return lights[n];
#endif
}

// The frame's lamp flags in clouds5.w: 1 every lamp is plain, 2 every pixel walks every lamp.
bool EveryLampPlain() { return (uint(frame.clouds5.w + 0.5) & 1u) != 0u; }
bool WholeLampWalk() { return (uint(frame.clouds5.w + 0.5) & 2u) != 0u; }

// What an area lamp adds; its axis is read only here.
vec3 AreaLampLight(Light lamp, uint index, vec3 N, vec3 G, vec3 V, vec3 albedo, float metallic, float roughness) {
    const vec4 axis = lights[index].axis;
    const vec3 lit = AreaLamp(lamp.posRange.xyz, lamp.dir.xyz, axis.xyz, lamp.params.xy, axis.w > 0.5,
                              lamp.posRange.w, vWorld, N, V, albedo, metallic, roughness);
    if (lit == vec3(0.0)) return vec3(0.0);
    const vec3 toArea = lamp.posRange.xyz - vWorld;
    return lit * lamp.color.rgb * LampShadow(lamp, vWorld, G, normalize(toArea), length(toArea));
}

// What a point lamp or spot adds by the long body: range, attenuation and cone, its cookie, its
// shadow when it has a tile.
vec3 LampLight(Light lamp, uint index, Lobe surface, vec3 N, vec3 G, float footprint) {
    vec3 L;
    float dist;
    float att = LampAttenuation(lamp, vWorld, L, dist);
#ifndef KX_FIXED_TEXTURES
    // A spot's cookie: dir.w holds its texture slot + 1.
    if (lamp.dir.w > 0.5 && att > 0.0) {
        const int slot = int(lamp.dir.w) - 1;
        const vec3 c = CookieCoords(vWorld, lamp.posRange.xyz, lamp.dir.xyz, lights[index].axis.xyz, lamp.params.x,
                                    footprint, float(textureSize(uTextures[TEXTURE_SLOT(slot)], 0).x));
        att *= CookieLight(textureLod(uTextures[TEXTURE_SLOT(slot)], c.xy, c.z).rgb, lamp.color.w);
    }
#endif
    if (att <= 0.0 || !LampFaces(N, L)) return vec3(0.0);
    return LampLobe(surface, L, lamp.color.rgb * att * LampShadow(lamp, vWorld, dot(G, L) < 0.0 ? -G : G, L, dist));
}

// What an area lamp, a spot with a cookie or a lamp with a shadow tile adds, for the walk where
// pixels' lists differ (a lamp's kind then differs among them too): AreaLampLight or LampLight
// with one shadow look-up for both kinds, as lavapipe compiles each call's copy.
vec3 LongLamp(Light lamp, uint index, Lobe surface, vec3 N, vec3 G, vec3 V, vec3 albedo, float metallic,
              float roughness, float footprint) {
    const bool area = int(lamp.params.w + 0.5) == 2;
    vec3 lit, L, shadowNormal;
    float dist;
    if (area) {
        const vec4 axis = lights[index].axis;
        lit = AreaLamp(lamp.posRange.xyz, lamp.dir.xyz, axis.xyz, lamp.params.xy, axis.w > 0.5, lamp.posRange.w,
                       vWorld, N, V, albedo, metallic, roughness);
        if (lit == vec3(0.0)) return vec3(0.0);
        lit *= lamp.color.rgb;
        const vec3 toArea = lamp.posRange.xyz - vWorld;
        L = normalize(toArea);
        dist = length(toArea);
        shadowNormal = G;
    } else {
        float att = LampAttenuation(lamp, vWorld, L, dist);
#ifndef KX_FIXED_TEXTURES
        if (lamp.dir.w > 0.5 && att > 0.0) {
            const int slot = int(lamp.dir.w) - 1;
            const vec3 c = CookieCoords(vWorld, lamp.posRange.xyz, lamp.dir.xyz, lights[index].axis.xyz, lamp.params.x,
                                        footprint, float(textureSize(uTextures[TEXTURE_SLOT(slot)], 0).x));
            att *= CookieLight(textureLod(uTextures[TEXTURE_SLOT(slot)], c.xy, c.z).rgb, lamp.color.w);
        }
#endif
        if (att <= 0.0 || !LampFaces(N, L)) return vec3(0.0);
        lit = lamp.color.rgb * att;
        shadowNormal = dot(G, L) < 0.0 ? -G : G;
    }
    const float shadow = LampShadow(lamp, vWorld, shadowNormal, L, dist);
    if (area) return lit * shadow;
    return LampLobe(surface, L, lit * shadow);
}

// Every lamp in order, for pixels that walk them all: point lamps and spots in one loop, each by
// the body it takes, area lamps in a second one only when the first met one. With the same index
// for every pixel, a lamp's body is picked alike for all of them, so the long one costs only the
// lamps that take it (Lamps' split pays off where pixels' lists differ).
vec3 EveryLamp(uint total, Lobe surface, vec3 N, vec3 G, vec3 V, vec3 albedo, float metallic, float roughness,
               float footprint) {
    vec3 color = vec3(0.0);
    bool area = false;
    for (uint n = 0u; n < total; ++n) {
        const Light lamp = LampOfAll(n);
        if (int(lamp.params.w + 0.5) == 2) {
            area = true;
            continue;
        }
        if (LampIsPlain(lamp.params, lamp.dir.w))
            color += PlainLamp(lamp, surface, N);
        else
            color += LampLight(lamp, n, surface, N, G, footprint);
    }
    for (uint n = 0u; area && n < total; ++n) {
        const Light lamp = LampOfAll(n);
        if (int(lamp.params.w + 0.5) == 2) color += AreaLampLight(lamp, n, N, G, V, albedo, metallic, roughness);
    }
    return color;
}

// The lamps of a cluster's list (listed) or lamps 0 .. listCount - 1, where pixels' lists may
// differ: point lamps and plain spots without a shadow tile (params.z < 0) in the common loop;
// area lamps, spots with a cookie and lamps with a tile in a second one, run only when the first
// met one, so their long bodies and the shadow look-ups stay out of the common one.
vec3 Lamps(uint listBase, uint listCount, bool listed, Lobe surface, vec3 N, vec3 G, vec3 V, vec3 albedo,
           float metallic, float roughness, float footprint) {
    vec3 color = vec3(0.0);
    // A frame whose lamps are all plain takes the common body alone, without the tests
    // that pick the long ones: a software rasterizer runs them for every lamp-pixel. The same
    // lamps in the same order give the same sum.
    if (EveryLampPlain()) {
        for (uint n = 0u; n < listCount; ++n)
            color += PlainLamp(lights[listed ? lampLists[listBase + n] : n], surface, N);
        return color;
    }
    bool special = false;
    for (uint n = 0u; n < listCount; ++n) {
        const uint index = listed ? lampLists[listBase + n] : n;
        if (!LampIsPlain(index)) {
            special = true;
            continue;
        }
        color += PlainLamp(lights[index], surface, N);
    }
    for (uint n = 0u; special && n < listCount; ++n) {
        const uint index = listed ? lampLists[listBase + n] : n;
        if (LampIsPlain(index)) continue;
        const Light lamp = lights[index];   // its axis is read only where used, for the same reason
        color += LongLamp(lamp, index, surface, N, G, V, albedo, metallic, roughness, footprint);
    }
    return color;
}

// This frame's uv minus last frame's, for the temporal passes; curClip: the pixel's unjittered clip
// position this frame.
vec2 Motion(vec4 curClip) {
    if (curClip.w <= 1e-5 || vPrevClip.w <= 1e-5) return vec2(0.0);
    return (curClip.xy / curClip.w - vPrevClip.xy / vPrevClip.w) * 0.5;
}

// The GI probes' light towards N, and with glossy GI (where that light covers the pixel) their
// light from the reflected direction R into gDdgiGlossy. One lookup in a loop the driver keeps
// rolled: each inlined lookup is eight corners of three reads, and lavapipe compiles each copy.
vec4 gDdgiGlossy = vec4(0.0);
vec4 DdgiLight(vec3 N, vec3 V, vec3 R) {
    vec4 diffuse = vec4(0.0);
    KX_ROLLED for (int pass = 0; pass < 2; ++pass) {
        const vec4 got = DdgiIrradianceDir(vWorld, N, V, pass == 0 ? N : R);
        if (pass == 1) {
            gDdgiGlossy = got;
            break;
        }
        diffuse = got;
        if (!(diffuse.a > 0.0 && frame.rt.w > 0.5)) break;
    }
    return diffuse;
}

// The baked light that replaces the sky's: a streamed cell's lightmap (second UV x of 2 or more:
// 2 x (the cell's place in the table + (1, 0)) + the UV in its lightmap), the level's lightmap
// (negative x: not lightmapped), else the GI probes' light faded to the light probes' (or the
// sky's) where they cover less. The sky's reflection then fades towards the room's light (the light
// probes' from the reflected direction, else the baked light; with glossy GI moved towards the GI
// probes' light from there on rough surfaces) where the baked light is darker than the sky's,
// except on smooth surfaces, as on OpenGL. G: the geometric normal the probe point moves along.
void BakedAmbient(vec3 N, vec3 G, vec3 V, vec3 R, float roughness, vec3 envBRDF, inout vec3 irradiance,
                  inout vec3 specular) {
    bool lightmapped = false;
    vec3 lightmap = vec3(0.0);
    if (vUV1.x >= 2.0) {
        const ivec2 at = ivec2(floor(vUV1 / 2.0));
        const float layer = HAS_CELL_LIGHTMAPS ? CellSlots(at - ivec2(1, 0) + ivec2(frame.cellGrid.xy)).x : -1.0;
        if (layer >= 0.0) {
            lightmap = texture(uCellLightmaps, vec3(vUV1 - 2.0 * vec2(at), layer)).rgb;
            lightmapped = true;
        }
    } else if (frame.params4.x > 0.5 && vUV1.x >= 0.0) {
        lightmap = texture(uLightmap, vUV1).rgb;
        lightmapped = true;
    }
    const bool probes = ProbesOn();
    const vec4 gi = !lightmapped ? DdgiLight(N, V, R) : vec4(0.0);
    if (!lightmapped && !probes && gi.a <= 0.0) return;
#ifdef KX_LEAN
    const vec3 probeLight = probes ? vProbeLight : irradiance;
    const vec3 baked = lightmapped ? lightmap : (gi.a > 0.999 ? gi.rgb : mix(probeLight, gi.rgb, gi.a));
    vec3 room = baked;
#else
    const vec3 probeLight = probes ? ProbeIrradiance(vWorld + G * 0.1, N) : irradiance;
    const vec3 baked = lightmapped ? lightmap : (gi.a > 0.999 ? gi.rgb : mix(probeLight, gi.rgb, gi.a));
    vec3 room = probes ? ProbeIrradiance(vWorld + G * 0.1, R) : baked;
#endif
    if (gDdgiGlossy.a > 0.0) room = mix(room, gDdgiGlossy.rgb, roughness * roughness);
    const vec3 luma = vec3(0.2126, 0.7152, 0.0722);
    const float open = clamp(dot(baked, luma) / max(dot(irradiance, luma), 1e-4), 0.0, 1.0);
    specular = mix(room * envBRDF, specular, open * (1.0 - smoothstep(0.05, 0.3, roughness)));
    irradiance = baked;
}

vec4 Sample(int slot, vec2 uv) { return slot < 0 ? vec4(1.0) : texture(uTextures[TEXTURE_SLOT(slot)], uv); }

// A crossfade's dither: the push block's view word holds its amount in 1/16383 (bits 16-29) and
// whether this draw keeps the other pixels (bit 30); sprite batches never fade.
bool FadedOut() {
    if ((push.view & 0x80000000u) != 0u || (push.view & 0x7FFF0000u) == 0u) return false;
    const float n = fract(52.9829189 * fract(dot(gl_FragCoord.xy, vec2(0.06711056, 0.00583715))));
    const float f = float((push.view >> 16) & 0x3FFFu) / 16383.0;
    return (push.view & 0x40000000u) != 0u ? n < 1.0 - f : n >= f;
}

// The deformable ground's hollow under the pixel: its depth where the view meets its floor.
float gGroundDepth = 0.0;

// Blended terrain read through the virtual texture: how much of the page counts (0 where none
// was found or the ground is too steep for the pages laid flat), its albedo and normal-roughness.
float gRvtWeight = 0.0;
vec4 gRvtAlbedo = vec4(0.0), gRvtNormalRough = vec4(0.0);

// The splat layers, from the virtual texture's page where one was read (its albedo x the base
// colour, its normal and the baked decals' roughness, by the page's weight), else mixed here.
void TerrainSurface(SplatData s, vec3 G, bool lean, inout vec3 color, inout vec3 N, inout float roughness) {
    vec3 mixedColor = color, mixedN = N;
    float mixedRough = roughness;
    if (gRvtWeight < 1.0) SplatSurface(vWorld, G, s, lean, mixedColor, mixedN, mixedRough);
    if (gRvtWeight <= 0.0) {
        color = mixedColor;
        N = mixedN;
        roughness = mixedRough;
        return;
    }
    const vec3 pageColor = color * gRvtAlbedo.rgb;
    const vec3 pageN = RvtNormal(gRvtNormalRough, G);
    const float pageRough = clamp(mix(roughness, gRvtNormalRough.z, gRvtNormalRough.w), 0.045, 1.0);
    color = mix(mixedColor, pageColor, gRvtWeight);
    N = normalize(mix(mixedN, pageN, gRvtWeight));
    roughness = mix(mixedRough, pageRough, gRvtWeight);
    // The debug views: 1 the page's colour tinted by its level, 2 the level alone, 3 how far the
    // page has faded in; red where terrain found no page.
    const int debugView = RvtDebug();
    if (debugView == 1) color = gRvtAlbedo.rgb * RvtLevelTint(float(gRvtLevel));
    else if (debugView == 2) color = RvtLevelTint(float(gRvtLevel));
    else if (debugView == 3) color = vec3(gRvtFade);
}

// The environment's layers on the surface (after the decals): blended terrain, the ocean's waves
// or a river; the weather and the ground's hollows.
void SurfaceLayers(Material m, vec3 G, vec3 dpdx, vec3 dpdy, inout vec4 base, inout vec3 N, inout float roughness,
                   inout float metallic) {
#ifdef KX_LEAN
    const bool lean = true;
#else
    const bool lean = false;
#endif
    const int kind = int(m.motion.x + 0.5);
    vec3 color = base.rgb;
    if (m.splatParams.x >= 0.0) {
        SplatData s;
        s.params = m.splatParams;
        s.scale = m.splatScale;
        s.rect = m.splatRect;
        s.macro = m.splatMacro;
        s.rough = m.splatRough;
        s.color = m.splatColor;
        s.normal = m.splatNormal;
        s.map = int(m.splatParams.x);
        TerrainSurface(s, G, lean, color, N, roughness);
    } else if (kind == 1 && OceanOn()) {
        vec3 waves;
        float foam;
        OceanSurface(vWorld.xz, length(vWorld.xz - EYE_POS.xz), waves, foam);
        N = gl_FrontFacing ? waves : -waves;
        color = mix(color, vec3(0.8), foam);
        roughness = mix(roughness, 0.7, foam);
    } else if (kind == 6 && m.splatColor.x >= 0) {
        N = G;
        const vec2 flowUV = SplatMapClamp((vWorld.xz - m.splatRect.xy) * m.splatRect.zw,
                                          textureSize(uTextures[TEXTURE_SLOT(m.splatColor.x)], 0));
        const vec4 flow = textureLod(uTextures[TEXTURE_SLOT(m.splatColor.x)], flowUV, 0.0);
        RiverSurface(flow, vWorld, m.motion, frame.materialFlags.z, length(vWorld.xz - EYE_POS.xz), lean, N, color,
                     roughness, base.a);
    }
    if (kind != 1 && kind != 6) {
        const vec3 Gw = kind == 5 ? normalize(mix(G, vec3(0.0, 1.0, 0.0), 0.65)) : G;
        WeatherSurface(vWorld, Gw, EYE_POS, cross(dpdx, dpdy), N, color, roughness, metallic);
    }
    if (m.deform.x > 0.0 && GroundOn())
        GroundShade(vWorld, m.deform.x, m.deform.z, gGroundDepth, N, color, roughness);
#ifndef KX_SPRITE_BATCH
    vec4 surfaceA, surfaceB;
    if (CharacterSlot(push.object, surfaceA, surfaceB))
        CharacterSurface(surfaceA, surfaceB, vWorld, G, N, color, roughness, metallic);
#endif
    base.rgb = color;
}

void main() {
    // A sprite batch's pixel takes the material of its own sprite (object - first object later).
#ifdef KX_SPRITE_BATCH
    const Material m = materials[push.material + ((push.view & 0x80000000u) != 0u ? vObject - push.object : 0u)];
#else
    const Material m = materials[push.material];
#endif
    const vec4 curClip = CUR_VIEW_PROJ * vec4(vWorld, 1.0);   // unjittered, the eye's own
    // The normal's spread over the pixel, for specular anti-aliasing, while every pixel runs.
    const vec3 dndx = dFdx(vNormal), dndy = dFdy(vNormal);
    const float variance = 0.25 * (dot(dndx, dndx) + dot(dndy, dndy));
    const vec3 dpdx = dFdx(vWorld), dpdy = dFdy(vWorld);
    const float footprint = max(length(dpdx), length(dpdy));
    const vec3 V = normalize(EYE_POS - vWorld);
#ifndef KX_SOLID
    // Inside the first-person camera's cut-out distance nothing is drawn.
    if (m.params2.y > 0.0 && length(vWorld - EYE_POS) < m.params2.y) discard;
    if (FadedOut()) discard;
#endif
    // A flip-book frame stays inside its cell (a record without a clamp has none).
    vec2 uv = vUV;
#if defined(KX_EXTRAS) && !defined(KX_SPRITE_BATCH)
    gHeightSlot = int(m.height.x);
    if (m.height.x >= 0.0)
        uv = ParallaxUV(uv, V, gl_FrontFacing ? normalize(vNormal) : -normalize(vNormal), vTangent, m.height,
                        dFdx(vUV), dFdy(vUV), dpdx, dpdy);
#endif
    // Deformable ground: the hollow's floor seen along the view.
    vec3 groundShift = vec3(0.0);
#ifndef KX_SPRITE_BATCH
    if (m.deform.x > 0.0 && GroundOn()) {
        const vec3 Vg = frame.cameraPos.w > 0.5 ? -frame.cameraForward.xyz : V;
        groundShift = GroundParallax(vWorld, Vg, m.deform.x, gGroundDepth);
        uv += GroundUVShift(groundShift, dpdx, dpdy, dFdx(vUV), dFdy(vUV));
    }
#endif
    vec4 baseFactor = m.baseColor;
#ifdef KX_GRAPH
    const vec3 gn = normalize(vNormal);
    const GraphOut graph = kx_graph(uv, vec3(vWorld.x, -vWorld.z, vWorld.y), vec3(vLocal.x, -vLocal.z, vLocal.y),
                                    vec3(gn.x, -gn.z, gn.y), frame.materialFlags.z);
    if ((graph.set & 1u) != 0u) baseFactor.rgb = graph.base.rgb;
    if ((graph.set & 2u) != 0u) baseFactor.a = graph.base.a;
#endif
    const vec2 baseUV = m.uvClamp.z > m.uvClamp.x ? clamp(uv, m.uvClamp.xy, m.uvClamp.zw) : uv;
    vec4 base = baseFactor * Sample(m.tex.x, baseUV);
#ifndef KX_SOLID
    // A cut-out texel stops writing but keeps running, so its quad's derivatives stay sound.
    // Solid draws are never cut out: without the test their depth is tested and written before the
    // shading, so hidden pixels cost nothing.
    if (int(m.params.w) == 1 && base.a < m.params.z) demote;
#endif
    vec3 N = normalize(vNormal);
    if (!gl_FrontFacing) N = -N;
    const vec3 G = N;   // the geometric normal the shadow look-ups move along
#ifndef KX_SOLID
    // The inside of a body cut open around the camera: a dim flat shade, a solid inside, not a hole.
    if (m.params2.y > 0.0 && m.params2.y < 1e5 && !gl_FrontFacing) {
        oColor = vec4(GRADE(base.rgb * 0.18), 1.0);
#ifndef KX_SINGLE_TARGET
        oNormalMotion = vec4(OctEncode(V), Motion(curClip));
        oSpecular = vec4(0.0);
        oReflection = vec4(0.0);
#endif
        return;
    }
#endif
#ifdef KX_OFF_MAPS
    const vec4 mr = vec4(1.0);
#else
    const vec4 mr = Sample(m.tex.y, uv);
#endif
    float metallic = clamp(m.params.x * mr.b, 0.0, 1.0);
    float roughness = clamp(m.params.y * mr.g, 0.045, 1.0);
#ifdef KX_GRAPH
    if ((graph.set & 4u) != 0u) roughness = clamp(graph.rough, 0.045, 1.0);
    if ((graph.set & 8u) != 0u) metallic = clamp(graph.metal, 0.0, 1.0);
#endif
    roughness = pow(clamp(pow(roughness, 4.0) + min(2.0 * variance, 0.18), 0.0, 1.0), 0.25);
    // Unlit surfaces show their colour as it is.
    if (m.params3.x > 0.0) {
        oColor = vec4(GRADE(base.rgb * m.params3.x), int(m.params.w) == 2 ? base.a : 1.0);
#ifndef KX_SINGLE_TARGET
        oNormalMotion = vec4(OctEncode(N), Motion(curClip));
        oSpecular = vec4(0.0, 0.0, 0.0, 1.0);
        oReflection = vec4(0.0);
#endif
        return;
    }
    // Glass lets through what is behind it: less of its own colour, the scene copy tinted by it.
    const float transmission = m.params2.z;
    const vec3 tint = mix(base.rgb, vec3(1.0), m.params3.w);
#ifndef KX_OFF_MAPS
    if (m.tex.z >= 0) {
#else
    if (false) {
#endif
        const vec3 T = normalize(vTangent.xyz - N * dot(N, vTangent.xyz));
        const vec3 B = cross(N, T) * (vTangent.w < 0.0 ? -1.0 : 1.0);
        vec3 mapped = Sample(m.tex.z, uv).xyz * 2.0 - 1.0;
        mapped.xy *= m.emissive.w;
        N = normalize(mat3(T, B, N) * mapped);
    }
#ifndef KX_LEAN
    // Terrain baked into the virtual texture: the page's weight falls off on steep ground, and
    // where it counts the decals baked into it are left out here.
    if (m.splatParams.x >= 0.0 && m.splatParams.w > 0.5 && RvtOn()) {
        if (RvtSample(vWorld, RvtLod(vWorld), gRvtAlbedo, gRvtNormalRough)) gRvtWeight = smoothstep(0.62, 0.72, G.y);
        else if (RvtDebug() != 0) base.rgb = vec3(1.0, 0.0, 0.0);
        gDecalsSkipBaked = gRvtWeight > 0.5;
    }
#endif
    if (frame.decalGrid.z > 0.5) {
        vec3 decalBase = base.rgb;
        ApplyDecals(vWorld + groundShift, G, dpdx, dpdy, decalBase, N, roughness, metallic);
        base.rgb = decalBase;
    }
#if !defined(KX_LEAN) || defined(KX_EXTRAS)
    SurfaceLayers(m, G, dpdx, dpdy, base, N, roughness, metallic);
#elif !defined(KX_SPRITE_BATCH)
    // Lean shading keeps the environment's layers off, but a character still looks wet, dusty or
    // muddy.
    vec4 surfaceA, surfaceB;
    if (CharacterSlot(push.object, surfaceA, surfaceB)) {
        vec3 tinted = base.rgb;
        CharacterSurface(surfaceA, surfaceB, vWorld, G, N, tinted, roughness, metallic);
        base.rgb = tinted;
    }
#endif
    const vec3 albedo = transmission > 0.0 ? base.rgb * (1.0 - transmission) : base.rgb;
    gPrepassPixel = int(m.params.w) == 0 && m.params3.y < 0.5 && m.params3.z < 0.5 && transmission <= 0.0;
#ifdef KX_OFF_MAPS
    float occlusion = 1.0;
#else
    float occlusion = m.params2.x >= 0.0 ? Sample(int(m.params2.x), uv).r : 1.0;
#endif
    if (frame.params3.x > 0.5 && m.params3.y < 0.5) occlusion *= texture(uAO, ScreenOcclusionUv()).r;

    vec3 color = vec3(0.0);
#ifdef KX_EXTRAS
#ifdef KX_LEAN
    const bool screenSss = false;
#else
    const bool screenSss = frame.materialFlags.x > 0.5;
#endif
    gExtras = MakeExtras(m.extras0, m.extras1, m.extras2, m.extras3, frame.materialFlags.y > 0.5, screenSss, N, G,
                         vTangent);
    const bool backLight = gExtras.backLight;
#else
    const bool backLight = false;
#endif
#ifdef KX_VERTEX_LAMPS
    // The lean per-vertex path: the sun by the lean lobe, the lamps' light times the lean diffuse.
    if (frame.sunDir.w > 0.5) {
        const float viewDepth = dot(vWorld - frame.cameraPos.xyz, frame.cameraForward.xyz);
#ifdef KX_EXTRAS
        vec3 sunSpec;
        const vec3 sun = ExtLight(gExtras, N, V, -frame.sunDir.xyz, albedo, metallic, roughness, sunSpec) *
                         frame.sunColor.rgb;
        if (sun != vec3(0.0) && (dot(N, -frame.sunDir.xyz) > 0.0 || backLight))
            color += sun * SunShadow(vWorld, backLight && dot(G, -frame.sunDir.xyz) < 0.0 ? -G : G, viewDepth, dpdx, dpdy) *
                     CloudShadow(vWorld, -frame.sunDir.xyz);
#else
        const vec3 sun = LeanLobe(N, V, -frame.sunDir.xyz, albedo, metallic, roughness) * frame.sunColor.rgb;
        if (sun != vec3(0.0)) color += sun * SunShadow(vWorld, G, viewDepth, dpdx, dpdy) * CloudShadow(vWorld, -frame.sunDir.xyz);
#endif
    }
    color += vLampLight * (1.0 - mix(vec3(0.04), albedo, metallic)) * (1.0 - metallic) * albedo / PI;
#else
#ifdef KX_OFF_SUN
    if (false) {
#else
    if (frame.sunDir.w > 0.5) {
#endif
        const float viewDepth = dot(vWorld - frame.cameraPos.xyz, frame.cameraForward.xyz);
        const vec3 Ls = -frame.sunDir.xyz;
#ifdef KX_EXTRAS
        vec3 sunSpec;
        const vec3 sun = ExtLight(gExtras, N, V, Ls, albedo, metallic, roughness, sunSpec) * frame.sunColor.rgb;
        const vec3 Gs = backLight && dot(G, Ls) < 0.0 ? -G : G;
        if (sun != vec3(0.0) && (dot(N, Ls) > 0.0 || backLight)) {
            const float shadow = SunShadow(vWorld, Gs, viewDepth, dpdx, dpdy) * CloudShadow(vWorld, Ls);
            color += sun * shadow;
            gSkinHighlights += sunSpec * frame.sunColor.rgb * shadow;
        }
#else
        const vec3 sun = BRDF(N, V, Ls, albedo, metallic, roughness) * frame.sunColor.rgb;
        if (sun != vec3(0.0)) color += sun * SunShadow(vWorld, G, viewDepth, dpdx, dpdy) * CloudShadow(vWorld, Ls);
#endif
    }
    const Lobe surface = SurfaceLobe(N, V, albedo, metallic, roughness);
#ifdef KX_OFF_LAMPS
    const uint total = 0u;
#else
    const uint total = uint(frame.params2.x);
#endif
    if (total == 0u) {
        // No lamps this frame: no walk and no cluster to look up.
    } else {
        // Every pixel walks every lamp (whole: the frame's lamps reach everything it draws, or it
        // has no lists; a lamp a list would leave out is beyond its range and adds nothing), or the
        // lamps of the pixel's cluster (every lamp when the cluster overflowed): point, spot and
        // area lamps within their range. The same lamps in the same order give the same sum.
        const bool whole = WholeLampWalk();
        uint listBase = 0u, listCount = total;
        bool listed = false;
        if (!whole && frame.materialFlags.w > 0.5) {
            const vec2 ndc = clamp(curClip.xy / curClip.w * 0.5 + 0.5, vec2(0.0), vec2(0.9999));
            const float near = frame.decalGrid.x;
            const float depth = dot(vWorld - frame.cameraPos.xyz, frame.cameraForward.xyz);
            const uint k = uint(clamp(log(max(depth, near) / near) * frame.decalGrid.y, 0.0, 23.0));
            // The grid's rows run up the view; Vulkan's clip y runs down it.
            const uint cluster = (k * 9u + min(uint((1.0 - ndc.y) * 9.0), 8u)) * 16u + uint(ndc.x * 16.0);
            const uint count = lampLists[cluster * 256u];
            if (count != 0xFFFFFFFFu) {
                listBase = cluster * 256u + 1u;
                listCount = count;
                listed = true;
            }
        }
        bool everyOrder = whole;
#ifdef KX_FRAGMENT_VOTES
        // A list that holds every lamp holds them in order, 0 .. n - 1: when it does for the whole
        // subgroup, the loop runs over the lamps themselves, whose records every pixel then reads
        // alike (read once, not pixel by pixel).
        if (!whole) everyOrder = subgroupAll(!listed || listCount == total);
#endif
        // One call of each walk: lavapipe compiles every call's copy of the lamps' bodies (the
        // whole walk's and the subgroup's own call of EveryLamp had been a sixth of the program).
        if (whole && EveryLampPlain()) {
            // The first sixteen at fixed indices (the loop is unrolled, and its test is the same for
            // every pixel): lavapipe reads a record at a fixed index once for the whole group of
            // pixels, where a loop's index has it read pixel by pixel (rolled, sixteen plain lamps
            // took a quarter more of the frame's time).
            vec3 lamps = vec3(0.0);
            [[unroll]] for (uint n = 0u; n < 16u; ++n)
                if (n < total) lamps += PlainLamp(lights[n], surface, N);
            for (uint n = 16u; n < total; ++n) lamps += PlainLamp(LampOfAll(n), surface, N);
            color += lamps;
        } else if (everyOrder) {
            color += EveryLamp(total, surface, N, G, V, albedo, metallic, roughness, footprint);
        } else {
            color += Lamps(listBase, listCount, listed, surface, N, G, V, albedo, metallic, roughness, footprint);
        }
    }
#endif

    const float NdotV = max(dot(N, V), 1e-4);
    const vec3 f0 = mix(vec3(0.04), albedo, metallic);
    const vec3 envBRDF = EnvBRDFApprox(f0, roughness, NdotV);
    vec3 irradiance = SkyIrradiance(N) * frame.params.x;
#ifdef KX_EXTRAS
    const vec3 R = reflect(-V, ExtReflectNormal(gExtras, N, V, roughness));
#else
    const vec3 R = reflect(-V, N);
#endif
#ifdef KX_OFF_AMBIENT
    irradiance = vec3(0.0);
    vec3 specular = vec3(0.0);
#else
    vec3 specular = textureLod(uEnv, DirToUV(R), roughness * frame.params.w * 0.85).rgb * envBRDF * frame.params.x;
    BakedAmbient(N, G, V, R, roughness, envBRDF, irradiance, specular);
#endif
    vec3 diffuse = irradiance * albedo * (1.0 - metallic) * (1.0 - envBRDF);
    vec3 coatReflection = vec3(0.0);
    float coatWeight = 0.0;
#ifdef KX_EXTRAS
    coatReflection = ExtAmbient(gExtras, N, V, irradiance, metallic, diffuse, specular, coatWeight);
#endif
    color += (diffuse + specular + coatReflection) * occlusion;
    // A mirror shows its own view (slot 3) in place of the sky's reflection, while the frame drew
    // it (the frame block's mirrorShown.x).
    const bool mirror = m.params3.z > 0.5 && frame.mirrorShown.x > 0.5;
    if (mirror) {
        const vec2 screen = gl_FragCoord.xy / max(frame.params3.yz, vec2(1.0));
        color += (texture(uTextures[TEXTURE_SLOT(3)], screen).rgb * envBRDF - specular) * occlusion;
        specular = vec3(0.0);
    }
    if (transmission > 0.0) {
        const vec3 Rt = refract(-V, N, 1.0 / max(m.params2.w, 1.0));
        const vec4 c = frame.curViewProj * vec4(vWorld + Rt * 0.4, 1.0);
        const vec2 suv = clamp(c.xy / c.w * 0.5 + 0.5, 0.001, 0.999);
        color += textureLod(uTextures[TEXTURE_SLOT(2)], suv, roughness * roughness * 6.0).rgb * tint * (1.0 - envBRDF) *
                 transmission;
    }
#ifdef KX_OFF_MAPS
    vec3 emission = m.emissive.rgb;
#else
    vec3 emission = m.emissive.rgb * Sample(m.tex.w, uv).rgb;
#endif
#ifdef KX_GRAPH
    if ((graph.set & 16u) != 0u) emission = graph.emit;
#endif
    color += emission + gWeatherGlow;

    // Distance fog towards the sky's light near the horizon.
    // Without fog (a density of 0) the mix would keep the colour as it is: the fog's colour, a sky
    // light evaluation a pixel, is worked out only when the level has fog.
    float fog = 0.0;
    if (frame.params.y != 0.0) {
        const float dist = frame.cameraPos.w > 0.5 ? max(dot(vWorld - EYE_POS, frame.cameraForward.xyz), 0.0)
                                                   : length(vWorld - EYE_POS);
        fog = 1.0 - exp(-dist * frame.params.y);
        color = mix(color, SkyIrradiance(normalize(vec3(-V.x, 0.05, -V.z))) * frame.params.z, fog);
    }
    const float keep = 1.0 - fog;

    oColor = vec4(GRADE(color), int(m.params.w) == 2 && transmission <= 0.0 ? base.a : 1.0);
#ifndef KX_SINGLE_TARGET
    oNormalMotion = vec4(OctEncode(N), Motion(curClip));
    oSpecular = vec4(specular * occlusion * keep, roughness);
    oReflection = vec4(mirror ? vec3(0.0) : envBRDF * occlusion * keep, metallic);
#ifdef KX_EXTRAS
    if (gExtras.clearcoat > 0.0) {
        oSpecular = vec4(coatReflection * occlusion * keep, gExtras.coatRoughness);
        oReflection = vec4(vec3(coatWeight * occlusion * keep), 0.0);
    }
    if (screenSss && gExtras.subsurface > 0.0) {
        oSpecular = vec4((gSkinHighlights + specular * occlusion + coatReflection * occlusion) * keep,
                         -max(gExtras.radius * gExtras.subsurface, 1e-4));
        oReflection = vec4(0.0);
    }
#endif
#endif
}
