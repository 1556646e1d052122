#pragma once
// Message digests over the system's crypto library.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kx::platform {

// SHA-256 (FIPS 180-4), fed in pieces.
class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256();
    void Update(const void* data, std::size_t size);
    // The digest of everything fed so far; the object starts over afterwards.
    Digest Finish();

    // The digest of one byte range.
    static Digest Of(const void* data, std::size_t size);

private:
    // The library's state, kept opaque so its header stays out of the engine's.
    alignas(16) unsigned char state_[128];
};

// SHA-512 (FIPS 180-4), fed in pieces.
class Sha512 {
public:
    using Digest = std::array<std::uint8_t, 64>;

    Sha512();
    void Update(const void* data, std::size_t size);
    // The digest of everything fed so far; the object starts over afterwards.
    Digest Finish();

private:
    alignas(16) unsigned char state_[256];
};

// Ed25519 (RFC 8032, with SHA-512): whether the 64-byte `signature` signs the message with the
// private key of the 32-byte public `key`.
bool VerifyEd25519(const std::uint8_t* key, const std::uint8_t* signature, const void* message, std::size_t size);

// A new Ed25519 key pair from the system's randomness: the 32-byte public key and the 64-byte
// secret key (its seed, then the public key). False when the crypto library can't start.
bool MakeEd25519KeyPair(std::array<std::uint8_t, 32>& public_key, std::array<std::uint8_t, 64>& secret_key);
// The 64-byte Ed25519 signature (RFC 8032) of the message with the secret key.
std::array<std::uint8_t, 64> SignEd25519(const std::array<std::uint8_t, 64>& secret_key, const void* message,
                                         std::size_t size);

// Bytes as lowercase hexadecimal digits, two a byte.
std::string HexText(const std::uint8_t* bytes, std::size_t size);
template <std::size_t N>
std::string HexText(const std::array<std::uint8_t, N>& bytes) {
    return HexText(bytes.data(), N);
}

} // namespace kx::platform
