#version 460
// Screen-space fluid surface (Vulkan): one sphere's share of the splat images, in two draws.
// With KX_SPLAT_NEAREST the depth (distance ahead of the camera to the sphere's near side), kept
// by MIN blending; otherwise thickness and thickness-weighted motion, added up over every sphere
// the pixel sees.
layout(push_constant) uniform SplatPush {
    uint first;
    uint sorted;
    float radius;
    float stepped;
} pc;

layout(location = 0) in vec2 vCorner;
layout(location = 1) in float vAhead;
layout(location = 2) in vec2 vMotion;
#ifdef KX_SPLAT_NEAREST
layout(location = 0) out float oDepth;
#else
layout(location = 0) out float oThickness;
layout(location = 1) out vec4 oMotion;
#endif

void main() {
    const float r2 = dot(vCorner, vCorner);
    if (r2 > 1.0) discard;
    const float z = sqrt(1.0 - r2);
#ifdef KX_SPLAT_NEAREST
    oDepth = vAhead - z * pc.radius;
#else
    const float thickness = 2.0 * z * pc.radius;
    oThickness = thickness;
    oMotion = vec4(vMotion * thickness, thickness, 0.0);
#endif
}
