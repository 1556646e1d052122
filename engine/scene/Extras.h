#pragma once
// Readers of the engine's custom properties ("kx_" keys) in the extras of glTF scenes, nodes,
// materials and lights. They are forgiving: an absent key, or a value of the wrong JSON type,
// gives the default; none of them logs or fails.
//  - numbers accept booleans (1 or 0), flags accept numbers (non-zero is true) but never text;
//  - vectors are taken as written (no axis conversion; callers convert Blender's Z-up values
//    with ZUpToYUp (base/Axes.h) where a key asks for it);
//  - every reader treats a null value, or one that is not an object, as an object without keys.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <nlohmann/json_fwd.hpp>

namespace kx {

// Parses the JSON text of an extras object. Empty text, malformed text, or text that is not a
// JSON object gives null. Never throws.
nlohmann::json ReadExtras(std::string_view text);

int32_t ReadInt(const nlohmann::json& extras, const char* key, int32_t fallback);
float ReadFloat(const nlohmann::json& extras, const char* key, float fallback);
std::string ReadString(const nlohmann::json& extras, const char* key, std::string_view fallback);
bool ReadBool(const nlohmann::json& extras, const char* key, bool fallback);
glm::vec3 ReadVec3(const nlohmann::json& extras, const char* key, const glm::vec3& fallback);
glm::vec4 ReadVec4(const nlohmann::json& extras, const char* key, const glm::vec4& fallback);
// One float for every element that is an integer or floating number; booleans and all other
// elements are skipped. Empty when the key is absent or not an array.
std::vector<float> ReadFloats(const nlohmann::json& extras, const char* key);
// A number, or a boolean as 1 or 0, as a float in `out`; false (and `out` untouched) for any
// other value.
bool NumberOrBool(const nlohmann::json& value, float& out);
// Whether the key is present, whatever its value (null included).
bool HasKey(const nlohmann::json& extras, const char* key);

// Standard base64 (A-Z a-z 0-9 + /). "=" ends the decoding; any other character outside the
// alphabet gives false. True when at least one byte was produced.
bool DecodeBase64(std::string_view text, std::vector<uint8_t>& out);

} // namespace kx
