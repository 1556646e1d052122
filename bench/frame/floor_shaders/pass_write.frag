#version 460
// Every pixel written once with a constant: what a full-screen target costs.
layout(location = 0) out vec4 o;
void main() { o = vec4(0.5); }
