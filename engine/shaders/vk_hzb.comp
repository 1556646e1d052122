#version 460
// One level of the depth pyramid: each texel keeps the farthest depth of the source texels it
// covers, rounded outwards so that none is left out (level 0 texels cover up to 3 x 3 pixels).
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0) uniform sampler2D uSource;
layout(binding = 1, r32f) uniform writeonly image2D uLevel;

layout(push_constant) uniform Hzb {
    ivec2 srcSize;
    ivec2 dstSize;
    int srcMip;
} pc;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, pc.dstSize))) return;
    const ivec2 a = p * pc.srcSize / pc.dstSize;
    const ivec2 b = min(max(((p + 1) * pc.srcSize + pc.dstSize - 1) / pc.dstSize, a + 1), pc.srcSize);
    float far = 0.0;
    for (int y = a.y; y < b.y; ++y)
        for (int x = a.x; x < b.x; ++x) far = max(far, texelFetch(uSource, ivec2(x, y), pc.srcMip).r);
    imageStore(uLevel, p, vec4(far));
}
