#version 460
// The level's triangles in world space, through the camera's view-projection (Vulkan's clip
// space), with what the lit program takes on: the normal, the texture coordinate, the depth.
layout(location = 0) in vec3 p;
layout(location = 1) in vec3 n;
layout(location = 2) in vec2 t;
layout(push_constant) uniform Push { mat4 viewProj; vec4 sizeNearScale; } pc;
layout(location = 0) out vec3 vN;
layout(location = 1) out vec2 vT;
layout(location = 2) out float vDepth;
void main() {
    gl_Position = pc.viewProj * vec4(p, 1.0);
    vN = n;
    vT = t;
    vDepth = gl_Position.w;
}
