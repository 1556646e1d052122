// Version texts and ranges of mod.json ("1.2.0", ">=1.2, <2", "^1.5").
//
// A manifest may hold a megabyte of range or version text, so every test here is linear in the
// lengths of its texts: the installed version is read once per range, and a comparison past
// the shorter version's end looks only at where the longer one's last non-zero number lies.
#include <algorithm>
#include <cctype>
#include <limits>
#include <string>
#include <vector>

#include "dist/Mods.h"

namespace kx {

namespace {

struct Version {
    std::vector<uint64_t> numbers;
    size_t significant = 0;  // numbers up to the last non-zero one

    explicit Version(const std::string& text) : numbers(ParseVersion(text)) {
        for (size_t i = numbers.size(); i > 0; --i)
            if (numbers[i - 1] != 0) {
                significant = i;
                break;
            }
    }
};

// The shorter version is padded with zeros.
int Compare(const Version& a, const Version& b) {
    const size_t common = std::min(a.numbers.size(), b.numbers.size());
    for (size_t i = 0; i < common; ++i)
        if (a.numbers[i] != b.numbers[i]) return a.numbers[i] < b.numbers[i] ? -1 : 1;
    if (a.significant > common) return 1;
    if (b.significant > common) return -1;
    return 0;
}

// One comparison without blanks or commas: an operator, then a version.
bool SatisfiesOne(const Version& actual, const std::string& part) {
    if (part.empty() || part == "*") return true;
    auto against = [&](size_t skip) { return Compare(actual, Version(part.substr(skip))); };
    if (part.rfind(">=", 0) == 0) return against(2) >= 0;
    if (part.rfind("<=", 0) == 0) return against(2) <= 0;
    if (part[0] == '>') return against(1) > 0;
    if (part[0] == '<') return against(1) < 0;
    if (part[0] == '^') {
        const Version wanted(part.substr(1));
        return Compare(actual, wanted) >= 0 && wanted.numbers.front() == actual.numbers.front();
    }
    if (part[0] == '=') return against(1) == 0;
    return against(0) == 0;
}

} // namespace

std::vector<uint64_t> ParseVersion(const std::string& text) {
    constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max();
    std::vector<uint64_t> numbers;
    uint64_t current = 0;
    bool digits = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            const uint64_t digit = static_cast<uint64_t>(c - '0');
            current = current > (kLargest - digit) / 10 ? kLargest : current * 10 + digit;
            digits = true;
        } else if (c == '.') {
            numbers.push_back(current);
            current = 0;
            digits = false;
        } else {
            break;
        }
    }
    if (digits || numbers.empty()) numbers.push_back(current);
    return numbers;
}

int CompareVersions(const std::string& a, const std::string& b) { return Compare(Version(a), Version(b)); }

bool VersionSatisfies(const std::string& actual, const std::string& range) {
    std::string compact;
    compact.reserve(range.size());
    for (unsigned char c : range)
        if (!std::isspace(c)) compact.push_back(static_cast<char>(c));
    if (compact.empty() || compact == "*") return true;
    const Version installed(actual);
    // Every comma-separated part must hold.
    size_t start = 0;
    for (;;) {
        const size_t comma = compact.find(',', start);
        const size_t length = comma == std::string::npos ? std::string::npos : comma - start;
        if (!SatisfiesOne(installed, compact.substr(start, length))) return false;
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

} // namespace kx
