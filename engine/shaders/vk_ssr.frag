#version 460
// Screen-space reflections (Vulkan), traced at half the render size for surfaces up to roughness
// 0.2: a ray from each pixel's surface marched in world space with growing steps against the
// depth, refined by bisection at the first crossing. Output: the scene colour at the hit and a
// confidence that fades at the screen edges, with roughness, with the distance marched and for
// rays coming back towards the camera; zero on a miss (the environment reflection stays).
// Inputs: colour, depth, normal-and-motion, specular (alpha: roughness; below 0 for skin);
// set 1 gives the camera (Vulkan clip: y down, depth 0..1). In a two-view frame each eye is traced
// on its own layers through its own camera (the push's eye).
#define VK_SET 1
#define KX_OWN_PUSH 1
#include "vk_common.glsl"
#include "vk_post.glsl"
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

layout(push_constant) uniform Reflections {
    int frameNumber;   // frame number mod 1024
    int eye;           // 1: the right eye of a two-view frame
} pc;

const float PI = 3.14159265358979;
const int kSteps = 40;
const int kBisections = 6;

bool Orthographic() { return frame.cameraPos.w > 0.5; }

// The traced eye's camera: its jittered view-projection, that matrix's inverse and its position.
mat4 EyeViewProj() { return pc.eye == 1 ? frame.viewProjR : frame.viewProj; }
mat4 EyeInverse() { return pc.eye == 1 ? frame.invViewProjJR : frame.invViewProjJ; }
vec3 EyePosition() { return pc.eye == 1 ? frame.cameraPosR.xyz : frame.cameraPos.xyz; }

vec3 OctDecode(vec2 e) {
    vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
    if (n.z < 0.0) n.xy = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
    return normalize(n);
}

// The depth was drawn with the jittered matrix: positions come back through its inverse.
vec3 WorldAt(vec2 uv, float depth) {
    const vec4 p = EyeInverse() * vec4(uv * 2.0 - 1.0, depth, 1.0);
    return p.xyz / p.w;
}

float ViewDistance(vec3 p) {
    return Orthographic() ? dot(p - EyePosition(), frame.cameraForward.xyz) : length(p - EyePosition());
}

// Two numbers in 0..1 per pixel and frame (a PCG hash on 32-bit unsigned integers).
vec2 Random2(uvec2 pixel, uint n) {
    uvec2 v = pixel + uvec2(n * 7919u, n * 104729u);
    v = v * 1664525u + 1013904223u;
    v.x += v.y * 1664525u;
    v.y += v.x * 1664525u;
    v ^= v >> 16u;
    v.x += v.y * 1664525u;
    v.y += v.x * 1664525u;
    v ^= v >> 16u;
    return vec2(v >> 8u) / 16777216.0;
}

// Where `p` lands on screen and the depth drawn there; false when it leaves the screen or lies
// behind the camera.
bool Project(vec3 p, out vec2 uv, out float depth) {
    const vec4 c = EyeViewProj() * vec4(p, 1.0);
    if (c.w <= 0.0) return false;
    uv = c.xy / c.w * 0.5 + 0.5;
    if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0)))) return false;
    depth = texture(uIn1, uv).r;
    return true;
}

// How far `p` lies behind the surface drawn where it lands (negative: in front).
float Behind(vec3 p, vec2 uv, float depth) { return ViewDistance(p) - ViewDistance(WorldAt(uv, depth)); }

void main() {
    oColor = vec4(0.0);
    const float d = texture(uIn1, vUV).r;
    const float roughness = texture(uIn3, vUV).a;
    if (d >= 1.0 || roughness > 0.2 || roughness < 0.0) return;
    const vec3 P = WorldAt(vUV, d);
    const vec3 N = OctDecode(texture(uIn2, vUV).xy);
    const vec3 V = Orthographic() ? normalize(frame.cameraForward.xyz) : normalize(P - EyePosition());
    const vec2 rnd = Random2(uvec2(gl_FragCoord.xy), uint(pc.frameNumber));

    vec3 R = reflect(V, N);
    const bool rough = roughness > 0.15;
    if (rough) {
        // A GGX-sampled microfacet normal (a = roughness squared).
        const float a = roughness * roughness;
        const float phi = 2.0 * PI * rnd.x;
        const float cosT = sqrt((1.0 - rnd.y) / (1.0 + (a * a - 1.0) * rnd.y));
        const float sinT = sqrt(max(1.0 - cosT * cosT, 0.0));
        const vec3 T = normalize(cross(N, abs(N.y) < 0.99 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0)));
        const vec3 B = cross(N, T);
        const vec3 H = normalize(T * (sinT * cos(phi)) + B * (sinT * sin(phi)) + N * cosT);
        const vec3 Rh = reflect(V, H);
        if (dot(Rh, N) > 0.0) R = Rh;
    }

    // A mirror starts every ray at the same offset, so its hit edges hold still under TAA.
    float stepLength = 0.15 + 0.01 * ViewDistance(P);
    vec3 pos = P + 0.03 * N + R * stepLength * (rough ? rnd.x : 0.5);
    vec2 hitUV = vec2(0.0);
    int hitStep = -1;
    for (int i = 0; i < kSteps; ++i) {
        const vec3 front = pos;
        pos += R * stepLength;
        stepLength *= 1.1;
        vec2 uv;
        float depth;
        if (!Project(pos, uv, depth)) return;
        if (depth >= 1.0) continue;   // sky: nothing to hit here
        const float behind = Behind(pos, uv, depth);
        if (behind <= 0.0) continue;
        if (behind > 0.3 + 1.5 * stepLength) return;   // passed behind something thick
        vec3 lo = front, hi = pos;
        hitUV = uv;
        for (int k = 0; k < kBisections; ++k) {
            const vec3 mid = 0.5 * (lo + hi);
            vec2 muv;
            float mdepth;
            if (Project(mid, muv, mdepth) && mdepth < 1.0 && Behind(mid, muv, mdepth) > 0.0) {
                hi = mid;
                hitUV = muv;
            } else {
                lo = mid;
            }
        }
        hitStep = i;
        break;
    }
    if (hitStep < 0) return;
    // The back of an object (its normal along the ray) is not what the ray would see.
    if (dot(OctDecode(texture(uIn2, hitUV).xy), R) > 0.2) return;
    const vec2 edge = min(hitUV, 1.0 - hitUV);
    const float confidence = smoothstep(0.0, 0.08, min(edge.x, edge.y)) * (1.0 - smoothstep(0.1, 0.2, roughness)) *
                             (1.0 - float(hitStep) / float(kSteps)) * smoothstep(-0.2, 0.2, dot(R, V));
    oColor = vec4(texture(uIn0, hitUV).rgb, confidence);
}
