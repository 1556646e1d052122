#version 450 core
// Particle sprites and ribbons: the picture (or a soft white disc) times the vertex colour,
// faded where it meets the scene (soft particles), with its coverage on the motion target.
#include "particle_common.glsl"

layout(binding = 0) uniform sampler2D uTexture;
layout(binding = 1) uniform sampler2D uSceneDepth;

uniform int uHasTexture;
uniform int uSoft;
uniform float uNear;
uniform float uFar;
uniform int uOrtho;
uniform vec2 uScreenSize;
uniform vec3 uFlipbook;

in vec2 vUV;
in vec4 vColor;
in float vViewDepth;
flat in vec3 vGlyph;

layout(location = 0) out vec4 oColor;
layout(location = 3) out vec4 oMotion;

void main() {
    // The picture's test first: it holds for the whole draw, so a soft dot's fragments never
    // run the glyph and texture work (a rasterizer that runs both sides of a per-fragment test
    // would otherwise sample for them too).
    vec4 texel;
    float glyphFade = 1.0;
    if (uHasTexture == 1) {
        if (vGlyph.z > 0.5) {
            float n = vGlyph.z;
            float k = min(floor(vUV.y), n - 1.0);
            float columns = max(uFlipbook.x, 1.0), rows = max(uFlipbook.y, 1.0);
            float frame = floor(ParticleH1(vGlyph.x + 1.731 * k + floor(vGlyph.y / (1.0 + 0.5 * k)) * 3.17) * columns * rows);
            vec2 cell = (vec2(vUV.x, 1.0 - fract(vUV.y)) + vec2(mod(frame, columns), floor(frame / columns))) / vec2(columns, rows);
            texel = textureLod(uTexture, cell, 0.0);
            glyphFade = (1.0 - k / n) * (1.0 - k / n);
            if (k < 0.5) {
                float grey = max(texel.r, max(texel.g, texel.b));
                texel.rgb = mix(texel.rgb, vec3(grey), 0.65);
            }
        } else {
            texel = texture(uTexture, vUV);
        }
    } else {
        float radius = length(vUV * 2.0 - 1.0);
        texel = vec4(1.0, 1.0, 1.0, 1.0 - smoothstep(0.2, 1.0, radius));
    }
    vec4 color = texel * vColor;
    color.a *= glyphFade;
    if (uSoft == 1) {
        float d = texelFetch(uSceneDepth, ivec2(gl_FragCoord.xy), 0).r;
        float scene = uOrtho == 1 ? uNear + d * (uFar - uNear)
                                  : 2.0 * uNear * uFar / (uFar + uNear - (2.0 * d - 1.0) * (uFar - uNear));
        color.a *= clamp((scene - vViewDepth) * 2.0, 0.0, 1.0);
    }
    if (color.a < 0.003) discard;
    oColor = color;
    float a = clamp(color.a, 0.0, 1.0);
    oMotion = vec4(0.0, 0.0, a, a);
}
