// The Vulkan lit vertex's helpers, shared by the vertex and mesh stages.
// The normal matrix up to its scale, which the callers' normalize() takes out: the cofactors of the
// model's 3x3 (transpose(inverse(m)) times det(m)), turned over where det(m) < 0 so that mirrored
// objects keep their normals pointing out. Three cross products in place of an inverse a vertex.
mat3 NormalMatrix(mat4 m) {
    const vec3 a = m[0].xyz, b = m[1].xyz, c = m[2].xyz;
    const mat3 cofactors = mat3(cross(b, c), cross(c, a), cross(a, b));
    return dot(a, cofactors[0]) < 0.0 ? -cofactors : cofactors;
}

// The unit tangent's handedness as its length, so the tangent leaves a float of its slot spare:
// eight times as long when it turns over. The fragment stage's uses of it are blind to its length.
vec3 TangentHandedLength(vec4 tangent) { return tangent.w < 0.0 ? tangent.xyz * 8.0 : tangent.xyz; }

// The skin matrix of a vertex from the frame's joints (jointBase >= 0), weights normalised.
mat4 SkinMatrix(int jointBase, vec4 jointIds, vec4 weights) {
    const float total = weights.x + weights.y + weights.z + weights.w;
    const vec4 w = total > 0.0 ? weights / total : vec4(1.0, 0.0, 0.0, 0.0);
    const ivec4 j = ivec4(jointIds + 0.5) + jointBase;
    return JointMatrix(j.x) * w.x + JointMatrix(j.y) * w.y + JointMatrix(j.z) * w.z + JointMatrix(j.w) * w.w;
}

// Shape keys before skinning: the draw's strongest keys (target in bits 0-15, weight as a half in
// bits 16-31) move the vertex by their deltas, read from the mesh's records in morphs[]: a
// header (morphed vertex count, slot entries), each vertex's slot (-1 unmorphed), then position
// and normal deltas per key and slot.
void ApplyShapeKeys(int vertex, inout vec3 position, inout vec3 normal) {
    const uint n = min(push.morphCount & 0x7FFFFFFFu, 23u);
    if (n == 0u) return;
    const uint base = push.morphBase;
    const int slot = floatBitsToInt(morphs[base + 1u + uint(vertex) / 4u][vertex % 4]);
    if (slot < 0) return;
    const uint region = floatBitsToUint(morphs[base].x);
    const uint first = base + 1u + floatBitsToUint(morphs[base].y);
    // Kept a loop: bounded by 23 keys, the driver would write its body out 23 times.
    KX_ROLLED for (uint k = 0u; k < n; ++k) {
        const uint key = push.morphKeys[k];
        const float w = unpackHalf2x16(key >> 16).x;
        const uint at = first + ((key & 0xFFFFu) * region + uint(slot)) * 2u;
        position += morphs[at].xyz * w;
        normal += morphs[at + 1u].xyz * w;
    }
}

#ifdef KX_VERTEX_LAMPS
// One lamp's diffuse light at a vertex (no shadows): the range window over the squared distance,
// a spot's cone and its cookie (as blurred as a tenth of a metre's footprint), times N.L.
vec3 VertexLamp(Light lamp, vec3 p, vec3 n) {
    const vec3 toLamp = lamp.posRange.xyz - p;
    const float d2 = max(dot(toLamp, toLamp), 1e-4);
    const float dist = sqrt(d2);
    if (dist > lamp.posRange.w) return vec3(0.0);
    const vec3 L = toLamp / dist;
    const float rr = dist / lamp.posRange.w;
    float att = clamp(1.0 - rr * rr * rr * rr, 0.0, 1.0) / d2;
    if (int(lamp.params.w + 0.5) == 1) att *= smoothstep(lamp.params.x, lamp.params.y, dot(-L, lamp.dir.xyz));
#ifndef KX_FIXED_TEXTURES
    // A spot's cookie: dir.w holds its texture slot + 1.
    if (att > 0.0 && lamp.dir.w > 0.5) {
        const int slot = int(lamp.dir.w) - 1;
        const vec3 c = CookieCoords(p, lamp.posRange.xyz, lamp.dir.xyz, lamp.axis.xyz, lamp.params.x, 0.1,
                                    float(textureSize(uTextures[TEXTURE_SLOT(slot)], 0).x));
        att *= CookieLight(textureLod(uTextures[TEXTURE_SLOT(slot)], c.xy, c.z).rgb, lamp.color.w);
    }
#endif
    return lamp.color.rgb * att * max(dot(n, L), 0.0);
}

// The draw's lamps at a vertex: up to eight lamp numbers a byte each in the push block's lamp
// words (0xFF ends them), or every lamp of the frame when the first word is 0xFFFFFFFE.
vec3 VertexLamps(vec3 p, vec3 n) {
    vec3 sum = vec3(0.0);
    if (push.lamps[0] == 0xFFFFFFFEu) {
        const uint count = uint(frame.params2.x);
        for (uint i = 0u; i < count; ++i) sum += VertexLamp(lights[i], p, n);
        return sum;
    }
    for (uint k = 0u; k < 8u; ++k) {
        const uint lamp = (push.lamps[k / 4u] >> (8u * (k % 4u))) & 0xFFu;
        if (lamp == 0xFFu) break;
        sum += VertexLamp(lights[lamp], p, n);
    }
    return sum;
}
#endif
