// tr and the localisation table over a string table: texts in the shown language with their
// placeholders filled (numbers, a missing key, braces that are no placeholder, a tostring that
// raises), the language choice marking the settings, display order, and the neutral answers of
// a run without the service.
#include <gtest/gtest.h>

#include "ScriptTestHost.h"
#include "ui/Localisation.h"

namespace kx {
namespace {

using scripttest::Host;

// Puts a small English and French string table behind the script host and checks what Lua gets
// from tr and the localisation functions, with results compared as text through Eval. The fixture
// hands the host a pointer to its Localisation before starting it, so calls from Lua act on the
// same object the test inspects. The last test starts a host without that pointer to see the
// fallback answers.
class LocalisationTable : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(loc.LoadStrings(R"({"default": "en", "languages": {"en": "English", "fr": "Français"},
            "strings": {"menu.play": {"en": "Play", "fr": "Jouer"}, "menu.hello": {"en": "Hello {name}", "fr": "Bonjour {name}"}}})",
                                    ""));
        h.context.localisation = &loc;
        h.Start();
    }
    // Declared before the host, so it is destroyed after it and the pointer in the context stays
    // good for the host's whole life.
    Localisation loc;
    Host h;
};

TEST_F(LocalisationTable, TrFillsPlaceholders) {
    // A key not in the table serves as its own text and is still filled, so 'no.such {n}' with n =
    // 3 gives "no.such 3". In '{{n}}' the inner braces are the placeholder and the outer pair
    // stays. A filled value is not scanned again, which is why '{n}' can stand for itself without
    // looping.
    struct Case {
        const char* call;
        const char* result;
    } const cases[] = {
        {"tr('menu.play')", "Play"},
        {"tr('menu.hello', {name = 'Ana'})", "Hello Ana"},
        {"tr('menu.hello')", "Hello {name}"},
        {"tr('no.such {n}', {n = 3})", "no.such 3"},
        {"tr('{}{a b}{a-b}{a', {a = 1})", "{}{a b}{a-b}{a"},
        {"tr('{{n}}', {n = 'x'})", "{x}"},
        {"tr('{n}{n}', {n = 2.5})", "2.52.5"},
        {"tr('{missing}', {})", "{missing}"},
        {"tr('menu.hello', 'Ana')", "Hello {name}"},
        {"tr('{t}', {t = setmetatable({}, {__tostring = function() error('no') end})})", ""},
        {"tr('{n}', {n = '{n}'})", "{n}"},
    };
    for (const Case& c : cases) EXPECT_EQ(h.Eval(c.call), c.result) << c.call;
    EXPECT_NE(h.Eval("select(2, pcall(tr, 5))"), "") << "a number is no key";
}

TEST_F(LocalisationTable, LanguagesAndDisplayOrder) {
    EXPECT_EQ(h.Eval("localisation.language()"), "en");
    EXPECT_EQ(h.Eval("localisation.count()"), "2");
    EXPECT_EQ(h.Eval("localisation.languages()[2].code .. ' ' .. localisation.languages()[2].name"), "fr Français");
    EXPECT_EQ(h.Eval("localisation.set_language('de')"), "false");
    EXPECT_TRUE(h.context.settings_changed) << "marked for saving all the same";
    // The table has no 'fr-CA', so the shown language falls back to 'fr', while preferred keeps
    // the full tag that was asked for.
    EXPECT_EQ(h.Eval("localisation.set_language('fr-CA')"), "true");
    EXPECT_EQ(h.Eval("localisation.language()"), "fr");
    EXPECT_EQ(loc.preferred, "fr-CA");
    EXPECT_EQ(h.Eval("tr('menu.hello', {name = 'Ana'})"), "Bonjour Ana");
    EXPECT_EQ(h.Eval("localisation.has('menu.play')"), "true");
    EXPECT_EQ(h.Eval("localisation.has('menu.none')"), "false");
    EXPECT_EQ(h.Eval("localisation.visual('abc אבג')"), "abc גבא");
    EXPECT_EQ(h.Eval("localisation.visual('abc', true)"), "abc");
    // With false given, the Hebrew run stays at the left and just its letters are turned round,
    // although the next check finds the same text to be right to left.
    EXPECT_EQ(h.Eval("localisation.visual('אב abc', false)"), "בא abc");
    EXPECT_EQ(h.Eval("localisation.rtl('אב abc')"), "true");
    EXPECT_EQ(h.Eval("localisation.load('/nonexistent/strings.json')"), "false");
    EXPECT_EQ(h.Eval("#localisation.fonts() .. ' ' .. localisation.unfound()"), "0 0");
    EXPECT_EQ(h.Eval("localisation.has_glyphs('abc')"), "false") << "no interface font here";
}

TEST(LocalisationTableAbsent, NeutralAnswers) {
    Host h;
    h.Start();
    // Without the service the key itself comes back as the text, so a script can call tr without
    // checking first.
    EXPECT_EQ(h.Eval("tr('menu.play', {})"), "menu.play");
    EXPECT_EQ(h.Eval("localisation.language()"), "en");
    EXPECT_EQ(h.Eval("localisation.count() .. ' ' .. localisation.unfound() .. ' ' .. #localisation.languages()"),
              "0 0 0");
    EXPECT_EQ(h.Eval("tostring(localisation.set_language('en')) .. tostring(localisation.load('x'))"), "falsefalse");
}

} // namespace
} // namespace kx
