#pragma once
// Ed25519 key pairs for the updater's tests: a game maker's keys, signing offers and key changes
// as a feed carries them.
#include <sodium.h>

#include <string>
#include <vector>

#include "dist/Signatures.h"
#include "dist/Update.h"

namespace updatetest {

struct Signer {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    Signer() {
        if (sodium_init() < 0) return;
        crypto_sign_keypair(publicKey, secretKey);
    }
    std::string Key() const {
        return kx::Base64Encode(std::vector<uint8_t>(publicKey, publicKey + sizeof publicKey));
    }
    std::string Sign(const std::string& message) const {
        std::vector<uint8_t> signature(crypto_sign_BYTES);
        crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), secretKey);
        return kx::Base64Encode(signature);
    }
    // This key's endorsement of the next one.
    kx::update::KeyLink Endorse(const std::string& id, const Signer& next) const {
        kx::update::KeyLink link{next.Key(), ""};
        link.sig = Sign(kx::update::KeyChangeMessage(id, link));
        return link;
    }
    void SignOffer(const std::string& id, kx::update::Info& offer) const {
        offer.sig = Sign(kx::update::OfferMessage(id, offer));
    }
};

// The standard base64 of the SHA-512 digest of these bytes.
inline std::string Sha512Text(const std::string& bytes) {
    std::vector<uint8_t> digest(crypto_hash_sha512_BYTES);
    crypto_hash_sha512(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return kx::Base64Encode(digest);
}

// The feed's JSON text of an offer.
inline std::string FeedText(const kx::update::Info& offer) {
    std::string chain;
    for (const kx::update::KeyLink& link : offer.key_chain)
        chain += std::string(chain.empty() ? "" : ",") + "{\"key\":\"" + link.key + "\",\"sig\":\"" + link.sig + "\"}";
    return "{\"version\":\"" + offer.version + "\",\"url\":\"" + offer.url + "\",\"sha512\":\"" + offer.sha512 +
           "\",\"page\":\"" + offer.page + "\",\"notes\":\"" + offer.notes + "\",\"sig\":\"" + offer.sig +
           "\",\"size\":" + std::to_string(offer.size) + ",\"key_chain\":[" + chain + "]}";
}

} // namespace updatetest
