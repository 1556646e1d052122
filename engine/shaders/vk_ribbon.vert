#version 460
// Ribbon strips (Vulkan): six vertices a segment through the ribbon's points in the curves
// buffer, as ribbon.vert draws them.
#include "vk_particle_common.glsl"

layout(location = 0) out vec2 vUV;
layout(location = 1) out vec4 vColor;
layout(location = 2) out float vViewDepth;
layout(location = 3) flat out vec3 vGlyph;

vec3 PointAt(int i) { return curves[pc.first + uint(clamp(i, 0, int(pc.sorted) - 1)) * 3u].xyz; }

void main() {
    const vec2 kCorners[6] = vec2[6](vec2(0, -1), vec2(1, -1), vec2(1, 1), vec2(0, -1), vec2(1, 1), vec2(0, 1));
    const vec2 corner = kCorners[gl_VertexIndex % 6];
    const int count = int(pc.sorted);
    const int i = min(gl_VertexIndex / 6 + int(corner.x), count - 1);
    const vec4 pw = curves[pc.first + uint(i) * 3u];
    const vec4 colour = curves[pc.first + uint(i) * 3u + 1u];
    const float along = curves[pc.first + uint(i) * 3u + 2u].x;
    const vec3 d = PointAt(i + 1) - PointAt(i - 1);
    const vec3 t = dot(d, d) > 1e-12 ? normalize(d) : vec3(1.0, 0.0, 0.0);
    const bool ortho = frame.cameraPos.w > 0.5;
    vec3 side = pc.colorStart.y > 0.5 ? cross(t, vec3(0.0, 1.0, 0.0))
                                      : (ortho ? cross(t, -frame.cameraForward.xyz) : cross(t, EYE_POS - pw.xyz));
    side = dot(side, side) > 1e-12 ? normalize(side) : frame.camRight.xyz;
    const vec3 world = pw.xyz + side * pw.w * 0.5 * corner.y;
    vUV = vec2(pc.texture >= 0 ? along - pc.colorStart.x : 0.5, 0.5 * corner.y + 0.5);
    gl_Position = VIEW_PROJ * vec4(world, 1.0);
    vViewDepth = dot(world - EYE_POS, frame.cameraForward.xyz);
    vGlyph = vec3(0.0);
    vec3 light = vec3(1.0);
    if (pc.flipbook.w > 0.5) {
        light = frame.sh[0].rgb * 0.282095 * frame.params.x;
        if (frame.sunDir.w > 0.5) light += frame.sunColor.rgb * 0.25 / 3.14159265;
    }
    vColor = vec4(colour.rgb * light, colour.a);
}
