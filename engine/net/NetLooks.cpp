// What each player brings: this player's look, name and morph weights, sent when they change;
// the other players' ones as they arrive, checked and shown on their bodies; and the session's
// default look for players without one.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/Log.h"
#include "net/NetworkImpl.h"
#include "scene/Scene.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

constexpr size_t kLookFileBytes = 200;

bool HasLookExtension(const fs::path& file) {
    std::string extension = file.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".glb" || extension == ".gltf";
}

// No drive ("C:"), no server ("//host", "\\host") and no leading separator of either kind.
bool IsPlainRelative(const std::string& file) {
    if (file.empty() || file[0] == '/' || file[0] == '\\') return false;
    if (file.size() >= 2 && file[1] == ':') return false;
    const fs::path path = fs::u8path(file);
    return !path.has_root_name() && !path.has_root_directory();
}

std::string FoldedElement(const fs::path& element) {
    const std::u8string spelled = element.u8string();
    std::string text(spelled.begin(), spelled.end());
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Whether every element of `folder` leads `path` (ASCII letters folded, as the mods compare).
bool LeadsElementwise(const fs::path& folder, const fs::path& path) {
    auto p = path.begin();
    for (const fs::path& element : folder) {
        if (element.empty()) continue;
        if (p == path.end() || FoldedElement(*p) != FoldedElement(element)) return false;
        ++p;
    }
    return true;
}

} // namespace

// ---- this player's look, name and morphs

void Network::Impl::AnnounceLook(bool with_morphs) {
    nlohmann::json message = {{"name", local_name}, {"look", local_look}, {"lookclips", WriteLookClips(local_look_clips)}};
    if (with_morphs) message["morphs"] = WriteMorphs(local_morphs);
    if (host && (hosting || dedicated)) {
        message["t"] = "name";
        message["id"] = 1;
        SendToAll(message, 0);
    } else if (host && connected && host_peer) {
        message["t"] = "hello";
        SendTo(host_peer, message);
    }
    // Otherwise the values travel with the join hello.
}

void Network::SendHello(const std::string& look, const BodyClipMap& clips) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    const BodyClipMap normal = look.empty() ? BodyClipMap{} : ReadLookClips(WriteLookClips(clips));
    if (look == impl_->local_look && normal == impl_->local_look_clips) return;
    impl_->local_look = look;
    impl_->local_look_clips = normal;
    if (!impl_->host && impl_->session && IsConnected())
        impl_->session->SendHello(look, WriteLookClips(normal), impl_->local_name);
    impl_->AnnounceLook(false);
}

const std::string& Network::Look() const { return impl_->local_look; }

const BodyClipMap& Network::LookClips() const { return impl_->local_look_clips; }

void Network::SetMorphs(const std::map<std::string, float>& weights) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    std::map<std::string, float> normal = ReadMorphs(WriteMorphs(weights));
    if (normal == impl_->local_morphs) return;
    impl_->local_morphs = std::move(normal);
    impl_->AnnounceLook(true);
}

const std::map<std::string, float>& Network::LocalMorphs() const { return impl_->local_morphs; }

void Network::SetPlayerName(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    const std::string cut = net::CleanPeerText(name, net::kNameBytes);
    if (cut.empty() || cut == impl_->local_name) return;
    impl_->local_name = cut;
    if (!impl_->host && impl_->session && IsConnected()) impl_->session->SendName(cut);
    impl_->AnnounceLook(false);
}

const std::string& Network::PlayerName() const { return impl_->local_name; }

// Each machine sets its own default, so nothing is sent.
void Network::SetLook(const std::string& file, const BodyClipMap& clips) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    Impl& n = *impl_;
    if (file == n.default_look && clips == n.default_look_clips) return;
    n.default_look = file;
    n.default_look_clips = clips;
    if (!n.scene) return;
    for (auto& [id, remote] : n.remotes) {
        n.RemoveAvatar(remote);
        n.MakeAvatar(id, remote);
    }
}

void Network::SetLookFolders(const std::vector<std::string>& folders) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->look_folders = folders;
}

// ---- the other players' looks

void Network::Impl::ApplyRemoteLook(int32_t id, const std::string& look, const nlohmann::json* clips) {
    const auto found = remotes.find(id);
    if (found == remotes.end() || !IsAcceptableLookFile(look)) return;
    Remote& remote = found->second;
    BodyClipMap next = clips ? ReadLookClips(*clips) : remote.look_clips;
    if (look.empty()) next = BodyClipMap{};
    if (look == remote.look && next == remote.look_clips) return;
    remote.look = look;
    remote.look_clips = std::move(next);
    if (remote.avatar == entt::null) return;   // the next body made wears it
    remote.look_waiting = true;
    ShowWaitingLook(id, remote, net::SteadySeconds());
}

// A body is remade for a new look at most once a second (the newest look wins) and at most
// kLookRemakesPerLevel times a level: each remake loads a model whose emptied clip records stay
// in the scene, so a peer changing looks without end would grow this machine's clip list.
void Network::Impl::ShowWaitingLook(int32_t id, Remote& remote, double now) {
    if (!remote.look_waiting || !scene) return;
    if (remote.avatar == entt::null) {
        remote.look_waiting = false;
        return;
    }
    if (remote.look_remakes >= kLookRemakesPerLevel) {
        remote.look_waiting = false;
        if (!remote.look_cap_warned)
            Log(LogLevel::Warn, "Multiplayer: player %d changed looks too often; the newest is shown from the next level", id);
        remote.look_cap_warned = true;
        return;
    }
    if (now - remote.look_shown_at < kLookRemakeInterval) return;
    RemoveAvatar(remote);
    MakeAvatar(id, remote);
    ++remote.look_remakes;
    remote.look_shown_at = now;
    remote.look_waiting = false;
}

void Network::Impl::ShowWaitingLooks() {
    const double now = net::SteadySeconds();
    for (auto& [id, remote] : remotes) ShowWaitingLook(id, remote, now);
}

void Network::Impl::ApplyRemoteMorphs(int32_t id, const nlohmann::json& morphs) {
    const auto found = remotes.find(id);
    if (found == remotes.end() || !morphs.is_object()) return;
    Remote& remote = found->second;
    std::map<std::string, float> weights = ReadMorphs(morphs);
    if (weights == remote.morphs) return;
    remote.morphs = std::move(weights);
    if (scene && remote.avatar != entt::null && scene->registry.valid(remote.avatar))
        rig->ApplyMorphs(*scene, remote.avatar, remote.morphs);
}

bool Network::Impl::IsAcceptableLookFile(const std::string& file) const {
    if (file.empty()) return true;
    if (file.size() > kLookFileBytes || !scene) return false;
    const fs::path given = fs::u8path(file);
    if (!HasLookExtension(given.filename()) || !IsPlainRelative(file)) return false;
    std::error_code error;
    const fs::path base = fs::weakly_canonical(fs::u8path(scene->level_folder), error);
    if (error) return false;
    const fs::path candidate = fs::weakly_canonical(base / given, error);
    if (error || !LeadsElementwise(base.parent_path(), candidate)) return false;
    if (!InsideLookFolders(candidate)) return false;
    return fs::exists(fs::symlink_status(candidate, error)) && !error;
}

// The folder above the level's may be outside the game (a level in the game's own folder):
// when the application named the game's folders, the look must also lie inside one of them.
bool Network::Impl::InsideLookFolders(const fs::path& candidate) const {
    if (look_folders.empty()) return true;
    for (const std::string& folder : look_folders) {
        std::error_code error;
        const fs::path root = fs::weakly_canonical(fs::u8path(folder), error);
        if (!error && !root.empty() && root != candidate && LeadsElementwise(root, candidate)) return true;
    }
    return false;
}

} // namespace kx
