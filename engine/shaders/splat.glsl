// Blended terrain: up to four layers mixed by a splat map (r, g, b, a: the layers' weights),
// each read from above or, for a negative scale, from the side; where layers meet, the one whose
// picture stands higher pushes through (the height blend), with a large-scale second reading and
// tint that break up the repeats at full shading.
struct SplatData {
    vec4 params;   // x >= 0: on; side height, sharpness
    vec4 scale;    // per layer: metres one repeat covers (negative: mapped from the side)
    vec4 rect;     // the map's corner x, z and 1 / its size
    vec4 macro;    // strength, size in metres
    vec4 rough;    // per-layer roughness multipliers; x below 0: none
    ivec4 color;   // the layers' colour images (Vulkan slots; -1: white)
    ivec4 normal;  // the layers' normal images (Vulkan slots; -1: none)
    int map;       // the splat map's slot (Vulkan)
};

// The map is read inside its outer texels' centres, so its edges never wrap round to the far side,
// at its top level (a map's texel covers many pixels).
vec2 SplatMapClamp(vec2 uv, ivec2 size) {
    const vec2 inset = 0.5 / vec2(max(size, ivec2(1)));
    return clamp(uv, inset, 1.0 - inset);
}

#ifdef VK_SET
vec4 SplatMapTexel(SplatData s, vec2 uv) {
    if (s.map < 0) return vec4(0.0);
    return textureLod(uTextures[TEXTURE_SLOT(s.map)], SplatMapClamp(uv, textureSize(uTextures[TEXTURE_SLOT(s.map)], 0)),
                      0.0);
}
#ifdef KX_SPLAT_BAKE
// Baked pages have no screen derivatives: a layer's level of detail follows the baked texel's
// size in metres over the layer's repeat.
float gSplatTexel = 0.0;
vec4 SplatTexel(SplatData s, int i, int slot, vec2 uv) {
    const float texels = float(textureSize(uTextures[TEXTURE_SLOT(slot)], 0).x);
    return textureLod(uTextures[TEXTURE_SLOT(slot)], uv,
                      log2(max(gSplatTexel / max(abs(s.scale[i]), 0.001) * texels, 1e-6)));
}
#else
vec4 SplatTexel(SplatData s, int i, int slot, vec2 uv) { return texture(uTextures[TEXTURE_SLOT(slot)], uv); }
#endif
vec4 SplatLayerColor(SplatData s, int i, vec2 uv) {
    const int slot = s.color[i];
    return slot < 0 ? vec4(1.0) : SplatTexel(s, i, slot, uv);
}
bool SplatLayerNormal(SplatData s, int i, vec2 uv, out vec3 n) {
    const int slot = s.normal[i];
    n = vec3(0.0, 0.0, 1.0);
    if (slot < 0) return false;
    n = SplatTexel(s, i, slot, uv).xyz * 2.0 - 1.0;
    return true;
}
#else
uniform vec4 uSplatParams = vec4(-1.0);
uniform vec4 uSplatScale;
uniform vec4 uSplatRect;
uniform vec4 uSplatMacro;
uniform vec4 uSplatRough = vec4(-1.0);
// The splat map (or a river's flow map) and the four layers' colours; the OpenGL program gives
// the layers no normal images.
layout(binding = 23) uniform sampler2D uSplatMap;
layout(binding = 24) uniform sampler2D uSplatLayer0;
layout(binding = 25) uniform sampler2D uSplatLayer1;
layout(binding = 26) uniform sampler2D uSplatLayer2;
layout(binding = 27) uniform sampler2D uSplatLayer3;
SplatData SplatUniforms() {
    SplatData s;
    s.params = uSplatParams;
    s.scale = uSplatScale;
    s.rect = uSplatRect;
    s.macro = uSplatMacro;
    s.rough = uSplatRough;
    s.color = ivec4(0, 1, 2, 3);
    s.normal = ivec4(-1);
    s.map = 0;
    return s;
}
vec4 SplatMapTexel(SplatData s, vec2 uv) { return textureLod(uSplatMap, SplatMapClamp(uv, textureSize(uSplatMap, 0)), 0.0); }
vec4 SplatLayerColor(SplatData s, int i, vec2 uv) {
    if (i == 0) return texture(uSplatLayer0, uv);
    if (i == 1) return texture(uSplatLayer1, uv);
    if (i == 2) return texture(uSplatLayer2, uv);
    return texture(uSplatLayer3, uv);
}
bool SplatLayerNormal(SplatData s, int i, vec2 uv, out vec3 n) {
    n = vec3(0.0, 0.0, 1.0);
    return false;
}
#endif

float SplatLuma(vec3 c) { return dot(c, vec3(0.3, 0.59, 0.11)); }

// A slow pattern of a few crossed waves, about -1..1 on each axis.
vec2 SplatMacroPattern(vec2 p, float size) {
    const vec2 q = p * 40.0 / max(size, 1.0);
    const float a = sin(dot(q, vec2(0.0213, 0.0119)) + 1.3) + sin(dot(q, vec2(-0.0101, 0.0247)) + 4.1) +
                    0.6 * sin(dot(q, vec2(0.0389, -0.0291)) + 2.2) + 0.35 * sin(dot(q, vec2(0.0711, 0.0583)) + 0.7);
    const float b = sin(dot(q, vec2(-0.0173, -0.0137)) + 0.4) + sin(dot(q, vec2(0.0281, -0.0071)) + 5.3) +
                    0.5 * sin(dot(q, vec2(0.0457, 0.0331)) + 3.1);
    return vec2(a / 2.95, b / 2.5);
}

// Brighter and darker patches, some a little warmer.
vec3 SplatMacroTint(vec2 m, float k) {
    const float warm = clamp(0.5 + 0.5 * m.y, 0.0, 1.0) * k;
    return (1.0 + 0.45 * k * m.x) * mix(vec3(1.0), vec3(1.07, 0.985, 0.9), warm) / (1.0 - 0.015 * k);
}

// The layers' blend from their weights w and heights h (weight + picture height): by the weights
// alone under lean shading or without sharpness, else the higher layer pushes through where they
// meet. Layers of weight 0.002 or less take no part. Normalised; all 0 when nothing is left.
vec4 SplatBlend(vec4 w, vec4 h, float sharpness, bool lean) {
    float maxH = -1e9;
    for (int i = 0; i < 4; ++i)
        if (w[i] > 0.002) maxH = max(maxH, h[i]);
    vec4 b = vec4(0.0);
    for (int i = 0; i < 4; ++i) {
        if (w[i] <= 0.002) continue;
        b[i] = lean || sharpness <= 0.0 ? w[i] : max(h[i] - (maxH - sharpness * 0.5), 0.0);
    }
    const float sum = b.x + b.y + b.z + b.w;
    return sum <= 1e-5 ? vec4(0.0) : b / sum;
}

// The layers' mixed colour into base, their normal into N (G, the geometric normal, where a layer
// has no normal image) and the roughness multipliers into roughness.
void SplatSurface(vec3 world, vec3 G, SplatData s, bool lean, inout vec3 base, inout vec3 N, inout float roughness) {
    const vec4 w = max(SplatMapTexel(s, (world.xz - s.rect.xy) * s.rect.zw), vec4(0.0));
    const float strength = s.macro.x;
    float second = 0.0;
    if (!lean && strength > 0.0)
        second = smoothstep(-0.2, 0.4, SplatMacroPattern(world.zx * 2.3 + vec2(517.0, -211.0), s.macro.y).x) *
                 min(1.6 * strength, 1.0);
    const float sharpness = s.params.z;
    vec3 colors[4];
    vec3 normals[4];
    float alphas[4];
    vec4 h = vec4(0.0);
    for (int i = 0; i < 4; ++i) {
        colors[i] = vec3(0.0);
        normals[i] = G;
        alphas[i] = 1.0;
        if (w[i] <= 0.002) continue;
        const float scale = s.scale[i];
        vec2 uv, uv2;
        vec3 T, B;
        if (scale >= 0.0) {
            uv = world.xz / max(scale, 0.001);
            uv2 = vec2(0.43 * uv.y + 0.31, -0.43 * uv.x + 0.57);
            T = vec3(1.0, 0.0, 0.0);
            B = vec3(0.0, 0.0, 1.0);
        } else {
            const bool alongZ = abs(G.x) > abs(G.z);
            const float sx = (alongZ ? G.x : G.z) < 0.0 ? -1.0 : 1.0;
            uv = vec2((alongZ ? -world.z * sx : world.x * sx) / -scale, 1.0 - world.y / s.params.y);
            uv2 = vec2(0.47 * uv.x + 0.29, uv.y);
            T = alongZ ? vec3(0.0, 0.0, -sx) : vec3(sx, 0.0, 0.0);
            B = vec3(0.0, -1.0, 0.0);
        }
        vec4 c = SplatLayerColor(s, i, uv);
        if (second > 0.01) {
            const vec4 c2 = SplatLayerColor(s, i, uv2);
            const float k2 = clamp(0.5 + 3.0 * (second - 0.5) + 2.5 * SplatLuma(c2.rgb - c.rgb), 0.0, 1.0) *
                             min(4.0 * second, 1.0);
            c = mix(c, c2, k2);
        }
        colors[i] = c.rgb;
        alphas[i] = c.a;
        vec3 n;
        if (SplatLayerNormal(s, i, uv, n)) {
            const vec3 mapped = T * n.x + B * n.y + G * n.z;
            if (dot(mapped, mapped) > 1e-8) normals[i] = normalize(mapped);
        }
        h[i] = w[i] + SplatLuma(c.rgb) * sharpness * 2.0;
    }
    const vec4 b = SplatBlend(w, h, sharpness, lean);
    if (b == vec4(0.0)) return;
    vec3 mixed = colors[0] * b.x + colors[1] * b.y + colors[2] * b.z + colors[3] * b.w;
    if (strength > 0.0) mixed *= SplatMacroTint(SplatMacroPattern(world.xz, s.macro.y), strength);
    base *= mixed;
    const vec3 n = normals[0] * b.x + normals[1] * b.y + normals[2] * b.z + normals[3] * b.w;
    N = dot(n, n) > 1e-8 ? normalize(n) : G;
    if (s.rough.x >= 0.0)
        roughness = clamp(roughness * dot(vec4(alphas[0], alphas[1], alphas[2], alphas[3]) * s.rough, b), 0.045, 1.0);
}
