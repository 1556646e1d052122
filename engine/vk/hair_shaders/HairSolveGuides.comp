#version 450
// The guide strands of one hair through a frame's sub-steps, one invocation a guide: each
// sub-step predicts the vertices (carried by the root, under gravity and damping, within the
// greatest speed), keeps each segment at its rest length, bends it toward its rest direction as
// the segment before it turned, keeps every vertex within its rest path of the root, pulls it
// toward the rest pose and takes the velocities from the motion (each segment turning no faster
// than the greatest angular speed). The CPU solver does the same per guide. Before the velocities
// each vertex is pushed out of the bodies near the hair (spheres, capsules and boxes the CPU
// gathers each frame), its slide along them held back by friction, as the CPU solver's collider does.
layout(local_size_x = 64) in;

struct VertexTerms {
    vec4 rest_w;     // rest position (hair space), inverse mass (0: the root)
    vec4 dir_len;    // rest direction of the segment ending here (hair space), its rest length
    vec4 factors;    // gravity factor, share of the root's motion, pull toward the pose, rest path
    vec4 bend;       // bend compliance, the vertex's radius
};
struct State {
    vec4 x;   // world position at the start of the sub-step
    vec4 v;   // velocity
    vec4 p;   // the sub-step's prediction
};
struct SubStep {
    vec4 p0;     // the root where the sub-step starts; w 1 when it moves during the sub-step
    vec4 p1;     // the root where it ends
    vec4 q1;     // the root's rotation where it ends
    vec4 turn;   // the root's turn during the sub-step
};

layout(std430, binding = 0) readonly buffer Terms { VertexTerms terms[]; };
layout(std430, binding = 1) buffer States { State s[]; };
layout(std430, binding = 2) readonly buffer Guides { uvec4 guides[]; };
layout(std430, binding = 3) readonly buffer Frame {
    vec4 gravity_h;       // gravity (world), the sub-step's length
    vec4 limits;          // damping factor, greatest speed, greatest angular speed, the previous vertex's share
    vec4 switches;        // stretch compliance, long range (1/0), sub-steps, teleport (1/0)
    vec4 teleport_from;   // the root before a teleport
    vec4 teleport_to;     // the root after it
    vec4 teleport_turn;   // its turn
    SubStep steps[];
};
// A body near the hair: a sphere (a: centre, radius), a capsule (a: one end, radius; b: the other) or
// a box (a: centre; b: half extents; turn: its rotation), the kind in b.w (0, 1, 2); the friction
// between it and the hair in friction.x.
struct Body {
    vec4 a, b, turn, friction;
};
layout(std430, binding = 4) readonly buffer Bodies {
    vec4 bodies_header;   // how many
    Body bodies[];
};
layout(push_constant) uniform Push { uint guide_count; } pc;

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

void Teleport(uint a, uint b) {
    for (uint k = a; k < b; ++k) {
        s[k].x.xyz = teleport_to.xyz + Rotate(teleport_turn, s[k].x.xyz - teleport_from.xyz);
        s[k].v = vec4(0.0);
    }
}

void Predict(uint a, uint b, SubStep st) {
    float h = gravity_h.w;
    bool moved = st.p0.w > 0.5;
    vec3 root = st.p1.xyz + Rotate(st.q1, terms[a].rest_w.xyz);
    s[a].x.xyz = root;
    s[a].p.xyz = root;
    s[a].v = vec4(0.0);
    for (uint k = a + 1; k < b; ++k) {
        vec3 xk = s[k].x.xyz;
        float influence = terms[k].factors.y;
        if (moved && influence != 0.0) xk += influence * (st.p1.xyz + Rotate(st.turn, xk - st.p0.xyz) - xk);
        vec3 u = s[k].v.xyz + gravity_h.xyz * (terms[k].factors.x * h);
        u *= limits.x;
        float u2 = dot(u, u);
        if (u2 > limits.y * limits.y) u *= limits.y / sqrt(u2);
        s[k].v.xyz = u;
        s[k].x.xyz = xk;
        s[k].p.xyz = xk + u * h;
    }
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

void Pose(uint a, uint b, SubStep st) {
    for (uint k = a + 1; k < b; ++k) {
        float pose = terms[k].factors.z;
        if (terms[k].rest_w.w <= 0.0 || pose <= 0.0) continue;
        vec3 target = st.p1.xyz + Rotate(st.q1, terms[k].rest_w.xyz);
        s[k].p.xyz += pose * (target - s[k].p.xyz);
    }
}

// How far the sphere at p of radius r must move to leave the body (zero when it is outside).
vec3 BodyPush(Body body, vec3 p, float r) {
    int kind = int(body.b.w + 0.5);
    if (kind == 2) {
        vec4 back = vec4(-body.turn.xyz, body.turn.w);
        vec3 local = Rotate(back, p - body.a.xyz);
        vec3 half_extent = body.b.xyz;
        vec3 outside = abs(local) - half_extent;
        if (max(outside.x, max(outside.y, outside.z)) >= r) return vec3(0.0);
        vec3 nearest = clamp(local, -half_extent, half_extent);
        vec3 d = local - nearest;
        float l = length(d);
        vec3 push;
        if (l > 1e-6) {
            if (l >= r) return vec3(0.0);
            push = d * ((r - l) / l);
        } else {
            // Inside: out through the nearest face.
            vec3 depth = half_extent - abs(local);
            vec3 s = sign(local + vec3(1e-9));
            if (depth.x <= depth.y && depth.x <= depth.z) push = vec3(s.x * (depth.x + r), 0.0, 0.0);
            else if (depth.y <= depth.z) push = vec3(0.0, s.y * (depth.y + r), 0.0);
            else push = vec3(0.0, 0.0, s.z * (depth.z + r));
        }
        return Rotate(body.turn, push);
    }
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

void Collide(uint a, uint b) {
    int count = int(bodies_header.x);
    for (uint k = a + 1; k < b; ++k) {
        if (terms[k].rest_w.w <= 0.0) continue;
        float r = max(terms[k].bend.y, 1e-5);
        for (int i = 0; i < count; ++i) {
            vec3 c = BodyPush(bodies[i], s[k].p.xyz, r);
            float depth = length(c);
            if (!(depth > 0.0)) continue;
            vec3 n = c / depth;
            s[k].p.xyz += c;
            vec3 moved = s[k].p.xyz - s[k].x.xyz;
            vec3 slide = moved - dot(moved, n) * n;
            float sl = length(slide);
            if (sl > 0.0) s[k].p.xyz -= slide * (min(sl, bodies[i].friction.x * depth) / sl);
        }
    }
}

void Velocities(uint a, uint b) {
    float h = gravity_h.w;
    s[a].v = vec4(0.0);
    s[a].x.xyz = s[a].p.xyz;
    for (uint k = a + 1; k < b; ++k) {
        vec3 u = (s[k].p.xyz - s[k].x.xyz) / h;
        vec3 rel = u - s[k - 1].v.xyz;
        float most = limits.z * terms[k].dir_len.w;
        float r2 = dot(rel, rel);
        if (r2 > most * most && r2 > 0.0) {
            u = s[k - 1].v.xyz + rel * (most / sqrt(r2));
            s[k].p.xyz = s[k].x.xyz + u * h;
        }
        s[k].v.xyz = u;
        s[k].x.xyz = s[k].p.xyz;
    }
}

void main() {
    uint g = gl_GlobalInvocationID.x;
    if (g >= pc.guide_count) return;
    uint a = guides[g].x, b = guides[g].y;
    if (b <= a) return;
    if (switches.w > 0.5) Teleport(a, b);
    int count = int(switches.z);
    for (int i = 0; i < count; ++i) {
        SubStep st = steps[i];
        Predict(a, b, st);
        Stretch(a, b);
        Bend(a, b, st.q1);
        if (switches.y > 0.5) LongRange(a, b);
        Pose(a, b, st);
        Collide(a, b);
        Velocities(a, b);
    }
}
