#version 450 core
// Shading-rate choice per 16x16 tile: one work group a tile, each thread a 2 x 2 pixel quad of
// last frame's picture. A tile whose brightness barely changes along x (or y), with few edges
// across it, is shaded coarsely along that axis; motion relaxes the test, since moving pixels
// blur anyway. Writes the palette index (0: 1 x 1, 1: 1 x 2, 2: 2 x 1, 3: 2 x 2) and, with
// uCount 1, adds what a coarse tile saves to the counter in 1/256 tiles.
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0) uniform sampler2D uHistory;   // alpha: luminance
layout(binding = 1) uniform sampler2D uMotion;    // zw: screen motion in UV
layout(binding = 0, r8ui) writeonly uniform uimage2D uRates;
layout(std430, binding = 11) buffer Saved { uint uSaved; };
uniform vec2 uSize;
uniform float uExposure;
uniform float uThreshold;
uniform int uCount;

shared float sDiffX[64];
shared float sDiffY[64];
shared float sMotion[64];
shared uint sEdgesX;
shared uint sEdgesY;

float Brightness(ivec2 p) {
    ivec2 size = ivec2(uSize);
    p = clamp(p, ivec2(0), size - 1);
    float l = max(texelFetch(uHistory, p, 0).a, 0.0) * uExposure;
    return sqrt(l / (1.0 + l));
}

void main() {
    uint t = gl_LocalInvocationIndex;
    if (t == 0u) {
        sEdgesX = 0u;
        sEdgesY = 0u;
    }
    barrier();

    ivec2 quad = ivec2(gl_WorkGroupID.xy) * 16 + ivec2(gl_LocalInvocationID.xy) * 2;
    float edge = 2.0 * uThreshold;
    float dx = 0.0, dy = 0.0;
    uint edgesX = 0u, edgesY = 0u;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) {
            ivec2 p = quad + ivec2(x, y);
            float b = Brightness(p);
            float ax = abs(Brightness(p + ivec2(1, 0)) - b);
            float ay = abs(Brightness(p + ivec2(0, 1)) - b);
            dx += ax;
            dy += ay;
            if (ax > edge) ++edgesX;
            if (ay > edge) ++edgesY;
        }
    vec2 motion = texelFetch(uMotion, clamp(quad, ivec2(0), ivec2(uSize) - 1), 0).zw * uSize;
    sDiffX[t] = dx;
    sDiffY[t] = dy;
    sMotion[t] = length(motion) * 4.0;
    atomicAdd(sEdgesX, edgesX);
    atomicAdd(sEdgesY, edgesY);
    barrier();

    if (t != 0u) return;
    float sumX = 0.0, sumY = 0.0, sumMotion = 0.0;
    for (int i = 0; i < 64; ++i) {
        sumX += sDiffX[i];
        sumY += sDiffY[i];
        sumMotion += sMotion[i];
    }
    float meanX = sumX / 256.0, meanY = sumY / 256.0, meanMotion = sumMotion / 256.0;
    float relax = 1.0 + meanMotion * 0.25;
    bool coarseX = meanX < uThreshold * relax && sEdgesX <= 2u;
    bool coarseY = meanY < uThreshold * relax && sEdgesY <= 2u;
    uint rate = coarseX && coarseY ? 3u : coarseX ? 2u : coarseY ? 1u : 0u;
    imageStore(uRates, ivec2(gl_WorkGroupID.xy), uvec4(rate));
    if (uCount == 1 && rate != 0u) atomicAdd(uSaved, rate == 3u ? 192u : 128u);
}
