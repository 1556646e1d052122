// The plugin host: which folders become plugins, what a plugin.json and its scripts give, and
// what a native library registers, with the host functions it calls.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ModFixture.h"
#include "dist/Plugins.h"

namespace {

namespace fs = std::filesystem;

// The tests write plugin folders below root_, load them through Scan or LoadPlugin, and then read
// the records and the captured stderr, since much of what the host decides shows only in its log
// lines.
class PluginsTest : public modtest::ModFolderTest {
protected:
    // Gives back the plugin's folder, not the manifest, so the result can go straight into Scan or
    // LoadPlugin.
    fs::path Plugin(const fs::path& folder, const std::string& manifest) const {
        return Write(folder / "plugin.json", manifest).parent_path();
    }
    // The path goes into the JSON unescaped, so it must hold no quote or backslash.
    static std::string Native(const char* library) { return std::string(R"({"native": ")") + library + R"("})"; }
    // The pointer leads into the record's own vector and is good only while that vector isn't
    // changed. Null when no function has the name.
    static const kx::PluginFunction* FunctionOf(const kx::PluginRecord& plugin, const std::string& name) {
        for (const kx::PluginFunction& f : plugin.functions)
            if (f.name == name) return &f;
        return nullptr;
    }
    // Takes the result of FunctionOf as it comes: a function that wasn't found and one that
    // answers null both read as "(null)", because a std::string can't be made from a null pointer.
    static std::string Call(const kx::PluginFunction* f, const char* arguments = "[]") {
        const char* answer = f ? f->function(arguments, f->user) : nullptr;
        return answer ? answer : "(null)";
    }
    static std::vector<std::string> Ids(const kx::Plugins& plugins) {
        std::vector<std::string> ids;
        for (const kx::PluginRecord& p : plugins.plugins) ids.push_back(p.id);
        return ids;
    }
};

TEST_F(PluginsTest, ScanTakesPluginFoldersInOrderAndTheFirstOfANameWins) {
    Plugin("one/tools", R"({"name": "Tools one", "version": "2"})");
    Plugin("one/b", "{}");
    // Valid JSON, but an array instead of an object; it is refused with the same message as text
    // that doesn't parse.
    Plugin("one/a", "[1]");
    Write("one/plain/readme.txt", "not a plugin");
    Plugin("two/tools", R"({"name": "Tools two"})");
    // This folder is handed to Scan itself and holds a plugin.json, so it is taken as one plugin
    // and its subfolder inner isn't looked into.
    const fs::path self = Plugin("three", "{}");
    Plugin("three/inner", "{}");

    kx::Plugins plugins;
    testing::internal::CaptureStderr();
    // The missing folder and the path that is a plain file stand before the last entry, so finding
    // "three" shows that neither stops the scan.
    plugins.Scan({(root_ / "one").string(), (root_ / "two").string(), (root_ / "missing").string(),
                  (root_ / "one/plain/readme.txt").string(), self.string()});
    const std::string log = testing::internal::GetCapturedStderr();
    // Folders come in the order given and the plugins of one folder by name: b before tools,
    // though tools was written first. The folder a is left out for its manifest, plain for having
    // none.
    EXPECT_EQ(Ids(plugins), (std::vector<std::string>{"b", "tools", "three"}));
    EXPECT_EQ(kx::PluginHost(), &plugins);
    EXPECT_NE(log.find("Plugin a: plugin.json isn't valid JSON"), std::string::npos) << log;
    EXPECT_NE(log.find("Plugin tools 2: 0 scripts, 0 native functions"), std::string::npos) << log;
    // The second tools is passed over before its name could reach the log.
    EXPECT_EQ(log.find("Tools two"), std::string::npos) << log;
    EXPECT_EQ(plugins.plugins[1].name, "Tools one");
    EXPECT_EQ(plugins.plugins[0].name, "b");  // the id when plugin.json names none
    EXPECT_FALSE(plugins.plugins[0].native);
}

TEST_F(PluginsTest, ScriptsAreReadWhenTheyHoldTextAndModulesComeFromTheLuaFolderFirst) {
    // Of the four entries one survives: missing.lua has no file, 3 isn't a text, and empty.lua has
    // a file with nothing in it.
    const fs::path folder =
        Plugin("p", R"({"version": "1.2", "description": "d", "scripts": ["main.lua", "missing.lua", 3, "empty.lua"]})");
    Write("p/main.lua", "x = 1");
    Write("p/empty.lua", "");
    Write("p/lua/util.lua", "return 1");
    Write("p/util.lua", "return 2");
    Write("p/other.lua", "return 3");
    kx::Plugins plugins;
    testing::internal::CaptureStderr();
    plugins.LoadPlugin(folder);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(plugins.plugins.size(), 1u);
    const kx::PluginRecord& p = plugins.plugins[0];
    ASSERT_EQ(p.scripts.size(), 1u);
    // A script is named by its plugin's id and its path in the folder, so equal file names in two
    // plugins stay apart.
    EXPECT_EQ(p.scripts[0].first, "p/main.lua");
    EXPECT_EQ(p.scripts[0].second, "x = 1");
    EXPECT_EQ(p.description, "d");
    EXPECT_NE(log.find("Plugin p: can't read missing.lua"), std::string::npos) << log;
    EXPECT_NE(log.find("Plugin p: can't read empty.lua"), std::string::npos) << log;
    EXPECT_NE(log.find("Plugin p 1.2: 1 scripts, 0 native functions"), std::string::npos) << log;
    // util.lua exists in both places and the one below lua/ wins; other.lua is found in the
    // plugin's folder itself.
    EXPECT_EQ(plugins.FindModule("util"), folder / "lua" / "util.lua");
    EXPECT_EQ(plugins.FindModule("other"), folder / "other.lua");
    EXPECT_EQ(plugins.FindModule("none"), fs::path());
}

TEST_F(PluginsTest, ANativePluginRegistersWhileItLoadsAndIsCalledBack) {
    // Held by pointer so that the test can destroy the host midway and still look at what
    // unloading logs.
    auto host = std::make_unique<kx::Plugins>();
    kx::Plugins& plugins = *host;
    testing::internal::CaptureStderr();
    plugins.Scan({Plugin("np", Native(KX_TEST_PLUGIN)).string()});
    ASSERT_EQ(plugins.plugins.size(), 1u);
    const kx::PluginRecord& p = plugins.plugins[0];
    EXPECT_TRUE(p.native);
    // 0.016 seconds reach the plugin's log as 16, and the second tick must not log a first frame
    // again.
    plugins.Tick(0.016f);
    plugins.Tick(0.016f);
    plugins.LevelLoaded("/games/g/level.glb");
    // Outside a callback the plugin's log line names no plugin, and run_lua without a level's
    // state gives null.
    EXPECT_EQ(Call(FunctionOf(p, "run")), "\"no state\"");
    // Echoes the source instead of running it, so the answer shows exactly what the plugin asked
    // to run.
    plugins.run_lua = [](const std::string& source) { return "ran " + source; };
    EXPECT_EQ(Call(FunctionOf(p, "run")), "ran return {sum = 1 + 1, name = MOD or 'game'}");
    // The function tries to register another one now that loading is over; the count of 7 and the
    // search for "late" below show that nothing was added.
    EXPECT_EQ(Call(FunctionOf(p, "register_late")), "(null)");
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(p.functions.size(), 7u);  // a null name is ignored; so is a registration after loading
    EXPECT_EQ(FunctionOf(p, "late"), nullptr);
    EXPECT_EQ(Call(FunctionOf(p, "args"), "[1]"), "args:[1]");
    // Lines with a capital P come from the host, the others from the plugin itself. The version is
    // empty, which leaves the blank before the colon.
    for (const char* line : {"plugin np: loading", "Plugin np : 0 scripts, 7 native functions", "plugin np: first frame 16",
                             "plugin np: level /games/g/level.glb", "plugin ?: from a function"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // The second search starts one character after the first hit, so it finds a repeat only. The
    // loop above has already made sure that there is a first one.
    EXPECT_EQ(log.find("first frame", log.find("first frame") + 1), std::string::npos);  // once a frame, counted

    // The earlier capture ended when its text was fetched, so the unloading needs a new one,
    // started before the reset.
    testing::internal::CaptureStderr();
    host.reset();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("plugin ?: unloading"), std::string::npos);
    EXPECT_EQ(kx::PluginHost(), nullptr);
}

TEST_F(PluginsTest, ARefusedOrMissingLibraryLeavesNoNativePartButTheScripts) {
    kx::Plugins plugins;
    Write("r/main.lua", "x = 1");
    testing::internal::CaptureStderr();
    // The library loads but its kx_plugin_load answers 3. That costs the plugin its native part,
    // while main.lua is kept.
    plugins.LoadPlugin(Plugin("r", std::string(R"({"scripts": ["main.lua"], "native": ")") + KX_TEST_PLUGIN_REFUSED + "\"}"));
    plugins.LoadPlugin(Plugin("m", Native("nothere.so")));
    // With no native part left in either plugin, the tick has nothing to call; the last check
    // looks for the line it would have logged.
    plugins.Tick(0.016f);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(plugins.plugins.size(), 2u);
    const kx::PluginRecord& r = plugins.plugins[0];
    EXPECT_FALSE(r.native);
    EXPECT_TRUE(r.functions.empty());
    EXPECT_EQ(r.scripts.size(), 1u);
    EXPECT_FALSE(plugins.plugins[1].native);
    EXPECT_NE(log.find("Plugin r: kx_plugin_load returned 3; not used"), std::string::npos) << log;
    EXPECT_NE(log.find("Plugin r : 1 scripts, 0 native functions"), std::string::npos) << log;
    // A relative library name is taken from the plugin's own folder, and the message gives the
    // full path.
    EXPECT_NE(log.find("Plugin m: " + (root_ / "m" / "nothere.so").string() + " could not be loaded"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("first frame"), std::string::npos) << log;
}

} // namespace
