#version 450 core
// GPU particle simulation: one work-group row per emitter record, one invocation per slot of
// the emitter's ring. Pass 0 runs the emitters of their own; pass d > 0 the sub-emitters of the
// d-th depth of a burst chain, which read the events their parents wrote in the pass before.
// Rows past 65,535 come in several dispatches, each starting at uRowBase.
layout(local_size_x = 64) in;
#include "particle_common.glsl"

struct Emitter {
    mat4 matrix;
    vec4 box;         // half extents, cos(spread)
    vec4 motion;      // speed, speed randomness, lifetime, lifetime randomness
    vec4 forces;      // gravity (xyz), drag
    uvec4 range;      // first slot, capacity, spawn start, spawn count
    vec4 step;        // time step, seed bits, reset, time
    vec4 shape;       // shape, radius or spacing, turbulence strength, turbulence size
    vec4 swirl;       // vortex, attraction, fluid
    vec4 floorHit;    // collide mode, floor height, bounce, friction
    uvec4 burst;      // parent's first slot, parent's capacity, per parent, 1 deaths / 2 floor hits
    mat4 toLocal;
    vec4 confine;     // half extents, mode
    vec4 confineAt;   // centre in the emitter's space
    vec4 spin;        // rotation from, to; spin from, to (radians)
};

layout(std430, binding = 12) buffer Particles { Particle particles[]; };
layout(std430, binding = 13) readonly buffer Emitters { Emitter emitters[]; };
layout(std430, binding = 14) buffer LiveCounts { uint liveCounts[]; };

uniform int uPass;
uniform int uCount;
uniform int uRowBase;

uint gRandom;

uint Hash(uint x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

float Random() {
    gRandom = Hash(gRandom);
    return float(gRandom >> 8) / 16777216.0;
}

// Value noise: a smooth field of the hashed lattice's corners.
float Lattice(ivec3 c) { return float(Hash(uint(c.x) * 73856093u ^ uint(c.y) * 19349663u ^ uint(c.z) * 83492791u) >> 8) / 16777216.0; }

float ValueNoise(vec3 p) {
    ivec3 i = ivec3(floor(p));
    vec3 f = fract(p);
    vec3 u = f * f * (3.0 - 2.0 * f);
    float a = mix(mix(Lattice(i), Lattice(i + ivec3(1, 0, 0)), u.x), mix(Lattice(i + ivec3(0, 1, 0)), Lattice(i + ivec3(1, 1, 0)), u.x), u.y);
    float b = mix(mix(Lattice(i + ivec3(0, 0, 1)), Lattice(i + ivec3(1, 0, 1)), u.x),
                  mix(Lattice(i + ivec3(0, 1, 1)), Lattice(i + ivec3(1, 1, 1)), u.x), u.y);
    return mix(a, b, u.z) * 2.0 - 1.0;
}

vec3 Turbulence(vec3 p, float time) {
    vec3 q = p - vec3(0.0, time * 0.3, 0.0);
    return vec3(ValueNoise(q), ValueNoise(q + vec3(31.7, 11.3, 5.9)), ValueNoise(q + vec3(-7.1, 23.9, 17.3)));
}

vec3 RandomDirection() {
    float z = Random() * 2.0 - 1.0;
    float a = Random() * 6.2831853;
    float s = sqrt(max(0.0, 1.0 - z * z));
    return vec3(s * cos(a), z, s * sin(a));
}

// Where in the emitter's space the offset-th new particle of this step starts.
vec3 SpawnPoint(Emitter e, uint offset) {
    int kind = int(e.shape.x + 0.5);
    if (kind == 1) return RandomDirection() * e.shape.y * pow(Random(), 1.0 / 3.0);
    if (kind == 2) {
        float a = Random() * 6.2831853;
        return vec3(cos(a), 0.0, sin(a)) * e.shape.y;
    }
    if (kind == 3) {
        float spacing = max(e.shape.y, 1e-4);
        uvec3 cells = uvec3(max(vec3(1.0), floor(2.0 * e.box.xyz / spacing)));
        uint k = offset % (cells.x * cells.y * cells.z);
        uvec3 c = uvec3(k % cells.x, k / (cells.x * cells.z), (k / cells.x) % cells.z);
        vec3 at = (vec3(c) + 0.5 - vec3(cells) * 0.5) * spacing;
        return at + (vec3(Random(), Random(), Random()) * 2.0 - 1.0) * 0.02 * spacing;
    }
    return (vec3(Random(), Random(), Random()) * 2.0 - 1.0) * e.box.xyz;
}

void Kill(inout Particle p) { p.posAge.w = max(p.velLife.w, p.posAge.w); }

void main() {
    uint row = uint(uRowBase) + gl_WorkGroupID.y;
    if (row >= uint(emitters.length())) return;
    Emitter e = emitters[row];
    if ((uPass == 0) != (e.burst.w == 0u)) return;
    uint local = gl_GlobalInvocationID.x;
    uint capacity = e.range.y;
    if (local >= capacity) return;
    uint slot = e.range.x + local;
    Particle p = particles[slot];
    float dt = e.step.x;
    if (e.step.z > 0.5) {
        p.posAge = vec4(0.0);
        p.velLife = vec4(0.0);
        p.misc = vec4(0.0);
    }
    p.misc.w = 0.0;

    gRandom = Hash(slot * 9781u + floatBitsToUint(e.step.y));
    bool born = false;
    vec3 origin = e.matrix[3].xyz;
    mat3 axes = mat3(normalize(e.matrix[0].xyz + vec3(1e-20)), normalize(e.matrix[1].xyz + vec3(1e-20)),
                     normalize(e.matrix[2].xyz + vec3(1e-20)));
    float speed = 0.0;
    if (e.burst.w == 0u) {
        uint offset = (local + capacity - e.range.z % capacity) % capacity;
        if (offset < e.range.w) {
            born = true;
            p.posAge.xyz = (e.matrix * vec4(SpawnPoint(e, offset), 1.0)).xyz;
            float z = mix(e.box.w, 1.0, Random());
            float a = Random() * 6.2831853;
            float s = sqrt(max(0.0, 1.0 - z * z));
            vec3 dir = axes * vec3(s * cos(a), z, s * sin(a));
            speed = e.motion.x * (1.0 + e.motion.y * (2.0 * Random() - 1.0));
            p.velLife.xyz = dir * speed;
        }
    } else {
        uint per = max(e.burst.z, 1u);
        uint parentLocal = local / per;
        if (parentLocal < e.burst.y && dt > 0.0) {
            Particle parent = particles[e.burst.x + parentLocal];
            uint events = uint(parent.misc.w + 0.5);
            uint wanted = e.burst.w == 2u ? 2u : 1u;
            if ((events & wanted) != 0u) {
                born = true;
                p.posAge.xyz = parent.posAge.xyz;
                speed = e.motion.x * (1.0 + e.motion.y * (2.0 * Random() - 1.0));
                p.velLife.xyz = RandomDirection() * speed + parent.velLife.xyz * 0.25;
            }
        }
    }
    if (born) {
        p.posAge.w = 0.0;
        p.velLife.w = max(0.05, e.motion.z * (1.0 + e.motion.w * (2.0 * Random() - 1.0)));
        p.misc.x = mix(e.spin.x, e.spin.y, Random());
        p.misc.y = mix(e.spin.z, e.spin.w, Random());
        p.misc.z = 0.8 + 0.4 * Random();
        dt *= Random();   // spreads the frame's births over the frame
    }

    if (e.swirl.z > 0.5) {
        // Fluids are only born here; the fluid passes move them.
        if (born) p.misc = vec4(0.0, 0.0, 1.0, 0.0);
        particles[slot] = p;
        if (uCount == 1 && p.posAge.w < p.velLife.w) atomicAdd(liveCounts[row], 1u);
        return;
    }

    bool wasAlive = p.posAge.w < p.velLife.w;
    uint events = 0u;
    if (wasAlive) {
        p.posAge.w += dt;
        vec3 pos = p.posAge.xyz;
        vec3 acc = e.forces.xyz;
        if (e.shape.z != 0.0) acc += Turbulence(pos / max(e.shape.w, 1e-3), e.step.w) * e.shape.z;
        vec3 up = axes[1];
        vec3 arm = pos - origin;
        if (e.swirl.x != 0.0) {
            vec3 t = cross(up, arm);
            float len = length(t);
            if (len > 1e-5) acc += t / len * e.swirl.x;
        }
        if (e.swirl.y != 0.0) {
            float len = length(arm);
            if (len > 1e-5) acc -= arm / len * e.swirl.y;
        }
        vec3 vel = (p.velLife.xyz + acc * dt) * max(0.0, 1.0 - e.forces.w * dt);
        pos += vel * dt;
        p.misc.x += p.misc.y * dt;

        int collide = int(e.floorHit.x + 0.5);
        if (collide > 0 && pos.y < e.floorHit.y && vel.y < 0.0) {
            pos.y = e.floorHit.y;
            events |= 2u;
            if (collide == 2) {
                p.posAge.w = max(p.posAge.w, p.velLife.w);
            } else {
                vel.y = -vel.y * e.floorHit.z;
                vel.xz *= 1.0 - e.floorHit.w;
            }
        }

        int confine = int(e.confine.w + 0.5);
        if (confine > 0) {
            vec3 inside = (e.toLocal * vec4(pos, 1.0)).xyz - e.confineAt.xyz;
            vec3 extent = max(e.confine.xyz, vec3(0.0));
            if (any(greaterThan(abs(inside), extent))) {
                if (confine == 1) {
                    p.posAge.w = max(p.posAge.w, p.velLife.w);
                } else {
                    vec3 kept = clamp(inside, -extent, extent);
                    vec3 v = mat3(e.toLocal) * vel;
                    for (int a = 0; a < 3; ++a)
                        if ((inside[a] > extent[a] && v[a] > 0.0) || (inside[a] < -extent[a] && v[a] < 0.0)) v[a] = 0.0;
                    vel = mat3(e.matrix) * v;
                    pos = (e.matrix * vec4(kept + e.confineAt.xyz, 1.0)).xyz;
                }
            }
        }
        p.posAge.xyz = pos;
        p.velLife.xyz = vel;
        if (p.posAge.w >= p.velLife.w) events |= 1u;
    }
    p.misc.w = float(events);
    particles[slot] = p;
    if (uCount == 1 && p.posAge.w < p.velLife.w) atomicAdd(liveCounts[row], 1u);
}
