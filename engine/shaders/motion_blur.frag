#version 450 core
// Motion blur: twelve jittered samples along each pixel's screen motion over the shutter time.
// A sample counts only as far as its own motion reaches this pixel, so sharp objects do not smear
// onto a moving background. Without sky motion the sky's motion comes from the camera's turn.
layout(binding = 0) uniform sampler2D uColor;
layout(binding = 1) uniform sampler2D uNormalMotion;
layout(binding = 2) uniform sampler2D uDepth;
uniform mat4 uInvCurViewProj;
uniform mat4 uPrevViewProj;
uniform float uShutter;
uniform vec2 uTexel;
uniform float uMaxPixels;
uniform int uFrame;
uniform int uSkyMotion;

in vec2 vUV;
out vec4 oColor;

float IGN(vec2 p) { return fract(52.9829189 * fract(0.06711056 * p.x + 0.00583715 * p.y)); }

vec2 MotionAt(vec2 uv) {
    if (uSkyMotion == 0 && texture(uDepth, uv).r >= 1.0) {
        vec2 ndc = uv * 2.0 - 1.0;
        vec4 a = uInvCurViewProj * vec4(ndc, -1.0, 1.0);
        vec4 b = uInvCurViewProj * vec4(ndc, 1.0, 1.0);
        vec3 dir = b.xyz / b.w - a.xyz / a.w;
        vec4 prev = uPrevViewProj * vec4(dir, 0.0);
        if (prev.w <= 1e-5) return vec2(0.0);
        return uv - (prev.xy / prev.w * 0.5 + 0.5);
    }
    return texture(uNormalMotion, uv).zw;
}

void main() {
    vec2 uv = vUV;
    vec4 centre = texture(uColor, uv);
    vec2 v = MotionAt(uv);
    float own = length(v);
    v *= uShutter;
    float pixels = length(v / uTexel);
    if (pixels < 0.75) {
        oColor = centre;
        return;
    }
    if (pixels > uMaxPixels) v *= uMaxPixels / pixels;
    float jitter = IGN(gl_FragCoord.xy + float(uFrame % 8) * 5.588238);
    vec3 sum = vec3(0.0);
    float wsum = 0.0;
    for (int i = 0; i < 12; ++i) {
        float t = (float(i) + jitter) / 12.0 - 0.5;
        vec2 suv = uv + v * t;
        float w = clamp(length(MotionAt(suv)) / own, 0.0, 1.0);
        sum += w * texture(uColor, suv).rgb;
        wsum += w;
    }
    float rest = max(1.0 - wsum, 0.0);
    oColor = vec4((sum + rest * centre.rgb) / (wsum + rest), centre.a);
}
