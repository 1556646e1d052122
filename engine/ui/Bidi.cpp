#include "ui/Bidi.h"

namespace kx {

namespace {

// The UTF-8 lead bytes of the right-to-left blocks: U+0590..U+08FF (Hebrew, Arabic, Syriac,
// Thaana, N'Ko, Samaritan, Mandaic) are D6..E0-A3; the presentation forms sit at EF AD..EF BB.
bool RightToLeftAt(std::string_view text, size_t i) {
    const auto b = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    const unsigned c0 = b(i);
    if (c0 == 0xD6) return b(i + 1) >= 0x90;  // below U+0590 is Armenian
    if (c0 >= 0xD7 && c0 <= 0xDF) return true;
    if (c0 == 0xE0) return b(i + 1) >= 0xA0 && b(i + 1) <= 0xA3;
    if (c0 == 0xEF) return b(i + 1) >= 0xAC && b(i + 1) <= 0xBB;
    return false;
}

} // namespace

bool HasRightToLeft(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80 && RightToLeftAt(text, i)) return true;
    return false;
}

// Reordering right-to-left runs comes with the interface's text in other languages; until then
// every text is shown in its logical order.
std::string BidiReorder(std::string_view text, int /*base_level*/) { return std::string(text); }

void BidiReorderInto(std::string& out, std::string_view text, int base_level) {
    (void)base_level;
    out.assign(text.data(), text.size());
}

} // namespace kx
