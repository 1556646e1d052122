// Stars: a hashed star field turned about the vertical, twinkling, fading in over the horizon.
vec3 Stars(vec3 dir, float amount, float turn, float time) {
    if (amount <= 0.0 || dir.y <= -0.05) return vec3(0.0);
    vec3 d = vec3(cos(turn) * dir.x - sin(turn) * dir.z, dir.y, sin(turn) * dir.x + cos(turn) * dir.z);
    vec3 p = 260.0 * d;
    vec3 cell = floor(p);
    float h = fract(sin(dot(cell, vec3(12.9898, 78.233, 37.719))) * 43758.5453);
    if (h < 0.975) return vec3(0.0);
    float k = (h - 0.975) / 0.025;
    vec3 at = vec3(fract(13.1 * h), fract(71.7 * h), fract(29.3 * h)) * 0.6 + 0.2;
    vec3 f = p - cell - at;
    float b = exp(-14.0 * dot(f, f)) * k * k;
    float twinkle = 0.75 + 0.25 * sin(time * (2.0 + 5.0 * fract(7.7 * h)) + 40.0 * h);
    vec3 tint = mix(vec3(1.0, 0.82, 0.65), vec3(0.75, 0.85, 1.0), fract(91.3 * h));
    return tint * b * twinkle * amount * 0.35 * smoothstep(-0.05, 0.15, dir.y);
}
