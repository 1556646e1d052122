#version 450
// The guide strands of one hair through sub-steps of a frame, one invocation a guide: each
// sub-step predicts the vertices (carried by the root, pulled toward the last sub-step's velocity
// grid, under gravity and damping, within the greatest speed), keeps each segment at its rest
// length, bends it toward its rest direction as the segment before it turned, keeps every vertex
// within its rest path of the root, pulls it toward the rest pose (and, on hair rooted on a skin,
// toward the rest pose as the scalp carries its root), pushes it out of the rigid world near the
// hair and takes the velocities from the motion (each segment turning no faster than the greatest
// angular speed). The CPU solver does the same per guide. With the velocity grid on, each dispatch
// is one sub-step and leaves the box of the guides' vertices for the grid program.
layout(local_size_x = 64) in;

struct VertexTerms {
    vec4 rest_w;     // rest position (hair space), inverse mass (0: the root)
    vec4 dir_len;    // rest direction of the segment ending here (hair space), its rest length
    vec4 factors;    // gravity factor, share of the root's motion, pull toward the pose, rest path
    vec4 bend;       // bend compliance, the vertex's radius, pull toward the skin's pose, grid share
};
struct State {
    vec4 x;     // world position at the start of the sub-step (once the root carried it)
    vec4 v;     // velocity
    vec4 p;     // the sub-step's prediction
    vec4 was;   // where it was before the root carried it
};
struct SubStep {
    vec4 p0;     // the root where the sub-step starts; w 1 when it moves during the sub-step
    vec4 p1;     // the root where it ends; w the scalp's share of its motion by then
    vec4 q1;     // the root's rotation where it ends
    vec4 turn;   // the root's turn during the sub-step
};
// A piece of the rigid world near the hair: a sphere (a: centre, radius), a capsule (a: one end,
// radius; b: the other end), a box (a: centre, margin; b: its core's half extents; turn: its
// rotation), a hull (a.w: margin; planes and triangles of its core in the geometry) or a mesh (its
// triangles in the geometry), the kind in b.w (0 to 4). Pieces of one object follow each other,
// the last one marked; the object's friction and its box come with every piece. World space.
struct Body {
    vec4 a, b, turn, friction;
    uvec4 info;   // first geometry entry, planes, triangles, 1 on the object's last piece
    vec4 lo, hi;
};
struct Root {
    uvec4 triangle;   // the scalp vertices it sits between
    vec4 barycentric;
    vec4 offset;
    vec4 from;   // hair space, where the scalp had it at the last sub-step
    vec4 to;     // and where this frame's joints put it
};

layout(std430, binding = 0) readonly buffer Terms { VertexTerms terms[]; };
layout(std430, binding = 1) buffer States { State s[]; };
layout(std430, binding = 2) readonly buffer Guides { uvec4 guides[]; };   // packed first, packed end, strand
layout(std430, binding = 3) readonly buffer Frame {
    vec4 gravity_h;       // gravity (world), the sub-step's length
    vec4 limits;          // damping factor, greatest speed, greatest angular speed, the previous vertex's share
    vec4 switches;        // stretch compliance, long range (1/0), sub-steps, 0
    vec4 teleport_from;   // the root before a teleport
    vec4 teleport_to;     // the root after it
    vec4 teleport_turn;   // its turn
    SubStep steps[];
};
layout(std430, binding = 4) readonly buffer Bodies {
    vec4 bodies_header;   // how many
    Body bodies[];
};
layout(std430, binding = 5) readonly buffer Geometry { vec4 geometry[]; };   // planes (n, offset), triangles (3 points)
layout(std430, binding = 6) coherent buffer Grid {
    uvec4 extent[4];   // per parity: the box's least and greatest corner, as ordered bits
    ivec4 cells[];     // per parity 16³ cells: velocity sums (fixed point) and counts; then each vertex's cell
};
layout(std430, binding = 7) readonly buffer Roots { Root roots[]; };
layout(push_constant) uniform Push {
    uint guide_count, packed, first_step, step_count;
    uint flags;   // 1 read the grid, 2 this sub-step's parity, 4 skinned, 8 teleport first, 16 grid on
    uint strands, joints;
    uint grid_scale;   // fixed-point units of the grid's sums a m/s
} pc;

const uint kCells = 4096u;

vec3 Rotate(vec4 q, vec3 v) {
    vec3 t = 2.0 * cross(q.xyz, v);
    return v + q.w * t + cross(q.xyz, t);
}

// c turned by the shortest rotation that takes the unit a onto the unit b.
vec3 Arc(vec3 a, vec3 b, vec3 c) {
    float cosine = dot(a, b);
    if (cosine < -0.9999) return -c;
    vec3 axis = cross(a, b);
    return c * cosine + cross(axis, c) + axis * (dot(axis, c) / (1.0 + cosine));
}

uint Ordered(float f) {
    uint u = floatBitsToUint(f);
    return (u & 0x80000000u) != 0u ? ~u : u | 0x80000000u;
}

void Teleport(uint a, uint b) {
    for (uint k = a; k < b; ++k) {
        s[k].x.xyz = teleport_to.xyz + Rotate(teleport_turn, s[k].x.xyz - teleport_from.xyz);
        s[k].v = vec4(0.0);
    }
}

// The mean velocity of the cell vertex k lay in at the end of the last sub-step.
vec3 CellVelocity(uint k, uint parity) {
    int cell = cells[2u * kCells + k].x;
    ivec4 sum = cells[parity * kCells + uint(cell)];
    return sum.w > 0 ? vec3(sum.xyz) / (float(pc.grid_scale) * float(sum.w)) : vec3(0.0);
}

// The root to its place (or its scalp's) and the others predicted; returns how far the scalp has
// taken the root from rest.
vec3 Predict(uint g, uint a, uint b, SubStep st) {
    float h = gravity_h.w;
    bool moved = st.p0.w > 0.5;
    bool blend = (pc.flags & 1u) != 0u;
    uint previous = ((pc.flags >> 1) & 1u) ^ 1u;
    vec3 root = terms[a].rest_w.xyz;
    vec3 skin_shift = vec3(0.0);
    if ((pc.flags & 4u) != 0u) {
        Root r = roots[guides[g].z];
        root = mix(r.from.xyz, r.to.xyz, st.p1.w);
        skin_shift = root - terms[a].rest_w.xyz;
    }
    vec3 at = st.p1.xyz + Rotate(st.q1, root);
    s[a].x.xyz = at;
    s[a].p.xyz = at;
    s[a].v = vec4(0.0);
    for (uint k = a + 1; k < b; ++k) {
        vec3 xk = s[k].x.xyz;
        s[k].was.xyz = xk;
        float influence = terms[k].factors.y;
        if (moved && influence != 0.0) xk += influence * (st.p1.xyz + Rotate(st.turn, xk - st.p0.xyz) - xk);
        vec3 u = s[k].v.xyz;
        float grid = terms[k].bend.w;
        if (blend && terms[k].rest_w.w > 0.0 && grid > 0.0) u += grid * (CellVelocity(k, previous) - u);
        u += gravity_h.xyz * (terms[k].factors.x * h);
        u *= limits.x;
        float u2 = dot(u, u);
        if (u2 > limits.y * limits.y) u *= limits.y / sqrt(u2);
        s[k].v.xyz = u;
        s[k].x.xyz = xk;
        s[k].p.xyz = xk + u * h;
    }
    return skin_shift;
}

void Stretch(uint a, uint b) {
    float h = gravity_h.w;
    float compliance = switches.x / (h * h);
    for (uint k = a + 1; k < b; ++k) {
        float wsum = terms[k].rest_w.w + terms[k - 1].rest_w.w;
        float inv = wsum > 0.0 ? 1.0 / (wsum + compliance) : 0.0;
        vec3 d = s[k].p.xyz - s[k - 1].p.xyz;
        float l2 = dot(d, d);
        if (l2 <= 1e-18) continue;
        vec3 corr = d * ((1.0 - terms[k].dir_len.w / sqrt(l2)) * inv);
        s[k].p.xyz -= terms[k].rest_w.w * corr;
        s[k - 1].p.xyz += terms[k - 1].rest_w.w * corr;
    }
}

void Bend(uint a, uint b, vec4 q1) {
    float h = gravity_h.w;
    float share = limits.w;
    vec3 before_rest = Rotate(q1, terms[a].dir_len.xyz);
    vec3 before_now = before_rest;
    for (uint k = a + 1; k < b; ++k) {
        vec3 rest_world = Rotate(q1, terms[k].dir_len.xyz);
        vec3 want = k == a + 1 ? rest_world : Arc(before_rest, before_now, rest_world);
        float w = terms[k].rest_w.w, w_before = terms[k - 1].rest_w.w;
        float d = w + w_before * share + terms[k].bend.x / (h * h);
        float inv = d > 1e-12 ? 1.0 / d : 0.0;
        vec3 c = (s[k].p.xyz - (s[k - 1].p.xyz + want * terms[k].dir_len.w)) * inv;
        s[k].p.xyz -= w * c;
        s[k - 1].p.xyz += (w_before * share) * c;
        before_rest = rest_world;
        vec3 seg = s[k].p.xyz - s[k - 1].p.xyz;
        float sl2 = dot(seg, seg);
        before_now = sl2 > 1e-20 ? seg / sqrt(sl2) : rest_world;
    }
}

void LongRange(uint a, uint b) {
    vec3 r = s[a].p.xyz;
    for (uint k = a + 1; k < b; ++k) {
        float path = terms[k].factors.w;
        vec3 d = s[k].p.xyz - r;
        float l2 = dot(d, d);
        if (l2 > path * path && l2 > 0.0) s[k].p.xyz = r + d * (path / sqrt(l2));
    }
}

void Pose(uint a, uint b, SubStep st, vec3 skin_shift) {
    bool skinned = (pc.flags & 4u) != 0u;
    for (uint k = a + 1; k < b; ++k) {
        float pose = terms[k].factors.z;
        if (terms[k].rest_w.w <= 0.0 || pose <= 0.0) continue;
        vec3 target = st.p1.xyz + Rotate(st.q1, terms[k].rest_w.xyz);
        s[k].p.xyz += pose * (target - s[k].p.xyz);
    }
    if (!skinned) return;
    for (uint k = a + 1; k < b; ++k) {
        float skin = terms[k].bend.z;
        if (skin <= 0.0) continue;
        vec3 target = st.p1.xyz + Rotate(st.q1, terms[k].rest_w.xyz + skin_shift);
        s[k].p.xyz += skin * (target - s[k].p.xyz);
    }
}

vec3 ClosestOnTriangle(vec3 p, vec3 a, vec3 b, vec3 c) {
    vec3 ab = b - a, ac = c - a, ap = p - a;
    float d1 = dot(ab, ap), d2 = dot(ac, ap);
    if (d1 <= 0.0 && d2 <= 0.0) return a;
    vec3 bp = p - b;
    float d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0.0 && d4 <= d3) return b;
    float vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) return a + ab * (d1 / (d1 - d3));
    vec3 cp = p - c;
    float d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0.0 && d5 <= d6) return c;
    float vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) return a + ac * (d2 / (d2 - d6));
    float va = d3 * d6 - d5 * d4;
    if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0) return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
    float denom = 1.0 / (va + vb + vc);
    return a + ab * (vb * denom) + ac * (vc * denom);
}

// A box (its core grown by its margin): out through the nearest side from inside.
vec3 BoxPush(Body body, vec3 p, float r) {
    vec4 back = vec4(-body.turn.xyz, body.turn.w);
    vec3 local = Rotate(back, p - body.a.xyz);
    vec3 core = body.b.xyz;
    float reach = body.a.w + r;
    vec3 out_of = local - clamp(local, -core, core);
    float l = length(out_of);
    vec3 push;
    if (l > 1e-7) {
        if (l >= reach) return vec3(0.0);
        push = out_of * ((reach - l) / l);
    } else {
        vec3 depth = core - abs(local);
        int axis = depth.y < depth.x ? (depth.z < depth.y ? 2 : 1) : (depth.z < depth.x ? 2 : 0);
        push = vec3(0.0);
        push[axis] = (local[axis] < 0.0 ? -1.0 : 1.0) * (depth[axis] + reach);
    }
    return Rotate(body.turn, push);
}

// A convex hull (its core grown by its margin): from inside, out through the nearest face; from
// outside, away from the nearest point of its faces.
vec3 HullPush(Body body, vec3 p, float r) {
    float reach = body.a.w + r;
    uint first = body.info.x, planes = body.info.y, triangles = body.info.z;
    float most = -1e30;
    vec3 normal = vec3(0.0, 1.0, 0.0);
    for (uint i = 0u; i < planes; ++i) {
        vec4 plane = geometry[first + i];
        float d = dot(plane.xyz, p) - plane.w;
        if (d > most) most = d, normal = plane.xyz;
    }
    if (most >= reach) return vec3(0.0);
    if (most <= 0.0) return normal * (reach - most);
    float best = reach;
    vec3 away = vec3(0.0);
    for (uint t = 0u; t < triangles; ++t) {
        uint at = first + planes + 3u * t;
        vec3 q = ClosestOnTriangle(p, geometry[at].xyz, geometry[at + 1u].xyz, geometry[at + 2u].xyz);
        float l = length(p - q);
        if (l < best) best = l, away = p - q;
    }
    if (best >= reach) return vec3(0.0);
    if (best <= 1e-7) return normal * reach;
    return away * ((reach - best) / best);
}

// A triangle mesh: a vertex that crossed one of its triangles on its way from `from` goes back to
// the side it came from (`side` becomes that triangle's normal on that side); otherwise it leaves
// the nearest triangle within its radius.
vec3 MeshPush(Body body, vec3 p, vec3 from, float r, inout vec3 side) {
    uint first = body.info.x, triangles = body.info.z;
    vec3 lo = min(p, from) - vec3(r), hi = max(p, from) + vec3(r);
    float best = r, crossing = 2.0;
    bool hit = false, crossed = false;
    vec3 normal = vec3(0.0, 1.0, 0.0), crossed_at = vec3(0.0), crossed_side = vec3(0.0);
    for (uint t = 0u; t < triangles; ++t) {
        uint at = first + 3u * t;
        vec3 a = geometry[at].xyz, b = geometry[at + 1u].xyz, c = geometry[at + 2u].xyz;
        if (any(lessThan(max(a, max(b, c)), lo)) || any(greaterThan(min(a, min(b, c)), hi))) continue;
        vec3 n = cross(b - a, c - a);
        if (dot(n, n) > 1e-18) {
            n = normalize(n);
            float da = dot(from - a, n), db = dot(p - a, n);
            if ((da > 0.0) != (db > 0.0) && abs(da - db) > 1e-9) {
                float f = da / (da - db);
                vec3 q = from + (p - from) * f;
                vec3 e = ClosestOnTriangle(q, a, b, c) - q;
                if (f < crossing && dot(e, e) < 1e-10) {
                    crossing = f;
                    crossed = true;
                    crossed_side = da > 0.0 ? n : -n;
                    crossed_at = q + crossed_side * r;
                }
            }
        }
        vec3 q = ClosestOnTriangle(p, a, b, c);
        vec3 d = p - q;
        float l = length(d);
        if (l >= best) continue;
        vec3 out_of;
        if (l > 1e-7) {
            out_of = d / l;
        } else {
            // On the triangle: out to the side it came from.
            out_of = cross(b - a, c - a);
            if (dot(out_of, out_of) < 1e-12) continue;
            out_of = normalize(out_of);
            if (dot(from - a, out_of) < 0.0) out_of = -out_of;
        }
        best = l;
        normal = out_of;
        hit = true;
    }
    if (crossed) {
        side = crossed_side;
        return crossed_at - p;
    }
    return hit ? normal * (r - best) : vec3(0.0);
}

// How far the sphere at p of radius r must move to leave the piece (zero when it is outside);
// `side` as a mesh gives it.
vec3 BodyPush(Body body, vec3 p, vec3 from, float r, inout vec3 side) {
    int kind = int(body.b.w + 0.5);
    if (kind == 2) return BoxPush(body, p, r);
    if (kind == 3) return HullPush(body, p, r);
    if (kind == 4) return MeshPush(body, p, from, r, side);
    vec3 centre = body.a.xyz;
    if (kind == 1) {
        vec3 axis = body.b.xyz - body.a.xyz;
        float len2 = dot(axis, axis);
        float t = len2 > 1e-12 ? clamp(dot(p - body.a.xyz, axis) / len2, 0.0, 1.0) : 0.0;
        centre = body.a.xyz + axis * t;
    }
    vec3 d = p - centre;
    float reach = body.a.w + r, l = length(d);
    if (l >= reach) return vec3(0.0);
    return l > 1e-6 ? d * ((reach - l) / l) : vec3(0.0, reach, 0.0);
}

// Whether the move from `was` to p (spheres of radius r) misses the object's box.
bool OutsideBox(Body body, vec3 p, vec3 was, float r) {
    return any(lessThan(max(p, was) + vec3(r), body.lo.xyz)) || any(greaterThan(min(p, was) - vec3(r), body.hi.xyz));
}

// Each vertex out of every object near it, one object after the other: its pieces push in turn,
// then the slide along the object is held back by friction. Every move is met whole, from where
// the vertex was before the root carried it.
void Collide(uint a, uint b) {
    uint count = uint(bodies_header.x);
    for (uint k = a + 1; k < b; ++k) {
        if (terms[k].rest_w.w <= 0.0) continue;
        float r = max(terms[k].bend.y, 1e-5);
        vec3 p = s[k].p.xyz, from = s[k].x.xyz, was = s[k].was.xyz, at = p;
        vec3 side = vec3(0.0);
        bool starts = true, skip = false;
        for (uint i = 0u; i < count; ++i) {
            if (starts) skip = OutsideBox(bodies[i], p, was, r), at = p, side = vec3(0.0), starts = false;
            if (!skip) at += BodyPush(bodies[i], at, was, r, side);
            if (bodies[i].info.w == 0u) continue;
            starts = true;
            if (skip) continue;
            vec3 c = at - p;
            float depth = length(c);
            if (!(depth > 0.0) || any(isinf(c)) || any(isnan(c))) continue;
            // The slide runs along the surface: a crossed triangle's own, else across the push.
            vec3 n = dot(side, side) > 0.5 ? side : c / depth;
            p = at;
            vec3 moved = p - from;
            vec3 slide = moved - dot(moved, n) * n;
            float sl = length(slide);
            if (sl > 0.0) p -= slide * (min(sl, bodies[i].friction.x * depth) / sl);
        }
        s[k].p.xyz = p;
    }
}

// Each segment turning at most at the greatest angular speed: a vertex that moved faster is
// moved back to where that takes it. This comes ahead of the world's contacts, so that nothing it
// moves is left inside or across what the vertices meet.
void TurnLimit(uint a, uint b) {
    float h = gravity_h.w;
    vec3 before = vec3(0.0);
    for (uint k = a + 1; k < b; ++k) {
        vec3 u = (s[k].p.xyz - s[k].x.xyz) / h;
        vec3 rel = u - before;
        float most = limits.z * terms[k].dir_len.w;
        float r2 = dot(rel, rel);
        if (r2 > most * most && r2 > 0.0) {
            u = before + rel * (most / sqrt(r2));
            s[k].p.xyz = s[k].x.xyz + u * h;
        }
        before = u;
    }
}

// Velocities from the motion within the turn limit, every vertex keeping the place the contacts
// gave it; the box of the moved vertices for the grid.
void Velocities(uint a, uint b, inout vec3 lo, inout vec3 hi) {
    float h = gravity_h.w;
    s[a].v = vec4(0.0);
    s[a].x.xyz = s[a].p.xyz;
    for (uint k = a + 1; k < b; ++k) {
        vec3 u = (s[k].p.xyz - s[k].x.xyz) / h;
        vec3 rel = u - s[k - 1].v.xyz;
        float most = limits.z * terms[k].dir_len.w;
        float r2 = dot(rel, rel);
        if (r2 > most * most && r2 > 0.0) u = s[k - 1].v.xyz + rel * (most / sqrt(r2));
        s[k].v.xyz = u;
        s[k].x.xyz = s[k].p.xyz;
        lo = min(lo, s[k].p.xyz);
        hi = max(hi, s[k].p.xyz);
    }
}

void ExtendExtent(vec3 lo, vec3 hi) {
    if (lo.x > hi.x) return;
    uint e = 2u * ((pc.flags >> 1) & 1u);
    for (int i = 0; i < 3; ++i) {
        atomicMin(extent[e][i], Ordered(lo[i]));
        atomicMax(extent[e + 1u][i], Ordered(hi[i]));
    }
}

// With the grid, each sub-step's dispatch empties the half its grid program fills (read two
// sub-steps ago) and the box the next sub-step gathers into (read by the last grid program).
void EmptyGrid(uint g) {
    uint parity = (pc.flags >> 1) & 1u;
    for (uint c = g; c < kCells; c += pc.guide_count) cells[parity * kCells + c] = ivec4(0);
    if (g == 0u) {
        uint next = 2u * (parity ^ 1u);
        extent[next] = uvec4(0xffffffffu);
        extent[next + 1u] = uvec4(0u);
    }
}

void main() {
    uint g = gl_GlobalInvocationID.x;
    if (g >= pc.guide_count) return;
    if ((pc.flags & 16u) != 0u) EmptyGrid(g);
    uint a = guides[g].x, b = guides[g].y;
    if (b <= a) return;
    if ((pc.flags & 8u) != 0u) Teleport(a, b);
    vec3 lo = vec3(1e30), hi = vec3(-1e30);
    for (uint i = pc.first_step; i < pc.first_step + pc.step_count; ++i) {
        SubStep st = steps[i];
        vec3 skin_shift = Predict(g, a, b, st);
        Stretch(a, b);
        Bend(a, b, st.q1);
        if (switches.y > 0.5) LongRange(a, b);
        Pose(a, b, st, skin_shift);
        TurnLimit(a, b);
        Collide(a, b);
        Velocities(a, b, lo, hi);
    }
    if ((pc.flags & 16u) != 0u) ExtendExtent(lo, hi);
}
