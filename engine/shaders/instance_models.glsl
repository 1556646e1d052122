// The frame's instance matrices, read through a texel view of their buffer (four texels a
// matrix). A software rasterizer fetches a texel for a whole batch of vertices at once, where it
// checks and loads a storage buffer's floats one lane at a time.
layout(binding = 28) uniform samplerBuffer uInstanceModels;

mat4 InstanceMatrix(samplerBuffer models, uint instance) {
    const int first = int(instance) * 4;
    return mat4(texelFetch(models, first), texelFetch(models, first + 1), texelFetch(models, first + 2),
                texelFetch(models, first + 3));
}
