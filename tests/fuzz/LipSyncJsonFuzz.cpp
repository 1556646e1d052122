// libFuzzer target: any bytes as a ".lip.json" file beside a line's sound. Every input must end
// in a track (or a refusal with one warning) whose frames name visemes 0 to 7 and that samples
// anywhere without a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gameplay/LipSync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kx::LipSyncTrack track;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!kx::ParseLipSyncJson(text, "fuzz.lip.json", track)) return 0;
    if (track.frames.empty() || !(track.rate > 0.0f)) __builtin_trap();
    for (const kx::LipSyncFrame& f : track.frames)
        if (f.viseme > 7) __builtin_trap();
    for (float t : {0.0f, 0.013f, track.length * 0.5f, track.length, track.length + 0.1f, -1.0f})
        (void)kx::SampleLipSync(track, t);
    return 0;
}
