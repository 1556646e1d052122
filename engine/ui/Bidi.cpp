/*
 * Turns UTF-8 text from logical into display order: decode, shape the Arabic, split at line feeds,
 * then reorder each line and encode it again. ReorderLineInto holds the order of the passes; each
 * one edits the same type array in place and counts on the types that earlier passes have already
 * replaced. The characters' own classes are kept apart, because the whitespace reset needs them
 * after the types are resolved. BidiReorderInto works in one scratch per thread, while ReorderLine
 * brings its own. Text without a right-to-left letter skips all of this and is copied.
 */
#include "ui/Bidi.h"

#include <algorithm>
#include <array>

#include "ui/ArabicShaping.h"

namespace kx {

namespace {

using T = BidiType;

// Both ends are inclusive. The table must stay sorted by `first` and free of overlaps, because
// BidiClass searches it by halves and tests just the one range that starts at or before the code
// point.
struct ClassRange {
    char32_t first, last;
    BidiType type;
};

// Every code point outside these ranges is L.
constexpr ClassRange kRanges[] = {
    {0x0000, 0x0008, T::BN}, {0x0009, 0x0009, T::S},   {0x000A, 0x000A, T::B},   {0x000B, 0x000C, T::BN},
    {0x000D, 0x000D, T::B},  {0x000E, 0x001F, T::BN},  {0x0020, 0x0020, T::WS},  {0x0021, 0x0022, T::ON},
    {0x0023, 0x0025, T::ET}, {0x0026, 0x002A, T::ON},  {0x002B, 0x002B, T::ES},  {0x002C, 0x002C, T::CS},
    {0x002D, 0x002D, T::ES}, {0x002E, 0x002F, T::CS},  {0x0030, 0x0039, T::EN},  {0x003A, 0x003A, T::CS},
    {0x003B, 0x0040, T::ON}, {0x005B, 0x0060, T::ON},  {0x007B, 0x007E, T::ON},  {0x007F, 0x007F, T::BN},
    {0x0080, 0x009F, T::ON}, {0x00A0, 0x00A0, T::CS},  {0x00A1, 0x00A1, T::ON},  {0x00A2, 0x00A5, T::ET},
    {0x00A6, 0x00A9, T::ON}, {0x00AB, 0x00AC, T::ON},  {0x00AD, 0x00AD, T::BN},  {0x00AE, 0x00AF, T::ON},
    {0x00B0, 0x00B1, T::ET}, {0x00B2, 0x00B4, T::ON},  {0x00B6, 0x00B9, T::ON},  {0x00BB, 0x00BF, T::ON},
    {0x00D7, 0x00D7, T::ON}, {0x00F7, 0x00F7, T::ON},  {0x0590, 0x0590, T::R},   {0x0591, 0x05BD, T::NSM},
    {0x05BE, 0x05BE, T::R},  {0x05BF, 0x05BF, T::NSM}, {0x05C0, 0x05C0, T::R},   {0x05C1, 0x05C2, T::NSM},
    {0x05C3, 0x05C3, T::R},  {0x05C4, 0x05C5, T::NSM}, {0x05C6, 0x05C6, T::R},   {0x05C7, 0x05C7, T::NSM},
    {0x05C8, 0x05FF, T::R},  {0x0600, 0x0605, T::AN},  {0x0606, 0x060F, T::AL},  {0x0610, 0x061A, T::NSM},
    {0x061B, 0x064A, T::AL}, {0x064B, 0x065F, T::NSM}, {0x0660, 0x0669, T::AN},  {0x066A, 0x066A, T::ET},
    {0x066B, 0x066C, T::AN}, {0x066D, 0x066F, T::AL},  {0x0670, 0x0670, T::NSM}, {0x0671, 0x06D5, T::AL},
    {0x06D6, 0x06DC, T::NSM}, {0x06DD, 0x06DE, T::AL}, {0x06DF, 0x06E4, T::NSM}, {0x06E5, 0x06E6, T::AL},
    {0x06E7, 0x06E8, T::NSM}, {0x06E9, 0x06E9, T::AL}, {0x06EA, 0x06ED, T::NSM}, {0x06EE, 0x06EF, T::AL},
    {0x06F0, 0x06F9, T::EN}, {0x06FA, 0x08FF, T::AL},  {0x2000, 0x200A, T::WS},  {0x200B, 0x200D, T::BN},
    {0x200F, 0x200F, T::R},  {0x2010, 0x2027, T::ON},  {0x2028, 0x2028, T::WS},  {0x2029, 0x2029, T::B},
    {0x202A, 0x202E, T::BN}, {0x202F, 0x202F, T::ON},  {0x2030, 0x2034, T::ET},  {0x2035, 0x205F, T::ON},
    {0x2060, 0x206F, T::BN}, {0x20A0, 0x20CF, T::ET},  {0x2100, 0x2BFF, T::ON},  {0x3000, 0x3000, T::WS},
    {0x3001, 0x3003, T::ON}, {0x3008, 0x3020, T::ON},  {0xFB1D, 0xFB1D, T::R},   {0xFB1E, 0xFB1E, T::NSM},
    {0xFB1F, 0xFB4F, T::R},  {0xFB50, 0xFDFF, T::AL},  {0xFE70, 0xFEFE, T::AL},  {0xFEFF, 0xFEFF, T::BN},
};

// Past this many code points a line is left in logical order: reordering runs every frame.
constexpr size_t kMaxLine = 65536;

// Arabic digits (AN) do not count, so a text that holds only digits of that class passes for one
// without right-to-left letters.
bool IsRtl(BidiType t) { return t == T::R || t == T::AL; }

// ASCII has neither right-to-left nor Arabic letters, so callers use this to skip decoding
// altogether.
bool AllAscii(std::string_view text) {
    // Where char is signed, bytes from 0x80 up are negative; without the cast they would pass as
    // ASCII.
    for (const char ch : text)
        if (static_cast<unsigned char>(ch) >= 0x80) return false;
    return true;
}

// The lenient decoder can assemble surrogates (ED A0 80 gives U+D800) and, from a four-byte lead,
// values past U+10FFFF. Both are replaced here before they are stored.
char32_t Sane(char32_t c) { return c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) ? 0xFFFD : c; }

// One code point from `text` at `i` (moved past it), by the lenient rules.
char32_t NextLenient(std::string_view text, size_t& i) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    // Stays -1 for a byte that cannot lead a sequence, such as a continuation byte on its own.
    int extra = -1;
    char32_t value = 0;
    if (b < 0x80) {
        ++i;
        return b;
    }
    // The lead's high bits tell how many bytes follow and its low bits start the value. C3 A9
    // starts with 3, then (3 << 6) | 0x29 gives U+00E9.
    if ((b & 0xE0) == 0xC0) extra = 1, value = b & 0x1F;
    else if ((b & 0xF0) == 0xE0) extra = 2, value = b & 0x0F;
    else if ((b & 0xF8) == 0xF0) extra = 3, value = b & 0x07;
    // `i + extra` is the index of the last byte needed. A three-byte lead at index 4 of a six-byte
    // text would need index 6, so that byte is taken alone and decoding goes on at index 5.
    if (extra < 0 || i + static_cast<size_t>(extra) >= text.size()) {
        ++i;
        return b;
    }
    for (int k = 1; k <= extra; ++k) value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += static_cast<size_t>(extra) + 1;
    return Sane(value);
}

// Numbers count as right to left when a neutral looks at its neighbours. European digits after
// left-to-right text are no exception to this, as NumbersAfterLeftText has already made them L.
BidiType Strong(BidiType t) { return t == T::L ? T::L : T::R; }

// Applied to characters on odd levels: their run is turned round, so an opening bracket must swap
// its shape to keep facing its content.
char32_t Mirror(char32_t c) {
    switch (c) {
    case '(': return ')';
    case ')': return '(';
    case '<': return '>';
    case '>': return '<';
    case '[': return ']';
    case ']': return '[';
    case '{': return '}';
    case '}': return '{';
    case 0x00AB: return 0x00BB;
    case 0x00BB: return 0x00AB;
    case 0x2039: return 0x203A;
    case 0x203A: return 0x2039;
    default: return c;
    }
}

// Scratch of one reordering, reused by the thread.
struct Work {
    // `decoded` and `shaped` hold the whole text, `ordered` one line at a time.
    std::vector<char32_t> decoded, shaped, ordered;
    // order[i] is the logical index of the character shown at place i. Classes, types and levels
    // are indexed by logical position.
    std::vector<uint32_t> order;
    std::vector<BidiType> classes, types;
    std::vector<uint8_t> levels;
};

using Types = std::vector<BidiType>;

// The characters' own classes, and the types the rules work on (boundary neutrals as other
// neutrals).
void ClassifyLine(const std::vector<char32_t>& line, Types& classes, Types& t) {
    const size_t n = line.size();
    classes.resize(n);
    t.resize(n);
    for (size_t i = 0; i < n; ++i) {
        classes[i] = BidiClass(line[i]);
        // Boundary neutrals resolve along with the neutrals around them, while `classes` still
        // says BN for the whitespace reset.
        t[i] = classes[i] == T::BN ? T::ON : classes[i];
    }
}

// W1: a nonspacing mark takes the type before it (the embedding's at the start).
void MarksTakeTheTypeBefore(Types& t, BidiType e) {
    // Going forward lets a run of marks pass the type along: AL NSM NSM becomes AL AL AL, since
    // the second mark reads the first one's new type.
    for (size_t i = 0; i < t.size(); ++i)
        if (t[i] == T::NSM) t[i] = i == 0 ? e : t[i - 1];
}

// W2: a European number after Arabic letters is an Arabic number.
void NumbersAfterArabicLetters(Types& t, BidiType e) {
    // Starts as L or R, never AL, so only a letter of the line itself can turn digits into AN.
    // This has to run before ArabicLettersAreRight, which erases the difference between AL and R;
    // digits after Hebrew stay EN.
    BidiType strong = e;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == T::L || t[i] == T::R || t[i] == T::AL) strong = t[i];
        else if (t[i] == T::EN && strong == T::AL) t[i] = T::AN;
    }
}

// W3: Arabic letters are right to left.
void ArabicLettersAreRight(Types& t) {
    for (BidiType& type : t)
        if (type == T::AL) type = T::R;
}

// W4: one separator between two numbers of a kind joins them.
void SeparatorsBetweenNumbers(Types& t) {
    const size_t n = t.size();
    if (n < 3) return;
    // The first and last characters lack a neighbour on one side and are left out.
    for (size_t i = 1; i + 1 < n; ++i) {
        // In "1,234" the comma becomes EN. In "1,,2" neither does, since each comma has the other
        // as a neighbour. ES joins European numbers only, CS both kinds.
        if ((t[i] == T::ES || t[i] == T::CS) && t[i - 1] == T::EN && t[i + 1] == T::EN) t[i] = T::EN;
        else if (t[i] == T::CS && t[i - 1] == T::AN && t[i + 1] == T::AN) t[i] = T::AN;
    }
}

// W5: a run of terminators next to a European number is part of it.
void TerminatorsNextToNumbers(Types& t) {
    const size_t n = t.size();
    for (size_t i = 0; i < n;) {
        if (t[i] != T::ET) {
            ++i;
            continue;
        }
        // The whole run is measured before it is judged, so both signs of "5%%" join the number,
        // and so do signs in front of one, as in "$5". Next to an AN the run stays as it is.
        size_t end = i;
        while (end < n && t[end] == T::ET) ++end;
        if ((i > 0 && t[i - 1] == T::EN) || (end < n && t[end] == T::EN)) std::fill(t.begin() + i, t.begin() + end, T::EN);
        i = end;
    }
}

// W6: the separators and terminators left are other neutrals.
void RemainingSeparatorsAreNeutral(Types& t) {
    for (BidiType& type : t)
        if (type == T::ES || type == T::ET || type == T::CS) type = T::ON;
}

// W7: a European number after left-to-right text is left to right.
void NumbersAfterLeftText(Types& t, BidiType e) {
    // On a left-to-right base, digits ahead of any strong letter become L and stay on level 0. AL
    // is gone by now, so L and R are the only strong types to track.
    BidiType strong = e;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == T::L || t[i] == T::R) strong = t[i];
        else if (t[i] == T::EN && strong == T::L) t[i] = T::L;
    }
}

// By the time this is asked, what is left besides these four is B, S, WS or ON, and all of those
// resolve as neutrals.
bool IsStrongOrNumber(BidiType type) { return type == T::L || type == T::R || type == T::EN || type == T::AN; }

// N1, N2: a run of neutrals between two of one direction takes it, else the embedding's.
void ResolveNeutrals(Types& t, BidiType e) {
    const size_t n = t.size();
    for (size_t i = 0; i < n;) {
        if (IsStrongOrNumber(t[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < n && !IsStrongOrNumber(t[end])) ++end;
        // The line's ends count as the embedding direction.
        const BidiType before = i == 0 ? e : Strong(t[i - 1]);
        const BidiType after = end == n ? e : Strong(t[end]);
        // Spaces between two Hebrew words take R, so the phrase turns round as one run even on a
        // left-to-right base. Between L and R the sides differ and the base direction wins.
        std::fill(t.begin() + i, t.begin() + end, before == after ? before : e);
        i = end;
    }
}

// The embedding levels of the resolved types on a base level of `a`.
void ResolveLevels(const Types& t, int a, std::vector<uint8_t>& lv) {
    lv.resize(t.size());
    for (size_t i = 0; i < t.size(); ++i) {
        // Only L, R, EN and AN are left here. Numbers get the even level 2, so their digits are
        // turned twice and still read left to right inside right-to-left text.
        if (a == 0) lv[i] = t[i] == T::R ? 1 : (t[i] == T::EN || t[i] == T::AN) ? 2 : 0;
        else lv[i] = t[i] == T::R ? 1 : 2;
    }
}

// L1, on the characters' own classes: separators, and the white space before them and at the
// line's end, go back to the base level.
void ResetWhitespaceLevels(const Types& classes, int a, std::vector<uint8_t>& lv) {
    // The walk goes backwards and starts true, so white space at the line's end is caught first.
    bool trailing = true;
    for (size_t i = classes.size(); i-- > 0;) {
        const BidiType c = classes[i];
        if (c == T::S || c == T::B) {
            // A tab between two Hebrew words was resolved to level 1 like its neighbours. Back on
            // base 0 it splits the run, and the words keep their columns instead of changing
            // places across the tab.
            lv[i] = static_cast<uint8_t>(a);
            trailing = true;
        } else if (c == T::WS || c == T::BN) {
            if (trailing) lv[i] = static_cast<uint8_t>(a);
        } else {
            trailing = false;
        }
    }
}

// L2: from the highest level down to the lowest odd one, every run at that level or above turns
// round; the levels travel with their characters.
void ReverseRuns(const std::vector<uint8_t>& lv, std::vector<uint32_t>& order) {
    const size_t n = lv.size();
    // 255 means that no odd level was seen; the order then stays the identity.
    uint8_t highest = 0, lowestOdd = 255;
    for (size_t i = 0; i < n; ++i) {
        highest = std::max(highest, lv[i]);
        if (lv[i] & 1) lowestOdd = std::min(lowestOdd, lv[i]);
    }
    order.resize(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    if (lowestOdd == 255) return;
    // A Hebrew letter followed by "12" on base 0 has levels 1, 2, 2. Level 2 turns the digits
    // (order 0, 2, 1), then level 1 turns everything (1, 2, 0): "12" is shown in the right order,
    // left of the letter.
    for (int level = highest; level >= lowestOdd && level > 0; --level)
        for (size_t i = 0; i < n;) {
            if (lv[order[i]] < level) {
                ++i;
                continue;
            }
            size_t end = i;
            while (end < n && lv[order[end]] >= level) ++end;
            std::reverse(order.begin() + i, order.begin() + end);
            i = end;
        }
}

// `a` must be 0 or 1. `out` is cleared before `line` is read, so the two must be different
// vectors.
void ReorderLineInto(std::vector<char32_t>& out, const std::vector<char32_t>& line, int a, Work& w) {
    const size_t n = line.size();
    out.clear();
    if (n == 0) return;
    // The limit counts the code points of one line, so other lines of the same text are still
    // reordered.
    if (n > kMaxLine) {
        out = line;
        return;
    }
    const BidiType e = a == 1 ? T::R : T::L;
    Types& t = w.types;
    ClassifyLine(line, w.classes, t);
    MarksTakeTheTypeBefore(t, e);
    NumbersAfterArabicLetters(t, e);
    ArabicLettersAreRight(t);
    SeparatorsBetweenNumbers(t);
    TerminatorsNextToNumbers(t);
    // Has to wait for the two passes before it, which look for the very types it erases.
    RemainingSeparatorsAreNeutral(t);
    NumbersAfterLeftText(t, e);
    ResolveNeutrals(t, e);
    ResolveLevels(t, a, w.levels);
    // Takes the original classes, because no white space or separator is left among the types.
    ResetWhitespaceLevels(w.classes, a, w.levels);
    ReverseRuns(w.levels, w.order);
    out.assign(line.begin(), line.end());
    for (size_t i = 0; i < n; ++i) {
        const size_t from = w.order[i];
        // The level is the one after the whitespace reset, looked up by the character's logical
        // index.
        out[i] = (w.levels[from] & 1) ? Mirror(line[from]) : line[from];
    }
}

// Threads never share these buffers. They grow to the longest text seen and are freed when the
// thread ends.
Work& ThreadWork() {
    thread_local Work work;
    return work;
}

} // namespace

BidiType BidiClass(char32_t c) {
    if (c > 0xFFFF) return T::L;
    // Finds the first range that starts after `c`, so the one before it is the only candidate. For
    // 'A' (0x41) that is 0x3B to 0x40, which ends too early, and the letter falls in the gap and
    // is L.
    const auto it = std::upper_bound(std::begin(kRanges), std::end(kRanges), c,
                                     [](char32_t v, const ClassRange& r) { return v < r.first; });
    // Keeps the step back valid should the table ever start above 0.
    if (it == std::begin(kRanges)) return T::L;
    const ClassRange& r = *(it - 1);
    return c <= r.last ? r.type : T::L;
}

void DecodeUtf8LenientInto(std::vector<char32_t>& out, std::string_view text) {
    out.clear();
    // A code point takes at least one byte, so the byte count is enough for the whole result.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) out.push_back(NextLenient(text, i));
}

std::vector<char32_t> DecodeUtf8Lenient(std::string_view text) {
    std::vector<char32_t> out;
    DecodeUtf8LenientInto(out, text);
    return out;
}

// U+05D0 is written as two bytes: 0xC0 | 0x17 is D7 and 0x80 | 0x10 is 90. A stray byte that was
// decoded to its own value, such as E9, comes back as the two bytes C3 A9.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string EncodeUtf8(const std::vector<char32_t>& code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (const char32_t c : code_points) AppendUtf8(out, c);
    return out;
}

// Digits, marks and neutrals are passed over, so "123" followed by Hebrew gives 1.
int FirstStrongLevel(const std::vector<char32_t>& line) {
    for (const char32_t c : line) {
        const BidiType t = BidiClass(c);
        if (t == T::L) return 0;
        if (IsRtl(t)) return 1;
    }
    return -1;
}

std::vector<char32_t> ReorderLine(const std::vector<char32_t>& line, int base_level) {
    std::vector<char32_t> out;
    Work w;
    // A base level other than 1 counts as 0.
    ReorderLineInto(out, line, base_level == 1 ? 1 : 0, w);
    return out;
}

// One such letter at any place is enough: "abc" followed by Hebrew is true here but false in
// IsRightToLeft.
bool HasRightToLeft(std::string_view text) {
    if (AllAscii(text)) return false;
    for (size_t i = 0; i < text.size();)
        if (IsRtl(BidiClass(NextLenient(text, i)))) return true;
    return false;
}

bool IsRightToLeft(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const BidiType t = BidiClass(NextLenient(text, i));
        if (t == T::L) return false;
        if (IsRtl(t)) return true;
    }
    return false;
}

void BidiReorderInto(std::string& out, std::string_view text, int base_level) {
    if (!HasRightToLeft(text)) {
        out.assign(text.data(), text.size());
        return;
    }
    Work& w = ThreadWork();
    DecodeUtf8LenientInto(w.decoded, text);
    // Shaping comes before reordering, because a letter's form depends on its neighbours in
    // logical order.
    ArabicShapeInto(w.shaped, w.decoded);
    out.clear();
    // Only a first guess: stray bytes grow when they are encoded again.
    out.reserve(text.size());
    std::vector<char32_t> line;
    const auto& s = w.shaped;
    size_t start = 0;
    // The line feed is kept out of the reordered line and written back afterwards. Text that ends
    // in a line feed gets one last empty pass, so the feed survives.
    for (;;) {
        const auto lf = std::find(s.begin() + static_cast<std::ptrdiff_t>(start), s.end(), U'\n');
        const size_t end = static_cast<size_t>(lf - s.begin());
        line.assign(s.begin() + static_cast<std::ptrdiff_t>(start), lf);
        int level = base_level;
        // A line without a strong letter gives -1, which becomes left to right.
        if (level < 0) level = std::max(FirstStrongLevel(line), 0);
        ReorderLineInto(w.ordered, line, level == 1 ? 1 : 0, w);
        for (const char32_t c : w.ordered) AppendUtf8(out, c);
        if (lf == s.end()) break;
        out.push_back('\n');
        start = end + 1;
    }
}

std::string BidiReorder(std::string_view text, int base_level) {
    std::string out;
    BidiReorderInto(out, text, base_level);
    return out;
}

std::string BidiReorderLabel(std::string_view label) {
    const size_t id = label.size() > 1 ? label.find("##") : std::string_view::npos;
    if (id == std::string_view::npos) return BidiReorder(label, -1);
    std::string out = BidiReorder(label.substr(0, id), -1);
    // The tail starts at the "##" itself, so the separator is kept along with the identifier.
    out.append(label.substr(id));
    return out;
}

std::string BidiShape(std::string_view text) {
    if (AllAscii(text)) return std::string(text);
    const std::vector<char32_t> shaped = ArabicShape(DecodeUtf8Lenient(text));
    return EncodeUtf8(shaped);
}

} // namespace kx
