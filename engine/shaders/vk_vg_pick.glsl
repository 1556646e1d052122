// Virtual geometry's cluster picking: the cut of the cluster hierarchy whose error projects to
// about the threshold, the set's planes, the camera's back-face cones, and the depth pyramid test.
struct VgClusterData {
    vec4 bounds;     // xyz centre, w radius
    vec4 coneApex;   // w 1 when the cone is usable
    vec4 coneAxis;   // w the cutoff
    vec4 self;       // the group the cluster came from
    vec4 parent;     // the group it went into
    uvec4 info;      // first index, index count, self error bits, parent error bits
};

layout(std430, binding = 5) readonly buffer Params {
    vec4 planes[30];     // sets 0-4, six inward planes each
    vec4 camera;         // xyz position, w the near distance
    vec4 viewDir;        // xyz forward, w pixels per unit of error at distance 1
    vec4 misc;           // x orthographic, y threshold in pixels, z mesh shaders
    mat4 prevViewProj;   // last frame's pyramid was built with it
    mat4 curViewProj;
    vec4 hzb;            // width, height, levels, 1 when last frame's pyramid is valid
} params;

float VgMaxScale(mat4 M) { return max(length(M[0].xyz), max(length(M[1].xyz), length(M[2].xyz))); }

float VgProjected(vec3 centre, float radius, float error) {
    if (error >= 1e29) return 1e30;
    if (params.misc.x > 0.5) return error * params.viewDir.w;
    const float d = max(distance(params.camera.xyz, centre) - radius, params.camera.w);
    return error / d * params.viewDir.w;
}

bool VgPick(VgClusterData c, mat4 M, uint set, uint cullBack) {
    const float scale = VgMaxScale(M);
    const float selfErr = uintBitsToFloat(c.info.z), parentErr = uintBitsToFloat(c.info.w);
    const float threshold = params.misc.y;
    const float parentProjected =
        VgProjected((M * vec4(c.parent.xyz, 1.0)).xyz, c.parent.w * scale, parentErr >= 1e29 ? 1e30 : parentErr * scale);
    const float selfProjected = VgProjected((M * vec4(c.self.xyz, 1.0)).xyz, c.self.w * scale, selfErr * scale);
    if (!(parentProjected > threshold && selfProjected <= threshold)) return false;
    if (set < 5u) {
        // A cascade tests its side planes alone: its near and far planes would drop casters.
        const vec3 centre = (M * vec4(c.bounds.xyz, 1.0)).xyz;
        const float r = c.bounds.w * scale;
        const uint count = set == 0u ? 6u : 4u;
        for (uint i = 0u; i < count; ++i) {
            const vec4 p = params.planes[set * 6u + i];
            if (dot(p.xyz, centre) + p.w < -r) return false;
        }
    }
    if (set == 0u && cullBack != 0u && c.coneApex.w > 0.5) {
        const vec3 apex = (M * vec4(c.coneApex.xyz, 1.0)).xyz;
        const vec3 axis = normalize(mat3(M) * c.coneAxis.xyz);
        const vec3 view = params.misc.x > 0.5 ? params.viewDir.xyz : normalize(apex - params.camera.xyz);
        if (dot(view, axis) >= c.coneAxis.w) return false;
    }
    return true;
}

// Whether a sphere may show in front of the depth a pyramid holds (the farthest of each texel's
// pixels): its screen box's nearest depth against the farthest of four texels at the level
// where the box covers about one.
bool VgUnoccluded(sampler2D pyramid, mat4 viewProj, vec3 centre, float radius) {
    vec3 lo = vec3(1e30), hi = vec3(-1e30);
    for (int i = 0; i < 8; ++i) {
        const vec3 corner = centre + radius * vec3((i & 1) != 0 ? 1.0 : -1.0, (i & 2) != 0 ? 1.0 : -1.0,
                                                   (i & 4) != 0 ? 1.0 : -1.0);
        const vec4 clip = viewProj * vec4(corner, 1.0);
        if (clip.w <= 1e-4) return true;
        const vec3 ndc = clip.xyz / clip.w;
        lo = min(lo, ndc);
        hi = max(hi, ndc);
    }
    const float nearest = lo.z * 0.5 + 0.5;
    if (nearest <= 0.0) return true;
    vec2 uv0 = vec2(lo.x, -hi.y) * 0.5 + 0.5, uv1 = vec2(hi.x, -lo.y) * 0.5 + 0.5;
    if (uv1.x < 0.0 || uv1.y < 0.0 || uv0.x > 1.0 || uv0.y > 1.0) return true;
    uv0 = clamp(uv0, 0.0, 1.0);
    uv1 = clamp(uv1, 0.0, 1.0);
    const vec2 extent = (uv1 - uv0) * params.hzb.xy;
    const int level = int(ceil(log2(max(max(extent.x, extent.y), 1.0))));
    if (level > int(params.hzb.z) - 1) return true;
    const ivec2 size = max(ivec2(params.hzb.xy) >> level, ivec2(1));
    const ivec2 a = clamp(ivec2(uv0 * vec2(size)), ivec2(0), size - 1);
    const ivec2 b = clamp(ivec2(uv1 * vec2(size)), ivec2(0), size - 1);
    const float far = max(max(texelFetch(pyramid, a, level).r, texelFetch(pyramid, ivec2(b.x, a.y), level).r),
                          max(texelFetch(pyramid, ivec2(a.x, b.y), level).r, texelFetch(pyramid, b, level).r));
    return nearest <= far;
}
