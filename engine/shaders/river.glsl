// Rivers: flowing water along a baked flow map (r, g the current, b the foam, a the depth). Two
// copies of the ripples are carried downstream and cross-faded so that the pattern flows without
// stretching; white water shows foam lace, standing waves stand where it runs fast, and shallow
// water shows its bed and caustics.

float RH(vec2 p) {
    p = fract(p * vec2(123.34, 456.21));
    p += dot(p, p + 45.32);
    return fract(p.x * p.y);
}
vec2 RH2(vec2 p) { return vec2(RH(p), RH(p + 17.0)); }

// Value noise (x) with its analytic gradient (yz).
vec3 RN(vec2 x) {
    const vec2 i = floor(x), f = x - i;
    const vec2 u = f * f * (3.0 - 2.0 * f), du = 6.0 * f * (1.0 - f);
    const float a = RH(i), b = RH(i + vec2(1.0, 0.0)), c = RH(i + vec2(0.0, 1.0)), d = RH(i + vec2(1.0, 1.0));
    const float v = a + (b - a) * u.x + (c - a) * u.y + (a - b - c + d) * u.x * u.y;
    const vec2 g = du * vec2(b - a + (a - b - c + d) * u.y, c - a + (a - b - c + d) * u.x);
    return vec3(v, g);
}

// The distances to the nearest and the second-nearest jittered point of the 3 x 3 cells around x.
vec2 RC(vec2 x) {
    const vec2 i = floor(x);
    float d1 = 1e9, d2 = 1e9;
    for (int y = -1; y <= 1; ++y)
        for (int xx = -1; xx <= 1; ++xx) {
            const vec2 c = i + vec2(xx, y);
            const float h = RH(c);
            const vec2 pt = c + vec2(h, RH(c + 17.0 * h + 3.1));
            const float d = length(x - pt);
            if (d < d1) {
                d2 = d1;
                d1 = d;
            } else if (d < d2) {
                d2 = d;
            }
        }
    return vec2(d1, d2);
}

// The ripples' slope at q, in the current's axes (along dir, across perp), back in world axes.
vec2 RiverRippleAt(vec2 q, vec2 dir, vec2 perp, float lines, bool lean) {
    if (lean) return RN(q * vec2(0.8, 2.0) + vec2(17.1, 5.3)).yz * vec2(0.8, 2.0);
    const vec2 a = vec2(dot(q, dir), dot(q, perp));
    vec2 s = RN(a * vec2(0.8, 2.0) + vec2(17.1, 5.3)).yz * vec2(0.8, 2.0);
    const vec2 k = mix(vec2(1.7, 4.2), vec2(0.18, 4.5), lines);
    s += RN(a * k + vec2(3.7, 1.1)).yz * k * mix(0.5, 0.35, lines);
    return dir * s.x + perp * s.y;
}

// Full shading anchors the pattern to a 6 m grid, each anchor shifting it, so that a current that
// turns doesn't wind it up.
vec2 RiverRipple(vec2 q, vec2 dir, vec2 perp, float lines, bool lean) {
    if (lean) return RiverRippleAt(q, dir, perp, lines, true) * 0.06;
    const vec2 g = q / 6.0, cell = floor(g), f = g - cell;
    const vec2 w = f * f * (3.0 - 2.0 * f);
    vec2 s = vec2(0.0);
    for (int j = 0; j <= 1; ++j)
        for (int i = 0; i <= 1; ++i) {
            const vec2 anchor = cell + vec2(i, j);
            const float weight = (i == 1 ? w.x : 1.0 - w.x) * (j == 1 ? w.y : 1.0 - w.y);
            s += RiverRippleAt(q + 50.0 * RH2(anchor), dir, perp, lines, false) * weight;
        }
    return s * 0.06;
}

// Changes the normal, base colour, roughness and alpha of a river's surface; flow is the flow
// map's texel at the point, motion (6, the current at full scale in m/s, foam strength, depth),
// distance the horizontal distance to the camera.
void RiverSurface(vec4 flow, vec3 world, vec4 motion, float time, float distance, bool lean, inout vec3 N,
                  inout vec3 base, inout float roughness, inout float alpha) {
    const vec2 current = vec2(flow.r * 2.0 - 1.0, 1.0 - flow.g * 2.0) * motion.y;
    const float speed = length(current);
    const vec2 dir = speed > 1e-5 ? current / speed : vec2(1.0, 0.0);
    const vec2 perp = vec2(-dir.y, dir.x);
    const float depth = flow.a;
    const float foamMap = clamp(flow.b * max(motion.z, 0.0), 0.0, 1.0);
    const float churn = smoothstep(0.3, 0.75, foamMap);
    const float white = churn * smoothstep(0.6, 2.2, speed);

    const float ph0 = fract(time / 1.6), ph1 = fract(time / 1.6 + 0.5);
    const float w0 = 1.0 - abs(2.0 * ph0 - 1.0), w1 = 1.0 - w0;
    const vec2 p0 = world.xz - current * ph0 * 1.6;
    const vec2 p1 = world.xz - current * ph1 * 1.6 + vec2(7.31, 3.17);
    const float near = 1.0 - smoothstep(60.0, 220.0, distance);

    vec2 slope = vec2(0.0);
    if (near > 0.0) {
        const float amp = (0.7 + 1.3 * smoothstep(0.15, 2.0, speed) + 2.5 * churn) * near;
        const float lines = smoothstep(0.1, 0.8, speed) * (1.0 - 0.7 * churn);
        slope = (RiverRipple(p0 * 1.5, dir, perp, lines, lean) * w0 + RiverRipple(p1 * 1.5, dir, perp, lines, lean) * w1) *
                amp;
    }
    if (!lean && white > 0.01) {
        const float along = dot(world.xz, dir);
        const float across = RN(vec2(dot(world.xz, perp) * 0.6, along * 0.15)).x;
        const float phase = along * 6.2831853 / 1.3 + 4.0 * across + 0.6 * sin(3.1 * time + 6.0 * across);
        slope += dir * cos(phase) * (6.2831853 / 1.3) * 0.05 * white * near;
    }

    float pattern = 0.0, foam = 0.0;
    if (foamMap > 0.03) {
        const vec2 s0 = p0 * 0.8, s1 = p1 * 0.8;
        if (lean) {
            pattern = 0.7 * (RN(2.2 * s0).x * w0 + RN(2.2 * s1).x * w1) + 0.3 * (RN(6.0 * s0).x * w0 + RN(6.0 * s1).x * w1);
        } else {
            float part[2];
            for (int c = 0; c < 2; ++c) {
                const vec2 s = c == 0 ? s0 : s1;
                const vec4 o = c == 0 ? vec4(0.0) : vec4(4.0, 9.0, 17.0, 13.0);
                const vec3 warp = RN(0.9 * s + o.x);
                const vec2 cells = RC(1.6 * s + warp.yz * 0.35 + o.y);
                const float lace = 1.0 - smoothstep(0.0, 0.5, cells.y - cells.x);
                const float tear = RN(2.3 * s + 7.0 + o.z).x;
                const float bubbles = RN(5.0 * s + 3.0 + o.w).x;
                part[c] = 0.5 * lace * smoothstep(0.25, 0.75, tear) + 0.35 * bubbles + 0.5 * warp.x;
            }
            pattern = part[0] * w0 + part[1] * w1;
        }
        const float thr = 1.15 - 0.75 * foamMap;
        foam = smoothstep(thr - 0.18, thr + 0.12, pattern) * smoothstep(0.03, 0.2, foamMap) * mix(0.55, 1.0, near);
    }

    const float deep = smoothstep(0.05, 0.9, depth);
    base = mix(base * 1.6 + vec3(0.09, 0.09, 0.06), mix(base, vec3(0.015, 0.06, 0.045), 0.6) * 0.75, deep);
    alpha = mix(0.28, clamp(alpha + 0.18, 0.0, 0.96), deep);
    if (!lean && deep < 0.95 && near > 0.0) {
        const float c = mix(RN(2.4 * p0).x, RN(2.4 * p1 + 11.0).x, w1);
        const float k = clamp(1.0 - 4.0 * abs(c - 0.5), 0.0, 1.0);
        base += k * k * k * (1.0 - deep) * near * vec3(0.12, 0.15, 0.12);
    }

    N = normalize(N + vec3(-slope.x, 0.0, -slope.y) * (1.0 + 0.5 * foam));
    const vec3 foamColor = vec3(0.86, 0.9, 0.9) * (0.6 + 0.3 * clamp(pattern, 0.0, 1.0) + 0.15 * churn);
    base = mix(base, foamColor, foam);
    roughness = mix(roughness, 0.75, foam);
    alpha = mix(alpha, 0.92, foam);
}
