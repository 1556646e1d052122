/*
 * Runs one miniaudio decoder from open to close within a single call, appending its output chunk
 * by chunk to the caller's vector.
 */
#include "audio/SoundDecode.h"

#include "audio/AudioImpl.h"

namespace kx {

bool DecodeMonoSamples(const std::string& path, std::uint32_t rate, std::size_t max_samples, DecodedMono& out) {
    out.samples.clear();
    out.rate = 0;
    ma_decoder_config config = SoundDecoderConfig(rate);
    config.format = ma_format_f32;
    config.channels = 1;
    config.sampleRate = rate;
    ma_decoder decoder;
    if (ma_decoder_init_vfs(SoundFiles(), path.c_str(), &config, &decoder) != MA_SUCCESS) return false;
    out.rate = decoder.outputSampleRate;
    constexpr ma_uint64 kChunk = 4096;
    float chunk[kChunk];
    // Holding exactly max_samples still allows another read, so a longer file ends above the
    // limit: with 4096, a 5000-sample file yields all 5000.
    while (out.samples.size() <= max_samples) {
        ma_uint64 read = 0;
        const ma_result result = ma_decoder_read_pcm_frames(&decoder, chunk, kChunk, &read);
        if (read == 0) break;
        out.samples.insert(out.samples.end(), chunk, chunk + read);
        // Tested after the insert because a read can deliver frames along with a non-success
        // result.
        if (result != MA_SUCCESS) break;
    }
    ma_decoder_uninit(&decoder);
    return true;
}

} // namespace kx
