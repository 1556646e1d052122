// The game maker's signing: what it signs verifies with the engine's own check, and what it
// can't sign is refused with its reason.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "dist/Signatures.h"
#include "dist/Signing.h"
#include "dist/Update.h"

namespace fs = std::filesystem;

namespace {

// Each test starts with an empty folder and a new key pair, then signs through kx's signing
// functions and checks the result with the same functions that verify signatures and offers.
class Signing : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time out of each other's folder;
        // the removal after it clears what a broken-off run with the same id left.
        root_ = fs::path(testing::TempDir()) / ("kx_signing_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        // A fatal failure here keeps the test body from running with empty keys.
        ASSERT_TRUE(kx::MakeSigningKeys(keys_));
    }
    void TearDown() override { fs::remove_all(root_); }
    void Put(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete when the next line reads it.
        std::ofstream(file, std::ios::binary) << text;
    }
    fs::path root_;
    kx::SigningKeys keys_;
};

} // namespace

TEST_F(Signing, WhatIsSignedVerifiesWithTheGamesKeyAndNothingElse) {
    // The public key can be worked out from the secret one, so a maker who kept just the secret
    // key can get the other back.
    EXPECT_EQ(kx::PublicKeyOf(keys_.secret_key), keys_.public_key);
    std::string signature;
    ASSERT_TRUE(kx::SignWithKey(keys_.secret_key, "Quillmoor pack 1\n", signature));
    EXPECT_TRUE(kx::VerifySignature(keys_.public_key, signature, "Quillmoor pack 1\n"));
    // One character differs from the signed text, which is enough.
    EXPECT_FALSE(kx::VerifySignature(keys_.public_key, signature, "Quillmoor pack 2\n"));
    kx::SigningKeys other;
    ASSERT_TRUE(kx::MakeSigningKeys(other));
    EXPECT_FALSE(kx::VerifySignature(other.public_key, signature, "Quillmoor pack 1\n"));
    // The refused keys: none at all, the public key given in place of the secret one, the right
    // key with a character too many, and text that isn't base64. PublicKeyOf reports failure by an
    // empty text, having no other result.
    for (const std::string& wrong : {std::string(), keys_.public_key, keys_.secret_key + "A", std::string("not base64!")}) {
        EXPECT_FALSE(kx::SignWithKey(wrong, "x", signature)) << wrong;
        EXPECT_EQ(kx::PublicKeyOf(wrong), "") << wrong;
    }
}

TEST_F(Signing, AFeedsOfferIsSignedWithItsArchivesDigestAndSize) {
    // These are 19 bytes, the size expected in the offer further down.
    Put(root_ / "game-1.1.zip", "the archive's bytes");
    // page isn't needed for a feed; it is here to show that signing keeps the fields it doesn't
    // set.
    Put(root_ / "bargame.json", R"({"version": "1.1", "url": "game-1.1.zip", "page": "https://example.test/"})");
    std::string error;
    // The feed file is rewritten in place, so the same path is read back below.
    ASSERT_TRUE(kx::SignUpdateFeed(root_ / "bargame.json", root_ / "game-1.1.zip", "bargame", keys_.secret_key, error))
        << error;
    std::ifstream in(root_ / "bargame.json");
    const std::string feed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    kx::update::Info offer;
    ASSERT_TRUE(kx::update::ParseFeed(feed, offer)) << feed;
    EXPECT_EQ(offer.size, 19);
    EXPECT_EQ(offer.page, "https://example.test/");
    EXPECT_TRUE(kx::update::VerifyOffer("bargame", offer, keys_.public_key, &error)) << error;
    // The game's id is part of what is signed: the same offer with the same key fails for another
    // game.
    EXPECT_FALSE(kx::update::VerifyOffer("othergame", offer, keys_.public_key, &error));

    struct Case {
        const char* name;
        std::string feed;
        fs::path archive;
        std::string error;
    };
    // The first feed lacks its url; the second is complete but names an archive that isn't on
    // disk, so the message is about the file.
    const Case cases[] = {
        {"not a feed", R"({"version": "1.1"})", root_ / "game-1.1.zip",
         (root_ / "x.json").string() + " isn't a feed: a JSON object with \"version\" and \"url\""},
        {"no archive", R"({"version": "1.1", "url": "a.zip"})", root_ / "gone.zip",
         "couldn't read " + (root_ / "gone.zip").string()},
    };
    for (const Case& c : cases) {
        // Both rows use the same path, so the file is written anew before each attempt.
        Put(root_ / "x.json", c.feed);
        EXPECT_FALSE(kx::SignUpdateFeed(root_ / "x.json", c.archive, "bargame", keys_.secret_key, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST_F(Signing, APackNeedsItsManifest) {
    std::string error;
    fs::create_directories(root_ / "empty");
    // The folder exists, so the refusal is about mod.json; the path in the next call doesn't exist
    // and gets a message of its own.
    EXPECT_FALSE(kx::SignPack(root_ / "empty", "bargame", keys_.secret_key, error));
    EXPECT_EQ(error, "no readable mod.json in " + (root_ / "empty").string());
    EXPECT_FALSE(kx::SignPack(root_ / "nothing", "bargame", keys_.secret_key, error));
    EXPECT_EQ(error, "no pack folder or zip at " + (root_ / "nothing").string());
    // A refusal must not leave a pack.sig behind.
    EXPECT_FALSE(fs::exists(root_ / "empty" / "pack.sig"));
}
