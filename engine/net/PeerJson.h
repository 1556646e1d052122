#pragma once
// Reading JSON that another process sent: the network's peers and the live link's tool share one
// rule, so a text that nests past the limit is refused the same way wherever it comes from.
#include <cstddef>

#include <nlohmann/json.hpp>

namespace kx::net {

// The deepest nesting of arrays and objects a peer's text may have.
constexpr int kJsonDepthLimit = 64;

// Whether the text opens an array or object inside `limit` others, its strings left out: the
// depth the parser would reach on a well-formed text, read before parsing so that the parser
// runs without a callback and never recurses past the limit.
bool NestsDeeperThan(const char* bytes, std::size_t length, int limit = kJsonDepthLimit);

// A JSON text parsed without exceptions; discarded when it doesn't parse or nests deeper than
// kJsonDepthLimit.
nlohmann::json ParsePeerJson(const char* bytes, std::size_t length);

} // namespace kx::net
