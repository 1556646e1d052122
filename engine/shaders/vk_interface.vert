#version 460
// The interface's vertices: interface units to clip space by the push block's scale and
// translation (both y down, as the interface lays out its windows).
layout(location = 0) in vec2 aPosition;
layout(location = 1) in vec2 aUV;
layout(location = 2) in vec4 aColour;
layout(location = 0) out vec2 vUV;
layout(location = 1) out vec4 vColour;

layout(push_constant) uniform Interface {
    vec2 scale;
    vec2 translate;
} pc;

void main() {
    vUV = aUV;
    vColour = aColour;
    gl_Position = vec4(aPosition * pc.scale + pc.translate, 0.0, 1.0);
}
