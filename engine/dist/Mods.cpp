#include "dist/Mods.h"

namespace kx {

namespace {

Mods* g_activeMods = nullptr;

bool IsFile(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

// The path relative to the game folder, or empty when it lies outside it.
std::filesystem::path GameRelative(const std::filesystem::path& game, const std::filesystem::path& path) {
    if (path.is_relative()) return path.lexically_normal();
    if (game.empty()) return {};
    std::filesystem::path rel = path.lexically_normal().lexically_relative(game.lexically_normal());
    if (rel.empty()) return {};
    auto first = rel.begin();
    if (first != rel.end() && *first == "..") return {};
    return rel;
}

} // namespace

bool Mods::AnyEnabled() const {
    for (const ModInfo& m : mods)
        if (m.enabled) return true;
    return false;
}

std::filesystem::path Mods::Redirect(const std::filesystem::path& path) const {
    if (!AnyEnabled()) return path;
    const std::filesystem::path rel = GameRelative(game_folder, path);
    if (rel.empty()) return path;
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) {
        if (!it->enabled) continue;
        std::filesystem::path candidate = it->folder / rel;
        if (IsFile(candidate)) return candidate;
    }
    std::filesystem::path own = game_folder / rel;
    if (IsFile(own)) return own;
    return path;
}

Mods* ActiveMods() { return g_activeMods; }
void SetActiveMods(Mods* mods) { g_activeMods = mods; }

} // namespace kx
