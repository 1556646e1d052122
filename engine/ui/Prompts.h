#pragma once
// Input prompts: interface text that names input actions ("{@pause}  Skip") shows each as the
// control the player's bindings give it on the device in use, drawn as a small picture (a
// glyph): a key cap, a mouse with its button lit, a face button with its letter or symbol, a
// label, a stick, a direction pad, a VR button, or key caps side by side for a combination.
// Nothing is cached: a prompt is split and its glyphs looked up every time, so a rebinding or a
// change of device shows at once. Main thread only, drawing inside an interface frame.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "input/InputTypes.h"

struct ImDrawList;
struct ImFont;

namespace kx {

class InputActions;

// One piece of a prompt: plain text, or (is_glyph) an action's glyph.
struct PromptSegment {
    std::string text;
    InputGlyph glyph;
    bool is_glyph = false;
};

enum class GlyphShape { KeyCap, Mouse, FaceLetter, FaceSymbol, Label, Stick, DPad, VrButton, Combo };

struct PromptSize {
    float width = 0.0f;
    float height = 0.0f;
};

// Whether the text holds "{@".
bool HasPromptGlyphs(std::string_view text);
// The prompt's segments in order: "{@action}" or "{@action:device}" (a device the input system
// doesn't know counts as none) becomes the action's glyph, or "[" + its label + "]" as text when
// it has no binding on the device; a "{@" without a closing brace and everything after it is
// text. `out` is emptied first (its storage is reused).
void SplitPrompt(std::string_view text, const InputActions& actions, std::vector<PromptSegment>& out);
std::vector<PromptSegment> SplitPrompt(std::string_view text, const InputActions& actions);

GlyphShape GlyphShapeOf(const InputGlyph& glyph);
// What a Label glyph shows: VR labels shortened ("Left Grip" reads "L Grip").
std::string GlyphLabel(const InputGlyph& glyph);

// Widths in pixels of a glyph and of one key cap in a box `size` high (fonts: null is the
// interface's current font).
float GlyphWidth(const InputGlyph& glyph, float size, ImFont* font, float font_size);
float KeyCapWidth(std::string_view label, float size, ImFont* font, float font_size);
// Draws a glyph (or one key cap) with its top-left corner at (x, y) in a box `size` high at the
// alpha (0..1); gives its width.
float DrawInputGlyph(ImDrawList* list, float x, float y, const InputGlyph& glyph, float size, ImFont* font,
                     float font_size, float alpha);
float DrawKeyCap(ImDrawList* list, float x, float y, std::string_view label, float size, ImFont* font,
                 float font_size, float alpha);

// A prompt's size: glyphs 1.25 times the font size with 0.15 of it after each, text at the font
// size; the height is 1.25 font sizes with a glyph, else one.
PromptSize MeasurePrompt(std::string_view text, ImFont* font, float font_size, const InputActions& actions);
PromptSize MeasurePromptSegments(const std::vector<PromptSegment>& segments, ImFont* font, float font_size);
// Draws the prompt with its top-left at (x, y): text in the colour (packed RGBA bytes, red
// lowest), glyphs at the colour's alpha, both centred on the prompt's height.
void DrawPrompt(ImDrawList* list, float x, float y, uint32_t colour, std::string_view text, ImFont* font,
                float font_size, const InputActions& actions);
void DrawPromptSegments(ImDrawList* list, float x, float y, uint32_t colour,
                        const std::vector<PromptSegment>& segments, ImFont* font, float font_size);
// The prompt as one item of the open window at its cursor, in the current font, in the colour
// (0: the style's text colour).
void PromptItem(std::string_view text, const InputActions& actions, uint32_t colour);
// The prompt with every glyph as "[" + its label + "]" (input.plain).
std::string PromptPlainText(std::string_view text, const InputActions& actions);

// A draw colour from 8-bit red, green, blue and an alpha clamped to 0..1 (× 255, truncated).
uint32_t GlyphColour(int red, int green, int blue, float alpha);

} // namespace kx
