#version 460
// Copies a texture into one layer of the tracer's texture array (Vulkan). The picture is
// resampled to the layer's size from the mip level that matches its reduction, through the
// source's own sampler, so any format (compressed included) and any size works.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform sampler2D uSrc;
layout(set = 0, binding = 1, rgba16f) writeonly uniform image2DArray uDst;
layout(push_constant) uniform Copy {
    int layer;
    int size;
} uCopy;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= uCopy.size || p.y >= uCopy.size) return;
    float sourceWidth = float(textureSize(uSrc, 0).x);
    float lod = max(0.0, log2(sourceWidth / float(uCopy.size)));
    vec2 uv = (vec2(p) + 0.5) / float(uCopy.size);
    imageStore(uDst, ivec3(p, uCopy.layer), textureLod(uSrc, uv, lod));
}
