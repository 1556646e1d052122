// Content packs the game's maker signed: known by the game's pack list, official by pack.sig.
#include <string>

#include <nlohmann/json.hpp>

#include "dist/Mods.h"
#include "dist/Signatures.h"
#include "platform/Platform.h"

namespace kx {
namespace fs = std::filesystem;

namespace {

// A signature is 88 characters; a file far larger than that is no signature.
constexpr uint64_t kMaxPackSignatureBytes = 64 * 1024;

const char kSignatureMismatch[] = "its signature doesn't match (changed since it was signed?): not official";
const char kNotSigned[] = "not signed by the game's maker: treated as a mod";

// Whether the game's pack list names the id. An item whose "id" isn't text names no pack.
bool PackListNames(const nlohmann::json& packs, const std::string& id) {
    if (!packs.is_array()) return false;
    bool named = false;
    for (const nlohmann::json& item : packs) {
        if (!item.is_object()) continue;
        const auto it = item.find("id");
        if (it != item.end() && it->is_string() && it->get_ref<const std::string&>() == id) named = true;
    }
    return named;
}

// The pack's signature text without its white space; false when there is no readable pack.sig.
bool ReadPackSignature(const fs::path& folder, std::string& signature) {
    std::string text;
    const platform::ReadStatus status = platform::ReadRegularFile(folder / "pack.sig", kMaxPackSignatureBytes, text);
    if (status == platform::ReadStatus::Missing || status == platform::ReadStatus::Failed ||
        status == platform::ReadStatus::NotRegular)
        return false;
    signature.clear();
    if (status == platform::ReadStatus::TooBig) return true;  // there, but no signature: it doesn't match
    for (const char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') signature.push_back(c);
    return true;
}

} // namespace

std::string PackSignedMessage(const std::string& game_id, const ModRecord& record) {
    const std::string version = record.version.empty() ? "0" : record.version;
    return "Quillmoor pack 1\n" + game_id + "\n" + record.id + "\n" + version + "\n" + record.hash + "\n";
}

void Mods::CheckPackSignatures() {
    for (ModRecord& record : records) {
        record.known = false;
        record.official = false;
        // Only what was found in the packs folder is a pack; a mod never becomes official.
        if (!record.pack || !IsInsideFolder(record.source, options.packs_folder, nullptr)) continue;
        record.known = PackListNames(options.packs, record.id);
        std::string signature;
        if (ReadPackSignature(record.folder, signature) && !options.pack_key.empty()) {
            record.official = VerifySignature(options.pack_key, signature, PackSignedMessage(options.game_id, record));
            if (!record.official) record.warnings.push_back(kSignatureMismatch);
        } else if (record.known) {
            record.warnings.push_back(kNotSigned);
        }
    }
}

} // namespace kx
