/*
 * Replaces Arabic letters with the presentation form their neighbours call for, keeping the text
 * in its given order. A sorted table of letters is built once, and from it a 256-cell block that
 * answers the shaping loop by direct index. ArabicShapeInto first scans backwards to find each
 * character's next non-mark, then walks forwards carrying the previous joining type. ArabicLetter
 * searches the sorted table instead and serves ArabicJoiningType and AllArabicForms.
 */
#include "ui/ArabicShaping.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace kx {

namespace {

// The two blocks in BuildTable give 26 and 10 rows and the extras 7; this count must change with
// them.
constexpr size_t kRows = 43;
using Table = std::array<ArabicLetterRow, kRows>;

uint8_t TypeOf(char t) { return t == 'D' ? 2 : t == 'R' ? 1 : 0; }
int FormsOf(uint8_t joining) { return joining == 2 ? 4 : joining == 1 ? 2 : 1; }

Table BuildTable() {
    Table t{};
    size_t n = 0;
    // Runs on through both blocks, each letter taking as many code points as it has forms: 0x0621
    // gets 0xFE80, 0x0622 starts at 0xFE81 and 0x0623 at 0xFE83. A wrong type letter would shift
    // every form after it.
    char32_t form = 0xFE80;
    const auto block = [&](char32_t from, std::string_view types) {
        for (size_t i = 0; i < types.size(); ++i) {
            const uint8_t joining = TypeOf(types[i]);
            t[n++] = {static_cast<char32_t>(from + i), joining, form};
            form += static_cast<char32_t>(FormsOf(joining));
        }
    };
    block(0x0621, "URRRRDRDRDDDDDRRRRDDDDDDDD");
    block(0x0641, "DDDDDDDRRD");
    // These forms don't continue the run, so they are written out. Letters must stay in ascending
    // order for the binary search in ArabicLetter.
    const ArabicLetterRow extra[] = {{0x0671, 1, 0xFB50}, {0x067E, 2, 0xFB56}, {0x0686, 2, 0xFB7A}, {0x0698, 1, 0xFB8A},
                                     {0x06A9, 2, 0xFB8E}, {0x06AF, 2, 0xFB92}, {0x06CC, 2, 0xFBFC}};
    for (const ArabicLetterRow& row : extra) t[n++] = row;
    return t;
}

const Table& Rows() {
    static const Table table = BuildTable();   // thread-safe one-time initialisation
    return table;
}

// Every code point of U+0600..U+06FF by its place: the joining type used when shaping (0 none,
// 1 right, 2 dual, 3 join-causing, 4 transparent) and the row's first form (0 without a row).
struct Cell {
    uint8_t joining = 0;
    char32_t first_form = 0;
};
using Block = std::array<Cell, 256>;

Block BuildBlock() {
    Block block{};
    for (const ArabicLetterRow& row : Rows())
        if (row.letter >= 0x0600 && row.letter <= 0x06FF) block[row.letter - 0x0600] = {row.joining, row.first_form};
    for (char32_t c = 0x0600; c <= 0x06FF; ++c)
        if (IsArabicMark(c)) block[c - 0x0600].joining = 4;
    // U+0640 has no row, so its form stays 0: it is copied unchanged yet still joins its
    // neighbours.
    block[0x0640 - 0x0600].joining = 3;
    return block;
}

const Block& Cells() {
    static const Block block = BuildBlock();
    return block;
}

// The shaping type and first form of any code point.
Cell CellOf(char32_t c) {
    if (c >= 0x0600 && c <= 0x06FF) return Cells()[c - 0x0600];
    if (c == 0x200D) return {3, 0};
    return {};
}

constexpr char32_t kLam = 0x0644;

// The ligature offset of the alef after a lam, or -1.
int AlefIndex(char32_t c) {
    // The numbers follow the order of the ligatures from 0xFEF5, where each alef has two code
    // points in a row.
    switch (c) {
    case 0x0622: return 0;
    case 0x0623: return 1;
    case 0x0625: return 2;
    case 0x0627: return 3;
    default: return -1;
    }
}

} // namespace

std::optional<ArabicLetterRow> ArabicLetter(char32_t c) {
    if (c < 0x0621 || c > 0x06CC) return std::nullopt;
    const Table& t = Rows();
    const auto it = std::lower_bound(t.begin(), t.end(), c,
                                     [](const ArabicLetterRow& row, char32_t v) { return row.letter < v; });
    if (it == t.end() || it->letter != c) return std::nullopt;
    return *it;
}

bool IsArabicMark(char32_t c) {
    return (c >= 0x0610 && c <= 0x061A) || (c >= 0x064B && c <= 0x065F) || c == 0x0670 || (c >= 0x06D6 && c <= 0x06DC) ||
           (c >= 0x06DF && c <= 0x06E4) || (c >= 0x06E7 && c <= 0x06E8) || (c >= 0x06EA && c <= 0x06ED);
}

uint8_t ArabicJoiningType(char32_t c) {
    if (IsArabicMark(c)) return 4;
    if (c == 0x0640 || c == 0x200D) return 3;
    const auto row = ArabicLetter(c);
    return row ? row->joining : 0;
}

// The two vectors must be different objects, because out is cleared before text is read.
void ArabicShapeInto(std::vector<char32_t>& out, const std::vector<char32_t>& text) {
    out.clear();
    const size_t n = text.size();
    out.reserve(n);
    // The type of the first character after each place that isn't a mark (0 at the end), and
    // where it stands.
    thread_local std::vector<uint32_t> next_at;
    next_at.resize(n);
    uint32_t following = static_cast<uint32_t>(n);
    for (size_t i = n; i-- > 0;) {
        // Stored before the update, so a place never points to itself; n means that only marks, or
        // nothing, follow.
        next_at[i] = following;
        if (CellOf(text[i]).joining != 4) following = static_cast<uint32_t>(i);
    }
    uint8_t previous = 0;   // the type of the last character that isn't a mark
    for (size_t i = 0; i < n; ++i) {
        const char32_t c = text[i];
        const Cell cell = CellOf(c);
        if (cell.first_form == 0) {   // no row: copied (marks too, in place)
            out.push_back(c);
            if (cell.joining != 4) previous = cell.joining;
            continue;
        }
        if (cell.joining == 0) {
            out.push_back(cell.first_form);
            previous = 0;
            continue;
        }
        // A right-joining letter (type 1) before this one doesn't connect onwards, so it doesn't
        // count.
        const bool joinsPrevious = previous == 2 || previous == 3;
        const size_t next = next_at[i];
        const int alef = c == kLam && next < n ? AlefIndex(text[next]) : -1;
        if (alef >= 0) {
            // Lam with alef 0x0627 has index 3 and gives 0xFEFB, or 0xFEFC when the letter before
            // joins.
            out.push_back(static_cast<char32_t>(0xFEF5 + 2 * alef + (joinsPrevious ? 1 : 0)));
            // Marks between the lam and the alef are kept, placed after the ligature.
            for (size_t k = i + 1; k < next; ++k) out.push_back(text[k]);
            i = next;   // the alef is part of the ligature
            previous = 1;
            continue;
        }
        bool joinsNext = false;
        if (cell.joining == 2 && next < n) {
            const uint8_t t = CellOf(text[next]).joining;
            joinsNext = t == 1 || t == 2 || t == 3;
        }
        // The forms are stored as isolated, final, initial, medial. Three 0x0628 in a row, with
        // first form 0xFE8F, become 0xFE91, 0xFE92 and 0xFE90. Right-joining letters reach only
        // offsets 0 and 1, matching their two forms.
        const char32_t offset = joinsPrevious ? (joinsNext ? 3 : 1) : (joinsNext ? 2 : 0);
        out.push_back(cell.first_form + offset);
        previous = cell.joining;
    }
}

std::vector<char32_t> ArabicShape(const std::vector<char32_t>& text) {
    std::vector<char32_t> out;
    ArabicShapeInto(out, text);
    return out;
}

std::vector<char32_t> AllArabicForms(char32_t c) {
    std::vector<char32_t> forms;
    const auto row = ArabicLetter(c);
    if (!row) return forms;
    for (int k = 0; k < FormsOf(row->joining); ++k) forms.push_back(row->first_form + static_cast<char32_t>(k));
    // Lam also lists the eight ligatures, since shaping can put one in its place.
    if (c == kLam)
        for (char32_t f = 0xFEF5; f <= 0xFEFC; ++f) forms.push_back(f);
    return forms;
}

} // namespace kx
