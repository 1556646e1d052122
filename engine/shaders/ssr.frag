#version 450 core
// Screen-space reflections, traced at half resolution for surfaces up to roughness 0.2: a ray
// from each pixel's surface marched in world space with growing steps against the depth, refined
// by bisection at the first crossing. Output: the scene colour at the hit and a confidence that
// fades at the screen edges, with roughness, with the distance marched and for rays coming back
// towards the camera; zero on a miss (the environment reflection stays).
layout(binding = 0) uniform sampler2D uScene;
layout(binding = 1) uniform sampler2D uDepth;
layout(binding = 2) uniform sampler2D uNormals;
layout(binding = 3) uniform sampler2D uSpecular;
uniform mat4 uViewProj;          // the jittered matrix the depth was drawn with
uniform mat4 uInvViewProj;
uniform vec3 uCameraPos;
uniform vec3 uCameraForward;
uniform int uOrtho;
uniform int uFrame;

in vec2 vUV;
out vec4 oColor;

const float PI = 3.14159265358979;
const int kSteps = 40;
const int kBisections = 6;

vec3 OctDecode(vec2 e) {
    vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
    if (n.z < 0.0) n.xy = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
    return normalize(n);
}

vec3 WorldAt(vec2 uv, float depth) {
    vec4 p = uInvViewProj * vec4(uv * 2.0 - 1.0, depth * 2.0 - 1.0, 1.0);
    return p.xyz / p.w;
}

float ViewDistance(vec3 p) {
    return uOrtho == 1 ? dot(p - uCameraPos, uCameraForward) : length(p - uCameraPos);
}

// Two numbers in 0..1 per pixel and frame (a PCG hash on 32-bit unsigned integers).
vec2 Random2(uvec2 pixel, uint frame) {
    uvec2 v = pixel + uvec2(frame * 7919u, frame * 104729u);
    v = v * 1664525u + 1013904223u;
    v.x += v.y * 1664525u;
    v.y += v.x * 1664525u;
    v ^= v >> 16u;
    v.x += v.y * 1664525u;
    v.y += v.x * 1664525u;
    v ^= v >> 16u;
    return vec2(v >> 8u) / 16777216.0;
}

// Where `p` lands on screen, and how far it lies behind the surface drawn there (negative: in
// front). False when it leaves the screen or lies behind the camera.
bool Project(vec3 p, out vec2 uv, out float depth) {
    vec4 c = uViewProj * vec4(p, 1.0);
    if (c.w <= 0.0) return false;
    uv = c.xy / c.w * 0.5 + 0.5;
    if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0)))) return false;
    depth = texture(uDepth, uv).r;
    return true;
}

float Behind(vec3 p, vec2 uv, float depth) { return ViewDistance(p) - ViewDistance(WorldAt(uv, depth)); }

void main() {
    oColor = vec4(0.0);
    float d = texture(uDepth, vUV).r;
    float roughness = texture(uSpecular, vUV).a;
    if (d >= 1.0 || roughness > 0.2 || roughness < 0.0) return;
    vec3 P = WorldAt(vUV, d);
    vec3 N = OctDecode(texture(uNormals, vUV).xy);
    vec3 V = uOrtho == 1 ? normalize(uCameraForward) : normalize(P - uCameraPos);
    vec2 rnd = Random2(uvec2(gl_FragCoord.xy), uint(uFrame));

    vec3 R = reflect(V, N);
    bool rough = roughness > 0.15;
    if (rough) {
        float a = roughness * roughness;
        float phi = 2.0 * PI * rnd.x;
        float cosT = sqrt((1.0 - rnd.y) / (1.0 + (a * a - 1.0) * rnd.y));
        float sinT = sqrt(max(1.0 - cosT * cosT, 0.0));
        vec3 T = normalize(cross(N, abs(N.y) < 0.99 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0)));
        vec3 B = cross(N, T);
        vec3 H = normalize(T * (sinT * cos(phi)) + B * (sinT * sin(phi)) + N * cosT);
        vec3 Rh = reflect(V, H);
        if (dot(Rh, N) > 0.0) R = Rh;
    }

    // A mirror starts every ray at the same offset, so its hit edges hold still under TAA.
    float stepLength = 0.15 + 0.01 * ViewDistance(P);
    vec3 pos = P + 0.03 * N + R * stepLength * (rough ? rnd.x : 0.5);
    vec3 front = pos;
    vec2 hitUV = vec2(0.0);
    int hitStep = -1;
    for (int i = 0; i < kSteps; ++i) {
        front = pos;
        pos += R * stepLength;
        stepLength *= 1.1;
        vec2 uv;
        float depth;
        if (!Project(pos, uv, depth)) return;
        if (depth >= 1.0) continue;   // sky: nothing to hit here
        float behind = Behind(pos, uv, depth);
        if (behind <= 0.0) continue;
        if (behind > 0.3 + 1.5 * stepLength) return;   // passed behind something thick
        vec3 lo = front, hi = pos;
        hitUV = uv;
        for (int k = 0; k < kBisections; ++k) {
            vec3 mid = 0.5 * (lo + hi);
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
    if (dot(OctDecode(texture(uNormals, hitUV).xy), R) > 0.2) return;
    vec2 edge = min(hitUV, 1.0 - hitUV);
    float confidence = smoothstep(0.0, 0.08, min(edge.x, edge.y)) * (1.0 - smoothstep(0.1, 0.2, roughness)) *
                       (1.0 - float(hitStep) / float(kSteps)) * smoothstep(-0.2, 0.2, dot(R, V));
    oColor = vec4(texture(uScene, hitUV).rgb, confidence);
}
