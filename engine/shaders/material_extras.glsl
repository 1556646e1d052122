// A material's Principled extras, shared by both renderers' lit shaders: clear coat, sheen,
// anisotropy, thin transmission, subsurface light (wrap) and parallax height. Compiled only with
// KX_EXTRAS; the including shader declares PI, includes brdf.glsl first and defines
//   vec3 ExtEnvironment(vec3 dir, float roughness)  the environment light along dir, x the sky's strength;
//   float ExtHeight(vec2 uv)                        the material's height image (0 bottom, 1 top).
// The packing of the four vectors is the material's extras: x0 (clear coat, its roughness, sheen
// roughness, anisotropy), x1 (sheen colour, anisotropy rotation), x2 (subsurface, its radius in
// metres, thin transmission, 1 when the material has any extra), x3 (thin transmission colour).
#ifdef KX_EXTRAS

struct Extras {
    bool on;
    float clearcoat, coatRoughness, sheenRoughness, anisotropy;
    vec3 sheen;
    float subsurface, radius, thin;
    vec3 thinColor;
    vec3 T, B;          // the anisotropy frame
    vec3 coatNormal;
    bool backLight;
    vec3 wrap;
};

vec3 ExtEnvironment(vec3 dir, float roughness);
float ExtHeight(vec2 uv);

// extrasOn: the frame's switch; screenSss: the screen-space subsurface pass runs this frame.
Extras MakeExtras(vec4 x0, vec4 x1, vec4 x2, vec4 x3, bool extrasOn, bool screenSss, vec3 N, vec3 geometric,
                  vec4 tangent) {
    Extras e;
    e.on = extrasOn && x2.w > 0.5;
    e.clearcoat = e.on ? x0.x : 0.0;
    e.coatRoughness = clamp(x0.y, 0.03, 1.0);
    e.sheenRoughness = clamp(x0.z, 0.07, 1.0);
    e.anisotropy = e.on ? x0.w : 0.0;
    e.sheen = e.on ? x1.rgb : vec3(0.0);
    e.subsurface = e.on ? x2.x : 0.0;
    e.radius = x2.y;
    e.thin = e.on ? x2.z : 0.0;
    e.thinColor = x3.rgb;
    e.coatNormal = geometric;
    e.T = vec3(0.0);
    e.B = vec3(0.0);
#ifdef KX_LEAN
    e.anisotropy = 0.0;
#endif
    if (e.anisotropy > 0.0) {
        // A mesh without tangents has none to turn: plain GGX.
        const vec3 t = tangent.xyz - N * dot(N, tangent.xyz);
        if (dot(t, t) > 1e-8) {
            const vec3 T = normalize(t);
            const vec3 B = cross(N, T) * (tangent.w < 0.0 ? -1.0 : 1.0);
            e.T = cos(x1.w) * T + sin(x1.w) * B;
            e.B = cross(N, e.T);
        } else {
            e.anisotropy = 0.0;
        }
    }
    e.wrap = e.on && !screenSss ? e.subsurface * vec3(0.5, 0.2, 0.12) * clamp(e.radius * 100.0, 0.25, 2.0)
                                : vec3(0.0);
    e.backLight = e.on && (e.thin > 0.0 || e.wrap.r > 0.0);
    return e;
}

// The sheen's distribution ("Charlie") and its visibility.
float D_Charlie(float r, float NdotH) {
    const float s2 = max(1.0 - NdotH * NdotH, 0.0078125);
    return (2.0 + 1.0 / r) * pow(s2, 1.0 / (2.0 * r)) / (2.0 * PI);
}
float SheenVisibility(float NdotV, float NdotL) { return 1.0 / max(4.0 * (NdotL + NdotV - NdotL * NdotV), 1e-4); }

// Anisotropic GGX, distribution and visibility together; at along T, ab along B.
float DV_GGXAniso(vec3 N, vec3 V, vec3 L, vec3 H, vec3 T, vec3 B, float at, float ab) {
    const float a2 = at * ab;
    const vec3 f = vec3(ab * dot(T, H), at * dot(B, H), a2 * dot(N, H));
    const float w2 = a2 / max(dot(f, f), 1e-8);
    const float D = a2 * w2 * w2 / PI;
    const float NdotV = max(dot(N, V), 1e-4), NdotL = max(dot(N, L), 0.0);
    const float gv = NdotL * length(vec3(at * dot(T, V), ab * dot(B, V), NdotV));
    const float gl = NdotV * length(vec3(at * dot(T, L), ab * dot(B, L), NdotL));
    return D * 0.5 / max(gv + gl, 1e-5);
}

float SchlickScalar(float f0, float c) { return f0 + (1.0 - f0) * pow(1.0 - clamp(c, 0.0, 1.0), 5.0); }

// The light from direction L with the extras: returns diffuse + specular; specular alone in spec.
vec3 ExtLight(Extras e, vec3 N, vec3 V, vec3 L, vec3 albedo, float metallic, float roughness, out vec3 spec) {
    const float a = roughness * roughness;
    const vec3 H = normalize(V + L);
    const float NdotLs = dot(N, L);
    const float NdotL = max(NdotLs, 0.0), NdotV = max(dot(N, V), 1e-4);
    const float NdotH = max(dot(N, H), 0.0), VdotH = max(dot(V, H), 0.0);
    const vec3 f0 = mix(vec3(0.04), albedo, metallic);
#ifdef KX_LEAN
    const vec3 F = f0;
    spec = D_GGX(NdotH, a) * 0.25 * f0 * NdotL;
#else
    const vec3 F = F_Schlick(f0, VdotH);
    const float dv = e.anisotropy > 0.0 ? DV_GGXAniso(N, V, L, H, e.T, e.B, mix(a, 1.0, e.anisotropy * e.anisotropy), a)
                                        : D_GGX(NdotH, a) * V_SmithGGX(NdotV, NdotL, a);
    spec = dv * F * NdotL;
#endif
    const vec3 wrapped = clamp((vec3(NdotLs) + e.wrap) / ((1.0 + e.wrap) * (1.0 + e.wrap)), 0.0, 1.0);
    vec3 diffuse = (1.0 - F) * (1.0 - metallic) * albedo / PI * wrapped * (1.0 - e.thin) +
                   e.thin * (1.0 - metallic) * e.thinColor / PI * max(-NdotLs, 0.0);
    const float m = max(e.sheen.r, max(e.sheen.g, e.sheen.b));
    if (m > 0.0) {
        diffuse *= 1.0 - 0.157 * m;
        spec *= 1.0 - 0.157 * m;
        spec += e.sheen * D_Charlie(e.sheenRoughness, NdotH) * SheenVisibility(NdotV, NdotL) * NdotL;
    }
    if (e.clearcoat > 0.0) {
        const vec3 Nc = e.coatNormal;
        const float Fc = SchlickScalar(0.04, VdotH) * e.clearcoat;
        const float ac = e.coatRoughness * e.coatRoughness;
        const float NcL = max(dot(Nc, L), 0.0), NcH = max(dot(Nc, H), 0.0), NcV = max(dot(Nc, V), 1e-4);
#ifdef KX_LEAN
        const float coat = D_GGX(NcH, ac) * 0.25 * Fc * NcL;
#else
        const float coat = D_GGX(NcH, ac) * V_SmithGGX(NcV, NcL, ac) * Fc * NcL;
#endif
        diffuse *= 1.0 - Fc;
        spec = spec * (1.0 - Fc) + coat;
    }
    return diffuse + spec;
}

// The normal the environment reflection is taken about: bent along the anisotropy.
vec3 ExtReflectNormal(Extras e, vec3 N, vec3 V, float roughness) {
    if (e.anisotropy <= 0.0) return N;
    const vec3 bent = cross(cross(e.B, V), e.B);
    return normalize(mix(N, bent, e.anisotropy * clamp(5.0 * roughness, 0.0, 1.0)));
}

// The ambient terms with the extras: thin light, sheen and the clear coat. Returns the clear
// coat's environment reflection; its reflection weight in weight.
vec3 ExtAmbient(Extras e, vec3 N, vec3 V, vec3 irradiance, float metallic, inout vec3 diffuse, inout vec3 specular,
                out float weight) {
    weight = 0.0;
    if (!e.on) return vec3(0.0);
    const float NdotV = max(dot(N, V), 1e-4);
    diffuse = diffuse * (1.0 - e.thin) + irradiance * e.thin * e.thinColor * (1.0 - metallic);
    const float m = max(e.sheen.r, max(e.sheen.g, e.sheen.b));
    if (m > 0.0) {
        diffuse *= 1.0 - 0.157 * m;
        specular *= 1.0 - 0.157 * m;
        const float grazing = 1.0 - NdotV;
        diffuse += e.sheen * irradiance * mix(0.05, 0.3, grazing * grazing * grazing) * (0.5 + e.sheenRoughness);
    }
    if (e.clearcoat <= 0.0) return vec3(0.0);
    const float NcV = max(dot(e.coatNormal, V), 1e-4);
    const float Fc = SchlickScalar(0.04, NcV) * e.clearcoat;
    diffuse *= 1.0 - Fc;
    specular *= 1.0 - Fc;
    weight = EnvBRDFApprox(vec3(0.04), e.coatRoughness, NcV).x * e.clearcoat;
    return ExtEnvironment(reflect(-V, e.coatNormal), e.coatRoughness) * weight;
}

// The UV where the view ray meets the height field whose top is the surface and whose bottom lies
// params.y metres below it (params = height slot or 0, depth, midlevel). Unchanged without a
// tangent frame, without depth or at a grazing view.
vec2 ParallaxUV(vec2 uv, vec3 V, vec3 N, vec4 tangent, vec4 params, vec2 duvdx, vec2 duvdy, vec3 dpdx, vec3 dpdy) {
    const vec3 t = tangent.xyz - N * dot(N, tangent.xyz);
    if (!(dot(t, t) > 1e-8) || params.y <= 0.0) return uv;
    const vec3 T = normalize(t);
    const vec3 B = cross(N, T) * (tangent.w < 0.0 ? -1.0 : 1.0);
    const vec3 v = vec3(dot(V, T), dot(V, B), dot(V, N));
    if (v.z <= 0.02) return uv;
    const float perMetre = (length(duvdx) + length(duvdy)) / max(length(dpdx) + length(dpdy), 1e-6);
    const float depth = params.y * perMetre;
#ifdef KX_LEAN
    return uv - v.xy * (1.0 - ExtHeight(uv)) * depth;
#else
    const vec2 shift = -v.xy / max(v.z, 0.15) * depth;
    const float steps = floor(mix(32.0, 8.0, clamp(v.z, 0.0, 1.0)));
    const float layerStep = 1.0 / steps;
    const vec2 uvStep = shift / steps;
    vec2 at = uv;
    float layer = 0.0;
    float field = 1.0 - ExtHeight(at);
    vec2 before = at;
    float beforeLayer = 0.0, beforeField = field;
    for (int i = 0; i < 32 && float(i) < steps && layer < field; ++i) {
        before = at;
        beforeLayer = layer;
        beforeField = field;
        at += uvStep;
        layer += layerStep;
        field = 1.0 - ExtHeight(at);
    }
    // Between the last two places by how far each lies from the field.
    const float after = field - layer, prior = beforeField - beforeLayer;
    const float w = abs(after - prior) < 1e-5 ? 0.0 : clamp(after / (after - prior), 0.0, 1.0);
    return mix(at, before, w);
#endif
}

#endif
