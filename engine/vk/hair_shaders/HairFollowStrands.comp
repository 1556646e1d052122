#version 450
// The drawn points of one hair in its own space, one invocation a strand: a guide's points are
// its simulated vertices brought back from the world; every other strand turns each of its rest
// segments as its guide's segment turned from rest (the guide's last turn past the guide's end),
// from its root on the scalp when the hair follows a skin. A frame that stepped leaves each
// skinned root's start where this frame's joints put it.
layout(local_size_x = 64) in;

struct State {
    vec4 x;
    vec4 v;
    vec4 p;
    vec4 was;
};

layout(std430, binding = 0) readonly buffer Strands { uvec4 strands[]; };   // first, end, guide, is a guide
layout(std430, binding = 1) readonly buffer Rest { vec4 rest[]; };          // per vertex: position, then direction
layout(std430, binding = 2) readonly buffer States { State s[]; };
layout(std430, binding = 3) readonly buffer Guides { uvec4 guides[]; };     // packed first, packed end, strand
layout(std430, binding = 4) writeonly buffer Points { float points[]; };
struct Root {
    uvec4 triangle;
    vec4 barycentric;
    vec4 offset;
    vec4 from;
    vec4 to;
};
layout(std430, binding = 5) buffer Roots { Root roots[]; };
layout(push_constant) uniform Push {
    vec4 position;   // the root (world)
    vec4 back;       // the inverse of the root's rotation
    uint strand_count;
    uint flags;      // 1 skinned, 2 the frame stepped
} pc;

vec3 Rotate(vec4 q, vec3 v) {
    vec3 t = 2.0 * cross(q.xyz, v);
    return v + q.w * t + cross(q.xyz, t);
}

vec3 Arc(vec3 a, vec3 b, vec3 c) {
    float cosine = dot(a, b);
    if (cosine < -0.9999) return -c;
    vec3 axis = cross(a, b);
    return c * cosine + cross(axis, c) + axis * (dot(axis, c) / (1.0 + cosine));
}

vec3 SafeUnit(vec3 d, vec3 fallback) {
    float l2 = dot(d, d);
    return l2 > 1e-20 ? d / sqrt(l2) : fallback;
}

void Write(uint i, vec3 p) {
    points[3 * i] = p.x;
    points[3 * i + 1] = p.y;
    points[3 * i + 2] = p.z;
}

vec3 GuidePoint(uint k) { return Rotate(pc.back, s[k].x.xyz - pc.position.xyz); }

vec3 RestPoint(uint i) { return rest[2 * i].xyz; }
vec3 RestDirection(uint i) { return rest[2 * i + 1].xyz; }

void main() {
    uint si = gl_GlobalInvocationID.x;
    if (si >= pc.strand_count) return;
    uvec4 strand = strands[si];
    uvec4 guide = guides[strand.z];
    uint first = strand.x, n = strand.y - strand.x;
    bool skinned = (pc.flags & 1u) != 0u;
    if (skinned && (pc.flags & 2u) != 0u) roots[si].from = roots[si].to;
    if (n == 0) return;
    if (strand.w != 0u) {
        for (uint k = guide.x, i = first; k < guide.y; ++k, ++i) Write(i, GuidePoint(k));
        return;
    }
    uint gfirst = strands[guide.z].x;
    uint glen = guide.y - guide.x;
    vec3 at = skinned ? roots[si].to.xyz : RestPoint(first);
    Write(first, at);
    if (glen < 2u) {
        for (uint j = 1; j < n; ++j) {
            at += RestPoint(first + j) - RestPoint(first + j - 1);
            Write(first + j, at);
        }
        return;
    }
    // The guide's turn of segment j: from its rest direction to where it points now.
    uint along = min(n, glen);
    uint j = 1;
    for (; j < along; ++j) {
        vec3 rd = RestDirection(gfirst + j);
        vec3 now = SafeUnit(GuidePoint(guide.x + j) - GuidePoint(guide.x + j - 1), rd);
        at += Arc(rd, now, RestPoint(first + j) - RestPoint(first + j - 1));
        Write(first + j, at);
    }
    vec3 last_rest = RestDirection(gfirst + glen - 1);
    vec3 last_now = SafeUnit(GuidePoint(guide.x + glen - 1) - GuidePoint(guide.x + glen - 2), last_rest);
    for (; j < n; ++j) {
        at += Arc(last_rest, last_now, RestPoint(first + j) - RestPoint(first + j - 1));
        Write(first + j, at);
    }
}
