#version 450
// Tiled lamp lists (Vulkan).
// A stand-in body until its pass is written; the stage's interface is kept.
#ifdef VULKAN
layout(set = 0, binding = 0) uniform Params { ivec4 uSize; };
#else
uniform ivec4 uSize;
#endif
layout(local_size_x = 8, local_size_y = 8) in;

void main() {
    if (any(greaterThanEqual(ivec2(gl_GlobalInvocationID.xy), uSize.xy))) return;
}
