#version 450 core
// Camera-facing particle sprites read from the simulation buffer: one instance per slot, four
// corners each (a triangle strip). Dead particles fall outside the clip volume.
#include "particle_common.glsl"
#include "weather.glsl"
#include "particle_light.glsl"

layout(std430, binding = 12) readonly buffer Particles { Particle particles[]; };
layout(std430, binding = 15) readonly buffer Order { uvec2 order[]; };
layout(binding = 2) uniform sampler2D uCurves;

uniform mat4 uViewProj;
uniform vec3 uCamRight;
uniform vec3 uCamUp;
uniform vec2 uScreenSize;
uniform int uOrtho;
uniform vec3 uCameraPos;
uniform vec3 uCameraForward;
uniform uint uFirst;
uniform int uSorted;
uniform vec4 uColorStart;
uniform vec4 uColorEnd;
uniform int uCurveRow;
uniform int uCurveRows;
uniform vec3 uFlipbook;     // columns, rows, frames a second (0: over the life, below 0: random)
uniform float uStretch;
uniform vec2 uSize;         // start and end size
uniform float uBrightness;
uniform int uLit;
uniform int uShelter;       // 1 kept from under roofs, 2 splashes on the surface below

out vec2 vUV;
out vec4 vColor;
out float vViewDepth;
flat out vec3 vGlyph;       // seed, random step, glyph count (0: no glyph column)

void Hide() {
    gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
    vColor = vec4(0.0);
    vUV = vec2(0.0);
    vViewDepth = 0.0;
    vGlyph = vec3(0.0);
}

void main() {
    vec2 corner = vec2(float(gl_VertexID & 1), float((gl_VertexID >> 1) & 1)) * 2.0 - 1.0;
    uint slot = uSorted == 1 ? order[uFirst + uint(gl_InstanceID)].y : uFirst + uint(gl_InstanceID);
    if (slot == 0xFFFFFFFFu) {
        Hide();
        return;
    }
    Particle p = particles[slot];
    float age = p.posAge.w, life = p.velLife.w;
    if (!(age < life)) {
        Hide();
        return;
    }
    vec3 position = p.posAge.xyz;
    float t = clamp(age / max(life, 1e-6), 0.0, 1.0);
    vec4 color = mix(uColorStart, uColorEnd, t);
    float size = mix(uSize.x, uSize.y, t) * p.misc.z;

    if (uShelter == 2) {
        float h;
        if (!WeatherSurfaceHeight(position, h)) {
            Hide();
            return;
        }
        position.y = h;
    } else if (uShelter == 1) {
        color.a *= WeatherExposure(position);
        if (color.a < 0.01) {
            Hide();
            return;
        }
    }

    if (uCurveRow >= 0 && uFlipbook.z >= 0.0) {
        float x = (15.0 * t + 0.5) / 16.0;
        color = texture(uCurves, vec2(x, (float(uCurveRow) + 0.5) / float(uCurveRows)));
        size = texture(uCurves, vec2(x, (float(uCurveRow) + 1.5) / float(uCurveRows))).r * p.misc.z;
        if (uShelter == 2) position.y += size * 0.5;
    }

    if (uShelter == 1 && uOrtho == 0) {
        float s = length(vec3(uViewProj[0][1], uViewProj[1][1], uViewProj[2][1]));
        float d = max(dot(position - uCameraPos, uCameraForward), 0.1);
        float least = 1.2 * d / max(s * uScreenSize.y, 1.0);
        color.a *= smoothstep(0.8, 2.5, d);
        if (size < least) {
            color.a *= size / least;
            size = least;
        }
    }

    float seed = float(slot) * 0.6180339 + life * 7.31;
    float rate = uFlipbook.z;
    if (rate < 0.0 && uCurveRow >= 0) {
        float entry = floor(ParticleH1(seed * 1.37) * 15.99);
        color = texture(uCurves, vec2((entry + 0.5) / 16.0, (float(uCurveRow) + 0.5) / float(uCurveRows)));
    }

    vec2 cell = vec2(corner.x * 0.5 + 0.5, 0.5 - corner.y * 0.5);
    float columns = max(uFlipbook.x, 1.0), rows = max(uFlipbook.y, 1.0);
    float frames = max(columns * rows, 1.0);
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

    float c = cos(p.misc.x), s = sin(p.misc.x);
    vec2 r = vec2(c * corner.x - s * corner.y, s * corner.x + c * corner.y);
    vec3 world = position + (uCamRight * r.x + uCamUp * r.y) * size;
    if (uStretch > 0.0) {
        vec3 along = p.velLife.xyz - uCameraForward * dot(p.velLife.xyz, uCameraForward);
        float len = length(along);
        if (len > 0.001) {
            vec3 dir = along / len;
            vec3 side = normalize(cross(dir, uCameraForward));
            float extent = size + len * uStretch;
            world = position + side * corner.x * size + dir * corner.y * extent;
            if (rate < 0.0 && frames > 1.0 && uCurveRow >= 0) {
                float n = max(1.0, floor(extent / max(size, 1e-6) + 0.5));
                vGlyph = vec3(seed, floor(age * -rate), n);
                vUV = vec2(corner.x * 0.5 + 0.5, (0.5 - corner.y * 0.5) * n);
            }
        }
    }

    gl_Position = uViewProj * vec4(world, 1.0);
    vViewDepth = dot(world - uCameraPos, uCameraForward);
    color.rgb *= uBrightness;
    if (uLit == 1) color.rgb *= CornerLight(world, gl_Position, vViewDepth, uScreenSize);
    vColor = color;
}
