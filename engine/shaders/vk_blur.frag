#version 460
// Depth-aware blur of the ambient occlusion (Vulkan): 16 bilinear taps (a 4 x 4 texel footprint)
// weighted by how close each tap's view depth is to the pixel's, so occlusion does not bleed
// across edges.
#include "vk_post.glsl"
layout(location = 0) in vec2 vUV;
layout(location = 0) out vec4 oColor;

layout(push_constant) uniform Blur {
    vec4 proj;        // P[0][0], P[1][1], P[2][2], P[3][2]
    vec2 texel;       // one occlusion texel
    float unused0, unused1;
    int orthographic;
} pc;

float ViewZ(vec2 uv) {
    const float d = texture(uIn1, uv).r;
    return pc.orthographic == 1 ? (d - pc.proj.w) / pc.proj.z : -pc.proj.w / (d + pc.proj.z);
}

void main() {
    const float z0 = ViewZ(vUV);
    // 1 - |z - z0| / (0.03 |z0| + 0.03), its divide taken once for the pixel.
    const float closeness = 1.0 / (0.03 * abs(z0) + 0.03);
    float sum = 0.0, weights = 0.0;
    for (int y = -2; y <= 1; ++y)
        for (int x = -2; x <= 1; ++x) {
            const vec2 uv = vUV + (vec2(x, y) + 0.5) * pc.texel;
            const float z = ViewZ(uv);
            const float w = max(1.0 - abs(z - z0) * closeness, 0.0) + 0.001;
            sum += texture(uIn0, uv).r * w;
            weights += w;
        }
    const float ao = sum / weights;
    oColor = vec4(ao, ao, ao, 1.0);
}
