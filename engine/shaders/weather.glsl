// Weather on surfaces: wetness, puddles with rain rings, a glowing rain's light, lying snow, and
// the shelter map (the height of the highest static surface over each cell) that keeps rain and
// snow from under roofs, for surfaces and for rain particles alike.
#include "ocean.glsl"   // the environment data (KX_ENV) and the ocean

const int kWeatherBlock = 24576;

// The emission a glowing rain adds to the surface (set by WeatherSurface).
vec3 gWeatherGlow = vec3(0.0);

float WH(vec2 q) { return fract(sin(dot(q, vec2(127.1, 311.7))) * 43758.5453); }
float WVN(vec2 p) {
    const vec2 i = floor(p), f = p - i;
    const vec2 u = f * f * (3.0 - 2.0 * f);
    return mix(mix(WH(i), WH(i + vec2(1.0, 0.0)), u.x), mix(WH(i + vec2(0.0, 1.0)), WH(i + vec2(1.0, 1.0)), u.x), u.y);
}

// The shelter map's cell height (cells across n, row j along z, cell i along x).
float WeatherCellHeight(int i, int j, int n) {
    const int k = j * n + i;
    return KX_ENV(kWeatherBlock + 2 + k / 4)[k % 4];
}

// How much of the sky's rain and snow reaches p: 0 under a roof, 1 in the open.
float WeatherExposure(vec3 p) {
    const vec4 h0 = KX_ENV(kWeatherBlock);
    if (h0.w < 0.5) return 1.0;
    const int n = int(h0.w + 0.5);
    const vec2 g = (p.xz - h0.xy) / max(h0.z, 1e-4) - 0.5;
    const vec2 b = floor(g), f = g - b;
    float open[4];
    for (int c = 0; c < 4; ++c) {
        const ivec2 cell = ivec2(b) + ivec2(c & 1, c >> 1);
        if (any(lessThan(cell, ivec2(0))) || any(greaterThanEqual(cell, ivec2(n)))) {
            open[c] = 1.0;
            continue;
        }
        const float h = WeatherCellHeight(cell.x, cell.y, n);
        open[c] = smoothstep(h - 0.6, h - 0.1, p.y);
    }
    return mix(mix(open[0], open[1], f.x), mix(open[2], open[3], f.x), f.y);
}

// The height of the surface the rain lands on under p; false off the shelter map.
bool WeatherSurfaceHeight(vec3 p, out float height) {
    height = -1e6;
    const vec4 h0 = KX_ENV(kWeatherBlock);
    if (h0.w < 0.5) return false;
    const int n = int(h0.w + 0.5);
    const ivec2 cell = ivec2(floor((p.xz - h0.xy) / max(h0.z, 1e-4)));
    if (any(lessThan(cell, ivec2(0))) || any(greaterThanEqual(cell, ivec2(n)))) return false;
    height = WeatherCellHeight(cell.x, cell.y, n);
    return true;
}

// The weather on a surface at p before lighting (G the geometric normal, eye the camera, face the
// cross product of the position's screen derivatives).
void WeatherSurface(vec3 p, vec3 G, vec3 eye, vec3 face, inout vec3 N, inout vec3 base, inout float roughness,
                    inout float metallic) {
    gWeatherGlow = vec3(0.0);
    const vec4 h1 = KX_ENV(kWeatherBlock + 1);
    const float wetness = h1.x, cover = h1.y;
    if (h1.w < 0.5 || (wetness <= 0.002 && cover <= 0.002)) return;
    const float open = WeatherExposure(p);
    if (open < 0.002) return;
    const float up = G.y;
    float wet = 0.0, puddle = 0.0;
    if (wetness > 0.002) {
        wet = wetness * open;
        const float face = 0.6 + 0.4 * smoothstep(-0.2, 0.6, up);
        base *= mix(1.0, 0.55, wet * (1.0 - metallic) * face);
        roughness = mix(roughness, max(0.35 * roughness, 0.08), wet * face);
        if (h1.z > 0.5 && up > 0.9) {
            const float n = 0.7 * WVN(0.28 * p.xz) + 0.3 * WVN(1.3 * p.xz);
            const float t = 0.18 + 0.2 * wet;
            puddle = (1.0 - smoothstep(t - 0.02, t + 0.05, n)) * smoothstep(0.92, 0.98, up) * smoothstep(0.35, 0.8, wet);
            base = mix(base, 0.75 * base, puddle);
            roughness = mix(roughness, 0.02, puddle);
            metallic = mix(metallic, 0.0, puddle);
            N = normalize(mix(N, G, max(puddle, 0.35 * wet)));
        }
    }
    const vec4 tail = KX_ENV(kWeatherBlock + 2 + 1024);
    const float rain = tail.y;
    if (puddle > 0.01 && rain > 0.01) {
        vec2 slope = vec2(0.0);
        for (int grid = 0; grid < 2; ++grid) {
            const float scale = grid == 0 ? 3.1 : 5.3;
            const vec2 q = p.xz * scale + (grid == 0 ? 0.0 : 17.3);
            const vec2 base0 = floor(q);
            for (int y = -1; y <= 1; ++y)
                for (int x = -1; x <= 1; ++x) {
                    const vec2 c = base0 + vec2(x, y);
                    const vec2 drop = c + vec2(WH(c + 3.1), WH(c + 7.7));
                    const float phase = fract(tail.z * (1.1 + 0.4 * WH(c + 1.9)) + WH(c));
                    const vec2 to = q - drop;
                    const float d = length(to);
                    const float r = d - 0.9 * phase;
                    if (abs(r) > 0.112 || d < 1e-5) continue;
                    const float ring = sin(clamp(28.0 * r, -3.14159265, 3.14159265)) * (1.0 - phase) * (1.0 - phase);
                    slope += to / d * ring;
                }
        }
        const vec2 r = slope * 0.45 * min(rain, 1.0) * puddle * open;
        N = normalize(N + vec3(r.x, 0.0, r.y));
    }
    if (tail.x > 0.0) {
        const vec3 c0 = KX_ENV(kWeatherBlock + 3 + 1024).rgb, c1 = KX_ENV(kWeatherBlock + 4 + 1024).rgb,
                   c2 = KX_ENV(kWeatherBlock + 5 + 1024).rgb;
        const float level = dot(face, face) > 1e-16 ? abs(normalize(face).y) : abs(N.y);
        const float wetGlow = smoothstep(0.02, 0.15, wet) * smoothstep(0.6, 0.9, level) * tail.x;
        vec2 away = p.xz - eye.xz;
        away = dot(away, away) > 1e-10 ? normalize(away) : vec2(0.0, 1.0);
        const vec2 q = vec2(dot(p.xz, vec2(away.y, -away.x)), dot(p.xz, away));
        const float k = WH(vec2(floor(3.4 * q.x), 7.3));
        const vec3 streakColor = k < 0.34 ? c0 : k < 0.67 ? c1 : c2;
        const float streak = smoothstep(0.72, 0.9, WVN(vec2(3.4 * q.x, 0.9 * q.y) + 3.1)) * (0.6 + 0.4 * sin(5.0 * tail.z + 40.0 * k));
        const float shine = max(puddle, 0.4);
        const vec2 cell = floor(p.xz * 2.0);
        const float h = WH(cell + 0.37);
        const float f = fract(tail.z * (0.4 + 1.6 * min(rain, 1.0)) * (0.6 + 0.8 * h) + 7.1 * h);
        const vec2 at = (cell + 0.8 * vec2(WH(cell + 4.1), WH(cell + 9.7)) + 0.1) / 2.0;
        const float life = f / 0.15;
        const float rr = 0.03 + 0.12 * life;
        const float hit = life < 1.0 ? (1.0 - life) * (1.0 - smoothstep(rr * 0.5, rr, length(p.xz - at))) : 0.0;
        const float pick = WH(cell + 2.3);
        const vec3 hitColor = pick < 0.34 ? c0 : pick < 0.67 ? c1 : c2;
        const vec3 sum = c0 + c1 + c2;
        gWeatherGlow = streakColor * wetGlow * 1.1 * streak * streak * puddle + hitColor * wetGlow * 1.6 * hit +
                       sum * wetGlow * shine * 0.012;
        base = mix(base, 0.1 * sum, 0.15 * wetGlow * shine);
        metallic = mix(metallic, 0.5, wetGlow * puddle);
    }
    if (cover > 0.002) {
        const float n = 0.6 * WVN(0.6 * p.xz) + 0.4 * WVN(3.1 * p.xz);
        const float c = cover * open;
        const float lie = smoothstep(0.25, 0.65, mix(up, N.y, 0.5)) * smoothstep(n - 0.12, n + 0.12, 1.25 * c - 0.1);
        base = mix(base, vec3(0.86, 0.89, 0.93), lie);
        roughness = mix(roughness, 0.65, lie);
        metallic = mix(metallic, 0.0, lie);
        N = normalize(mix(N, G, 0.8 * lie));
    }
}
