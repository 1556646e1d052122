#pragma once
// A sound file decoded into memory as mono float samples at a rate of the caller's choosing,
// for analyses that read a sound rather than play it (the lip sync of spoken lines). Any
// thread; no audio device is needed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kx {

struct DecodedMono {
    std::vector<float> samples;
    std::uint32_t rate = 0;  // the decoder's output rate
};

// Decodes the file (regular files only, the engine's decoders including Ogg Vorbis) to one
// channel of 32-bit floats at `rate`, reading chunks of 4,096 frames until the file ends or more
// than `max_samples` are held (the last chunk may pass that by up to 4,095). False when the file
// can't be opened as a sound; `out` is then empty.
bool DecodeMonoSamples(const std::string& path, std::uint32_t rate, std::size_t max_samples, DecodedMono& out);

} // namespace kx
