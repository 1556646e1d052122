// Right-to-left text as the interface draws it. `reorder` puts 1,000 mixed Hebrew-English lines
// of 80 characters (words, numbers, commas and full stops, no brackets) into display order at a
// right-to-left base level, from UTF-8 to UTF-8; `reorder_peer` does the same with GNU FriBidi
// (fribidi_log2vis between the same conversions). The lines are checked against each other
// first: `differ` counts the lines whose display order isn't FriBidi's. `shape` joins the
// letters of 1,000 Arabic lines of 80 characters; `shape_peer` runs FriBidi's joining and
// shaping on the same code points.
//
// Ratios, engine over peer:
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_BidiBench reorder reorder_peer
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_BidiBench shape shape_peer
#include <benchmark/benchmark.h>

#include <fribidi.h>

#include <string>
#include <vector>

#include "SameWork.h"
#include "ui/ArabicShaping.h"
#include "ui/Bidi.h"

namespace {

constexpr int kLines = 1000;
constexpr size_t kLength = 80;

// A small deterministic word list of each kind.
const char* const kHebrew[] = {"שלום", "עולם", "ספר", "בית", "מים", "אור", "דרך", "לחם"};
const char* const kEnglish[] = {"game", "level", "door", "key", "tower", "bridge", "quest", "map"};
const char* const kArabic[] = {"سلام", "كتاب", "بيت", "لعبة", "مدينة", "الباب", "طريق", "نور"};

// Lines of words until `kLength` code points, cut there.
std::vector<std::string> MakeLines(bool arabic) {
    std::vector<std::string> lines;
    unsigned seed = 12345;
    const auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int i = 0; i < kLines; ++i) {
        std::u32string line;
        while (line.size() < kLength) {
            const unsigned pick = next() % 10;
            std::string word;
            if (arabic) word = kArabic[next() % 8];
            else if (pick < 5) word = kHebrew[next() % 8];
            else if (pick < 8) word = kEnglish[next() % 8];
            else word = std::to_string(next() % 2000);
            if (!arabic && pick == 9) word += next() % 2 ? "," : ".";
            for (char32_t c : kx::DecodeUtf8Lenient(word)) line.push_back(c);
            line.push_back(U' ');
        }
        line.resize(kLength);
        lines.push_back(kx::EncodeUtf8(std::vector<char32_t>(line.begin(), line.end())));
    }
    return lines;
}

const std::vector<std::string>& HebrewLines() {
    static const std::vector<std::string> lines = MakeLines(false);
    return lines;
}

std::string Peer(const std::string& line, std::vector<FriBidiChar>& in, std::vector<FriBidiChar>& out,
                 std::vector<char>& text) {
    in.resize(line.size() + 1);
    const FriBidiStrIndex n =
        fribidi_charset_to_unicode(FRIBIDI_CHAR_SET_UTF8, line.data(), static_cast<FriBidiStrIndex>(line.size()), in.data());
    out.resize(static_cast<size_t>(n) + 1);
    FriBidiParType base = FRIBIDI_PAR_RTL;
    fribidi_log2vis(in.data(), n, &base, out.data(), nullptr, nullptr, nullptr);
    text.resize(static_cast<size_t>(n) * 4 + 1);
    const FriBidiStrIndex bytes = fribidi_unicode_to_charset(FRIBIDI_CHAR_SET_UTF8, out.data(), n, text.data());
    return std::string(text.data(), static_cast<size_t>(bytes));
}

void Reorder(benchmark::State& state) {
    const std::vector<std::string>& lines = HebrewLines();
    std::vector<FriBidiChar> in, out;
    std::vector<char> text;
    int differ = 0;
    for (const std::string& line : lines) differ += kx::BidiReorder(line, 1) != Peer(line, in, out, text);
    std::string display;
    for (auto _ : state) {
        for (const std::string& line : lines) {
            kx::BidiReorderInto(display, line, 1);
            benchmark::DoNotOptimize(display.data());
        }
    }
    state.counters["differ"] = differ;
    bench::Digest digest;
    for (const std::string& line : lines) {
        kx::BidiReorderInto(display, line, 1);
        digest.Add(display);
    }
    bench::SameWork(state, "reorder", digest.Hex());
}

void ReorderPeer(benchmark::State& state) {
    const std::vector<std::string>& lines = HebrewLines();
    std::vector<FriBidiChar> in, out;
    std::vector<char> text;
    for (auto _ : state)
        for (const std::string& line : lines) benchmark::DoNotOptimize(Peer(line, in, out, text));
    bench::Digest digest;
    for (const std::string& line : lines) digest.Add(Peer(line, in, out, text));
    bench::SameWork(state, "reorder", digest.Hex());
}

// The shaped code points of every line, one after another.
template <typename Char>
void AddCodePoints(bench::Digest& digest, const std::vector<Char>& text) {
    digest.Add(text.size());
    for (Char c : text) digest.Add(static_cast<std::uint32_t>(c));
}

std::vector<std::vector<char32_t>> ArabicLines() {
    std::vector<std::vector<char32_t>> lines;
    for (const std::string& line : MakeLines(true)) lines.push_back(kx::DecodeUtf8Lenient(line));
    return lines;
}

// FriBidi's joining and shaping of one line, into `text`.
struct PeerShaper {
    std::vector<FriBidiChar> text;
    std::vector<FriBidiCharType> types;
    std::vector<FriBidiJoiningType> joining;
    std::vector<FriBidiArabicProp> props;
    std::vector<FriBidiLevel> levels;

    void Shape(const std::vector<char32_t>& line) {
        const auto n = static_cast<FriBidiStrIndex>(line.size());
        text.assign(line.begin(), line.end());
        types.resize(line.size());
        joining.resize(line.size());
        props.resize(line.size());
        levels.assign(line.size(), 1);   // a right-to-left line throughout
        fribidi_get_bidi_types(text.data(), n, types.data());
        fribidi_get_joining_types(text.data(), n, joining.data());
        std::copy(joining.begin(), joining.end(), props.begin());
        fribidi_join_arabic(types.data(), n, levels.data(), props.data());
        fribidi_shape_arabic(FRIBIDI_FLAGS_ARABIC, levels.data(), n, props.data(), text.data());
    }
};

void Shape(benchmark::State& state) {
    const auto lines = ArabicLines();
    std::vector<char32_t> shaped;
    for (auto _ : state)
        for (const auto& line : lines) {
            kx::ArabicShapeInto(shaped, line);
            benchmark::DoNotOptimize(shaped.data());
        }
    bench::Digest digest;
    for (const auto& line : lines) {
        kx::ArabicShapeInto(shaped, line);
        AddCodePoints(digest, shaped);
    }
    bench::SameWork(state, "shape", digest.Hex());
}

void ShapePeer(benchmark::State& state) {
    const auto lines = ArabicLines();
    PeerShaper peer;
    for (auto _ : state)
        for (const auto& line : lines) {
            peer.Shape(line);
            benchmark::DoNotOptimize(peer.text.data());
        }
    bench::Digest digest;
    std::vector<FriBidiChar> letters;
    for (const auto& line : lines) {
        peer.Shape(line);
        // FriBidi keeps a ligature's second letter's place with a fill character; the engine's
        // line is the ligature alone.
        letters.clear();
        for (FriBidiChar c : peer.text)
            if (c != FRIBIDI_CHAR_FILL) letters.push_back(c);
        AddCodePoints(digest, letters);
    }
    bench::SameWork(state, "shape", digest.Hex());
}

BENCHMARK(Reorder)->Name("reorder")->Unit(benchmark::kMicrosecond);
BENCHMARK(ReorderPeer)->Name("reorder_peer")->Unit(benchmark::kMicrosecond);
BENCHMARK(Shape)->Name("shape")->Unit(benchmark::kMicrosecond);
BENCHMARK(ShapePeer)->Name("shape_peer")->Unit(benchmark::kMicrosecond);

} // namespace
