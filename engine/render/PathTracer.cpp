/*
 * Traces the scene with a compute shader that keeps one float image between calls and writes a
 * second as its result. Trace links the shader on first use, remakes the images when the size
 * changes, uploads geometry and lamps, then asks PathAccumulation::Update what to do with the
 * history before it sets the uniforms and dispatches. Update compares rounded hashes of the camera
 * and the lighting with those of its last call, so it has to run once per traced frame. A failed
 * link sets disabled, after which Trace returns at once.
 */
#include "render/PathTracer.h"

#include <algorithm>
#include <cmath>

#include "base/Log.h"
#include "render_data/GlLoader.h"
#include "render/RayScene.h"
#include "scene/Camera.h"
#include "scene/Scene.h"

namespace kx {

namespace {

// Feeds the value in a byte at a time, lowest first, so the order of the calls matters as much as
// the values.
void MixBytes(uint64_t& hash, uint32_t value) {
    for (int b = 0; b < 4; ++b) {
        hash = (hash ^ (value & 0xffu)) * kChangeHashPrime;
        value >>= 8;
    }
}

} // namespace

int32_t PathBounces(int32_t setting) { return std::clamp(setting, 1, 16); }

float SunCosAngle(float angularDiameter) { return std::cos(std::max(0.0047f, angularDiameter * 0.5f)); }

float PathAspect(int64_t width, int64_t height) {
    return static_cast<float>(width) / static_cast<float>(std::max<int64_t>(height, 1));
}

// Each call counts as one traced frame: it stores the new hashes and advances both counters, so an
// extra call would count a sample that was not traced.
PathAccumulation::Decision PathAccumulation::Update(bool resized, bool scene_changed, uint64_t instances,
                                                    const glm::mat4& view_proj, const std::vector<GpuLight>& lamps,
                                                    const glm::vec3& sunDirection, const glm::vec3& sun_color,
                                                    float sky_intensity, float sky_light, int32_t bounceCount) {
    Decision d;
    d.reset = resized || instances != instance_count;
    instance_count = instances;
    uint64_t cam = kChangeHashStart;
    // Rounding to 1/100000 keeps float noise in the matrix from restarting the picture: 0.500001
    // and 0.5 both become 50000.
    HashFloats(cam, &view_proj[0][0], 16, 100000.0f);
    d.reset = d.reset || cam != camera_hash;
    camera_hash = cam;
    // Starting from the camera hash makes a camera move look like a lighting change too; reset
    // wins over small_change, here and in Trace's choice of uHistoryCap.
    uint64_t light = cam;
    // The 20 floats are read straight on from pos_range, so that part of GpuLight has to stay
    // tightly packed floats.
    for (const GpuLight& l : lamps) HashFloats(light, &l.pos_range.x, 20, 1000.0f);
    HashFloats(light, &sunDirection.x, 3, 10000.0f);
    HashFloats(light, &sun_color.x, 3, 1000.0f);
    HashFloats(light, &sky_intensity, 1, 1000.0f);
    HashFloats(light, &sky_light, 1, 1000.0f);
    MixBytes(light, static_cast<uint32_t>(bounceCount));
    d.small_change = scene_changed || light != lighting_hash;
    lighting_hash = light;
    // A reset ends with samples at 1 after the increment below. A small change at 200 samples cuts
    // them to 16, and the increment makes 17.
    if (d.reset) samples = 0;
    else if (d.small_change) samples = std::min(samples, static_cast<int32_t>(kPathHistoryCap));
    ++samples;
    ++frame_counter;
    return d;
}

uint32_t MakeFloatTexture(uint32_t internalFormat, int width, int height) {
    uint32_t t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    // This storage can't be resized later, which is why Trace deletes and remakes the textures.
    glTexStorage2D(GL_TEXTURE_2D, 1, internalFormat, width, height);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D, 0);
    return t;
}

void PathTracer::Trace(Scene& scene, RayScene& rays, const Camera& camera, int width, int height,
                       const PathTraceSky& sky) {
    if (disabled) return;
    // The link is tried once: failure sets disabled, so the error isn't logged again each frame.
    if (!program.program && !LinkGlComputeProgram(program, "pathtrace.comp")) {
        disabled = true;
        program.Release();
        Log(LogLevel::Error, "Path tracing isn't available (its shader didn't compile)");
        return;
    }
    width = std::max(width, 1);
    // size holds the height as passed, even 0, while the textures get at least 1; comparing the
    // raw value keeps them from being remade on each call.
    const bool resized = size != glm::ivec2(width, height);
    if (resized) {
        if (accum_image) glDeleteTextures(1, &accum_image);
        if (output_image) glDeleteTextures(1, &output_image);
        accum_image = MakeFloatTexture(GL_RGBA32F, width, std::max(height, 1));
        output_image = MakeFloatTexture(GL_RGBA16F, width, std::max(height, 1));
        size = glm::ivec2(width, height);
    }
    const bool changed = rays.UploadGl(scene);
    // The lamp list goes to the GPU and, from the same CPU copy, into the lighting hash: nothing
    // is read back.
    const std::vector<GpuLight> lamps = BuildRtLights(scene);
    const int n = static_cast<int>(lamps.size());
    UploadRtLampsGl(lamps, lamp_buffer);
    const float aspect = PathAspect(width, height);
    const glm::mat4 view_proj = camera.ProjectionMatrix(aspect) * camera.ViewMatrix();
    // Read before Update raises the counter, so the first trace has frame number 0.
    const uint32_t frame = static_cast<uint32_t>(accumulation.frame_counter);
    const PathAccumulation::Decision d =
        accumulation.Update(resized, changed, static_cast<uint64_t>(rays.instance_count), view_proj, lamps, sky.to_sun,
                            sky.sun_color, sky.sky_intensity, sky.sky_light, bounces);

    program.Use();
    rays.BindGl(program);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, lamp_buffer);
    glBindImageTexture(0, accum_image, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA32F);
    glBindImageTexture(1, output_image, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA16F);
    glActiveTexture(GL_TEXTURE6);
    glBindTexture(GL_TEXTURE_2D, sky.environment);
    glActiveTexture(GL_TEXTURE0);
    program.SetMat4("uInvViewProj", glm::inverse(view_proj));
    program.SetVec3("uCamPos", camera.position);
    program.SetUint("uFrame", frame);
    program.SetInt("uReset", d.reset ? 1 : 0);
    // A frame without a small change gets 1e9, in effect no cap.
    program.SetFloat("uHistoryCap", d.small_change && !d.reset ? kPathHistoryCap : 1e9f);
    program.SetInt("uLightCount", n);
    const float sunLength = glm::length(sky.to_sun);
    program.SetVec3("uToSun", sunLength > 0.0f ? sky.to_sun / sunLength : glm::vec3(0.0f, 1.0f, 0.0f));
    program.SetVec3("uSunColor", sky.sun_color);
    program.SetFloat("uSunCosAngle", SunCosAngle(sky.sun_angle));
    program.SetFloat("uSkyIntensity", sky.sky_intensity);
    program.SetFloat("uIBL", sky.sky_light);
    program.SetInt("uMaxBounces", bounces);
    program.SetVec2("uSize", static_cast<float>(width), static_cast<float>(height));
    // Rounds up so the last rows and columns are covered: 1081 rows give 136 groups of eight,
    // where plain division gives 135.
    glDispatchCompute(static_cast<GLuint>((width + 7) / 8), static_cast<GLuint>((height + 7) / 8), 1);
    // Without this barrier a later pass that samples the output could read old pixels.
    glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT);
}

void PathTracer::Release() {
    if (accum_image) glDeleteTextures(1, &accum_image);
    if (output_image) glDeleteTextures(1, &output_image);
    if (lamp_buffer) glDeleteBuffers(1, &lamp_buffer);
    accum_image = output_image = lamp_buffer = 0;
    program.Release();
    // Trace clamps the width to at least 1, so this size can't match and the next trace makes new
    // images and resets.
    size = glm::ivec2(0);
    accumulation.samples = 0;
}

} // namespace kx
