#version 460
// pass_geometry.frag taking the engine's lean lit program's five inputs (pass_geometry_vertex.vert),
// each added in once. With STAGE the view depth is last frame's clip w, where the lit vertex stage
// (and pass_geometry_stage.vert) passes it. With LIT (and STAGE) the lean lit program's steps
// follow the reads in their plainest form (lit_steps.glsl), the cluster's lamps lighting the pixel.
struct Lamp { vec4 posRange; vec4 color; vec4 dir; vec4 params; vec4 axis; };
layout(std430, set = 0, binding = 4) readonly buffer Lamps { Lamp uLamps[]; };
layout(std430, set = 0, binding = 5) readonly buffer Ranges { uvec2 uRange[]; };
layout(std430, set = 0, binding = 6) readonly buffer Indices { uint uIndex[]; };
layout(set = 0, binding = 0) uniform sampler2D uBase;
layout(push_constant) uniform Push { mat4 viewProj; vec4 sizeNearScale; vec4 uvTransform; vec4 clipPlane; uint material; } pc;
layout(location = 0) in vec4 v0;
layout(location = 1) in vec4 v1;
layout(location = 2) in vec4 v2;
layout(location = 3) in vec4 v3;
layout(location = 8) in vec3 v4;
#define vN (v2.xyz)
#define vT (v0.xy)
#ifdef STAGE
#define vDepth (v3.w)
#else
#define vDepth (v2.w)
#endif
#ifdef LIT
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_nonuniform_qualifier : require
#include "lit_steps.glsl"
// The base colour as the engine reads it: the draw's material record, the texture at its slot.
struct Material { vec4 factor; ivec4 tex; vec4 params; };
layout(std430, set = 0, binding = 12) readonly buffer Materials { Material materials[]; };
layout(set = 0, binding = 11) uniform sampler2D uTextures[16];
vec4 BaseColour() {
    const Material m = materials[pc.material];
    return m.tex.x < 0 ? m.factor : m.factor * texture(uTextures[nonuniformEXT(m.tex.x)], vT);
}
#else
vec4 BaseColour() { return texture(uBase, vT); }
#endif
layout(location = 0) out vec4 c;
layout(location = 1) out vec4 n;
layout(location = 2) out vec4 s;
layout(location = 3) out vec4 r;
void main() {
    vec2 tile = min(gl_FragCoord.xy / pc.sizeNearScale.xy, vec2(0.9999)) * vec2(16.0, 9.0);
    int slice = int(clamp(log(max(vDepth, pc.sizeNearScale.z) / pc.sizeNearScale.z) * pc.sizeNearScale.w, 0.0, 23.0));
    uvec2 range = uRange[(slice * 9 + int(tile.y)) * 16 + int(tile.x)];
    vec4 sum = BaseColour();
#ifdef LIT
    c = vec4(LitSteps(v1.xyz, normalize(vN), vDepth, sum.rgb, range), 1.0) + v0 + v1 + v3 + vec4(v4, 0.0);
#else
    for (uint k = 0u; k < range.y; ++k) {
        Lamp l = uLamps[uIndex[range.x + k]];
        sum += l.posRange + l.color + l.dir + l.params + l.axis;
    }
    c = sum + v0 + v1 + v3 + vec4(v4, 0.0);
#endif
    n = vec4(vN.xy, 0.0, 0.0);
    s = vec4(0.0);
    r = vec4(0.0);
}
