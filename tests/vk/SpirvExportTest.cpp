/*
 * Compiles GLSL to SPIR-V, first one shader at a time and then through the command that works down
 * a list file, and checks the words or .spv files that come out. A shader's name picks both its
 * text and its stage. One test works on compiled modules instead, walking their instructions to
 * see which vertex outputs survive once the fragment program is known. Tests that bring their own
 * shaders set KX_SHADER_DIR, which the whole process shares, and must unset it before they end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "shaders/ShaderTable.h"
#include "vk/EmitSpirvCommand.h"
#include "vk/Spirv.h"

namespace kx::vk {
namespace {

namespace fs = std::filesystem;

// Empties the folder first, in case an earlier process with the same id left one behind. The
// caller removes it at the end.
fs::path TempDir(const std::string& tag) {
    fs::path d = fs::temp_directory_path() / ("kx_emit_" + tag + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// A file that can't be opened gives an empty string, which the callers' length check then reports.
std::string ReadAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Only the text after the last dot counts, so a.frag.glsl is not a fragment shader. Unknown or
// missing extensions fall back to Compute, but a name with no dot is itself compared: "mesh" gives
// Mesh.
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
        // This opening line marks the rows written for GL, whose loose uniforms must be rewritten
        // before Vulkan's rules accept them. The last argument asks for that rewrite.
        const bool gl = row.source.starts_with("#version 450 core");
        std::vector<uint32_t> words;
        std::string error;
        EXPECT_TRUE(EmitSpirv(name, "", words, error, {}, false, gl)) << name << "\n" << error;
        // Stops here on an empty result, since the next line reads the first word, SPIR-V's magic
        // number.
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
    // The sampler lines differ in spacing, in kind and in having a set number that is still a
    // placeholder, and the split has to cope with each. The samplerBuffer is the odd one out: in
    // Vulkan it is a texel buffer, with no sampler to split off.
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

// The ids of the variables stored to, and of those read from a buffer, in a module.
struct Accesses {
    // Ids of whole variables. Sets, so several stores to members of one block count once.
    std::set<uint32_t> stored, loaded;
};
// One pass is enough because SPIR-V defines an access chain before its use. A chain built on
// another chain is resolved at once to the variable underneath, so a store to one member counts
// for the whole block.
Accesses Walk(const std::vector<uint32_t>& words) {
    Accesses a;
    std::map<uint32_t, uint32_t> base;  // access chain -> its variable
    auto root = [&](uint32_t id) { return base.count(id) ? base[id] : id; };
    EXPECT_TRUE(ForEachInstruction(words, [&](uint32_t op, const uint32_t* w, uint32_t count) {
        // The operands are the result type, the result id and the base pointer. 66 is the
        // in-bounds form of the same instruction.
        if ((op == 65 || op == 66) && count >= 3) base[w[1]] = root(w[2]);  // OpAccessChain
        // A store has no result, so its pointer is the first operand; a load's pointer is the
        // third.
        if (op == 62) a.stored.insert(root(w[0]));                           // OpStore
        if (op == 61 && count >= 3) a.loaded.insert(root(w[2]));             // OpLoad
    }));
    return a;
}
// The variable decorated with the value (a location, a binding).
uint32_t Decorated(const std::vector<uint32_t>& words, uint32_t decoration, uint32_t value) {
    // 0 means not found, as SPIR-V ids start at 1. When several variables carry the same
    // decoration and value, the first in the module wins.
    uint32_t id = 0;
    ForEachInstruction(words, [&](uint32_t op, const uint32_t* w, uint32_t count) {
        if (op == 71 && count >= 3 && w[1] == decoration && w[2] == value && !id) id = w[0];  // OpDecorate
    });
    return id;
}

// Compiles one vertex program, trims copies of it against three fragment programs and looks at
// what is still stored and loaded. Removing an output must also remove the work done just for it:
// without vFar, neither the Far buffer nor aTangent is needed. No fragment program reads vNear, so
// it goes in each case.
TEST(DropUnreadOutputs, TheFragmentProgramsInputsDecideWhatTheVertexProgramKeeps) {
    const std::string vertex = "#version 460\n"
                               "layout(set = 0, binding = 1, std430) readonly buffer Far { vec4 far[]; };\n"
                               "layout(location = 0) in vec3 aPos;\n"
                               "layout(location = 3) in vec4 aTangent;\n"
                               "layout(location = 0) out vec2 vUV;\n"
                               "layout(location = 1) out vec4 vFar;\n"
                               "layout(location = 2) out vec3 vNear;\n"
                               "void main() {\n"
                               "  vUV = aPos.xy;\n"
                               "  vFar = far[gl_VertexIndex] * aTangent;\n"
                               "  vNear = vec3(1.0);\n"
                               "  gl_Position = vec4(aPos, 1.0);\n"
                               "  gl_ClipDistance[0] = 1.0;\n"
                               "}\n";
    // vFar is declared here but not read. The output must go all the same: reading decides, not
    // declaring.
    const std::string readsUV = "#version 460\nlayout(location = 0) in vec2 vUV;\nlayout(location = 1) in vec4 vFar;\n"
                                "layout(location = 0) out vec4 o;\nvoid main() { o = vec4(vUV, 0.0, 1.0); }\n";
    const std::string readsFar = "#version 460\nlayout(location = 1) in vec4 vFar;\n"
                                 "layout(location = 0) out vec4 o;\nvoid main() { o = vFar; }\n";
    const std::string readsNothing = "#version 460\nvoid main() {}\n";
    // CompileGlslToSpirv is called directly in this test, so glslang is held from here until the
    // matching release at the end.
    AcquireGlslang();
    std::vector<uint32_t> v, f;
    std::string error;
    ASSERT_TRUE(CompileGlslToSpirv("a.vert", vertex, "", SpirvTarget::Vulkan13, v, error)) << error;
    // Decoration 30 is Location and 33 is Binding. Location 0 belongs to both the input aPos and
    // the output vUV; the checks on stores below rely on vUV's decoration coming first.
    const uint32_t uv = Decorated(v, 30, 0), far = Decorated(v, 30, 1), nearOut = Decorated(v, 30, 2);
    const uint32_t buffer = Decorated(v, 33, 1);  // the Far block's binding
    ASSERT_TRUE(uv && far && nearOut && buffer);
    EXPECT_EQ(InputLocations(v), (std::vector<uint32_t>{0, 3}));
    struct Case {
        const std::string* fragment;
        bool uv, far, nearOut;
    };
    for (const Case& c : {Case{&readsUV, true, false, false}, Case{&readsFar, false, true, false},
                          Case{&readsNothing, false, false, false}}) {
        ASSERT_TRUE(CompileGlslToSpirv("a.frag", *c.fragment, "", SpirvTarget::Vulkan13, f, error)) << error;
        // Trimming edits the words in place, so each case starts from a copy of the full program.
        std::vector<uint32_t> trimmed = v;
        ASSERT_TRUE(DropUnreadOutputs(trimmed, f, SpirvTarget::Vulkan13));
        const Accesses a = Walk(trimmed);
        EXPECT_EQ(a.stored.count(uv), size_t(c.uv));
        EXPECT_EQ(a.stored.count(far), size_t(c.far));
        EXPECT_EQ(a.stored.count(nearOut), size_t(c.nearOut));
        // An output not written needs nothing read for it.
        EXPECT_EQ(a.loaded.count(buffer), size_t(c.far));
        // The position and clip distance are the rasterizer's: both stay, in the one block.
        EXPECT_EQ(a.stored.size(), size_t(c.uv) + size_t(c.far) + 1u);
        // The attributes left to fetch.
        EXPECT_EQ(InputLocations(trimmed), (c.far ? std::vector<uint32_t>{0, 3} : std::vector<uint32_t>{0}));
    }
    // A program that reads an output back keeps it: here the position is made from vUV.
    std::string readsBack = vertex;
    // 15 is the length of "vec4(aPos, 1.0)".
    readsBack.replace(readsBack.find("vec4(aPos, 1.0)"), 15, "vec4(vUV, 0.0, 1.0)");
    ASSERT_TRUE(CompileGlslToSpirv("b.vert", readsBack, "", SpirvTarget::Vulkan13, v, error)) << error;
    std::vector<uint32_t> kept = v;
    // f still holds the last fragment program of the loop, the one that reads nothing. Even so the
    // call returns false and leaves every word as it was, the unread vFar and vNear included.
    EXPECT_FALSE(DropUnreadOutputs(kept, f, SpirvTarget::Vulkan13));
    EXPECT_EQ(kept, v);
    ReleaseGlslang();
}

TEST(EmitSpirvCommand, WritesEveryListedShaderAndCountsFailures) {
    const fs::path dir = TempDir("cmd");
    // Neither level exists yet; the command has to create both.
    const fs::path out = dir / "out" / "nested";
    struct Case {
        std::string list;
        int exit;
        std::vector<std::string> written;
        std::vector<std::string> absent;
    };
    // A line holds an output name, a shader name and defines, and "#" starts a comment. A line
    // with a single word, such as "single", is passed over without counting as a failure. One
    // failed entry makes the exit code 1 but doesn't stop the run: ok.spv is written after gl2 has
    // failed.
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
            // 20 bytes are the five words of a SPIR-V header.
            ASSERT_GE(bytes.size(), 20u) << w;
            EXPECT_EQ(bytes.size() % 4, 0u);
            // The magic number 0x07230203 as little-endian bytes.
            EXPECT_EQ(bytes.substr(0, 4), std::string("\x03\x02\x23\x07", 4)) << w;
        }
        for (const auto& a : c.absent) EXPECT_FALSE(fs::exists(out / a)) << a;
    }
    // From out/nested, two steps up lead to this folder, so an output name that got through would
    // land here.
    EXPECT_FALSE(fs::exists(dir / "escaped.spv"));
    EXPECT_FALSE(fs::exists(out.parent_path().parent_path() / "escaped.spv"));
    // A list that can't be opened is a failure too, unlike a list with no entries.
    EXPECT_EQ(EmitSpirvCommand(out.string(), (dir / "no_list.txt").string()), 1);
    fs::remove_all(dir);
}

TEST(EmitSpirvCommand, AnUnwritableSpvCountsAsFailed) {
    const fs::path dir = TempDir("unwritable");
    // Opening a folder for writing fails whatever the user's rights are, which removing write
    // permission would not guarantee.
    fs::create_directories(dir / "out" / "blocked.spv");  // a folder where the file should go
    std::ofstream(dir / "list.txt") << "blocked vk_blur.frag\n";
    EXPECT_EQ(EmitSpirvCommand((dir / "out").string(), (dir / "list.txt").string()), 1);
    fs::remove_all(dir);
}

TEST(EmitSpirvCommand, ReplaceAndSamplerLinesApplyToLaterEntriesOnly) {
    const fs::path dir = TempDir("order");
    setenv("KX_SHADER_DIR", dir.c_str(), 1);
    // BROKEN is declared nowhere, so the shader compiles only once a replacement has put a number
    // in its place.
    std::ofstream(dir / "t_r.frag") << "#version 450\nlayout(location = 0) out vec4 o;\nvoid main() { o = vec4(BROKEN); }\n";
    // The replacement text holds a "#" and an escaped quote inside a GLSL comment.
    std::ofstream(dir / "list.txt") << "before t_r.frag\nreplace \"BROKEN\" \"1.0 /* # \\\" */\"\nafter t_r.frag\n";
    // The entry above the replace line still fails and makes the exit code 1; the one below it
    // compiles.
    EXPECT_EQ(EmitSpirvCommand((dir / "out").string(), (dir / "list.txt").string()), 1);
    EXPECT_TRUE(fs::exists(dir / "out" / "after.spv"));
    EXPECT_FALSE(fs::exists(dir / "out" / "before.spv"));
    unsetenv("KX_SHADER_DIR");
    fs::remove_all(dir);
}

} // namespace
} // namespace kx::vk
