#version 450 core
// A fullscreen triangle without a vertex buffer: vertex i gives p = ((i << 1) & 2, i & 2), so
// (0, 0), (2, 0) and (0, 2); the UV is p and the clip position (2 p - 1, 1, 1).
out vec2 vUV;

void main() {
    vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
    vUV = p;
    gl_Position = vec4(p * 2.0 - 1.0, 1.0, 1.0);
}
