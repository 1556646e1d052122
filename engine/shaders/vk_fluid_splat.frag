#version 460
// Screen-space fluid surface (Vulkan): one sphere's share of the splat images. Depth (distance
// ahead of the camera to the sphere's near side) is kept by MIN blending; thickness and
// thickness-weighted motion add up over every sphere the pixel sees.
layout(push_constant) uniform SplatPush {
    uint first;
    uint sorted;
    float radius;
    float stepped;
} pc;

layout(location = 0) in vec2 vCorner;
layout(location = 1) in float vAhead;
layout(location = 2) in vec2 vMotion;
layout(location = 0) out float oDepth;
layout(location = 1) out float oThickness;
layout(location = 2) out vec4 oMotion;

void main() {
    const float r2 = dot(vCorner, vCorner);
    if (r2 > 1.0) discard;
    const float z = sqrt(1.0 - r2);
    oDepth = vAhead - z * pc.radius;
    const float thickness = 2.0 * z * pc.radius;
    oThickness = thickness;
    oMotion = vec4(vMotion * thickness, thickness, 0.0);
}
