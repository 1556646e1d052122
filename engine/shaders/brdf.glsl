// The metallic-roughness lighting maths both renderers share: GGX with Smith visibility and
// Schlick Fresnel, the lean one-lobe variant, the split-sum ambient approximation and the
// octahedral normal code, and the environment map's direction mapping. The including shader
// declares PI.
vec2 DirToUV(vec3 e) {
    vec3 b = vec3(e.x, -e.z, e.y);
    float u = -atan(b.y, b.x) / (2.0 * PI) + 0.5;
    float v = atan(b.z, length(b.xy)) / PI + 0.5;
    return vec2(u, 1.0 - v);
}

vec2 OctEncode(vec3 n) {
    n /= (abs(n.x) + abs(n.y) + abs(n.z));
    if (n.z < 0.0) {
        vec2 s = vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
        n.xy = (1.0 - abs(n.yx)) * s;
    }
    return n.xy;
}

float D_GGX(float NdotH, float a) {
    float a2 = a * a;
    float d = NdotH * NdotH * (a2 - 1.0) + 1.0;
    return a2 / (PI * d * d);
}
float G1(float x, float k) { return x / (x * (1.0 - k) + k); }
float V_SmithGGX(float NdotV, float NdotL, float a) {
    float k = a * 0.5;
    return G1(NdotV, k) * G1(NdotL, k) / max(4.0 * NdotV * NdotL, 1e-4);
}
vec3 F_Schlick(vec3 f0, float VdotH) { return f0 + (1.0 - f0) * pow(1.0 - VdotH, 5.0); }

vec3 BRDF(vec3 N, vec3 V, vec3 L, vec3 albedo, float metallic, float roughness) {
    float a = roughness * roughness;
    vec3 H = normalize(V + L);
    float NdotL = max(dot(N, L), 0.0), NdotV = max(dot(N, V), 1e-4);
    float NdotH = max(dot(N, H), 0.0), VdotH = max(dot(V, H), 0.0);
    vec3 f0 = mix(vec3(0.04), albedo, metallic);
    vec3 F = F_Schlick(f0, VdotH);
    vec3 spec = D_GGX(NdotH, a) * V_SmithGGX(NdotV, NdotL, a) * F;
    vec3 diff = (1.0 - F) * (1.0 - metallic) * albedo / PI;
    return (diff + spec) * NdotL;
}

vec3 LeanLobe(vec3 N, vec3 V, vec3 L, vec3 albedo, float metallic, float roughness) {
    float a = roughness * roughness;
    vec3 H = normalize(V + L);
    float NdotL = max(dot(N, L), 0.0);
    vec3 f0 = mix(vec3(0.04), albedo, metallic);
    vec3 diffuse = (1.0 - f0) * (1.0 - metallic) * albedo / PI;
    return (diffuse + D_GGX(max(dot(N, H), 0.0), a) * 0.25 * f0) * NdotL;
}

vec3 EnvBRDFApprox(vec3 f0, float roughness, float NdotV) {
    vec4 r = roughness * vec4(-1.0, -0.0275, -0.572, 0.022) + vec4(1.0, 0.0425, 1.04, -0.04);
    float a = min(r.x * r.x, exp2(-9.28 * NdotV)) * r.x + r.y;
    vec2 AB = vec2(-1.04, 1.04) * a + r.zw;
    return f0 * AB.x + AB.y;
}

// An area lamp at c facing n, a rectangle of half sizes h along xa and n x xa or a disk, lighting
// its front side only, by representative points: the diffuse from the lamp's point closest to p,
// the specular towards its point closest to the reflected ray with the lobe widened by the lamp's
// size, both within the range window. Times the lamp's colour and shadow by the caller.
vec3 AreaLamp(vec3 c, vec3 n, vec3 xa, vec2 h, bool disc, float range, vec3 p, vec3 N, vec3 V, vec3 albedo,
              float metallic, float roughness) {
    vec3 ya = cross(n, xa);
    if (dot(p - c, n) <= 0.0) return vec3(0.0);
    float window = clamp(1.0 - pow(length(c - p) / range, 4.0), 0.0, 1.0);
    if (window <= 0.0) return vec3(0.0);
    float area = disc ? PI * h.x * h.y : 4.0 * h.x * h.y;
    vec2 q = vec2(dot(p - c, xa), dot(p - c, ya));
    q = disc ? q / max(length(q / h), 1.0) : clamp(q, -h, h);
    vec3 closest = c + xa * q.x + ya * q.y;
    vec3 specPoint = closest;
    vec3 R = reflect(-V, N);
    if (dot(R, n) < -1e-4) {
        float tt = dot(c - p, n) / dot(R, n);
        vec3 hit = p + R * tt;
        vec2 s = vec2(dot(hit - c, xa), dot(hit - c, ya));
        s = disc ? s / max(length(s / h), 1.0) : clamp(s, -h, h);
        specPoint = c + xa * s.x + ya * s.y;
    }
    vec3 Ld = closest - p;
    float d = length(Ld);
    Ld /= max(d, 1e-4);
    vec3 f0 = mix(vec3(0.04), albedo, metallic);
    vec3 Hd = normalize(V + Ld);
    vec3 diffuse = (1.0 - F_Schlick(f0, max(dot(V, Hd), 0.0))) * (1.0 - metallic) * albedo / PI *
                   max(dot(N, Ld), 0.0) * max(-dot(Ld, n), 0.0) / (d * d + area / PI);
    vec3 Ls = specPoint - p;
    float ds = length(Ls);
    Ls /= max(ds, 1e-4);
    float a = roughness * roughness;
    float aWide = clamp(a + sqrt(area / PI) / (2.0 * ds), 0.0, 1.0);
    vec3 Hs = normalize(V + Ls);
    float NdotV = max(dot(N, V), 1e-4), NdotL = max(dot(N, Ls), 0.0);
    vec3 spec = D_GGX(max(dot(N, Hs), 0.0), aWide) * (a * a / max(aWide * aWide, 1e-6)) * V_SmithGGX(NdotV, NdotL, a) *
                F_Schlick(f0, max(dot(V, Hs), 0.0)) * NdotL * max(-dot(Ls, n), 0.0) / (ds * ds + area / PI);
    return (diffuse + spec) * window;
}
