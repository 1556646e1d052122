#version 450
// Probe GI bookkeeping on the offsets texture. Mode 2 clears the probes new to their slots;
// mode 0 moves each traced probe out of walls and away from surfaces it nearly touches and
// classifies it (asleep when nothing is near); mode 1 counts the moved, switched-off and asleep
// probes.
#include "vk_rt_params.glsl"
#include "ddgi.glsl"
#include "ddgi_work.glsl"
layout(local_size_x = 64) in;
#ifdef VULKAN
layout(binding = 16, rgba32f) uniform image2D uDdgiOffsetsImage;
#else
layout(binding = 0, rgba32f) uniform image2D uDdgiOffsetsImage;
#endif

void Relocate(int slot) {
    if (DdgiRay(slot, 0).a <= DDGI_SKIPPED * 0.5) return;
    int probe = DdgiEntryProbe(DdgiEntryBits(slot));
    vec3 spacing = DdgiSpacing(DdgiCascadeOf(probe));
    float smallest = min(min(spacing.x, spacing.y), spacing.z);
    float largest = max(max(spacing.x, spacing.y), spacing.z);
    int backFaces = 0;
    float closestBack = 1e30, closestFront = 1e30, farthestFront = 0.0;
    vec3 backDir = vec3(0.0), closeDir = vec3(0.0, 1.0, 0.0), farDir = vec3(0.0, 1.0, 0.0);
    for (int r = 0; r < 128; ++r) {
        float a = DdgiRay(slot, r).a;
        vec3 d = DdgiRayDir(r);
        if (a < 0.0) {
            ++backFaces;
            float dist = -a * 5.0;
            if (dist < closestBack) {
                closestBack = dist;
                backDir = d;
            }
        } else {
            if (a < closestFront) {
                closestFront = a;
                closeDir = d;
            }
            if (a > farthestFront) {
                farthestFront = a;
                farDir = d;
            }
        }
    }
    ivec2 texel = DdgiProbeTexel(probe);
    vec3 offset = imageLoad(uDdgiOffsetsImage, texel).xyz;
    if (uRelocate == 0) offset = vec3(0.0);
    else {
        float near = 0.2 * smallest;
        vec3 candidate = offset;
        if (backFaces * 4 > 128) candidate = offset + backDir * (closestBack + near * 0.5);
        else if (closestFront < near && dot(closeDir, farDir) <= 0.5)
            candidate = offset + farDir * min(farthestFront, 0.5 * smallest);
        // Never as far as half a cell, so a probe never takes its neighbour's place.
        if (all(lessThan(abs(candidate), 0.45 * spacing))) offset = candidate;
    }
    bool asleep = uClassify != 0 && backFaces == 0 && closestFront > 1.8 * largest;
    imageStore(uDdgiOffsetsImage, texel, vec4(offset, asleep ? 2.0 : 1.0));
}

// The counts gather in the workgroup first: one global add a count a group.
shared uint sMoved, sAsleep, sOff;

void Count(int probe) {
    ivec2 texel = DdgiProbeTexel(probe);
    vec4 o = imageLoad(uDdgiOffsetsImage, texel);
    if (uRelocate == 0 && dot(o.xyz, o.xyz) > 0.0) {
        o.xyz = vec3(0.0);
        imageStore(uDdgiOffsetsImage, texel, o);
    }
    if (dot(o.xyz, o.xyz) > 1e-8) atomicAdd(sMoved, 1u);
    if (o.w > 1.5) atomicAdd(sAsleep, 1u);
    if (o.w > 0.5 && texelFetch(uDdgiIrradiance, texel * 10 + 1, 0).a < 0.5) atomicAdd(sOff, 1u);
}

void main() {
    int i = int(gl_GlobalInvocationID.x);
    if (uDdgiMode == 2) {
        int slot = uProbesPerFrame + i;
        if (slot >= uListCount) return;
        int probe = DdgiEntryProbe(DdgiEntryBits(slot));
        imageStore(uDdgiOffsetsImage, DdgiProbeTexel(probe), vec4(0.0));
    } else if (uDdgiMode == 0) {
        if (i < uProbesPerFrame) Relocate(i);
    } else {
        // The mode is the same for the whole dispatch, so the barriers are reached by all.
        if (gl_LocalInvocationIndex == 0u) {
            sMoved = 0u;
            sAsleep = 0u;
            sOff = 0u;
        }
        memoryBarrierShared();
        barrier();
        if (i < uProbeCount) Count(i);
        memoryBarrierShared();
        barrier();
        if (gl_LocalInvocationIndex == 0u) {
            if (sMoved > 0u) atomicAdd(countMoved, sMoved);
            if (sAsleep > 0u) atomicAdd(countAsleep, sAsleep);
            if (sOff > 0u) atomicAdd(countOff, sOff);
        }
    }
}
