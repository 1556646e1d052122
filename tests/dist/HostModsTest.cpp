// A host's manifest of its active mods, and the sentences a joining player gets about its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dist/Mods.h"

using namespace kx;
using nlohmann::json;

namespace {

// The hash is one letter repeated 64 times, so two records differ in their files exactly when
// their letters differ. An inactive record has no address, and both of its flags are off.
ModRecord Record(const std::string& id, const std::string& version, char hash, bool active) {
    ModRecord r;
    r.id = id;
    r.name = id + " name";
    r.version = version;
    r.hash = std::string(64, hash);
    r.url = active ? "https://example.invalid/" + id : "";
    r.enabled = r.active = active;
    return r;
}

// Local: a 1.0 (active), b 2.0 (active), c 1.0 (turned off).
void FillLocal(Mods& mods) {
    mods.records = {Record("a", "1.0", 'a', true), Record("b", "2.0", 'b', true), Record("c", "1.0", 'c', false)};
}

} // namespace

TEST(HostMods, TheManifestListsTheActiveRecordsInLoadOrder) {
    Mods mods;
    FillLocal(mods);
    // "c" is turned off and so is missing here. The order is that of records.
    EXPECT_EQ(mods.Manifest(), json::parse(R"([
        {"id": "a", "name": "a name", "version": "1.0", "url": "https://example.invalid/a", "hash": ")" +
                                            std::string(64, 'a') + R"("},
        {"id": "b", "name": "b name", "version": "2.0", "url": "https://example.invalid/b", "hash": ")" +
                                            std::string(64, 'b') + R"("}])"));
    Mods none;
    // With no mods the manifest is an empty list, not null.
    EXPECT_EQ(none.Manifest(), json::array());
}

TEST(HostMods, EachDifferenceIsOneSentenceHostEntriesFirst) {
    const std::string ha(64, 'a'), hb(64, 'b');
    // The sentences are compared as a whole list, so their order counts: host entries in the
    // host's order, then the local active mods the host didn't name.
    struct Case {
        const char* what;
        json host;
        std::vector<std::string> sentences;
    };
    // The version is compared before the hash: "a" 1.1 against 1.0 gives the version sentence,
    // while "b" with equal versions and another hash gives the one about files. A version that is
    // missing or isn't a string reads as empty, which leaves two spaces in the sentence. The bare
    // string "a" is skipped and doesn't count as the mod of that id.
    const std::vector<Case> cases = {
        {"equal manifests",
         json::array({{{"id", "a"}, {"version", "1.0"}, {"hash", ha}}, {{"id", "b"}, {"version", "2.0"}, {"hash", hb}}}),
         {}},
        {"a mod turned off here",
         json::array({{{"id", "a"}, {"version", "1.0"}, {"hash", ha}}, {{"id", "b"}, {"version", "2.0"}, {"hash", hb}},
                      {{"id", "c"}, {"version", "1.0"}, {"hash", std::string(64, 'c')}}}),
         {"needs the mod \"c\" 1.0 turned on"}},
        {"an empty host list", json::array(),
         {"has the mod \"a\" on, which the host doesn't", "has the mod \"b\" on, which the host doesn't"}},
        {"a manifest that isn't a list", json::object({{"id", "a"}}),
         {"has the mod \"a\" on, which the host doesn't", "has the mod \"b\" on, which the host doesn't"}},
        {"an entry without a version, not installed here",
         json::array({{{"id", "a"}, {"version", "1.0"}, {"hash", ha}}, {{"id", "b"}, {"version", "2.0"}, {"hash", hb}},
                      {{"id", "z"}}}),
         {"needs the mod \"z\"  (not installed here)"}},
        {"another version and other files",
         json::array({{{"id", "b"}, {"version", "2.0"}, {"hash", ha}}, {{"id", "a"}, {"version", "1.1"}, {"hash", ha}}}),
         {"needs \"b\" 2.0 as the host has it (its files differ)", "needs \"a\" 1.1 (this has 1.0)"}},
        {"entries that aren't objects and members of another type",
         json::array({7, "a", {{"id", "b"}, {"version", 2}, {"hash", hb}}, {{"id", "a"}, {"version", "1.0"}, {"hash", ha}}}),
         {"needs \"b\"  (this has 2.0)"}},
    };
    Mods local;
    FillLocal(local);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CompareHostMods(local, c.host), c.sentences);
    }
}

TEST(HostMods, TheLastLocalRecordOfAnIdCounts) {
    Mods local;
    // The first record is active and equals the host's entry. The later one, turned off, replaces
    // it, so the player is told to turn the mod on.
    local.records = {Record("a", "1.0", 'a', true), Record("a", "1.0", 'a', false)};
    EXPECT_EQ(CompareHostMods(local, json::array({{{"id", "a"}, {"version", "1.0"}, {"hash", std::string(64, 'a')}}})),
              (std::vector<std::string>{"needs the mod \"a\" 1.0 turned on"}));
}

TEST(HostMods, AHostListIsReadUpToItsLimit) {
    Mods local;
    FillLocal(local);
    json host = json::array();
    for (size_t i = 0; i < kMaxHostModEntries; ++i) host.push_back({{"id", "x" + std::to_string(i)}, {"version", "1"}});
    // This entry equals the local "a" but lies one past the limit, so it must have no effect.
    host.push_back({{"id", "a"}, {"version", "1.0"}, {"hash", std::string(64, 'a')}});
    const std::vector<std::string> sentences = CompareHostMods(local, host);
    // Each entry read gives one sentence. Two more come from the local "a" and "b", which the host
    // seems not to have, as its "a" was never reached.
    ASSERT_EQ(sentences.size(), kMaxHostModEntries + 2);
    // The entries count from x0, so x1023 is the last of 1024.
    EXPECT_EQ(sentences[kMaxHostModEntries - 1], "needs the mod \"x1023\" 1 (not installed here)");
    EXPECT_EQ(sentences[kMaxHostModEntries], "has the mod \"a\" on, which the host doesn't");
}
