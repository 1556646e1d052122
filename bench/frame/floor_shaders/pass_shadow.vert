#version 460
// A caster's triangles through a cascade's matrix, depth only.
layout(location = 0) in vec3 p;
layout(push_constant) uniform Push { mat4 matrix; } pc;
void main() { gl_Position = pc.matrix * vec4(p, 1.0); }
