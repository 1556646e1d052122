// The `voice` table: its functions in order, argument errors, the fixed answers without voice
// chat, and what each call does to the voice chat's settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <lua.h>

#include "../base/TempFolder.h"
#include "ScriptTestHost.h"
#include "audio/VoiceChat.h"
#include "net/Network.h"

using scripttest::Host;

namespace {

// A voice chat bound to a network without a game (no voice transport).
struct VoiceHost : Host {
    // Declared ahead of `voice`, which is handed its address in Init: members are destroyed in
    // reverse order, so the voice chat goes first and never holds a pointer to a dead network.
    kx::Network network;
    kx::VoiceChat voice;
    // With `bound` false neither pointer reaches the context, which is how a test gets the table's
    // fixed answers.
    explicit VoiceHost(bool bound = true) {
        if (bound) {
            voice.Init(&network, nullptr, false);
            context.voice = &voice;
            context.network = &network;
        }
        // Comes last so that the scripts start with the context already filled in.
        Start();
    }
};

} // namespace

TEST(VoiceTable, NineteenFunctionsAndTheirArgumentErrors) {
    VoiceHost h;
    // Eval takes an expression, so the loop sits in a function called on the spot. The count
    // covers every key of the table, so a function added to or taken from `voice` changes the 19.
    EXPECT_EQ(h.Eval("(function() local n = 0 for _ in pairs(voice) do n = n + 1 end return n end)()"), "19");
    struct Case {
        const char* code;
        // Found anywhere in Run's message, so the wording around it may change. 2.0 and 2.5 give
        // the same piece: a player id must be a Lua integer, and a float with a whole value is
        // refused as well.
        const char* error;  // a piece of the argument error
    } cases[] = {
        {"voice.mute(2.0)", "fits exactly an integer"},
        {"voice.mute('x')", "expected number, received string"},
        {"voice.muted()", "expected number, received no value"},
        {"voice.volume(2.5)", "fits exactly an integer"},
        {"voice.filter(nil)", "expected number, received nil"},
        {"voice.listen(3)", "expected string, received number"},
        {"voice.listen()", "expected string, received no value"},
    };
    for (const Case& c : cases) EXPECT_NE(h.Run(c.code).find(c.error), std::string::npos) << c.code << ": " << h.Run(c.code);
}

TEST(VoiceTable, FixedAnswersWithoutVoiceChat) {
    VoiceHost h(false);
    // `select('#', f())` counts results, so "0" tells a call that returns nothing from one that
    // returns nil. `next(t)` being nil shows an empty table.
    const char* cases[][2] = {
        {"voice.available()", "true"},   {"voice.enable()", "false"},     {"voice.enabled()", "false"},
        {"voice.mode('open')", "push"},  {"select('#', voice.talk())", "0"},         {"voice.gate(3)", "-45.0"},
        {"voice.range(90)", "30.0"},     {"voice.max_voices(2)", "6"},    {"voice.channel('a')", "nil"},
        {"voice.listen('a', true)", "false"}, {"select('#', voice.mute(2))", "0"},    {"voice.muted(2)", "false"},
        {"voice.volume(2, 3)", "1.0"},   {"voice.talking(2)", "false"},   {"voice.level()", "0.0"},
        {"next(voice.filter(2, {pitch = 2}))", "nil"}, {"next(voice.devices())", "nil"},
        {"voice.device('x')", "false"},  {"voice.device()", "false"},     {"next(voice.stats())", "nil"},
    };
    // Comparing text also pins the kind of number: 30.0 is a float, 6 an integer.
    for (const auto& c : cases) EXPECT_EQ(h.Eval(c[0]), c[1]) << c[0];
}

TEST(VoiceTable, SettingsAreClampedAndReadBack) {
    // One host serves the whole list, so the order of the cases matters: `mode(1)` reads the
    // "open" set just before it, `max_voices(3.0)` still finds the 255 that 1000 was cut to, and
    // `channel()` returns the 60 letters left of 100.
    VoiceHost h;
    const char* cases[][2] = {
        {"voice.enable()", "true"},            // a network object exists, though no game runs
        {"voice.enabled()", "true"},
        {"voice.mode('OPEN')", "push"},        // only the exact word
        {"voice.mode('open')", "open"},
        {"voice.mode(1)", "open"},             // not a string: only reads
        {"voice.gate(10)", "0.0"},
        {"voice.gate(-100)", "-90.0"},
        {"voice.range(0.5)", "1.0"},
        {"voice.max_voices(0)", "1"},
        {"voice.max_voices(1000)", "255"},
        {"voice.max_voices(3.0)", "255"},      // a float counts as absent
        {"#voice.channel(string.rep('c', 100))", "60"},
        {"voice.channel()", "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"},
        {"voice.channel(nil)", "nil"},
        {"voice.muted(3)", "false"},
        {"(function() voice.mute(3) return voice.muted(3) end)()", "true"},
        {"(function() voice.mute(3, false) return voice.muted(3) end)()", "false"},
        {"voice.volume(3, 9)", "4.0"},
        {"voice.volume(4)", "1.0"},
        {"voice.talking()", "false"},
        {"voice.level(2.5)", "0.0"},
        {"voice.enable(false)", "false"},
    };
    for (const auto& c : cases) EXPECT_EQ(h.Eval(c[0]), c[1]) << c[0];
}

TEST(VoiceTable, ListenHoldsEightChannels) {
    VoiceHost h;
    // A refused channel makes `assert` raise an error, so an empty result means that all eight
    // were taken.
    EXPECT_EQ(h.Run("for i = 1, 8 do assert(voice.listen('c' .. i, true)) end"), "");
    EXPECT_EQ(h.Eval("voice.listen('ninth', true)"), "false");
    // Without a second argument the call only asks whether the channel is heard; with one it
    // returns the state after the change, hence false below.
    EXPECT_EQ(h.Eval("voice.listen('c3')"), "true");
    EXPECT_EQ(h.Eval("voice.listen('c3', false)"), "false");
    // Dropping c3 has left a free place, so this refusal isn't for lack of room.
    EXPECT_EQ(h.Eval("voice.listen('', true)"), "false");
}

TEST(VoiceTable, FilterResetsWhatATableLeavesOut) {
    VoiceHost h;
    // Joins the three fields into one text; a missing field would raise an error in the
    // concatenation instead of passing unnoticed.
    auto filter = [&](const std::string& call) {
        return h.Eval("(function() local f = " + call +
                      " return f.pitch .. ' ' .. f.lowpass .. ' ' .. f.volume end)()");
    };
    // Pitch 4 is cut to 2 and lowpass 50 raised to 100, while volume 2 is within its range.
    EXPECT_EQ(filter("voice.filter(3, {pitch = 4, lowpass = 50, volume = 2})"), "2.0 100.0 2.0");
    EXPECT_EQ(filter("voice.filter(3)"), "2.0 100.0 2.0");  // only reads
    // 0.7 is stored as a 32-bit float, so Lua shows the nearest value it can hold. The lowpass and
    // volume set earlier go back to 20000 and 1.
    EXPECT_EQ(filter("voice.filter(3, {pitch = 0.7})"), "0.69999998807907 20000.0 1.0");
    // An explicit nil isn't the same as no argument: it resets the whole filter, where the plain
    // call above left it alone.
    EXPECT_EQ(filter("voice.filter(3, nil)"), "1.0 20000.0 1.0");
}

TEST(VoiceTable, StatsTablesAndAFloatIdMeansTheLocalPlayer) {
    VoiceHost h;
    EXPECT_EQ(h.Eval("voice.stats().source"), "off");
    EXPECT_EQ(h.Eval("voice.stats(2.0).source"), "off");  // 2.0 is no player id
    EXPECT_EQ(h.Eval("voice.stats(2).packets"), "0");
    EXPECT_EQ(h.Eval("voice.stats(2).jitter_ms"), "0.0");
    EXPECT_EQ(h.Eval("voice.stats(2).talking"), "false");
    // Checks that the keys exist, whatever they hold: a false or 0 passes, since its text isn't
    // "nil".
    for (const char* key : {"capturing", "mic_level", "sent", "received", "forwarded", "skipped", "sent_kbs",
                            "forwarded_kbs"})
        EXPECT_NE(h.Eval(std::string("voice.stats().") + key), "nil") << key;
    for (const char* key : {"lost", "concealed", "dropouts", "buffer_ms", "latency_ms", "level", "hz", "walls"})
        EXPECT_NE(h.Eval(std::string("voice.stats(2).") + key), "nil") << key;
}

TEST(VoiceTable, DevicesArePickedByPartOfTheirName) {
    // ALSA's capture devices of this test: a null one described as a USB microphone.
    coretest::SavedEnv env;
    env.Save("HOME");
    const std::filesystem::path home = coretest::FreshTempFolder("kx-voice-home-");
    // The unnamed stream closes at the end of this statement, so the file is complete before ALSA
    // can read it.
    std::ofstream(home / ".asoundrc") << "pcm.usbmic {\n  type null\n  hint {\n    show on\n    description \"USB "
                                         "Microphone\"\n  }\n}\n";
    // Has to come before the host is made, because ALSA looks for .asoundrc in HOME when it loads
    // its configuration.
    setenv("HOME", home.c_str(), 1);
    VoiceHost h;
    EXPECT_EQ(h.Eval("voice.device()"), "");
    EXPECT_EQ(h.Eval("voice.device('no such')"), "false");
    // A refused name leaves the choice as it was.
    EXPECT_EQ(h.Eval("voice.device()"), "");
    const std::string listed = h.Eval("(function() for _, d in ipairs(voice.devices()) do if d.name:lower():find('usb') "
                                      "then return 'found' end end return 'missing' end)()");
    // Whether the described device is listed depends on the machine's ALSA, so picking it is
    // checked only where it is.
    if (listed == "found") {
        EXPECT_EQ(h.Eval("voice.device('USB')"), "true");
        // Reads back the text that was asked for, not the full name of the device it matched.
        EXPECT_EQ(h.Eval("voice.device()"), "USB");
    } else {
        GTEST_LOG_(INFO) << "no capture device listed here; only the refusals were checked";
    }
    std::filesystem::remove_all(home);
}
