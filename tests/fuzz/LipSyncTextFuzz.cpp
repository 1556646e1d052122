// libFuzzer target: any bytes as a line's text (the first four, when there are more, as its
// duration). Every input must give a track of rate 50 whose frames cover its length, never more
// than the longest text line, and that samples without a crash.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "gameplay/LipSync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    float duration = 0.0f;
    if (size > 4) {
        std::memcpy(&duration, data, 4);
        data += 4;
        size -= 4;
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const kx::LipSyncTrack track = kx::LipSyncFromText(text, duration);
    if (!(track.length >= 0.4f || (duration > 0.0f && track.length == duration)) || track.length > kx::kLongestTextLine)
        __builtin_trap();
    if (track.frames.size() != static_cast<std::size_t>(std::ceil(track.length * track.rate)) + 1) __builtin_trap();
    for (const kx::LipSyncFrame& f : track.frames)
        if (f.viseme > 7 || !(f.open >= 0.0f && f.open <= 1.0f)) __builtin_trap();
    (void)kx::SampleLipSync(track, track.length * 0.5f);
    (void)kx::TextDuration(text);
    return 0;
}
