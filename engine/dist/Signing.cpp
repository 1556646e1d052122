/*
 * Makes key pairs and signs content packs and update feeds with them. SignPack goes straight to
 * WritePackSignature for a folder and through an unpacked copy for a zip, while SignUpdateFeed
 * digests the archive, completes the feed and signs the offer parsed from it. Both end in
 * SignWithKey, which decodes the secret key and returns the signature as base64. A bad key is
 * therefore noticed only after the pack or archive has been hashed. Failures travel up as false,
 * with the reason in the caller's error text for packs and feeds.
 */
#include "dist/Signing.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "dist/ModFiles.h"
#include "dist/Mods.h"
#include "dist/Signatures.h"
#include "dist/Update.h"
#include "dist/Zip.h"
#include "platform/Hashing.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

bool SecretKeyBytes(const std::string& text, std::array<uint8_t, 64>& key) {
    std::vector<uint8_t> bytes;
    // The size must match exactly before the copy, which would otherwise run past the array or
    // leave part of the key zero.
    if (!Base64DecodeStrict(text, bytes) || bytes.size() != key.size()) return false;
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return true;
}

// Returns false so that a caller can set the reason and return, or clear its ok flag, in one
// expression.
bool Fail(std::string& error, const std::string& text) {
    error = text;
    return false;
}

// The folder a zip's files name the pack from, as the engine's discovery finds it: the top when
// it holds mod.json, else the last subfolder (by name) that does.
fs::path ModFolderOf(const fs::path& unpacked) {
    std::error_code ec;
    if (fs::exists(unpacked / "mod.json", ec)) return unpacked;
    std::vector<fs::path> holding;
    for (fs::directory_iterator it(unpacked, ec), end; !ec && it != end; it.increment(ec))
        if (fs::exists(it->path() / "mod.json", ec)) holding.push_back(it->path());
    // Sorted because directory order is unspecified: with mod.json in both "a" and "b", "b" is
    // taken.
    std::sort(holding.begin(), holding.end());
    return holding.empty() ? fs::path() : holding.back();
}

// Writes folder/pack.sig for the pack whose files lie in `folder` and that was found as `source`.
bool WritePackSignature(const fs::path& folder, const fs::path& source, const std::string& game_id,
                        const std::string& secret_key, std::string& error) {
    ModRecord record;
    if (!ReadModManifest(folder, source, true, record) || record.id.empty())
        return Fail(error, "no readable mod.json in " + Utf8Text(folder));
    // PackSignedMessage puts record.hash into the signed text, so the hash must be set first. A
    // later change to the hashed content makes the signature stop matching.
    record.hash = HashModFolder(folder, &record.files);
    std::string signature;
    if (!SignWithKey(secret_key, PackSignedMessage(game_id, record), signature))
        return Fail(error, "the secret key isn't valid");
    // ReadPackSignature drops the line end again before the check, whose strict decoder would
    // refuse it.
    if (!WriteBytesAtomic(folder / "pack.sig", signature + "\n"))
        return Fail(error, "couldn't write " + Utf8Text(folder / "pack.sig"));
    return true;
}

// A zip is signed on an unpacked copy: pack.sig goes beside its mod.json and the zip is made again
// of the same files (the content hash covers the files, not the zip's own bytes).
bool SignPackZip(const fs::path& zip, const std::string& game_id, const std::string& secret_key, std::string& error) {
    const fs::path unpacked = fs::temp_directory_path() / ("kx_sign_" + std::to_string(::getpid()));
    std::error_code ec;
    // Clears what an earlier run with the same process number may have left, since everything in
    // this folder goes into the new zip.
    fs::remove_all(unpacked, ec);
    // Each step runs only if the ones before it succeeded, and none returns early, so the unpacked
    // copy is removed on failure too.
    bool ok = ExtractZip(zip, unpacked, &error);
    const fs::path folder = ok ? ModFolderOf(unpacked) : fs::path();
    if (ok && folder.empty()) ok = Fail(error, "no mod.json in " + Utf8Text(zip));
    if (ok) ok = WritePackSignature(folder, zip, game_id, secret_key, error);
    // Zips the whole unpacked tree rather than `folder`, so a pack in a subfolder keeps its place
    // in the zip.
    if (ok) ok = ZipFolder(unpacked, zip, &error);
    fs::remove_all(unpacked, ec);
    return ok;
}

// The archive's SHA-512 as standard base64 and its size; false when it can't be read.
bool DigestOf(const fs::path& archive, std::string& digest, int64_t& size) {
    std::ifstream in(archive, std::ios::binary);
    if (!in) return false;
    platform::Sha512 hash;
    std::vector<char> piece(65536);
    size = 0;
    // The last read comes up short and ends the loop, but its bytes still count: 100000 bytes
    // arrive as 65536 and then 34464. An empty file gives the digest of no data and size 0.
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const std::streamsize got = in.gcount();
        hash.Update(piece.data(), static_cast<size_t>(got));
        size += got;
    }
    // Reaching the end also sets the stream's fail bit, so only bad() tells a real read error
    // apart.
    if (in.bad()) return false;
    const platform::Sha512::Digest bytes = hash.Finish();
    digest = Base64Encode(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    return true;
}

} // namespace

bool MakeSigningKeys(SigningKeys& keys) {
    std::array<uint8_t, 32> public_key{};
    std::array<uint8_t, 64> secret_key{};
    // On failure `keys` keeps what it held.
    if (!platform::MakeEd25519KeyPair(public_key, secret_key)) return false;
    keys.public_key = Base64Encode(std::vector<uint8_t>(public_key.begin(), public_key.end()));
    keys.secret_key = Base64Encode(std::vector<uint8_t>(secret_key.begin(), secret_key.end()));
    return true;
}

bool SignWithKey(const std::string& secret_key, const std::string& message, std::string& signature) {
    std::array<uint8_t, 64> key{};
    // An invalid key leaves `signature` untouched. A valid one gives 88 characters, the base64 of
    // 64 bytes.
    if (!SecretKeyBytes(secret_key, key)) return false;
    const std::array<uint8_t, 64> bytes = platform::SignEd25519(key, message.data(), message.size());
    signature = Base64Encode(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    return true;
}

std::string PublicKeyOf(const std::string& secret_key) {
    std::array<uint8_t, 64> key{};
    if (!SecretKeyBytes(secret_key, key)) return {};
    // Read out of the secret key rather than computed; the 32 bytes become 44 characters.
    return Base64Encode(std::vector<uint8_t>(key.begin() + 32, key.end()));
}

bool SignPack(const fs::path& pack, const std::string& game_id, const std::string& secret_key, std::string& error) {
    std::error_code ec;
    if (fs::is_directory(pack, ec)) return WritePackSignature(pack, pack, game_id, secret_key, error);
    if (fs::is_regular_file(pack, ec)) return SignPackZip(pack, game_id, secret_key, error);
    return Fail(error, "no pack folder or zip at " + Utf8Text(pack));
}

bool SignUpdateFeed(const fs::path& feed, const fs::path& archive, const std::string& game_id,
                    const std::string& secret_key, std::string& error) {
    nlohmann::json value;
    std::string reason;
    // Only the presence of the two members is tested here; ParseFeed below judges the completed
    // feed.
    if (ReadJsonFile(feed, value, reason) != JsonFileResult::Read || !value.is_object() || !value.contains("version") ||
        !value.contains("url"))
        return Fail(error, Utf8Text(feed) + " isn't a feed: a JSON object with \"version\" and \"url\"");
    std::string digest;
    int64_t size = 0;
    if (!DigestOf(archive, digest, size)) return Fail(error, "couldn't read " + Utf8Text(archive));
    // Digest and size must be in the feed before it is parsed, so that the offer being signed is
    // read from the completed feed. Values from an earlier signing are replaced.
    value["sha512"] = digest;
    value["size"] = size;
    update::Info offer;
    if (!update::ParseFeed(value.dump(), offer)) return Fail(error, Utf8Text(feed) + " isn't a valid feed");
    std::string signature;
    if (!SignWithKey(secret_key, update::OfferMessage(game_id, offer), signature))
        return Fail(error, "the secret key isn't valid");
    value["sig"] = signature;
    // The feed file is written only here, so any failure above leaves it as it was.
    if (!WriteFileAtomic(feed, value)) return Fail(error, "couldn't write " + Utf8Text(feed));
    return true;
}

} // namespace kx
