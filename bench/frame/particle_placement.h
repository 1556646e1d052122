// Where the frame benchmark's particles level keeps its particles, for the particle floors: 50
// emitters on a 10 x 5 grid, each 2,500 alive, shot up a 25-degree cone at 1.5 m/s for lives of
// 2 s, ages spread evenly. Fills `count` 48-byte particles (position and age, velocity and
// lifetime, rotation, spin, size scale 1, 0) from `random` (a number in [0, 1)).
#include <math.h>
#include <stddef.h>

static void PlaceParticles(float* p, unsigned count, float (*random)(void)) {
    const float kRad = 3.14159265f / 180.0f;
    for (unsigned i = 0; i < count; ++i) {
        const unsigned emitter = i / 2500u;
        const float ex = ((float)(emitter % 10u) - 4.5f) * 2.0f, ez = 4.0f - 3.0f * (float)(emitter / 10u);
        const float age = random() * 2.0f, phi = random() * 6.2831853f;
        const float c = 1.0f - random() * (1.0f - cosf(25.0f * kRad)), s = sqrtf(1.0f - c * c);
        const float v[3] = {s * cosf(phi) * 1.5f, c * 1.5f, s * sinf(phi) * 1.5f};
        float* q = p + (size_t)i * 12u;
        q[0] = ex + v[0] * age, q[1] = 0.5f + v[1] * age, q[2] = ez + v[2] * age, q[3] = age;
        q[4] = v[0], q[5] = v[1], q[6] = v[2], q[7] = 2.0f;
        q[8] = 0.0f, q[9] = 0.0f, q[10] = 1.0f, q[11] = 0.0f;
    }
}
