// The frame benchmark's camera and the sun's cascade slices as both floor tools (OpenGL's
// pass_floors.c and Vulkan's vk_pass_floors.c) work them out, as the engine does, and the scene
// both tools' lit floors light.
#pragma once
#include <math.h>

// The lit floors' scene beside the level's own sun and cascades: a white sun of this strength, a
// rough dielectric surface, a sky picture of one colour with its mips and small SH terms.
static const float kLitSunStrength = 3.0f, kLitRoughness = 0.6f, kLitMetallic = 0.0f;
static const float kLitSkyColour[4] = {0.4f, 0.5f, 0.7f, 1.0f};
enum { kLitSkyWidth = 512, kLitSkyHeight = 256, kLitSkyMips = 10 };
static const float kLitShFirst = 0.3f, kLitShRest = 0.02f;   // the SH's first term, the other eight

// The camera's axes from its (x, y, z, yaw, pitch) in degrees: forward, right (forward x up) and up.
static void CameraAxes(const float* camera, float fw[3], float rt[3], float up[3]) {
    const float yaw = camera[3] * 3.14159265f / 180.0f, pitch = camera[4] * 3.14159265f / 180.0f;
    fw[0] = cosf(yaw) * cosf(pitch), fw[1] = sinf(pitch), fw[2] = sinf(yaw) * cosf(pitch);
    rt[0] = -fw[2], rt[1] = 0.0f, rt[2] = fw[0];
    const float rl = sqrtf(rt[0] * rt[0] + rt[2] * rt[2]);
    rt[0] /= rl;
    rt[2] /= rl;
    up[0] = rt[1] * fw[2] - rt[2] * fw[1], up[1] = rt[2] * fw[0] - rt[0] * fw[2], up[2] = rt[0] * fw[1] - rt[1] * fw[0];
}

// The camera's view matrix (column-major) from its position and axes.
static void CameraView(const float* eye, const float* fw, const float* rt, const float* up, float view[16]) {
    const float v[16] = {rt[0], up[0], -fw[0], 0, rt[1], up[1], -fw[1], 0, rt[2], up[2], -fw[2], 0, 0, 0, 0, 1};
    for (int i = 0; i < 16; ++i) view[i] = v[i];
    for (int r = 0; r < 3; ++r) {
        const float* axis = r == 0 ? rt : r == 1 ? up : fw;
        const float d = axis[0] * eye[0] + axis[1] * eye[1] + axis[2] * eye[2];
        view[12 + r] = r == 2 ? d : -d;
    }
}

// The bounding sphere of the view's slice between depths d0 and d1 (t the tangent of half the
// vertical field of view), its radius rounded up to 1/16 m.
static float SliceSphere(const float* eye, const float* fw, const float* rt, const float* up, float d0, float d1,
                         float t, float aspect, float centre[3]) {
    float corners[8][3], radius = 0.0f;
    int k = 0;
    centre[0] = centre[1] = centre[2] = 0.0f;
    for (int e = 0; e < 2; ++e) {
        const float d = e ? d1 : d0, hh = t * d, hw = hh * aspect;
        for (int sx = -1; sx <= 1; sx += 2)
            for (int sy = -1; sy <= 1; sy += 2, ++k)
                for (int r = 0; r < 3; ++r) corners[k][r] = eye[r] + fw[r] * d + rt[r] * sx * hw + up[r] * sy * hh;
    }
    for (k = 0; k < 8; ++k)
        for (int r = 0; r < 3; ++r) centre[r] += corners[k][r] / 8.0f;
    for (k = 0; k < 8; ++k) {
        float d2 = 0.0f;
        for (int r = 0; r < 3; ++r) d2 += (corners[k][r] - centre[r]) * (corners[k][r] - centre[r]);
        radius = fmaxf(radius, sqrtf(d2));
    }
    return ceilf(radius * 16.0f) / 16.0f;
}

// The inverse of a column-major 4 x 4 matrix (by cofactors); the identity for a singular one.
static void Invert(const float* m, float* out) {
    float inv[16];
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] + m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] - m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] + m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] - m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] - m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] + m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] - m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] + m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] + m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] - m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] + m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] - m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] - m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] + m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] - m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] + m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    const float det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    for (int i = 0; i < 16; ++i) out[i] = det != 0.0f ? inv[i] / det : (i % 5 == 0);
}
