#version 450 core
// Composites the screen-space reflections: where a reflection was found, the specular ambient
// light already in the colour gives way to the reflection times the reflection weight (Fresnel,
// occlusion and fog), by the reflection's confidence. Skin pixels are left alone.
layout(binding = 0) uniform sampler2D uColor;
layout(binding = 1) uniform sampler2D uReflection;   // blurred: (colour, confidence)
layout(binding = 2) uniform sampler2D uSpecular;     // specular ambient light, roughness
layout(binding = 3) uniform sampler2D uWeight;       // reflection weight

in vec2 vUV;
out vec4 oColor;

void main() {
    // The colour is read at its own pixel: a pixel without a reflection leaves exactly as it came
    // (and most pixels have none, so the other two targets are read only where one was found).
    ivec2 pixel = ivec2(gl_FragCoord.xy);
    vec3 c = texelFetch(uColor, pixel, 0).rgb;
    vec4 r = texture(uReflection, vUV);
    if (r.a > 0.0) {
        vec4 s = texelFetch(uSpecular, pixel, 0);
        if (s.a >= 0.0) c = max(c + r.a * (r.rgb * texelFetch(uWeight, pixel, 0).rgb - s.rgb), 0.0);
    }
    oColor = vec4(c, 1.0);
}
