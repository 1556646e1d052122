// Wind and movers on lit vertices: trees and grass sway with gusts and leaf flutter, grass is
// trampled and pushed aside by passing movers (the vegetation's block of the environment data),
// hair cards blow and trail their own motion, and far trees and objects turn into camera-facing
// impostor cards.
#include "ocean.glsl"   // the environment data (KX_ENV) and the ocean

#ifdef VK_SET
#define KX_WIND0 frame.wind0
#define KX_WIND1 frame.wind1
#else
uniform vec4 uWind[2];
#define KX_WIND0 uWind[0]
#define KX_WIND1 uWind[1]
#endif

const int kVegetationBlock = 43016;

// The sway factor of a tree at origin (with its gusts), shared by the impostors.
float WindSwayFactor(vec2 origin, float k, float t, out float gust) {
    const float s = KX_WIND0.z;
    const vec2 wind = KX_WIND0.xy;
    const float phase = dot(origin, vec2(0.37, 0.61));
    float sway = 0.65 + 0.35 * sin(0.9 * t / k + phase) + 0.2 * sin(2.1 * t / k + 1.7 * phase) * sin(0.37 * t + phase);
    const float roll = 0.55 * t - dot(origin, wind) * 0.035;
    gust = smoothstep(0.5, 1.2, s) * max(0.6 * sin(roll) + 0.4 * sin(2.3 * roll + 1.7), 0.0);
    sway *= 1.0 + 0.9 * gust * (0.7 + 0.3 * sin(3.1 * t / k + 2.3 * phase));
    return sway;
}

// A tree's or plant's sway at world (its origin at origin): the top leans downwind and sinks a
// little, leaves flutter.
vec3 WindSway(vec3 world, vec3 origin, vec4 motion, float t) {
    const float s = KX_WIND0.z;
    if (!(s > 0.0)) return vec3(0.0);
    const vec2 wind = KX_WIND0.xy;
    const float h = max(world.y - origin.y, 0.0);
    const float k = max(motion.z, 0.2);
    float gust;
    const float sway = WindSwayFactor(origin.xz, k, t, gust);
    const float lean = s * motion.y * sway * h * h / (100.0 * k);
    vec3 offset = vec3(wind.x * lean, -0.5 * lean * lean / max(h, 0.5), wind.y * lean);
    if (motion.w > 0.0) {
        const float a = s * (1.0 + gust) * motion.w * 0.035 * min(0.3 * h, 1.0);
        offset += a * vec3(sin(6.3 * t + dot(world, vec3(3.1, 1.7, 2.3))), sin(7.7 * t + dot(world, vec3(1.3, 2.9, 0.7))),
                           sin(5.9 * t + dot(world, vec3(2.2, 0.9, 3.3))));
    }
    return offset;
}

// A hair card's vertex (v: 0 at the root, 1 at the tip) blown by the wind and trailing the
// vertex's own motion, never further than 1.5 x motion.y at the tip, never into the body.
vec3 HairSway(vec3 world, float v, vec3 n, vec4 motion, float t, vec3 velocity) {
    if (v <= 0.0) return vec3(0.0);
    const float s = min(KX_WIND0.z, 2.5);
    const vec2 wind = KX_WIND0.xy;
    const float k = max(motion.z, 0.2);
    const float along = v * v;
    vec3 offset = vec3(0.0);
    if (s > 0.0) {
        const float phase = dot(world, vec3(1.7, 0.9, 2.3));
        const float gust = 0.6 + 0.4 * sin(1.3 * t / k + 0.7 * phase) + 0.25 * sin(2.9 * t / k + 1.6 * phase) * sin(0.43 * t + phase);
        const float lean = min(s * gust, 1.5) * motion.y * along;
        offset = vec3(wind.x * lean, 0.2 * abs(lean), wind.y * lean);
        offset += s * motion.w * 0.012 * along *
                  vec3(sin(6.3 * t + 4.1 * phase), sin(7.7 * t + 3.3 * phase), sin(5.9 * t + 5.2 * phase));
    }
    const float speed = length(velocity);
    if (speed > 0.02) offset -= velocity * (min(speed, 12.0) / speed) * 0.22 * motion.y * along / k;
    const float limit = 1.5 * max(motion.y, 0.0) * along;
    const float len = length(offset);
    if (len > limit) offset *= len > 0.0 ? limit / len : 0.0;
    if (dot(n, n) > 1e-12) {
        const vec3 nn = normalize(n);
        offset -= nn * min(dot(offset, nn), 0.0);
    }
    return offset;
}

bool VegetationOn() { return KX_WIND1.y > 0.5; }

// A trample map cell's push (x, z), 0 outside the map.
vec2 TrampleCell(ivec2 cell, vec4 header) {
    const int n = int(header.w + 0.5);
    const ivec2 corner = ivec2(floor(header.xy + 0.5));
    if (n < 1 || any(lessThan(cell, corner)) || any(greaterThanEqual(cell, corner + n))) return vec2(0.0);
    const ivec2 slot = ivec2(((cell.x % n) + n) % n, ((cell.y % n) + n) % n);
    const int i = slot.y * n + slot.x;
    const vec4 pair = KX_ENV(kVegetationBlock + 2 + i / 2);
    return (i % 2 == 0) ? pair.xy : pair.zw;
}

// A grass blade bent over about its base by the trample map's push.
vec3 Trample(vec3 world, vec3 origin) {
    if (!VegetationOn()) return vec3(0.0);
    const vec4 header = KX_ENV(kVegetationBlock);
    const float cell = max(header.z, 1e-4);
    const vec2 g = world.xz / cell - 0.5;
    const vec2 i = floor(g), f = g - i;
    const ivec2 c = ivec2(i);
    // The four cells in a loop kept rolled (one copy of the cell's look-up to compile), each row's
    // two mixed along x, then the rows along y.
    vec2 left = vec2(0.0), near = vec2(0.0), far = vec2(0.0);
    KX_ROLLED for (int k = 0; k < 4; ++k) {
        const vec2 cell = TrampleCell(c + ivec2(k & 1, k >> 1), header);
        if ((k & 1) == 0) {
            left = cell;
            continue;
        }
        const vec2 row = mix(left, cell, f.x);
        if (k == 1) near = row;
        else far = row;
    }
    const vec2 push = mix(near, far, f.y);
    const float m = length(push);
    if (m < 0.001) return vec3(0.0);
    const float angle = min(m, 1.0) * 1.22;
    const float h = max(world.y - origin.y, 0.0);
    const vec2 d = push / m;
    return vec3(d.x * sin(angle) * h, (cos(angle) - 1.0) * h, d.y * sin(angle) * h);
}

// Plants pushed aside by movers that passed (the wake points), springing back.
vec3 Wake(vec3 world, vec3 origin, vec4 motion, float t) {
    if (!VegetationOn()) return vec3(0.0);
    const int count = int(KX_ENV(kVegetationBlock + 1).y + 0.5);
    const float wd = 6.5 * sqrt(1.0 - 0.35 * 0.35);
    vec2 push = vec2(0.0);
    for (int i = 0; i < count; ++i) {
        const vec4 a = KX_ENV(kVegetationBlock + 8194 + 2 * i), b = KX_ENV(kVegetationBlock + 8195 + 2 * i);
        const float age = a.z, reach = a.w;
        if (!(age > 0.0)) continue;
        const vec2 away = origin.xz - a.xy;
        const float d = length(away);
        if (d >= reach) continue;
        const float speed = length(b.xy);
        const vec2 along = speed < 0.001 ? vec2(0.0) : b.xy / speed;
        vec2 dir = (d <= 0.001 ? along : away / d) + 0.6 * along;
        dir = dot(dir, dir) > 1e-12 ? normalize(dir) : vec2(0.0);
        const float spring = (6.5 * 6.5 / wd) * exp(-0.35 * 6.5 * age) * sin(wd * age) * 0.1;
        push += dir * (1.0 - smoothstep(0.25 * reach, reach, d)) * b.z * spring;
    }
    const float len = length(push);
    const float m = min(len, 1.5);
    if (m < 1e-4) return vec3(0.0);
    const vec2 dir = push / len;
    const float h = max(world.y - origin.y, 0.0);
    const float lean = min(m * max(motion.y, 0.3) * 0.1 * h * min(h, 4.0) / max(motion.z, 0.2), 0.25 * h);
    vec3 offset = vec3(dir.x * lean, -0.5 * lean * lean / max(h, 0.5), dir.y * lean);
    const float f = m * max(motion.w, 0.5) * 0.06 * min(0.3 * h, 1.0);
    offset += f * vec3(sin(9.1 * t + dot(world, vec3(3.1, 1.7, 2.3))), sin(10.3 * t + dot(world, vec3(1.3, 2.9, 0.7))),
                       sin(8.7 * t + dot(world, vec3(2.2, 0.9, 3.3))));
    return offset;
}

// A far tree's card turned to the eye, showing the one of n views drawn from that side.
vec3 ImpostorVertex(vec3 local, mat4 M, vec3 eye, vec4 motion, inout vec2 uv, out vec3 normal) {
    const vec3 origin = M[3].xyz;
    const vec3 up = normalize(M[1].xyz);
    vec3 toEye = eye - origin;
    toEye -= up * dot(toEye, up);
    toEye = dot(toEye, toEye) > 1e-10 ? normalize(toEye) : normalize(M[2].xyz);
    const vec3 right = normalize(cross(up, toEye));
    const float n = max(motion.y, 1.0);
    const float view = mod(floor(atan(dot(toEye, normalize(M[0].xyz)), dot(toEye, normalize(M[2].xyz))) / 6.2831853 * n + 0.5), n);
    uv.x = (uv.x + view) / n;
    normal = normalize(toEye + 0.6 * up);
    vec3 world = origin + right * local.x * length(M[0].xyz) + up * local.y * length(M[1].xyz);
    const float s = KX_WIND0.z;
    if (s > 0.0) {
        const float h = max(local.y * length(M[1].xyz), 0.0);
        float gust;
        const float sway = WindSwayFactor(origin.xz, 1.0, KX_WIND0.w, gust);
        const float lean = s * sway * 0.04 * h * h / 10.0;
        world += vec3(KX_WIND0.x, 0.0, KX_WIND0.y) * lean;
    }
    return world;
}

// An object seen from anywhere above: the card faces the eye and shows the cell of an octahedral
// grid of views nearest the eye's direction.
vec3 OctImpostorVertex(vec3 local, mat4 M, vec3 eye, vec4 motion, inout vec2 uv, out vec3 normal) {
    const float h = motion.z * 0.5;
    const float v2 = 1.0 - uv.y;
    const vec3 centre = (M * vec4(local - vec3((2.0 * uv.x - 1.0) * h, (2.0 * v2 - 1.0) * h, 0.0), 1.0)).xyz;
    vec3 toEye = eye - centre;
    toEye = dot(toEye, toEye) > 1e-10 ? normalize(toEye) : normalize(M[2].xyz);
    const mat3 axes = mat3(normalize(M[0].xyz), normalize(M[1].xyz), normalize(M[2].xyz));
    vec3 d = transpose(axes) * toEye;
    d.y = max(d.y, 0.0);
    const vec2 p = d.xz / max(abs(d.x) + abs(d.y) + abs(d.z), 1e-6);
    const vec2 oct = vec2(p.x + p.y, p.x - p.y) * 0.5 + 0.5;
    const float n = max(motion.y, 2.0);
    const vec2 cell = floor(oct * (n - 1.0) + 0.5);
    vec3 right = cross(axes[1], toEye);
    right = dot(right, right) > 1e-10 ? normalize(right) : axes[0];
    const vec3 up2 = cross(toEye, right);
    const float scale = max(max(length(M[0].xyz), length(M[1].xyz)), length(M[2].xyz));
    const vec3 world = centre + right * (2.0 * uv.x - 1.0) * h * scale + up2 * (2.0 * v2 - 1.0) * h * scale;
    uv = vec2((cell.x + uv.x) / n, ((n - 1.0 - cell.y) + uv.y) / n);
    normal = toEye;
    return world;
}

// A lit vertex moved by its material's motion (kind in motion.x): world, normal, tangent and UV in
// place; the shift of last frame's position is returned. rest is the unmoved world position,
// prevRest last frame's; dt the frame's time step. impostor: the card's previous clip is this one.
vec3 MaterialMotion(vec4 motion, vec3 local, mat4 model, vec3 eye, vec3 prevRest, inout vec3 world, inout vec3 normal,
                    inout vec4 tangent, inout vec2 uv, out bool impostor) {
    impostor = false;
    const int kind = int(motion.x + 0.5);
    const float now = KX_WIND0.w, last = KX_WIND1.x;
    const vec3 rest = world;
    if (kind == 1) {
        if (!OceanOn()) return vec3(0.0);
        uv = world.xz;
        const vec3 shift = OceanDisplace(world.xz, length(world.xz - eye.xz));
        world += shift;
        normal = vec3(0.0, 1.0, 0.0);
        return shift;
    }
    // The sway at this frame's time moves the vertex, at last frame's it is the previous shift: one
    // loop over the two times, kept rolled, so the driver compiles the sway once.
    vec3 shift = vec3(0.0);
    if (kind == 2 || kind == 5) {
        const vec3 origin = model[3].xyz;
        vec3 bent = kind == 5 ? Trample(rest, origin) : vec3(0.0);
        bent += Wake(rest, origin, motion, now);
        KX_ROLLED for (int i = 0; i < 2; ++i) {
            const vec3 moved = WindSway(rest, origin, motion, i == 0 ? now : last) + bent;
            if (i == 0) world += moved;
            else shift = moved;
        }
        return shift;
    }
    if (kind == 7) {
        const float dt = now - last;
        const vec3 velocity = dt > 1e-4 ? (rest - prevRest) / max(dt, 0.004) : vec3(0.0);
        KX_ROLLED for (int i = 0; i < 2; ++i) {
            const vec3 moved = HairSway(rest, 1.0 - uv.y, normal, motion, i == 0 ? now : last, velocity);
            if (i == 0) world += moved;
            else shift = moved;
        }
        return shift;
    }
    if (kind == 3 || kind == 4) {
        vec3 n;
        world = kind == 3 ? ImpostorVertex(local, model, eye, motion, uv, n) : OctImpostorVertex(local, model, eye, motion, uv, n);
        normal = n;
        tangent = vec4(normalize(cross(vec3(0.0, 1.0, 0.0), n) + vec3(1e-4, 0.0, 0.0)), 1.0);
        impostor = true;
    }
    return vec3(0.0);
}
