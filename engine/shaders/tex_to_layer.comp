#version 450
// Copies a texture into one layer of a texture array: the decal pictures and lamp cookies of the
// lit program, and the textures of the tracer's array. The picture is resampled to the layer's
// size from the mip level nearest its reduction, through the source's own sampler, so any format
// (compressed included) and any size works.
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0) uniform sampler2D uSrc;
layout(binding = 0, rgba16f) writeonly uniform image2DArray uDst;
uniform int uLayer;
uniform int uSize;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= uSize || p.y >= uSize) return;
    float sourceWidth = float(textureSize(uSrc, 0).x);
    float lod = max(0.0, log2(sourceWidth / float(uSize)));
    vec2 uv = (vec2(p) + 0.5) / float(uSize);
    imageStore(uDst, ivec3(p, uLayer), textureLod(uSrc, uv, lod));
}
