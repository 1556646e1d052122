#version 460
// Particle sprites and ribbons (Vulkan): the picture (bindless) or a soft dot, times the vertex
// colour, faded where it meets the scene depth when soft, through the frame's in-pass grade; with KX_PARTICLE_MOTION the covered fraction goes
// to the motion target's zw.
#include "vk_particle_common.glsl"

layout(location = 0) in vec2 vUV;
layout(location = 1) in vec4 vColor;
layout(location = 2) in float vViewDepth;
layout(location = 3) flat in vec3 vGlyph;
layout(location = 0) out vec4 oColor;
#ifndef KX_SINGLE_TARGET
layout(location = 1) out vec4 oNormalMotion;
layout(location = 2) out vec4 oSpecular;
layout(location = 3) out vec4 oReflection;
#endif

void main() {
    // The picture's test comes first: it holds for the whole draw, so a soft dot's fragments skip
    // the glyph and texture work entirely (a rasterizer that runs both sides of a per-fragment
    // test would otherwise sample for them too).
    vec4 texel;
    float glyphFade = 1.0;
    if (pc.texture >= 0) {
        if (vGlyph.z > 0.5) {
            const float n = vGlyph.z;
            const float k = min(floor(vUV.y), n - 1.0);
            const float columns = max(pc.flipbook.x, 1.0), rows = max(pc.flipbook.y, 1.0);
            const float f = floor(ParticleH1(vGlyph.x + 1.731 * k + floor(vGlyph.y / (1.0 + 0.5 * k)) * 3.17) * columns * rows);
            const vec2 cell = (vec2(vUV.x, 1.0 - fract(vUV.y)) + vec2(mod(f, columns), floor(f / columns))) / vec2(columns, rows);
            texel = textureLod(uTextures[TEXTURE_SLOT(pc.texture)], cell, 0.0);
            glyphFade = (1.0 - k / n) * (1.0 - k / n);
            if (k < 0.5) texel.rgb = mix(texel.rgb, vec3(max(texel.r, max(texel.g, texel.b))), 0.65);
        } else {
            texel = texture(uTextures[TEXTURE_SLOT(pc.texture)], vUV);
        }
    } else {
        texel = vec4(1.0, 1.0, 1.0, 1.0 - smoothstep(0.2, 1.0, length(vUV * 2.0 - 1.0)));
    }
    vec4 color = texel * vColor;
    color.a *= glyphFade;
    // Soft against the scene: faded over the last half metre in front of the depth there. With
    // MSAA the particles draw inside the main pass, whose depth they must not sample.
#ifndef KX_MSAA
    if (pc.extra.x > 0.5) {
        const float d = texelFetch(uSceneDepth, ivec2(gl_FragCoord.xy), 0).r;
        const float n = pc.extra.y, f = pc.extra.z;
        const float scene = frame.cameraPos.w > 0.5 ? n + d * (f - n) : 2.0 * n * f / (f + n - (2.0 * d - 1.0) * (f - n));
        color.a *= clamp((scene - vViewDepth) * 2.0, 0.0, 1.0);
    }
#endif
    if (color.a < 0.003) discard;
    // The frame's grade, when the scene pass grades.
    oColor = vec4(GRADE(color.rgb), color.a);
#ifndef KX_SINGLE_TARGET
    const float a = clamp(color.a, 0.0, 1.0);
#ifdef KX_PARTICLE_MOTION
    oNormalMotion = vec4(0.0, 0.0, a, a);
#else
    oNormalMotion = vec4(0.0);
#endif
    oSpecular = vec4(0.0);
    oReflection = vec4(0.0);
#endif
}
