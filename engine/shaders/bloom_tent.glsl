// Bloom's upsample tent, shared by the OpenGL and the Vulkan pass: the 3 x 3 tent (4 centre,
// 2 edges, 1 corners, over 16) of `level` around `uv`, its taps one texel (`texel`) apart.
// The tent's nine bilinear taps spread over 4 x 4 texels with weights that factor into a row and
// a column of four. Each pair of neighbours in a row is one bilinear tap placed where the pair's
// two weights split, so four taps give the same kernel as nine.
vec3 BloomTent(sampler2D level, vec2 uv, vec2 texel) {
    // In texels: the centre tap's left texel i and its fraction f (the taps one texel off share
    // f). Texels i-1 .. i+2 weigh (1-f, 2-f, 1+f, f) / 4, taken as the pairs (i-1, i), (i+1, i+2).
    vec2 pos = uv / texel - 0.5;
    vec2 i = floor(pos);
    vec2 f = pos - i;
    vec2 wa = (3.0 - 2.0 * f) * 0.25;
    vec2 wb = (1.0 + 2.0 * f) * 0.25;
    vec2 a = (i - 0.5 + (2.0 - f) / (3.0 - 2.0 * f)) * texel;
    vec2 b = (i + 1.5 + f / (1.0 + 2.0 * f)) * texel;
    return texture(level, a).rgb * (wa.x * wa.y) + texture(level, vec2(b.x, a.y)).rgb * (wb.x * wa.y) +
           texture(level, vec2(a.x, b.y)).rgb * (wa.x * wb.y) + texture(level, b).rgb * (wb.x * wb.y);
}
