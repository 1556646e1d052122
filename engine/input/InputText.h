#pragma once
// Small helpers shared by the input sources: ASCII case folding, failure messages and JSON
// numbers that become integers. Not part of the input system's face.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace kx::input_detail {

inline std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Stores a failure's message when the caller wants it; returns false.
inline bool Fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

// An optional member that must be a number (float), true or false (bool) or a text (string):
// absent, `out` keeps its value; of another JSON type, false with a message naming the member,
// after "<owner>: " when an owner is given.
template <typename T>
bool ReadMember(const nlohmann::json& object, const char* key, T& out, std::string* error,
                const std::string& owner = {}) {
    const auto it = object.find(key);
    if (it == object.end()) return true;
    constexpr bool isFlag = std::is_same_v<T, bool>;
    constexpr bool isText = std::is_same_v<T, std::string>;
    const bool fits = isFlag ? it->is_boolean() : isText ? it->is_string() : it->is_number();
    if (!fits) {
        const char* wanted = isFlag ? "true or false" : isText ? "a text" : "a number";
        return Fail(error, (owner.empty() ? "" : owner + ": ") + "\"" + key + "\" wants " + wanted);
    }
    out = it->get<T>();
    return true;
}

// A number as an int32: clamped to the integer's range first, then truncated.
inline int32_t ClampToInt32(double v) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}

} // namespace kx::input_detail
