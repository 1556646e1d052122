#include "base/UserFolder.h"

#include <atomic>

#include "base/Log.h"
#include "platform/Platform.h"

namespace kx {
namespace fs = std::filesystem;

namespace {
bool KeepsByte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           c == ' ' || c == '-' || c == '_';
}

// Where user folders live: the data home of the account ($XDG_DATA_HOME, else under the home
// folder, which without $HOME comes from the password database). Never the working folder nor
// a shared temporary folder, where others could read or plant the player's files; empty when
// the account has no home at all.
fs::path DataBase() {
    fs::path base = platform::RoamingAppDataFolder();
    if (base.empty()) {
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true))
            Log(LogLevel::Warn, "The account has no home folder: nothing is saved (set KX_USER_DIR to save)");
    }
    return base;
}
} // namespace

std::string UserFolderName(const std::string& gameName) {
    if (gameName.empty()) return "Game";
    std::string name = gameName;
    for (char& c : name)
        if (!KeepsByte(static_cast<unsigned char>(c))) c = '_';
    return name;
}

bool CopyFolderWhole(const fs::path& from, const fs::path& to, std::error_code& error) {
    error.clear();
    // Folder names never hold a '.', so the staging name cannot be another game's folder.
    fs::path staging = to;
    staging += ".moving";
    std::error_code ignored;
    fs::remove_all(staging, ignored);  // what an interrupted earlier attempt left
    fs::copy(from, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    if (!error) fs::rename(staging, to, error);
    if (error) {
        fs::remove_all(staging, ignored);
        return false;
    }
    return true;
}

bool MoveFormerUserFolder(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (to.has_parent_path()) fs::create_directories(to.parent_path(), ec);
    ec.clear();
    fs::rename(from, to, ec);
    if (ec && !CopyFolderWhole(from, to, ec)) {
        Log(LogLevel::Warn, "Could not move %s to %s: %s", from.c_str(), to.c_str(), ec.message().c_str());
        return false;
    }
    Log(LogLevel::Info, "Moved the saves from %s to %s", from.c_str(), to.c_str());
    return true;
}

fs::path UserDataFolder(const std::string& gameName) {
    const std::string name = UserFolderName(gameName);
    fs::path result;
    if (platform::EnvIsSet("KX_USER_DIR")) {
        result = fs::path(platform::GetEnvOr("KX_USER_DIR", "")) / name;
    } else {
        const fs::path base = DataBase();
        if (base.empty()) return {};
        result = base / "Quillmoor" / name;
        const fs::path former = base / "Kexholm" / name;
        std::error_code resultError;
        const fs::file_status resultStatus = fs::status(result, resultError);
        const bool resultMissing =
            resultError || resultStatus.type() == fs::file_type::not_found;
        std::error_code formerError;
        if (resultMissing && fs::is_directory(former, formerError))
            MoveFormerUserFolder(former, result);
    }
    std::error_code ec;
    fs::create_directories(result, ec);
    return result;
}

} // namespace kx
