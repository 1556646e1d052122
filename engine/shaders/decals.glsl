// Projected decals: before lighting, every decal of the pixel's cluster whose box holds the point
// blends its picture, normal map, roughness and metallic into the surface. The records and the
// cluster lists (16 x 9 tiles, 24 depth slices; per cluster its first list entry and count) are
// built on the CPU each frame.
struct Decal {
    mat4 toLocal;     // world to the decal's box (-1..1, projecting along +Y)
    vec4 color;       // linear colour and opacity
    vec4 tangent;     // the picture's +u in the world; w the normal map strength
    vec4 bitangent;   // its +v; w the roughness (-1: the surface's own)
    ivec4 tex;        // colour, normal map, metallic-roughness (-1: none)
    vec4 params;      // angle fade start, metallic (-1: the surface's own), 1 when baked into the terrain
};

// Decals already baked into the virtual texture's pages are skipped where the page was read.
bool gDecalsSkipBaked = false;

#ifdef VK_SET
layout(std430, set = VK_SET, binding = 28) readonly buffer Decals { Decal decals[]; };
layout(std430, set = VK_SET, binding = 29) readonly buffer DecalLists { uint decalLists[]; };
#define KX_DECAL(i) decals[i]
#define KX_DECAL_LIST(i) decalLists[i]
#define KX_DECAL_COUNT frame.decalGrid.z
vec4 DecalTexel(int index, vec2 uv, vec2 dx, vec2 dy) {
    return textureGrad(uTextures[TEXTURE_SLOT(index)], uv, dx, dy);
}
// The pixel's cluster: tiles across and up the view, slices out from the grid's near plane.
uint DecalCluster(vec3 p) {
    const vec4 clip = frame.curViewProj * vec4(p, 1.0);
    const vec2 ndc = clamp(clip.xy / clip.w * 0.5 + 0.5, vec2(0.0), vec2(0.9999));
    const float near = frame.decalGrid.x;
    const float depth = dot(p - frame.cameraPos.xyz, frame.cameraForward.xyz);
    const uint k = uint(clamp(log(max(depth, near) / near) * frame.decalGrid.y, 0.0, 23.0));
    // The grid's rows run up the view; Vulkan's clip y runs down it.
    return uint(ndc.x * 16.0) + 16u * (min(uint((1.0 - ndc.y) * 9.0), 8u) + 9u * k);
}
#else
layout(std430, binding = 6) readonly buffer DecalRecords { Decal uDecals[]; };
layout(std430, binding = 7) readonly buffer DecalGridIndices { uint uDecalIndices[]; };
uniform mat4 uDecalViewProj;
uniform vec3 uDecalGrid;     // grid width, height, decals this frame
uniform vec2 uDecalSlices;   // the grid's near distance and slice scale
uniform vec3 uDecalEye;      // the camera's position
uniform vec3 uDecalForward;  // and its forward axis
layout(binding = 20) uniform sampler2DArray uDecalArray;
#define KX_DECAL(i) uDecals[i]
#define KX_DECAL_LIST(i) uDecalIndices[i]
#define KX_DECAL_COUNT uDecalGrid.z
vec4 DecalTexel(int index, vec2 uv, vec2 dx, vec2 dy) {
    return textureGrad(uDecalArray, vec3(uv, float(index)), dx, dy);
}
uint DecalCluster(vec3 p) {
    const vec4 clip = uDecalViewProj * vec4(p, 1.0);
    const vec2 ndc = clamp(clip.xy / clip.w * 0.5 + 0.5, vec2(0.0), vec2(0.9999));
    const float near = uDecalSlices.x;
    const float depth = dot(p - uDecalEye, uDecalForward);
    const uint k = uint(clamp(log(max(depth, near) / near) * uDecalSlices.y, 0.0, 23.0));
    return uint(ndc.x * 16.0) + 16u * (uint(ndc.y * 9.0) + 9u * k);
}
#endif

// Blends the decals over p into the surface; G is the geometric normal, dpdx and dpdy the
// position's screen derivatives (the pictures' footprint).
void ApplyDecals(vec3 p, vec3 G, vec3 dpdx, vec3 dpdy, inout vec3 base, inout vec3 N, inout float roughness,
                 inout float metallic) {
    if (KX_DECAL_COUNT < 0.5) return;
    uint cluster = DecalCluster(p);
    if (gDecalsSkipBaked) cluster += 3456u;
    const uint first = KX_DECAL_LIST(cluster * 2u);
    const uint count = min(KX_DECAL_LIST(cluster * 2u + 1u), 32u);
    for (uint k = 0u; k < count; ++k) {
        const Decal d = KX_DECAL(KX_DECAL_LIST(first + k));
        const vec3 local = (d.toLocal * vec4(p, 1.0)).xyz;
        if (any(greaterThan(abs(local), vec3(1.0)))) continue;
        const vec3 T = normalize(d.tangent.xyz), B = normalize(d.bitangent.xyz);
        const vec3 axis = normalize(cross(T, B));
        const float fade = smoothstep(d.params.x, min(d.params.x + 0.25, 1.0), dot(G, axis));
        if (fade <= 0.0) continue;
        const vec2 uv = vec2(local.x * 0.5 + 0.5, 0.5 - local.z * 0.5);
        const vec2 dx = (d.toLocal * vec4(dpdx, 0.0)).xz * vec2(0.5, -0.5);
        const vec2 dy = (d.toLocal * vec4(dpdy, 0.0)).xz * vec2(0.5, -0.5);
        vec4 c = d.color;
        if (d.tex.x >= 0) c *= DecalTexel(d.tex.x, uv, dx, dy);
        const float a = clamp(c.a * fade, 0.0, 1.0);
        if (a <= 0.0) continue;
        base = mix(base, c.rgb, a);
        if (d.tex.y >= 0) {
            vec3 n = DecalTexel(d.tex.y, uv, dx, dy).xyz * 2.0 - 1.0;
            n.xy *= d.tangent.w;
            const vec3 bent = T * n.x + B * n.y + axis * n.z;
            if (dot(bent, bent) > 1e-8) N = normalize(mix(N, normalize(bent), a));
        }
        const vec4 mr = d.tex.z >= 0 ? DecalTexel(d.tex.z, uv, dx, dy) : vec4(1.0);
        if (d.bitangent.w >= 0.0) roughness = mix(roughness, clamp(d.bitangent.w * mr.g, 0.045, 1.0), a);
        if (d.params.y >= 0.0) metallic = mix(metallic, clamp(d.params.y * mr.b, 0.0, 1.0), a);
    }
}
