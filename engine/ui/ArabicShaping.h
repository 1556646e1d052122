#pragma once
// Arabic letters in the shape their neighbours give them (isolated, final, initial, medial) and
// lam-alef as one ligature, as presentation-form code points the glyph renderer can draw one by
// one. Any thread (the table is built once, on first use).
#include <cstdint>
#include <optional>
#include <vector>

namespace kx {

struct ArabicLetterRow {
    char32_t letter = 0;
    uint8_t joining = 0;   // 0 non-joining, 1 right-joining, 2 dual-joining
    char32_t first_form = 0;
};

std::optional<ArabicLetterRow> ArabicLetter(char32_t c);
bool IsArabicMark(char32_t c);
// 4 transparent (a mark), 3 join-causing (tatweel, zero-width joiner), else the letter's type
// (0 for a code point without a row).
uint8_t ArabicJoiningType(char32_t c);
// The shaped sequence; never longer than its input.
std::vector<char32_t> ArabicShape(const std::vector<char32_t>& text);
void ArabicShapeInto(std::vector<char32_t>& out, const std::vector<char32_t>& text);
// Every presentation form shaping can give the letter (for lam also the lam-alef ligatures).
std::vector<char32_t> AllArabicForms(char32_t c);

} // namespace kx
