// The forgiving readers of kx_ custom properties and base64 decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scene/Extras.h"

namespace {

using nlohmann::json;

// One value under the key "k", read by each reader with a recognisable default.
struct ReaderCase {
    // The other fields are what each reader should return. The defaults passed in are -7, -7.5,
    // true and "dflt", so a row showing one of these numbers fell back to it.
    const char* value;  // JSON text of the value; nullptr: key absent
    int32_t asInt;
    float asFloat;
    bool asBool;
    const char* asString;
};

TEST(GltfExtras, ScalarReadersFollowTheConversionRules) {
    // Numbers and booleans convert to each other, and fractions are cut toward zero: 2.9 gives 2
    // and -2.9 gives -2. Texts are not parsed, so "5" is no number. 4294967297 is 2^32 + 1, whose
    // low 32 bits are 1.
    const ReaderCase cases[] = {
        {nullptr, -7, -7.5f, true, "dflt"},
        {"1", 1, 1.0f, true, "dflt"},
        {"0", 0, 0.0f, false, "dflt"},
        {"0.0", 0, 0.0f, false, "dflt"},
        {"2.9", 2, 2.9f, true, "dflt"},
        {"-2.9", -2, -2.9f, true, "dflt"},
        {"true", 1, 1.0f, true, "dflt"},
        {"false", 0, 0.0f, false, "dflt"},
        {"\"5\"", -7, -7.5f, true, "5"},
        {"\"true\"", -7, -7.5f, true, "true"},
        {"null", -7, -7.5f, true, "dflt"},
        {"[1]", -7, -7.5f, true, "dflt"},
        {"{\"a\":1}", -7, -7.5f, true, "dflt"},
        {"4294967297", 1, 4294967297.0f, true, "dflt"},  // low 32 bits
        {"-1", -1, -1.0f, true, "dflt"},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        json extras = json::object();
        // With a null `value` the key is left out. The row with the text "null" stores a JSON null
        // instead: the readers fall back in both, but HasKey is true for the stored null.
        if (c.value) extras["k"] = json::parse(c.value);
        EXPECT_EQ(kx::ReadInt(extras, "k", -7), c.asInt);
        EXPECT_FLOAT_EQ(kx::ReadFloat(extras, "k", -7.5f), c.asFloat);
        EXPECT_EQ(kx::ReadBool(extras, "k", true), c.asBool);
        EXPECT_EQ(kx::ReadString(extras, "k", "dflt"), c.asString);
        EXPECT_EQ(kx::HasKey(extras, "k"), c.value != nullptr);
    }
    // A flag's default shows through for text even when the default is false.
    EXPECT_FALSE(kx::ReadBool(json{{"k", "true"}}, "k", false));
}

TEST(GltfExtras, VectorReaders) {
    // No case contains these numbers in this order, so a fallback can't pass for a value that was
    // read.
    const glm::vec3 d3(9.0f, 8.0f, 7.0f);
    const glm::vec4 d4(9.0f, 8.0f, 7.0f, 6.0f);
    struct VecCase {
        const char* value;
        glm::vec3 v3;
        glm::vec4 v4;
    };
    // A list that is too short or has a text among its elements gives the whole default, never a
    // mix; extra elements are ignored. Booleans count as 1 and 0.
    const VecCase cases[] = {
        {"[1, 2]", d3, d4},
        {"[1, 2, 3]", {1, 2, 3}, d4},
        {"[1, 2, 3, 4]", {1, 2, 3}, {1, 2, 3, 4}},
        {"[1, 2, 3, 4, 5]", {1, 2, 3}, {1, 2, 3, 4}},
        {"[1, \"2\", 3, 4]", d3, d4},
        {"[true, false, 2.5, 1]", {1, 0, 2.5f}, {1, 0, 2.5f, 1}},
        {"\"1 2 3\"", d3, d4},
        {"{\"x\":1}", d3, d4},
    };
    for (const VecCase& c : cases) {
        SCOPED_TRACE(c.value);
        json extras{{"k", json::parse(c.value)}};
        EXPECT_EQ(kx::ReadVec3(extras, "k", d3), c.v3);
        EXPECT_EQ(kx::ReadVec4(extras, "k", d4), c.v4);
    }
    // Lists keep numbers only.
    json list{{"k", json::parse("[1, true, \"x\", 2.5, null, -3]")}};
    // Unlike the vector readers, ReadFloats drops the boolean, and it skips bad elements without
    // giving up the list.
    EXPECT_EQ(kx::ReadFloats(list, "k"), (std::vector<float>{1.0f, 2.5f, -3.0f}));
    EXPECT_TRUE(kx::ReadFloats(json{{"k", 5}}, "k").empty());
    EXPECT_TRUE(kx::ReadFloats(json::object(), "k").empty());
}

TEST(GltfExtras, ExtrasTextThatIsNotAnObjectHasNoKeys) {
    const char* texts[] = {"", "5", "[1,2]", "{\"kx_mass\": ", "not json", "\"text\"", "null"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        json extras = kx::ReadExtras(text);
        // Broken JSON and valid JSON of another kind both end as null, which the readers accept
        // and answer with their defaults, so callers need no check of their own.
        EXPECT_TRUE(extras.is_null());
        EXPECT_EQ(kx::ReadInt(extras, "kx_mass", 3), 3);
        EXPECT_FALSE(kx::HasKey(extras, "kx_mass"));
    }
    json extras = kx::ReadExtras("{\"kx_mass\": 2, \"kx_body\": \"dynamic\"}");
    EXPECT_FLOAT_EQ(kx::ReadFloat(extras, "kx_mass", 1.0f), 2.0f);
    EXPECT_EQ(kx::ReadString(extras, "kx_body", ""), "dynamic");
}

TEST(GltfExtras, Base64) {
    struct Case {
        const char* text;
        bool ok;
        std::string bytes;
    };
    // In "abc=" three characters carry 18 bits, which make two bytes with two bits dropped.
    // Padding may be missing, as in the 15 characters of "hello world". Spaces and line breaks are
    // refused, and so is a text that yields no bytes: "=abc" ends before its first character.
    const Case cases[] = {
        {"abc=", true, std::string("\x69\xb7", 2)},
        {"=abc", false, ""},
        {"ab c", false, ""},
        {"", false, ""},
        {"TWFu", true, "Man"},
        {"TWE=", true, "Ma"},
        {"TQ==", true, "M"},
        {"TWFu=garbage!", true, "Man"},  // "=" ends the decoding at once
        {"aGVsbG8gd29ybGQ", true, "hello world"},
        {"+/+/", true, std::string("\xfb\xff\xbf", 3)},
        {"TW\nFu", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts with bytes in it, so a decoder that appended to the output would fail the
        // comparison.
        std::vector<uint8_t> out{1, 2, 3};
        EXPECT_EQ(kx::DecodeBase64(c.text, out), c.ok);
        // After a failure the contents of `out` are left open, and callers should go by the
        // result.
        if (c.ok) {
            EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes);
        }
    }
}

} // namespace
