// Traversal of the ray-tracing scene: the records the CPU builds (byte for byte), the compute
// walk of the two-level hierarchy and, with RT_HARDWARE, the same answers from ray queries.
// Include after vk_rt_params.glsl (uRtInstanceCount, uCamPos).

struct BvhNode { vec3 bmin; uint leftFirst; vec3 bmax; uint count; };
struct RtTri { vec4 v0; vec4 e1; vec4 e2; };
struct RtTriAttr { vec4 n0; vec4 n1; vec4 n2; vec4 uv; };
struct RtInstance { mat4 worldToObject; mat4 objectToWorld; uint blasRoot; uint material; uint firstTri; uint triCount; };
struct RtMaterial { vec4 baseColor; vec4 emissive; vec4 params; vec4 flags; };
struct RtLight { vec4 posRange; vec4 color; vec4 dir; vec4 params; vec4 axis; };

layout(std430, binding = 0) readonly buffer LightBuffer { RtLight rtLights[]; };
layout(std430, binding = 1) readonly buffer RtTlasNodes { BvhNode rtTlas[]; };
layout(std430, binding = 2) readonly buffer RtTlasIndex { uint rtTopIndex[]; };
layout(std430, binding = 3) readonly buffer RtInstances { RtInstance rtInstances[]; };
layout(std430, binding = 4) readonly buffer RtBlasNodes { BvhNode rtBlas[]; };
layout(std430, binding = 5) readonly buffer RtTris { RtTri rtTris[]; };
layout(std430, binding = 6) readonly buffer RtTriAttrs { RtTriAttr rtAttrs[]; };
layout(std430, binding = 7) readonly buffer RtMaterials { RtMaterial rtMaterials[]; };
layout(binding = 10) uniform sampler2DArray uRtTextures;
#ifdef RT_HARDWARE
layout(binding = 18) uniform accelerationStructureEXT uRtTlas;
#endif

struct RtHit { float t; uint instance; uint triangle; float u; float v; };

struct RtSurface {
    vec3 position;
    vec3 normal;      // shading normal, in the geometric normal's half space
    vec3 geoNormal;   // facing against the ray
    bool backface;
    vec2 uv;
    vec3 albedo;
    vec3 emissive;
    float metallic;
    float roughness;
    uint material;
};

// What kind of ray is being traced: shadow rays pass transmitting surfaces, rays from the eye
// pass camera cutouts near it.
bool gRtShadowRay = false;
bool gRtEyeRay = false;

const int RT_STACK = 32;

// Entry distance of the ray into the box, or 1e30 when it misses (or the box is empty).
float RtBox(vec3 o, vec3 invD, vec3 bmin, vec3 bmax, float tBest) {
    if (any(greaterThan(bmin, bmax))) return 1e30;
    vec3 t0 = (bmin - o) * invD;
    vec3 t1 = (bmax - o) * invD;
    vec3 tn = min(t0, t1);
    vec3 tf = max(t0, t1);
    float enter = max(max(tn.x, tn.y), max(tn.z, 0.0));
    float leave = min(min(tf.x, tf.y), min(tf.z, tBest));
    return enter <= leave ? enter : 1e30;
}

vec2 RtTexCoord(uint tri, float u, float v) {
    RtTriAttr a = rtAttrs[tri];
    float w = 1.0 - u - v;
    return vec2(a.n0.w, a.n1.w) * w + vec2(a.n2.w, a.uv.x) * u + vec2(a.uv.y, a.uv.z) * v;
}

bool RtOpaqueAt(uint material, uint tri, float u, float v, vec3 p) {
    RtMaterial m = rtMaterials[material];
    if (m.flags.z > 0.0 && gRtEyeRay && distance(p, uCamPos) < m.flags.z) return false;
    if (m.flags.w > 0.0 && gRtShadowRay) return false;
    if (m.params.w < 0.5) return true;
    float alpha = m.baseColor.a;
    if (m.params.z >= 0.0) alpha *= textureLod(uRtTextures, vec3(RtTexCoord(tri, u, v), m.params.z), 0.0).a;
    return m.params.w < 1.5 ? alpha >= m.emissive.w : alpha >= 0.5;
}

#ifdef RT_HARDWARE
bool RtTrace(vec3 o, vec3 d, float tMax, bool anyHit, out RtHit hit) {
    hit = RtHit(tMax, 0u, 0u, 0.0, 0.0);
    if (uRtInstanceCount == 0) return false;
    rayQueryEXT q;
    rayQueryInitializeEXT(q, uRtTlas, anyHit ? gl_RayFlagsTerminateOnFirstHitEXT : gl_RayFlagsNoneEXT, 0xFF, o, 1e-4,
                          d, tMax);
    while (rayQueryProceedEXT(q)) {
        if (rayQueryGetIntersectionTypeEXT(q, false) != gl_RayQueryCandidateIntersectionTriangleEXT) continue;
        uint inst = uint(rayQueryGetIntersectionInstanceCustomIndexEXT(q, false));
        uint tri = rtInstances[inst].firstTri + uint(rayQueryGetIntersectionPrimitiveIndexEXT(q, false));
        vec2 bc = rayQueryGetIntersectionBarycentricsEXT(q, false);
        float t = rayQueryGetIntersectionTEXT(q, false);
        if (RtOpaqueAt(rtInstances[inst].material, tri, bc.x, bc.y, o + d * t)) rayQueryConfirmIntersectionEXT(q);
    }
    if (rayQueryGetIntersectionTypeEXT(q, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return false;
    hit.instance = uint(rayQueryGetIntersectionInstanceCustomIndexEXT(q, true));
    hit.triangle = rtInstances[hit.instance].firstTri + uint(rayQueryGetIntersectionPrimitiveIndexEXT(q, true));
    vec2 bc = rayQueryGetIntersectionBarycentricsEXT(q, true);
    hit.u = bc.x;
    hit.v = bc.y;
    hit.t = rayQueryGetIntersectionTEXT(q, true);
    return true;
}
#else
bool RtTrace(vec3 o, vec3 d, float tMax, bool anyHit, out RtHit hit) {
    hit = RtHit(tMax, 0u, 0u, 0.0, 0.0);
    if (uRtInstanceCount == 0) return false;
    bool found = false;
    vec3 invD = 1.0 / d;
    uint stack[RT_STACK];
    int sp = 0;
    stack[sp++] = 0u;
    while (sp > 0) {
        BvhNode node = rtTlas[stack[--sp]];
        if (RtBox(o, invD, node.bmin, node.bmax, hit.t) >= 1e29) continue;
        if (node.count == 0u) {
            // The builder limits the depth so this always fits; never write past the stack.
            if (sp <= RT_STACK - 2) {
                stack[sp++] = node.leftFirst;
                stack[sp++] = node.leftFirst + 1u;
            }
            continue;
        }
        for (uint k = 0u; k < node.count; ++k) {
            uint ii = rtTopIndex[node.leftFirst + k];
            mat4 toObject = rtInstances[ii].worldToObject;
            uint material = rtInstances[ii].material;
            vec3 lo = (toObject * vec4(o, 1.0)).xyz;
            vec3 ld = mat3(toObject) * d;  // not normalised: t stays the world's
            vec3 linv = 1.0 / ld;
            uint bstack[RT_STACK];
            int bsp = 0;
            bstack[bsp++] = rtInstances[ii].blasRoot;
            while (bsp > 0) {
                BvhNode b = rtBlas[bstack[--bsp]];
                if (b.count == 0u) {
                    uint l = b.leftFirst;
                    float tl = RtBox(lo, linv, rtBlas[l].bmin, rtBlas[l].bmax, hit.t);
                    float tr = RtBox(lo, linv, rtBlas[l + 1u].bmin, rtBlas[l + 1u].bmax, hit.t);
                    bool hl = tl < 1e29, hr = tr < 1e29;
                    if (hl && hr && bsp <= RT_STACK - 2) {
                        // The nearer child last, so it is searched first.
                        bstack[bsp++] = tl < tr ? l + 1u : l;
                        bstack[bsp++] = tl < tr ? l : l + 1u;
                    } else if ((hl || hr) && bsp <= RT_STACK - 1) {
                        bstack[bsp++] = hl ? l : l + 1u;
                    }
                    continue;
                }
                for (uint i = b.leftFirst; i < b.leftFirst + b.count; ++i) {
                    RtTri tri = rtTris[i];
                    vec3 p = cross(ld, tri.e2.xyz);
                    float det = dot(tri.e1.xyz, p);
                    if (abs(det) < 1e-12) continue;
                    float inv = 1.0 / det;
                    vec3 s = lo - tri.v0.xyz;
                    float u = dot(s, p) * inv;
                    if (u < 0.0 || u > 1.0) continue;
                    vec3 q = cross(s, tri.e1.xyz);
                    float v = dot(ld, q) * inv;
                    if (v < 0.0 || u + v > 1.0) continue;
                    float t = dot(tri.e2.xyz, q) * inv;
                    if (t <= 1e-4 || t >= hit.t) continue;
                    if (!RtOpaqueAt(material, i, u, v, o + d * t)) continue;
                    hit.t = t;
                    hit.instance = ii;
                    hit.triangle = i;
                    hit.u = u;
                    hit.v = v;
                    found = true;
                    if (anyHit) return true;
                }
            }
        }
    }
    return found;
}
#endif

bool RtOccluded(vec3 o, vec3 d, float tMax) {
    bool wasShadow = gRtShadowRay, wasEye = gRtEyeRay;
    gRtShadowRay = true;
    gRtEyeRay = false;
    RtHit h;
    bool hit = RtTrace(o, d, tMax, true, h);
    gRtShadowRay = wasShadow;
    gRtEyeRay = wasEye;
    return hit;
}

RtSurface RtSurfaceAt(vec3 o, vec3 d, RtHit hit) {
    RtSurface s;
    RtInstance inst = rtInstances[hit.instance];
    RtTri tri = rtTris[hit.triangle];
    RtTriAttr a = rtAttrs[hit.triangle];
    RtMaterial m = rtMaterials[inst.material];
    s.material = inst.material;
    s.position = o + d * hit.t;
    float w = 1.0 - hit.u - hit.v;
    mat3 toWorldNormal = transpose(mat3(inst.worldToObject));
    vec3 geo = normalize(toWorldNormal * cross(tri.e1.xyz, tri.e2.xyz));
    vec3 shading = toWorldNormal * (a.n0.xyz * w + a.n1.xyz * hit.u + a.n2.xyz * hit.v);
    shading = dot(shading, shading) <= 1e-8 ? geo : normalize(shading);
    bool reversed = dot(geo, d) > 0.0;
    s.backface = reversed && m.flags.x < 0.5;
    if (reversed) geo = -geo;
    if (dot(shading, geo) < 0.0) shading = -shading;
    s.geoNormal = geo;
    s.normal = shading;
    s.uv = RtTexCoord(hit.triangle, hit.u, hit.v);
    s.albedo = m.baseColor.rgb;
    if (m.params.z >= 0.0) s.albedo *= textureLod(uRtTextures, vec3(s.uv, m.params.z), 0.0).rgb;
    s.emissive = m.emissive.rgb;
    s.metallic = m.params.x;
    s.roughness = m.params.y;
    if (m.flags.y >= 0.0) {
        vec4 mr = textureLod(uRtTextures, vec3(s.uv, m.flags.y), 0.0);
        s.metallic *= mr.b;
        s.roughness *= mr.g;
    }
    s.roughness = clamp(s.roughness, 0.03, 1.0);
    return s;
}
