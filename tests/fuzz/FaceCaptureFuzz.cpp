// libFuzzer target: any bytes as a face-capture take, read both as CSV and as JSON. A take that
// reads must hold frames with finite weights within [0, 1], one finite time per frame rising from 0,
// and sample anywhere; a JSON type error is the one exception the reader may raise.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "gameplay/FaceCapture.h"

namespace {

void Check(const kx::FaceCapture& take) {
    if (take.frames.empty() || take.frames.size() > kx::kMaxFaceCaptureFrames) __builtin_trap();
    if (take.times.size() != take.frames.size() || take.times.front() != 0.0f) __builtin_trap();
    for (std::size_t i = 1; i < take.times.size(); ++i)
        if (!std::isfinite(take.times[i]) || take.times[i] < take.times[i - 1]) __builtin_trap();
    for (const kx::ArkitWeights& row : take.frames)
        for (const float w : row)
            if (!(w >= 0.0f && w <= 1.0f)) __builtin_trap();
    if (!take.head.empty() && take.head.size() != take.frames.size()) __builtin_trap();
    float out[kx::kArkitChannelCount], head[3];
    for (const float t : {-1.0f, 0.0f, take.length * 0.5f, take.length, take.length + 1.0f, NAN})
        kx::SampleFaceCapture(take, t, out, head);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    kx::FaceCapture take;
    std::string error;
    if (kx::FaceCapture::ReadCsv(text, take, &error)) Check(take);
    try {
        if (kx::FaceCapture::ReadJson(text, take, &error)) Check(take);
    } catch (const nlohmann::json::type_error&) {
    }
    return 0;
}
