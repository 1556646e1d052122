/*
 * Computes SHA-256 and SHA-512 digests and handles Ed25519 keys and signatures through libsodium,
 * and prints bytes as hex. A hash object builds libsodium's state inside its own byte array, takes
 * input through Update and gives the digest through Finish, which also readies it for the next
 * message. The hash constructors run sodium_init once per class, the signature functions on each
 * call.
 */
#include "platform/Hashing.h"

#include <new>

#include <sodium.h>

namespace kx::platform {

namespace {

// The constructor builds the state in the 128-byte, 16-aligned state_ array; a larger one would
// run past its end, so the build stops instead.
static_assert(sizeof(crypto_hash_sha256_state) <= 128 && alignof(crypto_hash_sha256_state) <= 16,
              "the SHA-256 state needs more room");

crypto_hash_sha256_state* State(unsigned char* bytes) {
    // state_ is declared as bytes, so std::launder is needed to reach the object placed in it.
    return std::launder(reinterpret_cast<crypto_hash_sha256_state*>(bytes));
}

} // namespace

Sha256::Sha256() {
    // Idempotent and thread-safe; the hash functions need nothing else of it.
    static const int ready = sodium_init();
    (void)ready;
    new (state_) crypto_hash_sha256_state;
    crypto_hash_sha256_init(State(state_));
}

void Sha256::Update(const void* data, std::size_t size) {
    // An empty piece can't change the digest, so a null pointer with size 0 never reaches the
    // library.
    if (size > 0) crypto_hash_sha256_update(State(state_), static_cast<const unsigned char*>(data), size);
}

Sha256::Digest Sha256::Finish() {
    Digest digest{};
    crypto_hash_sha256_final(State(state_), digest.data());
    // The final call leaves the state spent; a second message needs this fresh start.
    crypto_hash_sha256_init(State(state_));
    return digest;
}

Sha256::Digest Sha256::Of(const void* data, std::size_t size) {
    Sha256 hash;
    hash.Update(data, size);
    return hash.Finish();
}

static_assert(sizeof(crypto_hash_sha512_state) <= 256 && alignof(crypto_hash_sha512_state) <= 16,
              "the SHA-512 state needs more room");

namespace {
crypto_hash_sha512_state* State512(unsigned char* bytes) {
    return std::launder(reinterpret_cast<crypto_hash_sha512_state*>(bytes));
}
} // namespace

Sha512::Sha512() {
    static const int ready = sodium_init();
    (void)ready;
    new (state_) crypto_hash_sha512_state;
    crypto_hash_sha512_init(State512(state_));
}

void Sha512::Update(const void* data, std::size_t size) {
    if (size > 0) crypto_hash_sha512_update(State512(state_), static_cast<const unsigned char*>(data), size);
}

Sha512::Digest Sha512::Finish() {
    Digest digest{};
    crypto_hash_sha512_final(State512(state_), digest.data());
    crypto_hash_sha512_init(State512(state_));
    return digest;
}

bool VerifyEd25519(const std::uint8_t* key, const std::uint8_t* signature, const void* message, std::size_t size) {
    // sodium_init returns 1 when it has already run, so only a negative value means failure.
    if (sodium_init() < 0) return false;
    return crypto_sign_verify_detached(signature, static_cast<const unsigned char*>(message), size, key) == 0;
}

bool MakeEd25519KeyPair(std::array<std::uint8_t, 32>& public_key, std::array<std::uint8_t, 64>& secret_key) {
    static_assert(crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_SECRETKEYBYTES == 64);
    if (sodium_init() < 0) return false;
    return crypto_sign_keypair(public_key.data(), secret_key.data()) == 0;
}

std::array<std::uint8_t, 64> SignEd25519(const std::array<std::uint8_t, 64>& secret_key, const void* message,
                                         std::size_t size) {
    std::array<std::uint8_t, 64> signature{};
    // Failure shows only as an all-zero signature.
    if (sodium_init() < 0) return signature;
    crypto_sign_detached(signature.data(), nullptr, static_cast<const unsigned char*>(message), size, secret_key.data());
    return signature;
}

std::string HexText(const std::uint8_t* bytes, std::size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        // High half first: byte 0x3f gives '3', then 'f'.
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return text;
}

} // namespace kx::platform
