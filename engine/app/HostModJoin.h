#pragma once
// Joining a host whose mods differ: the player compares its mods with the host's list, fetches
// what it can fix (from each mod's page, or from the host in base64 pieces), turns the mods on and
// goes in again; what it can't fix refuses the join. The host's side zips a mod and sends it.
//
// Everything the host sends is another machine's input: the pieces are bounded, a url is fetched
// only over http or https, and an id becomes a file name only when it is a plain one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kx {

class Mods;
class Network;

// One mod being fetched.
struct HostModFetch {
    std::string id;
    std::string version;
    std::string hash;
    std::string url;                   // empty: the host is asked for it
    std::string bytes;                 // the download, or the base64 pieces (then their bytes)
    int32_t pieces_expected = 0;
    int32_t pieces_received = 0;
    std::future<std::string> download; // only for a mod with a url
    std::string error;                 // empty on success
    bool done = false;
};

class HostModJoin {
public:
    static constexpr size_t kPieceCharacters = 49152;
    static constexpr size_t kMaxTransferBytes = size_t(1) << 29;   // 512 MiB
    static constexpr int32_t kMaxPieces = 10923;                   // 512 MiB of base64
    static constexpr int kDownloadTimeoutMs = 30000;
    static constexpr int32_t kMaxReloads = 2;
    static constexpr double kZipReuseSeconds = 10.0;
    static constexpr float kMessageSeconds = 6.0f;

    using Sender = std::function<void(const std::string& name, const nlohmann::json& payload, int32_t player)>;
    using Refusal = std::function<void(const std::vector<std::string>& reasons)>;
    using Notice = std::function<void(const std::string& text, float seconds)>;

    // What the join reaches outside itself; the application fills these.
    struct Links {
        Network* network = nullptr;
        Mods* mods = nullptr;
        std::filesystem::path user_folder;
        Sender send;                  // a message to a player (Network::Send by default)
        Refusal refused;              // on_mods_refused
        Notice show;                  // the on-screen message
        std::function<void()> installed;   // saves the settings, leaves, and loads the level again
    };

    explicit HostModJoin(Links links);

    // On "connected": compares the host's "__mods" with this game's mods and fetches or refuses.
    void CheckHostMods(bool download_allowed);
    // A "__mod_" message: the host answers "__mod_get"; a player takes "__mod_no" and "__mod_part".
    void SendModToPlayer(const std::string& name, const nlohmann::json& payload, int32_t from);
    // Every frame: finishes the fetch once every record is done.
    void ReceiveHostMods();

    // The most bytes a download or the host's pieces may run to before the transfer stops
    // (kMaxTransferBytes; tests set a small one).
    size_t transfer_cap = kMaxTransferBytes;

    const std::vector<HostModFetch>& Pending() const { return pending_; }
    const std::vector<std::string>& Reasons() const { return reasons_; }
    const std::string& Status() const { return status_; }
    int32_t Reloads() const { return reloads_; }

    // ---- the steps
    static std::vector<HostModFetch> FetchList(const Mods& mods, const nlohmann::json& host_list);
    static bool IsFixable(const std::vector<std::string>& reasons);
    // The base64 text cut into pieces of kPieceCharacters.
    static std::vector<std::string> Pieces(const std::string& text);

private:
    void StartFetching(std::vector<HostModFetch> list);
    void StartDownload(HostModFetch& record);
    void Refuse(const std::vector<std::string>& reasons);
    void SendMod(const std::string& id, int32_t to);
    std::filesystem::path ZipFor(const std::string& id, int32_t to, std::string& error);
    void TakePiece(HostModFetch& record, const nlohmann::json& payload);
    void PollDownloads();
    std::vector<std::string> InstallFetched();
    void Send(const std::string& name, const nlohmann::json& payload, int32_t player);

    Links links_;
    std::vector<HostModFetch> pending_;
    std::vector<std::string> reasons_;
    std::string status_;
    int32_t reloads_ = 0;
    // The host's zips by player and mod id, with when each was made (steady seconds).
    std::map<std::pair<int32_t, std::string>, std::pair<double, std::filesystem::path>> zips_;
};

} // namespace kx
