#pragma once
// Reading a peer's game message: every member has its default when it is missing or of another
// type, and numbers that aren't finite never get through.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <nlohmann/json.hpp>

namespace kx::net {

// The member, or null when the message has none (or is no object).
inline const nlohmann::json& Member(const nlohmann::json& message, const char* key) {
    static const nlohmann::json kNull;
    if (!message.is_object()) return kNull;
    const auto found = message.find(key);
    return found == message.end() ? kNull : *found;
}

inline bool Has(const nlohmann::json& message, const char* key) {
    return message.is_object() && message.contains(key);
}

// A finite number; the default for anything else.
inline double NumberOf(const nlohmann::json& message, const char* key, double fallback) {
    const nlohmann::json& v = Member(message, key);
    if (!v.is_number()) return fallback;
    const double d = v.get<double>();
    return std::isfinite(d) ? d : fallback;
}

// A whole number that fits 32 bits (signed); the default otherwise.
inline int32_t IntMember(const nlohmann::json& message, const char* key, int32_t fallback) {
    const double d = NumberOf(message, key, static_cast<double>(fallback));
    if (d < std::numeric_limits<int32_t>::min() || d > std::numeric_limits<int32_t>::max()) return fallback;
    return static_cast<int32_t>(d);
}

// An object id or level sequence: a whole number in 0..2^32-1; the default otherwise.
inline uint32_t UnsignedValue(const nlohmann::json& v, uint32_t fallback) {
    if (!v.is_number()) return fallback;
    const double d = v.get<double>();
    if (!std::isfinite(d) || d < 0.0 || d > 4294967295.0 || d != std::floor(d)) return fallback;
    return static_cast<uint32_t>(d);
}

inline uint32_t UnsignedMember(const nlohmann::json& message, const char* key, uint32_t fallback) {
    return UnsignedValue(Member(message, key), fallback);
}

inline std::string TextMember(const nlohmann::json& message, const char* key) {
    const nlohmann::json& v = Member(message, key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

inline bool BoolMember(const nlohmann::json& message, const char* key) {
    const nlohmann::json& v = Member(message, key);
    return v.is_boolean() && v.get<bool>();
}

// Exactly three finite numbers.
inline bool ReadPoint(const nlohmann::json& v, glm::vec3& out) {
    if (!v.is_array() || v.size() != 3) return false;
    for (int i = 0; i < 3; ++i) {
        if (!v[i].is_number()) return false;
        const double d = v[i].get<double>();
        if (!std::isfinite(d)) return false;
        out[i] = static_cast<float>(d);
    }
    return true;
}

// At least `count` finite numbers at the start of the array, written into `out`.
inline bool ReadLeading(const nlohmann::json& v, size_t count, float* out) {
    if (!v.is_array() || v.size() < count) return false;
    for (size_t i = 0; i < count; ++i) {
        if (!v[i].is_number()) return false;
        const double d = v[i].get<double>();
        if (!std::isfinite(d)) return false;
        out[i] = static_cast<float>(d);
    }
    return true;
}

// x, y, z, w; the identity when the array holds fewer than four finite numbers.
inline glm::quat QuatOr(const nlohmann::json& v, const glm::quat& fallback) {
    float q[4];
    if (!ReadLeading(v, 4, q)) return fallback;
    return glm::quat(q[3], q[0], q[1], q[2]);
}

inline glm::vec3 LeadingVec3(const nlohmann::json& v) {
    float p[3];
    return ReadLeading(v, 3, p) ? glm::vec3(p[0], p[1], p[2]) : glm::vec3(0.0f);
}

inline nlohmann::json PointJson(const glm::vec3& p) { return nlohmann::json::array({p.x, p.y, p.z}); }
inline nlohmann::json QuatJson(const glm::quat& q) { return nlohmann::json::array({q.x, q.y, q.z, q.w}); }

} // namespace kx::net
