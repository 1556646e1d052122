#version 450 core
// Tone mapping and colour grading, the frame's last pass: screen glitch, sharpening, bloom,
// exposure (with the auto-exposure multiplier) and white balance, saturation and contrast, the
// filmic curve, vignette and scanlines, the accessibility colour filter, display encoding and an
// optional 16 x 16 x 16 colour look-up table.
// With KX_PLAIN_LOOK it is the program of the plain look: no glitch, sharpening on, saturation
// and contrast 1, the identity colour filter and no table (the renderer draws with the full
// program whenever a level or setting asks for any of those). Its arithmetic is the full
// program's on that look, run straight through: on a software rasterizer each uniform test and
// each value carried out of a branch costs every pixel.
#include "glitch.glsl"
layout(binding = 0) uniform sampler2D uHdr;
layout(binding = 1) uniform sampler2D uBloom;
layout(binding = 2) uniform sampler2D uAdaptation;
layout(binding = 3) uniform sampler3D uLut;
uniform float uExposure;
uniform float uBloomStrength;
uniform float uSharpen;
uniform vec2 uTexel;
uniform vec3 uWhiteBalance;
uniform float uSaturation;
uniform float uContrast;
uniform float uVignette;
uniform mat3 uColorFilter;
uniform int uFilmic;
uniform vec4 uGlitch;
uniform vec2 uGlitchSeed;
uniform int uUseLut;

in vec2 vUV;
out vec4 oColor;

float Luminance(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }

// Sharpening by the sum of the four neighbours.
vec3 Sharpened(vec3 hdr, vec3 n) { return clamp(hdr + (hdr - n * 0.25) * uSharpen, hdr * 0.5, hdr * 1.5 + 0.02); }

// Everything after the reads: bloom, exposure and white balance, saturation and contrast, the
// curve, vignette and scanline shade, the colour filter, the display encoding and the table.
vec4 Graded(vec3 hdr, vec3 bloom, vec2 uv, float shade) {
    hdr = mix(hdr, bloom, clamp(uBloomStrength, 0.0, 1.0));
    hdr *= uExposure * texelFetch(uAdaptation, ivec2(0), 0).r * uWhiteBalance;

    // Saturation 1 and the identity filter leave the colour as it is: a test of the uniform skips
    // their arithmetic for every pixel.
#ifndef KX_PLAIN_LOOK
    if (uSaturation != 1.0) hdr = mix(vec3(Luminance(hdr)), hdr, uSaturation);
#endif
    hdr = max(hdr, vec3(0.0));
#ifndef KX_PLAIN_LOOK
    if (uContrast != 1.0) hdr = 0.18 * pow(hdr / 0.18, vec3(uContrast));
#endif

#ifdef KX_PLAIN_LOOK
    // Both curves' few products, then a select: no branch to carry the colour out of.
    vec3 filmic = clamp(hdr * (2.51 * hdr + 0.03) / (hdr * (2.43 * hdr + 0.59) + 0.14), 0.0, 1.0);
    vec3 c = uFilmic == 1 ? filmic : clamp(hdr, 0.0, 1.0);
#else
    vec3 c;
    if (uFilmic == 1)
        c = clamp(hdr * (2.51 * hdr + 0.03) / (hdr * (2.43 * hdr + 0.59) + 0.14), 0.0, 1.0);
    else
        c = clamp(hdr, 0.0, 1.0);
#endif

    vec2 d = uv - 0.5;
    c *= (1.0 - dot(d, d) * uVignette) * shade;
#ifndef KX_PLAIN_LOOK
    if (uColorFilter != mat3(1.0)) c = uColorFilter * c;
#endif
    c = clamp(c, 0.0, 1.0);
    c = pow(c, vec3(1.0 / 2.2));
#ifndef KX_PLAIN_LOOK
    if (uUseLut == 1) c = texture(uLut, c * (15.0 / 16.0) + 0.5 / 16.0).rgb;
#endif
    return vec4(c, 1.0);
}

#ifdef KX_PLAIN_LOOK
// The pixel itself and its four neighbours by plain fetches (the HDR image has the output's size,
// so each read sits on a texel centre), sharpened, then graded.
void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    ivec2 last = textureSize(uHdr, 0) - 1;
    vec3 hdr = texelFetch(uHdr, p, 0).rgb;
    vec3 n = texelFetch(uHdr, min(p + ivec2(1, 0), last), 0).rgb + texelFetch(uHdr, max(p - ivec2(1, 0), 0), 0).rgb +
             texelFetch(uHdr, min(p + ivec2(0, 1), last), 0).rgb + texelFetch(uHdr, max(p - ivec2(0, 1), 0), 0).rgb;
    oColor = Graded(Sharpened(hdr, n), texture(uBloom, vUV).rgb, vUV, 1.0);
}
#else
// A glitching frame reads each channel at its own shifted position; any other reads the pixel
// itself. Each path runs straight through with its own reads (a software rasterizer pays for
// values carried out of a branch), the shade a constant 1 without the glitch.
void main() {
    vec2 uv = vUV;
    if (uGlitch.x > 0.0) {
        vec2 redPos = uv, greenPos = uv, bluePos = uv;
        float shade = 1.0;
        Glitch(uv, uGlitch, uGlitchSeed.x, uGlitchSeed.y, uTexel, redPos, greenPos, bluePos, shade);
        vec3 hdr = vec3(texture(uHdr, redPos).r, texture(uHdr, greenPos).g, texture(uHdr, bluePos).b);
        if (uSharpen > 0.0) {
            vec3 n = texture(uHdr, greenPos + vec2(uTexel.x, 0.0)).rgb + texture(uHdr, greenPos - vec2(uTexel.x, 0.0)).rgb +
                     texture(uHdr, greenPos + vec2(0.0, uTexel.y)).rgb + texture(uHdr, greenPos - vec2(0.0, uTexel.y)).rgb;
            hdr = Sharpened(hdr, n);
        }
        vec3 bloom = vec3(texture(uBloom, redPos).r, texture(uBloom, greenPos).g, texture(uBloom, bluePos).b);
        oColor = Graded(hdr, bloom, uv, shade);
    } else {
        // The HDR image has the output's size, so every unshifted read sits on a texel centre:
        // a plain fetch reads what the filtered sample would, for less work on a software rasterizer.
        ivec2 p = ivec2(gl_FragCoord.xy);
        vec3 hdr = texelFetch(uHdr, p, 0).rgb;
        if (uSharpen > 0.0) {
            ivec2 last = textureSize(uHdr, 0) - 1;
            vec3 n = texelFetch(uHdr, min(p + ivec2(1, 0), last), 0).rgb + texelFetch(uHdr, max(p - ivec2(1, 0), 0), 0).rgb +
                     texelFetch(uHdr, min(p + ivec2(0, 1), last), 0).rgb + texelFetch(uHdr, max(p - ivec2(0, 1), 0), 0).rgb;
            hdr = Sharpened(hdr, n);
        }
        oColor = Graded(hdr, texture(uBloom, uv).rgb, uv, 1.0);
    }
}
#endif
