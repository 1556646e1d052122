/*
 * Checks the table of embedded shader sources, the lookup by name, the pasting of include files
 * and the choice of rows for Vulkan. The table tests walk the rows for order, unique names and
 * version lines, then look up known names. The expansion tests feed short sources to
 * ExpandGlIncludes and compare the output with the text of a row from the same table, so they
 * depend on the lookup working. No graphics device is used: everything here is done on text.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "shaders/ShaderTable.h"

namespace kx {
namespace {

// Without a line break find gives npos, and substr then returns the whole text.
std::string FirstLine(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

TEST(ShaderTable, RowsAreSortedUniqueAndOfTheFourKinds) {
    auto table = shaders::Table();
    ASSERT_FALSE(table.empty());
    EXPECT_EQ(table.front().name, "adapt.frag");
    EXPECT_EQ(table.back().name, "wind.glsl");
    std::set<std::string_view> names;
    for (size_t i = 0; i < table.size(); ++i) {
        const EmbeddedShader& row = table[i];
        // insert reports false in second when the name was already there, which catches a
        // duplicate even if the rows were out of order.
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        // The first row has no row before it to compare with. The strict comparison also rules out
        // equal neighbours.
        if (i > 0) {
            EXPECT_LT(table[i - 1].name, row.name);
        }
        const std::string first = FirstLine(row.source);
        // An include is pasted into another source, where a second #version after the first lines
        // would not be valid GLSL, so it must hold none.
        if (shaders::IsInclude(row.name)) {
            EXPECT_EQ(row.source.find("#version"), std::string_view::npos) << row.name;
        } else {
            EXPECT_TRUE(first == "#version 450 core" || first == "#version 450" || first == "#version 460") << row.name;
            // Every source opens with a comment right after its version line.
            EXPECT_EQ(row.source.substr(first.size() + 1, 3), "// ") << row.name;
        }
        // The one name left out has a different version line, which is checked by itself after the
        // loop.
        if (row.name.starts_with("vk_") && !shaders::IsInclude(row.name) && row.name != "vk_lamp_cull.comp") {
            EXPECT_EQ(first, "#version 460") << row.name;
        }
    }
    ASSERT_NE(shaders::Find("vk_lamp_cull.comp"), nullptr);
    EXPECT_EQ(FirstLine(shaders::Find("vk_lamp_cull.comp")->source), "#version 450");
    EXPECT_EQ(FirstLine(shaders::Find("dof.frag")->source), "#version 450 core");
    EXPECT_EQ(FirstLine(shaders::Find("vsm_mark.comp")->source), "#version 460");
}

// Neither a shortened name nor one with a trailing space matches, and an empty name finds nothing.
TEST(ShaderTable, FindMatchesWholeNamesOnly) {
    EXPECT_NE(shaders::Find("pbr.frag"), nullptr);
    EXPECT_EQ(shaders::Find("pbr.fra"), nullptr);
    EXPECT_EQ(shaders::Find("pbr.frag "), nullptr);
    EXPECT_EQ(shaders::Find(""), nullptr);
}

TEST(ShaderTable, IncludeLinesFollowTheRowsIncludeOrder) {
    const std::string_view src = shaders::Find("vk_mesh.vert")->source;
    const size_t a = src.find("#include \"vk_common.glsl\""), b = src.find("#include \"ocean.glsl\""),
                 c = src.find("#include \"wind.glsl\""), d = src.find("#include \"vk_mesh_vertex.glsl\"");
    // Checking the last position is enough: npos is the largest size_t, so an earlier include that
    // was missing would fail its "less than" below.
    ASSERT_NE(d, std::string_view::npos);
    EXPECT_TRUE(a < b && b < c && c < d);
}

TEST(ExpandGlIncludes, IncludesAtLineStartOnlyAndMissingOnesDropped) {
    struct Case {
        const char* source;
        bool expanded;      // the row's text appears in place of the line
        const char* kept;   // text that must remain
    };
    const std::string cookie(shaders::Find("cookie.glsl")->source);
    // An include counts when the # is the first character of its line; a tab, spaces or a comment
    // sign before it leaves the line as it is. A null kept means that there is no other text to
    // look for.
    const Case cases[] = {
        {"#include \"cookie.glsl\"", true, nullptr},
        {"\t#include \"cookie.glsl\"", false, "\t#include \"cookie.glsl\""},
        {"  #include \"cookie.glsl\"", false, "  #include \"cookie.glsl\""},
        {"#include \"missing.glsl\"\nint x;", false, "int x;"},
        {"// #include \"cookie.glsl\" in a comment", false, "// #include"},
    };
    for (const Case& c : cases) {
        const std::string out = ExpandGlIncludes(c.source, 0);
        EXPECT_EQ(out.find(cookie) != std::string::npos, c.expanded) << c.source;
        if (c.kept) {
            EXPECT_NE(out.find(c.kept), std::string::npos) << c.source;
        }
        // The line of an unknown include vanishes whole, with no trace of its name, while the line
        // after it stays.
        EXPECT_EQ(out.find("missing.glsl"), std::string::npos) << c.source;
        // None of the sources ends in a line break, so this one is added by the expansion.
        EXPECT_EQ(out.back(), '\n');
    }
}

TEST(ExpandGlIncludes, RepeatsFilesAndStopsAtDepthEight) {
    const std::string twice = ExpandGlIncludes("#include \"cookie.glsl\"\n#include \"cookie.glsl\"", 0);
    const std::string cookie(shaders::Find("cookie.glsl")->source);
    // The first and last places differ only if the text is there twice. Were it absent, both would
    // be npos and the check would fail.
    EXPECT_NE(twice.find(cookie), twice.rfind(cookie));
    // At depth 8 the include line comes back unexpanded, which puts an end to files that include
    // each other.
    EXPECT_EQ(ExpandGlIncludes("#include \"cookie.glsl\"", 8), "#include \"cookie.glsl\"\n");
}

} // namespace
} // namespace kx

namespace kx {
namespace {

// The version line doesn't decide this: dof.frag is a "450 core" source and is still taken. Nor
// does the vk_ prefix, since vk_common.glsl is an include and isn't compiled by itself.
TEST(ShaderTable, VulkanTakesItsOwnRowsAndTheRewrittenOpenGlOnes) {
    const std::pair<const char*, bool> cases[] = {
        {"vk_mesh.vert", true},       {"vsm_mark.comp", true},  {"pathtrace.comp", true},
        {"vk_lamp_cull.comp", true},  {"dof.frag", true},       {"volumetric_apply.frag", true},
        {"fullscreen.vert", false},   {"pbr.frag", false},      {"tex_to_layer.comp", false},
        {"vk_common.glsl", false},    {"wind.glsl", false}};
    for (auto [name, vulkan] : cases) {
        const EmbeddedShader* row = shaders::Find(name);
        // Stops the test on a missing row, because the next line dereferences the pointer.
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(shaders::VulkanCompiles(*row), vulkan) << name;
    }
}

} // namespace
} // namespace kx
