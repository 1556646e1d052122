#version 450 core
// Ribbon strips through the points of one trail (three vec4 a point: position and width, colour
// and alpha, distance along the strip): six vertices a segment, drawn with particle.frag.
#include "particle_light.glsl"

layout(std430, binding = 12) readonly buffer RibbonPoints { vec4 points[]; };

uniform mat4 uViewProj;
uniform vec3 uCameraPos;
uniform vec3 uCameraForward;
uniform vec3 uCamRight;
uniform int uOrtho;
uniform vec2 uScreenSize;
uniform uint uFirst;
uniform int uCount;
uniform float uScroll;
uniform int uFlat;
uniform int uLit;
uniform int uHasTexture;

out vec2 vUV;
out vec4 vColor;
out float vViewDepth;
flat out vec3 vGlyph;

vec3 PointAt(int i) { return points[uFirst + uint(clamp(i, 0, uCount - 1)) * 3u].xyz; }

void main() {
    const vec2 kCorners[6] = vec2[6](vec2(0, -1), vec2(1, -1), vec2(1, 1), vec2(0, -1), vec2(1, 1), vec2(0, 1));
    vec2 corner = kCorners[gl_VertexID % 6];
    int i = min(gl_VertexID / 6 + int(corner.x), uCount - 1);
    vec4 pw = points[uFirst + uint(i) * 3u];
    vec4 colour = points[uFirst + uint(i) * 3u + 1u];
    float along = points[uFirst + uint(i) * 3u + 2u].x;
    vec3 d = PointAt(i + 1) - PointAt(i - 1);
    vec3 t = dot(d, d) > 1e-12 ? normalize(d) : vec3(1.0, 0.0, 0.0);
    vec3 side = uFlat == 1 ? cross(t, vec3(0.0, 1.0, 0.0))
                           : (uOrtho == 1 ? cross(t, -uCameraForward) : cross(t, uCameraPos - pw.xyz));
    side = dot(side, side) > 1e-12 ? normalize(side) : uCamRight;
    vec3 world = pw.xyz + side * pw.w * 0.5 * corner.y;
    vUV = vec2(uHasTexture == 1 ? along - uScroll : 0.5, 0.5 * corner.y + 0.5);
    gl_Position = uViewProj * vec4(world, 1.0);
    vViewDepth = dot(world - uCameraPos, uCameraForward);
    vGlyph = vec3(0.0);
    vec3 light = vec3(1.0);
    if (uLit == 1) {
        light = uSH[0] * 0.282095 * uIBL;
        if (uHasSun == 1) light += uSunColor * 0.25 / 3.14159265;
    }
    vColor = vec4(colour.rgb * light, colour.a);
}
