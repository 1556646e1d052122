// Ogg Vorbis for miniaudio's decoders: libvorbis behind miniaudio's decoding-backend face.
// Ogg files come from levels, mods and packs like every other sound, so they are read by the
// maintained reference decoder.
#include <miniaudio.h>
#include <miniaudio_libvorbis.h>

#include "audio/AudioImpl.h"

namespace kx {

namespace {

// Both init callbacks go through here: it allocates the ma_libvorbis, runs `open` on it and hands
// it out through `backend`. On failure the block is freed with the same allocation callbacks and
// `backend` stays untouched, so the caller has nothing to release.
template <class Open>
ma_result OpenVorbis(const ma_allocation_callbacks* allocation, ma_data_source** backend, Open open) {
    auto* vorbis = static_cast<ma_libvorbis*>(ma_malloc(sizeof(ma_libvorbis), allocation));
    if (!vorbis) return MA_OUT_OF_MEMORY;
    const ma_result result = open(vorbis);
    if (result != MA_SUCCESS) {
        ma_free(vorbis, allocation);
        return result;
    }
    *backend = vorbis;
    return MA_SUCCESS;
}

ma_result InitFromCallbacks(void*, ma_read_proc read, ma_seek_proc seek, ma_tell_proc tell, void* user,
                            const ma_decoding_backend_config* config, const ma_allocation_callbacks* allocation,
                            ma_data_source** backend) {
    return OpenVorbis(allocation, backend, [&](ma_libvorbis* v) {
        return ma_libvorbis_init(read, seek, tell, user, config, allocation, v);
    });
}

ma_result InitFromFile(void*, const char* path, const ma_decoding_backend_config* config,
                       const ma_allocation_callbacks* allocation, ma_data_source** backend) {
    return OpenVorbis(allocation, backend,
                      [&](ma_libvorbis* v) { return ma_libvorbis_init_file(path, config, allocation, v); });
}

// Undoes OpenVorbis: the decoder's own state goes first, then the block it lives in, which
// libvorbis' uninit doesn't free.
void Uninit(void*, ma_data_source* backend, const ma_allocation_callbacks* allocation) {
    ma_libvorbis_uninit(static_cast<ma_libvorbis*>(backend), allocation);
    ma_free(backend, allocation);
}

// The slots go by position: read callbacks, file path, wide path, memory, uninit. The two null
// ones tell miniaudio that this backend doesn't open those sources directly.
ma_decoding_backend_vtable kVorbis = {InitFromCallbacks, InitFromFile, nullptr, nullptr, Uninit};
// The configs below carry only a pointer to this array, so it needs static storage. The backend
// counts set with it must match its length.
ma_decoding_backend_vtable* kBackends[] = {&kVorbis};

} // namespace

ma_decoder_config SoundDecoderConfig(ma_uint32 sample_rate) {
    // Zero channels keeps the file's own channel count; the samples come out as float at
    // `sample_rate`.
    ma_decoder_config config = ma_decoder_config_init(ma_format_f32, 0, sample_rate);
    config.ppCustomBackendVTables = kBackends;
    config.customBackendCount = 1;
    return config;
}

ma_resource_manager_config SoundResourceConfig(ma_uint32 sample_rate) {
    ma_resource_manager_config config = ma_resource_manager_config_init();
    config.decodedFormat = ma_format_f32;
    config.decodedChannels = 0;
    config.decodedSampleRate = sample_rate;
    config.ppCustomDecodingBackendVTables = kBackends;
    config.customDecodingBackendCount = 1;
    config.pVFS = SoundFiles();
    return config;
}

} // namespace kx
