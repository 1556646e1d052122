#version 450 core
// Screen-space fluid surface, last stage: the smoothed depth becomes a surface whose normal comes
// from its neighbours in depth; through it the scene behind is bent and absorbed (or, as the
// liquid clouds over, its own lit colour shows), off it the sky is reflected with Fresnel and the
// sun leaves a glint. Writes the colour (blended by coverage), the motion and the depth.
#define PI 3.14159265358979
#include "brdf.glsl"

layout(binding = 0) uniform sampler2D uSmoothed;   // r: depth ahead of the camera, g: thickness
layout(binding = 1) uniform sampler2D uScene;      // the scene behind, at the render size
layout(binding = 2) uniform sampler2D uSky;        // the sky's environment picture
layout(binding = 3) uniform sampler2D uSplatMotion;   // rg: motion x thickness, b: thickness

uniform vec4 uProjTerms;   // P[0][0], P[1][1], P[2][2], P[3][2]
uniform vec4 uRight;       // the view's x axis in the world; w: pictures run top down
uniform vec4 uUp;          // the view's y axis; w: orthographic
uniform vec4 uBack;        // the view's z axis (towards the eye); w: the fluid's glow
uniform vec4 uColor;       // rgb its colour, a how cloudy it is
uniform vec4 uAmbient;     // rgb the sky's average light x its strength; w the sky's strength
uniform vec4 uSunDir;      // the direction the sunlight travels; w: 1 with a sun
uniform vec4 uSunColor;

in vec2 vUV;
layout(location = 0) out vec4 oColor;
layout(location = 1) out vec4 oMotion;

bool TopDown() { return uRight.w > 0.5; }
bool Ortho() { return uUp.w > 0.5; }

vec3 ViewPosition(vec2 uv, float d) {
    vec2 ndc = uv * 2.0 - 1.0;
    if (TopDown()) ndc.y = -ndc.y;
    vec2 xy = ndc / uProjTerms.xy;
    if (!Ortho()) xy *= d;
    return vec3(xy, -d);
}

// The step to the neighbour along one axis whose depth lies nearer this pixel's; a pixel at the
// edge of the fluid takes the side that still holds it.
vec3 Tangent(vec2 uv, vec3 p, float d, vec2 texel) {
    float a = texture(uSmoothed, uv - texel).r, b = texture(uSmoothed, uv + texel).r;
    if (a >= 1e5 && b >= 1e5) return ViewPosition(uv + texel, d) - p;
    if (abs(b - d) <= abs(d - a)) return ViewPosition(uv + texel, b) - p;
    return p - ViewPosition(uv - texel, a);
}

void main() {
    vec2 s = texture(uSmoothed, vUV).rg;
    float d = s.r;
    if (d >= 1e5) discard;
    float thickness = s.g;
    vec2 texel = 1.0 / vec2(textureSize(uSmoothed, 0));
    vec3 p = ViewPosition(vUV, d);
    vec3 n = normalize(cross(Tangent(vUV, p, d, vec2(texel.x, 0.0)), Tangent(vUV, p, d, vec2(0.0, texel.y))));
    vec3 toEye = Ortho() ? vec3(0.0, 0.0, 1.0) : normalize(-p);
    if (dot(n, toEye) < 0.0) n = -n;
    vec3 N = normalize(n.x * uRight.xyz + n.y * uUp.xyz + n.z * uBack.xyz);
    vec3 V = normalize(toEye.x * uRight.xyz + toEye.y * uUp.xyz + toEye.z * uBack.xyz);
    float F = 0.02 + 0.98 * pow(1.0 - max(dot(N, V), 0.0), 5.0);

    vec3 colour = uColor.rgb;
    vec2 bend = vec2(n.x, TopDown() ? -n.y : n.y) * min(thickness, 1.0) * 0.06;
    vec3 absorbed = textureLod(uScene, vUV + bend, 0.0).rgb * exp(-(1.0 - colour) * thickness * 4.0);
    bool sun = uSunDir.w > 0.5;
    vec3 light = uAmbient.rgb + (sun ? uSunColor.rgb * max(dot(N, -uSunDir.xyz), 0.0) / PI : vec3(0.0));
    float glow = uBack.w;
    vec3 own = colour * (glow > 0.0 ? light * 0.05 + glow * 0.5 : light);
    float cloud = 1.0 - exp(-30.0 * thickness * uColor.a * uColor.a * uColor.a);
    vec3 through = mix(absorbed, own, cloud);

    vec3 reflected = textureLod(uSky, DirToUV(reflect(-V, N)), 0.0).rgb * uAmbient.w;
    vec3 glint = vec3(0.0);
    if (sun) {
        vec3 H = normalize(V - uSunDir.xyz);
        glint = uSunColor.rgb * pow(max(dot(N, H), 0.0), 600.0) * 4.0 * F;
    }
    oColor = vec4(mix(through, reflected, F) + glint, smoothstep(0.0, 0.02, thickness));

    vec4 m = texture(uSplatMotion, vUV);
    oMotion = vec4(0.0, 0.0, m.z > 1e-5 ? m.xy / m.z : vec2(0.0));

    float z = p.z;
    float ndcZ = Ortho() ? uProjTerms.z * z + uProjTerms.w : (uProjTerms.z * z + uProjTerms.w) / -z;
    gl_FragDepth = clamp(ndcZ * 0.5 + 0.5, 0.0, 1.0);
}
