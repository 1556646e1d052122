// What the Vulkan particle and ribbon programs share: the particle pool, the sort order and the
// curves (the emitters' colour and size rows, then the ribbons' points) of the scene set, the
// 96-byte push block and the light at a corner.
#define KX_OWN_PUSH 1
#include "vk_common.glsl"
#include "particle_common.glsl"

layout(std430, set = 0, binding = 12) readonly buffer Particles { Particle particles[]; };
layout(std430, set = 0, binding = 13) readonly buffer Order { uvec2 order[]; };
layout(std430, set = 0, binding = 14) readonly buffer Curves { vec4 curves[]; };

// For a ribbon `sorted` holds its point count and colorStart (scroll, flat, 0, 0).
layout(push_constant) uniform ParticlePush {
    uint first;
    uint sorted;
    int curveRow;
    int texture;          // -1: a soft dot
    vec4 colorStart;
    vec4 colorEnd;
    vec4 size;            // start, end, brightness, stretch (seconds of motion)
    vec4 flipbook;        // columns, rows, frames a second, 1: lit
    vec4 extra;           // 1: soft, near, far, weather mode (1 not under roofs, 2 splashes)
} pc;

vec3 ParticleLight(vec3 world, vec4 clip) {
    vec3 light = frame.sh[0].rgb * 0.282095 * frame.params.x;
    if (frame.sunDir.w > 0.5) light += frame.sunColor.rgb * 0.25 / 3.14159265;
    const uint total = uint(frame.params2.x + 0.5);
    uint base = 0u, count = total;
    bool listed = false;
    if (frame.materialFlags.w > 0.5) {
        const vec2 ndc = clamp(clip.xy / max(clip.w, 1e-6) * 0.5 + 0.5, vec2(0.0), vec2(0.9999));
        const float near = frame.decalGrid.x;
        const float depth = dot(world - frame.cameraPos.xyz, frame.cameraForward.xyz);
        const uint k = uint(clamp(log(max(depth, near) / near) * frame.decalGrid.y, 0.0, 23.0));
        const uint cluster = (k * 9u + min(uint((1.0 - ndc.y) * 9.0), 8u)) * 16u + uint(ndc.x * 16.0);
        const uint n = lampLists[cluster * 256u];
        if (n != 0xFFFFFFFFu) {
            base = cluster * 256u + 1u;
            count = n;
            listed = true;
        }
    }
    for (uint i = 0u; i < min(count, 32u); ++i) {
        const Light lamp = lights[listed ? lampLists[base + i] : i];
        const vec3 toLamp = lamp.posRange.xyz - world;
        const float d2 = max(dot(toLamp, toLamp), 1.0);
        const float r = sqrt(d2) / max(lamp.posRange.w, 1e-4);
        if (r >= 1.0) continue;
        float att = (1.0 - r * r * r * r) / d2 * 0.25 / 3.14159265;
        const vec3 L = normalize(toLamp + vec3(1e-6));
        const int type = int(lamp.params.w + 0.5);
        if (type == 1) att *= smoothstep(lamp.params.x, lamp.params.y, dot(-L, lamp.dir.xyz));
        if (type == 2) att *= max(0.0, -dot(L, lamp.dir.xyz));
        light += lamp.color.rgb * att;
    }
    return light;
}
