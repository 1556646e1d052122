/*
 * Checks how a shader's name becomes text for the Vulkan compiler: the source is looked up in a
 * folder or the built-in table, its includes are pasted in, and loose GL uniforms move into a
 * push-constant block. The folder comes from the KX_SHADER_DIR environment variable, which the
 * whole process shares, so a test that sets it also unsets it before the next one runs. Rewritten
 * and expanded texts are compared whole, blank lines included.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shaders/ShaderTable.h"
#include "vk/ShaderText.h"

namespace kx::vk {
namespace {

namespace fs = std::filesystem;

// Points KX_SHADER_DIR at an empty temporary folder for as long as the object lives. The tag and
// the process id keep the folders of different tests, and of test programs running at once, apart.
struct ShaderDir {
    fs::path dir;
    explicit ShaderDir(const char* tag) {
        dir = fs::temp_directory_path() / (std::string("kx_shader_dir_") + tag + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        setenv("KX_SHADER_DIR", dir.c_str(), 1);
    }
    // The unnamed stream closes at the end of the statement, so the text is on disk when Write
    // returns.
    void Write(const std::string& name, const std::string& text) const { std::ofstream(dir / name, std::ios::binary) << text; }
    ~ShaderDir() {
        unsetenv("KX_SHADER_DIR");
        fs::remove_all(dir);
    }
};

TEST(GlUniformsToPushConstants, RewritesLooseUniformsAndVaryings) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The block follows the #version line, which GLSL wants first, and precedes the code that uses
    // it. Members carry a trailing underscore so that each old name can become a macro: uNear
    // turns into kxGlUniforms.uNear_. Inputs and outputs are numbered apart, so vUV and o both get
    // location 0.
    const Case cases[] = {
        {"#version 450 core\n// dof\nuniform float uNear, uFar;\nin vec2 vUV;\nout vec4 o;\nvoid main(){}",
         "#version 450 core\nlayout(push_constant) uniform KxGlUniforms {\n  float uNear_;\n  float uFar_;\n} kxGlUniforms;\n"
         "#define uNear kxGlUniforms.uNear_\n#define uFar kxGlUniforms.uFar_\n// dof\nlayout(location = 0) in vec2 vUV;\n"
         "layout(location = 0) out vec4 o;\nvoid main(){}\n"},
        // No loose uniforms: the dummy member; samplers, images, blocks and indented lines stay.
        {"#version 450 core\nuniform sampler2D uTex;\nuniform vec4 uSubimageRect;\n  uniform float uIndented;\nuniform B { int x; };",
         "#version 450 core\nlayout(push_constant) uniform KxGlUniforms {\n  int unused_;\n} kxGlUniforms;\n"
         "uniform sampler2D uTex;\nuniform vec4 uSubimageRect;\n  uniform float uIndented;\nuniform B { int x; };\n"},
        // Three names with spaces and a trailing comma; the comment after ";" goes with the line.
        {"#version 450\nuniform vec4  a ,  b,c, ; // note\n",
         "#version 450\nlayout(push_constant) uniform KxGlUniforms {\n  vec4 a_;\n  vec4 b_;\n  vec4 c_;\n} kxGlUniforms;\n"
         "#define a kxGlUniforms.a_\n#define b kxGlUniforms.b_\n#define c kxGlUniforms.c_\n\n"},
        // No newline at all: the block goes first.
        {"uniform int n;", "layout(push_constant) uniform KxGlUniforms {\n  int n_;\n} kxGlUniforms;\n#define n kxGlUniforms.n_\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(GlUniformsToPushConstants(c.in), c.out) << c.in;
}

TEST(ShaderSource, FolderOverridesTheTableOnceAndNamesCannotEscapeIt) {
    ShaderDir d("src");
    d.Write("pbr.frag", "#version 450 core\n// from disk\n");
    // This file and the one beside the folder really exist, so an empty answer for them shows that
    // the name was refused, not that nothing was found.
    fs::create_directories(d.dir / "sub");
    d.Write("sub/x.glsl", "escaped");
    std::ofstream(d.dir.parent_path() / "kx_outside.glsl") << "escaped";
    EXPECT_EQ(ShaderSource("pbr.frag"), "#version 450 core\n// from disk\n");
    // Not in the folder, so the table's row answers.
    EXPECT_EQ(ShaderSource("vk_mesh.frag"), shaders::Find("vk_mesh.frag")->source);
    EXPECT_TRUE(ShaderSource("sub/x.glsl").empty());
    EXPECT_TRUE(ShaderSource("../kx_outside.glsl").empty());
    // Has no slash, yet it names a folder that exists.
    EXPECT_TRUE(ShaderSource("..").empty());
    EXPECT_TRUE(ShaderSource("no_such.frag").empty());
    fs::remove(d.dir.parent_path() / "kx_outside.glsl");
}

TEST(ShaderSource, AnEmptyFolderNameUsesTheTable) {
    setenv("KX_SHADER_DIR", "", 1);
    EXPECT_EQ(ShaderSource("dof.frag"), shaders::Find("dof.frag")->source);
    unsetenv("KX_SHADER_DIR");
}

TEST(ExpandIncludes, EachFileOnceIndentedIncludesAndCycles) {
    ShaderDir d("inc");
    // t_a and t_b include each other, and t_b leaves out a closing quote, which still works. Each
    // include line leaves one newline after whatever it pasted, even when that is nothing: the
    // three blank lines after C come from t_b's last include line, t_b's empty last line and t_a's
    // include line.
    d.Write("t_a.glsl", "A1\n\t#include \"t_b.glsl\"\nA2");
    d.Write("t_b.glsl", "B1\n  #include \"t_a.glsl\"\n#include \"t_c.glsl\n");
    d.Write("t_c.glsl", "C");
    d.Write("t_main.frag", "#version 460\n#include \"t_a.glsl\"\n#include \"t_c.glsl\"\n#include \"t_missing.glsl\"\nend");
    std::vector<std::string> included;
    EXPECT_EQ(ExpandIncludes("t_main.frag", included), "#version 460\nA1\nB1\n\nC\n\n\n\nA2\n\n\n\nend\n");
    // Five distinct names: the main file, t_a, t_b, t_c and the missing one. Repeats add nothing.
    EXPECT_EQ(included.size(), 5u);
    std::vector<std::string> fresh;
    EXPECT_EQ(ExpandIncludes("not_there.frag", fresh), "");
}

// Unset and empty both read the table, yet their keys differ. The named folder needn't exist for
// its name to change the key.
TEST(ShaderTableKey, ChangesWithTheShaderFolderNameEvenEmpty) {
    const uint64_t base = ShaderTableKey();
    EXPECT_EQ(base, ShaderTableKey());
    setenv("KX_SHADER_DIR", "", 1);
    const uint64_t empty = ShaderTableKey();
    setenv("KX_SHADER_DIR", "/tmp/x", 1);
    const uint64_t named = ShaderTableKey();
    unsetenv("KX_SHADER_DIR");
    EXPECT_NE(base, empty);
    EXPECT_NE(empty, named);
    EXPECT_NE(base, named);
}

} // namespace
} // namespace kx::vk
