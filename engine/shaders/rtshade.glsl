// Shading of ray hits: random numbers, the sky, the surface's BRDF and the direct light of the
// sun and one lamp with shadow rays. Include after raytrace.glsl.
#ifdef VULKAN
layout(binding = 11) uniform sampler2D uEnv;
#else
layout(binding = 6) uniform sampler2D uEnv;
#endif

const float RT_PI = 3.14159265358979;

uint gRtSeed = 0u;

uint Pcg(uint v) {
    uint s = v * 747796405u + 2891336453u;
    uint w = ((s >> ((s >> 28u) + 4u)) ^ s) * 277803737u;
    return (w >> 22u) ^ w;
}

float Rand() {
    gRtSeed = Pcg(gRtSeed);
    return float(gRtSeed) / 4294967296.0;
}

// The environment map in direction d at a mip level (0 sharp, higher blurrier).
vec3 RtSkyLod(vec3 d, float strength, float level) {
    vec3 b = vec3(d.x, -d.z, d.y);
    float u = -atan(b.y, b.x) / (2.0 * RT_PI) + 0.5;
    float v = atan(b.z, length(b.xy)) / RT_PI + 0.5;
    return textureLod(uEnv, vec2(u, 1.0 - v), level).rgb * strength;
}

vec3 RtSky(vec3 d, float strength) { return RtSkyLod(d, strength, 0.0); }

vec3 RtSchlick(vec3 f0, float c) { return f0 + (1.0 - f0) * pow(1.0 - clamp(c, 0.0, 1.0), 5.0); }

float RtSmith(float nv, float nl, float a) {
    float k = a * 0.5;
    return (nv / (nv * (1.0 - k) + k)) * (nl / (nl * (1.0 - k) + k));
}

vec3 RtBrdf(RtSurface s, vec3 V, vec3 L) {
    vec3 n = s.normal;
    float nl = dot(n, L);
    if (nl <= 0.0) return vec3(0.0);
    float nv = max(dot(n, V), 1e-4);
    vec3 H = normalize(V + L);
    float nh = max(dot(n, H), 0.0);
    float a = s.roughness * s.roughness;
    float a2 = a * a;
    float dd = nh * nh * (a2 - 1.0) + 1.0;
    float D = a2 / (RT_PI * dd * dd);
    float G = RtSmith(nv, nl, a);
    vec3 f0 = mix(vec3(0.04), s.albedo, s.metallic);
    vec3 F = RtSchlick(f0, dot(V, H));
    vec3 specular = D * G * F / (4.0 * nv * nl);
    vec3 diffuse = (1.0 - F) * (1.0 - s.metallic) * s.albedo / RT_PI;
    return (diffuse + specular) * nl;
}

// An orthonormal basis round n (from the sign of its z).
void RtBasis(vec3 n, out vec3 t, out vec3 b) {
    float sgn = n.z >= 0.0 ? 1.0 : -1.0;
    float a = -1.0 / (sgn + n.z);
    float c = n.x * n.y * a;
    t = vec3(1.0 + sgn * n.x * n.x * a, sgn * c, -sgn * n.x);
    b = vec3(c, sgn + n.y * n.y * a, -n.y);
}

vec3 RtDirectLight(RtSurface s, vec3 V, int lightCount) {
    vec3 p = s.position + s.geoNormal * 1e-3;
    vec3 sum = vec3(0.0);
    if (any(greaterThan(uSunColor, vec3(0.0)))) {
        float cosT = mix(1.0, uSunCosAngle, Rand());
        float sinT = sqrt(max(0.0, 1.0 - cosT * cosT));
        float phi = 2.0 * RT_PI * Rand();
        vec3 t, b;
        RtBasis(uToSun, t, b);
        vec3 L = normalize(t * cos(phi) * sinT + b * sin(phi) * sinT + uToSun * cosT);
        if (dot(s.normal, L) > 0.0 && dot(s.geoNormal, L) > 0.0 && !RtOccluded(p, L, 1e30))
            sum += RtBrdf(s, V, L) * uSunColor;
    }
    if (lightCount > 0) {
        int i = min(int(Rand() * float(lightCount)), lightCount - 1);
        RtLight l = rtLights[i];
        vec3 toL = l.posRange.xyz - p;
        float d2 = max(dot(toL, toL), 1e-4);
        float d = sqrt(d2);
        vec3 L = toL / d;
        float att = 1.0 / d2;
        if (l.posRange.w > 0.0) {
            float x = d / l.posRange.w;
            float f = clamp(1.0 - x * x * x * x, 0.0, 1.0);
            att *= f * f;
        }
        float facing = -dot(L, l.dir.xyz);
        if (l.params.w > 1.5) att *= max(0.0, facing);
        else if (l.params.w > 0.5) att *= smoothstep(l.params.x, l.params.y, facing);
        if (att > 0.0 && dot(s.normal, L) > 0.0 && !RtOccluded(p, L, d - 2e-3))
            sum += RtBrdf(s, V, L) * l.color.rgb * att * float(lightCount);
    }
    return sum;
}
