// The game maker's signing tool:
//   quillmoor_sign keys KEYFILE                        a new key pair: the secret key into KEYFILE,
//                                                      the public key into KEYFILE.pub and printed
//   quillmoor_sign pack KEYFILE GAME_ID PACK           PACK's pack.sig (a pack folder, or a .zip)
//   quillmoor_sign feed KEYFILE GAME_ID FEED ARCHIVE   FEED's sha512, size and sig for ARCHIVE
// Exit code 0 on success, 1 on a failure (said on standard error), 2 for a wrong command line.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/Files.h"
#include "dist/Signing.h"

namespace fs = std::filesystem;

namespace {

constexpr char kUsage[] =
    "usage: quillmoor_sign keys KEYFILE\n"
    "       quillmoor_sign pack KEYFILE GAME_ID PACK_FOLDER_OR_ZIP\n"
    "       quillmoor_sign feed KEYFILE GAME_ID FEED_JSON ARCHIVE\n";

int Failed(const std::string& why) {
    std::fprintf(stderr, "quillmoor_sign: %s\n", why.c_str());
    return 1;
}

// The secret key file's text without its white space.
bool ReadSecretKey(const fs::path& file, std::string& key) {
    std::string text;
    if (!kx::ReadWholeFile(file, text, 4096)) return false;
    key.clear();
    for (char c : text)
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') key += c;
    return !kx::PublicKeyOf(key).empty();
}

int MakeKeys(const fs::path& file) {
    std::error_code ec;
    if (fs::exists(file, ec)) return Failed(file.string() + " exists: a key is never overwritten");
    kx::SigningKeys keys;
    if (!kx::MakeSigningKeys(keys)) return Failed("couldn't make a key pair");
    if (!kx::WriteBytesAtomic(file, keys.secret_key + "\n")) return Failed("couldn't write " + file.string());
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    if (!kx::WriteBytesAtomic(file.string() + ".pub", keys.public_key + "\n"))
        return Failed("couldn't write " + file.string() + ".pub");
    std::printf("%s\n", keys.public_key.c_str());
    std::fprintf(stderr, "The secret key is in %s: keep it, never ship it. The public key above goes into game.json "
                         "as \"pack_key\" and \"update_key\".\n", file.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "keys") return MakeKeys(args[1]);
    const bool pack = args.size() == 4 && args[0] == "pack";
    const bool feed = args.size() == 5 && args[0] == "feed";
    if (!pack && !feed) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string key;
    if (!ReadSecretKey(args[1], key)) return Failed(args[1] + " holds no secret key (make one with: keys KEYFILE)");
    std::string error;
    if (pack && !kx::SignPack(args[3], args[2], key, error)) return Failed(error);
    if (feed && !kx::SignUpdateFeed(args[3], args[4], args[2], key, error)) return Failed(error);
    std::printf("signed %s\n", args[3].c_str());
    return 0;
}
