#pragma once
// The self-updater: the game's update feed and its key chain, the download and staging of a newer
// version, and the hand-over between the old and the new executable.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kx::update {

// One change of the game maker's update key: the new key (base64 of 32 bytes) and its
// signature of the key-change message, made with the key before it.
struct KeyLink {
    std::string key;
    std::string sig;
};

// One offer as the feed writes it.
struct Info {
    std::string version;
    std::string url;     // a full address, or a name relative to the feed's folder
    std::string sha512;  // standard base64 of the archive's SHA-512 digest
    std::string page;
    std::string notes;
    std::string sig;     // base64 of the offer's Ed25519 signature
    std::vector<KeyLink> key_chain;  // oldest first
    int64_t size = 0;    // the archive's bytes, 0 when the feed gives none
};

// The most a feed may hold.
constexpr size_t kMaxFeedBytes = 1048576;

// The version's numbers, piece by piece between the dots, read as C's atoll reads them.
std::vector<int64_t> ParseVersion(const std::string& text);
// Whether `offered` is a later version than `running` (missing pieces count as 0).
bool VersionNewer(const std::string& offered, const std::string& running);
// A full address (holding "://") as it is; otherwise the name under the base folder.
std::string JoinUrl(const std::string& base, const std::string& name);
// The bytes an offer's and a key change's signatures sign.
std::string OfferMessage(const std::string& id, const Info& offer);
std::string KeyChangeMessage(const std::string& id, const KeyLink& link);

// Reads a feed's text into an offer. False when it isn't a JSON object with "version" and "url".
bool ParseFeed(const std::string& body, Info& offer);
// Whether the offer is signed with the game's key, or with a key the game's key endorsed
// through the offer's chain of key changes.
bool VerifyOffer(const std::string& id, const Info& offer, const std::string& update_key, std::string* error);
// Fetches the game's feed: true when it offers a newer version that passes VerifyOffer. `info`
// receives the offer once the feed parsed, whatever the outcome.
bool Check(const std::string& update_feed, const std::string& id, const std::string& running_version,
           const std::string& update_key, Info* info, int timeout_ms, std::string* error);

// What an update's archive may unpack to, in all and as a multiple of its own size.
constexpr uint64_t kMaxUpdateBytes = uint64_t(16) << 30;
constexpr uint64_t kMaxUpdateExpansion = 200;

// Fetches the offer's archive into the folder "update" beside the executable, checks it against
// the offer's SHA-512 digest and unpacks it into "update/staged". True with the staged root (the
// folder that holds the new executable) once it is ready. Progress runs from 0 to 1; `cancel`
// stops the download between pieces. No more than the offer's signed size is taken (the largest
// update when it gives none): a longer body, or a Content-Length above it, is refused at once as
// damaged. A refused archive is deleted; a cancelled one stays until the next attempt.
bool Download(const std::string& update_feed, const Info& offer, const std::filesystem::path& folder,
              const std::filesystem::path& executable, std::filesystem::path* staged_root,
              const std::function<void(float)>& progress, const std::atomic<bool>& cancel, std::string* error);
// The name of whoever signed the file's code. This platform's executables carry no code
// signatures, so the name is always empty and no signer is compared.
std::u16string SignerName(const std::filesystem::path& file);

// Starts the staged executable to put the update in place once this process has ended:
// "--apply-update", the staged root, the game folder, this process's id and the executable.
bool StartNewVersion(const std::filesystem::path& staged_root, const std::filesystem::path& game_folder,
                     const std::filesystem::path& executable, std::string* error);

// What the hand-over does to the files and how it waits between attempts; tests replace them.
struct HandOverHooks {
    // Makes `from` ready to go in place of `to` (copied beside it, as "<to>.kx-update"); false
    // when that can't be done now. The targets are replaced only once every file is ready.
    std::function<bool(const std::filesystem::path& from, const std::filesystem::path& to)> replace;
    // The pause after a failed attempt.
    std::function<void()> pause;
};
HandOverHooks SystemHandOver();

// The text shown when the hand-over couldn't put every file in place.
constexpr char kHandOverWarning[] =
    "The update couldn't replace every file. If the game doesn't start, download it again from its page.";

// Reads the process's own command line. Returns a negative value to let start-up go on, or an
// exit code (0 or more) that ProgramMain returns at once. A hand-over of this game that was cut
// off is finished or undone first (RecoverHandOver), and the log says which.
int ApplyPending();
// The same over given arguments (the program name first).
int ApplyPending(const std::vector<std::string>& args);
int ApplyPending(const std::vector<std::string>& args, const HandOverHooks& hooks);

} // namespace kx::update
