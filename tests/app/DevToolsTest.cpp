// The developer tools' rules: the console's log, history and completion, the overlays' rows, the
// navmesh lines' projection, the reload messages and the level's reload, the crash offer's texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <glm/gtc/matrix_transform.hpp>

#include "app/Application.h"
#include "app/DevTools.h"
#include "dist/CrashReports.h"
#include "render_data/RenderFlags.h"
#include "scene/components/Transform.h"
#include "script/BehaviourView.h"
#include "../base/TempFolder.h"

using namespace kx;
namespace fs = std::filesystem;

namespace {

// Keeps only the rows that show text, in their order. A bar row is known by a bar of 0 or more, so
// an empty bar is left out as well.
std::vector<std::string> Texts(const std::vector<ui::PanelRow>& rows) {
    std::vector<std::string> out;
    for (const ui::PanelRow& r : rows)
        if (!r.separator && r.bar < 0.0f) out.push_back(r.text);
    return out;
}

// Compares whole rows, so a row that merely contains the text doesn't count.
bool Has(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

} // namespace

// A break ends a line rather than opening the next: "one line\n" gives one line without an empty
// one after it, a lone "\n" gives one empty line, and no text gives none.
TEST(ConsoleLog, LinesArePiecesBetweenBreaksAndTheLast400Stay) {
    struct Case {
        const char* text;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a\n\nb", {"a", "", "b"}},
        {"one line\n", {"one line"}},
        {"", {}},
        {"\n", {""}},
        {"x\ny\nz\n", {"x", "y", "z"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A new log for each case, because AppendConsoleText adds to what the log already holds.
        std::deque<std::string> log;
        AppendConsoleText(log, c.text);
        EXPECT_EQ(std::vector<std::string>(log.begin(), log.end()), c.lines);
    }
    std::deque<std::string> log;
    // The lines "0" to "449" are 50 more than the log keeps, so the oldest 50 go from the front
    // and "50" becomes the first.
    for (int i = 0; i < 450; ++i) AppendConsoleText(log, std::to_string(i) + "\n");
    ASSERT_EQ(log.size(), 400u);
    EXPECT_EQ(log.front(), "50");
    EXPECT_EQ(log.back(), "449");
}

TEST(ConsoleLog, OutputThatIsNotUtf8ShowsReplacementCharacters) {
    std::deque<std::string> log;
    // A character cut in half, a stray continuation byte, an overlong slash, and whole ones kept.
    AppendConsoleText(log, std::string("caf\xC3") + "\n" + "a\x80" + "b\n" + "\xC0\xAF" + "\n\xC3\xA9t\xC3\xA9\n");
    // The bad bytes must not swallow the line breaks after them: the four breaks still give four
    // lines.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0], "caf\xEF\xBF\xBD");
    // The literal is in two parts because a hex escape takes every hex digit that follows; joined,
    // the "b" would become part of the last escape.
    EXPECT_EQ(log[1], "a\xEF\xBF\xBD" "b");
    // Each byte of the overlong pair gets its own replacement character, not one for the pair.
    EXPECT_EQ(log[2], "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(log[3], "\xC3\xA9t\xC3\xA9");
}

TEST(ConsoleHistory, UpWalksBackAndStaysOnTheFirstDownComesBackToANewLine) {
    // -1 stands for the new line being typed; 0 to 2 are the stored lines, the oldest first.
    int32_t index = -1;
    std::vector<int32_t> walk;
    // Each step starts from the index the last one returned. Up from -1 lands on the newest of
    // three lines, 2, then goes 1, 0 and stays on 0.
    for (int i = 0; i < 4; ++i) walk.push_back(index = StepConsoleHistory(index, 3, true));
    EXPECT_EQ(walk, (std::vector<int32_t>{2, 1, 0, 0}));
    walk.clear();
    // Carries on from index 0: Down gives 1, then 2, then leaves the stored lines for -1 and stays
    // there.
    for (int i = 0; i < 4; ++i) walk.push_back(index = StepConsoleHistory(index, 3, false));
    EXPECT_EQ(walk, (std::vector<int32_t>{1, 2, -1, -1}));
    EXPECT_EQ(StepConsoleHistory(-1, 0, true), -1);
}

TEST(ConsoleCompletion, OneCandidateReplacesSeveralGiveTheirPrefixAndShortNames) {
    const ConsoleCompletion none = CompleteConsoleLine({});
    EXPECT_FALSE(none.replace);

    // Candidates are whole input lines, not just the word being completed, so a single one can
    // replace the line as it stands and nothing needs listing.
    const ConsoleCompletion one = CompleteConsoleLine({"player.position"});
    EXPECT_TRUE(one.replace);
    EXPECT_EQ(one.line, "player.position");
    EXPECT_TRUE(one.listing.empty());

    const ConsoleCompletion two = CompleteConsoleLine({"player.position", "player.pose"});
    // "position" and "pose" part after "pos", so the line grows only as far as both agree. The
    // listing leaves out the shared "player." to stay short.
    EXPECT_EQ(two.line, "player.pos");
    EXPECT_EQ(two.listing, "position  pose\n");

    const ConsoleCompletion mixed = CompleteConsoleLine({"print(obj:move", "print(obj:mass", "print(o"});
    // The common prefix may be one of the candidates itself. The short names start after the last
    // '.', ':' or '(', so "print(obj:mass" is listed as "mass" and "print(o" as "o".
    EXPECT_EQ(mixed.line, "print(o");
    EXPECT_EQ(mixed.listing, "move  mass  o\n");
}

TEST(ConsoleLines, EnterStoresARepeatedLineOnceAndAnEmptyLineRunsNothing) {
    auto app = std::make_unique<Application>();
    app->dev_tools.RunConsoleLine("");
    EXPECT_TRUE(app->dev_tools.console_history.empty());
    EXPECT_TRUE(app->dev_tools.console_output.empty());
    // Even an empty line asks for the focus again, so that typing can go on after Enter.
    EXPECT_TRUE(app->dev_tools.console_focus);

    app->dev_tools.RunConsoleLine("x = 1");
    app->dev_tools.RunConsoleLine("x = 1");
    app->dev_tools.RunConsoleLine("y");
    // The second "x = 1" equals the line stored just before it and is not added, which leaves "y"
    // at index 1.
    EXPECT_EQ(app->dev_tools.console_history, (std::vector<std::string>{"x = 1", "y"}));
    // Without a level the line's output says so, after the echo.
    ASSERT_GE(app->dev_tools.console_output.size(), 2u);
    EXPECT_EQ(app->dev_tools.console_output[0], "> x = 1");
    EXPECT_EQ(app->dev_tools.console_output[1], "(no level running)");

    ui::ConsoleEdit up;
    up.kind = ui::ConsoleEdit::Kind::History;
    up.up = true;
    // The cursor stands at -1 after a line has run, so the first Up fetches the newest line, "y".
    app->dev_tools.ConsoleInputCallback(up);
    EXPECT_TRUE(up.replace);
    EXPECT_EQ(up.replacement, "y");
    ui::ConsoleEdit down;
    down.kind = ui::ConsoleEdit::Kind::History;
    // Down from the newest line returns to the new line: the text is replaced by an empty one and
    // the cursor is back at -1.
    app->dev_tools.ConsoleInputCallback(down);
    EXPECT_EQ(down.replacement, "");
    EXPECT_EQ(app->dev_tools.console_history_cursor, -1);
}

TEST(ControlHints, EntriesGatherIntoLinesOfSixtyCharacters) {
    const std::string thirty(28, 'a');   // 28 + 2 + 28 = 58 fits; a third passes 60
    EXPECT_EQ(GatherHintLines({thirty, thirty, thirty}), (std::vector<std::string>{thirty + "  " + thirty, thirty}));
    // The two separating spaces don't count: 30 + 30 is 60 and stays on one line.
    const std::string half(30, 'b');
    EXPECT_EQ(GatherHintLines({half, half}), (std::vector<std::string>{half + "  " + half}));
    // A first entry over 60 is preceded by an empty line.
    const std::string longer(61, 'c');
    EXPECT_EQ(GatherHintLines({longer, "E use"}), (std::vector<std::string>{"", longer, "E use"}));
    EXPECT_TRUE(GatherHintLines({}).empty());
}

// The first half compares the complete list, so it also proves that the rows for streaming, the
// navmesh, the live link and the gamepad stay away while their flags are unset.
TEST(StatsOverlay, RowsFollowTheLevelAndTheWorld) {
    StatsInputs in;
    in.level = "yard";
    in.fps = 50.0f;
    in.draws = 12, in.culled = 3, in.instanced = 2, in.lights = 4, in.shadow_faces = 6, in.bodies = 9;
    // The position is shown as x, -z, y: the camera at (1, 2, 3) reads "1.0 -3.0 2.0", with the
    // height last.
    in.camera = {1.0f, 2.0f, 3.0f};
    in.on_ground = true;
    std::vector<std::string> texts = Texts(StatsRows(in));
    const std::vector<std::string> plain = {
        "Quillmoor  |  yard",
        "50.0 FPS (20.00 ms)",
        "Draws 12 (culled 3, 2 instanced)  Lights 4 (6 shadow faces)  Bodies 9",
        "Pos 1.0 -3.0 2.0  [ground]",
        "WASD move  Space jump  Shift sprint  V fly  C camera",
        "E use  LMB pick up  RMB throw  R respawn",
        "F5 reload  F1 overlay  F3 navmesh  Esc pause (rebind keys there)",
    };
    EXPECT_EQ(texts, plain);

    // A level's own hints take the place of the built-in control rows; the row of function keys
    // stays.
    in.hints = {"E open", "Q drop"};
    // on_ground is still true from above, so this also checks that flying wins over standing on
    // the ground.
    in.fly = true;
    in.streams = true, in.cells = 8, in.cells_loaded = 5, in.cells_loading = 1;
    in.navmesh = true, in.polygons = 40, in.obstacles = 2, in.closed_obstacles = 1;
    in.live_link = in.gamepad = true;
    in.flash = "Reloaded yard";
    const std::vector<ui::PanelRow> rows = StatsRows(in);
    texts = Texts(rows);
    EXPECT_FALSE(Has(texts, plain[4]));
    EXPECT_TRUE(Has(texts, "E open  Q drop"));
    EXPECT_TRUE(Has(texts, "Pos 1.0 -3.0 2.0  [FLY]"));
    EXPECT_TRUE(Has(texts, plain[6]));
    EXPECT_TRUE(Has(texts, "World streaming: 5 of 8 cells loaded, 1 loading"));
    EXPECT_TRUE(Has(texts, "Navmesh: 40 polygons, 2 moving obstacles (1 closed)"));
    EXPECT_TRUE(Has(texts, "Live link: Blender connected"));
    EXPECT_TRUE(Has(texts, "Gamepad connected"));
    // The flash message must come last, after the optional rows, and in its own colour. The ASSERT
    // also guards the colour checks, which would say nothing about another row.
    ASSERT_EQ(rows.back().text, "Reloaded yard");
    EXPECT_TRUE(rows.back().coloured);
    EXPECT_FLOAT_EQ(rows.back().colour.g, 1.0f);
}

TEST(ProfilerOverlay, ZonesLeaveOutTheFrameAndGpuTimingsSortLargestFirst) {
    ProfilerInputs in;
    in.fps = 0.0f;   // at most 1000 ms a frame
    in.zones = {{"Frame", 16.0f, 20.0f, 1}};
    std::vector<ui::PanelRow> rows = ProfilerRows(in);
    std::vector<std::string> texts = Texts(rows);
    EXPECT_EQ(texts, (std::vector<std::string>{"Profiler  1000.00 ms a frame", "CPU"}));

    in.fps = 100.0f;
    // The values after a zone's name are its time, its maximum and its count. A negative maximum
    // is not shown, and neither is a count of 1.
    in.zones = {{"Frame", 16.0f, 20.0f, 1}, {"Physics", 4.0f, 5.0f, 1}, {"Scripts", 2.0f, -1.0f, 3}};
    // Given smallest first, so the expected order proves the sorting. The heading shows their sum,
    // 1 + 3 = 4.00 ms.
    in.gpu = {{"Shadows", 1.0f}, {"Scene", 3.0f}};
    rows = ProfilerRows(in);
    texts = Texts(rows);
    const std::vector<std::string> expected = {"Profiler  10.00 ms a frame", "CPU", "Physics", "  4.00 ms", "max  5.00",
                                               "Scripts", "  2.00 ms", "x3", "GPU  4.00 ms", "Scene", "  3.00 ms",
                                               "Shadows", "  1.00 ms"};
    EXPECT_EQ(texts, expected);
    std::vector<float> bars, xs;
    for (const ui::PanelRow& r : rows) {
        if (r.bar >= 0.0f) bars.push_back(r.bar);
        if (r.text == "x3") xs.push_back(r.x);
    }
    // Bars are measured against the longest entry of their own section, not against the 10 ms
    // frame: 4 / 4 and 2 / 4 for the zones, 3 / 3 and 1 / 3 for the GPU.
    EXPECT_EQ(bars, (std::vector<float>{1.0f, 0.5f, 1.0f, 1.0f / 3.0f}));
    EXPECT_EQ(xs, (std::vector<float>{270.0f}));   // no maximum shown: the count moves left

    in.gpu.clear();
    texts = Texts(ProfilerRows(in));
    // rfind from position 0 tests for a prefix: without timings the GPU heading goes too, whatever
    // sum it would show.
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.rfind("GPU", 0) == 0; }), 0);
}

TEST(BehaviourViewRows, NoAgentOrTheGraphWithItsNodes) {
    BehaviourView view;
    EXPECT_EQ(Texts(BehaviourRows(view)),
              (std::vector<std::string>{"Behaviour (F7): no agent. behaviour.debug(obj) picks one."}));
    view.valid = true;
    view.name = "Guard";
    view.graph = "patrol";
    view.kind = "state_tree";
    view.state = "walk";
    view.ticks = 7;
    // The node "Wait" has the same name and type, so its row leaves out the bracketed type. Its "2
    // s" becomes a row of its own, and the flag at the end gives "root" its "> " mark.
    view.nodes = {{1, 0, "root", "selector", "running", "", true},
                  {2, 1, "Wait", "Wait", "success", "2 s", false},
                  {3, 1, "look", "sequence", "failure", "", false}};
    view.blackboard = {{"target", "none"}};
    view.history = {"walk -> idle"};
    const std::vector<ui::PanelRow> rows = BehaviourRows(view);
    const std::vector<std::string> texts = Texts(rows);
    const std::vector<std::string> expected = {"Guard", "patrol (state tree)", "now: walk", "> root  [selector]",
                                               "  Wait", "2 s", "  look  [sequence]", "blackboard", "  target = none",
                                               "ticks 7  aborts 0  transitions 0", "  walk -> idle"};
    EXPECT_EQ(texts, expected);
    // Indent and colour aren't part of the texts, so the rows are looked up by text here. A
    // missing row would pass unnoticed in this loop, but the comparison above has already proved
    // that all three exist.
    for (const ui::PanelRow& r : rows) {
        if (r.text == "  Wait") {
            EXPECT_FLOAT_EQ(r.indent, 14.0f);
        } else if (r.text == "  look  [sequence]") {
            EXPECT_FLOAT_EQ(r.colour.r, 0.95f);
        } else if (r.text == "> root  [selector]") {
            EXPECT_FLOAT_EQ(r.colour.g, 0.86f);
        }
    }
}

TEST(NavmeshLines, PointsBehindTheCameraOrFarOutsideAreDropped) {
    // The camera sits at the origin and looks along -Z. Its aspect of 2 matches the 800 by 400
    // display used below, so a point straight ahead lands in the middle, at (400, 200).
    const glm::mat4 vp = glm::perspective(glm::radians(60.0f), 2.0f, 0.1f, 100.0f) *
                         glm::lookAt(glm::vec3(0.0f), glm::vec3(0.0f, 0.0f, -1.0f), glm::vec3(0.0f, 1.0f, 0.0f));
    glm::vec2 at;
    ASSERT_TRUE(ProjectToDisplay(vp, {0.0f, 0.0f, -10.0f}, 800.0f, 400.0f, at));
    EXPECT_NEAR(at.x, 400.0f, 1e-3f);
    EXPECT_NEAR(at.y, 200.0f, 1e-3f);
    // Behind the camera w is negative, here -5. Dividing by it would put this point in the middle
    // of the display, so the sign has to be checked as well as the result.
    EXPECT_FALSE(ProjectToDisplay(vp, {0.0f, 0.0f, 5.0f}, 800.0f, 400.0f, at));    // behind
    // At a depth of 5 the view reaches 5 * tan(30°) * 2, about 5.8, to each side; 40 is almost
    // seven times that.
    EXPECT_FALSE(ProjectToDisplay(vp, {40.0f, 0.0f, -5.0f}, 800.0f, 400.0f, at));  // far to the side
}

TEST(ScriptReloads, TheMessageCountsAndJoinsTheNames) {
    // The names arrive one to a line. The breaks between them become commas and the last one is
    // dropped.
    EXPECT_EQ(ScriptReloadMessage(2, "door.lua\nplayer.lua\n", true), "Reloaded 2 scripts: door.lua,player.lua");
    EXPECT_EQ(ScriptReloadMessage(1, "door.lua\n", false), "Reloaded 1 script: door.lua");
    // With no script reloaded there is a message only if the text isn't empty and the last
    // argument is true. Zero takes the plural, as the last case shows.
    EXPECT_EQ(ScriptReloadMessage(0, "", true), "");
    EXPECT_EQ(ScriptReloadMessage(0, "door.lua: broken\n", false), "");
    EXPECT_EQ(ScriptReloadMessage(0, "door.lua: broken\n", true), "Reloaded 0 scripts: door.lua: broken");
}

TEST(ScriptReloads, NothingWithoutTheDeveloperToolsAndOnlyF5WithNoHotReload) {
    auto app = std::make_unique<Application>();
    app->run.dev_tools = false;
    // A check sets the timer to 0.5, so a timer still at 0 means that none was made, even though
    // this call asks for one.
    app->dev_tools.HotReloadScripts(1.0f, true);
    EXPECT_FLOAT_EQ(app->dev_tools.script_check_timer, 0.0f);
    app->run.dev_tools = true;
    app->options.no_hot_reload = true;
    app->dev_tools.HotReloadScripts(1.0f, false);
    EXPECT_FLOAT_EQ(app->dev_tools.script_check_timer, 0.0f);   // never checked
    // No time passes in this call, so the check can only come from the request itself.
    app->dev_tools.HotReloadScripts(0.0f, true);
    EXPECT_FLOAT_EQ(app->dev_tools.script_check_timer, 0.5f);   // F5 still checks
}

// Runs the reload on a copy of the test level in a temporary folder, so that the tests may change
// its time and its bytes. Save stands for an editor writing the file, Step for a frame, and
// reloads are counted by the notices they leave.
class LevelReload : public testing::Test {
protected:
    void SetUp() override {
        root_ = coretest::FreshTempFolder("kx-devreload-");
        // The old value must be saved before setenv overwrites it; TearDown puts it back for the
        // tests that follow in the same process.
        env_.Save("KX_USER_DIR");
        setenv("KX_USER_DIR", (root_ / "user").c_str(), 1);
        GlRendererActive = false;
        level_ = root_ / "yard.glb";
        fs::copy_file(fs::path(KX_TEST_DATA_DIR) / "level.glb", level_);
        app_ = std::make_unique<Application>();
        app_->options.level = level_.string();
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
        // loaded level.
        ASSERT_TRUE(app_->LoadLevel());
        app_->StartScene();
    }
    void TearDown() override {
        // The application goes first, while its level file, its folder and the variable still
        // exist.
        app_.reset();
        env_.Restore();
        fs::remove_all(root_);
    }
    // Replaces the content if bytes are given, else changes only the file's time. The time is
    // moved on by whole seconds, one more at each save, so that two saves can't share a time
    // however fast the test runs.
    void Save(const char* bytes = nullptr) {
        if (bytes) std::ofstream(level_, std::ios::binary) << bytes;
        fs::last_write_time(level_, fs::last_write_time(level_) + std::chrono::seconds(++saves_));
    }
    int Reloads() const { return reloads_; }
    // The notice is emptied first because two reloads leave the same text; whatever is there
    // afterwards came from this call. A failed reload leaves a notice and counts too. If nothing
    // happened the earlier text is put back, so a test can still read the last one.
    void Step(float dt) {
        const std::string before = app_->dev_tools.notice;
        app_->dev_tools.notice.clear();
        app_->dev_tools.ReloadLevel(dt);
        if (!app_->dev_tools.notice.empty()) ++reloads_;
        if (app_->dev_tools.notice.empty()) app_->dev_tools.notice = before;
    }

    fs::path root_, level_;
    coretest::SavedEnv env_;
    std::unique_ptr<Application> app_;
    int saves_ = 0, reloads_ = 0;
};

TEST_F(LevelReload, TwoSavesWithinHalfASecondGiveOneReloadWithThePlayerKept) {
    Step(0.0f);   // the first check finds the time LoadLevel recorded
    EXPECT_EQ(Reloads(), 0);
    // One unit away from where the player stands, so that a reload which put the player back at
    // the start would show.
    const glm::vec3 kept = app_->physics.PlayerPosition() + glm::vec3(1.0f, 0.0f, 0.0f);
    app_->physics.TeleportPlayer(kept);
    app_->camera.yaw = 33.0f;
    Save();
    Step(0.2f);
    Save();
    Step(0.2f);
    EXPECT_EQ(Reloads(), 0);
    // The three steps add up to 0.6 s since the first check. The next check falls in this one and
    // finds a single changed time for both saves.
    Step(0.2f);
    EXPECT_EQ(Reloads(), 1);
    EXPECT_EQ(app_->dev_tools.notice, "Reloaded yard");
    EXPECT_FLOAT_EQ(app_->dev_tools.notice_time, 3.0f);
    EXPECT_NEAR(glm::length(app_->physics.PlayerPosition() - kept), 0.0f, 1e-3f);
    EXPECT_FLOAT_EQ(app_->camera.yaw, 33.0f);
    // The reload has recorded the new time, so a further check of the same file does nothing.
    Step(0.6f);
    EXPECT_EQ(Reloads(), 1);

    // Control+F5: the unchanged file loads again at the next check.
    app_->dev_tools.level_write_time = 0;
    Step(0.6f);
    EXPECT_EQ(Reloads(), 2);
}

TEST_F(LevelReload, AFileThatFailsKeepsTheSceneAndWaitsForTheNextChange) {
    Step(0.0f);
    // Counted before the bad save: the same number afterwards shows that the running scene wasn't
    // cleared before the new file proved readable.
    const size_t entities = app_->scene.registry.storage<NameComponent>().size();
    Save("half written");
    Step(0.6f);
    EXPECT_EQ(app_->dev_tools.notice, "Reload failed - see console");
    EXPECT_EQ(app_->scene.registry.storage<NameComponent>().size(), entities);
    Step(0.6f);
    EXPECT_EQ(Reloads(), 1);   // not tried again until the file changes
}

TEST(CrashOfferTexts, FilesAreDescribedInOrderAndTheHostIsCutFromTheAddress) {
    CrashReport report;
    // The last name is nothing but an ending. std::filesystem sees no extension in ".txt", so it
    // has to be matched as the end of the name.
    report.files = {{"crash-1.dmp", 2048}, {"crash-1.log", 1536}, {"crash-1.txt", 100}, {".txt", 10}};
    report.summary = "Segmentation fault, in Frame";
    const ui::CrashOfferView view = CrashOfferTexts(report, "", "https://reports.example.org/v1/crash");
    ASSERT_EQ(view.file_lines.size(), 4u);
    EXPECT_EQ(view.file_lines[0],
              "crash-1.dmp (2 KB): a snapshot of the game's memory at the crash (its threads' stacks and what they used)");
    // Sizes are rounded to the nearest KB: 1536 bytes are 1.5 and show as 2, 100 bytes show as 0.
    EXPECT_EQ(view.file_lines[1], "crash-1.log (2 KB): the game's log of that run (the end of it)");
    EXPECT_EQ(view.file_lines[2], "crash-1.txt (0 KB): what happened: the error and where in the program it was");
    EXPECT_EQ(view.file_lines[3], ".txt (0 KB): what happened: the error and where in the program it was");
    // An empty title gives "The game"; the last check below has a title in its place.
    EXPECT_EQ(view.question.rfind("The game crashed the last time it ran.", 0), 0u);
    EXPECT_NE(view.destination.find("It goes to reports.example.org, and nothing"), std::string::npos);

    // The host ends at the first slash after the scheme, and the scheme may be missing. An empty
    // address gives an empty host.
    EXPECT_EQ(CrashReportHost("https://h.example/a/b"), "h.example");
    EXPECT_EQ(CrashReportHost("h.example/a"), "h.example");
    EXPECT_EQ(CrashReportHost(""), "");
    EXPECT_EQ(CrashOfferTexts(report, "Moor", "").question.rfind("Moor crashed", 0), 0u);
}
