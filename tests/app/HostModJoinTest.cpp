// Joining a host with other mods: what the comparison fetches or refuses, the host's pieces and
// refusals, the player's end of the transfer, and the fetch's end with the mods folder.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "../base/TempFolder.h"
#include "../dist/LoopbackHttp.h"
#include "app/HostModJoin.h"
#include "dist/Mods.h"
#include "dist/Signatures.h"
#include "net/Network.h"

using namespace kx;
using nlohmann::json;
using coretest::FreshTempFolder;
using coretest::ReadAll;
namespace fs = std::filesystem;

namespace {

// A mod as installed here. The hash is one character repeated 64 times, so two mods have equal
// files exactly when their letters match; enabled and active are set together.
ModRecord Record(const std::string& id, const std::string& version, char hash, bool active) {
    ModRecord r;
    r.id = id;
    r.version = version;
    r.hash = std::string(64, hash);
    r.enabled = r.active = active;
    return r;
}

// The host's side of the same comparison, with the hash built as in Record so the two can be
// matched. An empty url means the mod has to be asked of the host; otherwise it is downloaded from
// there.
json Entry(const std::string& id, const std::string& version, char hash, const std::string& url = "") {
    return {{"id", id}, {"version", version}, {"hash", std::string(64, hash)}, {"url", url}, {"name", id}};
}

// One call of the send link, kept in order so that tests can check who was asked or answered, and
// with what.
struct Sent {
    std::string name;
    json payload;
    int32_t player;
};

// A join over a network that holds the host's list, with everything it reaches recorded.
struct Join {
    Network network;
    Mods mods;
    fs::path user;
    std::vector<Sent> sent;
    std::vector<std::vector<std::string>> refusals;
    // Holds the last text only, and stays empty while nothing has been shown.
    std::string shown;
    // Counts calls of the installed link, which comes once for a whole fetch and not once for each
    // mod.
    int installs = 0;
    // Has to stay below the members above: they are initialised in order of declaration, and
    // Links() copies user and takes the addresses of network and mods. The callbacks capture this,
    // so a Join must stay where it was built.
    HostModJoin join;
    explicit Join(const fs::path& folder) : user(folder), join(Links()) {}
    HostModJoin::Links Links() {
        HostModJoin::Links links;
        links.network = &network;
        links.mods = &mods;
        links.user_folder = user;
        links.send = [this](const std::string& name, const json& payload, int32_t player) {
            sent.push_back({name, payload, player});
        };
        links.refused = [this](const std::vector<std::string>& reasons) { refusals.push_back(reasons); };
        links.show = [this](const std::string& text, float) { shown = text; };
        links.installed = [this] { ++installs; };
        return links;
    }
    // Puts the list in the network state as if it had come from the host. It has to be called
    // before CheckHostMods, which compares against it.
    void HostLists(const json& list) { network.ReceiveState("__mods", list); }
};

// Steps the fetch until its pending list is empty (or five seconds passed).
bool Finish(Join& j) {
    // The deadline keeps a fetch that never ends from hanging the run; the caller then gets false.
    // A list that is already empty returns true at once, without a call of ReceiveHostMods.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!j.join.Pending().empty() && std::chrono::steady_clock::now() < until) {
        j.join.ReceiveHostMods();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return j.join.Pending().empty();
}

} // namespace

TEST(HostModJoin, TheComparisonFetchesWhatItCanFixAndRefusesTheRest) {
    // Fetching can cure a missing mod, another version or other files. It can't cure a mod that
    // only this player has on, or one that is installed but off, so those are refused even with
    // downloads allowed. In "other version and files", a differs by version alone and b by hash
    // alone, and both are fetched.
    const struct {
        const char* what;
        json host;
        std::vector<ModRecord> local;
        bool download;
        size_t fetched;
        std::string shown;
    } cases[] = {
        {"equal lists", json::array({Entry("a", "1.0", 'a')}), {Record("a", "1.0", 'a', true)}, true, 0, ""},
        {"a mod the host lacks", json::array(), {Record("x", "1.0", 'x', true)}, true, 0,
         "Can't join: the host has the mod \"x\" on, which the host doesn't"},
        {"installed but off", json::array({Entry("a", "1.0", 'a')}), {Record("a", "1.0", 'a', false)}, true, 0,
         "Can't join: the host needs the mod \"a\" 1.0 turned on"},
        {"missing, fetched", json::array({Entry("a", "1.0", 'a')}), {}, true, 1, ""},
        {"other version and files", json::array({Entry("a", "2.0", 'a'), Entry("b", "1.0", 'c')}),
         {Record("a", "1.0", 'a', true), Record("b", "1.0", 'b', true)}, true, 2, ""},
        {"downloads off", json::array({Entry("a", "1.0", 'a')}), {}, false, 0,
         "Can't join: the host needs the mod \"a\" 1.0 (not installed here)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Join j(FreshTempFolder("kx_hostmods_"));
        j.mods.records = c.local;
        j.HostLists(c.host);
        j.join.CheckHostMods(c.download);
        EXPECT_EQ(j.join.Pending().size(), c.fetched);
        EXPECT_EQ(j.sent.size(), c.fetched);
        EXPECT_EQ(j.shown, c.shown);
        // Each case ends in a refusal or a fetch or neither, never both; an empty text stands for
        // no refusal.
        EXPECT_EQ(j.refusals.size(), c.shown.empty() ? 0u : 1u);
        EXPECT_EQ(j.join.Status(), c.fetched ? "Fetching the host's mods..." : "");
        for (const Sent& s : j.sent) {
            EXPECT_EQ(s.name, "__mod_get");
            // Requests go to player 1, the host.
            EXPECT_EQ(s.player, 1);
        }
    }
}

// One character over the limit starts a second piece. 49,152 is a multiple of 4, so a full piece
// ends between base64 groups. Empty text makes no piece at all, not one empty piece.
TEST(HostModJoin, PiecesOf49152Characters) {
    EXPECT_EQ(HostModJoin::Pieces(std::string(49152, 'A')).size(), 1u);
    const std::vector<std::string> two = HostModJoin::Pieces(std::string(49153, 'A'));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1], "A");
    EXPECT_TRUE(HostModJoin::Pieces("").empty());
}

TEST(HostModJoin, TheHostZipsAnActiveModAndRefusesPacksAndUnknownIds) {
    const fs::path folder = FreshTempFolder("kx_hostmods_");
    Join j(folder / "user");
    // Requests for a mod are answered only while hosting; without this call the sent list would
    // stay empty.
    ASSERT_TRUE(j.network.Host(0, 8));
    fs::create_directories(folder / "blue");
    std::ofstream(folder / "blue" / "mod.json") << R"({"id": "blue", "version": "1.0"})";
    ModRecord blue = Record("blue", "1.0", 'b', true);
    blue.folder = folder / "blue";
    ModRecord pack = Record("pack", "1.0", 'p', true);
    // The pack is active like the other mod, so this flag alone is what gets it refused.
    pack.pack = true;
    j.mods.records = {blue, pack};
    j.join.SendModToPlayer("__mod_get", {{"id", "blue"}}, 2);
    j.join.SendModToPlayer("__mod_get", {{"id", "pack"}}, 2);
    j.join.SendModToPlayer("__mod_get", {{"id", "nope"}}, 3);
    ASSERT_EQ(j.sent.size(), 3u);
    EXPECT_EQ(j.sent[0].name, "__mod_part");
    EXPECT_EQ(j.sent[0].player, 2);
    EXPECT_EQ(j.sent[0].payload["i"], 0);
    EXPECT_EQ(j.sent[0].payload["n"], 1);
    EXPECT_TRUE(fs::exists(folder / "user" / "mod_cache" / "send" / "blue.zip"));
    std::vector<uint8_t> zip;
    ASSERT_TRUE(Base64Decode(j.sent[0].payload["data"].get<std::string>(), zip));
    // The piece decodes to as many bytes as the zip left in the cache folder, so the whole file
    // was sent.
    EXPECT_EQ(zip.size(), fs::file_size(folder / "user" / "mod_cache" / "send" / "blue.zip"));
    // The whole payload is compared, so a refusal carries the id and the reason and nothing else.
    EXPECT_EQ(j.sent[1].payload, json({{"id", "pack"}, {"why", "a content pack (each player needs their own)"}}));
    EXPECT_EQ(j.sent[2].payload, json({{"id", "nope"}, {"why", "the host hasn't it"}}));
}

// A player asking again soon is sent the zip made for it then, even when the mod changed since;
// another player gets one made afresh.
TEST(HostModJoin, AQuickSecondAskIsAnsweredFromTheSameZip) {
    const fs::path folder = FreshTempFolder("kx_hostmods_");
    Join j(folder / "user");
    ASSERT_TRUE(j.network.Host(0, 8));
    fs::create_directories(folder / "blue");
    std::ofstream(folder / "blue" / "mod.json") << R"({"id": "blue", "version": "1.0"})";
    ModRecord blue = Record("blue", "1.0", 'b', true);
    blue.folder = folder / "blue";
    j.mods.records = {blue};
    j.join.SendModToPlayer("__mod_get", {{"id", "blue"}}, 2);
    // Makes any zip built from now on differ from the first, so equal data below can only come
    // from reusing the old one.
    std::ofstream(folder / "blue" / "more.lua") << std::string(4000, 'x');
    j.join.SendModToPlayer("__mod_get", {{"id", "blue"}}, 2);
    j.join.SendModToPlayer("__mod_get", {{"id", "blue"}}, 3);
    ASSERT_EQ(j.sent.size(), 3u);
    EXPECT_EQ(j.sent[1].payload["data"], j.sent[0].payload["data"]) << "the same player within 10 s";
    EXPECT_EQ(j.sent[2].player, 3);
    EXPECT_NE(j.sent[2].payload["data"], j.sent[0].payload["data"]) << "another player: a new zip";
}

TEST(HostModJoin, AModGetAtANonHostIsIgnored) {
    Join j(FreshTempFolder("kx_hostmods_"));
    // The mod is active and known, which leaves not hosting as the only ground for silence.
    j.mods.records = {Record("a", "1.0", 'a', true)};
    j.join.SendModToPlayer("__mod_get", {{"id", "a"}}, 2);
    EXPECT_TRUE(j.sent.empty());
}

TEST(HostModJoin, PiecesArriveDecodeAndInstall) {
    Join j(FreshTempFolder("kx_hostmods_"));
    j.HostLists(json::array({Entry("blue", "1.0", 'b'), Entry("red", "1.0", 'r')}));
    j.join.CheckHostMods(true);
    ASSERT_EQ(j.join.Pending().size(), 2u);
    // Twelve bytes become 16 base64 characters, so cutting at 8 leaves two whole groups in each
    // piece.
    const std::string text = Base64Encode(std::string("PK-zip-bytes"));
    j.join.SendModToPlayer("__mod_part", {{"id", "green"}, {"i", 0}, {"n", 1}, {"data", text}}, 1);   // not pending
    j.join.SendModToPlayer("__mod_part", {{"id", "blue"}, {"i", 0}, {"n", 2}, {"data", text.substr(0, 8)}}, 1);
    j.join.ReceiveHostMods();
    EXPECT_EQ(j.join.Pending().size(), 2u) << "nothing until every record is done";
    j.join.SendModToPlayer("__mod_part", {{"id", "blue"}, {"i", 1}, {"n", 2}, {"data", text.substr(8)}}, 1);
    // The text isn't valid base64, so taking this piece in would spoil a record that is already
    // complete.
    j.join.SendModToPlayer("__mod_part", {{"id", "blue"}, {"i", 2}, {"n", 2}, {"data", "!!"}}, 1);   // done: ignored
    j.join.SendModToPlayer("__mod_part", {{"id", "red"}, {"i", 0}, {"n", 1}, {"data", text}}, 1);
    ASSERT_TRUE(Finish(j));
    // Two mods arrived but the install ran once, after the last of them.
    EXPECT_EQ(j.installs, 1);
    EXPECT_EQ(j.join.Reloads(), 1);
    EXPECT_EQ(ReadAll(j.user / "mods" / "blue.zip"), "PK-zip-bytes");
    EXPECT_EQ(ReadAll(j.user / "mods" / "red.zip"), "PK-zip-bytes");
    EXPECT_TRUE(j.mods.enabled["blue"]);
    EXPECT_EQ(j.join.Status(), "");
}

// A refusal without a "why" falls back to "refused". At 49,152 characters a piece, 512 MiB fills
// 10,923 pieces rounded up, so a count of 10,924 is turned down at the first piece, however short
// that piece is.
TEST(HostModJoin, FailedRecordsRefuseWithTheirReasons) {
    const struct {
        const char* what;
        std::string name;
        json payload;
        std::string reason;
    } cases[] = {
        {"refused", "__mod_no", {{"id", "a"}}, "needs a: refused"},
        {"why", "__mod_no", {{"id", "a"}, {"why", "the host hasn't it"}}, "needs a: the host hasn't it"},
        {"damaged", "__mod_part", {{"id", "a"}, {"n", 1}, {"data", "@@@"}}, "needs a: a damaged transfer"},
        {"too many pieces", "__mod_part", {{"id", "a"}, {"n", 10924}, {"data", "AAAA"}}, "needs a: a damaged transfer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Join j(FreshTempFolder("kx_hostmods_"));
        j.HostLists(json::array({Entry("a", "1.0", 'a')}));
        j.join.CheckHostMods(true);
        j.join.SendModToPlayer(c.name, c.payload, 1);
        ASSERT_TRUE(Finish(j));
        ASSERT_EQ(j.refusals.size(), 1u);
        EXPECT_EQ(j.refusals[0], std::vector<std::string>{c.reason});
        // The refused link gets the bare reason, while the player is shown the same reason inside
        // a full sentence.
        EXPECT_EQ(j.shown, "Can't join: the host " + c.reason);
        EXPECT_EQ(j.installs, 0);
    }
}

// Each attempt lists an id not seen before, so the player lacks something every time. Two rounds
// of fetching are allowed; the third check asks for nothing and refuses at once.
TEST(HostModJoin, TheThirdJoinToAChangingHostIsRefused) {
    Join j(FreshTempFolder("kx_hostmods_"));
    for (int attempt = 0; attempt < 3; ++attempt) {
        j.HostLists(json::array({Entry("v" + std::to_string(attempt), "1.0", 'a')}));
        j.join.CheckHostMods(true);
        // The third check leaves nothing pending, so there is no piece to answer with.
        if (attempt == 2) break;
        j.join.SendModToPlayer("__mod_part", {{"id", "v" + std::to_string(attempt)}, {"n", 1}, {"data", "AAAA"}}, 1);
        ASSERT_TRUE(Finish(j));
    }
    EXPECT_EQ(j.installs, 2);
    EXPECT_TRUE(j.join.Pending().empty());
    EXPECT_EQ(j.refusals.size(), 1u);
}

TEST(HostModJoin, UrlsAreDownloadedOverHttpOnly) {
    loopback::Server server([](const loopback::Request&) { return loopback::Reply(200, "zip from the page"); });
    // A port with no listener, so the connection itself fails.
    const int dead = loopback::ClosedPort();
    const std::string dead_url = "http://127.0.0.1:" + std::to_string(dead) + "/b.zip";
    Join j(FreshTempFolder("kx_hostmods_"));
    j.HostLists(json::array({Entry("a", "1.0", 'a', server.Url("/a.zip"))}));
    j.join.CheckHostMods(true);
    // An entry with an address is downloaded from there and the host is not asked for it.
    EXPECT_TRUE(j.sent.empty());
    ASSERT_TRUE(Finish(j));
    EXPECT_EQ(ReadAll(j.user / "mods" / "a.zip"), "zip from the page");
    // A web address that can't be reached and an address that isn't http end the same way, with
    // one refusal that names the address.
    for (const std::string& url : {dead_url, std::string("file:///etc/passwd")}) {
        Join k(FreshTempFolder("kx_hostmods_"));
        k.HostLists(json::array({Entry("b", "1.0", 'b', url)}));
        k.join.CheckHostMods(true);
        ASSERT_TRUE(Finish(k));
        ASSERT_EQ(k.refusals.size(), 1u);
        EXPECT_EQ(k.refusals[0], std::vector<std::string>{"needs b: couldn't download " + url});
    }
}

// The bytes of one mod run to at most the cap, downloaded or sent in pieces: at the cap a
// download stops and the mod is refused; pieces whose running total passes it are a damaged
// transfer, pieces that come to it exactly install. (The cap is 512 MiB; the test sets 4,096 bytes.)
TEST(HostModJoin, ATransferStopsAtItsRunningTotalsCap) {
    constexpr size_t kCap = 4096;
    // A download is stopped on reaching the cap, so the largest that passes is one byte less:
    // 4,095 of 4,096.
    const std::string under(kCap - 1, 'z'), over(3 * kCap, 'z');
    loopback::Server server([&](const loopback::Request& r) {
        return loopback::Reply(200, r.target == "/over.zip" ? over : under);
    });
    for (const bool too_big : {false, true}) {
        SCOPED_TRACE(too_big ? "download past the cap" : "download under the cap");
        Join j(FreshTempFolder("kx_hostmods_"));
        // Set before CheckHostMods, since the fetch starts there.
        j.join.transfer_cap = kCap;
        const std::string url = server.Url(too_big ? "/over.zip" : "/under.zip");
        j.HostLists(json::array({Entry("a", "1.0", 'a', url)}));
        j.join.CheckHostMods(true);
        ASSERT_TRUE(Finish(j));
        if (too_big) {
            ASSERT_EQ(j.refusals.size(), 1u);
            EXPECT_EQ(j.refusals[0], std::vector<std::string>{"needs a: couldn't download " + url});
            // A stopped download leaves no partial zip in the mods folder.
            EXPECT_FALSE(fs::exists(j.user / "mods" / "a.zip"));
        } else {
            EXPECT_EQ(ReadAll(j.user / "mods" / "a.zip"), under);
        }
    }
    for (const bool too_big : {false, true}) {
        SCOPED_TRACE(too_big ? "pieces past the cap" : "pieces up to the cap");
        Join j(FreshTempFolder("kx_hostmods_"));
        j.join.transfer_cap = kCap;
        j.HostLists(json::array({Entry("a", "1.0", 'a')}));
        j.join.CheckHostMods(true);
        // Two pieces of base64 that together come to the cap, or pass it by four characters.
        const std::string text = Base64Encode(std::string(kCap / 4 * 3, 'p'));
        // The cap counts base64 characters, not decoded bytes: 3,072 bytes encode to 4,096
        // characters, sent as 2,048 and 2,048. With "AAAA" added the total is 4,100 and is
        // refused, although it would decode to only 3,075 bytes. The addition is valid base64, so
        // the running total is the only cause.
        const std::string first = text.substr(0, kCap / 2), second = text.substr(kCap / 2) + (too_big ? "AAAA" : "");
        // The pieces carry no "i", and the transfer completes without it.
        j.join.SendModToPlayer("__mod_part", {{"id", "a"}, {"n", 2}, {"data", first}}, 1);
        j.join.SendModToPlayer("__mod_part", {{"id", "a"}, {"n", 2}, {"data", second}}, 1);
        ASSERT_TRUE(Finish(j));
        EXPECT_EQ(j.refusals.size(), too_big ? 1u : 0u);
        if (too_big) EXPECT_EQ(j.refusals[0], std::vector<std::string>{"needs a: a damaged transfer"});
        EXPECT_EQ(fs::exists(j.user / "mods" / "a.zip"), !too_big);
    }
}
