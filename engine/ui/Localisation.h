#pragma once
// String tables and the shown language; the characters the tables need beyond the base
// interface font and the fonts found for them. Main thread.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kx {

// A font that covers characters of the string tables the interface's own faces lack: its file's
// bytes (kept alive for the atlas that reads them), the face in a collection (always the first)
// and its glyph ranges (pairs of first and last code point, ended by 0), merged into every
// interface font.
struct CoverageFont {
    std::string path;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    int face = 0;
    std::vector<uint16_t> ranges;
};

// One candidate font file of the coverage search.
struct FontFile {
    std::string path;
    std::shared_ptr<std::vector<uint8_t>> bytes;
    std::shared_ptr<void> info;   // the stb_truetype record of the file's first font
    bool loaded = false;

    bool Load(const std::string& file);
    bool HasGlyph(char32_t c) const;
};

class Localisation {
public:
    // Limits on outside tables (mods ship them).
    static constexpr size_t kMaxTableBytes = size_t(16) << 20;
    static constexpr size_t kMaxTextBytes = size_t(64) << 10;
    static constexpr size_t kMaxKeys = 100000;
    static constexpr size_t kMaxNeeded = 65536;

    // Merges one string table (JSON); `font_folder` (may be empty) holds the game's own fonts.
    bool LoadStrings(std::string_view text, const std::string& font_folder);
    // The same from a file; false without a log line when it can't be opened.
    bool LoadFile(const std::string& path, const std::string& font_folder);
    // The key's text in the shown language, else the default's; null without one.
    const std::string* Find(std::string_view key) const;
    void SetLanguage(const std::string& code);
    // Prefers the code when it, or its part before "-", is offered; false (nothing changes) if not.
    bool ChooseLanguage(const std::string& code);
    bool HasLanguage(const std::string& code) { return ChooseLanguage(code); }
    void PickLanguage();
    void CollectCharacters(std::string_view text);
    // The fonts that cover the needed characters: the font folders' files first, then the
    // system's; the characters none has are kept in `unfound`.
    const std::vector<CoverageFont>& FindFonts();

    // The display name of a listed code, or the code itself.
    const std::string& DisplayName(const std::string& code) const;
    size_t Count() const { return strings.size(); }

    std::map<std::string, std::map<std::string, std::string>, std::less<>> strings;
    std::vector<std::pair<std::string, std::string>> languages;   // code, display name
    std::string default_language;
    std::string preferred;
    std::string shown = "en";
    std::set<char32_t> needed;
    std::set<char32_t> searched;
    std::vector<std::string> font_folders;
    bool fonts_stale = false;
    std::vector<CoverageFont> coverage;
    std::vector<char32_t> unfound;

private:
    bool Listed(const std::string& code) const;
    bool TryCandidate(const std::string& code);
    void AddNeeded(char32_t c);

    bool keys_warned_ = false;
    bool texts_warned_ = false;
    bool needed_warned_ = false;
};

// The user's language: KX_LANGUAGE, else the locale of LC_ALL, LC_MESSAGES or LANG ("de_DE.UTF-8"
// gives "de-DE"), else "en".
std::string UserLanguage();
// UTF-8 to code points: stray continuation bytes are skipped, a sequence cut by the end ends the
// text; values above U+10FFFF and surrogates come out as U+FFFD.
std::vector<char32_t> Utf8CodePoints(std::string_view text);
// The fonts of this system the coverage search tries after the game's own, in order.
std::vector<std::string> SystemFontFiles();

} // namespace kx
