#version 460
// The full-screen triangle of the post passes (v = 0 at the top row); with FAR on the far plane,
// as the sky's.
layout(location = 0) out vec2 vUV;
void main() {
    vUV = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
#ifdef FAR
    gl_Position = vec4(vUV * 2.0 - 1.0, 1.0, 1.0);
#else
    gl_Position = vec4(vUV * 2.0 - 1.0, 0.0, 1.0);
#endif
}
