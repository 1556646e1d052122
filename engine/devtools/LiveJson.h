#pragma once
// Reading the keys of a live-link message. A key that is missing gives the fallback; a key that
// holds another JSON type than the one read throws WrongKeyType, which the handlers turn into a
// failed answer or a dropped line (nothing of it leaves the live link).
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace kx::livejson {

struct WrongKeyType {
    std::string key;
};

// A number that doesn't make a finite float: thrown by the Finite readers, so that an edit
// carrying one is dropped whole and nothing of it reaches the scene or the physics.
struct NotFinite {
    std::string key;
};

// The error text a wrong type is answered with.
inline std::string WrongTypeText(const WrongKeyType& wrong) { return "a key has the wrong type: " + wrong.key; }

// The member when the message is an object holding it; null otherwise.
inline const nlohmann::json* Find(const nlohmann::json& message, const char* key) {
    if (!message.is_object()) return nullptr;
    const auto it = message.find(key);
    return it == message.end() ? nullptr : &*it;
}

// The longest text an answer copies back from the message it answers.
constexpr std::size_t kMaxEchoedText = 256;

// The member when it may be copied into an answer: a number, or a text of at most
// kMaxEchoedText bytes. Anything else (an array, an object nested deep, a long text) is not
// copied, so an answer costs what its own keys cost.
inline const nlohmann::json* Echoable(const nlohmann::json& message, const char* key) {
    const nlohmann::json* v = Find(message, key);
    if (!v) return nullptr;
    if (v->is_number() || (v->is_string() && v->get_ref<const std::string&>().size() <= kMaxEchoedText)) return v;
    return nullptr;
}

inline std::string String(const nlohmann::json& message, const char* key, const std::string& fallback = {}) {
    const nlohmann::json* v = Find(message, key);
    if (!v) return fallback;
    if (!v->is_string()) throw WrongKeyType{key};
    return v->get<std::string>();
}

inline uint64_t Unsigned(const nlohmann::json& message, const char* key, uint64_t fallback = 0) {
    const nlohmann::json* v = Find(message, key);
    if (!v) return fallback;
    // A count written by a program may be a signed number; only its value matters.
    if (!v->is_number_integer() || (!v->is_number_unsigned() && v->get<int64_t>() < 0)) throw WrongKeyType{key};
    return v->get<uint64_t>();
}

inline int64_t Integer(const nlohmann::json& message, const char* key, int64_t fallback = 0) {
    const nlohmann::json* v = Find(message, key);
    if (!v) return fallback;
    if (!v->is_number_integer()) throw WrongKeyType{key};
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) throw WrongKeyType{key};
    return v->get<int64_t>();
}

inline double Number(const nlohmann::json& message, const char* key, double fallback = 0.0) {
    const nlohmann::json* v = Find(message, key);
    if (!v) return fallback;
    if (!v->is_number()) throw WrongKeyType{key};
    return v->get<double>();
}

inline bool Bool(const nlohmann::json& message, const char* key, bool fallback = false) {
    const nlohmann::json* v = Find(message, key);
    if (!v) return fallback;
    if (!v->is_boolean()) throw WrongKeyType{key};
    return v->get<bool>();
}

// Element i of an array as a float; a non-number throws under the array's key.
inline float Element(const nlohmann::json& array, std::size_t i, const char* key) {
    const nlohmann::json& v = array[i];
    if (!v.is_number()) throw WrongKeyType{key};
    return v.get<float>();
}

// The value as a float when it is one, finite; false for NaN, infinity and what a float can't hold.
inline bool FiniteFloatOf(double value, float& out) {
    if (!std::isfinite(value) || std::fabs(value) > static_cast<double>(FLT_MAX)) return false;
    out = static_cast<float>(value);
    return true;
}

// A member read as a finite float; throws NotFinite for a number that isn't one.
inline float FiniteNumber(const nlohmann::json& message, const char* key, float fallback) {
    const nlohmann::json* v = Find(message, key);
    if (!v) return fallback;
    if (!v->is_number()) throw WrongKeyType{key};
    float out = 0.0f;
    if (!FiniteFloatOf(v->get<double>(), out)) throw NotFinite{key};
    return out;
}

// Element i of an array as a finite float; throws NotFinite under the array's key otherwise.
inline float FiniteElement(const nlohmann::json& array, std::size_t i, const char* key) {
    const nlohmann::json& v = array[i];
    if (!v.is_number()) throw WrongKeyType{key};
    float out = 0.0f;
    if (!FiniteFloatOf(v.get<double>(), out)) throw NotFinite{key};
    return out;
}

// Throws NotFinite under `key` unless every value is finite (a result the finite inputs made).
template <typename... Values> void RequireFinite(const char* key, Values... values) {
    if (!(std::isfinite(values) && ...)) throw NotFinite{key};
}

// A line to send: compact, keys in byte order (the object type is an ordered map), text that
// isn't UTF-8 replaced rather than thrown on.
inline std::string Dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace kx::livejson
