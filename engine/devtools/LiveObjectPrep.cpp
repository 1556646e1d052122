// The preparation of an "objects" edit: its .glb blob written to a new temporary file in a folder
// chosen on the main thread, prepared on a task like any level file, and removed again.
#include <filesystem>
#include <system_error>

#include "base/Log.h"
#include "devtools/LiveEdits.h"
#include "devtools/LiveJson.h"
#include "platform/Platform.h"
#include "scene/Gltf.h"
#include "scene/GltfParse.h"
#include "scene/Loader.h"
#include "scene/Scene.h"

namespace kx {

namespace {

namespace fs = std::filesystem;

// A folder the peer names must be there and be a folder itself: a symbolic link could send the
// file anywhere the engine may write.
bool IsRealFolder(const fs::path& path) {
    std::error_code error;
    return !path.empty() && fs::is_directory(fs::symlink_status(path, error));
}

bool IsFolder(const fs::path& path) {
    std::error_code error;
    return !path.empty() && fs::is_directory(path, error);
}

// Writes every byte into a file made new at `path`; false (with nothing left behind) on failure.
bool WriteNewFile(const std::string& path, const BlobBytes& bytes) {
    const platform::FileHandle file = platform::CreateNewFile(fs::path(path));
    if (file == platform::kInvalidFile) {
        Log(LogLevel::Warn, "Live link: can't make %s for an objects edit: %s", path.c_str(),
            platform::ErrorText(platform::LastError()).c_str());
        return false;
    }
    const bool written = platform::WriteAll(file, bytes.data(), bytes.size());
    const bool closed = platform::CloseFile(file);
    if (written && closed) return true;
    Log(LogLevel::Warn, "Live link: can't write %s for an objects edit", path.c_str());
    platform::RemoveFile(fs::path(path), nullptr);
    return false;
}

} // namespace

std::string LiveEdits::ObjectsFolder(const nlohmann::json& message, const Scene& scene, const std::string& userFolder) {
    std::string dir;
    try {
        dir = livejson::String(message, "dir");
    } catch (const livejson::WrongKeyType&) {
        // A dir that isn't a text names no folder: the fall-backs below choose one.
    }
    const fs::path asked = fs::path(dir);
    const fs::path level = fs::path(scene.level_folder);
    const fs::path user = fs::path(userFolder);
    if (!dir.empty()) {
        // Whoever can reach the port sends `dir`: only the level's folder and the user folder,
        // and the folders inside them, are the engine's to write in.
        if (!IsRealFolder(asked))
            Log(LogLevel::Warn, "Live link: the objects edit's folder %s isn't a folder of its own - another is used",
                dir.c_str());
        else if (!IsPathInside(asked, level) && !IsPathInside(asked, user))
            Log(LogLevel::Warn,
                "Live link: the objects edit's folder %s is outside the level's folder and the user folder - another is used",
                dir.c_str());
        else
            return asked.string();
    }
    if (IsFolder(level)) return level.string();
    if (IsFolder(user)) return user.string();
    return {};
}

std::string LiveEdits::NextTempGlbName() {
    const uintptr_t tag = reinterpret_cast<uintptr_t>(this) & 0xFFFFu;
    return ".quillmoor_live_" + std::to_string(tag) + "_" + std::to_string(next_temp_id++) + ".glb";
}

void LiveEdits::StartObjectsPreparation(PendingEdit& edit, LiveEditContext& context) {
    const fs::path folder = fs::path(ObjectsFolder(edit.message, context.scene, context.user_folder));
    if (folder.empty())
        Log(LogLevel::Warn, "Live link: no level folder and no user folder to write an objects edit's .glb in");
    const std::string path = folder.empty() ? std::string() : (folder / fs::path(NextTempGlbName())).string();
    edit.preparation_clock = std::make_shared<PreparationClock>();
    // The task holds the blob alone and lets it go once it is written: its pages go back on the
    // task's thread, not in the frame that answers the edit.
    edit.gltf_future = objects_preparation_.Start([blob = std::move(edit.blob), path, clock = edit.preparation_clock]() mutable {
        return PrepareObjects(std::move(blob), path, clock);
    });
}

std::shared_ptr<PreparedGltf> LiveEdits::PrepareObjects(std::shared_ptr<BlobBytes> blob, std::string path,
                                                        std::shared_ptr<PreparationClock> clock) {
    using Clock = std::chrono::steady_clock;
    if (clock) clock->started = Clock::now();
    if (!blob || blob->empty() || path.empty()) return nullptr;
    if (!ObjectsBlobFits(blob->size())) {
        Log(LogLevel::Warn, "Live link: an objects edit's .glb of %llu bytes is over the 1 GiB it may have - refused",
            static_cast<unsigned long long>(blob->size()));
        return nullptr;
    }
    if (!WriteNewFile(path, *blob)) return nullptr;
    if (clock) clock->written = Clock::now();
    blob.reset();  // written: its pages go back now, on this thread
    // The loader reads it as it reads any level file, with the same limits on hostile files.
    std::shared_ptr<PreparedGltf> prepared = PrepareGltf(path);
    platform::RemoveFile(fs::path(path), nullptr);
    if (clock) clock->prepared = Clock::now();
    return prepared;
}

} // namespace kx
