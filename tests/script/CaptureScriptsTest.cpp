// The scripts' pictures: capture's routes (the read-back frame, the presented frame, a camera),
// the queue served once a frame, its failures and callbacks, screenshot, debug_overlay and the
// picture statistics.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <stb_image.h>
#include <stb_image_write.h>

#include "PictureFile.h"
#include "ScriptTestHost.h"
#include "script/CaptureScripts.h"

using namespace kx;
namespace fs = std::filesystem;

namespace {

// A host whose user folder is a fresh one; `done` collects every on_done call as text.
struct CaptureHost : scripttest::Host {
    // The member initialiser makes the folder before the constructor body runs, so the body can
    // already export its path.
    fs::path root = scripttest::FreshFolder();
    std::string user;
    CaptureHost() {
        // The variable and the title are set before Start(), so scripts meet this folder from
        // their first call on. `user` is the two joined, root/Caps, and it is the prefix of the
        // paths the tests expect back.
        setenv("KX_USER_DIR", root.c_str(), 1);
        context.title = "Caps";
        user = (root / "Caps").string();
        Start();
        // `note` counts its arguments with select('#') and passes each through tostring, because
        // table.concat raises an error on a nil in the list. note('a.png', nil, 32, 16) adds
        // "a.png nil 32 16"; a failure shows its nil path and its reason the same way.
        EXPECT_EQ(Run("done = {}\n"
                      "function note(...) local t = {} for i = 1, select('#', ...) do t[i] = tostring((select(i, ...))) end\n"
                      "  done[#done + 1] = table.concat(t, ' ') end"),
                  "");
    }
    // Scripts stop while the folder and the variable still exist. The variable belongs to the
    // whole process, so it is unset for the tests that follow, and the error_code overload keeps a
    // failed removal from throwing out of a destructor.
    ~CaptureHost() {
        scripts.Stop();
        unsetenv("KX_USER_DIR");
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Each turn is one pass over the capture queue. No renderer runs here, so between passes a
    // test supplies the read-back frame, the camera's picture or the freed slot itself.
    void Pump(int frames = 1) {
        for (int i = 0; i < frames; ++i) impl().RunFrameHooks();
    }
    std::string Done() { return Eval("table.concat(done, '|')"); }
    // The renderer's read-back frame: rows bottom first, top row red and the others blue.
    void ReadBackFrame(int32_t w, int32_t h) {
        // assign resets every byte, so a second call keeps nothing of the frame before it.
        context.frame_picture.assign(static_cast<size_t>(w) * h * 3, 0);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                // Row h - 1 is the top one. At 32 by 16 the red row starts at byte 15 * 32 * 3 =
                // 1440, the end of the buffer, so a picture written without turning it over would
                // show red at the bottom.
                uint8_t* p = &context.frame_picture[(static_cast<size_t>(y) * w + x) * 3];
                (y == h - 1 ? p[0] : p[2]) = 255;
            }
        context.frame_picture_width = w;
        context.frame_picture_height = h;
        // The count goes up last, when pixels and size already agree. It marks a new frame even if
        // the size is the same as before.
        ++context.frame_picture_count;
    }
};

using scripttest::Picture;
Picture Load(const std::string& path) { return scripttest::LoadPicture(path); }

} // namespace

TEST(CaptureScripts, TheMainFrameWithoutTheHudIsTheNextReadBackFrameTurnedUpright) {
    CaptureHost h;
    // Without a path the picture goes to capture.png in the user folder. The path is returned at
    // once, long before a file exists.
    EXPECT_EQ(h.Eval("capture{on_done = note}"), h.user + "/capture.png");
    EXPECT_TRUE(h.context.frame_picture_request);
    // The height follows the frame's shape: 32 by 16 at the raised width of 16 gives 16 by 8.
    EXPECT_EQ(h.Eval("capture{path = 'b/second.png', width = 2, on_done = note}"), h.user + "/b/second.png");
    // In Lua 8 / 4 is the float 2.0, not the integer 2, so this request keeps the frame's full 32
    // by 16.
    EXPECT_EQ(h.Eval("capture{path = 'c.png', width = 8 / 4, on_done = note}"), h.user + "/c.png");
    h.Pump();
    EXPECT_EQ(h.Eval("capture_pending()"), "3") << "no frame was read back yet";
    h.ReadBackFrame(32, 16);
    h.Pump();
    EXPECT_EQ(h.Eval("capture_pending()"), "0");
    EXPECT_EQ(h.Done(), h.user + "/capture.png nil 32 16|" + h.user + "/b/second.png nil 16 8|" + h.user +
                            "/c.png nil 32 16")
        << "both captures of the frame take it; a float width counts as absent; width 2 is raised to 16";
    const Picture p = Load(h.user + "/capture.png");
    ASSERT_EQ(p.width, 32);
    EXPECT_EQ(p.rgb[0], 255) << "the top row is red";
    // The index 31 * 16 is 496, which is 15 * 32 + 16: column 16 of row 15, the last row.
    EXPECT_EQ(p.rgb[(31 * 16 + 0) * 3 + 2], 255) << "the bottom row is blue";
}

TEST(CaptureScripts, PresentedFramesTakeTheSlotOneAtATime) {
    CaptureHost h;
    fs::create_directories(h.user);
    // A file from an earlier run must not pass for the new picture, so one is planted under the
    // first capture's name.
    scripttest::WriteFile(h.user + "/hud.png", "old picture");
    ASSERT_EQ(h.Run("a = capture{path = 'hud.png', hide_hud = false, on_done = note}\n"
                    "b = capture{path = 'hud2.png', hide_hud = false, on_done = note}"),
              "");
    EXPECT_FALSE(fs::exists(h.user + "/hud.png")) << "the old file goes first";
    // The slot holds a single path, and requests for presented frames take turns at it in the
    // order they were queued.
    EXPECT_EQ(h.context.screenshot_slot, h.user + "/hud.png");
    EXPECT_TRUE(h.context.hide_overlays);
    EXPECT_FALSE(h.context.frame_picture_request);
    h.Pump(3);
    EXPECT_EQ(h.context.screenshot_slot, h.user + "/hud.png") << "the second waits for the slot";
    // The frame's present writes the picture and frees the slot.
    std::vector<uint8_t> pixels(24 * 10 * 3, 90);
    // The test plays the renderer. The file is written before the slot is cleared, since the next
    // pass takes the empty slot as done and reads the size, 24 by 10, from the file.
    ASSERT_TRUE(stbi_write_png((h.user + "/hud.png").c_str(), 24, 10, 3, pixels.data(), 24 * 3));
    h.context.screenshot_slot.clear();
    h.Pump();
    EXPECT_EQ(h.Done(), h.user + "/hud.png nil 24 10");
    EXPECT_EQ(h.context.screenshot_slot, h.user + "/hud2.png");
    // The second waited without counting; the pass that issued it counts it twice, so it fails
    // 599 passes later.
    h.Pump(598);
    // The two counts of the issuing pass and these 598 make 600, which is still allowed. The next
    // pass makes 601 and ends the wait.
    EXPECT_EQ(h.Eval("capture_pending()"), "1");
    h.Pump();
    EXPECT_EQ(h.Eval("done[2]"), "nil no picture (no renderer?)");
}

TEST(CaptureScripts, AMainFrameCaptureFailsPast600FramesWithoutAPicture) {
    CaptureHost h;
    ASSERT_EQ(h.Run("capture{on_done = note}"), "");
    // This request is queued before the first pass and counted once in each, so 600 passes leave
    // it waiting and the 601st fails it.
    h.Pump(600);
    EXPECT_EQ(h.Eval("capture_pending()"), "1");
    h.Pump();
    EXPECT_EQ(h.Eval("capture_pending()"), "0");
    EXPECT_EQ(h.Done(), "nil no picture (no renderer?)");
}

TEST(CaptureScripts, CameraShotsAreQueuedInEngineAxesAndWrittenInTheBackground) {
    CaptureHost h;
    // Script axes have Z up: (x, y, z) becomes (x, z, -y), so the position (0, -5, 1) turns into
    // (0, 1, 5). The target is level with it, which leaves a direction of (0, 0, -1) once
    // normalised. The field of view of 200 is cut to 170.
    ASSERT_EQ(h.Run("p = capture{camera = {pos = vec3(0, -5, 1), look = vec3(0, 0, 1), fov = 200},\n"
                    "  path = 'cam.jpg', grain = 0.5, flash = true, width = 64, height = 32, on_done = note}"),
              "");
    ASSERT_EQ(h.context.view_shots.size(), 1u);
    // This reference points into the vector, and the next capture adds to that vector and may move
    // its elements. It must not be used after that call.
    const ViewShot& shot = h.context.view_shots[0];
    EXPECT_EQ(shot.id, 1u);
    EXPECT_EQ(shot.eye, glm::vec3(0.0f, 1.0f, 5.0f));
    EXPECT_NEAR(shot.direction.z, -1.0f, 1e-6f) << "the script's +Y is the engine's -Z";
    EXPECT_NEAR(glm::length(shot.direction), 1.0f, 1e-6f);
    EXPECT_EQ(shot.fov, 170.0f);
    // `flash = true` stands for the default range and intensity; a number would set the range.
    EXPECT_EQ(shot.flash_range, 25.0f);
    EXPECT_EQ(shot.flash_intensity, 800.0f);
    EXPECT_EQ(shot.aspect, 2.0f);
    EXPECT_FALSE(h.context.frame_picture_request);

    // Up in script axes is +Y in the engine. A negative flash range is raised to 0, and a camera
    // without a fov gets 60.
    ASSERT_EQ(h.Run("capture{camera = {dir = vec3(0, 0, 1)}, path = 'up.png', flash = -3}"), "");
    EXPECT_EQ(h.context.view_shots[1].id, 2u);
    EXPECT_NEAR(h.context.view_shots[1].direction.y, 1.0f, 1e-6f);
    EXPECT_EQ(h.context.view_shots[1].flash_range, 0.0f);
    EXPECT_EQ(h.context.view_shots[1].fov, 60.0f);

    CapturePicture picture;
    // The id ties a picture to its request. Only the first shot gets one, so the second stays
    // queued and adds nothing to `done`.
    picture.id = 1;
    // The picture arrives at twice the requested size. The 64 by 32 reported below shows that it
    // is scaled down before it is written.
    picture.width = 128;
    picture.height = 64;
    picture.pixels.assign(128 * 64 * 3, 200);
    h.context.captured_pictures.push_back(std::move(picture));
    // The picture is written on a thread of its own: frames go on while it is, however long the
    // machine takes (a loaded one may need more than a few thousand quick frames).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The loop ends as soon as the callback has run; the time limit only keeps a lost picture from
    // hanging the test, and then the check below fails on an empty `done`.
    while (h.Eval("#done") == "0" && std::chrono::steady_clock::now() < give_up) {
        h.Pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(h.Done(), h.user + "/cam.jpg nil 64 32");
    std::ifstream in(h.user + "/cam.jpg", std::ios::binary);
    // A JPEG file starts with the byte 0xFF and a PNG file with 0x89, so one byte shows that the
    // extension chose the format.
    EXPECT_EQ(in.get(), 0xFF) << "a JPEG";
}

TEST(CaptureScripts, FailuresReachOnDone) {
    struct Case {
        const char* code;
        const char* result;   // capture's value ("" or the path under the user folder)
        const char* done;
    };
    const std::vector<Case> cases = {
        {"capture{target = 5, on_done = note}", "", "nil not a render target"},
        {"capture{path = '/tmp/kx_outside.png', on_done = note}", "", "nil outside the user folder"},
        {"capture{path = '../up.png', on_done = note}", "", "nil outside the user folder"},
        {"capture{thumb = '/tmp/t.png', on_done = note}", "", "nil outside the user folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // A host for each case starts with an empty `done` and an empty queue.
        CaptureHost h;
        EXPECT_EQ(h.Eval(c.code), c.result);
        // No Pump() comes first: a refused capture calls on_done before it returns, gives back an
        // empty string and queues nothing.
        EXPECT_EQ(h.Done(), c.done);
        EXPECT_EQ(h.Eval("capture_pending()"), "0");
    }
    EXPECT_FALSE(fs::exists("/tmp/kx_outside.png"));
    CaptureHost h;
    // A wrong argument type is a script error, unlike a bad field in the table, which goes to
    // on_done.
    EXPECT_NE(h.Run("capture('x')"), "") << "not a table";
}

TEST(CaptureScripts, TheRendererAndTheFileReportTheirFailures) {
    CaptureHost h;
    // A folder that isn't empty stands where the picture should go, so it can be neither removed
    // like an old file nor written over.
    fs::create_directories(h.user + "/folder.png/inside");
    ASSERT_EQ(h.Run("capture{camera = {}, path = 'shot.png', on_done = note}\n"
                    "capture{path = 'folder.png', hide_hud = false, on_done = note}"),
              "");
    // An empty camera table still makes a camera shot. This call drains the queued shots and
    // leaves a failed result for each, which the next pass hands to on_done.
    FailShotsWithoutRenderer(h.context, "no renderer (headless)");
    EXPECT_TRUE(h.context.view_shots.empty());
    h.Pump();
    EXPECT_EQ(h.Done(), "nil no renderer (headless)|nil could not write " + h.user + "/folder.png");
    EXPECT_TRUE(h.context.captured_pictures.empty()) << "the result was taken";
}

TEST(CaptureScripts, CallbacksRunInTheirPassAndTheirErrorsStopNothing) {
    CaptureHost h;
    // All three requests are served by the same frame. The first callback raises an error, the
    // second queues a new capture, and the third shows that the pass went on regardless.
    ASSERT_EQ(h.Run("capture{path = 'a.png', on_done = function() error('boom') end}\n"
                    "capture{path = 'b.png', on_done = function() capture{path = 'c.png'}; counted = capture_pending() end}\n"
                    "capture{path = 'd.png', on_done = note}"),
              "");
    h.ReadBackFrame(16, 16);
    testing::internal::CaptureStderr();
    h.Pump();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("capture{on_done} for " + h.user + "/a.png: "), std::string::npos) << log;
    EXPECT_NE(log.find("boom"), std::string::npos);
    // The served requests have left the queue before the callbacks run, so d.png isn't counted
    // even though its callback is still to come.
    EXPECT_EQ(h.Eval("counted"), "1") << "only the request queued in this pass";
    EXPECT_EQ(h.Done(), h.user + "/d.png nil 16 16");
    // c.png was queued after the frame had been handed out, so it waits for the next one.
    EXPECT_EQ(h.Eval("capture_pending()"), "1");
}

TEST(CaptureScripts, ScreenshotChecksItsPathAndTakesThePresentedFrame) {
    CaptureHost h;
    const fs::path was = fs::current_path();
    // A relative screenshot path is kept as given, so the working directory is moved into the
    // test's own folder.
    fs::current_path(h.root);
    // The three refusals are a path without a file name, a character not allowed in one, and a
    // folder that doesn't exist.
    EXPECT_EQ(h.Eval("screenshot('a/b/')"), "false");
    EXPECT_EQ(h.Eval("screenshot('shot?.png')"), "false");
    EXPECT_EQ(h.Eval("screenshot('/nowhere/x.png')"), "false");
    EXPECT_EQ(h.Eval("capture_pending()"), "0");
    EXPECT_EQ(h.Eval("screenshot('shot.png', {overlay = false, on_done = note})"), "true");
    EXPECT_EQ(h.context.screenshot_slot, "shot.png") << "the path as the script gave it";
    EXPECT_TRUE(h.context.hide_overlays);
    EXPECT_NE(h.Run("screenshot(3)"), "");
    // The working directory belongs to the process. It is put back before the host's destructor
    // removes the folder, and since the checks above are EXPECTs, a failed one doesn't skip this
    // line.
    fs::current_path(was);
}

TEST(CaptureScripts, DebugOverlaySetsOrReadsTheOverlaysState) {
    CaptureHost h;
    EXPECT_EQ(h.Eval("debug_overlay()"), "false");
    h.context.overlay_shown = true;
    EXPECT_EQ(h.Eval("debug_overlay(1)"), "true") << "a number only reads";
    // -1 means that no change is asked for, and 0 asks for the overlay to be hidden.
    EXPECT_EQ(h.context.overlay_request, -1);
    EXPECT_EQ(h.Eval("debug_overlay(false)"), "false");
    EXPECT_EQ(h.context.overlay_request, 0);
    // overlay_shown is still true here, so a pending request outranks the present state.
    EXPECT_EQ(h.Eval("debug_overlay()"), "false") << "the state it is going to have";
    EXPECT_EQ(h.Eval("debug_overlay(true)"), "true");
    EXPECT_EQ(h.Eval("debug_overlay()"), "true");
    // The `ui` table may be absent; if it is there, its `overlay` must be the very same function.
    EXPECT_EQ(h.Eval("ui == nil or ui.overlay == debug_overlay"), "true");
}

TEST(CaptureScripts, ALevelStartForgetsTheOldLevelsPictures) {
    CaptureHost h;
    CapturePicture old;
    // 1 is also the id a fresh host gives its first camera shot, so a leftover result could be
    // mistaken for a new one's.
    old.id = 1;
    old.error = "the render target was removed";
    h.context.captured_pictures.push_back(old);
    h.context.view_shots.push_back(ViewShot{});
    // The constructor has started the scripts once already; this second Start() plays the level
    // change.
    h.Start();
    EXPECT_TRUE(h.context.captured_pictures.empty());
    EXPECT_TRUE(h.context.view_shots.empty());
}

TEST(CaptureScripts, PictureStatisticsAndDifferences) {
    CaptureHost h;
    fs::create_directories(h.user);
    // The lambda returns nothing, as ASSERT_TRUE requires. A failed write leaves only the lambda,
    // and the cases that read the file then fail on their own.
    auto write = [&](const char* name, int w, int hgt, auto colour) {
        std::vector<uint8_t> pixels(static_cast<size_t>(w) * hgt * 3);
        for (int y = 0; y < hgt; ++y)
            for (int x = 0; x < w; ++x) colour(x, y, &pixels[(static_cast<size_t>(y) * w + x) * 3]);
        const std::string path = h.user + "/" + name;
        ASSERT_TRUE(std::string(name).find(".jpg") != std::string::npos
                        ? stbi_write_jpg(path.c_str(), w, hgt, 3, pixels.data(), 90)
                        : stbi_write_png(path.c_str(), w, hgt, 3, pixels.data(), w * 3));
    };
    write("grey.png", 4, 4, [](int, int, uint8_t* p) { p[0] = p[1] = p[2] = 128; });
    // Columns 0 and 1 are black and 2 and 3 white, so the mean is 0.5 and every pixel lies 0.5
    // away from it.
    write("halves.png", 4, 2, [](int x, int, uint8_t* p) { p[0] = p[1] = p[2] = x < 2 ? 0 : 255; });
    write("halves.jpg", 4, 2, [](int x, int, uint8_t* p) { p[0] = p[1] = p[2] = x < 2 ? 0 : 255; });
    // One of the 2 * 2 * 3 = 12 channel values differs from zero.png, and by the full range, hence
    // a difference of 1 / 12.
    write("one.png", 2, 2, [](int x, int y, uint8_t* p) { p[0] = p[1] = p[2] = 0; if (x == 1 && y == 1) p[1] = 255; });
    write("zero.png", 2, 2, [](int, int, uint8_t* p) { p[0] = p[1] = p[2] = 0; });
    struct Case {
        const char* expression;
        const char* value;
    };
    // The rectangle is given in fractions of the picture. x = 2 is held to the last column (white,
    // 1.0), w = 0 still takes one column (black, 0.0), and a string counts as absent. `width`
    // stays that of the whole picture. Unreadable files and pictures of unequal size give nil.
    const std::vector<Case> cases = {
        {"image_stats('grey.png').luma == 128 / 255", "true"},
        {"image_stats('grey.png').r == 128 / 255 and image_stats('grey.png').contrast == 0", "true"},
        {"image_stats('halves.png').luma", "0.5"},
        {"image_stats('halves.png').contrast", "0.5"},
        {"image_stats('halves.png', {x = 0.5, w = 0.5}).luma", "1.0"},
        {"image_stats('halves.png', {x = 2}).luma", "1.0"},
        {"image_stats('halves.png', {w = 0}).luma", "0.0"},
        {"image_stats('halves.png', {x = '0.5'}).luma", "0.5"},
        {"image_stats('halves.png', {x = 0.5, w = 0.5}).width", "4"},
        {"image_stats('missing.png')", "nil"},
        {"image_diff('grey.png', 'grey.png')", "0.0"},
        {"image_diff('one.png', 'zero.png') == 1 / 12", "true"},
        {"image_diff('halves.png', 'halves.jpg') > 0 and image_diff('halves.png', 'halves.jpg') < 0.1", "true"},
        {"image_diff('grey.png', 'halves.png')", "nil"},
        {"image_stats('/etc/hostname')", "nil"},
    };
    for (const Case& c : cases) EXPECT_EQ(h.Eval(c.expression), c.value) << c.expression;
    // Wrong or missing arguments raise an error, while a file that can't be used gives nil.
    EXPECT_NE(h.Run("image_stats(1)"), "");
    EXPECT_NE(h.Run("image_diff('a.png')"), "");
}
