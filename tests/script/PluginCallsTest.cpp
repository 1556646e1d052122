// What plugins give the scripts: the `plugins` listing, a native plugin's functions called with
// JSON text both ways, plugins' scripts and modules, and run_lua into the level's state.
#include <gtest/gtest.h>

#include <string>

#include "dist/Mods.h"
#include "dist/Plugins.h"
#include "ScriptTestHost.h"

namespace {

using scripttest::Host;
namespace fs = std::filesystem;

// The plugins are declared before the host because the host's context keeps a pointer to them:
// members are destroyed in reverse, so the host goes first, while the plugins it points at still
// exist. The folder comes first of all, since the constructor writes the plugins into it before
// anything scans it.
struct PluginLevel {
    fs::path folder = scripttest::FreshFolder();
    kx::Plugins plugins;
    Host host;

    PluginLevel() {
        // Two plugins: testplug has a name, a version, a script, a module and the native library,
        // while quiet has a description alone, so its listed name falls back on its folder's name.
        scripttest::WriteFile(folder / "testplug" / "plugin.json",
                              std::string(R"({"name": "Test plug", "version": "3", "scripts": ["main.lua"], "native": ")") +
                                  KX_TEST_PLUGIN + "\"}");
        scripttest::WriteFile(folder / "testplug" / "main.lua", "started = (started or 0) + 1\nhelper = require('helper')");
        scripttest::WriteFile(folder / "testplug" / "lua" / "helper.lua", "return {answer = 42}");
        scripttest::WriteFile(folder / "quiet" / "plugin.json", R"({"description": "scripts only"})");
        // The captured text is thrown away, which keeps whatever the scan prints out of the test
        // output.
        testing::internal::CaptureStderr();
        plugins.Scan({folder.string()});
        testing::internal::GetCapturedStderr();
        // The context needs the plugins before Start: the tests find main.lua already run and the
        // testplug table in place right after it.
        host.context.plugins = &plugins;
        host.Start();
    }
    ~PluginLevel() { fs::remove_all(folder); }
};

TEST(PluginCalls, ThePluginsListingAndAPluginsFunctionsWithJsonBothWays) {
    PluginLevel level;
    Host& h = level.host;
    // In the order of their folders' paths.
    EXPECT_EQ(h.Eval("#plugins() .. plugins()[1].id .. plugins()[1].name .. plugins()[1].description .. "
                     "tostring(plugins()[1].native) .. plugins()[2].id .. plugins()[2].name .. plugins()[2].version .. "
                     "tostring(plugins()[2].native)"),
              "2quietquietscripts onlyfalsetestplugTest plug3true");
    const struct {
        const char* call;
        const char* result;
    } calls[] = {
        {"testplug.args()", "args:[]"},
        {"testplug.args(1, 'a', true, nil, {x = 2}, {3, 4})", R"(args:[1,"a",true,null,{"x":2},[3,4]])"},
        {"testplug.hello()", "hello"},
        {"testplug.object().a", "1"},
        {"type(testplug.nothing())", "nil"},
        // The plugin runs Lua in the level's state, which answers with its first result as JSON.
        {"testplug.run().sum .. testplug.run().name", "2game"},
    };
    for (const auto& c : calls) EXPECT_EQ(h.Eval(c.call), c.result) << c.call;
    // A value with no JSON form fails before the plugin is called.
    const std::string before = h.Eval("testplug.calls()");
    // A table as a key can't become a JSON object key. The two readings of calls() match only if
    // the refused call never reached the plugin.
    EXPECT_NE(h.Run("testplug.args({[{}] = 1})"), "");
    EXPECT_EQ(h.Eval("testplug.calls()"), before);
}

TEST(PluginCalls, PluginScriptsStartAndFindTheirModulesAndRunLuaEndsWithTheLevel) {
    PluginLevel level;
    Host& h = level.host;
    // main.lua adds one to its own global on every run, so "1" means that it ran exactly once; a
    // second run in the same instance would read 2.
    EXPECT_EQ(h.InstanceGlobal("testplug/main.lua", "started"), "1");
    EXPECT_EQ(h.Eval("require('helper').answer"), "42");
    // The hook exists while the level's state does. Stop has to empty it, or a plugin could call
    // into a Lua state that is gone.
    ASSERT_TRUE(level.plugins.run_lua);
    h.scripts.Stop();
    EXPECT_FALSE(level.plugins.run_lua);
}

TEST(PluginCalls, WithoutAPluginHostTheListingIsEmptyAndAModSeesNoPluginTable) {
    Host bare;
    bare.Start();
    EXPECT_EQ(bare.Eval("#plugins()"), "0");

    PluginLevel level;
    kx::Mods mods;
    kx::ModRecord r;
    r.id = "m1";
    r.active = r.enabled = true;
    mods.records.push_back(r);
    kx::SetActiveMods(&mods);
    // The last argument runs the script on behalf of mod m1, which was made active above. This
    // level does have plugins, so "nilnil" comes from the mod's restricted view and not from an
    // empty host.
    ASSERT_TRUE(level.host.impl().StartInstance(entt::null, "m1 (t.lua)",
                                                "result = tostring(testplug) .. tostring(plugins)", "", "m1"));
    EXPECT_EQ(level.host.InstanceGlobal("m1 (t.lua)", "result"), "nilnil");
    // Drops the pointer to the local mods before it leaves scope.
    kx::SetActiveMods(nullptr);
}

} // namespace
