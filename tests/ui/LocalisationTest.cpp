// Text in other languages: right-to-left lines in display order, Arabic letters in their joined
// forms, string tables merged and the shown language chosen, the characters they need and the
// fonts found for them, and what the narrator says of interface items.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../base/TempFolder.h"
#include "platform/Platform.h"
#include "ui/ArabicShaping.h"
#include "ui/Bidi.h"
#include "ui/Localisation.h"
#include "ui/Narrator.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using U = std::vector<char32_t>;

// ---- display order

TEST(Bidi, LinesInDisplayOrder) {
    // The text is in reading order and display is the same text as it stands from left to right. A
    // base of -1 takes the direction from the text itself, and 0 sets a left-to-right line.
    // Editors that reorder right-to-left text themselves may show these rows differently from
    // their bytes.
    struct Case {
        const char* text;
        int base;
        const char* display;
    } const cases[] = {
        {"Play the game", -1, "Play the game"},
        {"Café déjà vu, Привет", -1, "Café déjà vu, Привет"},
        {"abc אבג", -1, "abc גבא"},
        // The number keeps its order and stands left of the letters on a right-to-left line.
        {"אבג 123", -1, "123 גבא"},
        // A separator between two digits, and a percent sign after them, stay with the number.
        {"אבג 1,000", -1, "1,000 גבא"},
        {"אב 50%", -1, "50% בא"},
        // Parentheses resolve to the line's direction and are mirrored after the reversal.
        {"(שלום)", -1, "(םולש)"},
        // Without bracket pairs the closing parenthesis goes with the Hebrew and the number.
        {"abc (אב) 12", -1, "abc (12 (בא"},
        // Trailing spaces stay at the end at base level 0.
        {"אב  ", 0, "בא  "},
        // Each line takes its own direction.
        {"abc\nאב", -1, "abc\nבא"},
        {"x\n", -1, "x\n"},
        // Embedding controls are boundary neutrals: nothing opens.
        {"\u202Bאב\u202C", -1, "\u202Cבא\u202B"},
    };
    for (const Case& c : cases) EXPECT_EQ(BidiReorder(c.text, c.base), c.display) << c.text;
}

// Bytes that aren't valid UTF-8 must neither be lost nor stop the reordering, since they can stand
// in the middle of a line that is otherwise good.
TEST(Bidi, InvalidBytesLabelsAndDirection) {
    // A stray continuation byte and a three-byte lead without room come back as the two-byte
    // encodings of their own values.
    EXPECT_EQ(BidiReorder("א\x80"), "\xC2\x80" "א");
    // 0xE9 announces three bytes but nothing follows, so it is taken as the value E9 and written
    // as C3 A9. That is a left-to-right letter, and on a right-to-left line it ends up left of the
    // alef.
    EXPECT_EQ(BidiReorder("א\xE9"), "\xC3\xA9" "א");
    // Values past U+10FFFF never reach the reordering.
    EXPECT_EQ(DecodeUtf8Lenient("\xF7\xBF\xBF\xBF"), U{0xFFFD});
    // What follows "##" is the part ImGui uses only to identify an item. It has to stay byte for
    // byte the same, or the item would change its identity with the reordering.
    EXPECT_EQ(BidiReorderLabel("שלום##menu.hello"), "םולש##menu.hello");
    EXPECT_EQ(BidiReorderLabel("Bloom##b"), "Bloom##b");
    // The line's direction is that of its first strong letter, with leading spaces passed over,
    // whereas HasRightToLeft looks for such a letter anywhere.
    EXPECT_TRUE(IsRightToLeft("  אב abc"));
    EXPECT_FALSE(IsRightToLeft("abc אב"));
    EXPECT_TRUE(HasRightToLeft("abc אב"));
    EXPECT_FALSE(HasRightToLeft("Привет"));
    // Spaces and digits have no strong direction, so -1 here means that none was found.
    EXPECT_EQ(FirstStrongLevel(U{' ', '1'}), -1);
}

// ---- Arabic shaping

TEST(ArabicShaping, JoinedForms) {
    // The letters are picked for how they join: beh and lam on both sides, dal and alef only to
    // the letter before, hamza to neither. Fatha is a mark, which joining looks through.
    constexpr char32_t beh = 0x0628, dal = 0x062F, hamza = 0x0621, lam = 0x0644, alef = 0x0627, fatha = 0x064E;
    struct Case {
        const char* what;
        // The shaped text can be shorter than the text, because lam and alef become one ligature;
        // a mark between them then follows it.
        U text, shaped;
    } const cases[] = {
        {"a lone dual-joining letter", {beh}, {0xFE8F}},
        {"two: initial then final", {beh, beh}, {0xFE91, 0xFE90}},
        {"three: initial, medial, final", {beh, beh, beh}, {0xFE91, 0xFE92, 0xFE90}},
        {"a right-joining letter between two", {beh, dal, beh}, {0xFE91, 0xFEAA, 0xFE8F}},
        {"a letter between two non-joining ones", {hamza, beh, hamza}, {0xFE80, 0xFE8F, 0xFE80}},
        {"lam-alef alone", {lam, alef}, {0xFEFB}},
        {"lam-alef after a joining letter", {beh, lam, alef}, {0xFE91, 0xFEFC}},
        {"a mark between lam and alef", {lam, fatha, alef}, {0xFEFB, fatha}},
        {"marks don't break a join", {beh, fatha, beh}, {0xFE91, fatha, 0xFE90}},
        {"a tatweel joins from before", {0x0640, beh}, {0x0640, 0xFE90}},
        {"Hebrew, Latin and digits pass", {0x05D0, 'a', '1'}, {0x05D0, 'a', '1'}},
    };
    // Tracing beh, dal, beh: the first beh joins the dal and takes its initial form FE91, the dal
    // takes its final form FEAA, and as a dal never joins forwards the last beh stands alone as
    // FE8F.
    for (const Case& c : cases) EXPECT_EQ(ArabicShape(c.text), c.shaped) << c.what;
    // The order is isolated, final, initial, medial.
    EXPECT_EQ(AllArabicForms(beh), (U{0xFE8F, 0xFE90, 0xFE91, 0xFE92}));
    // The ligatures come from four kinds of alef, each with an isolated and a final form.
    EXPECT_EQ(AllArabicForms(lam).size(), 12u) << "four forms and the eight ligatures";
    EXPECT_TRUE(AllArabicForms('a').empty());
    // Reordered, the first letter stands rightmost.
    EXPECT_EQ(BidiReorder("\u0628\u0628"), "\uFE90\uFE91");
}

// ---- string tables

class LocalisationTest : public testing::Test {
protected:
    // The language variables are cleared for each test, so the locale of the machine running it
    // can't decide which language is shown.
    void SetUp() override {
        for (const char* name : {"KX_LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
            // Saving has to come before unsetting, or there would be no earlier value left to
            // save.
            env.Save(name);
            platform::UnsetEnv(name);
        }
    }
    // Loads the table and gives what it logged.
    std::string Load(const std::string& json, bool expect = true, const std::string& fonts = "") {
        // GoogleTest allows one stderr capture at a time, so a test must not call Load while it
        // has a capture of its own open.
        testing::internal::CaptureStderr();
        EXPECT_EQ(loc.LoadStrings(json, fonts), expect) << json;
        return testing::internal::GetCapturedStderr();
    }
    coretest::SavedEnv env;
    // Each test gets a new one, but several Loads within a test add to the same tables.
    Localisation loc;
};

// The second table is merged into the first: texts it names again are replaced, the others stay,
// and its display names and default take over.
TEST_F(LocalisationTest, TablesMergeKeysAndDisplayNames) {
    // This table names no default, and menu.hello has no English text, which the lookups below
    // depend on.
    const std::string first = Load(R"({"languages": {"fr": "Français", "en": "English"},
        "strings": {"menu.play": {"en": "Play", "fr": "Jouer"}, "menu.hello": {"fr": "Bonjour {name}"}}})");
    EXPECT_NE(first.find("Localisation: 2 strings in 2 languages; showing en"), std::string::npos) << first;
    ASSERT_EQ(loc.languages.size(), 2u);
    // The JSON library keeps an object's members sorted by key, so "en" comes first although the
    // file lists "fr" first.
    EXPECT_EQ(loc.languages[0].first, "en") << "members in byte order, not file order";
    EXPECT_EQ(loc.default_language, "en") << "the first listed";
    EXPECT_EQ(*loc.Find("menu.play"), "Play");
    EXPECT_EQ(loc.Find("menu.hello"), nullptr) << "neither in English nor in the default";
    EXPECT_EQ(loc.Find("menu.none"), nullptr);

    Load(R"({"default": "fr", "languages": {"en": "Anglais", "he": "עברית"},
        "strings": {"menu.play": {"en": "Start", "de": "Spielen"}, "menu.quit": {"en": "Quit"}}})");
    // menu.play is in both tables and counts once, beside menu.hello and menu.quit.
    EXPECT_EQ(loc.Count(), 3u);
    EXPECT_EQ(loc.DisplayName("en"), "Anglais");
    // These are en and fr from the first table, he from the second one's list, and de, which
    // occurs only in a text.
    EXPECT_EQ(loc.languages.size(), 4u);
    EXPECT_EQ(loc.languages[3].first, "de") << "a code met in the texts is listed by its code";
    EXPECT_EQ(loc.default_language, "fr");
    // The shown language is still English although the default is now French, so the replaced
    // English text is found.
    EXPECT_EQ(*loc.Find("menu.play"), "Start");
    EXPECT_TRUE(loc.ChooseLanguage("fr"));
    // An ASSERT, because the next line follows the pointer.
    ASSERT_NE(loc.Find("menu.hello"), nullptr);
    EXPECT_EQ(*loc.Find("menu.hello"), "Bonjour {name}");
    // A lookup tries the shown language and then the default, and gives null after that.
    EXPECT_EQ(loc.Find("menu.quit"), nullptr) << "not in French, the default: English isn't tried";
}

TEST_F(LocalisationTest, NotStringTables) {
    // The four are an array, an object without "strings", text that isn't JSON, and JSON with a
    // comment, which the parser doesn't accept.
    for (const char* bad : {"[1]", "{}", "not json", "{\"strings\": {}, // comment\n}"}) {
        const std::string log = Load(bad, false);
        EXPECT_NE(log.find("Localisation: not a string table"), std::string::npos) << bad;
    }
    // A refused table leaves nothing behind, not even part of its languages.
    EXPECT_TRUE(loc.languages.empty());
    Load(R"({"strings": ["a"]})");
    EXPECT_EQ(loc.Count(), 0u) << "an array of strings is read and adds nothing";
    // A file that can't be opened gives false, just as a bad table does.
    EXPECT_FALSE(loc.LoadFile("/nonexistent/strings.json", ""));
}

TEST_F(LocalisationTest, LanguageChoice) {
    // The languages come from the list alone, so an empty "strings" is enough here.
    Load(R"({"default": "en", "languages": {"en": "English", "de": "Deutsch", "pt": "Português"}, "strings": {}})");
    struct Case {
        // Null and empty differ: with the variable unset LANG is asked, while an empty value still
        // wins over LANG and leads to the default language.
        const char* env;   // KX_LANGUAGE, null: unset
        const char* lang;  // LANG
        // A language from the settings, which goes before the environment if a table offers it;
        // empty means no preference.
        const char* preferred;
        const char* shown;
    } const cases[] = {
        {"de-AT", nullptr, "", "de"},
        {"pt-BR", nullptr, "", "pt"},
        {"", "de_DE.UTF-8", "", "en"},   // KX_LANGUAGE empty: taken as it is, and it fails
        {nullptr, "de_DE.UTF-8", "", "de"},
        {nullptr, "C", "", "en"},
        {"zh-Hant-TW", nullptr, "", "en"},
        {"de", nullptr, "pt", "pt"},
        {"de", nullptr, "xx", "de"},   // settings naming a language no table offers
    };
    // The same object goes through every case, so each row also shows that nothing of the choice
    // before it sticks. The last row leaves "xx" as the preferred language, which a check below
    // uses.
    for (const Case& c : cases) {
        if (c.env) platform::SetEnv("KX_LANGUAGE", c.env);
        else platform::UnsetEnv("KX_LANGUAGE");
        if (c.lang) platform::SetEnv("LANG", c.lang);
        else platform::UnsetEnv("LANG");
        // A regional code falls back to its language: "de-AT" isn't listed, so "de" is shown. For
        // "zh-Hant-TW" no shorter form is listed either, and the default "en" is shown.
        loc.SetLanguage(c.preferred);
        EXPECT_EQ(loc.shown, c.shown) << (c.env ? c.env : "(unset)") << " " << (c.lang ? c.lang : "") << " "
                                      << c.preferred;
    }
    platform::UnsetEnv("KX_LANGUAGE");
    platform::UnsetEnv("LANG");
    // With none of the variables set, the user's language is taken as English.
    EXPECT_EQ(UserLanguage(), "en");
    // ChooseLanguage refuses a language that no table offers and keeps the old preference, whereas
    // SetLanguage stored "xx" without one.
    EXPECT_FALSE(loc.ChooseLanguage("fr"));
    EXPECT_EQ(loc.preferred, "xx") << "nothing changed";
    // The preference keeps the full code as it was given, and only the shown language is reduced
    // to the listed "pt".
    EXPECT_TRUE(loc.ChooseLanguage("pt-BR"));
    EXPECT_EQ(loc.preferred, "pt-BR");
    EXPECT_EQ(loc.shown, "pt");
    Localisation empty;
    empty.SetLanguage("xx");
    EXPECT_EQ(empty.shown, "xx") << "no table yet: the preferred code is shown";
}

// The set of needed characters grows with each table loaded, and fonts_stale tells that fonts have
// to be looked for again.
TEST_F(LocalisationTest, NeededCharactersAndDecoding) {
    Load(R"({"strings": {"a": {"en": "Héllo Ωμέγα Привет"}}})");
    // Accented Latin, Greek and Cyrillic letters aren't collected, so a table with only these asks
    // for no further font.
    EXPECT_TRUE(loc.needed.empty());
    EXPECT_FALSE(loc.fonts_stale);
    Load(R"({"strings": {"b": {"ja": "日"}}})");
    EXPECT_EQ(loc.needed, (std::set<char32_t>{0x65E5}));
    EXPECT_TRUE(loc.fonts_stale);
    Load(R"({"strings": {"c": {"ar": "ب"}}})");
    // One Arabic letter also needs its four joined forms, because shaping puts those in its place
    // before the text is drawn.
    for (char32_t form = 0xFE8F; form <= 0xFE92; ++form) EXPECT_TRUE(loc.needed.count(form)) << uint32_t(form);
    EXPECT_TRUE(loc.needed.count(0x0628));
    // A stray continuation byte is skipped, a cut sequence ends the text, surrogates are U+FFFD.
    EXPECT_EQ(Utf8CodePoints("a\x80" "b\xE6\x97"), (U{'a', 'b'}));
    // These three bytes would decode to U+D800, half of a surrogate pair and no character by
    // itself.
    EXPECT_EQ(Utf8CodePoints("\xED\xA0\x80"), U{0xFFFD});
    EXPECT_EQ(Utf8CodePoints("\xF0\x9F\x98\x80"), U{0x1F600});
}

// ---- font coverage

constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A collection of one font: the TTF after a 16-byte "ttcf" header, its table offsets moved.
std::vector<char> OneFontCollection(const std::string& ttf) {
    std::ifstream in(ttf, std::ios::binary);
    std::vector<char> font((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Numbers in a font file are big-endian. The casts to uint8_t matter where char is signed,
    // since a byte from 0x80 up would otherwise turn negative and spoil the sum.
    const auto u16 = [&](size_t at) { return (uint8_t(font[at]) << 8) | uint8_t(font[at + 1]); };
    const int tables = u16(4);
    for (int t = 0; t < tables; ++t) {
        // The table records follow a 12-byte header, 16 bytes each, with the offset 8 bytes into
        // the record: at byte 20 for the first table and 36 for the second.
        const size_t at = 12 + 16 * size_t(t) + 8;
        uint32_t offset = (uint32_t(uint8_t(font[at])) << 24) | (uint32_t(uint8_t(font[at + 1])) << 16) |
                          (uint32_t(uint8_t(font[at + 2])) << 8) | uint8_t(font[at + 3]);
        // Table offsets count from the start of the file, not of the font, so the header put in
        // front moves each of them by its 16 bytes.
        offset += 16;
        // Written back with the highest byte first: shifts of 24, 16, 8 and 0.
        for (int k = 0; k < 4; ++k) font[at + k] = char(offset >> (24 - 8 * k));
    }
    // After the tag come the version, the number of fonts (1) and the byte at which that font
    // starts (16), each four bytes long.
    std::vector<char> out = {'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 16};
    out.insert(out.end(), font.begin(), font.end());
    return out;
}

TEST_F(LocalisationTest, FontsFoundForTheNeededCharacters) {
    // The test copies a real font, so it is skipped on a machine that doesn't have this one.
    if (!fs::exists(kDejaVu)) GTEST_SKIP() << "no DejaVu Sans (fonts-dejavu-core)";
    // Latin, Greek and Cyrillic only: no work.
    Load(R"({"strings": {"a": {"en": "Ωμέγα"}}})");
    // The capture begins after Load, which logs a line of its own, so the empty text speaks for
    // FindFonts alone.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(loc.FindFonts().empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    const fs::path folder = coretest::FreshTempFolder("kx_fonts_");
    // Both copies cover the same letters, so only the search order decides between them, and the
    // second is left out as it adds nothing. The other name also shows that an extension in
    // capitals is accepted.
    fs::copy_file(kDejaVu, folder / "extra.otf");
    fs::copy_file(kDejaVu, folder / "Custom.TTF");
    // A file with another extension lies in the folder to show that it doesn't disturb the search.
    std::ofstream(folder / "notes.txt") << "not a font";
    Load(R"({"strings": {"h": {"he": "שלום"}}})", true, folder.string());
    Load(R"({"strings": {"i": {"he": "ש"}}})", true, folder.string());
    EXPECT_EQ(loc.font_folders.size(), 1u) << "a folder named twice is searched once";
    testing::internal::CaptureStderr();
    const std::vector<CoverageFont>& fonts = loc.FindFonts();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(fonts.size(), 1u) << log;
    EXPECT_EQ(fonts[0].path, (folder / "Custom.TTF").string()) << "upper-case names first, first fit";
    // ImGui's glyph range lists end with a 0.
    EXPECT_EQ(fonts[0].ranges.back(), 0);
    // The word has four different letters, and the ש of the second table is one of them, so the
    // count stays 4.
    EXPECT_NE(log.find("Localisation: 4 characters from " + (folder / "Custom.TTF").string()), std::string::npos) << log;
    EXPECT_FALSE(loc.fonts_stale);
    EXPECT_TRUE(loc.unfound.empty());

    // A character no font has: the warning in four hex digits; a font that covers nothing
    // isn't kept or logged.
    fs::remove(folder / "Custom.TTF");
    // With both copies gone, the collection written next is the one font left in this folder.
    fs::remove(folder / "extra.otf");
    {
        const std::vector<char> ttc = OneFontCollection(kDejaVu);
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before FindFonts reads it.
        std::ofstream(folder / "one.ttc", std::ios::binary).write(ttc.data(), std::streamsize(ttc.size()));
    }
    // The Hebrew letters loaded earlier are still needed, so the collection has something to cover
    // while U+E000, a private-use character, is found nowhere.
    Load(R"({"strings": {"p": {"xx": "\uE000"}}})");
    testing::internal::CaptureStderr();
    loc.FindFonts();
    const std::string second = testing::internal::GetCapturedStderr();
    // An ASSERT, because the next check reads the first element.
    ASSERT_FALSE(loc.coverage.empty());
    EXPECT_EQ(loc.coverage[0].path, (folder / "one.ttc").string()) << "the collection's first font is read";
    EXPECT_EQ(loc.unfound, (std::vector<char32_t>{0xE000}));
    EXPECT_NE(second.find("Localisation: no font here has 1 of the characters (U+E000 first)"), std::string::npos)
        << second;
    fs::remove_all(folder);
}

// A missing file and one with a font's name but no font inside are both refused by the return
// value, without an exception.
TEST(FontFile, RefusesWhatIsNoFont) {
    FontFile font;
    EXPECT_FALSE(font.Load("/nonexistent.ttf"));
    const fs::path dir = coretest::FreshTempFolder("kx_fontfile_");
    std::ofstream(dir / "x.ttf") << "hello";
    EXPECT_FALSE(font.Load((dir / "x.ttf").string()));
    // A FontFile whose loading failed can still be asked, and has no glyphs.
    EXPECT_FALSE(font.HasGlyph('a'));
    fs::remove_all(dir);
    // The length of the list is fixed here, so adding or removing a system font means changing
    // this number too.
    EXPECT_EQ(SystemFontFiles().size(), 12u);
}

// ---- narration

TEST(Narration, ItemSpeechText) {
    struct Case {
        const char* label;
        // Bits joined with "|". The state is spoken only for items that can have one: a checkable
        // item without kItemChecked is "off", while an item with no flags gets no ending.
        uint32_t flags;
        const char* said;
    } const cases[] = {
        {"Resume##pause", 0, "Resume"},
        {"Bloom##b", 0, "Bloom"},
        {"Subtitles", kItemCheckable | kItemChecked, "Subtitles, on"},
        {"Subtitles", kItemCheckable, "Subtitles, off"},
        {"Display", kItemOpenable | kItemOpen, "Display, open"},
        {"Display", kItemOpenable, "Display, closed"},
        {"Volume:  ", 0, "Volume"},
        {"##only", 0, ""},
        {"#", 0, "#"},
    };
    // Speech leaves out the id after "##" and a colon and spaces at the end. A single "#" starts
    // no id and is spoken as it is.
    for (const Case& c : cases) EXPECT_EQ(ItemSpeechText(c.label, c.flags), c.said) << c.label;
}

// A voice that writes down what it is asked.
struct FakeVoice final : SpeechVoice {
    // The list belongs to the test and is only pointed to, so it has to outlive the narrator that
    // holds this voice.
    explicit FakeVoice(std::vector<std::string>* said, bool starts) : said(said), starts(starts) {}
    const char* Name() const override { return "fake"; }
    bool Start(std::string& why) override {
        // The reason is filled in whether or not the voice starts; the test looks for it in the
        // log of the one that doesn't.
        why = "the test's voice is off";
        return starts;
    }
    bool Speak(const std::string& text, int rate, int volume, bool purge, std::string&) override {
        // All the arguments go into one string, so a single comparison checks text, interruption,
        // rate and volume.
        said->push_back(text + (purge ? " (purge)" : "") + " " + std::to_string(rate) + " " + std::to_string(volume));
        return true;
    }
    void Stop() override {}
    std::vector<std::string>* said;
    bool starts;
};

TEST(Narration, ModesQueueAndFallBack) {
    coretest::SavedEnv env;
    env.Save("KX_TTS");
    platform::UnsetEnv("KX_TTS");
    std::vector<std::string> said;
    // This gives a function that makes a voice, not the voice itself. The inner lambda copies
    // `starts`, as the outer call has returned by the time it runs, and refers to `said`, which
    // lives as long as the test.
    const auto voice = [&](bool starts) {
        return [&said, starts] { return std::unique_ptr<SpeechVoice>(new FakeVoice(&said, starts)); };
    };
    {
        Narrator test(true, voice(true));
        EXPECT_TRUE(test.RecordOnly()) << "a test run records only";
        for (int i = 0; i < 40; ++i) test.Speak("line " + std::to_string(i), false);
        test.Speak("", true);
        EXPECT_EQ(test.RecentLines().size(), 32u);
        EXPECT_EQ(test.RecentLines().front(), "line 8");
        // Recording puts nothing into the queue for a voice.
        EXPECT_EQ(test.Pending(), 0u);
    }
    platform::SetEnv("KX_TTS", "log");
    // The variable also silences a narrator that isn't in a test run.
    EXPECT_TRUE(Narrator(false, voice(true)).RecordOnly());
    platform::SetEnv("KX_TTS", "on");
    {
        Narrator spoken(true, voice(true));
        EXPECT_FALSE(spoken.RecordOnly()) << "KX_TTS on speaks in a test run too";
        spoken.SetRateVolume(3.4f, 0.5f);
        // The voice may not be ready as soon as the narrator is built, so this waits for it, for
        // about a second at most (200 x 5 ms).
        for (int i = 0; i < 200 && !spoken.HasVoice(); ++i) platform::SleepMs(5);
        EXPECT_TRUE(spoken.HasVoice());
        spoken.Speak("Resume", true);
        // The line has to be taken from the queue before the narrator goes out of scope. `said` is
        // read only after that, when the narrator is gone.
        for (int i = 0; i < 200 && spoken.Pending() > 0; ++i) platform::SleepMs(5);
    }
    ASSERT_EQ(said.size(), 1u);
    // The rate 3.4 reaches the voice as the whole number 3, and the volume 0.5 as 50 of 100.
    EXPECT_EQ(said[0], "Resume (purge) 3 50");
    // A voice that can't start: one warning with the back end's name and the reason below it.
    testing::internal::CaptureStderr();
    {
        Narrator mute(false, voice(false));
        for (int i = 0; i < 100; ++i) mute.Speak("x" + std::to_string(i), false);
        // At most, not exactly: the voice's failure to start may come before, between or after
        // these calls, and what is pending depends on that.
        EXPECT_LE(mute.Pending(), Narrator::kMaxPending);
        mute.Speak("y", true);
    }
    // The log is taken after the narrator is destroyed, so a warning written late is still in it.
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Narration: no speech voice on this PC (fake)"), std::string::npos) << log;
    EXPECT_NE(log.find("the test's voice is off"), std::string::npos) << log;
}

// The platform's voice doesn't start without a sound card to play on.
TEST(Narration, TheSystemVoiceNeedsASoundOutput) {
    // False stands for a PC without a sound output, which makes the result independent of the
    // machine running the test.
    const std::unique_ptr<SpeechVoice> voice = MakeSystemVoice(false);
    std::string why;
    EXPECT_FALSE(voice->Start(why));
    EXPECT_STREQ(voice->Name(), "espeak-ng");
    EXPECT_EQ(why, "no sound output");
}

// Speaking mode holds at most 64 waiting lines, and an interrupting line drops those waiting.
TEST(Narration, PendingLinesAreBoundedAndInterrupted) {
    coretest::SavedEnv env;
    env.Save("KX_TTS");
    // Cleared so that a value set on this machine can't turn the narrator to recording, where
    // nothing would be pending.
    platform::UnsetEnv("KX_TTS");
    Narrator n(false, [] { return std::unique_ptr<SpeechVoice>(); });   // no voice: nothing is taken
    // With nobody taking lines the count is exact: 100 are spoken and 64 stay.
    for (int i = 0; i < 100; ++i) n.Speak("x", false);
    EXPECT_EQ(n.Pending(), Narrator::kMaxPending);
    n.Speak("a", false);
    n.Speak("b", false);
    // The interrupting line clears the full queue and then waits in it alone, which leaves 1.
    n.Speak("stop", true);
    EXPECT_EQ(n.Pending(), 1u);
}

} // namespace
} // namespace kx
