// The screen-space ray-traced passes' common ground: the depth at binding 19, world positions
// from it and the normal of the surface a pixel sees. Include after vk_rt_params.glsl.
layout(binding = 19) uniform sampler2D uRtDepth;

vec3 RtWorldAt(ivec2 pixel, float depth) {
    const vec2 uv = (vec2(pixel) + 0.5) / uSize;
    const vec4 w = uInvViewProj * vec4(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0, depth * 2.0 - 1.0, 1.0);
    return w.xyz / w.w;
}

vec3 RtWorldAtPixel(ivec2 pixel) {
    const ivec2 size = ivec2(uSize);
    const ivec2 q = clamp(pixel, ivec2(0), size - 1);
    return RtWorldAt(q, texelFetch(uRtDepth, q, 0).r);
}

// The surface's normal from the neighbouring pixels' positions (the nearer difference on each
// axis), facing the camera.
vec3 RtScreenNormal(ivec2 pixel, vec3 P) {
    const vec3 left = RtWorldAtPixel(pixel - ivec2(1, 0)), right = RtWorldAtPixel(pixel + ivec2(1, 0));
    const vec3 up = RtWorldAtPixel(pixel - ivec2(0, 1)), down = RtWorldAtPixel(pixel + ivec2(0, 1));
    const vec3 dl = P - left, dr = right - P, du = P - up, dd = down - P;
    // At the image's edge one neighbour is the pixel itself: the other difference stands.
    const vec3 dx = dot(dl, dl) > 0.0 && (dot(dl, dl) < dot(dr, dr) || dot(dr, dr) == 0.0) ? dl : dr;
    const vec3 dy = dot(du, du) > 0.0 && (dot(du, du) < dot(dd, dd) || dot(dd, dd) == 0.0) ? du : dd;
    const vec3 c = cross(dy, dx);
    const vec3 toCamera = normalize(uCamPos - P);
    const vec3 N = dot(c, c) <= 1e-12 ? toCamera : normalize(c);
    return dot(N, toCamera) < 0.0 ? -N : N;
}

// Where a shadow ray towards L starts: off the surface by a margin growing with the distance to
// the camera and with the slant.
vec3 RtShadowOrigin(vec3 P, vec3 N, vec3 L) {
    return P + N * (0.004 + 0.0015 * distance(P, uCamPos)) * (1.0 + 2.0 * (1.0 - dot(N, L)));
}
