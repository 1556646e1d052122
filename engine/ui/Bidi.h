#pragma once
// Right-to-left text for the interface: texts are kept in logical order and put in display order
// only when they are drawn. Main thread or any thread (no state).
#include <string>
#include <string_view>

namespace kx {

// Whether the text holds right-to-left letters (Hebrew, Arabic and their neighbours).
bool HasRightToLeft(std::string_view text);
// The text in display order; `base_level` -1 takes the direction from the first strong letter,
// 0 is left to right, 1 right to left. A text without a byte of 0x80 or more comes back as it is.
std::string BidiReorder(std::string_view text, int base_level = -1);
// The same into `out`, whose storage is reused.
void BidiReorderInto(std::string& out, std::string_view text, int base_level = -1);

} // namespace kx
