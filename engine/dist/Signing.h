#pragma once
// The game maker's side of the signatures the engine checks: a key pair, a content pack's
// pack.sig and an update feed's signed offer. Built from the same content hash and signed
// messages the engine verifies (HashModFolder, PackSignedMessage, OfferMessage), so the two can't
// drift apart. The quillmoor_sign tool is its command line.
#include <filesystem>
#include <string>

namespace kx {

// A key pair as base64 texts: the public key (32 bytes) for game.json's "pack_key" and
// "update_key", and the secret key (64 bytes) that signs and is never shipped.
struct SigningKeys {
    std::string public_key;
    std::string secret_key;
};
// A new key pair; false when the system's randomness can't be had.
bool MakeSigningKeys(SigningKeys& keys);
// The base64 signature of the message; false when the secret key isn't base64 of 64 bytes.
bool SignWithKey(const std::string& secret_key, const std::string& message, std::string& signature);
// The public key of a secret key (its last 32 bytes); empty when the key isn't valid.
std::string PublicKeyOf(const std::string& secret_key);

// Signs the content pack at `pack` (its folder, or a .zip of it) for the game `game_id`: writes
// its pack.sig (into the folder, or into the zip beside its mod.json, the zip rewritten whole).
// False with the reason in `error` when the pack has no readable mod.json or can't be written.
bool SignPack(const std::filesystem::path& pack, const std::string& game_id, const std::string& secret_key,
              std::string& error);

// Signs the update feed file's offer of `archive` for the game `game_id`: sets the feed's
// "sha512" and "size" from the archive and "sig" over the offer, keeping its other members. The
// feed must be a JSON object with "version" and "url". False with the reason in `error`.
bool SignUpdateFeed(const std::filesystem::path& feed, const std::filesystem::path& archive,
                    const std::string& game_id, const std::string& secret_key, std::string& error);

} // namespace kx
