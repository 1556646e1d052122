#version 460
// Exposure's reduction, its reads: each texel of 8 x 8 reads its 8 x 8 block (REDUCE_ADAPT: the
// adaptation's 1 x 1 texel reads the 8 x 8 image's 64 texels and last frame's value).
layout(set = 0, binding = 0) uniform sampler2D s;
layout(set = 0, binding = 1) uniform sampler2D last;
layout(location = 0) out vec4 o;
void main() {
    ivec2 corner = ivec2(gl_FragCoord.xy) * 8;
    float sum = 0.0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) sum += texelFetch(s, corner + ivec2(x, y), 0).r;
#ifdef REDUCE_ADAPT
    sum += texelFetch(last, ivec2(0), 0).r;
#endif
    o = vec4(sum);
}
