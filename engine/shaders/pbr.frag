#version 450 core
// Lit surfaces: metallic-roughness PBR (GGX), sun cascades, lamps, probes and fog; built with and without KX_AREA_LIGHTS.
// Writes the lit colour, the specular ambient light it contains, what a screen-space
// reflection is multiplied by, and the octahedral normal with the screen motion.
#include "probes.glsl"
#include "ddgi.glsl"
#include "clouds.glsl"
#include "splat.glsl"
#include "ocean.glsl"
#include "river.glsl"
#include "weather.glsl"
#include "ground.glsl"
#include "decals.glsl"
#include "cookie.glsl"
#include "graph_lib.glsl"

struct Lamp {
    vec4 posRange;
    vec4 color;
    vec4 dir;
    vec4 params;
    vec4 axis;
};
layout(std430, binding = 0) readonly buffer Lamps { Lamp uLamps[]; };
layout(std430, binding = 1) readonly buffer ClusterRanges { uvec2 uClusterRange[]; };
layout(std430, binding = 2) readonly buffer ClusterIndices { uint uClusterIndex[]; };
layout(std430, binding = 3) readonly buffer LampMatrices { mat4 uLampMatrix[]; };
// The same lamps as a uniform block, for the walks that visit every lamp (uAllLamps, at most
// 128): all pixels read the same record there, which a software rasterizer loads once for the
// whole pixel group, where from a storage buffer it loads every pixel's copy on its own.
layout(std140, binding = 0) uniform WholeLamps { Lamp uWholeLamps[128]; };

layout(binding = 0) uniform sampler2D uBaseColorTex;
layout(binding = 1) uniform sampler2D uMetalRoughTex;
layout(binding = 2) uniform sampler2D uNormalTex;
layout(binding = 3) uniform sampler2D uEmissiveTex;
layout(binding = 4) uniform sampler2D uOcclusionTex;
layout(binding = 5) uniform sampler2DShadow uSunShadow;
layout(binding = 6) uniform sampler2D uEnvMap;
layout(binding = 7) uniform sampler2D uAoTex;
layout(binding = 8) uniform sampler2DShadow uLampShadow;
layout(binding = 10) uniform sampler2D uLightmap;
layout(binding = 12) uniform sampler2D uLampDepth;
layout(binding = 13) uniform sampler2D uSunDepth;
layout(binding = 14) uniform sampler2D uScreenTex;

// material
uniform vec4 uBaseColor;
uniform float uMetallic;
uniform float uRoughness;
uniform vec3 uEmissive;
uniform float uNormalScale;
uniform int uAlphaMode;
uniform float uAlphaCutoff;
uniform int uHasNormalTex;
// Whether the material has its own base colour, metallic-roughness, emissive and occlusion
// textures (x, y, z, w); without one, the white texture bound in its place reads 1, so it isn't read.
uniform ivec4 uHasMaps = ivec4(1);
uniform vec4 uUVClamp;
uniform float uUnlit;
uniform int uSpriteBatch;
uniform float uCameraCutout;
uniform float uFade = 1.0;
uniform vec4 uExtras[4];
uniform int uExtrasOn = 1;
uniform vec4 uHeight = vec4(-1.0);
uniform vec4 uMotion;
uniform vec4 uDeform;
uniform int uMirror;
uniform float uTransmission;
uniform float uDistort;
uniform float uIOR = 1.5;
uniform int uContactShadows;
// frame
uniform mat4 uViewProj;
uniform vec3 uCameraPos;
uniform vec3 uCameraForward;
uniform int uOrtho;
uniform vec2 uScreenSize;
uniform vec4 uPixelToSteady;   // gl_FragCoord.xy to this frame's unjittered device x and y
uniform vec2 uNearFar;
uniform float uEnvMaxLod;
uniform float uFogDensity;
uniform float uFogIntensity;
uniform int uUseSSAO;
uniform int uDebugView;
uniform int uSssScreen;
uniform float uTime;
// sun
uniform int uHasSun;
uniform int uSunShadows = 1;
uniform vec3 uSunDir;
uniform vec3 uSunColor;
uniform mat4 uCascadeMatrix[4];
uniform vec4 uCascadeSplits;
uniform vec4 uCascadeTexel;
uniform float uShadowTexel;
uniform vec4 uCascadeDepth;
uniform float uSunTanHalf;
uniform int uFastShadows;
// lamps
uniform vec3 uClusterDims;
uniform float uClusterNear;
uniform float uClusterScale;
uniform int uAllLamps;       // > 0: that many lamps light every pixel, no cluster lists; < 0: no lamps
uniform int uPlainLamps;     // 1: every lamp is plain (see PlainLampLight)
uniform float uLocalShadowTexel;
uniform float uLocalShadowPerRow;
// baked light
uniform int uHasLightmap;

#ifdef KX_GRAPH
in vec3 vLocal;
#endif
// The vertex stage's values passed four to a value (see pbr.vert), unpacked by UnpackInputs.
in vec4 vWorldU;
in vec4 vNormalV;
in vec4 vTangentLightmapV;
in vec4 vPrevClipLightmapU;
in vec4 vProbeLightSprite;
vec4 vTangent;
vec3 vWorld;
vec3 vNormal;
vec2 vUV;
vec2 vLightmapUV;
vec3 vProbeLight;
int vSprite;   // the batched sprite's record, -1 for every other draw
#include "sprite_instances.glsl"

layout(location = 0) out vec4 oColor;
layout(location = 1) out vec4 oSpecular;
layout(location = 2) out vec4 oReflection;
layout(location = 3) out vec4 oNormalMotion;

const float PI = 3.14159265358979;

#include "shadow_disc.glsl"

float Lum(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }
float IGN(vec2 p) { return fract(52.9829189 * fract(0.06711056 * p.x + 0.00583715 * p.y)); }

#include "brdf.glsl"
#include "material_extras.glsl"

// ---- shadows

float SunShadow(vec3 world, vec3 n, vec3 dpdx, vec3 dpdy) {
#ifdef KX_OFF_SHADOW
    return 1.0;
#endif
    float depth = dot(world - uCameraPos, uCameraForward);
    if (uSunShadows == 0 || depth > uCascadeSplits.w) return 1.0;
    int c = depth < uCascadeSplits.x ? 0 : depth < uCascadeSplits.y ? 1 : depth < uCascadeSplits.z ? 2 : 3;
    vec3 p = world + n * uCascadeTexel[c] * (1.5 + 2.5 * (1.0 - max(dot(n, -uSunDir), 0.0)));
    vec4 clip = uCascadeMatrix[c] * vec4(p, 1.0);
    vec3 q = clip.xyz / clip.w * 0.5 + 0.5;
    if (q.z > 1.0) return 1.0;
    vec2 offset = vec2(float(c % 2), float(c / 2)) * 0.5;
    float t = uShadowTexel;
    float result;
#ifdef KX_LEAN
    bool fast = true;
#else
    bool fast = uFastShadows == 1;
#endif
    if (fast) {
        result = texture(uSunShadow, vec3(offset + clamp(q.xy, t, 1.0 - t) * 0.5, q.z - 0.0002));
    } else if (uSunTanHalf > 1e-4) {
        float span = uCascadeTexel[c] / uShadowTexel;
        float search = clamp(uSunTanHalf * 2.0 * 6.0 / span, t, 0.03);
        float ang = 2.0 * PI * IGN(gl_FragCoord.xy);
        mat2 rot = mat2(cos(ang), sin(ang), -sin(ang), cos(ang));
        vec3 dx = (mat3(uCascadeMatrix[c]) * dpdx) * 0.5, dy = (mat3(uCascadeMatrix[c]) * dpdy) * 0.5;
        float det = dx.x * dy.y - dy.x * dx.y;
        vec2 slope = abs(det) > 1e-14 ? vec2(dx.z * dy.y - dy.z * dx.y, dx.x * dy.z - dy.x * dx.z) / det : vec2(0.0);
        slope = clamp(slope, -0.5, 0.5);
        float blockers = 0.0, sum = 0.0;
        for (int i = 0; i < 16; ++i) {
            vec2 uv = clamp(q.xy + rot * kPoisson[i] * search, t, 1.0 - t);
            float ref = q.z + dot(slope, uv - q.xy) - 0.0002;
            float d = texture(uSunDepth, offset + uv * 0.5).r;
            if (d < ref) { blockers += 1.0; sum += d; }
        }
        if (blockers == 0.0) {
            result = 1.0;
        } else {
            float dist = (q.z - sum / blockers) * uCascadeDepth[c];
            float pen = clamp(dist * 2.0 * uSunTanHalf / span, 1.5 * t, search);
            result = 0.0;
            for (int i = 0; i < 16; ++i) {
                vec2 uv = clamp(q.xy + rot * kPoisson[i] * pen, t, 1.0 - t);
                float ref = q.z + dot(slope, uv - q.xy) - 0.0002;
                result += texture(uSunShadow, vec3(offset + uv * 0.5, ref));
            }
            result /= 16.0;
        }
    } else {
        result = 0.0;
        for (int y = -2; y <= 2; ++y)
            for (int x = -2; x <= 2; ++x) {
                vec2 uv = clamp(q.xy + vec2(x, y) * t, t, 1.0 - t);
                result += texture(uSunShadow, vec3(offset + uv * 0.5, q.z - 0.0002));
            }
        result /= 25.0;
    }
    return mix(1.0, result, clamp((uCascadeSplits.w - depth) / (uCascadeSplits.w * 0.1), 0.0, 1.0));
}

float LinearDepth(float d) {
    float n = uNearFar.x, f = uNearFar.y;
    if (uOrtho == 1) return n + d * (f - n);
    return 2.0 * n * f / (f + n - (2.0 * d - 1.0) * (f - n));
}

float ContactShadow(vec3 world, vec3 L, vec3 n) {
    float jitter = IGN(gl_FragCoord.xy + 37.0);
    vec3 start = world + n * 0.02;
    for (int i = 0; i < 8; ++i) {
        vec3 q = start + L * ((float(i) + jitter) / 8.0 * 0.3);
        vec4 c = uViewProj * vec4(q, 1.0);
        vec3 ndc = c.xyz / c.w;
        vec2 uv = ndc.xy * 0.5 + 0.5;
        if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0)))) return 1.0;
        float scene = LinearDepth(texture(uScreenTex, uv).r);
        float qd = uOrtho == 1 ? dot(q - uCameraPos, uCameraForward) : c.w;
        float diff = qd - scene;
        if (diff > 0.02 + 0.002 * qd && diff < 0.15) return 0.0;
    }
    return 1.0;
}

float LocalShadow(Lamp lamp, vec3 world, vec3 n, vec3 L, float dist) {
    int tile = int(lamp.params.z);
    if (lamp.params.z < 0.0) return 1.0;
    vec3 p = world + n * (0.01 + dist * 0.006) * (1.0 + 2.0 * (1.0 - max(dot(n, L), 0.0)));
    int type = int(lamp.params.w + 0.5);
    if (type != 1) {
        vec3 d = p - lamp.posRange.xyz;
        vec3 a = abs(d);
        int face = (a.x >= a.y && a.x >= a.z) ? (d.x >= 0.0 ? 0 : 1) : (a.y >= a.z ? (d.y >= 0.0 ? 2 : 3) : (d.z >= 0.0 ? 4 : 5));
        tile += face;
    }
    vec4 clip = uLampMatrix[tile] * vec4(p, 1.0);
    vec3 q = clip.xyz / clip.w * 0.5 + 0.5;
    if (clip.w <= 0.0 || any(lessThan(q.xy, vec2(0.0))) || any(greaterThan(q.xy, vec2(1.0))) || q.z > 1.0) return 1.0;
    float size = 1.0 / uLocalShadowPerRow;
    // The tile's column and row in float steps, exact for the atlas's 64 tiles: an integer
    // remainder by a uniform is divided lane by lane on a software rasterizer.
    float row = floor(float(tile) / uLocalShadowPerRow);
    vec2 origin = vec2(float(tile) - row * uLocalShadowPerRow, row) * size;
    float inner = uLocalShadowTexel * uLocalShadowPerRow;
#ifdef KX_LEAN
    bool fast = true;
#else
    bool fast = uFastShadows == 1;
#endif
    if (fast) return texture(uLampShadow, vec3(origin + clamp(q.xy, inner, 1.0 - inner) * size, q.z - 0.00005));
#ifdef KX_AREA_LIGHTS
    if (type == 2) {
        float lightSize = 2.0 * max(lamp.params.x, lamp.params.y);
        vec3 dd = abs(p - lamp.posRange.xyz);
        float zR = max(dd.x, max(dd.y, dd.z));
        float ang = 2.0 * PI * IGN(gl_FragCoord.xy);
        mat2 rot = mat2(cos(ang), sin(ang), -sin(ang), cos(ang));
        float search = clamp(lightSize / (4.0 * zR), inner, 0.1);
        float nearP = 0.05, farP = lamp.posRange.w;
        float blockers = 0.0, sum = 0.0;
        for (int i = 0; i < 16; ++i) {
            vec2 uv = clamp(q.xy + rot * kPoisson[i] * search, inner, 1.0 - inner);
            float d = texture(uLampDepth, origin + uv * size).r;
            if (d < q.z - 0.00005) {
                blockers += 1.0;
                sum += 2.0 * nearP * farP / (farP + nearP - (2.0 * d - 1.0) * (farP - nearP));
            }
        }
        if (blockers == 0.0) return 1.0;
        float mb = sum / blockers;
        float pen = clamp(lightSize * max(zR - mb, 0.0) / max(mb, 0.001) / (4.0 * zR), inner, 0.1);
        float r = 0.0;
        for (int i = 0; i < 16; ++i) {
            vec2 uv = clamp(q.xy + rot * kPoisson[i] * pen, inner, 1.0 - inner);
            r += texture(uLampShadow, vec3(origin + uv * size, q.z - 0.00005));
        }
        return r / 16.0;
    }
#endif
    float r = 0.0;
    for (int y = -1; y <= 1; ++y)
        for (int x = -1; x <= 1; ++x) {
            vec2 uv = clamp(q.xy + vec2(x, y) * inner, inner, 1.0 - inner);
            r += texture(uLampShadow, vec3(origin + uv * size, q.z - 0.00005));
        }
    return r / 9.0;
}

#ifdef KX_AREA_LIGHTS
vec3 AreaLight(Lamp lamp, vec3 p, vec3 N, vec3 N0, vec3 V, vec3 albedo, float metallic, float roughness) {
    vec3 c = lamp.posRange.xyz;
    vec3 lit = AreaLamp(c, lamp.dir.xyz, lamp.axis.xyz, lamp.params.xy, lamp.axis.w > 0.5, lamp.posRange.w, p, N, V,
                        albedo, metallic, roughness);
    if (lit == vec3(0.0)) return vec3(0.0);
    return lit * lamp.color.rgb * LocalShadow(lamp, p, N0, normalize(c - p), length(c - p));
}
#endif

#ifdef KX_GRAPH
KX_GRAPH_FUNCTION
#endif

#ifdef KX_EXTRAS
layout(binding = 21) uniform sampler2D uHeightTex;
vec3 ExtEnvironment(vec3 dir, float roughness) {
    return textureLod(uEnvMap, DirToUV(dir), roughness * uEnvMaxLod * 0.85).rgb * uIBL;
}
float ExtHeight(vec2 uv) { return textureLod(uHeightTex, uv, 0.0).r; }
// This pixel's extras, and the specular light of the sun and lamps kept apart for the skin pass.
Extras gExtras;
vec3 gSkinHighlights = vec3(0.0);
#endif

// The baked light that replaces the sky's: a streamed cell's lightmap (lightmap UV x of 2 or
// more: 2 x (the cell's place in the table + (1, 0)) + the UV in its lightmap), the level's
// lightmap, or the probe light. Sky reflections fade to the room's probe light where the baked
// light is darker than the sky's, except on smooth surfaces.
void BakedAmbient(vec3 N, vec3 N0, vec3 V, vec3 R, float roughness, vec3 envBRDF, inout vec3 irradiance,
                  inout vec3 specular) {
    bool lightmapped = false;
    vec3 lightmap = vec3(0.0);
    if (vLightmapUV.x >= 2.0) {
        ivec2 at = ivec2(floor(vLightmapUV / 2.0));
        float layer = uHasCellLightmaps == 1 ? CellSlots(at - ivec2(1, 0) + ivec2(uCellGrid.xy)).x : -1.0;
        if (layer >= 0.0) {
            lightmap = texture(uCellLightmaps, vec3(vLightmapUV - 2.0 * vec2(at), layer)).rgb;
            lightmapped = true;
        }
    } else if (uHasLightmap == 1 && vLightmapUV.x >= 0.0) {
        lightmap = texture(uLightmap, vLightmapUV).rgb;
        lightmapped = true;
    }
    bool probes = ProbesOn();
    // The GI probes' light, faded to the baked probes' (or the sky's) where they cover less.
    vec4 gi = !lightmapped ? DdgiIrradiance(vWorld, N, V) : vec4(0.0);
    if (!lightmapped && !probes && gi.a <= 0.0) return;
#ifdef KX_LEAN
    vec3 probeLight = probes ? vProbeLight : irradiance;
    vec3 baked = lightmapped ? lightmap : (gi.a > 0.999 ? gi.rgb : mix(probeLight, gi.rgb, gi.a));
    vec3 room = baked;
#else
    vec3 probeLight = probes ? ProbeIrradiance(vWorld + N0 * 0.1, N) : irradiance;
    vec3 baked = lightmapped ? lightmap : (gi.a > 0.999 ? gi.rgb : mix(probeLight, gi.rgb, gi.a));
    vec3 room = probes ? ProbeIrradiance(vWorld + N0 * 0.1, R) : baked;
#endif
    float open = clamp(Lum(baked) / max(Lum(irradiance), 1e-4), 0.0, 1.0);
    specular = mix(room * envBRDF, specular, open * (1.0 - smoothstep(0.05, 0.3, roughness)));
    irradiance = baked;
}

// One lamp's light at the pixel; nothing beyond the lamp's range.
vec3 LampLight(Lamp lamp, vec3 N, vec3 N0, vec3 V, vec3 albedo, float metallic, float roughness, vec3 dpdx,
               vec3 dpdy) {
    int type = int(lamp.params.w + 0.5);
    if (type == 2) {
#ifdef KX_AREA_LIGHTS
        return AreaLight(lamp, vWorld, N, N0, V, albedo, metallic, roughness);
#endif
        return vec3(0.0);
    }
    vec3 toLamp = lamp.posRange.xyz - vWorld;
    float d2 = max(dot(toLamp, toLamp), 1e-4);
    float dist = sqrt(d2);
    if (dist > lamp.posRange.w) return vec3(0.0);
    vec3 L = toLamp / dist;
    float rr = dist / lamp.posRange.w;
    float att = clamp(1.0 - rr * rr * rr * rr, 0.0, 1.0) / d2;
    if (type == 1) att *= smoothstep(lamp.params.x, lamp.params.y, dot(-L, lamp.dir.xyz));
    if (lamp.dir.w > 0.5 && att > 0.0) {
        float footprint = max(length(dpdx), length(dpdy));
        att *= LampCookie(uDecalArray, vWorld, lamp.posRange.xyz, lamp.dir, lamp.axis.xyz, lamp.params.x,
                          lamp.color.w, footprint);
    }
#ifdef KX_EXTRAS
    if (att <= 0.0 || (dot(N, L) <= 0.0 && !gExtras.backLight)) return vec3(0.0);
    vec3 radiance = lamp.color.rgb * att * LocalShadow(lamp, vWorld, dot(N0, L) < 0.0 ? -N0 : N0, L, dist);
    vec3 spec;
    vec3 lit = ExtLight(gExtras, N, V, L, albedo, metallic, roughness, spec);
    gSkinHighlights += spec * radiance;
    return lit * radiance;
#else
    if (att <= 0.0 || dot(N, L) <= 0.0) return vec3(0.0);
    vec3 radiance = lamp.color.rgb * att * LocalShadow(lamp, vWorld, N0, L, dist);
#ifdef KX_LEAN
    return LeanLobe(N, V, L, albedo, metallic, roughness) * radiance;
#else
    return BRDF(N, V, L, albedo, metallic, roughness) * radiance;
#endif
#endif
}

// A plain lamp is a point lamp or a spot without a cookie or a shadow tile. When the frame's lamps
// are all plain (uPlainLamps), the short body below lights them: a software rasterizer runs every
// branch of a body under a mask, so the area, cookie and shadow code would cost every lamp-pixel.
// Each walk runs one of the two bodies over all its lamps, in the same order: the same sum.
// The surface's part of the lamp lobe that stays the same from lamp to lamp, worked out once a
// pixel with the operations of BRDF() and LeanLobe().
struct LobeSurface {
    vec3 f0;
    vec3 diffuse;   // the lean lobe's
    float a;        // roughness squared
    float NdotV;
};

LobeSurface SurfaceOf(vec3 N, vec3 V, vec3 albedo, float metallic, float roughness) {
    LobeSurface s;
    s.a = roughness * roughness;
    s.f0 = mix(vec3(0.04), albedo, metallic);
    s.diffuse = (1.0 - s.f0) * (1.0 - metallic) * albedo / PI;
    s.NdotV = max(dot(N, V), 1e-4);
    return s;
}

// LampLight() for a plain lamp (its shadow factor is 1): the same light.
vec3 PlainLampLight(Lamp lamp, LobeSurface s, vec3 N, vec3 V, vec3 albedo, float metallic) {
    vec3 toLamp = lamp.posRange.xyz - vWorld;
    float d2 = max(dot(toLamp, toLamp), 1e-4);
    float dist = sqrt(d2);
    if (dist > lamp.posRange.w) return vec3(0.0);
    vec3 L = toLamp / dist;
    float rr = dist / lamp.posRange.w;
    float att = clamp(1.0 - rr * rr * rr * rr, 0.0, 1.0) / d2;
    if (int(lamp.params.w + 0.5) == 1) att *= smoothstep(lamp.params.x, lamp.params.y, dot(-L, lamp.dir.xyz));
    if (att <= 0.0 || dot(N, L) <= 0.0) return vec3(0.0);
    vec3 radiance = lamp.color.rgb * att;
    vec3 H = normalize(V + L);
    float NdotL = max(dot(N, L), 0.0);
#ifdef KX_LEAN
    return (s.diffuse + D_GGX(max(dot(N, H), 0.0), s.a) * 0.25 * s.f0) * NdotL * radiance;
#else
    float NdotH = max(dot(N, H), 0.0), VdotH = max(dot(V, H), 0.0);
    vec3 F = F_Schlick(s.f0, VdotH);
    vec3 spec = D_GGX(NdotH, s.a) * V_SmithGGX(s.NdotV, NdotL, s.a) * F;
    vec3 diff = (1.0 - F) * (1.0 - metallic) * albedo / PI;
    return (diff + spec) * NdotL * radiance;
#endif
}

// Decals, then the environment's layers on the surface: blended terrain, the ocean's waves or a
// river; the weather, the ground's hollows and a character's wet, dust and mud.
void SurfaceLayers(int motionKind, vec3 N0, vec3 dpdx, vec3 dpdy, vec3 groundShift, float groundDepth, inout vec4 base,
                   inout vec3 N, inout float roughness, inout float metallic) {
#ifdef KX_LEAN
    const bool lean = true;
#else
    const bool lean = false;
#endif
    vec3 color = base.rgb;
    ApplyDecals(vWorld + groundShift, N0, dpdx, dpdy, color, N, roughness, metallic);
    if (uSplatParams.x >= 0.0) {
        SplatSurface(vWorld, N0, SplatUniforms(), lean, color, N, roughness);
    } else if (motionKind == 1 && OceanOn()) {
        vec3 waves;
        float foam;
        OceanSurface(vWorld.xz, length(vWorld.xz - uCameraPos.xz), waves, foam);
        N = gl_FrontFacing ? waves : -waves;
        color = mix(color, vec3(0.8), foam);
        roughness = mix(roughness, 0.7, foam);
    } else if (motionKind == 6) {
        N = N0;
        const vec4 flow = textureLod(uSplatMap, SplatMapClamp((vWorld.xz - uSplatRect.xy) * uSplatRect.zw, textureSize(uSplatMap, 0)), 0.0);
        RiverSurface(flow, vWorld, uMotion, uTime, length(vWorld.xz - uCameraPos.xz), lean, N, color, roughness, base.a);
    }
    if (motionKind != 1 && motionKind != 6) {
        const vec3 G = motionKind == 5 ? normalize(mix(N0, vec3(0.0, 1.0, 0.0), 0.65)) : N0;
        WeatherSurface(vWorld, G, uCameraPos, cross(dpdx, dpdy), N, color, roughness, metallic);
    }
    if (uDeform.x > 0.0 && GroundOn()) GroundShade(vWorld, uDeform.x, uDeform.z, groundDepth, N, color, roughness);
    CharacterSurface(uSurface[0], uSurface[1], vWorld, N0, N, color, roughness, metallic);
    base.rgb = color;
}

void UnpackInputs() {
    vWorld = vWorldU.xyz;
    vNormal = vNormalV.xyz;
    vUV = vec2(vWorldU.w, vNormalV.w);
    // The tangent's handedness back from its length (pbr.vert's TangentHandedLength).
    const vec3 t = vTangentLightmapV.xyz;
    vTangent = vec4(t, dot(t, t) > 8.0 ? -1.0 : 1.0);
    vLightmapUV = vec2(vPrevClipLightmapU.w, vTangentLightmapV.w);
    vProbeLight = vProbeLightSprite.xyz;
    vSprite = int(round(vProbeLightSprite.w));
}

// This frame's screen position less last frame's, in UV units. This frame's is the pixel's own,
// less the jitter the pass was drawn with (uPixelToSteady).
vec2 Motion() {
    const vec2 here = gl_FragCoord.xy * uPixelToSteady.xy + uPixelToSteady.zw;
    return (here - vPrevClipLightmapU.xy / vPrevClipLightmapU.z) * 0.5;
}

void main() {
    UnpackInputs();
    vec3 nGeom = normalize(vNormal);
    vec3 dnx = dFdx(nGeom), dny = dFdy(nGeom);
    float variance = 0.25 * (dot(dnx, dnx) + dot(dny, dny));
    vec3 dpdx = dFdx(vWorld), dpdy = dFdy(vWorld);

    float camDist = length(vWorld - uCameraPos);
    if (uCameraCutout > 0.0 && camDist < uCameraCutout) discard;
    if (abs(uFade) < 1.0) {
        float nz = IGN(gl_FragCoord.xy);
        if ((uFade > 0.0 && nz >= uFade) || (uFade <= 0.0 && nz < 1.0 + uFade)) discard;
    }
    vec4 clampRect = uUVClamp;
    vec4 baseFactor = uBaseColor;
    float unlit = uUnlit;
#ifdef KX_OFF_SPRITES
    if (false) {
#else
    if (uSpriteBatch == 1) {
#endif
        const SpriteInstance sprite = uSprites[vSprite];
        clampRect = sprite.clamp;
        baseFactor = sprite.color;
        unlit = sprite.params.x;
    }
    vec2 uv = vUV;
#ifdef KX_EXTRAS
    if (uHeight.x >= 0.0 && uSpriteBatch != 1) {
        vec3 Vp = uOrtho == 1 ? -uCameraForward : normalize(uCameraPos - vWorld);
        uv = ParallaxUV(uv, Vp, gl_FrontFacing ? nGeom : -nGeom, vTangent, uHeight, dFdx(vUV), dFdy(vUV), dpdx, dpdy);
    }
#endif
    // Deformable ground: the hollow's floor seen along the view.
    vec3 groundShift = vec3(0.0);
    float groundDepth = 0.0;
    if (uDeform.x > 0.0 && uSpriteBatch != 1 && GroundOn()) {
        vec3 Vg = uOrtho == 1 ? -uCameraForward : normalize(uCameraPos - vWorld);
        groundShift = GroundParallax(vWorld, Vg, uDeform.x, groundDepth);
        uv += GroundUVShift(groundShift, dpdx, dpdy, dFdx(vUV), dFdy(vUV));
    }
#ifdef KX_GRAPH
    GraphOut graph = kx_graph(uv, vec3(vWorld.x, -vWorld.z, vWorld.y), vec3(vLocal.x, -vLocal.z, vLocal.y),
                              vec3(nGeom.x, -nGeom.z, nGeom.y), uTime);
    if ((graph.set & 1u) != 0u) baseFactor.rgb = graph.base.rgb;
    if ((graph.set & 2u) != 0u) baseFactor.a = graph.base.a;
#endif
    vec4 base = uHasMaps.x == 1 ? baseFactor * texture(uBaseColorTex, clamp(uv, clampRect.xy, clampRect.zw)) : baseFactor;
    if (uAlphaMode == 1 && base.a < uAlphaCutoff) discard;

#ifdef KX_OFF_MOTION
    vec2 motion = vec2(0.0);
#else
    vec2 motion = Motion();
#endif
    // The inside of a body cut open around the first-person camera: a dim flat shade, so the
    // cut reads as a solid inside rather than a hole.
    if (uCameraCutout > 0.0 && uCameraCutout < 1e5 && !gl_FrontFacing) {
        oColor = vec4(base.rgb * 0.18, 1.0);
        oSpecular = vec4(0.0, 0.0, 0.0, 1.0);
        oReflection = vec4(0.0);
        oNormalMotion = vec4(OctEncode(normalize(uCameraPos - vWorld)), motion);
        return;
    }
    if (unlit > 0.0) {
        oColor = vec4(base.rgb * unlit, uAlphaMode == 2 ? base.a : 1.0);
        oSpecular = vec4(0.0, 0.0, 0.0, 1.0);
        oReflection = vec4(0.0);
        oNormalMotion = vec4(OctEncode(gl_FrontFacing ? nGeom : -nGeom), motion);
        return;
    }

#ifdef KX_OFF_MAPS
    vec4 mr = vec4(1.0);
#else
    vec4 mr = uHasMaps.y == 1 ? texture(uMetalRoughTex, uv) : vec4(1.0);
#endif
    float roughness = clamp(uRoughness * mr.g, 0.045, 1.0);
    float metallic = clamp(uMetallic * mr.b, 0.0, 1.0);
#ifdef KX_GRAPH
    if ((graph.set & 4u) != 0u) roughness = clamp(graph.rough, 0.045, 1.0);
    if ((graph.set & 8u) != 0u) metallic = clamp(graph.metal, 0.0, 1.0);
#endif
#ifdef KX_OFF_MAPS
    float occlusion = 1.0;
#else
    float occlusion = uHasMaps.w == 1 ? texture(uOcclusionTex, uv).r : 1.0;
#endif
    int motionKind = int(uMotion.x + 0.5);
    if (uUseSSAO == 1 && motionKind != 1 && motionKind != 6)
        occlusion *= texture(uAoTex, gl_FragCoord.xy / uScreenSize).r;

    vec3 N = gl_FrontFacing ? nGeom : -nGeom;
    vec3 N0 = N;
#ifdef KX_OFF_MAPS
    if (false) {
#else
    if (uHasNormalTex == 1) {
#endif
        vec3 tt = vTangent.xyz - N * dot(N, vTangent.xyz);
        if (dot(tt, tt) > 1e-8) {
            vec3 T = normalize(tt);
            vec3 B = cross(N, T) * (vTangent.w < 0.0 ? -1.0 : 1.0);
            vec3 tn = texture(uNormalTex, uv).xyz * 2.0 - 1.0;
            tn.xy *= uNormalScale;
            vec3 mapped = T * tn.x + B * tn.y + N * tn.z;
            if (dot(mapped, mapped) > 1e-8) N = normalize(mapped);
        }
    }
#ifndef KX_OFF_LAYERS
    SurfaceLayers(motionKind, N0, dpdx, dpdy, groundShift, groundDepth, base, N, roughness, metallic);
#endif
    roughness = pow(clamp(pow(roughness, 4.0) + min(2.0 * variance, 0.18), 0.0, 1.0), 0.25);

    vec3 V = uOrtho == 1 ? -uCameraForward : normalize(uCameraPos - vWorld);
    vec3 albedo = base.rgb;
    vec3 tint = mix(albedo, vec3(1.0), uDistort);
    if (uTransmission > 0.0) albedo *= 1.0 - uTransmission;

    vec3 color = vec3(0.0);
#ifdef KX_EXTRAS
#ifdef KX_LEAN
    const bool screenSss = false;
#else
    const bool screenSss = uSssScreen == 1;
#endif
    gExtras = MakeExtras(uExtras[0], uExtras[1], uExtras[2], uExtras[3], uExtrasOn == 1, screenSss, N, N0, vTangent);
    const bool backLight = gExtras.backLight;
#else
    const bool backLight = false;
#endif
#ifdef KX_OFF_SUN
    if (false) {
#else
    if (uHasSun == 1) {
#endif
        vec3 L = -uSunDir;
        if (dot(N, L) > 0.0 || backLight) {
            vec3 Ns = backLight && dot(N0, L) < 0.0 ? -N0 : N0;
            float shadow = SunShadow(vWorld, Ns, dpdx, dpdy);
            if (uContactShadows == 1 && shadow > 0.0 && motionKind != 1) shadow *= ContactShadow(vWorld, L, Ns);
            shadow *= CloudShadow(vWorld, L);
#ifdef KX_EXTRAS
            vec3 spec;
            color += ExtLight(gExtras, N, V, L, albedo, metallic, roughness, spec) * uSunColor * shadow;
            gSkinHighlights += spec * uSunColor * shadow;
#else
            color += BRDF(N, V, L, albedo, metallic, roughness) * uSunColor * shadow;
#endif
        }
    }

    // Lamps of the pixel's cluster; a frame without lamps (uAllLamps < 0) finds no cluster.
    float viewDepth = uOrtho == 1 ? dot(vWorld - uCameraPos, uCameraForward) : dot(vWorld - uCameraPos, uCameraForward);
    LobeSurface surface = SurfaceOf(N, V, albedo, metallic, roughness);
#ifdef KX_OFF_LAMPS
    if (false) {
#else
    if (uAllLamps > 0) {
#endif
        // A lamp left out of a pixel's cluster list doesn't reach the pixel and adds nothing here
        // either, so both loops give the same sum. The frame takes this one when every lamp
        // reaches everything drawn (every list then holds them all): one lamp index for the whole
        // pixel group costs a software rasterizer less than each pixel's own list.
#ifdef KX_EXTRAS
        int plain = 0;   // every lamp takes the extras' lobes
#else
        int plain = uPlainLamps == 1 ? uAllLamps : 0;
#endif
        for (int i = 0; i < plain; ++i) color += PlainLampLight(uWholeLamps[i], surface, N, V, albedo, metallic);
        for (int i = plain; i < uAllLamps; ++i)
            color += LampLight(uWholeLamps[i], N, N0, V, albedo, metallic, roughness, dpdx, dpdy);
#ifdef KX_OFF_LAMPS
    } else if (false) {
#else
    } else if (uAllLamps == 0) {
#endif
        vec2 tileUV = clamp(gl_FragCoord.xy / uScreenSize, vec2(0.0), vec2(0.9999)) * uClusterDims.xy;
        float slice = clamp(log(max(viewDepth, uClusterNear) / uClusterNear) * uClusterScale, 0.0, uClusterDims.z - 1.0);
        int cluster = (int(slice) * int(uClusterDims.y) + int(tileUV.y)) * int(uClusterDims.x) + int(tileUV.x);
        uvec2 range = uClusterDims.x > 0.0 ? uClusterRange[cluster] : uvec2(0u);
#ifdef KX_EXTRAS
        uint plain = 0u;
#else
        uint plain = uPlainLamps == 1 ? range.y : 0u;
#endif
        for (uint k = 0u; k < plain; ++k)
            color += PlainLampLight(uLamps[uClusterIndex[range.x + k]], surface, N, V, albedo, metallic);
        for (uint k = plain; k < range.y; ++k)
            color += LampLight(uLamps[uClusterIndex[range.x + k]], N, N0, V, albedo, metallic, roughness, dpdx,
                               dpdy);
    }

    // Ambient light.
    float NdotV = max(dot(N, V), 1e-4);
    vec3 f0 = mix(vec3(0.04), albedo, metallic);
    vec3 envBRDF = EnvBRDFApprox(f0, roughness, NdotV);
    vec3 irradiance = SHIrradiance(N) * uIBL;
#ifdef KX_EXTRAS
    vec3 R = reflect(-V, ExtReflectNormal(gExtras, N, V, roughness));
#else
    vec3 R = reflect(-V, N);
#endif
#ifdef KX_OFF_AMBIENT
    irradiance = vec3(0.0);
    vec3 specular = vec3(0.0);
#else
    vec3 specular = textureLod(uEnvMap, DirToUV(R), roughness * uEnvMaxLod * 0.85).rgb * envBRDF * uIBL;
    BakedAmbient(N, N0, V, R, roughness, envBRDF, irradiance, specular);
#endif
    vec3 diffuse = irradiance * albedo * (1.0 - metallic) * (1.0 - envBRDF);
    vec3 coatReflection = vec3(0.0);
    float coatWeight = 0.0;
#ifdef KX_EXTRAS
    coatReflection = ExtAmbient(gExtras, N, V, irradiance, metallic, diffuse, specular, coatWeight);
#endif
    color += (diffuse + specular + coatReflection) * occlusion;

    if (uMirror == 1) {
        color += (texture(uScreenTex, gl_FragCoord.xy / uScreenSize).rgb * envBRDF - specular) * occlusion;
        specular = vec3(0.0);
    }

    if (uTransmission > 0.0) {
        vec3 Rt = refract(-V, N, 1.0 / max(uIOR, 1.0));
        vec4 c = uViewProj * vec4(vWorld + Rt * 0.4, 1.0);
        vec2 suv = clamp(c.xy / c.w * 0.5 + 0.5, 0.001, 0.999);
        color += textureLod(uScreenTex, suv, roughness * roughness * 6.0).rgb * tint * (1.0 - envBRDF) * uTransmission;
    }

#ifdef KX_OFF_MAPS
    vec3 emissive = uEmissive;
#else
    vec3 emissive = uHasMaps.z == 1 ? uEmissive * texture(uEmissiveTex, uv).rgb : uEmissive;
#endif
#ifdef KX_GRAPH
    if ((graph.set & 16u) != 0u) emissive = graph.emit;
#endif
    color += emissive + gWeatherGlow;

    // Without fog (a density of 0) the mix would keep the colour as it is: the fog's colour, a sky
    // light evaluation a pixel, is worked out only when the level has fog.
    float fog = 0.0;
    if (uFogDensity != 0.0) {
        float dist = uOrtho == 1 ? max(viewDepth, 0.0) : camDist;
        fog = 1.0 - exp(-dist * uFogDensity);
        vec3 fogColor = SHIrradiance(normalize(vec3(-V.x, 0.05, -V.z))) * uFogIntensity;
        color = mix(color, fogColor, fog);
    }
    if (uDebugView == 1) color = vec3(occlusion * 0.5);

    float keep = 1.0 - fog;
    oColor = vec4(color, (uAlphaMode == 2 && uTransmission <= 0.0) ? base.a : 1.0);
    oSpecular = vec4(specular * occlusion * keep, roughness);
    oReflection = vec4(uMirror == 1 ? vec3(0.0) : envBRDF * occlusion * keep, metallic);
#ifdef KX_EXTRAS
    if (gExtras.clearcoat > 0.0) {
        oSpecular = vec4(coatReflection * occlusion * keep, gExtras.coatRoughness);
        oReflection = vec4(vec3(coatWeight * occlusion * keep), 0.0);
    }
    if (screenSss && gExtras.subsurface > 0.0) {
        // The skin blur reads minus the radius here and adds back the highlights kept apart.
        oSpecular = vec4((gSkinHighlights + specular * occlusion + coatReflection * occlusion) * keep,
                         -max(gExtras.radius * gExtras.subsurface, 1e-4));
        oReflection = vec4(0.0);
    }
#endif
    oNormalMotion = vec4(OctEncode(N), motion);
}
