#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "shaders/ShaderTable.h"
#include "vk/EmitSpirvCommand.h"
#include "vk/Spirv.h"

namespace kx::vk {
namespace {

namespace fs = std::filesystem;

fs::path TempDir(const std::string& tag) {
    fs::path d = fs::temp_directory_path() / ("kx_emit_" + tag + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

std::string ReadAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(StageFromName, LastExtensionDecides) {
    const std::pair<const char*, ShaderStage> cases[] = {
        {"a.vert", ShaderStage::Vertex}, {"a.frag", ShaderStage::Fragment}, {"x.task", ShaderStage::Task},
        {"vk_vg.mesh", ShaderStage::Mesh}, {"particle_sim.comp", ShaderStage::Compute},
        {"noextension", ShaderStage::Compute}, {"a.frag.glsl", ShaderStage::Compute}, {"mesh", ShaderStage::Mesh}};
    for (auto& [name, stage] : cases) EXPECT_EQ(StageFromName(name), stage) << name;
}

TEST(EmitSpirv, EveryTableRowTheWebBuildCanTakeCompiles) {
    for (const EmbeddedShader& row : shaders::Table()) {
        const std::string name(row.name);
        if (!shaders::VulkanCompiles(row) || StageFromName(name) == ShaderStage::Mesh) continue;  // mesh needs SPIR-V 1.4
        const bool gl = row.source.starts_with("#version 450 core");
        std::vector<uint32_t> words;
        std::string error;
        EXPECT_TRUE(EmitSpirv(name, "", words, error, {}, false, gl)) << name << "\n" << error;
        ASSERT_FALSE(words.empty()) << name;
        EXPECT_EQ(words[0], 0x07230203u) << name;
    }
}

TEST(EmitSpirv, UnknownNameAndCompileErrorsFail) {
    std::vector<uint32_t> words;
    std::string error;
    EXPECT_FALSE(EmitSpirv("nope.frag", "", words, error, {}, false, false));
    EXPECT_EQ(error, "no shader nope.frag");
    // A GL-style row compiled without its uniform rewrite breaks the Vulkan rules.
    EXPECT_FALSE(EmitSpirv("dof.frag", "", words, error, {}, false, false));
    EXPECT_FALSE(error.empty());
}

TEST(EmitSpirv, ReplacementsAndSamplerSplitShapeTheText) {
    const fs::path dir = TempDir("split");
    setenv("KX_SHADER_DIR", dir.c_str(), 1);
    std::ofstream(dir / "t_split.frag")
        << "#version 450\n"
           "layout(set = 1, binding = 4) uniform sampler2D uAlbedo;\n"
           "layout(set=0,binding=2) uniform sampler2DShadow uShadow;\n"
           "layout(set = SETNAME, binding = 1) uniform samplerCube uSky;\n"
           "layout(set = 0, binding = 7) uniform samplerBuffer uTexels;\n"
           "layout(location = 0) out vec4 o;\n"
           "void main() { o = texture(uAlbedo, vec2(0)) + texture(uSky, vec3(1)) * texture(uShadow, vec3(0))"
           " + texelFetch(uTexels, 0) * REPL; }\n";
    std::vector<uint32_t> words;
    std::string error;
    // Without the define SETNAME the text does not compile; the replacement loops never: "REPL"
    // becomes a text that holds "REPL" again.
    const std::vector<std::pair<std::string, std::string>> repl = {{"SETNAME", "2"}, {"REPL", "(REPL1 * 1.0)"},
                                                                   {"", "x"}};
    EXPECT_TRUE(EmitSpirv("t_split.frag", "#define REPL1 1.0\n", words, error, repl, true, false)) << error;
    EXPECT_FALSE(words.empty());
    unsetenv("KX_SHADER_DIR");
    fs::remove_all(dir);
}

TEST(EmitSpirvCommand, WritesEveryListedShaderAndCountsFailures) {
    const fs::path dir = TempDir("cmd");
    const fs::path out = dir / "out" / "nested";
    struct Case {
        std::string list;
        int exit;
        std::vector<std::string> written;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"# only comments\n\n   \n", 0, {}, {}},
        {"post vk_fullscreen.vert KX_LEAN KX_X=4 # main pass\nsingle\ngl dof.frag KX_GL_UNIFORMS\n", 0, {"post.spv", "gl.spv"}, {}},
        // KX_GL_UNIFORMS=1 defines the macro but does not rewrite: dof.frag then fails.
        {"gl2 dof.frag KX_GL_UNIFORMS=1\nok vk_blur.frag\n", 1, {"ok.spv"}, {"gl2.spv"}},
        {"bad missing.frag\n", 1, {}, {"bad.spv"}},
        // Output names stay inside OUT_DIR; shader names can't reach outside the table's folder.
        {"../../escaped vk_blur.frag\n/abs vk_blur.frag\nsub/x vk_blur.frag\n", 1, {}, {"../../escaped.spv"}},
    };
    for (const Case& c : cases) {
        const fs::path list = dir / "list.txt";
        std::ofstream(list) << c.list;
        EXPECT_EQ(EmitSpirvCommand(out.string(), list.string()), c.exit) << c.list;
        for (const auto& w : c.written) {
            const std::string bytes = ReadAll(out / w);
            ASSERT_GE(bytes.size(), 20u) << w;
            EXPECT_EQ(bytes.size() % 4, 0u);
            EXPECT_EQ(bytes.substr(0, 4), std::string("\x03\x02\x23\x07", 4)) << w;
        }
        for (const auto& a : c.absent) EXPECT_FALSE(fs::exists(out / a)) << a;
    }
    EXPECT_FALSE(fs::exists(dir / "escaped.spv"));
    EXPECT_FALSE(fs::exists(out.parent_path().parent_path() / "escaped.spv"));
    EXPECT_EQ(EmitSpirvCommand(out.string(), (dir / "no_list.txt").string()), 1);
    fs::remove_all(dir);
}

TEST(EmitSpirvCommand, AnUnwritableSpvCountsAsFailed) {
    const fs::path dir = TempDir("unwritable");
    fs::create_directories(dir / "out" / "blocked.spv");  // a folder where the file should go
    std::ofstream(dir / "list.txt") << "blocked vk_blur.frag\n";
    EXPECT_EQ(EmitSpirvCommand((dir / "out").string(), (dir / "list.txt").string()), 1);
    fs::remove_all(dir);
}

TEST(EmitSpirvCommand, ReplaceAndSamplerLinesApplyToLaterEntriesOnly) {
    const fs::path dir = TempDir("order");
    setenv("KX_SHADER_DIR", dir.c_str(), 1);
    std::ofstream(dir / "t_r.frag") << "#version 450\nlayout(location = 0) out vec4 o;\nvoid main() { o = vec4(BROKEN); }\n";
    // The replacement text holds a "#" and an escaped quote inside a GLSL comment.
    std::ofstream(dir / "list.txt") << "before t_r.frag\nreplace \"BROKEN\" \"1.0 /* # \\\" */\"\nafter t_r.frag\n";
    EXPECT_EQ(EmitSpirvCommand((dir / "out").string(), (dir / "list.txt").string()), 1);
    EXPECT_TRUE(fs::exists(dir / "out" / "after.spv"));
    EXPECT_FALSE(fs::exists(dir / "out" / "before.spv"));
    unsetenv("KX_SHADER_DIR");
    fs::remove_all(dir);
}

} // namespace
} // namespace kx::vk
