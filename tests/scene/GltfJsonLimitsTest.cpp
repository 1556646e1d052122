// The loader's limits on a glTF file's JSON, measured on its text and on a document about to be
// written: the two measures agree, so a file written within them is read again.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "scene/GltfParse.h"

namespace kx {
namespace {

using nlohmann::json;

// An object whose "extras" nests `arrays` arrays: the whole text nests one deeper.
json Nested(int arrays) {
    json inner = json::array();
    for (int i = 1; i < arrays; ++i) inner = json::array({inner});
    return {{"asset", {{"version", "2.0"}}}, {"extras", inner}};
}

TEST(GltfJsonLimits, TheTextAndTheDocumentAreMeasuredAlike) {
    const std::string tooDeep = "its JSON is nested more than " + std::to_string(kMaxJsonDepth) + " deep";
    const struct {
        const char* what;
        json doc;
        std::string why;
    } cases[] = {
        {"a small model", {{"asset", {{"version", "2.0"}}}, {"nodes", {{{"name", "Hero"}, {"translation", {0, 1.5, 0}}}}}}, ""},
        {"nested to the limit", Nested(kMaxJsonDepth - 1), ""},
        {"nested past the limit", Nested(kMaxJsonDepth), tooDeep},
        {"an array", json::array({1, 2}), "its JSON is not an object"},
        {"a number", json(3), "its JSON is not an object"},
    };
    for (const auto& c : cases) {
        std::string fromText, fromDocument;
        EXPECT_EQ(GltfJsonWithinLimits(c.doc.dump(), fromText), c.why.empty()) << c.what;
        EXPECT_EQ(GltfDocumentWithinLimits(c.doc, fromDocument), c.why.empty()) << c.what;
        EXPECT_EQ(fromText, c.why) << c.what;
        EXPECT_EQ(fromDocument, c.why) << c.what;
    }
}

TEST(GltfJsonLimits, TextThatDoesntParseIsRefusedWithTheParsersReason) {
    for (const char* text : {"{\"asset\":", "{\"a\":1}{", "  "}) {
        std::string why;
        EXPECT_FALSE(GltfJsonWithinLimits(text, why)) << text;
        EXPECT_FALSE(why.empty()) << text;
    }
}

}  // namespace
}  // namespace kx
