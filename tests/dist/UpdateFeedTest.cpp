// The update feed: its address, its reading, the order of versions, the signed messages and the
// key-chain rule, and Check against a feed served on loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LoopbackHttp.h"
#include "UpdateSigner.h"
#include "dist/Update.h"

using namespace kx::update;
using updatetest::Signer;

namespace {

// Exercises the updater from its text handling up to a whole Check over HTTP, mostly through
// tables of cases run in a loop. SampleOffer supplies an unsigned offer; a test alters it, lets a
// Signer fill in its sig, and compares both the verdict and the error text, where empty means no
// error. The signature covers only some of the fields, so whether a field changes before or after
// SignOffer decides what a case proves. Tests that look at the log capture stderr around the call.
constexpr char kId[] = "bargame";

// The offer has no sig and no key_chain, so VerifyOffer refuses it until a test signs it. The size
// of 7 is the length of the text "archive", whose digest is in sha512.
Info SampleOffer() {
    Info offer;
    offer.version = "1.1";
    offer.url = "bargame-1.1.zip";
    offer.sha512 = updatetest::Sha512Text("archive");
    offer.page = "https://example.invalid/bargame";
    offer.notes = "Faster bars.";
    offer.size = 7;
    return offer;
}

} // namespace

TEST(UpdateVersion, PiecesReadAsAtollAndCompareZeroPadded) {
    EXPECT_EQ(ParseVersion("1.10.2-beta"), (std::vector<int64_t>{1, 10, 2}));
    // An empty text has no pieces at all, and a final dot adds none; VersionNewer's padding makes
    // up for the missing ones.
    EXPECT_EQ(ParseVersion(""), std::vector<int64_t>{});
    EXPECT_EQ(ParseVersion("1."), (std::vector<int64_t>{1}));
    // Each piece between dots is read alone: "a" has no digits and gives 0, the sign of "-3"
    // counts, and the blank before 4 is skipped.
    EXPECT_EQ(ParseVersion("a.-3. 4"), (std::vector<int64_t>{0, -3, 4}));
    EXPECT_EQ(ParseVersion("2-rc1"), (std::vector<int64_t>{2}));
    struct Case {
        const char* offered;
        const char* running;
        bool newer;
    };
    // Pieces compare as numbers, so 1.10 beats 1.9 because 10 > 9. What follows the digits is
    // dropped: 2-rc1 equals 2 and isn't offered to someone running 2, yet it is newer than 1.99.
    const Case cases[] = {{"1.2.0", "1.2", false}, {"1.2", "1.2.0", false}, {"1.10", "1.9", true},
                          {"1.9", "1.10", false},  {"2-rc1", "2", false},   {"2-rc1", "1.99", true},
                          {"1.0", "1.0", false},   {"1.0.1", "1", true},    {"-1", "0", false},
                          {"", "0.0", false},      {"0.1", "", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.offered) + " against " + c.running);
        EXPECT_EQ(VersionNewer(c.offered, c.running), c.newer);
    }
}

TEST(UpdateFeedAddress, FullAddressesStayAndNamesJoinTheFolderWithOneSlash) {
    struct Case {
        const char* base;
        const char* name;
        const char* joined;
    };
    // A name with "://" anywhere in it is taken as a full address and the base is ignored; ":/"
    // alone isn't enough. An empty base adds no slash.
    const Case cases[] = {{"https://h/games", "bargame.json", "https://h/games/bargame.json"},
                          {"https://h/games/", "bargame.json", "https://h/games/bargame.json"},
                          {"", "bargame.json", "bargame.json"},
                          {"https://h/games", "http://other/a.zip", "http://other/a.zip"},
                          {"https://h/games", "://", "://"},
                          {"https://h", ":/", "https://h/:/"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.name);
        EXPECT_EQ(JoinUrl(c.base, c.name), c.joined);
    }
}

TEST(UpdateMessages, TheSignedBytesAreTheFormatsLinesEachEndedByALineFeed) {
    Info offer = SampleOffer();
    // A negative size shows that the number is written in plain signed decimal.
    offer.size = -42;
    EXPECT_EQ(OfferMessage("g", offer), "Quillmoor update 1\ng\nwindows\n1.1\n" + offer.sha512 + "\n-42\n");
    // The link's own sig stays out of the message, which is what lets Signer::Endorse build the
    // message before it has a signature.
    EXPECT_EQ(KeyChangeMessage("g", KeyLink{"KEY=", "sig"}), "Quillmoor update key 1\ng\nKEY=\n");
}

TEST(UpdateFeedReading, FieldsOfTheTableAndWhatCountsAsAbsent) {
    Info offer;
    // A field of the wrong type counts as absent, so notes of 7 reads as empty, while the size
    // 12.9 is cut to 12. A malformed link stays in the chain as a blank one, so three entries
    // remain three and VerifyOffer can refuse the chain instead of passing over the gap.
    ASSERT_TRUE(ParseFeed(R"({"version":"1.1","url":"a.zip","size":12.9,"notes":7,"other":1,
                             "key_chain":[{"key":"K","sig":"S"},{"key":"K"},3]})", offer));
    EXPECT_EQ(offer.version, "1.1");
    EXPECT_EQ(offer.url, "a.zip");
    EXPECT_EQ(offer.size, 12);
    EXPECT_EQ(offer.notes, "");
    ASSERT_EQ(offer.key_chain.size(), 3u);
    EXPECT_EQ(offer.key_chain[0].key, "K");
    EXPECT_EQ(offer.key_chain[1].key, "");
    EXPECT_EQ(offer.key_chain[2].sig, "");
    // The same Info is used again on purpose: the earlier three links and size of 12 must be gone,
    // so ParseFeed may leave nothing over from a previous feed.
    ASSERT_TRUE(ParseFeed(R"({"version":"1","url":"u","key_chain":{"key":"K"}})", offer));
    EXPECT_TRUE(offer.key_chain.empty());
    EXPECT_EQ(offer.size, 0);
    // Both version and url are required, and as strings: the bare number 1.1 is refused.
    for (const char* bad : {"", "[]", "not json", R"({"version":"1.1"})", R"({"url":"a.zip"})",
                            R"({"version":1.1,"url":"a.zip"})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseFeed(bad, offer));
    }
}

TEST(UpdateKeyChain, OffersAreBelievedOnlyThroughEndorsedKeys) {
    const Signer a, b, c, stranger;
    struct Case {
        const char* name;
        std::string game_key;
        std::vector<KeyLink> chain;
        const Signer* signer;
        std::string error;  // empty: believed
    };
    const std::string notMaker = "the update isn't signed by this game's maker";
    const std::string badChange = "the update's change of key isn't signed by this game's maker";
    // The walk starts after the last link that lists the key the game holds, and each later link
    // must be signed by the key before it. With A listed twice, the stranger's link, B's and the
    // "junk" one are all skipped, leaving only A's endorsement of C. The offer itself must be
    // signed by the chain's last key, so B's signature fails once the chain has gone on to C.
    // Forty base64 characters decode to 30 bytes, short of an Ed25519 key's 32.
    const std::vector<Case> cases = {
        {"signed with the game's key", a.Key(), {}, &a, ""},
        {"signed with another key", a.Key(), {}, &stranger, notMaker},
        {"A to B to C from A", a.Key(), {a.Endorse(kId, b), b.Endorse(kId, c)}, &c, ""},
        {"A to B to C held at B", b.Key(), {a.Endorse(kId, b), b.Endorse(kId, c)}, &c, ""},
        {"held at B, offer signed by B", b.Key(), {a.Endorse(kId, b), b.Endorse(kId, c)}, &b, notMaker},
        {"a chain ending in an unendorsed key", a.Key(), {a.Endorse(kId, b), stranger.Endorse(kId, c)}, &c,
         badChange},
        {"the game's key listed twice", a.Key(), {stranger.Endorse(kId, a), a.Endorse(kId, b),
                                                  KeyLink{a.Key(), "junk"}, a.Endorse(kId, c)}, &c, ""},
        {"a link that wasn't an object", a.Key(), {KeyLink{}}, &a, badChange},
        {"a change endorsed for another game", a.Key(), {a.Endorse("othergame", b)}, &b, badChange},
        {"no key", "", {}, &a, "the game's update key isn't valid"},
        {"a key of 31 bytes", a.Key().substr(0, 40), {}, &a, "the game's update key isn't valid"},
        {"a key with a line break", a.Key().substr(0, 20) + "\n" + a.Key().substr(20), {}, &a,
         "the game's update key isn't valid"},
    };
    // Inside the loop c is the case and hides the Signer of the same name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Info offer = SampleOffer();
        offer.key_chain = c.chain;
        c.signer->SignOffer(kId, offer);
        std::string error;
        testing::internal::CaptureStderr();
        EXPECT_EQ(VerifyOffer(kId, offer, c.game_key, &error), c.error.empty());
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, c.error);
        // The new-key line is expected only for a believed offer whose signer isn't the held key:
        // C signing for a game that holds B logs it, A signing for a game that holds A doesn't.
        const bool rotated = c.error.empty() && c.signer->Key() != c.game_key;
        EXPECT_EQ(log.find("Update: signed by this game's maker's new key") != std::string::npos, rotated) << log;
    }
}

TEST(UpdateKeyChain, TheSignatureBindsVersionDigestAndSizeButNotNotesPageOrAddress) {
    const Signer maker;
    struct Case {
        const char* name;
        void (*change)(Info&);
        std::string error;
    };
    // The last character change keeps the digest's length and always differs from the original. A
    // missing sig has its own text, unlike one that doesn't match.
    const std::vector<Case> cases = {
        {"notes", [](Info& o) { o.notes += "!"; }, ""},
        {"page", [](Info& o) { o.page += "x"; }, ""},
        {"url", [](Info& o) { o.url = "elsewhere.zip"; }, ""},
        {"version", [](Info& o) { o.version = "1.2"; }, "the update isn't signed by this game's maker"},
        {"sha512", [](Info& o) { o.sha512[3] = o.sha512[3] == 'A' ? 'B' : 'A'; },
         "the update isn't signed by this game's maker"},
        {"size", [](Info& o) { o.size = 8; }, "the update isn't signed by this game's maker"},
        {"no sha512", [](Info& o) { o.sha512.clear(); }, "the update isn't signed by this game's maker"},
        {"no sig", [](Info& o) { o.sig.clear(); }, "the update isn't signed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Info offer = SampleOffer();
        maker.SignOffer(kId, offer);
        // The change has to come after signing; made before, the signature would cover it and each
        // of these cases but the one without a sig would pass.
        c.change(offer);
        std::string error;
        EXPECT_EQ(VerifyOffer(kId, offer, maker.Key(), &error), c.error.empty());
        EXPECT_EQ(error, c.error);
    }
}

TEST(UpdateCheck, TheFeedIsFetchedBesideTheFolderAndJudged) {
    const Signer maker, stranger;
    Info good = SampleOffer();
    maker.SignOffer(kId, good);
    Info foreign = SampleOffer();
    stranger.SignOffer(kId, foreign);
    Info old = good;
    old.version = "1.0";
    // The copy still carries the signature made for 1.1, so it must be signed again to be a valid
    // offer of 1.0.
    maker.SignOffer(kId, old);
    struct Case {
        const char* name;
        loopback::Answer answer;
        bool offered;
        std::string error;
        std::string version;  // what the caller's Info holds afterwards
        bool logged;
    };
    // An offer of the running version is no update but no error either. The caller's Info is
    // filled even when the signature is refused, so the return value, not a filled Info, tells
    // whether there is an update. An oversized body ends as "cancelled", before it is judged as a
    // feed.
    const std::vector<Case> cases = {
        {"a signed newer version", loopback::Reply(200, updatetest::FeedText(good)), true, "", "1.1", false},
        {"the running version", loopback::Reply(200, updatetest::FeedText(old)), false, "", "1.0", false},
        {"signed by a stranger", loopback::Reply(200, updatetest::FeedText(foreign)), false,
         "the update isn't signed by this game's maker", "1.1", true},
        {"without url", loopback::Reply(200, R"({"version":"1.1"})"), false, "the update feed isn't valid", "", false},
        {"not an object", loopback::Reply(200, "[1]"), false, "the update feed isn't valid", "", false},
        {"a feed too large", loopback::Reply(200, std::string(kMaxFeedBytes + 10, ' ')), false, "cancelled", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loopback::Server server([&](const loopback::Request&) { return c.answer; });
        Info info;
        // A leftover text shows that Check clears the error when nothing went wrong.
        std::string error = "stale";
        testing::internal::CaptureStderr();
        EXPECT_EQ(Check(server.Url("/games"), kId, "1.0", maker.Key(), &info, 3000, &error), c.offered);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(info.version, c.version);
        EXPECT_EQ(log.find("Update 1.1 not offered: " + c.error) != std::string::npos, c.logged) << log;
        // One request means that Check neither retries nor fetches the archive. The assertion also
        // guards the index below.
        ASSERT_EQ(server.Requests().size(), 1u);
        EXPECT_EQ(server.Requests()[0].target, "/games/bargame.json");
    }
}

TEST(UpdateCheck, AnUnreachableFeedGivesTheFetchsTextAndSaysSoOnceARun) {
    testing::internal::CaptureStderr();
    std::string error;
    // The fetch fails before any signature matters, so a throwaway key will do. This call passes
    // no Info and the next one no error text either; both must be accepted.
    EXPECT_FALSE(Check("http://127.0.0.1:1", kId, "1.0", Signer().Key(), nullptr, 2000, &error));
    EXPECT_NE(error.find("couldn't reach"), std::string::npos) << error;
    EXPECT_FALSE(Check("http://127.0.0.1:1", kId, "1.0", Signer().Key(), nullptr, 2000, nullptr));
    // Said once a run: an earlier test of this process may already have said it (the end-to-end
    // launcher run sees the line itself).
    const std::string log = testing::internal::GetCapturedStderr();
    const size_t at = log.find("Update: the feed at ");
    if (at != std::string::npos) {
        // Comparing from the match to the end of the log also proves that nothing follows the
        // line, though Check ran twice.
        EXPECT_EQ(log.substr(at), "Update: the feed at http://127.0.0.1:1/bargame.json can't be reached (" + error +
                                      "); no update offered\n");
    }
    // When the line wasn't found, at + 1 wraps round to 0 and the whole log is searched again,
    // which still finds nothing.
    EXPECT_EQ(log.find("Update: the feed at ", at + 1), std::string::npos) << log;
}
