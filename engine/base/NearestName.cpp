#include "base/NearestName.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace kx {

std::size_t EditDistance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

std::size_t AllowedEdits(std::size_t letters) { return letters <= 4 ? 1 : letters <= 8 ? 2 : 3; }

namespace {

// A known name that the mistyped one starts with and then runs on past ("kx_bodytype" for
// "kx_body"): the longest such name whose tail is no longer than the name itself after its
// three-letter prefix ("kx_", "on_"), so a long name that merely begins like a short one isn't
// taken for it.
std::string LongestKnownPrefix(std::string_view lower, std::span<const char* const> known) {
    std::string best;
    for (const char* candidate : known) {
        const std::string_view k(candidate);
        if (k.size() < 5 || k.size() <= best.size() || !lower.starts_with(k)) continue;
        if (lower.size() - k.size() <= k.size() - 3) best = k;
    }
    return best;
}

} // namespace

std::string NearestName(std::string_view name, std::span<const char* const> known, std::size_t allowed) {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string best;
    std::size_t bestDistance = allowed + 1;
    for (const char* candidate : known) {
        const std::size_t distance = EditDistance(lower, candidate);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = candidate;
        }
    }
    return best.empty() ? LongestKnownPrefix(lower, known) : best;
}

} // namespace kx
