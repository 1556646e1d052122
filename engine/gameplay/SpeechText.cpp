// The speech text over the game: speech bubbles above the speakers' heads, and the stack of
// subtitles near the bottom of the screen, the newest at the bottom, ended lines fading out.
// Every text drawn is outside input, cut first so that one huge line can't stall the frame.
#include <algorithm>
#include <cmath>

#include <glm/glm.hpp>

#include "gameplay/FaceSpeech.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "ui/Bidi.h"
#include "ui/Captions.h"
#include "ui/Hud.h"
#include "ui/TextCanvas.h"

namespace kx {

namespace {

// The divisor that turns an ended line's remaining seconds into opacity: 0.3 s left gives 0.5, and
// more than 0.6 s is held at 1.
constexpr float kEndedLineSeconds = 0.6f;
constexpr int kBubbleRgb[3] = {250, 246, 236};
constexpr int kBubbleTextRgb[3] = {30, 24, 18};

// The id is carried only for sorting, as the lines are gathered speaker by speaker and not in the
// order they were spoken.
struct SubtitleEntry {
    std::int32_t id = 0;
    std::string name;
    std::string text;
};

struct SubtitleRow {
    std::string name;
    std::string text;
    float alpha = 1.0f;
};

// What one call draws with.
struct SpeechView {
    TextCanvas& canvas;
    glm::mat4 viewProjection;
    glm::vec3 eye;
    float width, height;
    float baseSize;
};

// The cut comes before the reordering, so the reordering's work is bounded as well. Measure and
// draw the string returned here, not the source text, or the box and the glyphs may disagree.
std::string Shown(std::string_view text) { return BidiReorder(ui::CutText(text, kMostSpeechTextBytes), -1); }

// The head bone 0.45 m up when the face has a live one, else 2.1 m above the speaker.
glm::vec3 BubbleAnchor(const Scene& scene, const FaceState* face, const glm::vec3& speaker) {
    // The face can outlive its head bone, so the handle is checked against the registry before its
    // matrix is read.
    if (face && face->head != entt::null && scene.registry.valid(face->head))
        return glm::vec3(scene.WorldMatrix(face->head)[3]) + glm::vec3(0.0f, 0.45f, 0.0f);
    return speaker + glm::vec3(0.0f, 2.1f, 0.0f);
}

// Full up to 60 % of the range, gone at the range, faded in over the line's first 0.12 s.
int BubbleAlpha(float d, float range, float elapsed) {
    // With a range of 10 m, 6 m gives 1, 8 m gives 0.5 and 10 m gives 0. At 8 m and 0.06 s into
    // the line the result is 0.5 * 235 * 0.5, cut to 58.
    const float a = std::clamp(1.0f - (d - 0.6f * range) / (0.4f * range), 0.0f, 1.0f);
    const float f = std::min(elapsed / 0.12f, 1.0f);
    return static_cast<int>(a * 235.0f * f);
}

// One line's bubble; false when it is behind the camera, far off screen or too faint.
bool DrawBubble(const SpeechView& v, const glm::vec3& anchor, const SpokenLine& line, float d, float range,
                float scale) {
    const glm::vec4 clip = v.viewProjection * glm::vec4(anchor, 1.0f);
    // The test on w comes first so that the divisions after it never see zero or a negative depth.
    // The screen ends at 1; the margin up to 1.2 keeps a bubble whose anchor is just outside but
    // whose box may still reach in.
    if (clip.w <= 0.05f || std::abs(clip.x / clip.w) > 1.2f || std::abs(clip.y / clip.w) > 1.2f) return false;
    const int alpha = BubbleAlpha(d, range, line.elapsed);
    // Tested before the text is cut, reordered and measured, so a nearly invisible bubble skips
    // that work.
    if (alpha <= 4) return false;
    const std::string text = Shown(line.text);
    // Runs from 1.15 beside the camera down to 0.8 at the full range; the wrap width below doesn't
    // follow it.
    const float s = std::clamp(1.15f - (d / range) * 0.35f, 0.8f, 1.15f);
    const float size = v.baseSize * s;
    const float wrap = 280.0f * scale;
    const glm::vec2 t = v.canvas.MeasureText(text, size, wrap);
    const float sx = (clip.x / clip.w * 0.5f + 0.5f) * v.width;
    // Clip space points up and the canvas down, hence the flip: a clip y of 1 lands at 0, the top
    // edge.
    const float sy = (1.0f - (clip.y / clip.w * 0.5f + 0.5f)) * v.height;
    // The box is 12 taller than the text, 6 above and 6 below, and ends 10 above the anchor to
    // leave room for the tail, whose tip is the anchor. The text offset (10, 6) further down must
    // match this padding.
    const glm::vec2 boxMin(sx - t.x / 2.0f - 10.0f, sy - t.y - 22.0f);
    const glm::vec2 boxMax(sx + t.x / 2.0f + 10.0f, sy - 10.0f);
    const std::uint32_t fill = PackColor(kBubbleRgb[0], kBubbleRgb[1], kBubbleRgb[2], alpha);
    v.canvas.FillRect(boxMin, boxMax, fill, 9.0f);
    v.canvas.FillTriangle({sx - 7.0f, boxMax.y}, {sx + 7.0f, boxMax.y}, {sx, sy}, fill);
    const std::uint32_t ink = PackColor(kBubbleTextRgb[0], kBubbleTextRgb[1], kBubbleTextRgb[2], alpha);
    v.canvas.DrawText(boxMin + glm::vec2(10.0f, 6.0f), size, ink, text, wrap);
    return true;
}

// Text with the four black copies around it first when outlined.
void DrawOutlined(TextCanvas& canvas, glm::vec2 at, float size, std::uint32_t color, int alpha,
                  std::string_view text, float wrap, bool outlines) {
    if (outlines) {
        const std::uint32_t black = PackColor(0, 0, 0, alpha);
        for (const glm::vec2 o : {glm::vec2(-1.5f, 0.0f), glm::vec2(1.5f, 0.0f), glm::vec2(0.0f, -1.5f), glm::vec2(0.0f, 1.5f)})
            canvas.DrawText(at + o, size, black, text, wrap);
    }
    canvas.DrawText(at, size, color, text, wrap);
}

// The rows: the ended lines still fading, then the current subtitles, oldest first.
std::vector<SubtitleRow> SubtitleRows(const std::vector<EndedLine>& ended, const std::vector<SubtitleEntry>& entries,
                                      bool subtitles) {
    std::vector<SubtitleRow> rows;
    // The current entries were filtered by the caller; the ended lines were not, so the setting is
    // applied to them here.
    if (subtitles)
        for (const EndedLine& e : ended)
            rows.push_back({e.name, e.text, std::clamp(e.seconds_left / kEndedLineSeconds, 0.0f, 1.0f)});
    for (const SubtitleEntry& e : entries) rows.push_back({e.name, e.text, 1.0f});
    return rows;
}

// The newest rows, at most max_subtitles, from 0.86 of the height upward.
void DrawSubtitleRows(const SpeechView& v, const std::vector<SubtitleRow>& rows, const SpeechSettings& s) {
    const int n = static_cast<int>(rows.size());
    // The index of the oldest row still shown: 5 rows with a maximum of 3 give 2, so rows 4, 3 and
    // 2 are drawn. A maximum of 0 draws none.
    const int last = std::max(n - s.max_subtitles, 0);
    const float size = v.baseSize * 1.1f * s.subtitle_size;
    const float strength = s.high_contrast ? std::max(s.subtitle_background, 0.9f) : s.subtitle_background;
    // A weak background can't carry white text on a bright scene, so the outline takes over below
    // 0.3.
    const bool outlines = s.high_contrast || strength < 0.3f;
    float y = 0.86f * v.height;
    for (int i = n - 1; i >= last; --i) {
        const SubtitleRow& row = rows[i];
        const bool named = s.speaker_names && !row.name.empty();
        const std::string prefix = named ? Shown(row.name + ": ") : "";
        const float pw = named ? v.canvas.MeasureText(prefix, size, 0.0f).x : 0.0f;
        const std::string text = Shown(row.text);
        // The name's width comes off the wrap, so name and text together keep to the limit: a 1000
        // wide screen at size 1 allows 700, and a name 100 wide leaves 600.
        const float wrap = std::min(900.0f * s.subtitle_size, 0.7f * v.width) - pw;
        const glm::vec2 t = v.canvas.MeasureText(text, size, wrap);
        const float x = 0.5f * v.width - (pw + t.x) / 2.0f;
        // Here y is the bottom of the free space; taking off the wrapped height makes it this
        // row's top, so a tall row pushes the older ones up.
        y -= t.y;
        const int alpha = static_cast<int>(row.alpha * 255.0f);
        if (strength > 0.0f)
            v.canvas.FillRect({x - 10.0f, y - 5.0f}, {x + pw + t.x + 10.0f, y + t.y + 5.0f},
                              PackColor(0, 0, 0, static_cast<int>(alpha * strength)), 5.0f);
        if (named) {
            const Rgba c = s.speaker_colors ? Captions::SpeakerColor(row.name) : Rgba{1.0f, 1.0f, 1.0f, 1.0f};
            const std::uint32_t color = PackColor(ColorByte(c[0]), ColorByte(c[1]), ColorByte(c[2]), ColorByte(c[3] * row.alpha));
            DrawOutlined(v.canvas, {x, y}, size, color, alpha, prefix, 0.0f, outlines);
        }
        DrawOutlined(v.canvas, {x + pw, y}, size, PackColor(255, 255, 255, alpha), alpha, text, wrap, outlines);
        // Each background reaches 5 past its text, so a step of 14 leaves 4 between neighbouring
        // boxes.
        y -= 14.0f;
    }
}

} // namespace

void FaceSpeech::DrawSubtitlesAndBubbles(Scene& scene, const Camera& camera, float width, float height,
                                         TextCanvas& canvas) {
    // Both results are reset before the early return, so a call with no drawing area doesn't leave
    // the last frame's values behind.
    last_subtitle.clear();
    bubble_count = 0;
    // Written as negations so that NaN is turned away too, before the height becomes a divisor.
    if (!(width > 0.0f) || !(height > 0.0f)) return;
    const SpeechView view{canvas, camera.ProjectionMatrix(width / height) * camera.ViewMatrix(), camera.position,
                          width, height, canvas.FontSize() * settings.scale};
    std::vector<SubtitleEntry> entries;
    for (const auto& [speaker, line] : lines) {
        if (!scene.registry.valid(speaker) || line.text.empty()) continue;
        const glm::vec3 at(scene.WorldMatrix(speaker)[3]);
        const float range = line.range > 0.0f ? line.range : settings.range;
        const float d = glm::distance(view.eye, at);
        if (d > range) continue;
        // Collected before the bubble is tried, so a speaker behind the camera still gets a
        // subtitle while within range.
        if (line.subtitle && settings.subtitles) entries.push_back({line.id, line.name, line.text});
        if (!line.bubble || !settings.bubbles) continue;
        const auto face = faces.find(speaker);
        const glm::vec3 anchor = BubbleAnchor(scene, face == faces.end() ? nullptr : &face->second, at);
        if (DrawBubble(view, anchor, line, d, range, settings.scale)) ++bubble_count;
    }
    std::sort(entries.begin(), entries.end(), [](const SubtitleEntry& a, const SubtitleEntry& b) { return a.id < b.id; });
    const std::vector<SubtitleRow> rows = SubtitleRows(ended_lines, entries, settings.subtitles);
    if (!entries.empty()) {
        const SubtitleEntry& newest = entries.back();
        last_subtitle = newest.name.empty() ? newest.text : newest.name + ": " + newest.text;
    }
    DrawSubtitleRows(view, rows, settings);
}

} // namespace kx
