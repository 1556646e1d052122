// libFuzzer target: a mesh edit's preparation from any bytes: the first bytes give the counts and
// flags of the message, the rest is the raw blob. Every result is an error text or primitives
// whose indices stay within their vertices.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "devtools/LiveEdits.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    uint16_t verts, tris;
    std::memcpy(&verts, data, 2);
    std::memcpy(&tris, data + 2, 2);
    const uint8_t flags = data[4], slots = data[5];
    nlohmann::json message = {{"op", "mesh"}, {"verts", verts}, {"tris", tris}, {"uv", (flags & 1) != 0},
                              {"uv1", (flags & 2) != 0}};
    if (slots > 0) {
        nlohmann::json list = nlohmann::json::array();
        for (int k = 0; k < (slots & 3); ++k)
            list.push_back({{"first", (slots >> 2) * k}, {"count", tris / (k + 1)}, {"slot", k}});
        message["slots"] = list;
    }
    auto blob = std::make_shared<kx::BlobBytes>(data + 6, data + size);
    kx::LiveEdits::LodList lods;
    if (flags & 4) lods.push_back({0.5f, 0.3f});
    const auto prepared = kx::LiveEdits::PrepareMesh(message, blob, lods, (flags & 8) != 0);
    for (const kx::LiveEdits::Primitive& p : prepared->primitives)
        for (uint32_t i : p.indices)
            if (i >= p.vertices.size()) std::abort();
    return 0;
}
