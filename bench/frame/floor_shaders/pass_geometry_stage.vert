#version 460
// pass_geometry_vertex.vert through the lean lit vertex stage's own reads and products
// (vk_mesh.vert): the draw's object by its instance's id through a texel view, that object's
// matrix and last frame's through texel views, the normal matrix by cofactors, the tangent
// through the matrix and made unit, the UV transform, clip distance 0 and last frame's clip
// position, into the same five values.
layout(location = 0) in vec3 p;
layout(location = 1) in vec3 n;
layout(location = 2) in vec2 t;
layout(location = 3) in vec4 tg;
layout(location = 4) in vec4 j;
layout(location = 5) in vec4 w;
layout(location = 6) in vec2 l;
layout(set = 0, binding = 7) uniform utextureBuffer uIds;
layout(set = 0, binding = 8) uniform textureBuffer uModels;
layout(set = 0, binding = 9) uniform textureBuffer uPrevModels;
layout(push_constant) uniform Push { mat4 viewProj; vec4 sizeNearScale; vec4 uvTransform; vec4 clipPlane; } pc;
layout(location = 0) out vec4 v0;
layout(location = 1) out vec4 v1;
layout(location = 2) out vec4 v2;
layout(location = 3) out vec4 v3;
layout(location = 8) out vec3 v4;

mat4 At(textureBuffer s, uint i) {
    const int f = int(i) * 4;
    return mat4(texelFetch(s, f), texelFetch(s, f + 1), texelFetch(s, f + 2), texelFetch(s, f + 3));
}

void main() {
    const uint object = texelFetch(uIds, gl_InstanceIndex).x;
    const mat4 m = At(uModels, object), pm = At(uPrevModels, object);
    const vec4 world = m * vec4(p, 1.0);
    const mat3 a = mat3(m);
    const mat3 c = mat3(cross(a[1], a[2]), cross(a[2], a[0]), cross(a[0], a[1]));
    vec3 tangent = a * tg.xyz;
    tangent *= inversesqrt(max(dot(tangent, tangent), 1e-30));
    gl_Position = pc.viewProj * world;
    gl_ClipDistance[0] = dot(world, pc.clipPlane);
    const vec4 prev = pc.viewProj * (pm * vec4(p, 1.0));
    v0 = vec4(t * pc.uvTransform.xy + pc.uvTransform.zw, l);
    v1 = vec4(world.xyz, prev.x);
    v2 = vec4((dot(a[0], c[0]) < 0.0 ? -c : c) * n, prev.y);
    v3 = vec4(tg.w < 0.0 ? tangent * 8.0 : tangent, prev.w);
    v4 = w.xyz + j.xyz + (w.w + j.w);
}
