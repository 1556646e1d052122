// The key table against the loader's own sources: every kx_ key a reader names is in the table,
// every row is a key some reader names, and where a reader gives a key's type and a literal
// default, the table says the same. A key added to a reader alone fails here (and so does the
// game makers' reference, which is written from the table).
#include "scene/LevelKeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using kx::KeyPlace;
using kx::KeyType;
using kx::LevelKey;

namespace {

struct Source {
    std::string file;
    KeyPlace place;
    std::string text;
};

// The loader's readers: the scene settings read the glTF scene, the material reader materials,
// the others nodes (and a lamp's own data, which the node's lamp step reads with the node's).
KeyPlace PlaceOf(const std::string& file) {
    if (file == "LevelSettings.cpp" || file == "GameplaySettings.cpp" || file == "GltfAnimations.cpp")
        return KeyPlace::Scene;
    if (file == "GltfMaterials.cpp") return KeyPlace::Material;
    return KeyPlace::Node;
}

std::vector<Source> LoaderSources() {
    std::vector<Source> sources;
    for (const auto& entry : fs::directory_iterator(fs::path(KX_SOURCE_DIR) / "engine" / "scene")) {
        if (entry.path().extension() != ".cpp" || entry.path().filename() == "LevelKeys.cpp") continue;
        std::ifstream in(entry.path());
        std::ostringstream text;
        text << in.rdbuf();
        const std::string file = entry.path().filename().string();
        sources.push_back({file, PlaceOf(file), text.str()});
    }
    return sources;
}

// Every literal "kx_..." (a whole quoted key, not a message that begins with one).
std::set<std::string> KeysNamedIn(const std::string& text) {
    std::set<std::string> keys;
    static const std::regex literal("\"(kx_[a-z0-9_]+)\"");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), literal); it != std::sregex_iterator(); ++it)
        keys.insert((*it)[1]);
    return keys;
}

std::set<std::string> TableKeys() {
    std::set<std::string> keys;
    for (const kx::LevelKeyGroup& group : kx::LevelKeyGroups())
        for (const LevelKey& key : group.keys) keys.insert(key.name);
    return keys;
}

// A literal default as the table shows it: numbers without their suffix and trailing zeros,
// texts quoted, glm vectors as arrays; "" when the default isn't a literal.
std::string ShownLiteral(std::string literal) {
    static const std::regex number("^-?[0-9]+(\\.[0-9]*)?f?$");
    static const std::regex vector("^glm::vec([234])\\(([^()]*)\\)$");
    std::smatch m;
    auto shortNumber = [](std::string text) {
        char out[32];
        std::snprintf(out, sizeof out, "%g", std::stod(text));
        return std::string(out);
    };
    if (literal == "true" || literal == "false") return literal;
    if (literal.size() >= 2 && literal.front() == '"' && literal.back() == '"') return literal;
    if (std::regex_match(literal, number)) return shortNumber(literal);
    if (std::regex_match(literal, m, vector)) {
        const int n = std::stoi(m[1]);
        std::vector<std::string> parts;
        std::stringstream in(m[2].str());
        for (std::string part; std::getline(in, part, ',');) {
            part.erase(0, part.find_first_not_of(' '));
            if (!std::regex_match(part, number)) return "";
            parts.push_back(shortNumber(part));
        }
        if (parts.size() == 1) parts.assign(static_cast<size_t>(n), parts[0]);
        if (parts.size() != static_cast<size_t>(n)) return "";
        std::string shown = "[";
        for (size_t i = 0; i < parts.size(); ++i) shown += (i ? ", " : "") + parts[i];
        return shown + "]";
    }
    return "";
}

// The call's argument that starts at `at`: up to the "," or ")" that ends it, outside brackets
// and quotes.
std::string Argument(const std::string& text, size_t at) {
    int depth = 0;
    bool quoted = false;
    size_t end = at;
    for (; end < text.size(); ++end) {
        const char c = text[end];
        if (quoted) {
            if (c == '\\') ++end;
            else if (c == '"') quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}' || c == ',') {
            if (depth == 0) break;
            if (c != ',') --depth;
        }
    }
    std::string argument = text.substr(at, end - at);
    while (!argument.empty() && std::isspace(static_cast<unsigned char>(argument.back()))) argument.pop_back();
    return argument;
}

// The types a reader's result may be documented as.
std::set<KeyType> TypesOf(const std::string& reader) {
    static const std::map<std::string, std::set<KeyType>> readers = {
        {"ReadInt", {KeyType::Integer}},
        {"ReadFloat", {KeyType::Number}},
        {"Float", {KeyType::Number}},
        {"ReadBool", {KeyType::Flag}},
        {"Bool", {KeyType::Flag}},
        {"ReadString", {KeyType::Text, KeyType::File}},
        {"PathKey", {KeyType::File}},
        {"ReadVec2", {KeyType::Vec2}},
        {"ReadVec3", {KeyType::Vec3}},
        {"Colour", {KeyType::Vec3}},
        {"ReadVec4", {KeyType::Vec4}},
        {"ReadFloats", {KeyType::Numbers}},
    };
    auto it = readers.find(reader);
    return it == readers.end() ? std::set<KeyType>{} : it->second;
}

} // namespace

TEST(LevelKeys, TheTableHoldsEveryKeyTheLoaderReadsAndNoOther) {
    std::set<std::string> read;
    for (const Source& source : LoaderSources())
        for (const std::string& key : KeysNamedIn(source.text)) read.insert(key);
    ASSERT_GT(read.size(), 400u) << "the loader's sources weren't found under " << KX_SOURCE_DIR;
    const std::set<std::string> table = TableKeys();
    for (const std::string& key : read)
        EXPECT_TRUE(table.count(key)) << key << " is read by the loader but not in scene/LevelKeys.cpp";
    for (const std::string& key : table)
        EXPECT_TRUE(read.count(key)) << key << " is in scene/LevelKeys.cpp but no reader names it";
}

TEST(LevelKeys, TheTableGivesTheReadersTypesAndLiteralDefaults) {
    // ReadX(extras, "kx_key", default) and the scene settings' Float(e, "kx_key", field).
    static const std::regex call("\\b(\\w+)\\(\\s*[\\w.\\->*]+\\s*,\\s*\"(kx_[a-z0-9_]+)\"\\s*,\\s*");
    size_t checked = 0;
    for (const Source& source : LoaderSources()) {
        for (auto it = std::sregex_iterator(source.text.begin(), source.text.end(), call); it != std::sregex_iterator();
             ++it) {
            const std::string reader = (*it)[1], name = (*it)[2];
            const std::string given = Argument(source.text, static_cast<size_t>(it->position(0) + it->length(0)));
            const std::set<KeyType> types = TypesOf(reader);
            if (types.empty()) continue;
            const LevelKey* key = kx::FindLevelKey(source.place, name);
            if (!key) {
                ADD_FAILURE() << name << " (" << source.file << ") isn't in scene/LevelKeys.cpp";
                continue;
            }
            EXPECT_TRUE(types.count(key->type)) << name << " is read with " << reader << " in " << source.file
                                                 << " but documented as " << kx::KeyTypeName(key->type);
            const std::string literal = ShownLiteral(given);
            const std::string shown = key->fallback.Text();
            // Defaults the table explains in words ("the game's", "the renderer's choice") stand.
            const bool shownAsValue = !shown.empty() && (shown[0] == '"' || shown[0] == '[' || shown[0] == '-' ||
                                                         std::isdigit(static_cast<unsigned char>(shown[0])) ||
                                                         shown == "true" || shown == "false");
            if (literal.empty() || !shownAsValue) continue;
            EXPECT_EQ(shown.substr(0, shown.find(" (")), literal)
                << name << "'s default in " << source.file << " is " << given;
            ++checked;
        }
    }
    EXPECT_GT(checked, 100u);
}

TEST(LevelKeys, ChoicesAndDefaultsReadAsTheReferenceShowsThem) {
    const LevelKey* body = kx::FindLevelKey(KeyPlace::Node, "kx_body");
    ASSERT_NE(body, nullptr);
    EXPECT_TRUE(kx::IsKeyChoice(*body, "dynamic"));
    EXPECT_TRUE(kx::IsKeyChoice(*body, "none"));
    EXPECT_FALSE(kx::IsKeyChoice(*body, "dyn"));
    EXPECT_FALSE(kx::IsKeyChoice(*body, "Dynamic"));
    EXPECT_EQ(kx::FindLevelKey(KeyPlace::Scene, "kx_body"), nullptr);
    // A default read off the record it fills, and one the table gives.
    EXPECT_EQ(kx::FindLevelKey(KeyPlace::Scene, "kx_ambient")->fallback.Text(), "0.6");
    EXPECT_EQ(kx::FindLevelKey(KeyPlace::Scene, "kx_gravity")->fallback.Text(), "9.81");
    EXPECT_EQ(kx::FindLevelKey(KeyPlace::Node, "kx_p_color_start")->fallback.Text(), "[1, 0.8, 0.4, 1]");
    // One key name, two places, two readings.
    EXPECT_EQ(kx::FindLevelKey(KeyPlace::Node, "kx_hair_wind")->type, KeyType::Number);
    EXPECT_EQ(kx::FindLevelKey(KeyPlace::Material, "kx_hair_wind")->type, KeyType::Numbers);
}
