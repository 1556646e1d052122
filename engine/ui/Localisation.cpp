/*
 * Holds the program's texts in several languages, picks which language to show, and finds fonts
 * for characters the base font lacks. LoadStrings merges a JSON table into what is already loaded,
 * gathers the characters its texts need and then picks the language again. Find answers from the
 * shown language and falls back to the default one. When new characters have made fonts_stale
 * true, FindFonts goes through the tables' own folders and then the system's fonts, and records
 * which font covers which ranges.
 */
#include "ui/Localisation.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>
#include <stb_truetype.h>

#include "base/Files.h"
#include "base/Log.h"
#include "ui/ArabicShaping.h"
#include "ui/Bidi.h"

namespace kx {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int kTableDepth = 16;

// What the base interface font draws (below U+0180 all of it).
bool BaseFontHas(char32_t c) {
    // After the Latin part come Greek and Cyrillic, general punctuation and the euro sign.
    // Characters outside these ranges have to come from another font.
    return c < 0x0180 || (c >= 0x0370 && c <= 0x052F) || (c >= 0x2010 && c <= 0x205E) || c == 0x20AC;
}

// The base code of a language ("pt" of "pt-BR").
std::string BaseCode(const std::string& code) { return code.substr(0, code.find('-')); }

// A directory's direct font files, in byte order of their paths.
std::vector<std::string> FontFilesIn(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    // With the error code a missing or unreadable folder gives an empty list instead of an
    // exception.
    fs::directory_iterator it(fs::u8path(folder), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (!it->is_regular_file(kind)) continue;
        std::string ext = PathToUtf8(it->path().extension());
        // Lower-cased so that a file ending in .TTF is taken too.
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (ext == ".ttf" || ext == ".otf" || ext == ".ttc") files.push_back(PathToUtf8(it->path()));
    }
    // The file system's order can differ between machines; sorting makes the same folder offer its
    // fonts in the same order.
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

// ---- UTF-8 and the user's language

std::vector<char32_t> Utf8CodePoints(std::string_view text) {
    std::vector<char32_t> out;
    // A code point takes at least one byte, so this is enough room without growing.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        char32_t value = 0;
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        // The lead byte gives the count of bytes to follow and its own low bits. E2 82 AC: two
        // follow and the value starts at 2, then becomes 0x82, then 0x20AC, the euro sign.
        if ((b & 0xE0) == 0xC0) extra = 1, value = b & 0x1F;
        else if ((b & 0xF0) == 0xE0) extra = 2, value = b & 0x0F;
        else if ((b & 0xF8) == 0xF0) extra = 3, value = b & 0x07;
        else {
            ++i;   // a stray continuation byte, or 0xF8 and above
            continue;
        }
        // The last byte needed is at i + extra. A three-byte lead at 0 in a text of 2 bytes would
        // need index 2, so decoding stops and the partial character is dropped.
        if (i + extra >= text.size()) break;   // cut off by the end
        for (size_t k = 1; k <= extra; ++k) value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        // Surrogates and values past Unicode's end become U+FFFD, the replacement character.
        if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = 0xFFFD;
        out.push_back(value);
        i += extra + 1;
    }
    return out;
}

std::string UserLanguage() {
    // Returned as it is, even when empty. TryCandidate refuses an empty code, and the choice moves
    // on to the table's default.
    if (const char* forced = std::getenv("KX_LANGUAGE")) return forced;
    // The locale of the POSIX environment stands in for the system's user locale.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        std::string locale = value;
        // These two name no language, so the next variable is asked.
        if (locale == "C" || locale == "POSIX") continue;
        // Drops the encoding and changes the separator to the tables' form: de_DE.UTF-8 becomes
        // de-DE.
        locale = locale.substr(0, locale.find('.'));
        std::replace(locale.begin(), locale.end(), '_', '-');
        return locale;
    }
    return "en";
}

// ---- string tables

bool Localisation::LoadStrings(std::string_view text, const std::string& font_folder) {
    // Deeper values than a string table has are dropped while parsing, so a hostile file can't
    // build a deep tree.
    const json::parser_callback_t shallow = [](int depth, json::parse_event_t, json&) { return depth <= kTableDepth; };
    // The first false turns exceptions off: broken JSON gives a discarded value, which the object
    // check below refuses. The second leaves comments as errors.
    const json doc = json::parse(text.begin(), text.end(), shallow, false, false);
    if (!doc.is_object() || !doc.contains("strings")) {
        Log(LogLevel::Warn, "Localisation: not a string table");
        return false;
    }
    // A later table's default replaces an earlier one's; a table without one leaves it alone.
    if (const auto it = doc.find("default"); it != doc.end() && it->is_string()) default_language = it->get<std::string>();
    if (const auto it = doc.find("languages"); it != doc.end() && it->is_object()) {
        for (const auto& member : it->items()) {   // members in byte order of their names
            const std::string& code = member.key();
            const json& value = member.value();
            const std::string name = value.is_string() ? value.get<std::string>() : code;
            const auto listed = std::find_if(languages.begin(), languages.end(), [&](const auto& l) { return l.first == code; });
            // A language listed before keeps its place in the list and only takes the new name.
            if (listed != languages.end()) listed->second = name;
            else languages.emplace_back(code, name);
            // Language names are shown as text too, so their characters need glyphs like any
            // other.
            CollectCharacters(name);
        }
    }
    if (const auto it = doc.find("strings"); it != doc.end() && it->is_object()) {
        for (const auto& [key, texts] : it->items()) {
            if (!texts.is_object()) continue;
            auto entry = strings.find(key);
            if (entry == strings.end()) {
                // The limit stops new keys only; texts for keys already held are still merged. The
                // warning is given once per object, not once per key.
                if (strings.size() >= kMaxKeys) {
                    if (!keys_warned_) Log(LogLevel::Warn, "Localisation: over %zu keys; the rest are left out", kMaxKeys);
                    keys_warned_ = true;
                    continue;
                }
                entry = strings.emplace(key, std::map<std::string, std::string>{}).first;
            }
            for (const auto& [code, value] : texts.items()) {
                if (!value.is_string()) continue;
                const std::string& s = value.get_ref<const std::string&>();
                if (s.size() > kMaxTextBytes) {
                    if (!texts_warned_)
                        Log(LogLevel::Warn, "Localisation: a text of %s is over %zu bytes; such texts are left out", key.c_str(),
                            kMaxTextBytes);
                    texts_warned_ = true;
                    continue;
                }
                // A later table's text replaces an earlier one's for the same key and language.
                entry->second[code] = s;
                CollectCharacters(s);
                // A language that has texts but no entry under "languages" can still be chosen,
                // with its code as its name.
                if (!Listed(code)) languages.emplace_back(code, code);
            }
        }
    }
    if (default_language.empty() && !languages.empty()) default_language = languages.front().first;
    if (!font_folder.empty() && std::find(font_folders.begin(), font_folders.end(), font_folder) == font_folders.end())
        font_folders.push_back(font_folder);
    // Compared with the set FindFonts last looked for, so a table that brings no new characters
    // causes no new search.
    fonts_stale = needed != searched;
    // Done after the merge because this table may have brought the language that was preferred all
    // along.
    PickLanguage();
    Log(LogLevel::Info, "Localisation: %zu strings in %zu languages; showing %s", strings.size(), languages.size(),
        shown.c_str());
    return true;
}

bool Localisation::LoadFile(const std::string& path, const std::string& font_folder) {
    std::ifstream in(fs::u8path(path), std::ios::binary);
    if (!in) return false;
    std::error_code ec;
    const auto size = fs::file_size(fs::u8path(path), ec);
    // Refuses a big file before reading it. If the size can't be had, the check inside the loop
    // still holds the limit.
    if (!ec && size > kMaxTableBytes) {
        Log(LogLevel::Warn, "Localisation: %s is over 16 MB; it isn't read", path.c_str());
        return false;
    }
    std::string text;
    char chunk[65536];
    // The last, short chunk makes read fail while gcount is above 0. A file of 70000 bytes comes
    // as 65536, then 4464, then 0, which ends the loop.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<size_t>(in.gcount()));
        if (text.size() > kMaxTableBytes) {   // grew while being read
            Log(LogLevel::Warn, "Localisation: %s is over 16 MB; it isn't read", path.c_str());
            return false;
        }
    }
    return LoadStrings(text, font_folder);
}

// Null when neither the shown nor the default language has the key. The result points into the
// table, where a later LoadStrings may assign new text to the same string.
const std::string* Localisation::Find(std::string_view key) const {
    const auto entry = strings.find(key);
    if (entry == strings.end()) return nullptr;
    if (const auto it = entry->second.find(shown); it != entry->second.end()) return &it->second;
    if (const auto it = entry->second.find(default_language); it != entry->second.end()) return &it->second;
    return nullptr;
}

bool Localisation::Listed(const std::string& code) const {
    return std::any_of(languages.begin(), languages.end(), [&](const auto& l) { return l.first == code; });
}

// Takes a code no table lists yet; it is kept as the preference and tried again after later loads.
// ChooseLanguage refuses such a code and leaves the preference as it was.
void Localisation::SetLanguage(const std::string& code) {
    preferred = code;
    PickLanguage();
}

bool Localisation::ChooseLanguage(const std::string& code) {
    if (!Listed(code) && !Listed(BaseCode(code))) return false;
    preferred = code;
    PickLanguage();
    return true;
}

// Sets shown when it succeeds. With just "pt" listed, "pt-BR" shows "pt"; with just "pt-PT"
// listed, "pt-BR" fails, since regions don't stand in for one another.
bool Localisation::TryCandidate(const std::string& code) {
    if (code.empty()) return false;
    if (Listed(code)) {
        shown = code;
        return true;
    }
    const std::string base = BaseCode(code);
    if (Listed(base)) {
        shown = base;
        return true;
    }
    return false;
}

void Localisation::PickLanguage() {
    // The first candidate that is listed wins: the chosen language, then the user's, then the
    // tables' default.
    if (TryCandidate(preferred) || TryCandidate(UserLanguage()) || TryCandidate(default_language)) return;
    // Reached when none is listed, for instance before a table is loaded; shown still gets a
    // non-empty code.
    shown = !preferred.empty() ? preferred : !default_language.empty() ? default_language : "en";
}

const std::string& Localisation::DisplayName(const std::string& code) const {
    for (const auto& [c, name] : languages)
        if (c == code) return name;
    // Gives back the caller's own string, so the argument must outlive the returned reference.
    return code;
}

void Localisation::AddNeeded(char32_t c) {
    // Asked before the limit, so a character already held doesn't set off the warning when the set
    // is full.
    if (needed.count(c)) return;
    if (needed.size() >= kMaxNeeded) {
        if (!needed_warned_) Log(LogLevel::Warn, "Localisation: the tables need over %zu characters; the rest aren't looked for", kMaxNeeded);
        needed_warned_ = true;
        return;
    }
    needed.insert(c);
}

void Localisation::CollectCharacters(std::string_view text) {
    const std::vector<char32_t> points = Utf8CodePoints(text);
    // Characters past U+FFFF are left out because FindFonts writes its ranges as 16-bit numbers.
    for (const char32_t c : points)
        if (c <= 0xFFFF && !BaseFontHas(c)) AddNeeded(c);
    if (!HasRightToLeft(text)) return;
    // Arabic letters are drawn in shapes with code points of their own that don't occur in the
    // text, so those are asked for as well.
    for (const char32_t c : points)
        for (const char32_t form : AllArabicForms(c))
            if (!BaseFontHas(form)) AddNeeded(form);
}

// ---- font coverage

bool FontFile::Load(const std::string& file) {
    path = file;
    loaded = false;
    std::ifstream in(fs::u8path(file), std::ios::binary);
    if (!in) return false;
    auto data = std::make_shared<std::vector<uint8_t>>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Kept in the object because the font record points into these bytes and reads them at each
    // glyph lookup.
    bytes = data;
    if (data->empty()) return false;
    // Index 0 is the first face of a collection file and the whole font in a plain one. A negative
    // offset means the data isn't a font.
    const int offset = stbtt_GetFontOffsetForIndex(data->data(), 0);
    if (offset < 0) return false;
    auto record = std::make_shared<stbtt_fontinfo>();
    loaded = stbtt_InitFont(record.get(), data->data(), offset) != 0;
    info = record;
    return loaded;
}

bool FontFile::HasGlyph(char32_t c) const {
    // Glyph 0 is the font's missing-glyph box, so it counts as not having the character. Testing
    // loaded first keeps a record that failed to start from being read.
    return loaded && stbtt_FindGlyphIndex(static_cast<const stbtt_fontinfo*>(info.get()), static_cast<int>(c)) != 0;
}

const std::vector<CoverageFont>& Localisation::FindFonts() {
    coverage.clear();
    unfound.clear();
    // Noted before the search, whatever it finds, so characters no font has aren't looked for
    // again until the needed set changes.
    searched = needed;
    fonts_stale = false;
    if (needed.empty()) return coverage;
    std::vector<std::string> candidates;
    for (const std::string& folder : font_folders) {
        // The tables' folders come before the system's fonts, and so win for characters that both
        // have.
        const std::vector<std::string> files = FontFilesIn(folder);
        candidates.insert(candidates.end(), files.begin(), files.end());
    }
    const std::vector<std::string> system = SystemFontFiles();
    candidates.insert(candidates.end(), system.begin(), system.end());
    std::vector<char32_t> remaining(needed.begin(), needed.end());
    for (const std::string& path : candidates) {
        if (remaining.empty()) break;
        FontFile font;
        if (!font.Load(path)) continue;
        std::vector<char32_t> covered, missing;
        // Splits what is left: this font takes what it has, and just the rest goes on to the next,
        // so no character is claimed by two fonts.
        for (const char32_t c : remaining) (font.HasGlyph(c) ? covered : missing).push_back(c);
        if (covered.empty()) continue;
        CoverageFont kept;
        kept.path = path;
        kept.bytes = font.bytes;
        // Joins neighbours into first and last pairs: 5D0, 5D1, 5D2, 5E0 become 5D0-5D2 and
        // 5E0-5E0. A character on its own is both ends of its range.
        for (size_t i = 0; i < covered.size();) {
            size_t j = i;
            while (j + 1 < covered.size() && covered[j + 1] == covered[j] + 1) ++j;
            kept.ranges.push_back(static_cast<uint16_t>(covered[i]));
            kept.ranges.push_back(static_cast<uint16_t>(covered[j]));
            i = j + 1;
        }
        // The closing zero ends the list, the form in which Dear ImGui takes glyph ranges.
        kept.ranges.push_back(0);
        Log(LogLevel::Info, "Localisation: %zu characters from %s", covered.size(), path.c_str());
        coverage.push_back(std::move(kept));
        remaining = std::move(missing);
    }
    unfound = remaining;
    if (!unfound.empty())
        Log(LogLevel::Warn, "Localisation: no font here has %zu of the characters (U+%04X first)", unfound.size(),
            static_cast<unsigned>(unfound.front()));
    return coverage;
}

std::vector<std::string> SystemFontFiles() {
    // Debian's fonts in the order of the scripts they are kept for: CJK, Arabic, Hebrew,
    // Devanagari, Thai, symbols, then broad sans faces (fonts-noto-cjk, fonts-noto-core,
    // fonts-dejavu-core). A missing file simply fails to load.
    static const char* const kFiles[12] = {
        "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
        "/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc",
        "/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf",
        "/usr/share/fonts/truetype/noto/NotoNaskhArabic-Regular.ttf",
        "/usr/share/fonts/truetype/noto/NotoSansHebrew-Regular.ttf",
        "/usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf",
        "/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf",
        "/usr/share/fonts/truetype/noto/NotoSansSymbols-Regular.ttf",
        "/usr/share/fonts/truetype/noto/NotoSansSymbols2-Regular.ttf",
        "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
    };
    // The order decides: FindFonts gives a character to the first file that has it, so moving a
    // broad face up would take characters from the script fonts after it.
    return std::vector<std::string>(std::begin(kFiles), std::end(kFiles));
}

} // namespace kx
