// The Vulkan post passes' inputs: up to four images at set 0 (the frame's scene set is set 1),
// and the helpers the passes share.
layout(set = 0, binding = 0) uniform sampler2D uIn0;
layout(set = 0, binding = 1) uniform sampler2D uIn1;
layout(set = 0, binding = 2) uniform sampler2D uIn2;
layout(set = 0, binding = 3) uniform sampler2D uIn3;

float Luma709(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }
