#version 460
// Tone mapping and colour grading (Vulkan): the screen glitch, sharpening, bloom, exposure with
// the auto-exposure multiplier and white balance, saturation and contrast, then for a standard
// display the filmic curve, vignette and scanlines, the colour filter, display encoding and the
// grading table; for an HDR display the same curve rolled off towards the peak, in linear light
// with 1.0 = paper white.
#include "vk_post.glsl"
#include "glitch.glsl"
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

layout(push_constant) uniform Tonemap {
    vec4 whiteBalance;   // gains, w exposure multiplier
    vec4 grade;          // saturation, contrast, vignette, filmic curve
    vec2 texel;
    float bloom;         // strength (0: no bloom this frame)
    float autoExposure;
    float sharpen;
    float lut;           // a grading table is loaded
    float hdr;           // the frame goes to an HDR display
    float peak;          // the display's peak over paper white
    vec4 filter0;        // colour filter columns; w glitch seed, scanline strength, 1 when the
    vec4 filter1;        // picture has the target's size
    vec4 filter2;
    vec4 glitch;         // amount, split, bands, tear
} pc;

vec3 Filmic(vec3 x) { return clamp(x * (2.51 * x + 0.03) / (x * (2.43 * x + 0.59) + 0.14), 0.0, 1.0); }

// The filmic curve up to its knee at 0.4, then an exponential roll-off into the display's range.
vec3 FilmicHdr(vec3 x) {
    const float knee = 0.4;
    float yk = Filmic(vec3(knee)).x;
    float slope = (Filmic(vec3(knee + 0.001)).x - yk) / 0.001;
    float room = max(pc.peak - yk, 0.001);
    vec3 above = yk + room * (1.0 - exp(-slope * (x - knee) / room));
    return mix(Filmic(x), above, step(vec3(knee), x));
}

// The 256 x 16 strip: sixteen 16 x 16 slices by blue, red along x and green down y.
vec3 GradingTable(vec3 c) {
    vec3 s = clamp(c, 0.0, 1.0) * 15.0;
    float lower = floor(s.b);
    float upper = min(lower + 1.0, 15.0);
    vec2 inSlice = vec2(s.r + 0.5, s.g + 0.5);
    vec3 a = texture(uIn3, vec2((lower * 16.0 + inSlice.x) / 256.0, inSlice.y / 16.0)).rgb;
    vec3 b = texture(uIn3, vec2((upper * 16.0 + inSlice.x) / 256.0, inSlice.y / 16.0)).rgb;
    return mix(a, b, s.b - lower);
}

void main() {
    vec2 uv = vUV;
    vec2 redPos = uv, greenPos = uv, bluePos = uv;
    float shade = 1.0;
    vec3 c;
    const bool glitching = pc.glitch.x > 0.0;
    // A picture of the target's size is read pixel by pixel where nothing shifts it: the filtered
    // sample at a texel's centre is that texel, and a plain fetch costs a software rasterizer less.
    const bool atPixels = !glitching && pc.filter2.w > 0.5;
    const ivec2 pixel = ivec2(gl_FragCoord.xy);
    if (glitching) {
        Glitch(uv, pc.glitch, pc.filter0.w, pc.filter1.w, pc.texel, redPos, greenPos, bluePos, shade);
        c = vec3(texture(uIn0, redPos).r, texture(uIn0, greenPos).g, texture(uIn0, bluePos).b);
    } else {
        c = atPixels ? texelFetch(uIn0, pixel, 0).rgb : texture(uIn0, uv).rgb;
    }
    if (pc.sharpen > 0.0) {
        vec3 n;
        if (atPixels) {
            const ivec2 last = textureSize(uIn0, 0) - 1;
            n = texelFetch(uIn0, min(pixel + ivec2(1, 0), last), 0).rgb + texelFetch(uIn0, max(pixel - ivec2(1, 0), 0), 0).rgb +
                texelFetch(uIn0, min(pixel + ivec2(0, 1), last), 0).rgb + texelFetch(uIn0, max(pixel - ivec2(0, 1), 0), 0).rgb;
        } else {
            n = texture(uIn0, greenPos + vec2(pc.texel.x, 0.0)).rgb + texture(uIn0, greenPos - vec2(pc.texel.x, 0.0)).rgb +
                texture(uIn0, greenPos + vec2(0.0, pc.texel.y)).rgb + texture(uIn0, greenPos - vec2(0.0, pc.texel.y)).rgb;
        }
        c = clamp(c + (c - n * 0.25) * pc.sharpen, c * 0.5, c * 1.5 + 0.02);
    }
    c = mix(c, texture(uIn1, uv).rgb, clamp(pc.bloom, 0.0, 1.0));
    float adaptation = pc.autoExposure > 0.5 ? texelFetch(uIn2, ivec2(0), 0).r : 1.0;
    c *= pc.whiteBalance.w * adaptation * pc.whiteBalance.rgb;
    c = max(mix(vec3(Luma709(c)), c, pc.grade.x), vec3(0.0));
    if (pc.grade.y != 1.0) c = 0.18 * pow(c / 0.18, vec3(pc.grade.y));

    vec2 d = uv - 0.5;
    float vignette = (1.0 - dot(d, d) * pc.grade.z) * shade;
    mat3 colourFilter = mat3(pc.filter0.xyz, pc.filter1.xyz, pc.filter2.xyz);
    if (pc.hdr > 0.5) {
        c = pc.grade.w > 0.5 ? FilmicHdr(c) : min(c, vec3(pc.peak));
        c = max(colourFilter * (c * vignette), vec3(0.0));
        if (pc.lut > 0.5) {
            float top = max(1.0, max(c.r, max(c.g, c.b)));
            vec3 graded = GradingTable(pow(c / top, vec3(1.0 / 2.2)));
            c = pow(graded, vec3(2.2)) * top;
        }
        oColor = vec4(c, 1.0);
        return;
    }
    c = pc.grade.w > 0.5 ? Filmic(c) : clamp(c, 0.0, 1.0);
    c = clamp(colourFilter * (c * vignette), 0.0, 1.0);
    c = pow(c, vec3(1.0 / 2.2));
    if (pc.lut > 0.5) c = GradingTable(c);
    oColor = vec4(c, 1.0);
}
