#version 460
// Bakes virtual-texture pages: for each texel of a page (its border included) the blended
// terrain under it, mixed as on flat ground, then the decals lying on it. Writes the albedo
// (sqrt of the colour; a: terrain there) and the normal in the ground's frame (x, z), the decals'
// roughness and how much of it applies. Work group z is the job (one page).
#define KX_OWN_PUSH 1
#define KX_SPLAT_BAKE 1
#include "vk_common.glsl"
#include "splat.glsl"
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 1, binding = 0, rgba8) uniform writeonly image2D uAlbedo;
layout(set = 1, binding = 1, rgba8) uniform writeonly image2D uNormalRough;
struct Job {
    ivec4 atlas;    // first atlas texel x, y (border included), level, first list entry
    vec4 rect;      // world x, z of the first texel's corner, texel size in metres
    ivec4 counts;   // terrain tiles, decals
};
layout(std430, set = 1, binding = 2) readonly buffer Jobs { Job jobs[]; };
layout(std430, set = 1, binding = 3) readonly buffer Lists { uint lists[]; };
struct BakeDecal {
    mat4 toLocal;
    vec4 color;
    vec4 tangent;     // w: normal-map scale
    vec4 bitangent;   // w: roughness, negative none
    ivec4 tex;        // colour, normal, metallic-roughness
    vec4 params;      // x: the angle limit
};
layout(std430, set = 1, binding = 4) readonly buffer BakeDecals { BakeDecal bakeDecals[]; };
layout(push_constant) uniform BakePush {
    int page;
    int border;
    int jobs;
    int pad;
} bake;

vec4 DecalPicture(int slot, vec2 uv, float lodTexels) {
    const float texels = float(textureSize(uTextures[TEXTURE_SLOT(slot)], 0).x);
    return textureLod(uTextures[TEXTURE_SLOT(slot)], uv, log2(max(lodTexels * texels, 1e-6)));
}

void main() {
    const int jobIndex = int(gl_WorkGroupID.z);
    if (jobIndex >= bake.jobs) return;
    const Job job = jobs[jobIndex];
    const ivec2 texel = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(texel, ivec2(bake.page)))) return;
    const float size = job.rect.z;
    const vec2 xz = job.rect.xy + (vec2(texel) + 0.5) * size;
    const vec3 up = vec3(0.0, 1.0, 0.0);
    gSplatTexel = size;

    vec3 base = vec3(0.0);
    vec3 N = up;
    float coverage = 0.0;
    for (int t = 0; t < job.counts.x; ++t) {
        const Material m = materials[lists[job.atlas.w + t]];
        if (m.splatParams.x < 0.0) continue;
        const vec2 uv = (xz - m.splatRect.xy) * m.splatRect.zw;
        if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0)))) continue;
        SplatData s;
        s.params = m.splatParams;
        s.scale = abs(m.splatScale);   // flat ground: every layer mapped from above
        s.rect = m.splatRect;
        s.macro = m.splatMacro;
        s.rough = vec4(-1.0);
        s.color = m.splatColor;
        s.normal = m.splatNormal;
        s.map = int(m.splatParams.x);
        vec3 c = vec3(1.0);
        float unusedRoughness = 1.0;
        SplatSurface(vec3(xz.x, 0.0, xz.y), up, s, false, c, N, unusedRoughness);
        base = c;
        coverage = 1.0;
        break;
    }

    float roughness = 0.0, amount = 0.0;
    const int firstDecal = job.atlas.w + job.counts.x;
    for (int k = 0; k < job.counts.y; ++k) {
        const BakeDecal d = bakeDecals[lists[firstDecal + k]];
        // Where the vertical line through xz meets the plane through the decal's centre across
        // its projection axis (the box's local y = 0).
        const vec3 at = (d.toLocal * vec4(xz.x, 0.0, xz.y, 1.0)).xyz;
        const vec3 perY = d.toLocal[1].xyz;
        if (abs(perY.y) < 1e-6) continue;
        const vec3 local = at - perY * (at.y / perY.y);
        if (abs(local.x) > 1.0 || abs(local.z) > 1.0) continue;
        const vec3 T = normalize(d.tangent.xyz), B = normalize(d.bitangent.xyz);
        const vec3 axis = normalize(cross(T, B));
        const float fade = smoothstep(d.params.x, min(d.params.x + 0.25, 1.0), axis.y);
        if (fade <= 0.0) continue;
        const vec2 uv = vec2(local.x * 0.5 + 0.5, 0.5 - local.z * 0.5);
        // The baked texel's footprint in the picture's uv.
        const float footprint = size * 0.5 * max(length(d.toLocal[0].xyz), length(d.toLocal[2].xyz));
        vec4 c = d.color;
        if (d.tex.x >= 0) c *= DecalPicture(d.tex.x, uv, footprint);
        const float a = clamp(c.a * fade, 0.0, 1.0);
        if (a <= 0.0) continue;
        base = mix(base, c.rgb, a);
        if (d.tex.y >= 0) {
            vec3 n = DecalPicture(d.tex.y, uv, footprint).xyz * 2.0 - 1.0;
            n.xy *= d.tangent.w;
            const vec3 bent = T * n.x + B * n.y + axis * n.z;
            if (dot(bent, bent) > 1e-8) N = normalize(mix(N, normalize(bent), a));
        }
        if (d.bitangent.w >= 0.0) {
            const vec4 mr = d.tex.z >= 0 ? DecalPicture(d.tex.z, uv, footprint) : vec4(1.0);
            const float r = clamp(d.bitangent.w * mr.g, 0.045, 1.0);
            roughness = amount > 0.0 ? mix(roughness, r, a) : r;
            amount = amount + (1.0 - amount) * a;
        }
    }
    const ivec2 dst = job.atlas.xy + texel;
    imageStore(uAlbedo, dst, vec4(sqrt(clamp(base, 0.0, 1.0)), coverage));
    imageStore(uNormalRough, dst, vec4(N.xz * 0.5 + 0.5, roughness, amount));
}
