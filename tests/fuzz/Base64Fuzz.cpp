// libFuzzer target: any bytes as base64 text through the strict reading (keys, signatures) and
// the lenient one (transfers). What the strict reading accepts, the lenient one reads the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dist/Signatures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<uint8_t> strict, lenient;
    const bool strictOk = kx::Base64DecodeStrict(text, strict);
    const bool lenientOk = kx::Base64Decode(text, lenient);
    if (strictOk && (!lenientOk || strict != lenient)) __builtin_trap();
    if (lenient.size() > size) __builtin_trap();
    std::vector<uint8_t> again;
    if (!kx::Base64DecodeStrict(kx::Base64Encode(lenient), again) || again != lenient) __builtin_trap();
    kx::VerifySignature(text.substr(0, size / 2), text.substr(size / 2), text);
    return 0;
}
