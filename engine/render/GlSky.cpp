/*
 * Builds the sky's equirectangular map and the nine coefficients that light the scene from it.
 * UpdateSky compares a text key with the one held in the Sky and, on a change, either renders the
 * physical sky on the GPU or uploads a picture from LoadSkyPicture. Both paths end in ProjectSh9,
 * the physical one after reading a small mip level back. UVToDir, ProjectSh9 and the procedural
 * picture share one mapping between texels and directions, so a change to it has to be made in all
 * of them. SunTransmittance stands apart and works on the CPU alone.
 */
#include "render/GlSky.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <glm/geometric.hpp>

#include "base/Log.h"
#include "render_data/GlLoader.h"
#include "render_data/Texture.h"
#include "render/Sky.h"
#include "scene/WorldSettings.h"

namespace kx {

namespace {

constexpr float kPi = 3.14159265358979323846f;
// Radii in metres of the ground and of the top of the atmosphere, 100 km apart. They are doubles
// because the squares subtracted in SunTransmittance are near 4e13, where a float would lose the
// small differences.
constexpr double kEarth = 6360000.0, kTop = 6460000.0;

glm::vec3 RowColor(const WorldSettings& s, float sinTheta) {
    if (sinTheta >= 0.0f) {
        const float c = std::pow(sinTheta, 0.6f);
        return (1.0f - c) * s.sky_horizon + c * s.sky_zenith;
    }
    const float c = std::sqrt(std::min(1.0f, -4.0f * sinTheta));
    return (1.0f - c) * s.sky_horizon + c * s.ground;
}

void UploadMap(Sky& sky, const float* rgb, int w, int h) {
    if (!sky.texture) glGenTextures(1, &sky.texture);
    glBindTexture(GL_TEXTURE_2D, sky.texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB16F, w, h, 0, GL_RGB, GL_FLOAT, rgb);
    glGenerateMipmap(GL_TEXTURE_2D);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Longitude wraps round, so the left and right edges filter into each other; the rows are
    // clamped so that the zenith does not mix with the nadir.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, 0);
    // The index of the last mip level: 8 for a 256 x 128 picture.
    sky.max_mip = std::floor(std::log2(static_cast<float>(std::max(w, h))));
}

void RenderPhysical(Sky& sky, const WorldSettings& s, const glm::vec3& to_sun, const glm::vec3& illum) {
    // UploadMap gives the same texture name another size and format, so the storage is made again
    // after any picture. From one physical sky to the next it is reused. The flags tested here are
    // still those of the previous map, as UpdateSky sets them after this call.
    if (!sky.texture || sky.from_file || !sky.physical_ready) {
        if (!sky.texture) glGenTextures(1, &sky.texture);
        glBindTexture(GL_TEXTURE_2D, sky.texture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, 512, 256, 0, GL_RGBA, GL_HALF_FLOAT, nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        if (!sky.framebuffer) glGenFramebuffers(1, &sky.framebuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, sky.framebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, sky.texture, 0);
        if (!sky.vertex_array) glGenVertexArrays(1, &sky.vertex_array);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, sky.framebuffer);
    // The viewport and the disabled depth, cull and blend states stay as set here, and framebuffer
    // 0 is left bound.
    glViewport(0, 0, 512, 256);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_BLEND);
    sky.program.Use();
    sky.program.SetVec3("uSunDir", glm::normalize(to_sun));
    sky.program.SetVec3("uSunIllum", illum);
    sky.program.SetVec3("uGround", s.ground);
    sky.program.SetFloat("uAir", s.sky_air);
    sky.program.SetFloat("uDust", s.sky_dust);
    sky.program.SetFloat("uOzone", s.sky_ozone);
    sky.program.SetFloat("uAltitude", s.sky_altitude);
    // The three vertices have no attributes, but a core profile still needs a vertex array bound
    // to draw.
    glBindVertexArray(sky.vertex_array);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glBindTexture(GL_TEXTURE_2D, sky.texture);
    glGenerateMipmap(GL_TEXTURE_2D);
    sky.max_mip = 9.0f;
    // Level 3 of the 512 x 256 map is 64 x 32, enough for coefficients this smooth. The mipmaps
    // must have been generated first, and the read makes the CPU wait for the GPU.
    std::vector<float> level(64 * 32 * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 3, GL_RGB, GL_FLOAT, level.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, 0);
    ProjectSh9(level.data(), 64, 32, sky.irradiance);
}

} // namespace

// The middle of the map (0.5, 0.5) looks along +X, and u = 0.25 on the same row along -Z.
glm::vec3 Environment::UVToDir(glm::vec2 uv) {
    const float phi = (0.5f - uv.x) * 2.0f * kPi, theta = (0.5f - uv.y) * kPi;
    return {std::cos(theta) * std::cos(phi), std::sin(theta), -std::cos(theta) * std::sin(phi)};
}

// A null or empty picture leaves all nine coefficients 0.
void ProjectSh9(const float* rgb, int w, int h, glm::vec3 out[9]) {
    for (int i = 0; i < 9; ++i) out[i] = glm::vec3(0.0f);
    if (!rgb || w <= 0 || h <= 0) return;
    // Wide pictures are sampled sparsely: at 2048 texels across, every eighth texel of every
    // eighth row is read.
    const int b = std::max(1, w / 256);
    double weights = 0.0;
    glm::dvec3 acc[9] = {};
    for (int y = 0; y < h; y += b) {
        const double theta = (0.5 - (y + 0.5) / h) * kPi;
        for (int x = 0; x < w; x += b) {
            const double phi = (0.5 - (x + 0.5) / w) * 2.0 * kPi;
            // Texels near the poles cover less of the sphere, in proportion to the cosine of their
            // latitude.
            const double wt = std::cos(theta);
            const double dx = std::cos(theta) * std::cos(phi), dy = std::sin(theta), dz = -std::cos(theta) * std::sin(phi);
            const float* p = rgb + (static_cast<size_t>(y) * w + x) * 3;
            // The cap keeps a few extremely bright texels, such as a sun disc, from swamping the
            // sum.
            const glm::dvec3 c(std::min(p[0], 64.0f), std::min(p[1], 64.0f), std::min(p[2], 64.0f));
            const double basis[9] = {0.282095,
                                     0.488603 * dy,
                                     0.488603 * dz,
                                     0.488603 * dx,
                                     1.092548 * dx * dy,
                                     1.092548 * dy * dz,
                                     0.315392 * (3 * dz * dz - 1),
                                     1.092548 * dx * dz,
                                     0.546274 * (dx * dx - dy * dy)};
            for (int k = 0; k < 9; ++k) acc[k] += c * wt * basis[k];
            weights += wt;
        }
    }
    if (weights <= 0.0) return;
    // Dividing by the summed weights makes the samples stand for the whole sphere (4 pi) whatever
    // the size and stride. The band factors are the cosine lobe's pi, 2 pi / 3 and pi / 4 divided
    // by pi. A picture of constant 1 thus gives out[0] = 3.545, which EvaluateSh9 turns back into
    // 1.
    const double scale = 4.0 * kPi / weights;
    for (int k = 0; k < 9; ++k) {
        const double band = k == 0 ? 1.0 : (k < 4 ? 2.0 / 3.0 : 0.25);
        out[k] = glm::vec3(acc[k] * scale * band);
    }
}

// The basis functions and their order must match those in ProjectSh9. The sum can dip below 0
// opposite a strong light, hence the clamp.
glm::vec3 EvaluateSh9(const glm::vec3 c[9], const glm::vec3& d) {
    const float x = d.x, y = d.y, z = d.z;
    const glm::vec3 e = c[0] * 0.282095f + c[1] * (0.488603f * y) + c[2] * (0.488603f * z) + c[3] * (0.488603f * x) +
                        c[4] * (1.092548f * x * y) + c[5] * (1.092548f * y * z) +
                        c[6] * (0.315392f * (3.0f * z * z - 1.0f)) + c[7] * (1.092548f * x * z) +
                        c[8] * (0.546274f * (x * x - y * y));
    return glm::max(e, glm::vec3(0.0f));
}

// Marches from the viewer to the top of the atmosphere and sums the optical depth. With the sun
// overhead at ground level the path is about 100 km, so each of the 32 steps is about 3125 m.
glm::vec3 SunTransmittance(const WorldSettings& s, const glm::vec3& to_sun) {
    const double r = kEarth + std::max(static_cast<double>(s.sky_altitude), 1.0);
    const glm::dvec3 d = glm::normalize(glm::dvec3(to_sun));
    const double h = r * d.y;
    const double disc = h * h - (r * r - kEarth * kEarth);
    // The nearer hit with the ground sphere lies ahead, so the planet hides the sun.
    if (disc >= 0.0 && -h - std::sqrt(disc) > 0.0) return glm::vec3(0.0f);
    const double L = std::sqrt(std::max(0.0, h * h - (r * r - kTop * kTop))) - h;
    const double step = L / 32.0;
    glm::dvec3 depth(0.0);
    for (int i = 0; i < 32; ++i) {
        const glm::dvec3 p = glm::dvec3(0.0, r, 0.0) + d * (step * (i + 0.5));
        const double a = glm::length(p) - kEarth;
        // Air thins by a factor e every 8000 m and dust every 1200 m; the ozone share is a tent
        // that peaks at 25 km and is 0 below 10 km and above 40 km.
        const double ray = std::exp(-a / 8000.0) * s.sky_air;
        const double mie = std::exp(-a / 1200.0) * s.sky_dust;
        const double oz = std::max(0.0, 1.0 - std::fabs(a - 25000.0) / 15000.0) * s.sky_ozone;
        depth += (ray * glm::dvec3(5.802e-6, 13.558e-6, 33.1e-6) + mie * 4.4e-6 +
                  oz * glm::dvec3(6.5e-7, 1.881e-6, 8.5e-8)) * step;
    }
    return glm::vec3(glm::exp(-depth));
}

// The y component is taken as the sine of the elevation, so the direction must be unit length.
glm::vec3 ProceduralSkyColor(const WorldSettings& s, const glm::vec3& direction) {
    return RowColor(s, direction.y);
}

std::vector<float> ProceduralSkyPicture(const WorldSettings& s) {
    std::vector<float> px(256 * 128 * 3);
    for (int i = 0; i < 128; ++i) {
        // Taken at the row's centre, as ProjectSh9 does; the colour depends on elevation alone, so
        // one value fills the row.
        const float sn = std::sin((0.5f - (static_cast<float>(i) + 0.5f) / 128.0f) * kPi);
        const glm::vec3 c = RowColor(s, sn);
        for (int x = 0; x < 256; ++x) {
            float* p = &px[(static_cast<size_t>(i) * 256 + x) * 3];
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
    }
    return px;
}

// A sky texture takes precedence over the physical sky. Numbers are rounded in the key, so a sun
// that moves too little to change the third decimal causes no rebuild.
std::string SkyCacheKey(const WorldSettings& s, const glm::vec3& to_sun, const glm::vec3& illum) {
    char buf[512];
    if (!s.sky_texture.empty() || !s.sky_physical) {
        if (!s.sky_texture.empty()) {
            // The write time makes an edited picture reload; a file whose time can't be read gets
            // stamp 0.
            std::error_code ec;
            long long stamp = 0;
            const auto t = std::filesystem::last_write_time(s.sky_texture, ec);
            if (!ec) stamp = static_cast<long long>(t.time_since_epoch().count());
            return "file:" + s.sky_texture + ":" + std::to_string(stamp);
        }
        std::snprintf(buf, sizeof buf, "proc:%.3f,%.3f,%.3f|%.3f,%.3f,%.3f|%.3f,%.3f,%.3f", s.sky_zenith.x,
                      s.sky_zenith.y, s.sky_zenith.z, s.sky_horizon.x, s.sky_horizon.y, s.sky_horizon.z, s.ground.x,
                      s.ground.y, s.ground.z);
        return buf;
    }
    glm::vec3 d = to_sun;
    // The sun direction is normalised so that its length alone does not change the key.
    const float len = glm::length(d);
    if (len > 0.0f) d /= len;
    std::snprintf(buf, sizeof buf, "phys:%.3f,%.3f,%.3f|%.3f,%.3f,%.3f|%.2f,%.2f,%.2f,%.0f|%.2f,%.2f,%.2f", d.x, d.y,
                  d.z, illum.x, illum.y, illum.z, s.sky_air, s.sky_dust, s.sky_ozone, s.sky_altitude, s.ground.x,
                  s.ground.y, s.ground.z);
    return buf;
}

// The key is stored before the rebuild, so a picture that failed to load is not tried again on
// each call, but when the key changes.
bool UpdateSky(Sky& sky, const WorldSettings& s, const glm::vec3& to_sun, const glm::vec3& illum) {
    std::string key = SkyCacheKey(s, to_sun, illum);
    if (key == sky.cache_key && sky.texture) return false;
    sky.cache_key = std::move(key);
    if (s.sky_texture.empty() && s.sky_physical) {
        RenderPhysical(sky, s, to_sun, illum);
        sky.from_file = false;
        sky.physical_ready = true;
        return true;
    }
    sky.physical_ready = false;
    SkyPicture picture = LoadSkyPicture(s);
    UploadMap(sky, picture.rgb.data(), picture.width, picture.height);
    ProjectSh9(picture.rgb.data(), picture.width, picture.height, sky.irradiance);
    sky.from_file = picture.from_file;
    return true;
}

SkyPicture LoadSkyPicture(const WorldSettings& s) {
    SkyPicture out;
    if (!s.sky_texture.empty()) {
        PictureFile picture;
        std::string why;
        if (ReadPictureFile(s.sky_texture, 3, true, picture, why)) {
            const float* data = picture.Floats();
            out.rgb.assign(data, data + size_t(picture.width) * size_t(picture.height) * 3);
            out.width = picture.width;
            out.height = picture.height;
            out.from_file = true;
            Log(LogLevel::Info, "Sky HDRI %s (%dx%d)", s.sky_texture.c_str(), out.width, out.height);
            return out;
        }
        Log(LogLevel::Warn, "Could not load sky texture %s - using procedural sky", s.sky_texture.c_str());
        Log(LogLevel::Warn, "Sky texture %s: %s", s.sky_texture.c_str(), why.c_str());
    }
    out.rgb = ProceduralSkyPicture(s);
    out.width = 256;
    out.height = 128;
    return out;
}

} // namespace kx
