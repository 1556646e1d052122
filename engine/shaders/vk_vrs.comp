#version 460
// Shading-rate choice per 16 x 16 tile from last frame's picture: one work group a tile, each
// thread a 2 x 2 pixel quad. A tile whose perceptual brightness barely changes along x (or y),
// with few visible edges across it, is shaded at half rate along that axis; motion relaxes the
// test, since moving pixels blur anyway. On a headset eye the periphery round the lens centre is
// coarsened too. Writes Vulkan's rate encoding (log2 width << 2 | log2 height) and adds what a
// coarse tile saves to the counter in 1/256 tiles.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform sampler2D uColor;      // last frame's HDR picture
layout(set = 0, binding = 1) uniform sampler2D uNV;         // zw: last frame's motion in UV a frame
layout(set = 0, binding = 2, r8ui) writeonly uniform uimage2D uRates;
layout(std430, set = 0, binding = 3) buffer Saved { uint uSaved; };
layout(set = 0, binding = 4) uniform sampler2D uExposure;   // r: the adapted exposure
layout(push_constant) uniform Push {
    vec2 size;
    float exposure;
    float threshold;
    int autoExposure;
    int unused0, unused1, unused2;
    vec4 fovea;   // lens centre in UV, where 2 x 1 starts, where 2 x 2 starts (all 0: no eye)
} push;

shared float sDx[64];
shared float sDy[64];
shared float sMotion[64];
shared uint sEdgesX[64];
shared uint sEdgesY[64];

float Perceptual(ivec2 p, float exposure) {
    p = clamp(p, ivec2(0), ivec2(push.size) - 1);
    const vec3 c = max(texelFetch(uColor, p, 0).rgb, vec3(0.0));
    const float l = dot(c, vec3(0.2126, 0.7152, 0.0722)) * exposure;
    return sqrt(l / (1.0 + l));
}

void main() {
    const uint t = gl_LocalInvocationIndex;
    const float exposure = push.exposure * (push.autoExposure == 1 ? texelFetch(uExposure, ivec2(0), 0).r : 1.0);
    const ivec2 quad = ivec2(gl_WorkGroupID.xy) * 16 + ivec2(gl_LocalInvocationID.xy) * 2;
    // The quad's pixels, with the column to its right and the row below.
    float v[3][3];
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) v[y][x] = Perceptual(quad + ivec2(x, y), exposure);
    const float edge = 2.0 * push.threshold;
    float dx = 0.0, dy = 0.0;
    uint edgesX = 0u, edgesY = 0u;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            const float ax = abs(v[i][j + 1] - v[i][j]), ay = abs(v[i + 1][j] - v[i][j]);
            dx += ax;
            dy += ay;
            edgesX += ax > edge ? 1u : 0u;
            edgesY += ay > edge ? 1u : 0u;
        }
    const vec2 motion = texelFetch(uNV, clamp(quad, ivec2(0), ivec2(push.size) - 1), 0).zw * push.size;
    sDx[t] = dx;
    sDy[t] = dy;
    sMotion[t] = length(motion) * 4.0;
    sEdgesX[t] = edgesX;
    sEdgesY[t] = edgesY;
    barrier();
    for (uint stride = 32u; stride > 0u; stride >>= 1u) {
        if (t < stride) {
            sDx[t] += sDx[t + stride];
            sDy[t] += sDy[t + stride];
            sMotion[t] += sMotion[t + stride];
            sEdgesX[t] += sEdgesX[t + stride];
            sEdgesY[t] += sEdgesY[t + stride];
        }
        barrier();
    }
    if (t != 0u) return;
    const float meanX = sDx[0] / 256.0, meanY = sDy[0] / 256.0, meanMotion = sMotion[0] / 256.0;
    const float relax = 1.0 + meanMotion * 0.25;
    const bool coarseX = meanX < push.threshold * relax && sEdgesX[0] <= 2u;
    const bool coarseY = meanY < push.threshold * relax && sEdgesY[0] <= 2u;
    uint rate = (coarseX ? 4u : 0u) | (coarseY ? 1u : 0u);
    if (push.fovea.z > 0.0) {
        const vec2 centre = (vec2(gl_WorkGroupID.xy) * 16.0 + 8.0) / push.size;
        const float r = length((centre - push.fovea.xy) * 2.0);
        if (r > push.fovea.w)
            rate = 5u;
        else if (r > push.fovea.z)
            rate |= 4u;
    }
    imageStore(uRates, ivec2(gl_WorkGroupID.xy), uvec4(rate));
    if (rate != 0u) atomicAdd(uSaved, rate == 5u ? 192u : 128u);
}
