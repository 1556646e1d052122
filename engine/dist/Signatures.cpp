/*
 * Turns bytes into base64 text and back, and checks Ed25519 signatures given as such text. Both
 * decoders push six-bit values through a BitQueue, which releases whole bytes, and differ in how
 * they treat blanks and "=". VerifySignature reads key and signature with the strict decoder
 * before it hands the raw bytes to the platform's check.
 */
#include "dist/Signatures.h"

#include "platform/Hashing.h"

namespace kx {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The six bits of a base64 character, or -1 for a character outside the alphabet.
int SextetOf(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool IsBase64Blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Bits waiting to become bytes, oldest first.
class BitQueue {
public:
    // Takes 0 to 63, so callers must turn away -1 first. At most 6 bits wait between calls, so a
    // push gives at most one byte. In "TWFu", T (19) leaves 6 bits; W (22) makes 12, of which the
    // top 8 are 77, "M", and 4 stay.
    void Push(int sextet, std::vector<uint8_t>& out) {
        bits_ = (bits_ << 6) | static_cast<uint32_t>(sextet);
        held_ += 6;
        if (held_ >= 8) {
            held_ -= 8;
            out.push_back(static_cast<uint8_t>(bits_ >> held_));
            bits_ &= (1u << held_) - 1;
        }
    }

private:
    uint32_t bits_ = 0;
    int held_ = 0;
};

template <typename Bytes>
std::string EncodeBytes(const Bytes& bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The cast to uint8_t comes first because a negative char would spread its sign bits over
        // the other bytes of the group.
        const uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16 |
                               static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8 |
                               static_cast<uint8_t>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) text.push_back(kAlphabet[(group >> shift) & 63]);
    }
    const size_t left = bytes.size() - i;
    if (left > 0) {
        // The missing low bits stay zero: "M" gives "TQ==" and "Ma" gives "TWE=".
        uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
        if (left == 2) group |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
        text.push_back(kAlphabet[(group >> 18) & 63]);
        text.push_back(kAlphabet[(group >> 12) & 63]);
        text.push_back(left == 2 ? kAlphabet[(group >> 6) & 63] : '=');
        text.push_back('=');
    }
    return text;
}

} // namespace

std::string Base64Encode(const std::vector<uint8_t>& bytes) { return EncodeBytes(bytes); }
std::string Base64Encode(const std::string& bytes) { return EncodeBytes(bytes); }

bool Base64Decode(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    BitQueue bits;
    for (const unsigned char c : text) {
        if (c == '=') break;
        if (IsBase64Blank(c)) continue;
        const int sextet = SextetOf(c);
        if (sextet < 0) return false;
        bits.Push(sextet, out);
    }
    return true;
}

bool Base64DecodeStrict(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    BitQueue bits;
    int padding = 0;
    for (const unsigned char c : text) {
        if (c == '=') {
            ++padding;
            continue;
        }
        const int sextet = SextetOf(c);
        // The padding test keeps joined texts such as "TQ==TQ==" from decoding as one.
        if (sextet < 0 || padding > 0) return false;
        bits.Push(sextet, out);
    }
    return padding <= 2;
}

bool VerifySignature(const std::string& key, const std::string& signature, const std::string& message) {
    std::vector<uint8_t> publicKey, signatureBytes;
    // The platform call gets bare pointers for key and signature, so their lengths must be settled
    // here. A line end in either text fails, so callers strip it beforehand.
    if (!Base64DecodeStrict(key, publicKey) || publicKey.size() != 32) return false;
    if (!Base64DecodeStrict(signature, signatureBytes) || signatureBytes.size() != 64) return false;
    return platform::VerifyEd25519(publicKey.data(), signatureBytes.data(), message.data(), message.size());
}

} // namespace kx
