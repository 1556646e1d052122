#pragma once
// String tables and the chosen language.
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace kx {

struct Localisation {
    std::unordered_map<std::string, std::string> strings;  // by key
    std::vector<std::string> languages;
    std::string table_path;
    std::string chosen;                  // "language" of settings.json; empty when none was chosen
    std::string language = "en";         // the language code in use
    std::map<std::string, std::string> fallback;
    std::map<std::string, std::string> fonts;
    std::vector<std::string> missing;
    std::vector<std::string> files;
    bool right_to_left = false;
};

} // namespace kx
