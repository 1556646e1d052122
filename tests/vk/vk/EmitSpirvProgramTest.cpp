// --emit-spirv through the real quillmoor program.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

struct Result {
    // Stays -1 when popen fails or the shell does not exit normally, so it matches neither code
    // the test expects.
    int exit = -1;
    std::string output;
};

Result RunQuillmoor(const std::string& args) {
    Result r;
    // Both streams are merged, so a message is found whichever one it was written to.
    const std::string cmd = std::string(KX_BIN_DIR) + "/quillmoor " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    // The pipe is read to its end before pclose, as a child still writing to a closed pipe could
    // die of SIGPIPE and lose its exit code.
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int status = pclose(p);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(EmitSpirvProgram, ExportsTheListAndReportsFailuresInItsExitCode) {
    if (!fs::exists(fs::path(KX_BIN_DIR) / "quillmoor")) GTEST_SKIP() << "quillmoor is not built";
    const fs::path dir = fs::temp_directory_path() / ("kx_emit_e2e_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The first word names the output, so "post" becomes post.spv; the # line is not counted among
    // the 2 shaders.
    std::ofstream(dir / "good.txt") << "# the web build's post passes\npost vk_tonemap.frag KX_LEAN\nblur vk_blur.frag\n";
    std::ofstream(dir / "bad.txt") << "post vk_tonemap.frag\nnothing missing.frag\n";
    Result good = RunQuillmoor("--emit-spirv " + (dir / "out").string() + " " + (dir / "good.txt").string());
    if (good.output.find("not available in this build") != std::string::npos)
        GTEST_SKIP() << "this build's --emit-spirv is a stand-in";
    EXPECT_EQ(good.exit, 0) << good.output;
    EXPECT_NE(good.output.find("info  --emit-spirv: 2 shaders, 0 failed"), std::string::npos) << good.output;
    // A SPIR-V header alone is five 32-bit words, 20 bytes, so a larger file holds more than the
    // header.
    EXPECT_GT(fs::file_size(dir / "out" / "post.spv"), 20u);
    EXPECT_GT(fs::file_size(dir / "out" / "blur.spv"), 20u);
    Result bad = RunQuillmoor("--emit-spirv " + (dir / "out2").string() + " " + (dir / "bad.txt").string());
    EXPECT_EQ(bad.exit, 1);
    // The first number counts successes, not entries: two listed, one exported, one failed.
    EXPECT_NE(bad.output.find("--emit-spirv: 1 shaders, 1 failed"), std::string::npos) << bad.output;
    Result unreadable = RunQuillmoor("--emit-spirv " + (dir / "out3").string() + " " + (dir / "none.txt").string());
    EXPECT_EQ(unreadable.exit, 1);
    EXPECT_NE(unreadable.output.find("error --emit-spirv: can't read "), std::string::npos) << unreadable.output;
    // An unreadable list must leave no output directory behind.
    EXPECT_FALSE(fs::exists(dir / "out3"));
    fs::remove_all(dir);
}

} // namespace
