// Lamp cookies: the picture a spot lamp projects, read from the decal texture array. The cone's
// edge falls on the picture's inscribed circle; `footprint` (metres) picks the mip level.
// Returns floor + (1 - floor) x the picture's luminance at the point.
float LampCookie(sampler2DArray cookies, vec3 p, vec3 lampPos, vec4 lampDir, vec3 lampX, float cosOuter,
                 float cookieFloor, float footprint) {
    float layer = lampDir.w - 1.0;
    vec3 dir = lampDir.xyz;
    vec3 v = p - lampPos;
    float d = max(dot(v, dir), 1e-4);
    float c = clamp(cosOuter, 0.02, 0.99999);
    float s = c / (d * sqrt(1.0 - c * c));
    vec3 up = cross(lampX, dir);
    vec2 uv = vec2(0.5 + 0.5 * s * dot(v, lampX), 0.5 - 0.5 * s * dot(v, up));
    float lod = log2(max(0.5 * s * footprint * 512.0, 1.0));
    vec3 rgb = textureLod(cookies, vec3(uv, layer), lod).rgb;
    float l = dot(rgb, vec3(0.2126, 0.7152, 0.0722));
    return cookieFloor + (1.0 - cookieFloor) * clamp(l, 0.0, 1.0);
}
