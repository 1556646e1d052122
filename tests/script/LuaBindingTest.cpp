// The binding layer over a bare Lua state: no C++ exception crosses a Lua frame, usertypes and
// their errors, argument checks, text-only chunks and protected calls.
#include <gtest/gtest.h>

#include <lualib.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "script/LuaBinding.h"

using namespace kx;

namespace {

// Exercises the lua:: binding helpers on a fresh Lua state for each test. The C functions below
// the fixture are registered as globals or as members of a usertype, and short Lua texts then call
// them through Run, which turns the outcome into a string to compare. The tests share the state's
// globals and stack with the helpers, so they pop what they read, and the protected call test
// checks the stack height as well.
class LuaBinding : public testing::Test {
protected:
    void SetUp() override {
        L = luaL_newstate();
        luaL_openlibs(L);
    }
    void TearDown() override { lua_close(L); }

    // Runs code; "" when it ran, else the error's text without the position in front.
    std::string Run(const std::string& code) {
        // A text that fails to load and one that fails to run both leave one message on the stack,
        // so the code below reads either. The mode "t" accepts source text and refuses bytecode.
        if (luaL_loadbufferx(L, code.data(), code.size(), "=code", "t") == LUA_OK && lua_pcall(L, 0, 0, 0) == LUA_OK)
            return "";
        // Copied before the pop, because Lua may collect a string once it is off the stack.
        std::string error = lua::ErrorText(L, -1);
        lua_pop(L, 1);
        // "code:1: " is 8 characters long. An error from a later line of the chunk keeps its
        // position.
        if (error.rfind("code:1: ", 0) == 0) error.erase(0, 8);
        return error;
    }

    // A compiled chunk that would set `ran` true if it ran (false until then).
    std::string CompiledChunk() {
        // string.dump turns the function into bytecode without calling it, so ran stays false
        // unless a test's load lets the bytecode run.
        EXPECT_EQ(Run("ran = false; compiled = string.dump(function() ran = true end)"), "");
        lua_getglobal(L, "compiled");
        size_t size = 0;
        // The length is needed because bytecode can hold zero bytes, at which a plain C string
        // would end.
        const char* bytes = lua_tolstring(L, -1, &size);
        std::string compiled(bytes ? bytes : "", size);
        lua_pop(L, 1);
        return compiled;
    }

    lua_State* L = nullptr;
};

// Set when a Witness is destroyed and not cleared by it, so it must be reset before each case.
bool gDestroyed = false;
struct Witness {
    ~Witness() { gDestroyed = true; }
};

// The Witness is alive when the exception leaves the lambda; a jump past this frame instead of an
// unwinding would leave gDestroyed false.
int ThrowsStd(lua_State* L) {
    return lua::Guarded(L, [&]() -> int {
        Witness w;
        throw std::runtime_error("the engine refused");
    });
}
// Throws an int, which has no what() to read, so a fixed text is expected. There is no Witness
// here, hence the false in its row.
int ThrowsOther(lua_State* L) {
    return lua::Guarded(L, [&]() -> int { throw 42; });
}
// The error comes from luaL_error rather than from a throw written here, and the Witness still has
// to be destroyed on its way out.
int RaisesLua(lua_State* L) {
    return lua::Guarded(L, [&]() -> int {
        Witness w;
        return luaL_error(L, "a Lua error");
    });
}
// A Lua error raised two protected layers down passes through Guarded untouched.
int CallsRaising(lua_State* L) {
    return lua::Guarded(L, [&] {
        lua_pushcfunction(L, &RaisesLua);
        lua_call(L, 0, 0);
        return 0;
    });
}

// The checks run in argument order and the first failure ends the call, so f(1) is reported at
// index 2 although index 3 is missing as well.
int Numbers(lua_State* L) {
    lua::CheckNumber(L, 1);
    lua::CheckInteger(L, 2, false);
    lua::CheckString(L, 3);
    return 0;
}

// Answers with the entry's tag, so one getter serves several properties and the number tells which
// entry was reached.
int Get(lua_State* L, const lua::PropertyEntry& entry) {
    lua_pushinteger(L, entry.tag);
    return 1;
}
// Writes through the entry's context pointer, which must point to a lua_Integer that lives as long
// as the property can be set.
void Set(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    *static_cast<lua_Integer*>(entry.context) = lua::CheckInteger(L, value_index, false);
}
int Poke(lua_State* L) {
    lua_pushliteral(L, "poked");
    return 1;
}

} // namespace

TEST_F(LuaBinding, CppExceptionsEndAsLuaErrorsWithDestructorsRun) {
    struct Case {
        const char* name;
        lua_CFunction f;
        const char* error;
        bool destroyed;
    };
    const Case cases[] = {
        {"std::exception", &ThrowsStd, "the engine refused", true},
        {"anything else", &ThrowsOther, "Unknown exception", false},
        {"a Lua error", &RaisesLua, "a Lua error", true},
        {"a Lua error from below", &CallsRaising, "a Lua error", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gDestroyed = false;
        lua_pushcfunction(L, c.f);
        lua_setglobal(L, "f");
        EXPECT_EQ(Run("f()"), c.error);
        EXPECT_EQ(gDestroyed, c.destroyed);
    }
}

TEST_F(LuaBinding, ArgumentChecksGiveTheBindingLibrarysReasons) {
    lua_pushcfunction(L, &Numbers);
    lua_setglobal(L, "f");
    struct Case {
        const char* call;
        const char* error;
    };
    // The checks are stricter than Lua's own conversions: the string '1' is no number, 2.0 is
    // refused as an integer because it is a float by type, and 3 is not taken as a string.
    const Case cases[] = {
        {"f(1.5, 2, 's')", ""},
        {"f('1', 2, 's')", "stack index 1, expected number, received string: not a numeric type "},
        {"f(1, 2.0, 's')",
         "stack index 2, expected number, received number: not a numeric type that fits exactly an integer "
         "(number maybe has significant decimals) "},
        {"f(1, 2, 3)", "stack index 3, expected string, received number: not a string "},
        {"f(1)", "stack index 2, expected number, received no value: not a numeric type that fits exactly an "
                 "integer (number maybe has significant decimals) "},
    };
    for (const Case& c : cases) EXPECT_EQ(Run(c.call), c.error) << c.call;
    // 1e40 is beyond the largest float, about 3.4e38, so it has to become the infinity of its own
    // sign.
    EXPECT_EQ(lua::NarrowToFloat(1e40), std::numeric_limits<float>::infinity());
    EXPECT_EQ(lua::NarrowToFloat(-1e40), -std::numeric_limits<float>::infinity());
}

TEST_F(LuaBinding, UsertypesKeepTheirKeysAndRefuseTheRest) {
    lua_Integer stored = 0;
    lua::NewUsertype(L, "Thing");
    lua_pushcfunction(L, &Poke);
    lua::SetMethod(L, "Thing", "poke");
    // A null setter makes the property read-only. The tags 7 and 3 are what reading size and count
    // must give.
    lua::SetProperty(L, "Thing", "size", lua::PropertyEntry{&Get, nullptr, nullptr, 7});
    lua::SetProperty(L, "Thing", "count", lua::PropertyEntry{&Get, &Set, &stored, 3});
    // The block's content is never looked at by Get or Poke; the metatable registered under
    // "Thing" is what makes it a Thing.
    lua_newuserdatauv(L, 4, 0);
    luaL_setmetatable(L, "Thing");
    lua_setglobal(L, "t");

    struct Case {
        const char* code;
        const char* error;
    };
    // Reading an unknown key gives nil but writing one raises. Writing to a method gives the same
    // message as an unknown key, while a read-only property has its own.
    const Case cases[] = {
        {"assert(t.size == 7 and t.count == 3 and t:poke() == 'poked' and t.nothing == nil)", ""},
        {"t.count = 12", ""},
        {"t.size = 1", "sol: cannot write to a readonly property"},
        {"t.nothing = 1", "sol: cannot set (new_index) into this object: no defined new_index operation on usertype"},
        {"t.poke = 1", "sol: cannot set (new_index) into this object: no defined new_index operation on usertype"},
        {"Thing()", "sol: cannot call this constructor (tagged as non-constructible)"},
        {"Thing.new()", "sol: cannot call this constructor (tagged as non-constructible)"},
        {"assert(Thing.poke(t) == 'poked')", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Run(c.code), c.error) << c.code;
    // The assignment t.count = 12 reached the C++ variable through Set. Reading t.count would
    // still give 3, as Get returns the tag.
    EXPECT_EQ(stored, 12);

    // A later registration of a key replaces the earlier one: the type table holds the
    // property's call form now.
    lua::SetProperty(L, "Thing", "poke", lua::PropertyEntry{&Get, nullptr, nullptr, 9});
    EXPECT_EQ(Run("assert(t.poke == 9 and Thing.poke(t) == 9)"), "");
}

TEST_F(LuaBinding, ChunksLoadAsTextOnlyWithoutTheirByteOrderMark) {
    EXPECT_EQ(lua::LoadText(L, "\xEF\xBB\xBFreturn 5", "bom.lua"), LUA_OK);
    // LoadText leaves the compiled function on the stack without running it; this call runs it and
    // leaves its one result.
    lua_call(L, 0, 1);
    EXPECT_EQ(lua_tointeger(L, -1), 5);
    lua_pop(L, 1);

    EXPECT_NE(lua::LoadText(L, "x = = 1", "broken.lua"), LUA_OK);
    EXPECT_NE(lua::ErrorText(L, -1).find("broken.lua:1:"), std::string::npos) << lua::ErrorText(L, -1);
    lua_pop(L, 1);

    // A precompiled chunk is refused, never run.
    const std::string compiled = CompiledChunk();
    EXPECT_NE(lua::LoadText(L, compiled, "compiled.lua"), LUA_OK);
    EXPECT_NE(lua::ErrorText(L, -1).find("binary chunk"), std::string::npos) << lua::ErrorText(L, -1);
    lua_pop(L, 1);
    EXPECT_EQ(Run("assert(ran == false)"), "");
}

TEST_F(LuaBinding, ACachedChunkIsTheFunctionItsTextGives) {
    lua::ChunkCache cache;
    // Each copy reports the same lines, local names and source; a broken text or a compiled one is
    // refused every time and never kept.
    const std::string text =
        "local hits = 0\n"
        "function where() local info = debug.getinfo(1, 'Sl'); return info.source .. ':' .. info.currentline end\n"
        "function fails() local t = nil; return t.x end\n";
    std::vector<std::string> seen;
    for (int copy = 0; copy < 3; ++copy) {
        // The same text and name are loaded three times, so the later copies are compared with the
        // first and must not differ from it.
        ASSERT_EQ(cache.Load(L, text, "prop.lua"), LUA_OK) << copy;
        lua_call(L, 0, 0);
        ASSERT_EQ(Run("r = where() .. ' ' .. select(2, pcall(fails))"), "");
        lua_getglobal(L, "r");
        seen.emplace_back(lua_tostring(L, -1));
        lua_pop(L, 1);
    }
    EXPECT_EQ(seen[0], "@prop.lua:2 prop.lua:3: attempt to index a nil value (local 't')");
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(seen[2], seen[0]);
    // The name is part of what is kept: another file's copy reports its own name.
    ASSERT_EQ(cache.Load(L, text, "other.lua"), LUA_OK);
    lua_call(L, 0, 0);
    ASSERT_EQ(Run("r = where()"), "");
    lua_getglobal(L, "r");
    EXPECT_STREQ(lua_tostring(L, -1), "@other.lua:2");
    lua_pop(L, 1);

    // Loaded twice, since a failed text that had been kept would show itself on the second load.
    for (int copy = 0; copy < 2; ++copy) {
        EXPECT_NE(cache.Load(L, "x = = 1", "broken.lua"), LUA_OK);
        EXPECT_NE(lua::ErrorText(L, -1).find("broken.lua:1:"), std::string::npos);
        lua_pop(L, 1);
    }
    const std::string compiled = CompiledChunk();
    for (int copy = 0; copy < 2; ++copy) {
        EXPECT_NE(cache.Load(L, compiled, "compiled.lua"), LUA_OK);
        EXPECT_NE(lua::ErrorText(L, -1).find("binary chunk"), std::string::npos);
        lua_pop(L, 1);
    }
    EXPECT_EQ(Run("assert(ran == false)"), "");
}

// The depth found by halving is the count of frames, at any depth the stack reaches.
TEST_F(LuaBinding, TheStackDepthIsTheNumberOfFrames) {
    lua_pushcfunction(L, [](lua_State* state) {
        lua_pushinteger(state, lua::StackDepth(state));
        return 1;
    });
    lua_setglobal(L, "depth");
    // The brackets round at(n - 1) prevent a tail call, which would reuse the frame and keep the
    // depth flat. Subtracting base = at(1) takes out the frames of the chunk and of Run, so at(65)
    // - base is 64.
    ASSERT_EQ(Run("function at(n) if n == 1 then return depth() end return (at(n - 1)) end\n"
                  "base = at(1)"),
              "");
    // 64 and 65 lie on either side of a power of two, where a search by halving could be off by
    // one; 100000 tries a very deep stack.
    for (const int n : {2, 3, 64, 65, 1000, 100000}) {
        ASSERT_EQ(Run("got = at(" + std::to_string(n) + ") - base"), "") << n;
        lua_getglobal(L, "got");
        EXPECT_EQ(lua_tointeger(L, -1), n - 1) << n;
        lua_pop(L, 1);
    }
}

TEST_F(LuaBinding, ProtectedCallsGoThroughTheDefaultHandler) {
    // SetDefaultHandler leaves the handler on the stack and must keep its own hold on it, since
    // the next line pops it. MakeProtected is used in the same way below.
    lua_pushcfunction(L, &lua::TracebackHandler);
    lua::SetDefaultHandler(L, -1);
    lua_pop(L, 1);
    ASSERT_EQ(Run("function fails(a, b) error('failed with ' .. a .. b) end function adds(a, b) return a + b end"),
              "");  // both defined in the chunk "code"

    lua_getglobal(L, "fails");
    const lua::ProtectedFunction fails = lua::MakeProtected(L, -1);
    lua_pop(L, 1);
    // Taken with the function already popped. After each call and the pop of its result or
    // message, the height must be back at this value.
    const int top = lua_gettop(L);
    lua_pushinteger(L, 1);
    lua_pushinteger(L, 2);
    ASSERT_NE(lua::CallProtected(L, fails, 2, 0), LUA_OK);
    const std::string error = lua::ErrorText(L, -1);
    // 1 and 2 are joined as text, giving "12". The traceback after the message shows that the
    // default handler ran; its frames are not compared.
    EXPECT_EQ(error.rfind("code:1: failed with 12\nstack traceback:", 0), 0u) << error;
    lua_pop(L, 1);
    EXPECT_EQ(lua_gettop(L), top);

    lua_getglobal(L, "adds");
    const lua::ProtectedFunction adds = lua::MakeProtected(L, -1);
    lua_pop(L, 1);
    lua_pushinteger(L, 2);
    lua_pushinteger(L, 3);
    ASSERT_EQ(lua::CallProtected(L, adds, 2, 1), LUA_OK);
    EXPECT_EQ(lua_tointeger(L, -1), 5);
    lua_pop(L, 1);
    EXPECT_EQ(lua_gettop(L), top);

    lua_pushinteger(L, 3);
    // A value that is no function gives an empty ProtectedFunction instead of an error, and the
    // number stays on the stack to be popped.
    EXPECT_TRUE(lua::MakeProtected(L, -1).Empty());
    lua_pop(L, 1);

    // Host work that meets an error (a metamethod here) ends inside the protected run.
    ASSERT_EQ(Run("guarded = setmetatable({}, {__newindex = function() error('no writing') end})"), "");
    std::string hostError;
    EXPECT_FALSE(lua::RunProtected(
        L,
        [](lua_State* S) {
            // The assignment raises through __newindex while the table is still on the stack, so
            // the lambda never gets to tidy up.
            lua_getglobal(S, "guarded");
            lua_pushinteger(S, 1);
            lua_setfield(S, -2, "x");
        },
        &hostError));
    EXPECT_NE(hostError.find("no writing"), std::string::npos) << hostError;
    // The message went into the string, not onto the stack, and what the broken-off lambda had
    // pushed is gone.
    EXPECT_EQ(lua_gettop(L), top);
}
