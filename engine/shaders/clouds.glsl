// Clouds: the share of the sun's light the cloud layer and the cirrus let through to a surface
// (CloudShadow), from the six cloud vectors (cover, bottom, thickness, extinction; drift, mode,
// 1 / the noise's repeat; jitter, shadow strength, detail, the noise's texture index; cirrus
// cover, altitude, 1 / its repeat, shadow; cirrus drift, the wind's way; the cumulus kinds) and
// the cloud noise image. The sky's cloud layers along a view ray come with the sky's own pass.
#ifdef VK_SET
#define KX_CLOUD(i) frame.clouds##i
#define KX_CLOUD_NOISE uTextures[TEXTURE_SLOT(int(frame.clouds2.w))]
#else
uniform vec4 uClouds[6];
layout(binding = 22) uniform sampler2D uCloudNoise;
#define KX_CLOUD(i) uClouds[i]
#define KX_CLOUD_NOISE uCloudNoise
#endif

// A texel of the noise, every read wrapped into the image and at its top level.
vec4 CloudTexel(vec2 uv) { return textureLod(KX_CLOUD_NOISE, clamp(fract(uv), 0.0, 1.0), 0.0); }
// The 16-bit cover value a texel holds (red the high byte, alpha the low one).
float CloudCover16(vec4 t) { return (t.r * 65280.0 + t.a * 255.0) / 65535.0; }

// 1: no cloud between the point and the sun (L towards the sun); the sun within about a degree of
// the horizon casts no cloud shadow.
float CloudShadow(vec3 p, vec3 L) {
    if (L.y <= 0.02) return 1.0;
    const vec4 c0 = KX_CLOUD(0), c1 = KX_CLOUD(1), c2 = KX_CLOUD(2), c3 = KX_CLOUD(3), c4 = KX_CLOUD(4);
    float s = 1.0;
    const float mid = c0.y + c0.z * 0.25;
    if (c1.z > 0.5 && p.y <= mid) {
        const vec3 q = p + L * ((mid - p.y) / L.y);
        const float n = CloudCover16(CloudTexel((q.xz + c1.xy) * c1.w));
        const float column = smoothstep(1.0 - c0.x, 1.3 - c0.x, n);
        const float tau = column * c0.z * c0.w * 0.6;
        s = mix(1.0, exp(-tau), c2.y);
    }
    if (c3.x > 0.0 && p.y < c3.y) {
        const vec3 q = p + L * ((c3.y - p.y) / L.y);
        const vec2 xz = q.xz + c4.xy;
        // Along the wind, then across it.
        const vec2 r = vec2(dot(xz, c4.zw), dot(xz, vec2(-c4.w, c4.z))) * c3.z;
        const vec4 a = CloudTexel(r * vec2(0.3, 1.0));
        const vec4 b = CloudTexel(r * vec2(0.9, 3.5) + vec2(0.37, 0.61));
        const vec4 c = CloudTexel(r * vec2(1.6, 11.0) + vec2(0.71, 0.13));
        const float n = 0.58 * CloudCover16(a) + 0.22 * b.g + 0.2 * c.b;
        const float cirrus = smoothstep(0.95 - c3.x, 1.45 - c3.x, n) * (0.2 + 0.35 * b.b + 0.45 * c.b * c.b);
        s *= 1.0 - cirrus * c3.w;
    }
    return s;
}
