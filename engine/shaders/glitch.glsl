// The screen glitch: rows shifted sideways, torn strips broken into blocks, the colour channels
// split apart and scanlines. g = (amount, split, bands, tear); seed changes `rate` times a second.
// Gives the read positions of red, green and blue and a brightness shade.
float GlitchHash(vec2 q) {
    return fract(sin(dot(q, vec2(127.1, 311.7))) * 43758.5453);
}

void Glitch(vec2 uv, vec4 g, float seed, float scanlines, vec2 texel, out vec2 redPos, out vec2 greenPos,
            out vec2 bluePos, out float shade) {
    float amount = g.x;
    float rows = mix(14.0, 72.0, GlitchHash(vec2(seed, 1.7)));
    float row = floor(uv.y * rows);
    float moved = GlitchHash(vec2(row, seed)) >= 1.0 - g.z * 0.5 ? 1.0 : 0.0;
    float shift = (GlitchHash(vec2(row, seed + 3.1)) - 0.5) * 0.1 * amount * moved;

    bool tearOn = GlitchHash(vec2(seed, 7.7)) >= 1.0 - g.w;
    float c1 = GlitchHash(vec2(seed, 9.2));
    float h1 = 0.02 + 0.12 * GlitchHash(vec2(seed, 4.4));
    bool inTear = abs(uv.y - c1) <= h1;
    if (GlitchHash(vec2(seed, 8.3)) >= 0.5) {
        float c2 = GlitchHash(vec2(seed, 2.9));
        float h2 = 0.01 + 0.05 * GlitchHash(vec2(seed, 6.1));
        inTear = inTear || abs(uv.y - c2) <= h2;
    }
    float tear = (tearOn && inTear) ? 1.0 : 0.0;
    shift += tear * (GlitchHash(vec2(seed, 5.5)) - 0.5) * 0.35 * amount;

    vec2 p = vec2(fract(uv.x + shift), uv.y);
    if (tear > 0.5) {
        vec2 blocks = vec2(64.0, 36.0) * mix(0.5, 1.5, GlitchHash(vec2(seed, 3.3)));
        vec2 cell = floor(p * blocks);
        if (GlitchHash(cell + vec2(seed)) > 0.35) p = (cell + 0.5) / blocks;
    }

    float dx = g.y * amount * (0.0035 * (0.4 + 1.2 * abs(uv.x - 0.5)) + 0.012 * moved + 0.02 * tear);
    redPos = vec2(p.x + dx, p.y);
    greenPos = p;
    bluePos = vec2(p.x - dx, p.y + 0.25 * dx * moved);
    shade = (1.0 - scanlines * amount * 0.35 * (0.5 + 0.5 * cos(uv.y / max(texel.y, 1e-5) * 3.14159265 / 2.0))) *
            (1.0 + 0.12 * amount * moved);
}
