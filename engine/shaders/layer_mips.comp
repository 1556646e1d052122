#version 450 core
// One mip level of a texture array's layer from the level above it: each texel the mean of the
// 2 x 2 texels it covers (the decal array's levels, which halve exactly).
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0, rgba16f) readonly uniform image2DArray uAbove;
layout(binding = 1, rgba16f) writeonly uniform image2DArray uLevel;
uniform int uLayer;
uniform int uSize;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= uSize || p.y >= uSize) return;
    ivec2 a = 2 * p;
    vec4 sum = imageLoad(uAbove, ivec3(a, uLayer)) + imageLoad(uAbove, ivec3(a + ivec2(1, 0), uLayer)) +
               imageLoad(uAbove, ivec3(a + ivec2(0, 1), uLayer)) + imageLoad(uAbove, ivec3(a + ivec2(1, 1), uLayer));
    imageStore(uLevel, ivec3(p, uLayer), 0.25 * sum);
}
