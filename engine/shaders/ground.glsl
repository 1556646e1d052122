// Deformable ground and characters' surfaces: hollows pressed into snow, mud or sand (a wrapped
// heightfield of depths in the environment data, seen with a short parallax march and shaded by
// their depth), and a character's wet, dusty and muddy surface up from the feet.
#include "ocean.glsl"   // the environment data (KX_ENV) and the ocean

const int kGroundBlock = 25606;
#ifndef VK_SET
uniform vec4 uSurface[2];   // a character's surface tint (CharacterSurface's a and b)
#endif

bool GroundOn() { return KX_ENV(kGroundBlock + 1).x > 0.5; }

#ifdef VK_SET
// The characters' surfaces on Vulkan: 512 slots of two vec4 after the ground's cells, an object's
// slot its index mod 512 holding (object index + 1, the feet's height, the body's height, 1), then
// (wet, dust, mud, the wet line). False unless the slot holds this object's surface.
const int kGroundSurfaces = kGroundBlock + 2 + 16384;
bool CharacterSlot(uint object, out vec4 a, out vec4 b) {
    a = vec4(0.0);
    b = vec4(0.0);
    if (object == 0xFFFFFFFFu || KX_ENV(kGroundBlock + 1).z < 0.5) return false;
    const int slot = kGroundSurfaces + 2 * int(object % 512u);
    const vec4 s = KX_ENV(slot);
    if (uint(s.x + 0.5) != object + 1u) return false;
    a = vec4(s.w, s.y, s.z, 0.0);
    b = KX_ENV(slot + 1);
    return true;
}
#endif

// A cell's depth (pressed in; negative a raised rim), 0 outside the heightfield.
float GroundCellDepth(ivec2 cell) {
    const vec4 h0 = KX_ENV(kGroundBlock);
    const int n = int(h0.w + 0.5);
    const ivec2 corner = ivec2(floor(h0.xy + 0.5));
    if (n < 1 || any(lessThan(cell, corner)) || any(greaterThanEqual(cell, corner + n))) return 0.0;
    const ivec2 slot = ivec2(((cell.x % n) + n) % n, ((cell.y % n) + n) % n);
    const int k = slot.y * n + slot.x;
    return KX_ENV(kGroundBlock + 2 + k / 4)[k % 4];
}

// The depth at xz, bilinear between cell centres.
float GroundDepth(vec2 xz) {
    const float cell = max(KX_ENV(kGroundBlock).z, 1e-4);
    const vec2 g = xz / cell - 0.5;
    const vec2 b = floor(g), f = g - b;
    const ivec2 c = ivec2(b);
    return mix(mix(GroundCellDepth(c), GroundCellDepth(c + ivec2(1, 0)), f.x),
               mix(GroundCellDepth(c + ivec2(0, 1)), GroundCellDepth(c + ivec2(1, 1)), f.x), f.y);
}

// The shift from p to the hollow's floor seen along V (towards the eye), and the depth there.
vec3 GroundParallax(vec3 p, vec3 V, float cap, out float depth) {
    depth = GroundDepth(p.xz);
    if (depth <= 0.0005) return vec3(0.0);
    const float vy = max(V.y, 0.12);
    const float tMax = min(cap, 4.0 * depth) / vy;
    float lastT = 0.0, lastDiff = -depth;
    for (int s = 1; s <= 10; ++s) {
        const float t = tMax * float(s) / 10.0;
        const float d = GroundDepth(p.xz - V.xz * t);
        const float diff = vy * t - d;
        if (diff >= 0.0) {
            const float tHit = mix(lastT, t, clamp(-lastDiff / max(diff - lastDiff, 1e-6), 0.0, 1.0));
            depth = GroundDepth(p.xz - V.xz * tHit);
            return -V * tHit;
        }
        lastT = t;
        lastDiff = diff;
        depth = d;
    }
    return -V * tMax;
}

// The UV shift that matches a world shift on the surface, through the derivatives.
vec2 GroundUVShift(vec3 shift, vec3 dPdx, vec3 dPdy, vec2 dUVdx, vec2 dUVdy) {
    const float a11 = dot(dPdx, dPdx), a12 = dot(dPdx, dPdy), a22 = dot(dPdy, dPdy);
    const float det = a11 * a22 - a12 * a12;
    if (abs(det) < 1e-14) return vec2(0.0);
    const float b1 = dot(shift, dPdx), b2 = dot(shift, dPdy);
    const float x = (b1 * a22 - b2 * a12) / det, y = (a11 * b2 - a12 * b1) / det;
    return dUVdx * x + dUVdy * y;
}

// A hollow's shading: its walls tilt the normal, its floor darkens by the ground's kind
// (0 snow, 1 mud, 2 sand).
void GroundShade(vec3 p, float cap, float kind, float depth, inout vec3 N, inout vec3 base, inout float roughness) {
    const float cell = max(KX_ENV(kGroundBlock).z, 1e-4);
    const float gx = (GroundDepth(p.xz + vec2(cell, 0.0)) - GroundDepth(p.xz - vec2(cell, 0.0))) / (2.0 * cell);
    const float gz = (GroundDepth(p.xz + vec2(0.0, cell)) - GroundDepth(p.xz - vec2(0.0, cell))) / (2.0 * cell);
    if (abs(gx) + abs(gz) > 1e-5) N = normalize(N + vec3(gx, 0.0, gz) * clamp(N.y, 0.0, 1.0));
    const float k = clamp(depth / max(cap, 1e-4), 0.0, 1.0);
    const int kindOf = int(kind + 0.5);
    if (kindOf == 0) {
        base = mix(base, base * vec3(0.72, 0.8, 0.95), 0.7 * k);
    } else if (kindOf == 1) {
        base *= 1.0 - 0.35 * k;
        roughness = mix(roughness, max(0.45 * roughness, 0.12), k);
    } else {
        base *= 1.0 - 0.22 * k;
    }
}

float GH(vec2 q) { return fract(sin(dot(q, vec2(127.1, 311.7))) * 43758.5453); }
float GVN(vec2 p) {
    const vec2 i = floor(p), f = p - i;
    const vec2 u = f * f * (3.0 - 2.0 * f);
    return mix(mix(GH(i), GH(i + vec2(1.0, 0.0)), u.x), mix(GH(i + vec2(0.0, 1.0)), GH(i + vec2(1.0, 1.0)), u.x), u.y);
}

// A character's wet, dust and mud: a = (1 on, the feet's height, the body's height), b = (wet,
// dust, mud, the wet line as a share of the height).
void CharacterSurface(vec4 a, vec4 b, vec3 p, vec3 G, inout vec3 N, inout vec3 base, inout float roughness,
                      inout float metallic) {
    if (a.x < 0.5) return;
    const float h = (p.y - a.y) / max(a.z, 0.1);
    const float n = 0.6 * GVN(11.0 * p.xz + vec2(13.0 * p.y, 5.0 * p.y)) + 0.4 * GVN(37.0 * p.xz + 29.0 * p.y);
    if (b.z > 0.003) {
        const float top = 0.03 + 0.42 * b.z;
        const float m = (1.0 - smoothstep(top - 0.03, top + 0.03, h + 0.12 * (n - 0.5))) * smoothstep(0.0, 0.2, b.z) *
                        (0.75 + 0.25 * n);
        base = mix(base, vec3(0.2, 0.14, 0.085), 0.92 * m);
        roughness = mix(roughness, 0.7, m);
        metallic *= 1.0 - m;
    }
    if (b.y > 0.003) {
        const float d = clamp(b.y * mix(0.5, 1.0, 1.0 - smoothstep(0.0, 0.55, h)) * (0.65 + 0.35 * clamp(G.y, 0.0, 1.0)) *
                                  (0.7 + 0.6 * n),
                              0.0, 1.0);
        base = mix(base, vec3(0.6, 0.5, 0.38), 0.78 * d);
        roughness = mix(roughness, 0.95, d);
        metallic *= 1.0 - 0.8 * d;
    }
    if (b.x > 0.003) {
        const float w = b.x * (1.0 - smoothstep(b.w - 0.03, b.w + 0.03, h));
        base *= mix(1.0, 0.55, w * (1.0 - 0.5 * metallic));
        roughness = mix(roughness, max(0.3 * roughness, 0.07), w);
        N = normalize(mix(N, G, 0.3 * w));
    }
}
