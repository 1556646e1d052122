#version 450 core
// Separable subsurface scattering of skin (specular alpha below 0 holds minus the scattering
// radius in metres): 13 taps along one direction per pass, red spreading furthest. The first
// pass blurs the light without its highlights, the second adds them back, so they stay sharp.
// A tap off the skin, or at a depth far from the pixel's, takes the pixel's own light: skin never
// bleeds into the background.
layout(binding = 0) uniform sampler2D uColor;
layout(binding = 1) uniform sampler2D uSpecular;
layout(binding = 2) uniform sampler2D uDepth;
uniform float uNear;
uniform float uFar;
uniform float uScale;    // pixels one metre spans one metre away (orthographic: anywhere)
uniform int uFinal;      // 1 in the second pass
uniform int uOrtho;
uniform vec2 uDir;       // one texel along this pass's direction

in vec2 vUV;
out vec4 oColor;

float LinearDepth(float d) {
    return uOrtho == 1 ? uNear + d * (uFar - uNear) : uNear * uFar / (uFar - d * (uFar - uNear));
}

vec3 Light(vec4 colour, vec4 specular) {
    return uFinal == 1 ? colour.rgb : max(colour.rgb - specular.rgb, 0.0);
}

void main() {
    // The pixel's own colour and specular, read at its pixel: whatever isn't skin leaves exactly as
    // it came.
    ivec2 pixel = ivec2(gl_FragCoord.xy);
    vec4 c = texelFetch(uColor, pixel, 0);
    vec4 s = texelFetch(uSpecular, pixel, 0);
    if (s.a >= 0.0) {
        oColor = c;
        return;
    }
    float r = -s.a;
    float d0 = LinearDepth(texelFetch(uDepth, pixel, 0).r);
    float px = min(r * uScale / (uOrtho == 1 ? 1.0 : max(d0, 0.001)), 48.0);
    vec3 own = Light(c, s);
    vec3 result = own;
    if (px >= 0.75) {
        vec3 sigma = max(px * 0.5 * vec3(1.0, 0.45, 0.28), vec3(0.3));
        vec3 sum = own, weights = vec3(1.0);
        for (int side = -1; side <= 1; side += 2)
            for (int i = 1; i <= 6; ++i) {
                float o = float(i) / 6.0 * px * 1.25;
                vec2 uv = vUV + uDir * (o * float(side));
                vec4 ts = texture(uSpecular, uv);
                vec3 light = own;
                if (ts.a < 0.0 && abs(LinearDepth(texture(uDepth, uv).r) - d0) <= 4.0 * r)
                    light = Light(texture(uColor, uv), ts);
                vec3 w = exp(-0.5 * o * o / (sigma * sigma));
                sum += light * w;
                weights += w;
            }
        result = sum / weights;
    }
    oColor = vec4(uFinal == 1 ? result + s.rgb : result, c.a);
}
