#version 460
// pass_geometry.vert on the engine's own vertex: every one of its seven attributes fetched and as
// many four-float values passed as the engine's lean lit program passes (vk_mesh.vert: both UVs,
// the world position and last frame's clip x, the normal and y, the tangent and w, the probe
// light), each attribute added in once.
layout(location = 0) in vec3 p;
layout(location = 1) in vec3 n;
layout(location = 2) in vec2 t;
layout(location = 3) in vec4 tg;
layout(location = 4) in vec4 j;
layout(location = 5) in vec4 w;
layout(location = 6) in vec2 l;
layout(push_constant) uniform Push { mat4 viewProj; vec4 sizeNearScale; } pc;
layout(location = 0) out vec4 v0;
layout(location = 1) out vec4 v1;
layout(location = 2) out vec4 v2;
layout(location = 3) out vec4 v3;
layout(location = 8) out vec3 v4;
void main() {
    gl_Position = pc.viewProj * vec4(p, 1.0);
    v0 = vec4(t, l);
    v1 = vec4(p, j.x + j.y);
    v2 = vec4(n, gl_Position.w);
    v3 = vec4(tg.xyz, tg.w + j.z + j.w);
    v4 = w.xyz + w.w;
}
