#pragma once
// Right-to-left text for the interface: texts are kept in logical order and put in display order
// only when they are drawn (Arabic shaped, each line reordered by the implicit rules of the
// bidirectional algorithm: weak and neutral types, implicit levels, trailing whitespace,
// reversal and mirrored brackets; no embeddings, overrides, isolates or bracket pairs).
// Any thread (no state).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

enum class BidiType : uint8_t { L, R, AL, EN, ES, ET, AN, CS, NSM, BN, B, S, WS, ON };

BidiType BidiClass(char32_t c);
// Bytes to code points without checking continuations; a byte that starts no sequence, or a
// lead whose sequence runs past the end, is a code point of its own value. Values above
// U+10FFFF and surrogates come out as U+FFFD.
std::vector<char32_t> DecodeUtf8Lenient(std::string_view text);
void DecodeUtf8LenientInto(std::vector<char32_t>& out, std::string_view text);
std::string EncodeUtf8(const std::vector<char32_t>& code_points);
void AppendUtf8(std::string& out, char32_t c);
// 0 when the first strong character is left to right, 1 when right to left, -1 with none.
int FirstStrongLevel(const std::vector<char32_t>& line);
// One line (no line feed) in display order at base level 0 or 1.
std::vector<char32_t> ReorderLine(const std::vector<char32_t>& line, int base_level);

// Whether the text holds right-to-left letters (classes R and AL).
bool HasRightToLeft(std::string_view text);
// Whether the text's first strong character is right to left.
bool IsRightToLeft(std::string_view text);
// The text in display order; `base_level` -1 takes each line's direction from its first strong
// letter, 0 is left to right, 1 right to left. A text without right-to-left letters comes back
// as it is.
std::string BidiReorder(std::string_view text, int base_level = -1);
// The same into `out`, whose storage is reused.
void BidiReorderInto(std::string& out, std::string_view text, int base_level = -1);
// An interface label's caption in display order; its "##" identifier is kept as it is.
std::string BidiReorderLabel(std::string_view label);
// Arabic shaping alone, in logical order.
std::string BidiShape(std::string_view text);

} // namespace kx
