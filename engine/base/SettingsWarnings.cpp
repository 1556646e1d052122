/*
 * Turns a refused value, its limits and its replacement into short texts and logs them as one
 * warning line. Nothing here changes a setting: the caller chooses the replacement and passes it
 * in.
 */
#include "base/SettingsWarnings.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/Log.h"

namespace kx {

std::string SettingShown(const nlohmann::json& value) {
    // By default dump throws on a string that isn't valid UTF-8; the replace handler puts a
    // substitute character there instead.
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // 40 bytes stay whole; 41 become 37 and three dots, which is 40 again.
    if (text.size() > 40) text = text.substr(0, 37) + "...";
    return text;
}

std::string SettingNumber(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

void WarnSettingType(std::string_view key, const nlohmann::json& value, const char* wanted, const std::string& kept) {
    // The length is passed along because a string_view need not end in a zero byte.
    Log(LogLevel::Warn, "settings.json: \"%.*s\" should be %s, not %s: %s is kept", int(key.size()), key.data(), wanted,
        SettingShown(value).c_str(), kept.c_str());
}

void WarnSettingRange(std::string_view key, const nlohmann::json& value, double lo, double hi, double used) {
    // Without a finite upper limit only the lower one can have been missed.
    if (std::isinf(hi)) {
        Log(LogLevel::Warn, "settings.json: \"%.*s\" is %s, below %s: %s is used", int(key.size()), key.data(),
            SettingShown(value).c_str(), SettingNumber(lo).c_str(), SettingNumber(used).c_str());
        return;
    }
    Log(LogLevel::Warn, "settings.json: \"%.*s\" is %s, outside %s to %s: %s is used", int(key.size()), key.data(),
        SettingShown(value).c_str(), SettingNumber(lo).c_str(), SettingNumber(hi).c_str(),
        SettingNumber(used).c_str());
}

void WarnSettingChoice(std::string_view key, const nlohmann::json& value, const char* allowed,
                       const std::string& used) {
    Log(LogLevel::Warn, "settings.json: \"%.*s\" is %s, not one of %s: %s is used", int(key.size()), key.data(),
        SettingShown(value).c_str(), allowed, used.c_str());
}

} // namespace kx
