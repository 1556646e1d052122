// Plugins in a real run: a folder given with --plugin whose native library registers script
// functions and callbacks and whose script starts with the level's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Process.h"

namespace fs = std::filesystem;
using e2e::Result;

namespace {

class PluginsRun : public e2e::ScratchTest {
protected:
    PluginsRun() : ScratchTest("kx_plugins_") {}

    // Creates the missing parent folders first, since an ofstream opens no file in a folder that
    // doesn't exist. Binary mode writes the line ends unchanged on every platform.
    static void Write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
};

} // namespace

TEST_F(PluginsRun, APluginsFunctionsScriptsAndCallbacksWorkInARun) {
    const fs::path plugin = root_ / "plugins" / "testplug";
    // The library's path goes into the JSON as it is, so it must hold no character that JSON
    // escapes. The manifest gives no id; the name expected below is the folder's, testplug.
    Write(plugin / "plugin.json",
          std::string(R"({"version": "1", "scripts": ["main.lua"], "native": ")") + KX_TEST_PLUGIN + "\"}");
    // The 42 in the log shows that require found helper.lua in the plugin's own lua folder.
    Write(plugin / "main.lua", "print('plugin script', require('helper').answer)\n");
    Write(plugin / "lua" / "helper.lua", "return {answer = 42}\n");
    // Quitting from a timer, not at once, lets the first frame's callback log its line before the
    // run ends.
    Write(root_ / "work" / "test.lua",
          "print('listed', #plugins(), plugins()[1].id, plugins()[1].native)\n"
          "print('calls', testplug.hello(), testplug.object().a, testplug.args(1, 'x'), testplug.run().sum)\n"
          "after(0.1, function() quit() end)\n");
    const fs::path level = fs::path(KX_TEST_DATA_DIR) / "level.glb";
    const Result r = RunProcess(e2e::Bin(), {level.string(), "--server", "--plugin", (root_ / "plugins").string(),
                                             "--script", "test.lua", "--timeout", e2e::HeadlessTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string tag = "[Quillmoor] info  ";
    // Each line is searched for on its own, so their order isn't checked. Printed values stand two
    // spaces apart.
    for (const std::string line :
         {"Plugin testplug 1: 1 scripts, 7 native functions", "plugin testplug: loading", "lua: plugin script  42",
          "lua: listed  1  testplug  true", "lua: calls  hello  1  args:[1,\"x\"]  2", "plugin testplug: level ",
          "plugin testplug: first frame"})
        EXPECT_NE(r.err.find(tag + line), std::string::npos) << line << "\n" << r.err;
}
