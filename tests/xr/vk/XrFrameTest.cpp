// The frame loop against the stand-in: the session's states, the frame timing, the head and the
// hands, the submission's callbacks and layers, and the haptics.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cmath>
#include <thread>

#include "VulkanThroughRuntime.h"

namespace {

using nlohmann::json;
using xrtest::CaughtLog;

// Small eyes keep the images cheap.
json Config(json extra = json::object()) {
    // A key in `extra` replaces the default of the same name. The 64-pixel width and rect expected
    // further down rest on this "recommended" size at scale 1.0.
    json c = {{"recommended", {64, 64}}, {"max", {256, 256}}};
    for (auto& [key, value] : extra.items()) c[key] = value;
    return c;
}

// A Vulkan session polled until it runs in `state` (focused by default), within 300 polls.
struct Running {
    // Each early return leaves `ok` false, so a test must assert `ok` before it touches the
    // session. `log` is then empty too, because only the polling is caught, not the start of the
    // session.
    explicit Running(const json& config, XrSessionState wanted = XR_SESSION_STATE_FOCUSED) : f(config) {
        if (!f.started || !f.vk->Ready()) return;
        if (!xrtest::StartSession(f.xr, *f.vk, VK_FORMAT_B8G8R8A8_UNORM, 1.0f).started) return;
        log = CaughtLog([&] { ok = PollUntil(wanted); });
    }
    // Returns true only when the session runs and is in `wanted` right after a poll. While it
    // isn't running the loop sleeps 5 ms a turn, so a session that never begins costs about 300 x
    // 5 ms = 1.5 s before this gives up.
    bool PollUntil(XrSessionState wanted) {
        for (int i = 0; i < 300; ++i) {
            f.xr.PollEvents();
            // The match is exact: a wait for VISIBLE fails if the session has already moved on to
            // FOCUSED. A test that wants an earlier state needs a timeline that stops there.
            if (f.xr.Running() && f.xr.State().session_state == wanted) return true;
            if (!f.xr.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // The stand-in's frame number of the frame last waited.
    xrtest::Fixture f;
    bool ok = false;
    std::string log;
};

TEST(XrFrames, DefaultTimelineBeginsAndFocusesWithTheHeadAndHandsAtRest) {
    Running r(Config());
    ASSERT_TRUE(r.ok) << r.log;
    EXPECT_NE(r.log.find("[Quillmoor] info  VR: the headset is showing the game"), std::string::npos) << r.log;
    EXPECT_TRUE(r.f.xr.Focused());
    EXPECT_NEAR(r.f.xr.FramePeriod(), 1.0f / 90.0f, 1e-6f);
    const kx::Xr::Pose& head = r.f.xr.HeadPose();
    ASSERT_TRUE(head.valid);
    EXPECT_FLOAT_EQ(head.position[1], 1.7f);
    // `false` is the left hand and `true` the right one, here and in Vibrate. At rest they mirror
    // each other 0.2 m to either side of the middle.
    for (bool right : {false, true}) {
        const kx::Xr::HandState& h = r.f.xr.Hand(right);
        ASSERT_TRUE(h.grip.valid && h.aim.valid);
        EXPECT_FLOAT_EQ(h.grip.position[0], right ? 0.2f : -0.2f);
        EXPECT_FLOAT_EQ(h.grip.position[1], 1.3f);
        EXPECT_FLOAT_EQ(h.aim.position[2], -0.4f);
        EXPECT_EQ(h.trigger, 0.0f);
    }
    json states = json::array();
    // Each line of the log is a JSON object of its own, so the file is parsed line by line and not
    // as one document.
    std::ifstream in(std::string(getenv("KX_XR_STANDIN_LOG")));
    for (std::string line; std::getline(in, line);) {
        const json j = json::parse(line);
        if (j.value("event", "") == "state") states.push_back(j["state"]);
    }
    // Comparing the whole list also catches a state that is skipped, sent twice or sent out of
    // order.
    EXPECT_EQ(states, json::array({"idle", "ready", "synchronized", "visible", "focused"}));
}

TEST(XrFrames, HandsStayAtTheirDefaultsAndHapticsAreSilentWhileOnlyVisible) {
    // The timeline has no "focused" entry, so the session stays visible. The right trigger is
    // fully pressed from the start, which gives the test a value that must not reach the game
    // without focus.
    const json timeline = json::array({{{"t", 0.0}, {"state", "ready"}},
                                       {{"t", 0.06}, {"state", "synchronized"}},
                                       {{"t", 0.07}, {"state", "visible"}},
                                       {{"t", 0.0}, {"right", {{"trigger", 1.0}}}}});
    Running r(Config({{"timeline", timeline}}), XR_SESSION_STATE_VISIBLE);
    ASSERT_TRUE(r.ok) << r.log;
    // A few more polls give the pressed trigger the chance to show up if input were read without
    // focus.
    for (int i = 0; i < 3; ++i) r.f.xr.PollEvents();
    EXPECT_FALSE(r.f.xr.Focused());
    for (bool right : {false, true}) {
        const kx::Xr::HandState& h = r.f.xr.Hand(right);
        EXPECT_FALSE(h.grip.valid);
        EXPECT_FALSE(h.aim.valid);
        EXPECT_EQ(h.trigger, 0.0f);
    }
    // This pulse has an amplitude and a duration in the accepted range, so only the missing focus
    // can be what holds it back.
    r.f.xr.Vibrate(true, 1.0f, 0.1f);
    EXPECT_TRUE(r.f.runtime.Calls("xrApplyHapticFeedback").empty());
}

TEST(XrFrames, LostHandIsAtTheOriginWithTheIdentityNotItsLastPose) {
    // A null pose is how the timeline says that a hand is no longer tracked. The right hand has no
    // entry and must stay as it was.
    const json timeline = json::array({{{"t", 0.5}, {"left", {{"grip", nullptr}, {"aim", nullptr}}}}});
    Running r(Config({{"timeline", timeline}}));
    ASSERT_TRUE(r.ok) << r.log;
    // Checked before the loss, so that the invalid pose below is a change and not just the
    // starting value.
    ASSERT_TRUE(r.f.xr.Hand(false).grip.valid);
    // The 45 polls are 45 / 90 = 0.5 s; the frames already spent on reaching focus carry the
    // timeline past the entry.
    for (int i = 0; i < 45; ++i) r.f.xr.PollEvents();  // past 0.5 s of frames
    const kx::Xr::HandState& left = r.f.xr.Hand(false);
    EXPECT_FALSE(left.grip.valid);
    EXPECT_FALSE(left.aim.valid);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(left.grip.position[k], 0.0f);
    // The fourth component is w, so with the others at zero this is the identity rotation. A lost
    // hand thus still holds a usable transform instead of an all-zero quaternion.
    EXPECT_EQ(left.grip.orientation[3], 1.0f);
    EXPECT_TRUE(r.f.xr.Hand(true).grip.valid);
}

TEST(XrFrames, APoseWithAnOffRotationIsNotValid) {
    // The runtime's poses are outside input: a rotation of length 2 is no rotation.
    const json timeline = json::array({{{"t", 0.0}, {"left", {{"grip", {{"p", {0.0, 1.0, 0.0}}, {"q", {0.0, 0.0, 0.0, 2.0}}}}}}},
                                       {{"t", 0.0}, {"right", {{"grip", {{"p", {0.0, 1.0, 0.0}}, {"q", {0.0, 0.0, 0.0, 1.005}}}}}}}});
    Running r(Config({{"timeline", timeline}}));
    ASSERT_TRUE(r.ok) << r.log;
    EXPECT_FALSE(r.f.xr.Hand(false).grip.valid);
    // The refused pose is dropped as a whole: the 1.0 the timeline gives for the height is not
    // passed on, even though the position itself was fine.
    EXPECT_EQ(r.f.xr.Hand(false).grip.position[1], 0.0f);
    EXPECT_TRUE(r.f.xr.Hand(true).grip.valid);  // within 0.01 of a unit rotation
    // Grip and aim are judged separately, so a bad grip rotation doesn't cost the hand its aim
    // pose.
    EXPECT_TRUE(r.f.xr.Hand(false).aim.valid);
}

TEST(XrFrames, FramesAdvanceTheTimelineByOnePeriodEach) {
    // The head walks 1 m along +x from 0.05 s to 1.05 s; a frame is 1/90 s.
    const json timeline = json::array({{{"t", 0.05}, {"head", {{"p", {0.0, 1.7, 0.0}}}}},
                                       {{"t", 1.05}, {"head", {{"p", {1.0, 1.7, 0.0}}}}},
                                       {{"t", 0.0}, {"right", {{"trigger", 0.25}, {"stick", {0.5, -0.5}}}}},
                                       {{"t", 0.0}, {"left", {{"stick", {0.0, 1.0}}, {"primary", true}}}}});
    Running r(Config({{"timeline", timeline}}));
    ASSERT_TRUE(r.ok) << r.log;
    const int64_t first = r.f.xr.State().frame_state.predictedDisplayTime;
    for (int i = 0; i < 45; ++i) r.f.xr.PollEvents();
    const int64_t later = r.f.xr.State().frame_state.predictedDisplayTime;
    // One poll is one period, so 45 polls are 45 / 90 x 1e9 = 500,000,000 ns. A period is
    // 11,111,111.1 ns and no whole number, hence the 1000 ns of room for rounding.
    EXPECT_NEAR(double(later - first), 45.0 / 90.0 * 1e9, 1e3);
    const double t = double(later) / 1e9;
    // The head covers 1 m in the second after 0.05 s, so its x equals the seconds passed since
    // then: at a display time of 0.55 s it is at 0.5 m. This also shows that the pose is taken for
    // the predicted display time of the same frame.
    EXPECT_NEAR(r.f.xr.HeadPose().position[0], t - 0.05, 1e-4);
    EXPECT_FLOAT_EQ(r.f.xr.Hand(true).trigger, 0.25f);
    EXPECT_FLOAT_EQ(r.f.xr.Hand(true).stick[0], 0.5f);   // "turn"
    EXPECT_FLOAT_EQ(r.f.xr.Hand(false).stick[1], 1.0f);  // "move"
    EXPECT_TRUE(r.f.xr.Hand(false).primary);
    // The button was pressed on the left hand only; this catches input that is read for one hand
    // and given to both.
    EXPECT_FALSE(r.f.xr.Hand(true).primary);
}

TEST(XrFrames, PerEyeCallbackRunsTwiceOnOneImageWithLayersZeroAndOne) {
    Running r(Config());
    ASSERT_TRUE(r.ok) << r.log;
    std::vector<kx::Xr::Eye> seen;
    r.f.xr.SubmitEachEye([&](int eye, const kx::Xr::Eye& e) {
        // The count of eyes seen so far must equal the index passed in, which proves the order 0,
        // then 1.
        EXPECT_EQ(int(seen.size()), eye);
        seen.push_back(e);
    }, nullptr);
    ASSERT_EQ(seen.size(), 2u);
    // Both eyes share one image with two array layers. What tells them apart is the layer and the
    // view made for it, so the views must differ.
    EXPECT_EQ(seen[0].image, seen[1].image);
    EXPECT_NE(seen[0].image, VK_NULL_HANDLE);
    EXPECT_EQ(seen[0].layer, 0u);
    EXPECT_EQ(seen[1].layer, 1u);
    EXPECT_NE(seen[0].view, seen[1].view);
    EXPECT_TRUE(seen[0].valid && seen[1].valid);
    EXPECT_EQ(seen[0].width, 64);
    // The eyes are 0.064 m apart, all of it along x because the resting head isn't turned.
    EXPECT_NEAR(seen[1].position[0] - seen[0].position[0], 0.064f, 1e-5f);
    EXPECT_FLOAT_EQ(seen[0].fov[0], -0.785f);
    EXPECT_EQ(seen[1].menu_target, nullptr);  // no panel
    const auto ends = r.f.runtime.Calls("xrEndFrame");
    ASSERT_FALSE(ends.empty());
    // The frames begun on the way to focus were ended by later polls; the last entry is the one
    // this submission made.
    const json& last = ends.back();
    EXPECT_EQ(last["result"], "XR_SUCCESS") << last;
    ASSERT_EQ(last["layers"].size(), 1u);
    const json& views = last["layers"][0]["views"];
    EXPECT_EQ(last["layers"][0]["type"], "projection");
    EXPECT_EQ(views[0]["array_index"], 0);
    EXPECT_EQ(views[1]["array_index"], 1);
    EXPECT_EQ(views[1]["rect"], json::array({0, 0, 64, 64}));
    EXPECT_EQ(views[0]["spacewarp"], false);
}

// `layers` counts all layers of the frame, the projection included, and `height` is the quad
// height expected for `width`. NoPanel's height is not read, since its test returns before the
// quad is checked.
struct PanelCase {
    const char* name;
    bool panel;
    float width;
    size_t layers;
    float height;
};
// GoogleTest finds this by its name and argument types and prints the case's name in messages
// instead of the raw bytes of the struct.
void PrintTo(const PanelCase& c, std::ostream* os) { *os << c.name; }

class XrPanelLayer : public ::testing::TestWithParam<PanelCase> {};

TEST_P(XrPanelLayer, TheQuadFollowsThePanelsPoseAndWidth) {
    const PanelCase& c = GetParam();
    Running r(Config());
    ASSERT_TRUE(r.ok) << r.log;
    kx::Xr::MenuPanel panel;
    panel.width = c.width;
    panel.position[1] = 1.55f;
    panel.position[2] = -1.4f;
    // Only compared with null once the callback has returned and never followed, because what it
    // points to need not outlive the callback.
    const kx::Xr::Eye* menu_target = nullptr;
    r.f.xr.SubmitBothEyes([&](const std::array<kx::Xr::Eye, 2>& eyes) { menu_target = eyes[1].menu_target; },
                          c.panel ? &panel : nullptr);
    EXPECT_EQ(menu_target != nullptr, c.panel);
    const json last = r.f.runtime.Calls("xrEndFrame").back();
    EXPECT_EQ(last["result"], "XR_SUCCESS") << last;
    ASSERT_EQ(last["layers"].size(), c.layers) << last;
    // Without a panel there is no second layer to look at, and the const index below needs one.
    if (c.layers < 2) return;
    // The quad comes after the projection. OpenXR composes layers in their order, so the panel
    // appears in front of the scene.
    const json& quad = last["layers"][1];
    EXPECT_EQ(quad["type"], "quad");
    EXPECT_FLOAT_EQ(quad["size"][0].get<float>(), c.width);
    // The height isn't set by the caller: it follows from the width and the 16:9 shape of the menu
    // image. 1.2 x 720 / 1280 = 0.675 and 1.6 x 720 / 1280 = 0.9.
    EXPECT_FLOAT_EQ(quad["size"][1].get<float>(), c.height);
    EXPECT_FLOAT_EQ(quad["pose"]["p"][2].get<float>(), -1.4f);
    // With the source alpha flag the scene stays visible through the transparent parts of the
    // panel.
    EXPECT_EQ(quad["flags"], XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT);
}

// The names become part of the test names, where GoogleTest takes only letters, digits and
// underscores, and they must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Cases, XrPanelLayer,
                         ::testing::Values(PanelCase{"NoPanel", false, 1.2f, 1, 0.0f},
                                           PanelCase{"Standard", true, 1.2f, 2, 0.675f},
                                           PanelCase{"Wide", true, 1.6f, 2, 0.9f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(XrFrames, NothingIsDrawnWhenTheRuntimeSaysNotToRender) {
    Running r(Config({{"timeline", json::array({{{"t", 0.0}, {"should_render", false}}})}}));
    ASSERT_TRUE(r.ok) << r.log;
    int calls = 0;
    r.f.xr.SubmitEachEye([&](int, const kx::Xr::Eye&) { ++calls; }, nullptr);
    // Both ways of submitting must respect the runtime's answer, so the one counter is shared.
    r.f.xr.SubmitBothEyes([&](const std::array<kx::Xr::Eye, 2>&) { ++calls; }, nullptr);
    EXPECT_EQ(calls, 0);
    const json last = r.f.runtime.Calls("xrEndFrame").back();
    EXPECT_EQ(last["result"], "XR_SUCCESS");
    // A frame that was begun has to be ended even when nothing is drawn, otherwise the frame loop
    // can't go on. It is ended with an empty list of layers.
    EXPECT_TRUE(last["layers"].empty());
}

TEST(XrFrames, AFrameLeftOpenIsEndedEmptyByTheNextPoll) {
    Running r(Config());
    ASSERT_TRUE(r.ok) << r.log;
    // Reaching focus has already ended some frames, so the test compares with this count and not
    // with a fixed number.
    const size_t before = r.f.runtime.Calls("xrEndFrame").size();
    r.f.xr.PollEvents();  // the frame the fixture waited last was never submitted
    const auto ends = r.f.runtime.Calls("xrEndFrame");
    ASSERT_EQ(ends.size(), before + 1);
    EXPECT_EQ(ends.back()["result"], "XR_SUCCESS");
    EXPECT_TRUE(ends.back()["layers"].empty());
    for (const json& end : ends) EXPECT_EQ(end["result"], "XR_SUCCESS") << end;
}

TEST(XrFrames, FieldOfViewBeyondARightAngleEndsTheFrameWithNoLayers) {
    // The left angle of -1.6 rad lies just beyond a right angle (about -1.571), where the tangent
    // changes its sign and no projection can be built from it. The other three angles are
    // ordinary.
    Running r(Config({{"fov", {-1.6, 0.785, 0.785, -0.785}}}));
    ASSERT_TRUE(r.ok) << r.log;
    int calls = 0;
    r.f.xr.SubmitEachEye([&](int, const kx::Xr::Eye&) { ++calls; }, nullptr);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(r.f.runtime.Calls("xrEndFrame").back()["layers"].empty());
}

TEST(XrFrames, ImagesNeverHandedOverDropTheFrameAndWarnOnce) {
    Running r(Config({{"hold_images", true}}));
    ASSERT_TRUE(r.ok) << r.log;
    int calls = 0;
    const std::string log = CaughtLog([&] {
        // Two frames are dropped so that a warning repeated for each frame would be counted twice.
        // The poll after each submission opens the frame for the next one.
        for (int i = 0; i < 2; ++i) {
            r.f.xr.SubmitEachEye([&](int, const kx::Xr::Eye&) { ++calls; }, nullptr);
            r.f.xr.PollEvents();
        }
    });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(xrtest::Count(log, "VR: the headset didn't hand over an image in time; a frame was dropped"), 1) << log;
    const json last = r.f.runtime.Calls("xrEndFrame").back();
    EXPECT_EQ(last["result"], "XR_SUCCESS");
    EXPECT_TRUE(last["layers"].empty());
}

// `amplitudeSent` and `nanoseconds` are what the runtime should receive; they are read only when
// `sent` is true.
struct HapticCase {
    const char* name;
    float amplitude;
    float seconds;
    bool sent;
    double amplitudeSent;
    int64_t nanoseconds;
};
void PrintTo(const HapticCase& c, std::ostream* os) { *os << c.name; }

class XrHaptics : public ::testing::TestWithParam<HapticCase> {};

TEST_P(XrHaptics, PulsesAreClampedAndTheirDurationsChecked) {
    const HapticCase& c = GetParam();
    Running r(Config());
    ASSERT_TRUE(r.ok) << r.log;
    r.f.xr.Vibrate(true, c.amplitude, c.seconds);
    const auto sent = r.f.runtime.Calls("xrApplyHapticFeedback");
    // A refused pulse must not reach the runtime at all, not even with a duration of zero.
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    if (!c.sent) return;
    EXPECT_EQ(sent[0]["hand"], "right");
    EXPECT_DOUBLE_EQ(sent[0]["amplitude"].get<double>(), c.amplitudeSent);
    EXPECT_EQ(sent[0]["duration_ns"].get<int64_t>(), c.nanoseconds);
}

// An amplitude out of range is clamped and still sent: 2.0 becomes 1.0 and -1.0 becomes 0.0. A
// duration that is negative, infinite or NaN drops the pulse, while a long one is cut: 30 s
// becomes 10 s, or 10,000,000,000 ns, which needs more than 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, XrHaptics,
    ::testing::Values(HapticCase{"AmplitudeTwoIsOne", 2.0f, 0.25f, true, 1.0, 250000000},
                      HapticCase{"NegativeAmplitudeIsZero", -1.0f, 0.5f, true, 0.0, 500000000},
                      HapticCase{"LongPulseIsCutToTenSeconds", 0.5f, 30.0f, true, 0.5, 10000000000},
                      HapticCase{"NegativeDurationIsDropped", 0.5f, -0.1f, false, 0.0, 0},
                      HapticCase{"EndlessDurationIsDropped", 0.5f, INFINITY, false, 0.0, 0},
                      HapticCase{"UndefinedDurationIsDropped", 0.5f, NAN, false, 0.0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(XrFrames, StoppingEndsTheSessionAndExitingAsksTheGameToLeave) {
    const json timeline = json::array({{{"t", 0.4}, {"state", "stopping"}}, {{"t", 0.45}, {"state", "exiting"}}});
    Running r(Config({{"timeline", timeline}}));
    ASSERT_TRUE(r.ok) << r.log;
    std::string log = CaughtLog([&] {
        // The loop ends at the exit request or after 300 polls, so a request that never comes
        // fails the test instead of hanging it. The sleep spaces the polls out once the session
        // has stopped.
        for (int i = 0; i < 300 && !r.f.xr.ExitRequested(); ++i) {
            r.f.xr.PollEvents();
            if (!r.f.xr.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_TRUE(r.f.xr.ExitRequested());
    EXPECT_FALSE(r.f.xr.Running());
    EXPECT_NE(log.find("[Quillmoor] info  VR: the headset stopped showing the game"), std::string::npos) << log;
    const auto ended = r.f.runtime.Calls("xrEndSession");
    // Stopping and exiting arrive one after the other, but the session may be ended only once.
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["result"], "XR_SUCCESS");
}

// The calls of the stand-in's log in their order, and the states it sent, as one list of names.
std::vector<std::string> CallsAndStates() {
    std::vector<std::string> out;
    std::ifstream in(std::string(getenv("KX_XR_STANDIN_LOG")));
    for (std::string line; std::getline(in, line);) {
        // Parsing without exceptions turns a broken line into a discarded value, which isn't an
        // object and is skipped.
        const json j = json::parse(line, nullptr, false);
        if (!j.is_object()) continue;
        // A call is written as its name, a space and its result. One logged without a result keeps
        // the space at its end, as in "xrRequestExitSession ", and a search has to include it.
        if (j.contains("call")) out.push_back(j["call"].get<std::string>() + " " + j.value("result", ""));
        else if (j.value("event", "") == "state") out.push_back("state " + j["state"].get<std::string>());
    }
    return out;
}

// The list from the first match on, with the match itself at index 0. It is empty when there is no
// match, so callers check the size before they index.
std::vector<std::string> After(const std::vector<std::string>& list, const std::string& first) {
    const auto at = std::find(list.begin(), list.end(), first);
    return at == list.end() ? std::vector<std::string>{} : std::vector<std::string>(at, list.end());
}

// A stop asks a running session to exit and ends it once the runtime says stopping; a session
// the runtime already stopped is only destroyed.
TEST(XrFrames, EndingTheSessionWaitsForTheRuntimesStopping) {
    {
        Running r(Config());
        ASSERT_TRUE(r.ok) << r.log;
        const std::string log = CaughtLog([&] { r.f.xr.EndSession(); });
        EXPECT_FALSE(r.f.xr.Active());
        EXPECT_NE(log.find("VR: the headset stopped showing the game"), std::string::npos) << log;
        // The next two entries must be the runtime's stopping state and then the end of the
        // session. xrEndSession is only allowed in the stopping state, so ending straight after
        // the request would be refused.
        const std::vector<std::string> stop = After(CallsAndStates(), "xrRequestExitSession ");
        ASSERT_GE(stop.size(), 3u);
        EXPECT_EQ(stop[1], "state stopping");
        EXPECT_EQ(stop[2], "xrEndSession XR_SUCCESS");
        EXPECT_EQ(std::count(stop.begin(), stop.end(), "xrEndSession XR_SUCCESS"), 1);
    }
    {
        Running r(Config({{"timeline", json::array({{{"t", 0.3}, {"state", "stopping"}}})}}));
        ASSERT_TRUE(r.ok) << r.log;
        // The timeline stops the session at 0.3 s. The polls must see that first, so that
        // EndSession finds a session that no longer runs.
        for (int i = 0; i < 300 && r.f.xr.Running(); ++i) r.f.xr.PollEvents();
        ASSERT_FALSE(r.f.xr.Running());
        r.f.xr.EndSession();
        EXPECT_FALSE(r.f.xr.Active());
        // OpenXR refuses an exit request for a session that isn't running, and no stopping state
        // would follow to wait for.
        EXPECT_TRUE(r.f.runtime.Calls("xrRequestExitSession").empty());
        const auto ended = r.f.runtime.Calls("xrEndSession");
        ASSERT_EQ(ended.size(), 1u);  // the runtime's own stop only
        EXPECT_EQ(ended[0]["result"], "XR_SUCCESS");
    }
}

TEST(XrFrames, ARefusedBeginWarnsAndNothingRuns) {
    // The fixture is used directly because Running would wait for a focus that can't come.
    xrtest::Fixture f(Config({{"fail", {"xrBeginSession"}}}));
    ASSERT_TRUE(f.started && f.vk->Ready());
    ASSERT_TRUE(xrtest::StartSession(f.xr, *f.vk, VK_FORMAT_B8G8R8A8_UNORM, 1.0f).started);
    const std::string log = CaughtLog([&] {
        // About 40 x 5 ms = 200 ms of polling, enough turns for the ready state to arrive and the
        // begin to be tried and refused.
        for (int i = 0; i < 40; ++i) {
            f.xr.PollEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_FALSE(f.xr.Running());
    EXPECT_NE(log.find("[Quillmoor] warn  VR: xrBeginSession failed (XR_ERROR_RUNTIME_FAILURE)"), std::string::npos)
        << log;
    // Frames belong to a running session, so a refused begin must not lead to any frame calls.
    EXPECT_TRUE(f.runtime.Calls("xrEndFrame").empty());
}

} // namespace
