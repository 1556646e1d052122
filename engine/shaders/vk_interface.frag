#version 460
// The interface's colour times the font atlas; the target holds display-encoded colour, as the
// interface's own colours are.
#include "vk_post.glsl"
layout(location = 0) in vec2 vUV;
layout(location = 1) in vec4 vColour;
layout(location = 0) out vec4 oColor;

void main() { oColor = vColour * texture(uIn0, vUV); }
