#pragma once
// String tables and the chosen language.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace kx {

// A font that covers characters of the language the interface's own faces lack: its file's
// bytes (kept by the localisation), the face in a collection and its glyph ranges (pairs of
// first and last code point, ended by 0), merged into every interface font.
struct CoverageFont {
    const uint8_t* data = nullptr;
    size_t size = 0;
    int face = 0;
    const uint16_t* ranges = nullptr;
};

struct Localisation {
    // The fonts that cover the string tables' characters. Finding them comes with the string
    // tables' languages; until then the interface's faces are all there is.
    std::vector<CoverageFont> FindFonts() const { return {}; }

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
    bool fonts_stale = false;            // the language's fonts changed: the interface's are made again
};

} // namespace kx
