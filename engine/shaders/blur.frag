#version 450 core
// Depth-aware blur of the ambient occlusion: 16 bilinear taps (a 4 x 4 texel footprint) weighted
// by how close each tap's view depth is to the pixel's, so occlusion does not bleed across edges.
layout(binding = 0) uniform sampler2D uOcclusion;
layout(binding = 1) uniform sampler2D uDepth;
uniform vec2 uTexel;        // one occlusion texel
uniform mat4 uInvProj;
uniform vec4 uViewDepth;    // the view depth of a depth sample d: (x d + y) / (z d + w), as ssao.frag's

in vec2 vUV;
out vec4 oColor;

// The view depth at depth texel t (the pre-pass depth at full size: an occlusion texel covers 2 x 2).
float ViewZ(ivec2 t) {
    float d = texelFetch(uDepth, clamp(t, ivec2(0), textureSize(uDepth, 0) - 1), 0).r;
    return (uViewDepth.x * d + uViewDepth.y) / (uViewDepth.z * d + uViewDepth.w);
}

void main() {
    // Depths are read at texel centres, not at the corners the taps fall on, where a nearest
    // read would pick its texel by rounding: the pixel's own texel as the occlusion pass took
    // it, and for each tap the texel below and left of the tap's corner.
    ivec2 at = ivec2(gl_FragCoord.xy) * 2;
    float z0 = ViewZ(at);
    // 1 - |z - z0| / (0.03 |z0| + 0.03), its divide taken once for the pixel.
    float closeness = 1.0 / (0.03 * abs(z0) + 0.03);
    float sum = 0.0, weights = 0.0;
    for (int y = -2; y <= 1; ++y)
        for (int x = -2; x <= 1; ++x) {
            vec2 uv = vUV + (vec2(x, y) + 0.5) * uTexel;
            float z = ViewZ(at + ivec2(2 * x + 1, 2 * y + 1));
            float w = max(1.0 - abs(z - z0) * closeness, 0.0) + 0.001;
            sum += texture(uOcclusion, uv).r * w;
            weights += w;
        }
    float ao = sum / weights;
    oColor = vec4(ao, ao, ao, 1.0);
}
