// The file overrides and the player's per-mod settings.
#include "dist/ModOverrides.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "dist/ModFiles.h"
#include "dist/Mods.h"

namespace kx {
namespace fs = std::filesystem;

namespace {

std::atomic<Mods*> g_activeMods{nullptr};

std::string FoldedText(const fs::path& path) {
    std::string text = Utf8Text(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    return ToLower(std::move(text));
}

// An absolute text with no empty, "." or ".." element (a trailing separator allowed).
bool IsNormalAbsolute(const std::string& text) {
    if (text.empty() || text[0] != '/') return false;
    for (size_t start = 1; start <= text.size();) {
        size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        const size_t length = end - start;
        if (length == 0 && end != text.size()) return false;
        if ((length == 1 && text[start] == '.') || (length == 2 && text.compare(start, 2, "..") == 0)) return false;
        start = end + 1;
    }
    return true;
}

std::string JoinText(const std::string& folder, const char* rest) {
    return folder == "/" ? folder + rest : folder + "/" + rest;
}

} // namespace

std::string OverrideKey(const fs::path& relative) { return ToLower(PortableText(relative)); }

std::string NormalText(const fs::path& path) {
    std::string text;
    if (IsNormalAbsolute(path.native())) {
        text = path.native();
    } else {
        std::error_code ec;
        const fs::path absolute = fs::absolute(path, ec);
        if (ec) return {};
        text = absolute.lexically_normal().native();
    }
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

const char* InsideText(const std::string& normal, const std::string& folder) {
    if (folder.empty()) return nullptr;
    if (folder == "/") return normal.size() > 1 ? normal.c_str() + 1 : nullptr;
    if (normal.size() <= folder.size() + 1 || normal[folder.size()] != '/' || normal.compare(0, folder.size(), folder) != 0)
        return nullptr;
    return normal.c_str() + folder.size() + 1;
}

OverrideTable::OverrideTable(const fs::path& game, std::vector<Mod> active)
    : game_folder(game.empty() ? std::string() : NormalText(game)) {
    for (Mod& mod : active) {
        ids.push_back(std::move(mod.id));
        folders.push_back(NormalText(mod.folder));
        std::error_code ec;
        fs::path root = fs::canonical(mod.folder, ec);
        roots.push_back(ec ? fs::path() : std::move(root));
    }
}

std::string OverrideTable::Carrier(const std::string& relative) const {
    for (size_t m = folders.size(); m-- > 0;) {
        if (folders[m].empty() || roots[m].empty()) continue;
        std::string candidate = JoinText(folders[m], relative.c_str());
        std::error_code ec;
        const fs::file_status own = fs::symlink_status(candidate, ec);
        if (ec || !fs::exists(own)) continue;
        // Found: it must be the mod's own, as the mod's file list sees it (a file or a folder
        // reached without leaving the mod's folder, links included).
        const fs::path resolved = fs::canonical(candidate, ec);
        if (ec || !LiesWithin(resolved, roots[m])) continue;
        const fs::file_status target = fs::status(resolved, ec);
        if (!ec && (fs::is_regular_file(target) || fs::is_directory(target))) return candidate;
    }
    return {};
}

std::string ToLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool IsInsideFolder(const fs::path& file, const fs::path& folder, fs::path* relative) {
    if (folder.empty()) return false;
    const std::string f = FoldedText(file);
    const std::string d = FoldedText(folder);
    if (d.size() >= f.size() || f.compare(0, d.size(), d) != 0) return false;
    if (f[d.size()] != '/' && d.back() != '/') return false;
    // Compared as spelled: the folder's elements must be the file's own. "." is the folder
    // itself, spelled with a trailing separator.
    fs::path inside = file.lexically_relative(folder);
    const bool contained = !inside.empty() && *inside.begin() != ".." && inside != ".";
    if (relative) *relative = std::move(inside);
    return contained;
}

Mods* ActiveMods() { return g_activeMods.load(std::memory_order_acquire); }
void SetActiveMods(Mods* mods) { g_activeMods.store(mods, std::memory_order_release); }

fs::path ResolveGamePath(const fs::path& path) {
    const Mods* mods = ActiveMods();
    return mods ? mods->Redirect(path) : path;
}

fs::path Mods::Redirect(const fs::path& path) const {
    const std::shared_ptr<const OverrideTable> table = overrides_->Current();
    if (!table || table->ids.empty()) return path;
    const std::string normal = NormalText(path);
    if (normal.empty()) return path;
    // Keyed by the place in the game folder, else by the place in the first active mod that
    // holds it; a path anywhere else is never changed.
    const char* key = InsideText(normal, table->game_folder);
    const bool inGame = key != nullptr;
    for (size_t m = 0; !key && m < table->folders.size(); ++m) key = InsideText(normal, table->folders[m]);
    if (!key) return path;
    std::string carried = table->Carrier(key);
    if (!carried.empty()) return fs::path(std::move(carried));
    // The game's own file at that place. A game path already given in full names that very
    // place, so the answer needs no look at the disk.
    if (inGame && normal == path.native()) return path;
    std::string own = JoinText(table->game_folder, key);
    std::error_code ec;
    return fs::exists(fs::path(own), ec) ? fs::path(std::move(own)) : path;
}

std::string Mods::OwnerOf(const fs::path& path) const {
    const std::shared_ptr<const OverrideTable> table = overrides_->Current();
    if (!table) return {};
    const std::string normal = NormalText(path);
    if (normal.empty()) return {};
    for (size_t m = 0; m < table->folders.size(); ++m)
        if (IsInsideFolder(normal, table->folders[m], nullptr)) return table->ids[m];
    return {};
}

const ModRecord* Mods::Find(const std::string& id) const {
    for (const ModRecord& record : records)
        if (record.id == id) return &record;
    return nullptr;
}

ModRecord* Mods::Find(const std::string& id) { return const_cast<ModRecord*>(std::as_const(*this).Find(id)); }

std::vector<const ModRecord*> Mods::Active() const {
    std::vector<const ModRecord*> active;
    for (const ModRecord& record : records)
        if (record.active) active.push_back(&record);
    return active;
}

void Mods::SetEnabled(const std::string& id, bool on) {
    enabled[id] = on;
    if (ModRecord* record = Find(id)) record->enabled = on;
    settings_changed = true;
}

void Mods::MoveInOrder(const std::string& id, int delta) {
    auto it = std::find(order.begin(), order.end(), id);
    if (it == order.end()) return;
    const int64_t from = it - order.begin();
    const int64_t target = std::clamp<int64_t>(from + delta, 0, static_cast<int64_t>(order.size()) - 1);
    if (target == from) return;
    std::swap(order[from], order[target]);
    if (std::max(from, target) < static_cast<int64_t>(records.size())) std::swap(records[from], records[target]);
    settings_changed = true;
    // The new priority holds at once: the same mods, published in the new order.
    const std::shared_ptr<const OverrideTable> old = overrides_->Current();
    if (!old) return;
    std::vector<OverrideTable::Mod> reordered;
    for (const ModRecord* record : Active()) {
        auto at = std::find(old->ids.begin(), old->ids.end(), record->id);
        if (at != old->ids.end()) reordered.push_back({record->id, record->folder});
    }
    overrides_->Publish(std::make_shared<const OverrideTable>(options.game_folder, std::move(reordered)));
}

nlohmann::json Mods::SettingsJson() const {
    nlohmann::json on = nlohmann::json::object();
    for (const ModRecord& record : records) on[record.id] = record.enabled;
    // Choices for mods that are absent this run survive the next save.
    for (const auto& [id, flag] : enabled)
        if (!on.contains(id)) on[id] = flag;
    return {{"enabled", std::move(on)}, {"order", order}};
}

} // namespace kx
