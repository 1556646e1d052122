// The Vulkan lit vertex's helpers, shared by the vertex and mesh stages.
mat3 NormalMatrix(mat4 m) { return transpose(inverse(mat3(m))); }
