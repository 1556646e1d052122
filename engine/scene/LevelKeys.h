#pragma once
// The engine's custom properties ("kx_" keys) as levels and models carry them: every key the
// loader reads, where it is read (the glTF scene, a node, a material, a light's own data), in
// the groups the loader reads together, with its type, what a file without it gets and the
// words an enumerated text knows. The loader's key check (scene/LevelKeyCheck.h) and the game
// makers' reference (docs/MAKING_GAMES.md, rewritten by tools/update_docs.sh) both read it; a
// unit test fails when a reader names a key this table lacks.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kx {

enum class KeyPlace : std::uint8_t { Scene, Node, Material, Light };

// What a key's value is read as.
enum class KeyType : std::uint8_t {
    Flag,     // true or false; numbers count (non-zero is true), texts don't
    Integer,  // a number, its whole part
    Number,   // a number; true and false count as 1 and 0
    Text,
    File,     // a text naming a file, relative to the level's folder
    Vec2,     // an array of at least 2 numbers
    Vec3,     // an array of at least 3 numbers
    Vec4,     // an array of at least 4 numbers
    Numbers,  // an array of numbers, of the length the note gives
    Texts,    // an array of texts
    Object,   // a property group (a JSON object), its members as the note gives
    Json,     // a property group or the JSON text of one
    Present,  // only whether the key is there
};

// What a file without the key gets: a fixed text, or the default of the record field that
// the key fills, read off a default-made record.
struct KeyDefault {
    const char* text = nullptr;
    std::string (*of)() = nullptr;
    constexpr KeyDefault(const char* fixed) : text(fixed) {}
    constexpr KeyDefault(std::string (*read)()) : of(read) {}
    std::string Text() const { return of ? of() : std::string(text ? text : ""); }
};

struct LevelKey {
    const char* name;
    KeyType type;
    KeyDefault fallback;
    const char* note;
    // An enumerated text: the words the reader knows, "|" between them (null: any text).
    const char* choices = nullptr;
    // What a word outside `choices` gives; null when the reader reports such a word itself.
    const char* otherwise = nullptr;
};

struct LevelKeyGroup {
    KeyPlace place;
    const char* title;
    std::span<const LevelKey> keys;
};

// Every group, in the order the loader reads them.
std::span<const LevelKeyGroup> LevelKeyGroups();
// The key as that place reads it, or null.
const LevelKey* FindLevelKey(KeyPlace place, std::string_view name);
// Whether `word` is one of the key's choices (always true for a key without choices).
bool IsKeyChoice(const LevelKey& key, std::string_view word);

// The numbers a numeric key (a number, whole number, vector or list of numbers) may hold: the
// loader brings every number a level gives into this range before any reader takes it, so no
// system sees an infinite, NaN or absurd width, speed, size or count.
struct NumberRange {
    float low;
    float high;
};
// A number key without a range of its own is kept within plus or minus this.
constexpr float kLevelNumberLimit = 1e6f;
// The key's range; whole-number keys without one are only kept to 32 bits (false).
bool KeyNumberRange(const LevelKey& key, NumberRange& range);
// Whether the key's value is a number or holds numbers.
bool IsNumericKey(const LevelKey& key);

const char* KeyTypeName(KeyType type);
// Where Blender keeps a place's custom properties, as a game maker finds them.
const char* KeyPlaceName(KeyPlace place);

} // namespace kx
