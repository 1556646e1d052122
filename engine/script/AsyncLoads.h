#pragma once
// Background model loads of scripts: a request per preload_model or spawn_model_async call, read
// by a small pool of reader threads and finished by the script update on the main thread, in
// the order the requests were made.
#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "scene/components/Transform.h"
#include "script/LuaBinding.h"

namespace kx {

struct PreparedGltf;

using PreparedFuture = std::shared_future<std::shared_ptr<PreparedGltf>>;

struct AsyncSpawn {
    AsyncSpawn() = default;
    AsyncSpawn(const AsyncSpawn&) = delete;
    AsyncSpawn& operator=(const AsyncSpawn&) = delete;
    // A request let go before its read began is never read.
    ~AsyncSpawn() {
        if (abandoned) abandoned->store(true);
    }

    std::string path;        // as the script gave it (messages, replication)
    std::string mod;         // the mod whose call asked for it: what it starts is that mod's
    Transform transform;     // of the root, engine axes
    bool replicate = false;
    float scale = 1.0f;
    PreparedFuture result;   // none when the file couldn't be read or parsed
    lua::ProtectedFunction on_done;
    bool preload = false;
    std::shared_ptr<std::atomic<bool>> abandoned;
};

// Starts the background read of `path` (PrepareGltf) on the reader pool; the future is ready
// with the prepared model, or none, once the read ended. A request already `abandoned` when its
// turn comes is not read.
PreparedFuture ReadModelInBackground(const std::string& path, std::shared_ptr<std::atomic<bool>> abandoned);
// A future that is ready at once with the model (a cache hit).
PreparedFuture ReadyModel(std::shared_ptr<PreparedGltf> model);

} // namespace kx
