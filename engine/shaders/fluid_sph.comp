#version 450 core
// Position-based fluids over a fluid emitter's ring of particle slots. One dispatch a pass, one
// record (`uFluid`) a dispatch:
//   0 predict, 1 clear the cell counts, 2 count, 3 scan (one work group), 4 scatter into the
//   sorted state, then per solver iteration 5 density and lambda, 6 correction, 7 apply, and
//   8 velocity with XSPH viscosity (and, with uStats 1, the statistics).
// The neighbour passes run in the grid's sorted order and read their neighbours from the sorted
// copy of the state, one cell after another.
layout(local_size_x = 64) in;
#include "particle_common.glsl"

struct Fluid {
    uvec4 range;      // first slot, slots, hash table size, grid offset
    uvec4 offs;       // state offset, walls count as fluid at rest
    vec4 sim;         // smoothing radius, rest density, step, relaxation
    vec4 sim2;        // XSPH viscosity, tensile strength, tensile power, damping
    vec4 gravity;     // acceleration, bounce
    vec4 box;         // container half extents, open top
    uvec4 shapes;     // first collider vec4, colliders, first field vec4, the record gathering pushes
    uvec4 fieldDims;  // field samples (x 0: none), first vec4 of the bins
    vec4 fieldLo;     // field origin, cell
    vec4 coll;        // particle radius, particle mass
    mat4 toLocal;
    mat4 toWorld;
    uint stats[12];
    int pushes[384];
    float window[128];
    uint around[1028];
    int flow[256];
};

layout(std430, binding = 8) buffer State { vec4 state[]; };
layout(std430, binding = 9) buffer Fluids { Fluid fluids[]; };
layout(std430, binding = 10) buffer Grid { uint grid[]; };
layout(std430, binding = 12) buffer Particles { Particle particles[]; };
layout(std430, binding = 16) readonly buffer Shapes { vec4 shapes[]; };

uniform int uFluid;
uniform int uPass;
uniform int uStats;

const float kPi = 3.14159265;
const uint kMostPerCell = 256u;
const float kMostSpeed = 15.0;
const float kMostBodyPush = 4.0;   // m/s: how fast a body that jumped into the fluid clears it
const float kFar = 1000.0;

uint gFirst, gCount, gTable, gGrid, gState, gGather;
int gOne;   // 1, unknown to the compiler: keeps loops rolled, so the program stays small
float gH, gRest, gDt, gRadius, gMass;
float gPoly6, gSpiky;   // the kernels' constants for h

bool Finite(vec3 v) { return !any(isnan(v)) && !any(isinf(v)); }

uint OrderedFloat(float x) {
    uint bits = floatBitsToUint(x);
    return x >= 0.0 ? bits | 0x80000000u : ~bits;
}

float Poly6(float r2) {
    float h2 = gH * gH;
    if (!(r2 < h2)) return 0.0;
    float d = h2 - r2;
    return gPoly6 * d * d * d;
}

// The Spiky kernel's gradient for r = pi - pj (0 at r = 0 and beyond h).
vec3 SpikyGrad(vec3 r) {
    float len = length(r);
    if (len < 1e-9 || !(len < gH)) return vec3(0.0);
    float d = gH - len;
    return -gSpiky * d * d * r / len;
}

ivec3 CellOf(vec3 p) { return ivec3(floor(p / gH)); }

uint HashCell(ivec3 c) {
    return (uint(c.x) * 73856093u ^ uint(c.y) * 19349663u ^ uint(c.z) * 83492791u) & (gTable - 1u);
}

// ---- the level field and the bodies

float FieldAt(vec3 p) {
    uvec3 dims = fluids[uFluid].fieldDims.xyz;
    if (dims.x == 0u) return kFar;
    vec4 lo = fluids[uFluid].fieldLo;
    vec3 g = (p - lo.xyz) / max(lo.w, 1e-6);
    if (any(lessThan(g, vec3(0.0))) || any(greaterThan(g, vec3(dims - 1u)))) return kFar;
    ivec3 i = min(ivec3(floor(g)), ivec3(dims) - 2);
    i = max(i, ivec3(0));
    vec3 f = clamp(g - vec3(i), 0.0, 1.0);
    uint base = fluids[uFluid].shapes.z;
    float value = 0.0;
    for (int k = 0; k < 8 * gOne; ++k) {
        ivec3 corner = ivec3(k & 1, (k >> 1) & 1, (k >> 2) & 1);
        ivec3 c = min(i + corner, ivec3(dims) - 1);
        uint index = uint(c.x) + dims.x * (uint(c.y) + dims.y * uint(c.z));
        vec3 w = mix(1.0 - f, f, vec3(corner));
        value += shapes[base + index / 4u][index % 4u] * w.x * w.y * w.z;
    }
    return value;
}

vec3 FieldNormal(vec3 p) {
    float e = max(fluids[uFluid].fieldLo.w * 0.5, 1e-3);
    vec3 g = vec3(0.0);
    for (int k = 0; k < 6 * gOne; ++k) {
        vec3 step = vec3(0.0);
        step[k / 2] = (k % 2) == 0 ? e : -e;
        g[k / 2] += (k % 2) == 0 ? FieldAt(p + step) : -FieldAt(p + step);
    }
    float len = length(g);
    return len > 1e-9 ? g / len : vec3(0.0, 1.0, 0.0);
}

vec3 Rotate(vec4 q, vec3 v) { return v + 2.0 * cross(q.xyz, cross(q.xyz, v) + q.w * v); }

float Reach(uint k, out vec3 centre) {
    uint at = fluids[uFluid].shapes.x + 3u * k;
    vec4 a = shapes[at], s = shapes[at + 2u];
    centre = a.xyz;
    int kind = int(a.w + 0.5);
    return kind == 1 ? length(s.xyz) : kind == 2 ? s.x + s.y : s.x;
}

// Signed distance from a body's surface and the way out.
float BodyDistance(uint k, vec3 p, out vec3 normal) {
    uint at = fluids[uFluid].shapes.x + 3u * k;
    vec4 a = shapes[at], q = shapes[at + 1u], s = shapes[at + 2u];
    int kind = int(a.w + 0.5);
    vec4 inv = vec4(-q.xyz, q.w);
    vec3 local = Rotate(inv, p - a.xyz);
    vec3 n;
    float d;
    if (kind == 1) {
        vec3 over = abs(local) - s.xyz;
        if (any(greaterThan(over, vec3(0.0)))) {
            vec3 outside = max(over, vec3(0.0));
            d = length(outside);
            n = sign(local) * outside / max(d, 1e-9);
        } else {
            // Inside: out through the nearest face.
            int axis = over.x > over.y ? (over.x > over.z ? 0 : 2) : (over.y > over.z ? 1 : 2);
            d = over[axis];
            n = vec3(0.0);
            n[axis] = local[axis] >= 0.0 ? 1.0 : -1.0;
        }
    } else {
        vec3 axisPoint = kind == 2 ? vec3(0.0, clamp(local.y, -s.y, s.y), 0.0) : vec3(0.0);
        vec3 r = local - axisPoint;
        float len = length(r);
        d = len - s.x;
        n = len > 1e-9 ? r / len : vec3(0.0, 1.0, 0.0);
    }
    normal = Rotate(q, n);
    return d;
}

// The colliders' list of the bin the point is in: first index in the lists, count.
uvec2 BinOf(vec3 p, out uint lists) {
    lists = 0u;
    if (fluids[uFluid].shapes.y == 0u) return uvec2(0u);
    uint J = fluids[uFluid].fieldDims.w;
    vec4 head = shapes[J], dims = shapes[J + 1u];
    ivec3 d = ivec3(dims.xyz + 0.5);
    ivec3 c = ivec3(floor((p - head.xyz) / head.w));
    if (any(lessThan(c, ivec3(0))) || any(greaterThanEqual(c, d))) return uvec2(0u);
    uint b = uint(c.x + d.x * (c.y + d.y * c.z));
    vec4 entry = shapes[J + 2u + b / 2u];
    vec2 fc = (b % 2u) == 0u ? entry.xy : entry.zw;
    lists = uint(dims.w + 0.5);
    return uvec2(fc + 0.5);
}

uint ColliderAt(uint lists, uint position) { return uint(shapes[lists + position / 4u][position % 4u] + 0.5); }

void Push(uint k, vec3 impulse, vec3 arm) {
    vec3 angular = cross(arm, impulse);
    uint at = 6u * k;
    atomicAdd(fluids[gGather].pushes[at + 0u], int(round(impulse.x * 1000.0)));
    atomicAdd(fluids[gGather].pushes[at + 1u], int(round(impulse.y * 1000.0)));
    atomicAdd(fluids[gGather].pushes[at + 2u], int(round(impulse.z * 1000.0)));
    atomicAdd(fluids[gGather].pushes[at + 3u], int(round(angular.x * 1000.0)));
    atomicAdd(fluids[gGather].pushes[at + 4u], int(round(angular.y * 1000.0)));
    atomicAdd(fluids[gGather].pushes[at + 5u], int(round(angular.z * 1000.0)));
}

vec3 Contain(vec3 p) {
    vec4 box = fluids[uFluid].box;
    if (box.x <= 0.0) return p;
    // A particle stays its radius inside the walls, as it does from the level and the bodies.
    vec3 inner = max(box.xyz - gRadius, vec3(0.0));
    vec3 local = (fluids[uFluid].toLocal * vec4(p, 1.0)).xyz;
    vec3 hi = box.w > 0.5 ? vec3(inner.x, 3.0e38, inner.z) : inner;
    local = clamp(local, -inner, hi);
    return (fluids[uFluid].toWorld * vec4(local, 1.0)).xyz;
}

vec3 Collide(vec3 p) {
    float level = FieldAt(p);
    if (level < gRadius) {
        p += FieldNormal(p) * (gRadius - level);
        level = gRadius;
    }
    uint lists;
    uvec2 bin = BinOf(p, lists);
    bool wedged = level < 1.25 * gRadius;
    for (uint e = 0u; e < bin.y; ++e) {
        uint k = ColliderAt(lists, bin.x + e);
        vec3 n;
        float d = BodyDistance(k, p, n);
        if (!(d < gRadius)) continue;
        float move = min(gRadius - d, kMostBodyPush * gDt);
        p += n * move;
        if (!wedged && gDt > 0.0) {
            vec3 centre;
            Reach(k, centre);
            Push(k, -gMass * n * move / gDt, p - centre);
        }
    }
    return p;
}

// ---- the walls as fluid at rest

// The share of the kernel beyond a plane at distance d.
float WallShare(float d) {
    float h = gH;
    d = clamp(d, -h, h);
    float h2 = h * h, h4 = h2 * h2, h6 = h4 * h2, h8 = h4 * h4, d2 = d * d, d3 = d2 * d, d5 = d3 * d2,
          d7 = d5 * d2, d9 = d7 * d2;
    float h9 = h8 * h;
    return 315.0 / (256.0 * h9) * (0.40634921 * h9 - (h8 * d - 4.0 / 3.0 * h6 * d3 + 1.2 * h4 * d5 - 4.0 / 7.0 * h2 * d7 + d9 / 9.0));
}

float WallGrad(float d) {
    float u = max(gH - abs(d), 0.0);
    float u4 = u * u * u * u;
    return gSpiky * 2.0 / 3.0 * kPi * (gH * u4 / 4.0 - u4 * u / 5.0);
}

// The walls within h: their summed share of the density and of the gradient (into the fluid).
void Walls(vec3 p, out float share, out vec3 grad) {
    share = 0.0;
    grad = vec3(0.0);
    if (fluids[uFluid].offs.y == 0u) return;
    float level = FieldAt(p);
    vec3 levelNormal = vec3(0.0, 1.0, 0.0);
    if (level < gH) {
        levelNormal = FieldNormal(p);
        share += WallShare(level);
        grad += levelNormal * WallGrad(level);
    }
    vec4 box = fluids[uFluid].box;
    if (box.x <= 0.0) return;
    vec3 local = (fluids[uFluid].toLocal * vec4(p, 1.0)).xyz;
    mat3 axes = mat3(fluids[uFluid].toWorld);
    for (int face = 0; face < 6 * gOne; ++face) {
        int axis = face / 2;
        float side = (face % 2) == 0 ? -1.0 : 1.0;
        if (axis == 1 && side > 0.0 && box.w > 0.5) continue;   // an open top
        float d = box[axis] - side * local[axis];
        if (!(d < gH)) continue;
        vec3 n = vec3(0.0);
        n[axis] = -side;
        n = normalize(axes * n);
        // A face lying on the level's own wall is counted once.
        if (level < gH && abs(level - d) < 0.5 * gH && dot(levelNormal, n) > 0.7) continue;
        share += WallShare(d);
        grad += n * WallGrad(d);
    }
}

// ---- the sorted state

uint SortedPos(uint k) { return gState + 2u * gCount + 2u * k; }

void Kill(uint slot) {
    particles[slot].posAge.w = max(particles[slot].velLife.w, particles[slot].posAge.w);
    atomicAdd(fluids[gGather].stats[7], 1u);
}

// The statistics of the last substep: extents, count, heights, the container, what is touched,
// and per body the particles in the slabs and sectors about it with their velocities.
void Statistics(vec3 x, vec3 v) {
    atomicMin(fluids[gGather].stats[0], OrderedFloat(x.x));
    atomicMin(fluids[gGather].stats[1], OrderedFloat(x.y));
    atomicMin(fluids[gGather].stats[2], OrderedFloat(x.z));
    atomicAdd(fluids[gGather].stats[3], 1u);
    atomicMax(fluids[gGather].stats[4], OrderedFloat(x.x));
    atomicMax(fluids[gGather].stats[5], OrderedFloat(x.y));
    atomicMax(fluids[gGather].stats[6], OrderedFloat(x.z));
    atomicAdd(fluids[gGather].stats[8], uint(clamp(x.y, 0.0, 100.0) * 1000.0 + 0.5));
    vec4 box = fluids[uFluid].box;
    if (box.x > 0.0) {
        vec3 local = (fluids[uFluid].toLocal * vec4(x, 1.0)).xyz;
        if (abs(local.x) > box.x + 0.05 || abs(local.z) > box.z + 0.05 || local.y < -box.y - 0.05)
            atomicAdd(fluids[gGather].stats[9], 1u);
        if (local.y > box.y + 0.05) atomicAdd(fluids[gGather].stats[10], 1u);
    }
    bool touching = FieldAt(x) < 1.5 * gRadius;
    uint lists;
    uvec2 bin = BinOf(x, lists);
    for (uint e = 0u; e < bin.y; ++e) {
        uint k = ColliderAt(lists, bin.x + e);
        vec3 n;
        if (BodyDistance(k, x, n) < 1.5 * gRadius) touching = true;
        vec3 centre;
        float reach = Reach(k, centre);
        vec2 across = x.xz - centre.xz;
        float dist = length(across);
        if (dist < reach || dist >= reach + 2.0 * gH) continue;
        float height = fluids[uFluid].window[2u * k + 1u];
        if (!(height > 0.0)) continue;
        int s = int(floor((x.y - fluids[uFluid].window[2u * k]) / height));
        if (s < 0 || s > 7) continue;
        bool alongX = abs(across.x) >= abs(across.y);
        bool positive = alongX ? across.x >= 0.0 : across.y >= 0.0;
        atomicAdd(fluids[gGather].around[16u * k + 2u * uint(s) + (alongX ? 0u : 1u)], positive ? 1u : 65536u);
        atomicAdd(fluids[gGather].flow[4u * k + 0u], int(round(v.x * 1000.0)));
        atomicAdd(fluids[gGather].flow[4u * k + 1u], int(round(v.y * 1000.0)));
        atomicAdd(fluids[gGather].flow[4u * k + 2u], int(round(v.z * 1000.0)));
    }
    if (touching) atomicAdd(fluids[gGather].stats[11], 1u);
}

// ---- the grid's scan: one work group turns the cell counts into starts, 1,024 cells a tile

shared uint gSums[64];
shared uint gTileTotal;

void Scan(uint lane) {
    uint carry = 0u;
    uint tiles = max(1u, uint(uStats));
    for (uint t = 0u; t < tiles; ++t) {
        uint base = gGrid + t * 1024u + lane * 16u;
        uint counts[16];
        uint sum = 0u;
        for (int i = 0; i < 16 * gOne; ++i) {
            counts[i] = grid[base + uint(i)];
            sum += counts[i];
        }
        gSums[lane] = sum;
        barrier();
        if (lane == 0u) {
            uint run = 0u;
            for (int l = 0; l < 64; ++l) {
                uint v = gSums[l];
                gSums[l] = run;
                run += v;
            }
            gTileTotal = run;
        }
        barrier();
        uint start = carry + gSums[lane];
        for (int i = 0; i < 16; ++i) {
            grid[base + uint(i)] = start;
            grid[base + gTable + 1u + uint(i)] = start;
            start += counts[i];
        }
        carry += gTileTotal;
        barrier();
    }
    if (lane == 0u) grid[gGrid + gTable] = carry;
}

void main() {
    uvec4 range = fluids[uFluid].range;
    gFirst = range.x, gCount = range.y, gTable = range.z, gGrid = range.w;
    gState = fluids[uFluid].offs.x;
    gOne = int(fluids[uFluid].offs.z) + 1;
    gGather = fluids[uFluid].shapes.w;
    vec4 sim = fluids[uFluid].sim;
    gH = sim.x, gRest = sim.y, gDt = sim.z;
    gRadius = fluids[uFluid].coll.x, gMass = fluids[uFluid].coll.y;
    float h3 = gH * gH * gH;
    gSpiky = 45.0 / (kPi * h3 * h3);
    gPoly6 = 315.0 / (201.06194 * h3 * h3 * h3);
    uint id = gl_GlobalInvocationID.x;

    if (uPass == 1) {
        if (id <= gTable) grid[gGrid + id] = 0u;
        return;
    }
    if (uPass == 3) {
        Scan(gl_LocalInvocationID.x);
        return;
    }
    if (uPass == 2 || uPass == 4) {
        if (id >= gCount) return;
        Particle p = particles[gFirst + id];
        if (!(p.posAge.w < p.velLife.w)) return;
        uint cell = HashCell(CellOf(p.posAge.xyz));
        if (uPass == 2) {
            atomicAdd(grid[gGrid + cell], 1u);
            return;
        }
        uint k = atomicAdd(grid[gGrid + gTable + 1u + cell], 1u);
        grid[gGrid + 2u * gTable + 1u + k] = id;
        state[SortedPos(k)] = vec4(p.posAge.xyz, 0.0);
        state[SortedPos(k) + 1u] = vec4(state[gState + 2u * id].xyz, 0.0);
        return;
    }
    if (uPass == 0 || uPass == 7) {
        // Predict (over the slots) or apply the correction (in sorted order); both then contain
        // and collide.
        uint self = id, sorted = 0u;
        if (uPass == 0) {
            if (id >= gCount) return;
        } else {
            if (id >= grid[gGrid + gTable]) return;
            sorted = id;
            self = grid[gGrid + 2u * gTable + 1u + id];
        }
        uint slot = gFirst + self;
        Particle p = particles[slot];
        if (!(p.posAge.w < p.velLife.w)) return;
        vec3 x, v = p.velLife.xyz;
        if (uPass == 0) {
            state[gState + 2u * self] = vec4(p.posAge.xyz, 0.0);
            v += fluids[uFluid].gravity.xyz * gDt;
            x = p.posAge.xyz + v * gDt;
        } else {
            x = state[SortedPos(sorted)].xyz + state[gState + 2u * self + 1u].xyz;
        }
        x = Collide(Contain(x));
        if (!Finite(x) || !Finite(v)) {
            Kill(slot);
            if (uPass == 7) state[SortedPos(sorted)].xyz = vec3(3.0e38);
            return;
        }
        if (uPass == 0) {
            particles[slot].posAge = vec4(x, p.posAge.w + gDt);
            particles[slot].velLife.xyz = v;
        } else {
            state[SortedPos(sorted)].xyz = x;
            particles[slot].posAge.xyz = x;
        }
        return;
    }

    // The neighbour passes (5 density and lambda, 6 correction, 8 velocity), in sorted order,
    // over one walk of the 27 cells about the particle.
    if (id >= grid[gGrid + gTable]) return;
    uint self = grid[gGrid + 2u * gTable + 1u + id];
    uint slot = gFirst + self;
    vec4 mine = state[SortedPos(id)];
    vec3 x = mine.xyz;
    if (!Finite(x)) return;
    ivec3 home = CellOf(x);
    float h2 = gH * gH;
    float idt = gDt > 0.0 ? 1.0 / gDt : 0.0;
    vec3 v = (x - state[SortedPos(id) + 1u].xyz) * idt;
    vec4 sim2 = fluids[uFluid].sim2;
    float lambda = mine.w;
    float tensileBase = Poly6(0.04 * h2);
    float density = Poly6(0.0), squares = 0.0;
    vec3 sum = vec3(0.0), own = vec3(0.0);
    uint seen[27];
    int seenCount = 0;
    for (int o = 0; o < 27 * gOne; ++o) {
        uint c = HashCell(home + ivec3(o % 3 - 1, (o / 3) % 3 - 1, o / 9 - 1));
        // Two of the cells may share a hash entry: walk it once.
        bool again = false;
        for (int s = 0; s < seenCount; ++s) again = again || seen[s] == c;
        if (again) continue;
        seen[seenCount++] = c;
        uint from = grid[gGrid + c], to = min(grid[gGrid + c + 1u], from + kMostPerCell);
        for (uint j = from; j < to; ++j) {
            if (j == id) continue;
            vec4 other = state[SortedPos(j)];
            vec3 r = x - other.xyz;
            float r2 = dot(r, r);
            if (!(r2 < h2)) continue;
            if (uPass == 5) {
                density += Poly6(r2);
                vec3 g = SpikyGrad(r) / gRest;
                own += g;
                squares += dot(g, g);
            } else if (uPass == 6) {
                float tensile = sim2.y > 0.0 ? -sim2.y * pow(Poly6(r2) / tensileBase, sim2.z) : 0.0;
                sum += (lambda + other.w + tensile) * SpikyGrad(r);
            } else {
                vec3 vj = (other.xyz - state[SortedPos(j) + 1u].xyz) * idt;
                sum += (vj - v) * Poly6(r2);
            }
        }
    }
    if (uPass == 5 || uPass == 6) {
        float share;
        vec3 wallGrad;
        Walls(x, share, wallGrad);
        if (uPass == 5) {
            density += gRest * share;
            own -= wallGrad;
            float C = density / gRest - 1.0;
            state[SortedPos(id)].w = C > 0.0 ? -C / (squares + dot(own, own) + sim.w) : 0.0;
            state[gState + 2u * self + 1u].w = density;
        } else {
            vec3 dp = (sum - lambda * gRest * wallGrad) / gRest;
            float len = length(dp);
            if (len > 0.2 * gH) dp *= 0.2 * gH / len;
            state[gState + 2u * self + 1u].xyz = dp;
        }
        return;
    }

    // 8: velocity from the step's motion, XSPH viscosity, damping and the cap.
    v += sim2.x * sum / gRest;
    v *= max(0.0, 1.0 - sim2.w * gDt);
    float speed = length(v);
    if (speed > kMostSpeed) v *= kMostSpeed / speed;
    if (!Finite(v)) {
        Kill(slot);
        return;
    }
    particles[slot].velLife.xyz = v;
    if (uStats == 1) Statistics(x, v);
}
