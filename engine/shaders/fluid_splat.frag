#version 450 core
// Screen-space fluid surface: one sphere's share of the splat targets. Depth (distance ahead of
// the camera to the sphere's near side) is kept by MIN blending; thickness and thickness-weighted
// motion add up over every sphere the pixel sees.
uniform float uRadius;

in vec2 vCorner;
in vec3 vCentre;
in vec2 vMotion;
layout(location = 0) out float oDepth;
layout(location = 1) out float oThickness;
layout(location = 2) out vec4 oMotion;

void main() {
    float r2 = dot(vCorner, vCorner);
    if (r2 > 1.0) discard;
    float z = sqrt(1.0 - r2);
    oDepth = -(vCentre.z + z * uRadius);
    float thickness = 2.0 * z * uRadius;
    oThickness = thickness;
    oMotion = vec4(vMotion * thickness, thickness, 0.0);
}
