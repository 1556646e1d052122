// The lean lit program's steps (vk_mesh.frag, KX_LEAN) in their plainest form, for the floor
// "geometry-lit": the roughness widened by the normal's change across the pixel (specular
// anti-aliasing, so every product of it is the pixel's own, as the lit program's are), the sun's
// GGX lobe with Smith visibility and Schlick Fresnel (the lean program lights by the sun so), its
// shadow by the lean tent's gathers (nine in cascade 0, four beyond, summed without the tent's
// weights), each of the cluster's lamps by the lean lobe within its range window, and the ambient
// light (the sky's nine SH terms and one read of the sky's picture along the reflection at the
// pixel's roughness, weighted by the split-sum fit). With SKY only the inputs and the sky's
// direction mapping (pass_sky_lit.frag).
layout(set = 0, binding = 1) uniform sampler2DArrayShadow uShadow;
layout(set = 0, binding = 2) uniform sampler2D uEnv;
layout(set = 0, binding = 10) uniform Lit {
    mat4 cascade[4];
    mat4 invViewProj;
    vec4 eye;       // w: the shadows' far end
    vec4 sunL;      // towards the sun
    vec4 sunColor;
    vec4 splits;    // each cascade's far end
    vec4 surface;   // roughness, metallic, the sky picture's last mip
    vec4 sh[9];
} lit;
const float PI = 3.14159265;

float Shadow(vec3 p, float depth) {
    if (depth > lit.eye.w) return 1.0;
    const int c = depth <= lit.splits.x ? 0 : depth <= lit.splits.y ? 1 : depth <= lit.splits.z ? 2 : 3;
    const vec4 clip = lit.cascade[c] * vec4(p, 1.0);
    const float size = float(textureSize(uShadow, 0).x);
    const vec2 base = floor((clip.xy * 0.5 + 0.5) * size + 0.5);
    vec4 sum = vec4(0.0);
    if (c == 0) {
        for (int y = -2; y <= 2; y += 2)
            for (int x = -2; x <= 2; x += 2) sum += textureGather(uShadow, vec3((base + vec2(x, y)) / size, 0.0), clip.z);
        return dot(sum, vec4(1.0 / 36.0));
    }
    for (int y = -1; y <= 1; y += 2)
        for (int x = -1; x <= 1; x += 2) sum += textureGather(uShadow, vec3((base + vec2(x, y)) / size, float(c)), clip.z);
    return dot(sum, vec4(1.0 / 16.0));
}

vec2 SkyUV(vec3 d) {
    const vec3 e = vec3(d.x, -d.z, d.y);
    return vec2(-atan(e.y, e.x) / (2.0 * PI) + 0.5, 0.5 - atan(e.z, length(e.xy)) / PI);
}

#ifndef SKY
// The lean lobe towards L (unit) for a surface of diffuse colour `diffuse`, f0 and a2 (roughness^4).
vec3 Lobe(vec3 N, vec3 V, vec3 L, vec3 diffuse, vec3 f0, float a2) {
    const vec3 H = normalize(V + L);
    const float NdotH = max(dot(N, H), 0.0), d = NdotH * NdotH * (a2 - 1.0) + 1.0;
    return (diffuse + a2 / (PI * d * d) * 0.25 * f0) * max(dot(N, L), 0.0);
}

vec3 LitSteps(vec3 world, vec3 N, float depth, vec3 albedo, uvec2 range) {
    const vec3 V = normalize(lit.eye.xyz - world), L = lit.sunL.xyz;
    const float NdotL = max(dot(N, L), 0.0), NdotV = max(dot(N, V), 1e-4);
    const vec3 dnx = dFdx(N), dny = dFdy(N);
    const float rough = pow(clamp(pow(lit.surface.x, 4.0) + min(0.5 * (dot(dnx, dnx) + dot(dny, dny)), 0.18), 0.0, 1.0), 0.25);
    const float metal = lit.surface.y, a = rough * rough, a2 = a * a;
    const vec3 f0 = mix(vec3(0.04), albedo, metal), diffuse = (1.0 - f0) * (1.0 - metal) * albedo / PI;
    const vec3 H = normalize(V + L), F = f0 + (1.0 - f0) * pow(1.0 - max(dot(V, H), 0.0), 5.0);
    const float NdotH = max(dot(N, H), 0.0), d = NdotH * NdotH * (a2 - 1.0) + 1.0, k = a * 0.5;
    const float vis = NdotV / (NdotV * (1.0 - k) + k) * NdotL / (NdotL * (1.0 - k) + k) / max(4.0 * NdotV * NdotL, 1e-4);
    vec3 color = ((1.0 - F) * (1.0 - metal) * albedo / PI + a2 / (PI * d * d) * vis * F) * NdotL * lit.sunColor.rgb;
    if (NdotL > 0.0) color *= Shadow(world, depth);
    for (uint k = 0u; k < range.y; ++k) {
        const Lamp l = uLamps[uIndex[range.x + k]];
        const vec3 t = l.posRange.xyz - world;
        const float d2 = max(dot(t, t), 1e-4), rr = d2 / (l.posRange.w * l.posRange.w);
        color += Lobe(N, V, t * inversesqrt(d2), diffuse, f0, a2) * l.color.rgb * (clamp(1.0 - rr * rr, 0.0, 1.0) / d2);
    }
    const vec4 fit = rough * vec4(-1.0, -0.0275, -0.572, 0.022) + vec4(1.0, 0.0425, 1.04, -0.04);
    const float b = min(fit.x * fit.x, exp2(-9.28 * NdotV)) * fit.x + fit.y;
    const vec3 env = f0 * (fit.z - 1.04 * b) + (fit.w + 1.04 * b);
    const vec3 sh = lit.sh[0].rgb + lit.sh[1].rgb * N.y + lit.sh[2].rgb * N.z + lit.sh[3].rgb * N.x +
                    lit.sh[4].rgb * N.x * N.y + lit.sh[5].rgb * N.y * N.z + lit.sh[6].rgb * (3.0 * N.z * N.z - 1.0) +
                    lit.sh[7].rgb * N.x * N.z + lit.sh[8].rgb * (N.x * N.x - N.y * N.y);
    return color + max(sh, vec3(0.0)) * albedo * (1.0 - metal) * (1.0 - env) +
           textureLod(uEnv, SkyUV(reflect(-V, N)), rough * lit.surface.z * 0.85).rgb * env;
}
#endif
