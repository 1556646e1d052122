// Content packs signed by the game's maker: the signed message, and which packs a resolve marks
// known and official, with the warnings it leaves on them.
#include <gtest/gtest.h>

#include <sodium.h>

#include <functional>
#include <string>
#include <vector>

#include "ModFixture.h"
#include "dist/Mods.h"
#include "dist/Signatures.h"

using namespace kx;
namespace fs = std::filesystem;

namespace {

// Both texts are compared in full with a record's warnings, so a change in the wording shows up as
// failing rows.
const char kMismatch[] = "its signature doesn't match (changed since it was signed?): not official";
const char kNotSigned[] = "not signed by the game's maker: treated as a mod";

// Each test gets its own key pair, made in the constructor and kept in public_ and secret_. A case
// writes a folder, signs it with Sign, may then change the folder or the options, and resolves
// with Options, whose pack_key is the public half of the same pair.
class PackSignatures : public modtest::ModFolderTest {
public:
    using ModFolderTest::Write;

protected:
    // sodium_init gives 0 the first time, 1 when the library is already set up and -1 on failure,
    // so a second fixture in the same process still passes. EXPECT is used because an ASSERT can't
    // return from a constructor.
    PackSignatures() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(public_, secret_);
    }
    std::string Key() const { return Base64Encode(std::vector<uint8_t>(public_, public_ + sizeof public_)); }
    // Writes pack.sig over the folder as it stands now, for that game id, id and version.
    std::string Sign(const fs::path& folder, const std::string& game, const std::string& id,
                     const std::string& version) const {
        // The record carries just what goes into the message beside the game id: id, version and
        // hash.
        ModRecord record;
        record.id = id;
        record.version = version;
        // The hash is taken before pack.sig exists, yet the signed case must come out official
        // with pack.sig in the folder. So pack.sig itself can't count towards the hash.
        record.hash = HashModFolder(folder, nullptr);
        const std::string message = PackSignedMessage(game, record);
        std::vector<uint8_t> signature(crypto_sign_BYTES);
        // A detached signature has a fixed length of crypto_sign_BYTES, so the buffer is sized
        // beforehand and the length output is left null.
        crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), secret_);
        return Base64Encode(signature);
    }
    // The common starting point of the cases; a case's options function changes this copy before
    // the resolve.
    ModsOptions Options() const {
        ModsOptions o;
        o.game_folder = root_ / "game";
        o.mod_folders = {o.game_folder / "mods"};
        o.packs_folder = o.game_folder / "packs";
        o.cache_folder = root_ / "cache";
        o.game_id = "castle";
        o.pack_key = Key();
        // Two entries name an id as a string, dlc1 and dlc2. The number 5 and the bare text dlc9
        // are there to show that the list may hold other shapes without the resolve failing.
        o.packs = nlohmann::json::parse(R"([{"id": "dlc1"}, {"id": 5}, "dlc9", {"id": "dlc2"}])");
        return o;
    }

    unsigned char public_[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_[crypto_sign_SECRETKEYBYTES];
};

} // namespace

TEST(PackSignedMessage, BindsTheGameTheIdTheVersionAndTheFiles) {
    ModRecord record;
    record.id = "dlc1";
    // Nothing is hashed here: the message takes the record's hash text as it stands.
    record.hash = std::string(64, 'f');
    // An empty version is written as 0, so the line is still there.
    EXPECT_EQ(PackSignedMessage("castle", record), "Quillmoor pack 1\ncastle\ndlc1\n0\n" + std::string(64, 'f') + "\n");
    record.version = "1.2";
    // An empty game id keeps its empty line too, so each field stays on its own line and can't be
    // taken for its neighbour.
    EXPECT_EQ(PackSignedMessage("", record), "Quillmoor pack 1\n\ndlc1\n1.2\n" + std::string(64, 'f') + "\n");
}

TEST_F(PackSignatures, PacksAreKnownByTheListAndOfficialByTheirSignature) {
    struct Case {
        const char* what;
        const char* folder;  // below game/
        const char* id;
        // After the pack is written and signed over its files: what changes (the signature given).
        std::function<void(PackSignatures&, const fs::path& folder, const std::string& signature)> change;
        // Empty in the rows that use the plain options; calling an empty std::function would
        // throw, so the loop tests it first.
        std::function<void(ModsOptions&)> options;
        // The two are independent: dlc3 is official without being known, and a listed pack without
        // a signature is known without being official.
        bool known, official;
        std::vector<std::string> warnings;
    };
    // The parameter is the fixture's type, not the test's own derived class, and protected members
    // can't be reached through it. That is why the fixture makes Write public.
    auto sig = [](PackSignatures& t, const fs::path& f, const std::string& text) { t.Write(f / "pack.sig", text); };
    // The warnings follow one pattern. A pack.sig that fails against the key gives kMismatch; a
    // listed pack with no pack.sig, or with no key to check it by, gives kNotSigned; an unlisted
    // pack in that state, or a mod, gives none.
    const std::vector<Case> cases = {
        {"signed and listed", "packs/dlc1", "dlc1", [&](auto& t, auto& f, auto& s) { sig(t, f, s); }, {}, true, true, {}},
        {"signed, not listed", "packs/dlc3", "dlc3", [&](auto& t, auto& f, auto& s) { sig(t, f, s); }, {}, false, true, {}},
        {"a version raised without signing again", "packs/dlc1", "dlc1",
         [&](auto& t, auto& f, auto& s) {
             sig(t, f, s);
             // The signed message says 1.0 and the manifest now says 1.1, so the version line
             // alone makes the signature fail.
             t.Write(f / "mod.json", R"({"id": "dlc1", "version": "1.1"})");
         },
         {}, true, false, {kMismatch}},
        {"pack.sig wrapped over lines and ended by a line break", "packs/dlc1", "dlc1",
         [&](auto& t, auto& f, auto& s) { sig(t, f, s.substr(0, 30) + "\r\n" + s.substr(30, 30) + "\n \t" + s.substr(60) + "\n"); },
         {}, true, true, {}},
        {"listed without pack.sig", "packs/dlc1", "dlc1", [](auto&, auto&, auto&) {}, {}, true, false, {kNotSigned}},
        {"listed without pack.sig and without a key", "packs/dlc1", "dlc1", [](auto&, auto&, auto&) {},
         [](ModsOptions& o) { o.pack_key.clear(); }, true, false, {kNotSigned}},
        {"signed but no key, listed", "packs/dlc2", "dlc2", [&](auto& t, auto& f, auto& s) { sig(t, f, s); },
         [](ModsOptions& o) { o.pack_key.clear(); }, true, false, {kNotSigned}},
        {"signed but no key, not listed", "packs/dlc3", "dlc3", [&](auto& t, auto& f, auto& s) { sig(t, f, s); },
         [](ModsOptions& o) { o.pack_key.clear(); }, false, false, {}},
        {"a mod with a valid pack.sig", "mods/dlc1", "dlc1", [&](auto& t, auto& f, auto& s) { sig(t, f, s); }, {}, false,
         false, {}},
        {"a file added to a subfolder", "packs/dlc1", "dlc1",
         [&](auto& t, auto& f, auto& s) {
             sig(t, f, s);
             // The new file lies in a folder that didn't exist at signing, so the hash has to go
             // down the whole tree.
             t.Write(f / "levels" / "extra" / "new.txt", "x");
         },
         {}, true, false, {kMismatch}},
        {"a file changed by one byte", "packs/dlc1", "dlc1",
         [&](auto& t, auto& f, auto& s) {
             sig(t, f, s);
             // hello becomes hallo: the length stays the same, so a comparison of names and sizes
             // wouldn't notice.
             t.Write(f / "scripts" / "main.lua", "print('hallo')");
         },
         {}, true, false, {kMismatch}},
        {"an empty pack.sig", "packs/dlc1", "dlc1", [&](auto& t, auto& f, auto&) { sig(t, f, ""); }, {}, true, false, {kMismatch}},
        {"pack.sig that isn't base64", "packs/dlc1", "dlc1", [&](auto& t, auto& f, auto&) { sig(t, f, "not*base64"); }, {},
         true, false, {kMismatch}},
        {"a pack moved to another game", "packs/dlc1", "dlc1", [&](auto& t, auto& f, auto& s) { sig(t, f, s); },
         [](ModsOptions& o) { o.game_id = "keep"; }, true, false, {kMismatch}},
        {"a key that isn't 32 bytes", "packs/dlc1", "dlc1", [&](auto& t, auto& f, auto& s) { sig(t, f, s); },
         [](ModsOptions& o) { o.pack_key = "AAAA"; }, true, false, {kMismatch}},
        {"an id the list names only by a number", "packs/5", "5", [](auto&, auto&, auto&) {}, {}, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Most rows reuse packs/dlc1; without this a pack.sig or an added file of the row before
        // would still be there.
        fs::remove_all(root_ / "game");
        const fs::path folder = root_ / "game" / c.folder;
        // The version here must be the one passed to Sign below, or even the untouched pack would
        // not match.
        Mod(fs::path("game") / c.folder, std::string(R"({"id": ")") + c.id + R"(", "version": "1.0"})",
            {{"scripts/main.lua", "print('hello')"}, {"levels/one.txt", "level"}});
        // The signature is made for castle in each row, which is why the row that sets the game id
        // to keep must fail.
        const std::string signature = Sign(folder, "castle", c.id, "1.0");
        c.change(*this, folder, signature);
        ModsOptions options = Options();
        if (c.options) c.options(options);
        Mods mods;
        mods.Resolve(options);
        const ModRecord* record = mods.Find(c.id);
        // ASSERT, because the record is dereferenced next; a miss ends the test with the remaining
        // rows unrun.
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->known, c.known);
        EXPECT_EQ(record->official, c.official);
        // The lists are compared whole, so an extra warning fails as well as a missing one.
        EXPECT_EQ(record->warnings, c.warnings);
    }
}
