/*
 * Turns the JSON text of an object's extras into typed values, with a caller's fallback wherever a
 * key is absent or unusable. Text is parsed once by ReadExtras, and its result, null included,
 * goes to the typed readers. Those look keys up through one helper that answers null for a
 * non-object, so no reader checks the container itself. Nothing is kept between calls. The base64
 * decoder stands apart and works on plain text.
 */
#include "scene/Extras.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace kx {
namespace {

using json = nlohmann::json;

// The pointer leads into `extras` and holds only while that object lives unchanged.
const json* Find(const json& extras, const char* key) {
    if (!extras.is_object()) return nullptr;
    auto it = extras.find(key);
    return it == extras.end() ? nullptr : &*it;
}

// All or nothing: one unusable element among the first N gives the whole fallback, never a mix.
// Elements past N are ignored, so [1, 2, 3, 4] read as three gives (1, 2, 3).
template <int N, class Vec>
Vec ReadVecN(const json& extras, const char* key, const Vec& fallback) {
    const json* v = Find(extras, key);
    if (!v || !v->is_array() || v->size() < static_cast<size_t>(N)) return fallback;
    Vec out;
    for (int i = 0; i < N; ++i)
        if (!NumberOrBool((*v)[static_cast<size_t>(i)], out[i])) return fallback;
    return out;
}

} // namespace

bool NumberOrBool(const json& v, float& out) {
    if (v.is_boolean()) {
        out = v.get<bool>() ? 1.0f : 0.0f;
        return true;
    }
    if (v.is_number()) {
        out = static_cast<float>(v.get<double>());
        return true;
    }
    return false;
}

json ReadExtras(std::string_view text) {
    if (text.empty()) return nullptr;
    // With exceptions off, malformed text yields a discarded value, which fails the object test
    // below.
    json parsed = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return nullptr;
    return parsed;
}

int32_t ReadInt(const json& extras, const char* key, int32_t fallback) {
    const json* v = Find(extras, key);
    if (!v) return fallback;
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    // Integers wrap to their low 32 bits, unlike floats: 4294967295 gives -1, but 4294967295.0
    // gives 2147483647. The unsigned test comes first because is_number_integer is true for
    // unsigned values as well.
    if (v->is_number_unsigned())
        return static_cast<int32_t>(static_cast<uint32_t>(v->get<uint64_t>()));
    if (v->is_number_integer())
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v->get<int64_t>())));
    if (v->is_number_float()) {
        double d = v->get<double>();
        // Truncation toward zero; values beyond int32 saturate rather than overflow.
        if (!(d == d)) return 0;
        // NaN had to leave earlier: it fails both comparisons and would reach the cast, which is
        // undefined for it.
        if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
        if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
        return static_cast<int32_t>(d);
    }
    return fallback;
}

float ReadFloat(const json& extras, const char* key, float fallback) {
    const json* v = Find(extras, key);
    float out = fallback;
    if (v && NumberOrBool(*v, out)) return out;
    return fallback;
}

std::string ReadString(const json& extras, const char* key, std::string_view fallback) {
    const json* v = Find(extras, key);
    if (!v || !v->is_string()) return std::string(fallback);
    return v->get<std::string>();
}

bool ReadBool(const json& extras, const char* key, bool fallback) {
    const json* v = Find(extras, key);
    if (!v) return fallback;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number_float()) return v->get<double>() != 0.0;  // NaN counts as true
    // Tested at full width: 4294967296 is true here, though ReadInt wraps it to 0.
    if (v->is_number_unsigned()) return v->get<uint64_t>() != 0;
    if (v->is_number_integer()) return v->get<int64_t>() != 0;
    return fallback;
}

glm::vec3 ReadVec3(const json& extras, const char* key, const glm::vec3& fallback) {
    return ReadVecN<3>(extras, key, fallback);
}

glm::vec4 ReadVec4(const json& extras, const char* key, const glm::vec4& fallback) {
    return ReadVecN<4>(extras, key, fallback);
}

// Skipped elements leave no gap, so positions can shift: [1, true, 2] gives {1, 2}.
std::vector<float> ReadFloats(const json& extras, const char* key) {
    std::vector<float> out;
    const json* v = Find(extras, key);
    if (!v || !v->is_array()) return out;
    for (const json& e : *v)
        if (e.is_number()) out.push_back(static_cast<float>(e.get<double>()));
    return out;
}

bool HasKey(const json& extras, const char* key) { return Find(extras, key) != nullptr; }

bool DecodeBase64(std::string_view text, std::vector<uint8_t>& out) {
    out.clear();
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        else if (c >= '0' && c <= '9') value = c - '0' + 52;
        else if (c == '+') value = 62;
        else if (c == '/') value = 63;
        else if (c == '=') return !out.empty();
        else return false;
        // `count` is the number of bits not yet written out; older ones drop off the top
        // harmlessly. "TWE=" gathers 18 bits, writes two bytes and discards the last two bits at
        // the "=".
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<uint8_t>((bits >> count) & 0xFF));
        }
    }
    return !out.empty();
}

} // namespace kx
