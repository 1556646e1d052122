#pragma once
// The warnings for a settings.json value the engine can't take as it stands: one line each,
// naming the key as the file spells it ("graphics.render_scale", "input.invert_y") and the value
// that is kept or used in its place. Every block of the file (read by its own system) tells its
// values so.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kx {

// A value as a warning shows it: its JSON text, a long one cut short.
std::string SettingShown(const nlohmann::json& value);

// A number as a warning shows it ("%g").
std::string SettingNumber(double value);

// "settings.json: "KEY" should be WANTED, not VALUE: KEPT is kept".
void WarnSettingType(std::string_view key, const nlohmann::json& value, const char* wanted, const std::string& kept);

// "settings.json: "KEY" is VALUE, outside LO to HI: USED is used" (with HI infinite, "is VALUE,
// below LO").
void WarnSettingRange(std::string_view key, const nlohmann::json& value, double lo, double hi, double used);

// "settings.json: "KEY" is VALUE, not one of ALLOWED: USED is used" (ALLOWED as the caller
// lists them, USED a JSON text).
void WarnSettingChoice(std::string_view key, const nlohmann::json& value, const char* allowed,
                       const std::string& used);

} // namespace kx
