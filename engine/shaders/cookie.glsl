// Lamp cookies: the picture a spot lamp projects (OpenGL: a layer of the decal texture array;
// Vulkan: a bindless texture). The cone's edge falls on the picture's inscribed circle;
// `footprint` (metres) picks the mip level. Returns floor + (1 - floor) x the picture's luminance
// at the point.
// The cookie's (u, v) at p and the mip level a footprint of that many metres picks on a picture
// `side` texels across.
vec3 CookieCoords(vec3 p, vec3 lampPos, vec3 dir, vec3 lampX, float cosOuter, float footprint, float side) {
    vec3 v = p - lampPos;
    float d = max(dot(v, dir), 1e-4);
    float c = clamp(cosOuter, 0.02, 0.99999);
    float s = c / (d * sqrt(1.0 - c * c));
    vec3 up = cross(lampX, dir);
    vec2 uv = vec2(0.5 + 0.5 * s * dot(v, lampX), 0.5 - 0.5 * s * dot(v, up));
    return vec3(uv, log2(max(0.5 * s * footprint * side, 1.0)));
}

// floor + (1 - floor) x a cookie colour's luminance.
float CookieLight(vec3 rgb, float cookieFloor) {
    float l = dot(rgb, vec3(0.2126, 0.7152, 0.0722));
    return cookieFloor + (1.0 - cookieFloor) * clamp(l, 0.0, 1.0);
}

float LampCookie(sampler2DArray cookies, vec3 p, vec3 lampPos, vec4 lampDir, vec3 lampX, float cosOuter,
                 float cookieFloor, float footprint) {
    vec3 c = CookieCoords(p, lampPos, lampDir.xyz, lampX, cosOuter, footprint, 512.0);
    return CookieLight(textureLod(cookies, vec3(c.xy, lampDir.w - 1.0), c.z).rgb, cookieFloor);
}
