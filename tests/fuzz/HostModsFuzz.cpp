// libFuzzer target: any bytes as a host's mod manifest, compared with a fixed set of local mods.
// Every sentence is one of the comparison's wordings, and no more come than entries can give.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "dist/Mods.h"

namespace {

kx::ModRecord Local(const char* id, bool active) {
    kx::ModRecord r;
    r.id = id;
    r.version = "1.0";
    r.hash = std::string(64, 'a');
    r.active = r.enabled = active;
    return r;
}

bool IsSentence(const std::string& s) {
    return s.rfind("needs ", 0) == 0 || s.rfind("has the mod \"", 0) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kx::Mods* local = [] {
        auto* mods = new kx::Mods;
        mods->records = {Local("a", true), Local("b", false), Local("a", true), Local("c", true)};
        return mods;
    }();
    const nlohmann::json host = nlohmann::json::parse(data, data + size, nullptr, false);
    const auto sentences = kx::CompareHostMods(*local, host);
    const size_t entries = host.is_array() ? std::min(host.size(), kx::kMaxHostModEntries) : 0;
    if (sentences.size() > entries + 3) __builtin_trap();
    for (const std::string& s : sentences)
        if (!IsSentence(s)) __builtin_trap();
    return 0;
}
