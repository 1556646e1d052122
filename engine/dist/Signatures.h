#pragma once
// Base64 texts and Ed25519 signatures: what signed content packs, update offers and mods sent to
// joining players are carried in. Everything decoded here is outside input.
#include <cstdint>
#include <string>
#include <vector>

namespace kx {

// Standard base64 (RFC 4648, "+" and "/") with "=" padding, on one line.
std::string Base64Encode(const std::vector<uint8_t>& bytes);
std::string Base64Encode(const std::string& bytes);
// The lenient reading of a transfer: a "=" ends it, white space is skipped, and any other
// character gives false with the bytes decoded so far in `out`.
bool Base64Decode(const std::string& text, std::vector<uint8_t>& out);
// The strict reading of keys and signatures: only the alphabet and at most two "=" at the end;
// white space, any other character and a value after a "=" fail.
bool Base64DecodeStrict(const std::string& text, std::vector<uint8_t>& out);
// Whether `signature` (base64 of 64 bytes) is the Ed25519 signature of `message` by the public
// `key` (base64 of 32 bytes). Any failure is false, with no message.
bool VerifySignature(const std::string& key, const std::string& signature, const std::string& message);

} // namespace kx
