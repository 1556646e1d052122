/*
 * Writes the README's list item about level limits from the engine's own constants. LevelLimits
 * formats the numbers with GroupedCount and WholeBytes and wraps the sentence, and ReadmeParts
 * hands it out under its name.
 */
#include "docs/ReadmeParts.h"

#include "gameplay/Crowds.h"
#include "physics/Hair.h"
#include "render/ParticlePlan.h"
#include "scene/GltfAccessors.h"
#include "scene/GltfParse.h"
#include "scene/Loader.h"

namespace kx {

std::string GroupedCount(unsigned long long count) {
    std::string digits = std::to_string(count);
    // Goes from the right, so the places still to come don't shift: 1234567 gets a comma at 4,
    // then at 1, and becomes "1,234,567". Three digits start at 0 and get none.
    for (int at = int(digits.size()) - 3; at > 0; at -= 3) digits.insert(size_t(at), ",");
    return digits;
}

std::string WholeBytes(unsigned long long bytes) {
    constexpr unsigned long long kMiB = 1ull << 20, kGiB = 1ull << 30;
    if (bytes % kGiB == 0) return GroupedCount(bytes / kGiB) + " GiB";
    // Rounds down to whole MiB. 1.5 GiB isn't a whole number of GiB, so it shows as "1,536 MiB".
    return GroupedCount(bytes / kMiB) + " MiB";
}

namespace {

// `item` as a list item of the README: lines of at most 100 columns, the ones after the first
// indented by two spaces.
std::string WrappedItem(const std::string& item) {
    constexpr size_t kWidth = 100;
    std::string out, line;
    size_t from = 0;
    while (from < item.size()) {
        size_t to = item.find(' ', from);
        if (to == std::string::npos) to = item.size();
        const std::string word = item.substr(from, to - from);
        // The 1 is the space before the word. A word wider than the limit isn't split and gets a
        // line to itself.
        if (!line.empty() && line.size() + 1 + word.size() > kWidth) {
            out += line + "\n";
            line = "  " + word;
        } else {
            line += (line.empty() ? "" : " ") + word;
        }
        from = to + 1;
    }
    return out + line + "\n";
}

std::string LevelLimits() {
    return WrappedItem("- Levels: one load makes at most " + GroupedCount(kMaxEntitiesPerLoad) +
           " entities; all emitters together hold at most " + GroupedCount(kMostParticles) +
           " particles, all fluids " + GroupedCount(kMostFluidParticles) + ", all hair " +
           GroupedCount(kMostHairPoints) + " points and all crowds " + GroupedCount(kMostCrowdAgents) +
           " agents (an emitter, fluid, strand or group past them isn't started); a level's JSON is capped at " +
           WholeBytes(kMaxGltfParseBytes) + " of estimated parse memory, and its decoded data at " +
           WholeBytes(DecodeBudget::kBytesPerLoad) + ".");
}

} // namespace

std::map<std::string, std::string> ReadmeParts() { return {{"level-limits", LevelLimits()}}; }

} // namespace kx
