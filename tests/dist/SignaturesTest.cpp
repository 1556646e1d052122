// Base64 in its strict (keys, signatures) and lenient (transfers) readings, the encoder, and the
// Ed25519 check over keys and signatures as texts.
#include <gtest/gtest.h>

#include <sodium.h>

#include <string>
#include <vector>

#include "dist/Signatures.h"

using namespace kx;

namespace {

// Each char is converted to uint8_t, so a byte such as 0xfb keeps its value where char is signed.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A fresh key pair: the public key's base64 and a signer of messages (base64 of the signature).
struct Signer {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    Signer() {
        // Two signers may live in one test; sodium_init answers 1 for the second, which still
        // counts as success.
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(publicKey, secretKey);
    }
    std::string Key() const { return Base64Encode(std::vector<uint8_t>(publicKey, publicKey + sizeof publicKey)); }
    // Signs the message's bytes as they are, without a terminator, and gives the 64-byte signature
    // as 88 characters of base64.
    std::string Sign(const std::string& message) const {
        std::vector<uint8_t> signature(crypto_sign_BYTES);
        crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), secretKey);
        return Base64Encode(signature);
    }
};

} // namespace

TEST(Base64, EncodesStandardTextWithPaddingOnOneLine) {
    // The rows cover each remainder of a division by three, hence two, one and no padding
    // characters. The bytes fb ff bf give both + and /, the characters in which the standard
    // alphabet differs from the URL one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/"}, {std::string(100, 'x'), std::string()}};
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(text);
        const std::string encoded = Base64Encode(Bytes(bytes));
        // An empty text beside bytes that aren't empty marks the row of 100 characters, which has
        // no written-out expectation and is held to the general checks below.
        if (!text.empty() || bytes.empty()) {
            EXPECT_EQ(encoded, text);
        }
        EXPECT_EQ(encoded.find('\n'), std::string::npos);
        // Four characters for each started group of three bytes: 1 byte gives 4, and 100 bytes
        // give 102 / 3 * 4 = 136. That is longer than the 64 or 76 characters at which some
        // encoders break the line.
        EXPECT_EQ(encoded.size(), (bytes.size() + 2) / 3 * 4);
        std::vector<uint8_t> back;
        EXPECT_TRUE(Base64DecodeStrict(encoded, back));
        EXPECT_EQ(back, Bytes(bytes));
        // back still holds the strict result here, so a decoder that appended would give the bytes
        // twice.
        EXPECT_TRUE(Base64Decode(encoded, back));
        EXPECT_EQ(back, Bytes(bytes));
    }
}

TEST(Base64, TheTwoReadingsDifferOnBlanksPaddingAndStrayCharacters) {
    struct Case {
        const char* text;
        bool strict;
        std::string strictBytes;  // when strict succeeds
        bool lenient;
        std::string lenientBytes;  // what the lenient reading leaves, also on failure
    };
    // Where the lenient reading stops at a bad character, the whole bytes gathered so far stay: in
    // "Zm-9" two characters give 12 bits, which is one byte, f. The last row's three characters
    // give 18 bits, so two bytes, fo, and both readings take it.
    const std::vector<Case> cases = {
        {"Zm9v", true, "foo", true, "foo"},
        {"Zm 9v", false, "", true, "foo"},                 // a blank inside
        {"Zm9\nv", false, "", true, "foo"},                // a line break inside
        {"Zg==", true, "f", true, "f"},
        {"Zg==Zm9v", false, "", true, "f"},                // a value after the padding
        {"Zg==**", false, "", true, "f"},                  // anything after "=" ends the lenient reading
        {"Zg===", false, "", true, "f"},                   // three padding characters
        {"Zm9v*Zm9v", false, "", false, "foo"},            // a character outside the alphabet
        {"Zm-9", false, "", false, "f"},
        {"Zm9", true, "fo", true, "fo"},                   // the length isn't checked
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Filled beforehand, so bytes left over from the caller would show up in the comparison.
        std::vector<uint8_t> out = {1, 2, 3};
        EXPECT_EQ(Base64DecodeStrict(c.text, out), c.strict);
        // What a failed strict reading leaves in out isn't checked, so callers have no promise
        // about it.
        if (c.strict) {
            EXPECT_EQ(out, Bytes(c.strictBytes));
        }
        // Filled again, as the strict reading may have changed it.
        out = {1, 2, 3};
        EXPECT_EQ(Base64Decode(c.text, out), c.lenient);
        EXPECT_EQ(out, Bytes(c.lenientBytes));
    }
}

TEST(VerifySignature, OnlyAWellFormedKeyAndSignatureThatCheckPass) {
    const Signer signer;
    const std::string message = "Quillmoor pack 1\ncastle\ndlc1\n1.0\n" + std::string(64, 'a') + "\n";
    const std::string key = signer.Key(), signature = signer.Sign(message);
    // 32 bytes make ten full groups and two bytes over: 40 characters, then three and one "=". The
    // row that cuts the key to 43 characters rests on this.
    ASSERT_EQ(key.size(), 44u);
    ASSERT_EQ(key.back(), '=');
    std::string flipped = signature;
    // Changes to a different letter in either case and stays within the alphabet, so the text
    // still decodes and the refusal has to come from the signature check itself.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    const Signer other;
    struct Case {
        const char* what;
        std::string key, signature, message;
        bool ok;
    };
    // The key of 31 bytes also encodes to 44 characters, so its text is as long as a real key's
    // and the decoded length has to be looked at. The 63-byte signature is likewise well-formed
    // base64 that is one byte short.
    const std::vector<Case> cases = {
        {"as signed", key, signature, message, true},
        {"the 43-character key without padding", key.substr(0, 43), signature, message, true},
        {"a key with a line break", key.substr(0, 20) + "\n" + key.substr(20), signature, message, false},
        {"a character after the padding", key + "A", signature, message, false},
        {"a signature with a blank", key, signature.substr(0, 30) + " " + signature.substr(30), message, false},
        {"another message", key, signature, message + "x", false},
        {"a changed signature", key, flipped, message, false},
        {"another key", other.Key(), signature, message, false},
        {"a key of 31 bytes", Base64Encode(std::vector<uint8_t>(31, 7)), signature, message, false},
        {"a signature of 63 bytes", key, Base64Encode(std::vector<uint8_t>(63, 7)), message, false},
        {"no key", "", signature, message, false},
        {"no signature", key, "", message, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(VerifySignature(c.key, c.signature, c.message), c.ok);
    }
}
