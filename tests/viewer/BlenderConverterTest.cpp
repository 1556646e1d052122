// Blender as a converter: where it is found, the process it runs as and what its ending means,
// and the game's edit script. Stand-in "blender" scripts play Blender's part; the installed
// Blender, when there is one, converts real files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/ModelConverters.h"
#include "viewer/BlenderConverter.h"

namespace fs = std::filesystem;

namespace {

// Tests how Blender is found, run and judged as a converter, and how a game's edit script is found
// and started. Small shell scripts written into a temporary folder stand where Blender would be,
// so each exit code, message or hang can be produced at will. This class sets an environment
// variable for a scope and puts the old value back at the end, which lets a test choose what the
// search sees. The fixture below supplies the folder and points the cache into it; the last test
// uses an installed Blender and is skipped without one.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Read before the change and copied into a string, since the pointer may no longer be
        // valid once the variable is set.
        const char* old = std::getenv(name);
        // Kept apart from the value so that a variable that was unset is unset again, not left as
        // an empty string.
        had_ = old != nullptr;
        if (old) old_ = old;
        // A null value removes the variable for the scope.
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    // Scopes on the same variable can nest: the inner one ends first and restores the outer one's
    // value.
    ~ScopedEnv() {
        if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
        else ::unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

// Gives each test its own folder, removed afterwards, and helpers to write a program into it and
// read files back.
class BlenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep runs at the same time apart; clearing the folder first
        // removes what an earlier process with the same id may have left.
        root = fs::temp_directory_path() / ("kx_blender_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
        // The converter writes its script and log under the cache folder, so this keeps them out
        // of the user's own cache and where the tests can read them.
        cache = std::make_unique<ScopedEnv>("XDG_CACHE_HOME", (root / "cache").c_str());
    }
    void TearDown() override { fs::remove_all(root); }
    // An executable shell script with this body.
    fs::path Script(const fs::path& path, const std::string& body) {
        fs::create_directories(path.parent_path());
        // The unnamed stream closes at the end of this statement. The file has to be complete and
        // closed before it is run, as Linux refuses to execute a file still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    // A file that can't be opened reads as an empty string.
    static std::string Slurp(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    fs::path root;
    std::unique_ptr<ScopedEnv> cache;
};

TEST_F(BlenderTest, BlenderNoneMeansNoBlenderEvenOnThePath) {
    // A working program on the path, so that finding nothing below can only come from the word
    // none.
    Script(root / "bin" / "blender", "exit 0");
    ScopedEnv path("PATH", (root / "bin").c_str());
    {
        ScopedEnv blender("BLENDER", "none");
        EXPECT_EQ(kx::FindBlender(root / "opt"), fs::path());
    }
    ScopedEnv blender("BLENDER", (root / "missing" / "blender").c_str());  // named but missing: the later rules
    EXPECT_EQ(kx::FindBlender(root / "opt"), root / "bin" / "blender");
}

TEST_F(BlenderTest, TheVariableNamingAFileComesFirst) {
    // The variable may name any file; it needn't be called blender.
    const fs::path mine = Script(root / "mine" / "blender-custom", "exit 0");
    Script(root / "bin" / "blender", "exit 0");
    ScopedEnv path("PATH", (root / "bin").c_str());
    ScopedEnv blender("BLENDER", mine.c_str());
    EXPECT_EQ(kx::FindBlender(root / "opt"), mine);
}

TEST_F(BlenderTest, TheGreatestInstallFolderWinsOverThePath) {
    Script(root / "opt" / "blender-3.6" / "blender", "exit 0");
    Script(root / "opt" / "blender-4.2" / "blender", "exit 0");
    fs::create_directories(root / "opt" / "blender-9.9");  // no executable inside
    std::ofstream(root / "opt" / "blender-5.0" / "blender").flush();
    Script(root / "bin" / "blender", "exit 0");
    ScopedEnv path("PATH", (root / "bin").c_str());
    ScopedEnv blender("BLENDER", nullptr);
    // 4.2 beats 3.6, and 9.9 is passed over because it holds no program. The one on the path only
    // counts when no install folder has any.
    EXPECT_EQ(kx::FindBlender(root / "opt"), root / "opt" / "blender-4.2" / "blender");
}

TEST_F(BlenderTest, ThePathIsSearchedInOrderForAnExecutable) {
    fs::create_directories(root / "a" / "blender");  // a folder, not a program
    std::ofstream(root / "b" / "blender").flush();    // not executable
    fs::create_directories(root / "b");
    std::ofstream(root / "b" / "blender").flush();
    Script(root / "c" / "blender", "exit 0");
    Script(root / "d" / "blender", "exit 0");
    // Entries that don't lead to a program, including the empty one between the two colons, must
    // not end the search. Both c and d would do, and the earlier wins.
    const std::string search = (root / "a").string() + "::" + (root / "b").string() + ":" + (root / "c").string() + ":" +
                               (root / "d").string();
    ScopedEnv path("PATH", search.c_str());
    ScopedEnv blender("BLENDER", nullptr);
    EXPECT_EQ(kx::FindBlender(root / "opt"), root / "c" / "blender");
    // Hides the earlier value, leaving only the folder that happens to be named blender, so the
    // result is an empty path.
    ScopedEnv nothing("PATH", (root / "a").c_str());
    EXPECT_EQ(kx::FindBlender(root / "opt"), fs::path());
}

TEST_F(BlenderTest, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    const fs::path echo = Script(root / "echo.sh", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done");
    // Spaces, quotes, backslashes, a variable, backticks, UTF-8 bytes and an empty string: a shell
    // in between would split, expand or drop some of these.
    const std::vector<std::string> arguments = {"two words", "a \"quoted\" one", "ends in \\\\", "$HOME;`x`", "caf\xc3\xa9", ""};
    const fs::path out = root / "out.txt";
    EXPECT_EQ(kx::RunProcess(echo, arguments, out, std::chrono::seconds(60)), 0);
    std::string expected;
    // One line for each argument, so the empty one must show up as a blank line.
    for (const std::string& a : arguments) expected += a + "\n";
    EXPECT_EQ(Slurp(out), expected);
}

TEST_F(BlenderTest, TheChildsEndingGivesItsCode) {
    // A normal ending gives the exit code, and death by a signal gives its number negated, so kill
    // -9 reads as -9. The last body would wait for input; with none to read it goes straight on to
    // exit 7.
    struct Case { const char* body; int code; } cases[] = {
        {"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", -9}, {"read line; exit 7", 7}};  // input is /dev/null
    for (const Case& c : cases)
        EXPECT_EQ(kx::RunProcess(Script(root / "p.sh", c.body), {}, root / "log", std::chrono::seconds(60)), c.code) << c.body;
    // A program that can't be started gives -1.
    EXPECT_EQ(kx::RunProcess(root / "no such program", {}, root / "log", std::chrono::seconds(60)), -1);
}

TEST_F(BlenderTest, TheConvertersTexts) {
    // The first body loops to its last argument, the output path, and writes there. Exit code 0
    // without an output file is still a failure; the second case shows this although the first
    // left an out.glb, because an old output is deleted before the run. MemoryError in the output
    // picks the out of memory text, while the line about memory blocks not freed must not.
    struct Case { const char* body; bool ok; const char* error; } cases[] = {
        {"for last; do :; done; printf glTF > \"$last\"", true, ""},
        {"exit 0", false, "Blender couldn't convert it (exit code 0)."},
        {"exit 1", false, "Blender couldn't convert it (exit code 1)."},
        {"kill -11 $$", false, "Blender couldn't convert it (exit code -11)."},
        {"echo MemoryError; exit 1", false, "Blender couldn't convert it (out of memory: it may use 3072 MiB)."},
        {"echo 'Error: Not freed memory blocks: 0'; exit 1", false, "Blender couldn't convert it (exit code 1)."},
    };
    // Fixes the number quoted in the out of memory text, which otherwise depends on the machine.
    ScopedEnv memory("KX_CONVERTER_MEMORY_MB", "3072");
    for (const Case& c : cases) {
        const fs::path blender = Script(root / "blender", c.body);
        std::string error;
        EXPECT_EQ(kx::ConvertWithBlender(blender, root / "in.fbx", root / "out.glb", error), c.ok) << c.body;
        EXPECT_EQ(error, c.error) << c.body;
    }
    std::string error;
    EXPECT_FALSE(kx::ConvertWithBlender(root / "gone" / "blender", root / "in.fbx", root / "out.glb", error));
    EXPECT_EQ(error, "Couldn't start Blender.");
}

// The converter's address space is capped in the child itself: a quarter of the machine, at
// least 2 GiB, or what KX_CONVERTER_MEMORY_MB says; a program without a cap runs uncapped.
TEST_F(BlenderTest, TheConverterRunsWithItsMemoryCapped) {
    const fs::path limits = Script(root / "limits.sh", "ulimit -v");
    // The cap is given in bytes and ulimit prints KiB: 3 << 30 bytes is 3,145,728 KiB.
    EXPECT_EQ(kx::RunProcess(limits, {}, root / "capped", std::chrono::seconds(60), uint64_t(3) << 30), 0);
    EXPECT_EQ(Slurp(root / "capped"), "3145728\n");  // KiB
    EXPECT_EQ(kx::RunProcess(limits, {}, root / "uncapped", std::chrono::seconds(60)), 0);
    EXPECT_EQ(Slurp(root / "uncapped"), "unlimited\n");
    // A cap must not change how a failed start is reported.
    EXPECT_EQ(kx::RunProcess(root / "no such program", {}, root / "log", std::chrono::seconds(60), uint64_t(3) << 30), -1);

    const uint64_t usual = kx::ConverterMemoryLimit();
    EXPECT_GE(usual, kx::kMinConverterMemory);
    {
        ScopedEnv memory("KX_CONVERTER_MEMORY_MB", "2500");
        // The variable counts in MiB and the limit in bytes, hence the shift by 20.
        EXPECT_EQ(kx::ConverterMemoryLimit(), uint64_t(2500) << 20);
    }
    // Values that aren't a whole positive number are ignored altogether, so 12x isn't read as 12,
    // and the usual limit stays.
    for (const char* wrong : {"lots", "-5", "0", "12x"}) {
        ScopedEnv memory("KX_CONVERTER_MEMORY_MB", wrong);
        EXPECT_EQ(kx::ConverterMemoryLimit(), usual) << wrong;
    }
    // A Blender that asks for more than its cap is refused its memory and fails.
    ScopedEnv memory("KX_CONVERTER_MEMORY_MB", "2048");
    // Asks for 3 GiB under a 2 GiB cap. Python then prints MemoryError, which is what the
    // converter looks for in the log.
    const fs::path greedy = Script(root / "blender", "exec python3 -c 'bytearray(3 << 30)'");
    std::string error;
    EXPECT_FALSE(kx::ConvertWithBlender(greedy, root / "in.fbx", root / "out.glb", error));
    EXPECT_EQ(error, "Blender couldn't convert it (out of memory: it may use 2048 MiB).");
}

TEST_F(BlenderTest, BlenderGetsItsNineArgumentsAndTheScriptFromTheCache) {
    // Writes its arguments to one file and prints a line to its output, which should end up in the
    // log. It never makes a .glb, so the conversion below has to fail.
    const fs::path blender = Script(root / "blender", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                                          (root / "args").string() + "\"; echo said so");
    std::string error;
    std::ofstream(root / "out.glb") << "old";
    EXPECT_FALSE(kx::ConvertWithBlender(blender, root / "in put.fbx", root / "out.glb", error));
    EXPECT_FALSE(fs::exists(root / "out.glb"));  // an old output is deleted first
    const fs::path folder = root / "cache" / "Quillmoor Model Viewer";
    const fs::path script = folder / "blender_to_glb.py";
    // The lone -- ends Blender's own options; the two paths after it are for the script. The space
    // in the input's name must not split it in two.
    EXPECT_EQ(Slurp(root / "args"), "-b\n--factory-startup\n--python-exit-code\n1\n--python\n" + script.string() + "\n--\n" +
                                         (root / "in put.fbx").string() + "\n" + (root / "out.glb").string() + "\n");
    EXPECT_EQ(Slurp(script), kx::BlenderScriptText());
    EXPECT_EQ(Slurp(folder / "blender_to_glb.log"), "said so\n");
    for (const auto& entry : fs::directory_iterator(folder))  // no temporary script left behind
        EXPECT_EQ(entry.path().extension() == ".tmp", false) << entry.path();
}

TEST_F(BlenderTest, ABlenderThatHangsIsKilledAtTheLimit) {
    // With exec the sleep takes the shell's place, so the kill reaches the sleeping process itself
    // and no child is left running.
    const fs::path blender = Script(root / "blender", "exec sleep 300");
    std::string error;
    EXPECT_FALSE(kx::ConvertWithBlender(blender, root / "in.fbx", root / "out.glb", error, std::chrono::milliseconds(200)));
    // The text is fixed: it says 10 minutes although this call waits 200 ms.
    EXPECT_EQ(error, "Blender didn't finish converting it in 10 minutes.");
}

TEST_F(BlenderTest, RegisteringPutsBlenderFirstOnce) {
    const fs::path blender = Script(root / "bin" / "blender", "exit 0");
    ScopedEnv variable("BLENDER", blender.c_str());
    // The list of converters is shared by the whole process, so it is kept here and put back at
    // the end.
    const std::vector<kx::ModelConverter> saved = kx::ModelConverters();
    kx::ModelConverters().clear();
    // Claims .fbx as well, so the lookups below show which converter wins: Blender, being in
    // front, takes .fbx, and .obj still goes to Assimp.
    kx::AddModelConverter({"Assimp", {".obj", ".fbx"}, nullptr});
    ::testing::internal::CaptureStderr();
    kx::RegisterBlender();
    kx::RegisterBlender();
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Two entries after two registrations: the second one added nothing.
    ASSERT_EQ(kx::ModelConverters().size(), 2u);
    EXPECT_EQ(kx::ModelConverters()[0].name, "Blender");
    EXPECT_EQ(kx::ModelConverters()[0].extensions,
              (std::vector<std::string>{".blend", ".usd", ".usda", ".usdc", ".usdz", ".abc", ".fbx"}));
    EXPECT_EQ(kx::ConverterFor(".fbx")->name, "Blender");
    EXPECT_EQ(kx::ConverterFor(".obj")->name, "Assimp");
    EXPECT_NE(log.find("Model viewer: Blender at " + blender.string() + " opens .blend, USD, Alembic and FBX"), std::string::npos);
    kx::ModelConverters() = saved;
}

TEST_F(BlenderTest, TheEditScriptIsTheNearestAtOrAboveTheModel) {
    const fs::path script = Script(root / "game" / "tools" / "edit_model.sh", "exit 0");
    fs::create_directories(root / "game" / "levels" / "cars" / "tools");
    std::ofstream(root / "game" / "levels" / "cars" / "tools" / "edit_model.sh").flush();  // not executable
    // The nearer script can't be executed, so the search goes on up to the one in game. The model
    // itself doesn't exist; only its path matters.
    EXPECT_EQ(kx::FindEditScript(root / "game" / "levels" / "cars" / "car.blend"), script);
    EXPECT_EQ(kx::FindEditScript(root / "other" / "car.blend"), fs::path());
}

TEST_F(BlenderTest, TheEditScriptGetsTheModelsPathUnchanged) {
    const fs::path done = root / "done";
    // The argument is written before done is touched, so once done exists the argument is
    // complete.
    const fs::path script =
        Script(root / "tools" / "edit_model.sh", "printf '%s' \"$1\" > \"" + (root / "arg").string() + "\"; touch \"" + done.string() + "\"");
    const fs::path model = root / "a model \"caf\xc3\xa9\".blend";
    ASSERT_TRUE(kx::StartEditScript(script, model));
    // The script runs on its own, so the test polls for up to 500 times 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && !fs::exists(done); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Slurp(root / "arg"), model.string());
}

// The installed Blender, when there is one.
class RealBlenderTest : public BlenderTest {
protected:
    // Skipping here keeps the test's body from running.
    void SetUp() override {
        BlenderTest::SetUp();
        // Unset for the search only, so that the installed program is found whatever the variable
        // says.
        ScopedEnv variable("BLENDER", nullptr);
        blender = kx::FindBlender();
        if (blender.empty()) GTEST_SKIP() << "no Blender installed";
    }
    fs::path blender;
};

TEST_F(RealBlenderTest, ABlendFileConvertsAndAScriptThatRaisesEndsWithOne) {
    const fs::path blend = root / "cube.blend";
    const fs::path make = root / "make.py";
    // A raw, triple-quoted Python string takes the path as it is, without reading backslashes as
    // escapes.
    std::ofstream(make) << "import bpy\nbpy.ops.wm.save_as_mainfile(filepath=r'''" << blend.string() << "''')\n";
    // Uses the real Blender to make its own input file. Without the exit code option, a script
    // that raises could still end with 0.
    ASSERT_EQ(kx::RunProcess(blender, {"-b", "--factory-startup", "--python-exit-code", "1", "--python", make.string()},
                             root / "make.log", std::chrono::minutes(5)),
              0);
    std::string error;
    EXPECT_TRUE(kx::ConvertWithBlender(blender, blend, root / "cube.glb", error)) << error;
    // A binary glTF file starts with these four bytes.
    EXPECT_EQ(Slurp(root / "cube.glb").substr(0, 4), "glTF");
    // The import raises inside the conversion script, and the exit code option turns that into the
    // 1 seen in the text.
    std::ofstream(root / "broken.fbx") << "not an fbx file";
    EXPECT_FALSE(kx::ConvertWithBlender(blender, root / "broken.fbx", root / "broken.glb", error));
    EXPECT_EQ(error, "Blender couldn't convert it (exit code 1).");
}

} // namespace
