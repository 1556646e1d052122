// libFuzzer target: any bytes as an update feed, read and judged against the key of the seed's
// game maker. A feed must be read or refused, and an offer believed or refused with one of the
// known texts, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dist/Update.h"

namespace {
// The public key the seed feed (seeds/update_feed/signed.json) is signed with.
constexpr char kMakerKey[] = "dMnqs20h5ph2zSN3c9mg52srGAjUofXoN2nbyYYfCwo=";
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    kx::update::Info offer;
    if (!kx::update::ParseFeed(body, offer)) return 0;
    std::string error;
    const bool believed = kx::update::VerifyOffer("bargame", offer, kMakerKey, &error);
    if (believed != error.empty()) __builtin_trap();
    kx::update::JoinUrl("https://127.0.0.1/games", offer.url);
    return 0;
}
