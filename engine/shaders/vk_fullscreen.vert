#version 460
// The full-screen triangle without a vertex buffer: three vertices cover the target, vUV runs
// 0..1 with v = 0 at the top row. KX_FAR puts it on the far plane (the sky behind the scene).
layout(location = 0) out vec2 vUV;

void main() {
    vUV = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
#ifdef KX_FAR
    gl_Position = vec4(vUV * 2.0 - 1.0, 1.0, 1.0);
#else
    gl_Position = vec4(vUV * 2.0 - 1.0, 0.0, 1.0);
#endif
}
