// The speech text: which lines show as subtitles and bubbles at which distances, the stack of
// rows with its limit, names, colours, boxes and outlines, and the newest subtitle published for
// the narrator. Drawn onto a canvas that records every call and measures text by its bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "gameplay/FaceSpeech.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "ui/Bidi.h"
#include "ui/Captions.h"
#include "ui/TextCanvas.h"

using namespace kx;

namespace {

// Checks what FaceSpeech draws for spoken lines, using a canvas that needs no renderer. A Stage
// puts lines straight into speech.lines without going through Say, and DrawSubtitlesAndBubbles
// then writes to a RecordingCanvas, which keeps the calls in the order they came. The tests pick
// calls back out by colour or corner rounding and compare their places and opacities with the
// published last_subtitle and bubble_count. Text width is a plain count of bytes, so expected
// coordinates can be worked out by hand. Calls pile up over several draws, so a test that draws
// twice must clear them in between.
struct DrawCall {
    enum Kind { Rect, Triangle, Text } kind;
    glm::vec2 a{0.0f}, b{0.0f}, c{0.0f};
    std::uint32_t color = 0;
    float size = 0.0f, rounding = 0.0f, wrap = 0.0f;
    std::string text;
    // Opacity sits in the top byte and colour in the lower three, so 0x7FFFFFFF is white at
    // opacity 127.
    int Alpha() const { return int(color >> 24); }
};

// Each byte is half the font size wide; a wrapped text breaks into as many lines as it needs.
class RecordingCanvas final : public TextCanvas {
public:
    std::vector<DrawCall> calls;
    float FontSize() const override { return 20.0f; }
    glm::vec2 MeasureText(std::string_view text, float size, float wrap) const override {
        const float w = float(text.size()) * size * 0.5f;
        // A text that is too wide takes the full wrap width: 100 bytes at size 20 are 1000 wide,
        // so a wrap of 280 gives ceil(3.57) = 4 lines and a height of 80. A wrap of 0 means no
        // wrapping.
        if (wrap > 0.0f && w > wrap) return {wrap, size * std::ceil(w / wrap)};
        return {w, size};
    }
    void FillRect(glm::vec2 min, glm::vec2 max, std::uint32_t color, float rounding) override {
        // The values go in by position, so they must follow DrawCall's field order: kind, three
        // points, colour, size, rounding, wrap, text.
        calls.push_back({DrawCall::Rect, min, max, {}, color, 0.0f, rounding, 0.0f, {}});
    }
    void FillTriangle(glm::vec2 a, glm::vec2 b, glm::vec2 c, std::uint32_t color) override {
        calls.push_back({DrawCall::Triangle, a, b, c, color, 0.0f, 0.0f, 0.0f, {}});
    }
    void DrawText(glm::vec2 at, float size, std::uint32_t color, std::string_view text, float wrap) override {
        // The text is copied because the view need not outlive the call, while the tests read it
        // after drawing.
        calls.push_back({DrawCall::Text, at, {}, {}, color, size, 0.0f, wrap, std::string(text)});
    }
    // The text calls in white or in the bubbles' ink: the words themselves, not their outlines.
    std::vector<DrawCall> Texts(std::uint32_t rgb) const {
        std::vector<DrawCall> out;
        for (const DrawCall& d : calls)
            if (d.kind == DrawCall::Text && (d.color & 0xFFFFFF) == rgb) out.push_back(d);
        return out;
    }
    // A negative rounding matches every shape of the kind. The exact float comparison works
    // because the canvas stores the value it was given; the tests tell bubble boxes (9) from
    // subtitle boxes (5) this way.
    std::vector<DrawCall> Of(DrawCall::Kind kind, float rounding = -1.0f) const {
        std::vector<DrawCall> out;
        for (const DrawCall& d : calls)
            if (d.kind == kind && (rounding < 0.0f || d.rounding == rounding)) out.push_back(d);
        return out;
    }
};

constexpr std::uint32_t kWhite = 0xFFFFFF;
// Packed with opacity 0 because Texts masks off the top byte before it compares; a colour with any
// opacity in it would match nothing.
constexpr std::uint32_t kBubbleInk = PackColor(30, 24, 18, 0);
constexpr float kWidth = 1280.0f, kHeight = 720.0f;

// A camera at the origin looking along -Z and speakers placed straight ahead of it.
struct Stage {
    Scene scene;
    Camera camera;
    FaceSpeech speech;
    RecordingCanvas canvas;
    std::int32_t nextId = 1;

    Stage() { camera.position = glm::vec3(0.0f); }

    entt::entity Speak(const std::string& name, const std::string& text, float distance, bool bubble = false) {
        Transform t;
        // A negative distance puts the speaker behind the camera.
        t.position = glm::vec3(0.0f, 0.0f, -distance);
        // The entity gets a stand-by name, but the line keeps the empty one, so a nameless speaker
        // is drawn without a prefix.
        const entt::entity e = scene.CreateEntity(name.empty() ? "Someone" : name, t);
        scene.UpdateWorldTransforms();
        SpokenLine& line = speech.lines[e];
        line.id = nextId++;
        line.text = text;
        line.name = name;
        line.bubble = bubble;
        // One second is past the bubble's 0.12 s fade-in, so bubbles have their full opacity for
        // the distance unless a test lowers this.
        line.elapsed = 1.0f;
        return e;
    }
    void Draw() { speech.DrawSubtitlesAndBubbles(scene, camera, kWidth, kHeight, canvas); }
};

TEST(SpeechText, NoLinesDrawNothing) {
    Stage s;
    // Old values are set first, so the checks below show that a draw with no lines resets them and
    // does not merely leave them alone.
    s.speech.last_subtitle = "old";
    s.speech.bubble_count = 3;
    s.Draw();
    EXPECT_TRUE(s.canvas.calls.empty());
    EXPECT_EQ(s.speech.last_subtitle, "");
    EXPECT_EQ(s.speech.bubble_count, 0);
}

TEST(SpeechText, AZeroDisplayDrawsNothingAndPublishesNothing) {
    Stage s;
    s.Speak("Guard", "Halt", 5.0f, true);
    s.speech.DrawSubtitlesAndBubbles(s.scene, s.camera, 0.0f, kHeight, s.canvas);
    EXPECT_TRUE(s.canvas.calls.empty());
    EXPECT_EQ(s.speech.last_subtitle, "");
}

TEST(SpeechText, TheThreeNewestRowsShowNewestAtTheBottomAndEndedLinesGoFirst) {
    Stage s;
    // Its last value, 99, is above the ids 1 to 4 of the current lines, yet it is the ended line
    // that gives way when only three rows fit.
    s.speech.ended_lines.push_back({"Old", "faded", 0.3f, 99});
    for (const char* text : {"one", "two", "three", "four"}) s.Speak("", text, 5.0f);
    s.Draw();
    const std::vector<DrawCall> rows = s.canvas.Texts(kWhite);
    // The rows are indexed next, so a wrong count has to end the test here.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].text, "four");
    EXPECT_EQ(rows[1].text, "three");
    EXPECT_EQ(rows[2].text, "two");
    // Row text size 20 x 1.1: the newest row's bottom edge is at 0.86 of the height.
    EXPECT_FLOAT_EQ(rows[0].size, 22.0f);
    // With a height of 720 the bottom edge is at 619.2 and the newest row starts at 597.2. The
    // next one starts at 561.2, one text height and a gap of 14 further up.
    EXPECT_FLOAT_EQ(rows[0].a.y, 0.86f * kHeight - 22.0f);
    EXPECT_FLOAT_EQ(rows[1].a.y, rows[0].a.y - 14.0f - 22.0f);
    EXPECT_EQ(s.speech.last_subtitle, "four");
}

TEST(SpeechText, AnEndedLineFadesInTheStack) {
    Stage s;
    s.speech.ended_lines.push_back({"", "going", 0.3f, 1});
    s.Draw();
    const std::vector<DrawCall> rows = s.canvas.Texts(kWhite);
    ASSERT_EQ(rows.size(), 1u);
    // Half of 255 is 127.5, and the fraction is dropped.
    EXPECT_EQ(rows[0].Alpha(), 127);
    EXPECT_EQ(s.speech.last_subtitle, "") << "only a current line is published";
}

TEST(SpeechText, SubtitlesOffLeaveTheBubbles) {
    Stage s;
    s.speech.settings.subtitles = false;
    s.speech.ended_lines.push_back({"", "gone", 0.5f, 1});
    s.Speak("Guard", "Halt", 5.0f, true);
    s.Draw();
    // Subtitle words are white and bubble words are in the ink colour, so no white text means no
    // subtitle row, neither for the current line nor for the ended one.
    EXPECT_TRUE(s.canvas.Texts(kWhite).empty());
    EXPECT_EQ(s.speech.last_subtitle, "");
    EXPECT_EQ(s.speech.bubble_count, 1);
}

struct DistanceCase {
    float distance;
    float ownRange;
    bool subtitle;
    int bubbleAlpha;   // -1: no bubble
};

TEST(SpeechText, DistanceDecidesSubtitleAndBubbleOpacity) {
    // An own range of 0 leaves the usual limit of 30 m. At exactly 30 m the subtitle still shows
    // but the bubble is gone, and at 30.1 m both are gone. An own range of 5 hides a line at 10 m
    // that would otherwise show.
    const DistanceCase cases[] = {
        {10.0f, 0.0f, true, 235}, {25.0f, 0.0f, true, 97}, {30.0f, 0.0f, true, -1},
        {30.1f, 0.0f, false, -1}, {10.0f, 5.0f, false, -1},
    };
    for (const DistanceCase& c : cases) {
        Stage s;
        const entt::entity e = s.Speak("", "Over here", c.distance, true);
        s.speech.lines[e].range = c.ownRange;
        s.Draw();
        SCOPED_TRACE(testing::Message() << c.distance << " m, own range " << c.ownRange);
        EXPECT_EQ(s.speech.last_subtitle == "Over here", c.subtitle);
        const std::vector<DrawCall> boxes = s.canvas.Of(DrawCall::Rect, 9.0f);
        EXPECT_EQ(s.speech.bubble_count, c.bubbleAlpha >= 0 ? 1 : 0);
        ASSERT_EQ(boxes.size(), c.bubbleAlpha >= 0 ? 1u : 0u);
        if (c.bubbleAlpha >= 0) { EXPECT_EQ(boxes[0].Alpha(), c.bubbleAlpha); }
    }
}

TEST(SpeechText, ABubbleFadesInOverItsFirstTwelveHundredths) {
    Stage s;
    const entt::entity e = s.Speak("", "Hi", 5.0f, true);
    s.speech.lines[e].elapsed = 0.06f;
    s.Draw();
    const std::vector<DrawCall> boxes = s.canvas.Of(DrawCall::Rect, 9.0f);
    ASSERT_EQ(boxes.size(), 1u);
    // 0.06 s is half of the 0.12 s fade-in, and half of the full 235 is 117.5, cut to 117. The
    // words fade together with their box.
    EXPECT_EQ(boxes[0].Alpha(), 117);
    EXPECT_EQ(s.canvas.Texts(kBubbleInk)[0].Alpha(), 117);
}

TEST(SpeechText, ABubbleSitsAboveTheSpeakerWithItsPointerOnTheAnchor) {
    Stage s;
    s.Speak("", "Hi", 5.0f, true);
    s.Draw();
    const glm::mat4 vp = s.camera.ProjectionMatrix(kWidth / kHeight) * s.camera.ViewMatrix();
    // Without a head bone the anchor is 2.1 m above the speaker's origin, which stands at y = 0.
    const glm::vec4 clip = vp * glm::vec4(0.0f, 2.1f, -5.0f, 1.0f);
    // Clip space points up and pixel rows count down, hence the flip: a clip.y / clip.w of 0.5
    // becomes 0.75 and then 0.25, which is row 180 of 720.
    const float sy = (1.0f - (clip.y / clip.w * 0.5f + 0.5f)) * kHeight;
    const std::vector<DrawCall> tips = s.canvas.Of(DrawCall::Triangle);
    ASSERT_EQ(tips.size(), 1u);
    EXPECT_NEAR(tips[0].c.x, kWidth / 2.0f, 1e-3f);
    EXPECT_NEAR(tips[0].c.y, sy, 1e-3f);
    // Of returns a temporary vector, so the element is copied and not held by reference.
    const DrawCall box = s.canvas.Of(DrawCall::Rect, 9.0f)[0];
    EXPECT_FLOAT_EQ(box.b.y, sy - 10.0f);
    EXPECT_FLOAT_EQ(tips[0].a.y, box.b.y);
    // Size factor 1.15 - 5/30 x 0.35 on the base size; the text starts 10 and 6 inside the box.
    const DrawCall text = s.canvas.Texts(kBubbleInk)[0];
    // At 5 m the factor is about 1.092, which makes the text about 21.83 high; nearer speakers get
    // larger words.
    EXPECT_NEAR(text.size, 20.0f * (1.15f - 5.0f / 30.0f * 0.35f), 1e-4f);
    EXPECT_FLOAT_EQ(text.wrap, 280.0f);
    EXPECT_FLOAT_EQ(text.a.x, box.a.x + 10.0f);
    EXPECT_FLOAT_EQ(text.a.y, box.a.y + 6.0f);
}

TEST(SpeechText, TheHeadBoneLiftsTheBubbleUntilItIsDestroyed) {
    Stage s;
    const entt::entity speaker = s.Speak("", "Hi", 5.0f, true);
    Transform headAt;
    headAt.position = glm::vec3(0.0f, 3.0f, -5.0f);
    const entt::entity head = s.scene.CreateEntity("Head", headAt);
    // Speak updated the transforms before the head existed, so they are updated again to give the
    // head its world position.
    s.scene.UpdateWorldTransforms();
    s.speech.faces[speaker].head = head;
    const glm::mat4 vp = s.camera.ProjectionMatrix(kWidth / kHeight) * s.camera.ViewMatrix();
    auto screenY = [&](float y) {
        const glm::vec4 clip = vp * glm::vec4(0.0f, y, -5.0f, 1.0f);
        return (1.0f - (clip.y / clip.w * 0.5f + 0.5f)) * kHeight;
    };
    s.Draw();
    // The head is at 3.0, so the anchor sits 0.45 m above it.
    EXPECT_NEAR(s.canvas.Of(DrawCall::Triangle)[0].c.y, screenY(3.45f), 1e-3f);
    // The face still holds the destroyed entity's handle, so drawing has to check that it is valid
    // and go back to the height of 2.1 m.
    s.scene.registry.destroy(head);
    s.canvas.calls.clear();
    s.Draw();
    EXPECT_NEAR(s.canvas.Of(DrawCall::Triangle)[0].c.y, screenY(2.1f), 1e-3f);
}

TEST(SpeechText, ASpeakerBehindTheCameraHasOnlyASubtitle) {
    Stage s;
    // Five metres is within range in any direction, so the subtitle stays. The bubble needs a
    // point on the screen, and there is none behind the camera.
    s.Speak("", "Behind you", -5.0f, true);
    s.Draw();
    EXPECT_EQ(s.speech.bubble_count, 0);
    EXPECT_TRUE(s.canvas.Of(DrawCall::Triangle).empty());
    EXPECT_EQ(s.speech.last_subtitle, "Behind you");
}

TEST(SpeechText, ADestroyedSpeakerOrAnEmptyTextShowsNothing) {
    Stage s;
    const entt::entity gone = s.Speak("A", "Gone", 5.0f, true);
    s.Speak("B", "", 5.0f, true);
    // Only the entity goes; its entry stays in speech.lines, so drawing has to skip lines whose
    // speaker no longer exists.
    s.scene.registry.destroy(gone);
    s.Draw();
    EXPECT_TRUE(s.canvas.calls.empty());
    EXPECT_EQ(s.speech.last_subtitle, "");
}

TEST(SpeechText, TheNamePrefixTakesTheSpeakersColourAndStandsLeft) {
    Stage s;
    s.Speak("Guard", "Hold the gate", 5.0f);
    s.Draw();
    EXPECT_EQ(s.speech.last_subtitle, "Guard: Hold the gate");
    const Rgba c = Captions::SpeakerColor("Guard");
    const std::uint32_t rgb = PackColor(ColorByte(c[0]), ColorByte(c[1]), ColorByte(c[2]), 0);
    const std::vector<DrawCall> prefix = s.canvas.Texts(rgb);
    const std::vector<DrawCall> text = s.canvas.Texts(kWhite);
    ASSERT_EQ(prefix.size(), 1u);
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(prefix[0].text, "Guard: ");
    // "Guard: " is 7 bytes of 11 each, or 77. With the 13 bytes of text the row is 220 wide, so
    // the prefix starts at 530 and the text at 607.
    EXPECT_FLOAT_EQ(text[0].a.x, prefix[0].a.x + 7.0f * 11.0f) << "the text follows the prefix's width";
    // The whole row is centred, wrapped at 0.7 of the width (below 900) less the prefix.
    EXPECT_FLOAT_EQ(prefix[0].a.x, kWidth / 2.0f - 20.0f * 11.0f / 2.0f);
    // 0.7 of 1280 is 896, and 77 less leaves 819 for the text.
    EXPECT_FLOAT_EQ(text[0].wrap, 0.7f * kWidth - 77.0f);
}

TEST(SpeechText, NamesAndColoursFollowTheirSettings) {
    struct Case {
        bool names, colors;
        const char* name;
        bool prefixed;
        bool white;
    } cases[] = {{true, true, "", false, false}, {false, true, "Guard", false, false}, {true, false, "Guard", true, true}};
    for (const Case& c : cases) {
        Stage s;
        s.speech.settings.speaker_names = c.names;
        s.speech.settings.speaker_colors = c.colors;
        s.Speak(c.name, "Halt", 5.0f);
        s.Draw();
        SCOPED_TRACE(testing::Message() << "names " << c.names << " colours " << c.colors << " name '" << c.name << "'");
        const std::vector<DrawCall> white = s.canvas.Texts(kWhite);
        ASSERT_EQ(white.size(), c.prefixed && c.white ? 2u : 1u);
        EXPECT_EQ(white.back().text, "Halt");
        if (c.prefixed) { EXPECT_EQ(white[0].text, std::string(c.name) + ": "); }
        // The published subtitle keeps the name even when speaker_names is off; that setting
        // changes only what is drawn.
        EXPECT_EQ(s.speech.last_subtitle, std::string(c.name).empty() ? "Halt" : std::string(c.name) + ": Halt");
    }
}

TEST(SpeechText, BackgroundStrengthDecidesTheBoxAndTheOutlines) {
    struct Case {
        float background;
        bool highContrast;
        int boxAlpha;   // -1: no box
        bool outlined;
    } cases[] = {{0.6f, false, 153, false}, {0.0f, false, -1, true}, {0.0f, true, 229, true}, {0.2f, false, 51, true}};
    for (const Case& c : cases) {
        Stage s;
        s.speech.settings.subtitle_background = c.background;
        s.speech.settings.high_contrast = c.highContrast;
        s.Speak("", "Halt", 5.0f);
        s.Draw();
        SCOPED_TRACE(testing::Message() << "background " << c.background << " high contrast " << c.highContrast);
        const std::vector<DrawCall> boxes = s.canvas.Of(DrawCall::Rect, 5.0f);
        ASSERT_EQ(boxes.size(), c.boxAlpha >= 0 ? 1u : 0u);
        if (c.boxAlpha >= 0) { EXPECT_EQ(boxes[0].Alpha(), c.boxAlpha); }
        const std::vector<DrawCall> black = s.canvas.Texts(0x000000);
        // An outline is four black copies of the words, the first of them shifted 1.5 to the left.
        ASSERT_EQ(black.size(), c.outlined ? 4u : 0u);
        if (c.outlined) { EXPECT_FLOAT_EQ(black[0].a.x, s.canvas.Texts(kWhite)[0].a.x - 1.5f); }
    }
}

TEST(SpeechText, RightToLeftTextIsReorderedAndThePrefixStaysLeft) {
    Stage s;
    const std::string hebrew = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D";
    // With colours off the prefix is white too, so one query returns both pieces in drawing order.
    s.speech.settings.speaker_colors = false;
    s.Speak("Guard", hebrew, 5.0f);
    s.Draw();
    const std::vector<DrawCall> white = s.canvas.Texts(kWhite);
    ASSERT_EQ(white.size(), 2u);
    EXPECT_EQ(white[0].text, "Guard: ");
    EXPECT_EQ(white[1].text, BidiReorder(hebrew, -1));
    // Guards the check above: if reordering changed nothing, that comparison would pass without
    // proving anything.
    EXPECT_NE(white[1].text, hebrew);
    EXPECT_LT(white[0].a.x, white[1].a.x);
}

TEST(SpeechText, AHugeTextIsCutAtACharacterBoundary) {
    Stage s;
    std::string huge;
    for (int i = 0; i < 3000; ++i) huge += "\xC3\xA9";
    // The single "x" shifts the two-byte characters to odd offsets, so a cut at an even byte count
    // would fall inside one. The cut then steps back one byte, which is why a length one below the
    // limit is accepted.
    s.Speak("", "x" + huge, 5.0f, true);
    s.Draw();
    for (const DrawCall& d : s.canvas.Of(DrawCall::Text)) {
        EXPECT_LE(d.text.size(), kMostSpeechTextBytes);
        EXPECT_GE(d.text.size(), kMostSpeechTextBytes - 1);
        // 0xC3 is the first byte of the two-byte character, so a text ending in it would have lost
        // the second half.
        EXPECT_NE(static_cast<unsigned char>(d.text.back()), 0xC3) << "no character is split";
    }
}

} // namespace
