#version 460
// The scene pass's four targets written with constants (colour, normal-and-motion, specular,
// reflection weight), as the sky writes them where nothing else was drawn.
layout(location = 0) out vec4 c;
layout(location = 1) out vec4 n;
layout(location = 2) out vec4 s;
layout(location = 3) out vec4 r;
void main() { c = vec4(0.5); n = vec4(0.25); s = vec4(0.0); r = vec4(0.0); }
