// The host's mods fetched by joining players, and the host's answers to their requests.
#include "app/HostModJoin.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <system_error>

#include "base/Files.h"
#include "base/Log.h"
#include "dist/Http.h"
#include "dist/Mods.h"
#include "dist/Signatures.h"
#include "dist/Zip.h"
#include "net/Network.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

double SteadyNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string TextOf(const nlohmann::json& payload, const char* key, const std::string& fallback) {
    // A payload that is no object, a missing key and a value of another type all give the
    // fallback. The is_string test matters because get<std::string>() throws on a number or a
    // null.
    const auto it = payload.is_object() ? payload.find(key) : payload.end();
    return payload.is_object() && it != payload.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::string Joined(const std::vector<std::string>& texts, const char* separator) {
    std::string out;
    // The separator waits until out holds something, so "a" and "b" with "; " give "a; b".
    for (const std::string& text : texts) out += (out.empty() ? "" : separator) + text;
    return out;
}

bool IsWebUrl(const std::string& url) {
    std::string head = url.substr(0, 8);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
}

// No folder separator, no drive, not "." or "..".
bool IsPlainFileName(const std::string& id) {
    return !id.empty() && id != "." && id != ".." && id.find_first_of("/\\:") == std::string::npos;
}

// A url's body, stopping once it holds `cap` bytes (512 MiB); empty when the download failed.
std::string Download(const std::string& url, size_t cap) {
    std::string bytes;
    std::string error;
    // Runs on the thread StartDownload launches, so it works on its own copies and touches no
    // member. The cap is tested after the append: the body can pass it by part of the last chunk.
    const bool ok = HttpGet(url, HostModJoin::kDownloadTimeoutMs, [&bytes, cap](const char* data, size_t size, int64_t) {
        bytes.append(data, size);
        return bytes.size() < cap;
    }, &error);
    if (!ok) Log(LogLevel::Warn, "Mods: couldn't download %s: %s", url.c_str(), error.c_str());
    return ok ? bytes : std::string();
}

} // namespace

HostModJoin::HostModJoin(Links links) : links_(std::move(links)) {}

// A sender in the links takes precedence over the network; with neither, the message is dropped.
void HostModJoin::Send(const std::string& name, const nlohmann::json& payload, int32_t player) {
    if (links_.send)
        links_.send(name, payload, player);
    else if (links_.network)
        links_.network->Send(name, payload, player);
}

// ---- comparing on joining

std::vector<HostModFetch> HostModJoin::FetchList(const Mods& mods, const nlohmann::json& host_list) {
    std::vector<HostModFetch> list;
    if (!host_list.is_array()) return list;
    for (const nlohmann::json& entry : host_list) {
        // Entries past the limit are skipped, as are those that aren't objects.
        if (!entry.is_object() || list.size() >= kMaxHostModEntries) continue;
        HostModFetch record;
        record.id = TextOf(entry, "id", "");
        record.version = TextOf(entry, "version", "");
        record.hash = TextOf(entry, "hash", "");
        record.url = TextOf(entry, "url", "");
        const ModRecord* local = mods.Find(record.id);
        // A mod this game lacks, or has with another version or hash, is fetched. The comparison
        // comes before the move, which empties the record.
        if (!local || local->version != record.version || local->hash != record.hash) list.push_back(std::move(record));
    }
    return list;
}

bool HostModJoin::IsFixable(const std::vector<std::string>& reasons) {
    return std::none_of(reasons.begin(), reasons.end(), [](const std::string& reason) {
        // The first text must open the reason, while the second may stand anywhere in it. One such
        // reason makes the whole join unfixable, even if downloads would settle the others.
        return reason.rfind("has the mod", 0) == 0 || reason.find("turned on") != std::string::npos;
    });
}

void HostModJoin::CheckHostMods(bool download_allowed) {
    reasons_.clear();
    if (!links_.network || !links_.mods) return;
    nlohmann::json host_list = links_.network->State("__mods");
    // A host that published no list is compared as one with no mods.
    if (!host_list.is_array()) host_list = nlohmann::json::array();
    const std::vector<std::string> reasons = CompareHostMods(*links_.mods, host_list);
    if (reasons.empty()) return;
    std::vector<HostModFetch> list = FetchList(*links_.mods, host_list);
    // The reload count ends a loop in which installed mods still don't match: after two installs,
    // a third mismatch is refused.
    if (IsFixable(reasons) && download_allowed && !list.empty() && reloads_ < kMaxReloads)
        StartFetching(std::move(list));
    else
        Refuse(reasons);
}

void HostModJoin::StartFetching(std::vector<HostModFetch> list) {
    for (HostModFetch& record : list) {
        if (!record.url.empty())
            StartDownload(record);
        else
            Send("__mod_get", {{"id", record.id}}, 1);
    }
    // The answers are matched against pending_, so a reply can be taken only from here on. The
    // move carries the running downloads' futures along.
    pending_ = std::move(list);
    status_ = "Fetching the host's mods...";
    Log(LogLevel::Info, "Mods: fetching %d from the host or their pages", static_cast<int>(pending_.size()));
}

// Only web pages are fetched: a host's "file:" or other url would read this machine's files.
void HostModJoin::StartDownload(HostModFetch& record) {
    if (!IsWebUrl(record.url)) {
        // A refused url counts as a finished record with an error, so the join fails in
        // InstallFetched once the other records are done too.
        record.error = "couldn't download " + record.url;
        record.done = true;
        return;
    }
    // The launch policy is needed: a deferred task would never report ready to the zero wait in
    // PollDownloads, and the fetch would not end.
    record.download = std::async(std::launch::async, Download, record.url, transfer_cap);
}

// The reasons can't be empty, as front() is read. Each one finishes the sentence "Can't join: the
// host ...", so its wording has to fit there.
void HostModJoin::Refuse(const std::vector<std::string>& reasons) {
    reasons_ = reasons;
    Log(LogLevel::Warn, "Multiplayer: this game's mods don't match the host's: %s", Joined(reasons, "; ").c_str());
    if (links_.show) links_.show("Can't join: the host " + reasons.front(), kMessageSeconds);
    if (links_.network) links_.network->Disconnect();
    if (links_.refused) links_.refused(reasons);
}

// ---- the transfer messages

void HostModJoin::SendModToPlayer(const std::string& name, const nlohmann::json& payload, int32_t from) {
    if (name == "__mod_get" && links_.network && links_.network->IsHost()) {
        SendMod(TextOf(payload, "id", ""), from);
        return;
    }
    const std::string id = TextOf(payload, "id", "");
    for (HostModFetch& record : pending_) {
        // A finished record takes no more messages, so a late piece can't alter its bytes or its
        // error.
        if (record.id != id || record.done) continue;
        if (name == "__mod_no") {
            record.error = TextOf(payload, "why", "refused");
            record.done = true;
        } else if (name == "__mod_part") {
            TakePiece(record, payload);
        }
    }
}

void HostModJoin::SendMod(const std::string& id, int32_t to) {
    const ModRecord* mod = links_.mods ? links_.mods->Find(id) : nullptr;
    // Each way out of this method that sends no pieces sends "__mod_no" instead, since the
    // player's record stays open until it is answered.
    if (!mod || !mod->active || mod->pack) {
        const char* why = mod ? "a content pack (each player needs their own)" : "the host hasn't it";
        Send("__mod_no", {{"id", id}, {"why", why}}, to);
        return;
    }
    std::string error;
    const fs::path zip = ZipFor(mod->id, to, error);
    std::string bytes;
    if (zip.empty() || !ReadWholeFile(zip, bytes)) {
        Send("__mod_no", {{"id", id}, {"why", error.empty() ? "couldn't read the zip" : error}}, to);
        return;
    }
    // JSON strings carry text, so the zip goes as base64: 3 bytes become 4 characters, and a piece
    // of 49152 characters holds 36864 bytes.
    const std::vector<std::string> pieces = Pieces(Base64Encode(bytes));
    for (size_t i = 0; i < pieces.size(); ++i)
        Send("__mod_part", {{"id", mod->id}, {"i", i}, {"n", pieces.size()}, {"data", pieces[i]}}, to);
    Log(LogLevel::Info, "Mods: sent %s to player %d (%zu KB)", mod->id.c_str(), to, bytes.size() / 1024);
}

// A player asking again within 10 s is answered from the zip made for it then.
fs::path HostModJoin::ZipFor(const std::string& id, int32_t to, std::string& error) {
    const double now = SteadyNow();
    // These are references into the map, so the assignments below update the entry. A first
    // request creates it with an empty path, which means no zip yet.
    auto& [made_at, kept] = zips_[{to, id}];
    std::error_code ignored;
    // A zip made at 100.0 s is reused at 109.9 s and made again at 110.0 s, or sooner if its file
    // is gone.
    if (!kept.empty() && now - made_at < kZipReuseSeconds && fs::exists(kept, ignored)) return kept;
    const fs::path folder = links_.user_folder / "mod_cache" / "send";
    fs::create_directories(folder, ignored);
    const fs::path zip = folder / (id + ".zip");
    // Find must succeed here, which SendMod has checked. A failure returns before the entry
    // changes, so the next request tries again.
    if (!ZipFolder(links_.mods->Find(id)->folder, zip, &error)) return {};
    made_at = now;
    kept = zip;
    return zip;
}

std::vector<std::string> HostModJoin::Pieces(const std::string& text) {
    std::vector<std::string> pieces;
    // 100000 characters give pieces of 49152, 49152 and 1696; an empty text gives none.
    for (size_t at = 0; at < text.size(); at += kPieceCharacters) pieces.push_back(text.substr(at, kPieceCharacters));
    return pieces;
}

// Pieces are appended in arrival order; the last one decodes the whole. A count or a length past
// 512 MiB can only be a damaged or hostile transfer.
void HostModJoin::TakePiece(HostModFetch& record, const nlohmann::json& payload) {
    const auto n = payload.find("n");
    // The count is read from each message, and one without a whole number counts as 0, which ends
    // the transfer with that piece.
    record.pieces_expected = n != payload.end() && n->is_number_integer() ? n->get<int32_t>() : 0;
    record.bytes += TextOf(payload, "data", "");
    ++record.pieces_received;
    if (record.pieces_expected > kMaxPieces || record.bytes.size() > transfer_cap) {
        record.bytes.clear();
        record.error = "a damaged transfer";
        record.done = true;
        return;
    }
    // With n = 3 the first two pieces return here and the third goes on to decode. The text is
    // joined as it came, so pieces must arrive in the order sent.
    if (record.pieces_received < record.pieces_expected) return;
    std::vector<uint8_t> decoded;
    if (Base64Decode(record.bytes, decoded))
        record.bytes.assign(decoded.begin(), decoded.end());
    else
        record.error = "a damaged transfer";
    record.done = true;
}

// ---- finishing the fetch

void HostModJoin::PollDownloads() {
    for (HostModFetch& record : pending_) {
        // Records the host answers have no valid future, and get() would be undefined on them.
        if (record.done || !record.download.valid()) continue;
        // A zero wait only asks, so the frame isn't held up by a slow download.
        if (record.download.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
        record.bytes = record.download.get();
        if (record.bytes.empty()) record.error = "couldn't download " + record.url;
        record.done = true;
    }
}

std::vector<std::string> HostModJoin::InstallFetched() {
    std::vector<std::string> reasons;
    const fs::path folder = links_.user_folder / "mods";
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    for (HostModFetch& record : pending_) {
        // The id is checked before it becomes part of a path, and the first error found is the one
        // kept.
        if (record.error.empty() && !IsPlainFileName(record.id)) record.error = "its id isn't a plain file name";
        if (record.error.empty() && !WriteBytesAtomic(folder / (record.id + ".zip"), record.bytes))
            record.error = "couldn't write " + PathToUtf8(folder / (record.id + ".zip"));
        if (!record.error.empty()) {
            // One failure doesn't stop the rest: if the second of three mods fails, the first and
            // third are still written and turned on, though the join is refused.
            reasons.push_back("needs " + record.id + ": " + record.error);
            continue;
        }
        links_.mods->SetEnabled(record.id, true);
    }
    return reasons;
}

void HostModJoin::ReceiveHostMods() {
    if (pending_.empty()) return;
    PollDownloads();
    // Nothing is installed until every record is done, failed ones included.
    if (std::any_of(pending_.begin(), pending_.end(), [](const HostModFetch& r) { return !r.done; })) return;
    const std::vector<std::string> reasons = InstallFetched();
    // Cleared after InstallFetched has read the bytes, and on both outcomes, so the next frame
    // returns at the top.
    pending_.clear();
    status_.clear();
    if (!reasons.empty()) {
        reasons_ = reasons;
        if (links_.show) links_.show("Can't join: the host " + reasons.front(), kMessageSeconds);
        if (links_.network) links_.network->Disconnect();
        if (links_.refused) links_.refused(reasons);
        return;
    }
    // Counted before the callback leaves and reloads, so the comparison on rejoining sees the new
    // number.
    ++reloads_;
    Log(LogLevel::Info, "Mods: the host's mods are here: the level again, then in again");
    if (links_.installed) links_.installed();
}

} // namespace kx
