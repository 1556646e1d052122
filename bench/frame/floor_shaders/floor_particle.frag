#version 450
// The bare particle fragment: a soft dot, softened against the depth under it, blended.
layout(binding = 2) uniform sampler2D uDepth;
layout(location = 0) in vec2 vUV;
layout(location = 1) in float vViewDepth;
layout(location = 0) out vec4 oColor;
layout(location = 1) out vec4 oMotion;
#ifdef FOUR_TARGETS
layout(location = 2) out vec4 oSpecular;
layout(location = 3) out vec4 oReflection;
#endif

void main() {
    vec4 color = vec4(0.4, 0.6, 0.9, 0.5 * (1.0 - smoothstep(0.2, 1.0, length(vUV * 2.0 - 1.0))));
    const float d = texelFetch(uDepth, ivec2(gl_FragCoord.xy), 0).r;
    const float n = 0.1, f = 1000.0;
    color.a *= clamp((n * f / (f - d * (f - n)) - vViewDepth) * 2.0, 0.0, 1.0);
    if (color.a < 0.003) discard;
    oColor = color;
    oMotion = vec4(0.0, 0.0, color.a, color.a);
#ifdef FOUR_TARGETS
    oSpecular = vec4(0.0);
    oReflection = vec4(0.0);
#endif
}
