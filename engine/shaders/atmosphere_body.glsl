// The single-scattering atmosphere shared by the sky passes: Rayleigh and Mie scattering along a
// view ray from a viewer above an Earth-sized planet, with ozone absorption, the sun's light
// attenuated on its way in, an even multiple-scattering term and the sunlit ground below the
// horizon. Lengths in metres; `air`, `dust` and `ozone` scale the densities relative to Earth's.
const float kAtmoGround = 6360000.0;
const float kAtmoTop = 6460000.0;
const vec3 kRayleigh = vec3(5.802e-6, 13.558e-6, 33.1e-6);
const float kMieScatter = 3.996e-6;
const float kMieExtinct = 4.4e-6;
const vec3 kOzone = vec3(0.650e-6, 1.881e-6, 0.085e-6);

// Distance along the ray to the sphere of radius `radius` (origin-centred), or -1.
float AtmoSphereHit(vec3 o, vec3 d, float radius, bool nearest) {
    float b = dot(o, d);
    float c = dot(o, o) - radius * radius;
    float disc = b * b - c;
    if (disc < 0.0) return -1.0;
    float s = sqrt(disc);
    float t0 = -b - s, t1 = -b + s;
    if (nearest) return t0 > 0.0 ? t0 : (t1 > 0.0 ? t1 : -1.0);
    return t1;
}

// Rayleigh, Mie and ozone densities at a height.
vec3 AtmoDensity(float h, float air, float dust, float ozone) {
    return vec3(exp(-h / 8000.0) * air, exp(-h / 1200.0) * dust, max(0.0, 1.0 - abs(h - 25000.0) / 15000.0) * ozone);
}

vec3 AtmoExtinction(vec3 dens) {
    return kRayleigh * dens.x + kMieExtinct * dens.y + kOzone * dens.z;
}

// The share of sunlight reaching point p (10 steps towards the sun; 0 behind the planet).
vec3 AtmoSunTransmittance(vec3 p, vec3 toSun, float air, float dust, float ozone) {
    if (AtmoSphereHit(p, toSun, kAtmoGround, true) > 0.0) return vec3(0.0);
    float len = AtmoSphereHit(p, toSun, kAtmoTop, false);
    float ds = max(len, 0.0) / 10.0;
    vec3 depth = vec3(0.0);
    for (int i = 0; i < 10; ++i) {
        vec3 q = p + toSun * (ds * (float(i) + 0.5));
        depth += AtmoExtinction(AtmoDensity(length(q) - kAtmoGround, air, dust, ozone)) * ds;
    }
    return exp(-depth);
}

// Light arriving at the viewer from `dir`: single scattering x 1.6 plus an even multiple
// scattering share, and the sunlit ground (albedo `ground`) when the ray meets it.
vec3 AtmosphereRadiance(vec3 dir, vec3 toSun, vec3 sunIllum, vec3 ground, float air, float dust, float ozone,
                        float altitude) {
    vec3 o = vec3(0.0, kAtmoGround + max(altitude, 1.0), 0.0);
    float tGround = AtmoSphereHit(o, dir, kAtmoGround, true);
    float tTop = AtmoSphereHit(o, dir, kAtmoTop, false);
    float len = tGround > 0.0 ? tGround : max(tTop, 0.0);
    float ds = len / 32.0;
    float mu = dot(dir, toSun);
    float phaseR = 3.0 / (16.0 * 3.14159265) * (1.0 + mu * mu);
    float g = 0.76;
    float phaseM = 3.0 / (8.0 * 3.14159265) * ((1.0 - g * g) * (1.0 + mu * mu)) /
                   ((2.0 + g * g) * pow(max(1.0 + g * g - 2.0 * g * mu, 1e-4), 1.5));
    vec3 single = vec3(0.0), multiple = vec3(0.0);
    vec3 viewDepth = vec3(0.0);
    for (int i = 0; i < 32; ++i) {
        vec3 p = o + dir * (ds * (float(i) + 0.5));
        vec3 dens = AtmoDensity(length(p) - kAtmoGround, air, dust, ozone);
        vec3 ext = AtmoExtinction(dens);
        viewDepth += ext * ds * 0.5;
        vec3 tView = exp(-viewDepth);
        vec3 tSun = AtmoSunTransmittance(p, toSun, air, dust, ozone);
        vec3 scatterR = kRayleigh * dens.x, scatterM = vec3(kMieScatter * dens.y);
        single += tView * tSun * (scatterR * phaseR + scatterM * phaseM) * ds;
        float up = clamp(dot(normalize(p), toSun) * 2.0 + 0.3, 0.0, 1.0);
        multiple += tView * (scatterR + scatterM) * (0.1 * up / (4.0 * 3.14159265)) * ds;
        viewDepth += ext * ds * 0.5;
    }
    vec3 light = (single * 1.6 + multiple) * sunIllum;
    if (tGround > 0.0) {
        vec3 hit = o + dir * tGround;
        vec3 n = normalize(hit);
        float lit = max(dot(n, toSun), 0.0);
        light += exp(-viewDepth) * AtmoSunTransmittance(hit + n, toSun, air, dust, ozone) * sunIllum * ground * lit /
                 3.14159265;
    }
    return light;
}
