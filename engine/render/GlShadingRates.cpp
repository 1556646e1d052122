/*
 * Keeps an image with one texel for each 16 x 16 tile and refills it with a compute dispatch from
 * last frame's picture and motion. The same dispatch can count the tiles saved; that counter goes
 * through the readback ring, and a later call turns it into `saved`, so the figure lags the image.
 * The image lives on between calls and is remade when the tile grid changes.
 */
#include "render/GlShadingRates.h"

#include <cstring>

#include "render_data/GlLoader.h"
#include "render/GpuTimers.h"
#include "render/Shader.h"

namespace kx {

// Adding 15 rounds up, so a partial tile at the edge gets a texel too: 1280 x 720 gives 80 x 45,
// and a width of 1281 gives 81.
glm::ivec2 ShadingRateTiles(glm::ivec2 size) { return {(size.x + 15) / 16, (size.y + 15) / 16}; }

bool BuildShadingRates(const ShadingRatePass& pass, glm::ivec2 size, float exposure) {
    if (pass.texel_size != 16 || !pass.program || !pass.image || !pass.ring) return false;
    ShadingRateImage& img = *pass.image;
    const glm::ivec2 tiles = ShadingRateTiles(size);
    // glTexStorage2D fixes the size for the texture's life, so another grid needs a new texture.
    if (tiles != img.tiles || img.texture == 0) {
        if (img.texture) glDeleteTextures(1, &img.texture);
        glGenTextures(1, &img.texture);
        glBindTexture(GL_TEXTURE_2D, img.texture);
        glTexStorage2D(GL_TEXTURE_2D, 1, GL_R8UI, tiles.x, tiles.y);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glBindTexture(GL_TEXTURE_2D, 0);
        img.tiles = tiles;
    }

    // The newest counter that arrived: 1/256 tiles saved.
    const float tileCount = static_cast<float>(tiles.x) * static_cast<float>(tiles.y);
    pass.ring->Poll([&](int, const void* data) {
        uint32_t counter = 0;
        std::memcpy(&counter, data, sizeof(counter));
        // With 3600 tiles, a counter of 460800 stands for 1800 tiles, so `saved` becomes 0.5.
        img.saved = static_cast<float>(counter) / 256.0f / tileCount;
    });
    const int slot = pass.ring->Acquire(4);

    Shader& s = *pass.program;
    s.Use();
    s.SetVec2("uSize", static_cast<float>(size.x), static_cast<float>(size.y));
    s.SetFloat("uExposure", exposure);
    s.SetFloat("uThreshold", pass.threshold);
    // Without a free slot uCount is 0, yet binding 11 still gets a real buffer below.
    s.SetInt("uCount", slot >= 0 ? 1 : 0);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, pass.history_texture);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, pass.motion_texture);
    glBindImageTexture(0, img.texture, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R8UI);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 11, slot >= 0 ? pass.ring->ScratchBuffer() : pass.spare_buffer);
    glDispatchCompute(static_cast<GLuint>(tiles.x), static_cast<GLuint>(tiles.y), 1);
    glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R8UI);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 11, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, 0);
    if (slot >= 0) pass.ring->Submit(slot);
    return true;
}

void ReleaseShadingRateImage(ShadingRateImage& image) {
    if (image.texture) glDeleteTextures(1, &image.texture);
    image = ShadingRateImage{};
}

} // namespace kx
