#version 460
// Camera-facing particle sprites (Vulkan): six vertices an instance, one instance a slot; the
// same steps as particle.vert with the curves read from the curves buffer.
#include "vk_particle_common.glsl"
#include "weather.glsl"

layout(location = 0) out vec2 vUV;
layout(location = 1) out vec4 vColor;
layout(location = 2) out float vViewDepth;
layout(location = 3) flat out vec3 vGlyph;

void Hide() {
    gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
    vColor = vec4(0.0);
    vUV = vec2(0.0);
    vViewDepth = 0.0;
    vGlyph = vec3(0.0);
}

vec4 CurveAt(int row, float t) {
    const float u = clamp(t, 0.0, 1.0) * 15.0;
    const int a = int(floor(u)), b = min(a + 1, 15);
    return mix(curves[row * 16 + a], curves[row * 16 + b], u - float(a));
}

void main() {
    const vec2 kCorners[6] = vec2[6](vec2(-1, -1), vec2(1, -1), vec2(1, 1), vec2(-1, -1), vec2(1, 1), vec2(-1, 1));
    const vec2 corner = kCorners[gl_VertexIndex % 6];
    const uint slot = pc.sorted == 1u ? order[pc.first + uint(gl_InstanceIndex)].y : pc.first + uint(gl_InstanceIndex);
    if (slot == 0xFFFFFFFFu) {
        Hide();
        return;
    }
    const Particle p = particles[slot];
    const float age = p.posAge.w, life = p.velLife.w;
    if (!(age < life)) {
        Hide();
        return;
    }
    vec3 position = p.posAge.xyz;
    const float t = clamp(age / max(life, 1e-6), 0.0, 1.0);
    vec4 color = mix(pc.colorStart, pc.colorEnd, t);
    float size = mix(pc.size.x, pc.size.y, t) * p.misc.z;
    const int weather = int(pc.extra.w + 0.5);
    if (weather == 2) {
        float h;
        if (!WeatherSurfaceHeight(position, h)) {
            Hide();
            return;
        }
        position.y = h;
    } else if (weather == 1) {
        color.a *= WeatherExposure(position);
        if (color.a < 0.01) {
            Hide();
            return;
        }
    }
    const float rate = pc.flipbook.z;
    if (pc.curveRow >= 0 && rate >= 0.0) {
        color = CurveAt(pc.curveRow, t);
        size = CurveAt(pc.curveRow + 1, t).x * p.misc.z;
        if (weather == 2) position.y += size * 0.5;
    }
    const bool ortho = frame.cameraPos.w > 0.5;
    const vec3 forward = frame.cameraForward.xyz;
    if (weather == 1 && !ortho) {
        const mat4 vp = VIEW_PROJ;
        const float s = length(vec3(vp[0][1], vp[1][1], vp[2][1]));
        const float d = max(dot(position - EYE_POS, forward), 0.1);
        const float least = 1.2 * d / max(s * frame.params3.z, 1.0);
        color.a *= smoothstep(0.8, 2.5, d);
        if (size < least) {
            color.a *= size / least;
            size = least;
        }
    }
    const float seed = float(slot) * 0.6180339 + life * 7.31;
    if (rate < 0.0 && pc.curveRow >= 0) color = curves[pc.curveRow * 16 + int(floor(ParticleH1(seed * 1.37) * 15.99))];

    vec2 cell = vec2(corner.x * 0.5 + 0.5, 0.5 - corner.y * 0.5);
    const float columns = max(pc.flipbook.x, 1.0), rows = max(pc.flipbook.y, 1.0);
    const float frames = max(columns * rows, 1.0);
    if (frames > 1.0) {
        float f;
        if (rate > 0.0) f = floor(age * rate);
        else if (rate == 0.0) f = floor(t * frames);
        else f = floor(ParticleH1(seed + floor(age * -rate) * 3.17) * frames);
        f = mod(f, frames);
        cell = (cell + vec2(mod(f, columns), floor(f / columns))) / vec2(columns, rows);
    }
    vUV = cell;
    vGlyph = vec3(0.0);

    const float c = cos(p.misc.x), sn = sin(p.misc.x);
    const vec2 r = vec2(c * corner.x - sn * corner.y, sn * corner.x + c * corner.y);
    vec3 world = position + (frame.camRight.xyz * r.x + frame.camUp.xyz * r.y) * size;
    if (pc.size.w > 0.0) {
        const vec3 along = p.velLife.xyz - forward * dot(p.velLife.xyz, forward);
        const float len = length(along);
        if (len > 0.001) {
            const vec3 dir = along / len;
            const vec3 side = normalize(cross(dir, forward));
            const float extent = size + len * pc.size.w;
            world = position + side * corner.x * size + dir * corner.y * extent;
            if (rate < 0.0 && frames > 1.0 && pc.curveRow >= 0) {
                const float n = max(1.0, floor(extent / max(size, 1e-6) + 0.5));
                vGlyph = vec3(seed, floor(age * -rate), n);
                vUV = vec2(corner.x * 0.5 + 0.5, (0.5 - corner.y * 0.5) * n);
            }
        }
    }
    gl_Position = VIEW_PROJ * vec4(world, 1.0);
    vViewDepth = dot(world - EYE_POS, forward);
    color.rgb *= pc.size.z;
    if (pc.flipbook.w > 0.5) color.rgb *= ParticleLight(world, gl_Position);
    vColor = color;
}
