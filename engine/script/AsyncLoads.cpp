// The reader pool of background model loads and their completion on the main thread, with the
// end of a script's recording.
#include "script/AsyncLoads.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "platform/Platform.h"
#include "scene/Gltf.h"
#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/ScriptHost.h"

namespace kx {

namespace {

constexpr unsigned kReaderThreads = 2;

// A few threads that read models one request after another. Made on first use and never
// destroyed: a read still running when the process ends is let go with it, so neither a level
// stop nor the shutdown waits for a slow disk.
class ModelReaders {
public:
    static ModelReaders& Instance() {
        static ModelReaders* readers = new ModelReaders();
        return *readers;
    }

    void Add(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
    }

private:
    ModelReaders() {
        for (unsigned i = 0; i < kReaderThreads; ++i) std::thread([this] { Work(); }).detach();
    }

    void Work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> hold(lock_);
                wake_.wait(hold, [&] { return !tasks_.empty(); });
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
};

bool IsReady(const PreparedFuture& future) {
    return future.valid() && future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

} // namespace

PreparedFuture ReadModelInBackground(const std::string& path, std::shared_ptr<std::atomic<bool>> abandoned) {
    auto promise = std::make_shared<std::promise<std::shared_ptr<PreparedGltf>>>();
    PreparedFuture future = promise->get_future().share();
    ModelReaders::Instance().Add([path, abandoned = std::move(abandoned), promise] {
        std::shared_ptr<PreparedGltf> model;
        // The glTF reader opens regular files only, so a pipe or a device named here ends the
        // read at once instead of blocking a reader.
        if (!abandoned || !abandoned->load()) model = PrepareGltf(path);
        promise->set_value(std::move(model));
    });
    return future;
}

PreparedFuture ReadyModel(std::shared_ptr<PreparedGltf> model) {
    std::promise<std::shared_ptr<PreparedGltf>> promise;
    promise.set_value(std::move(model));
    return promise.get_future().share();
}

// ---- completion, on the main thread

void ScriptSystem::Impl::FinishAsyncLoads() {
    if (context->recordings_finished != record_count_seen) FinishRecording();
    std::vector<std::shared_ptr<AsyncSpawn>> ready;
    std::erase_if(pending_loads, [&](const std::shared_ptr<AsyncSpawn>& request) {
        if (!IsReady(request->result)) return false;
        ready.push_back(request);
        return true;
    });
    async_engine_growth.clear();
    for (const std::shared_ptr<AsyncSpawn>& request : ready) {
        std::shared_ptr<PreparedGltf> model = request->result.get();
        if (request->preload)
            FinishPreload(*request, std::move(model));
        else
            FinishAsyncSpawn(*request, std::move(model));
        if (!L()) break;  // a callback ended the level's scripts
    }
}

void ScriptSystem::Impl::FinishRecording() {
    record_count_seen = context->recordings_finished;
    if (record_started) {
        record_started = false;
        context->camera_override = false;
        context->recording_camera = entt::null;
    }
    lua::ProtectedFunction done = std::move(record_done);
    record_done.Reset();
    if (done.Empty() || !L()) return;
    lua_State* L = this->L();
    lua_pushboolean(L, context->recording_ok);
    lua_pushlstring(L, context->recording_path.data(), context->recording_path.size());
    lua_pushlstring(L, context->recording_message.data(), context->recording_message.size());
    if (CallBudgeted(done, 3, 0) != LUA_OK) {
        ReportError("record on_done", lua::ErrorText(L, -1));
        lua_pop(L, 1);
    }
}

void ScriptSystem::Impl::FinishPreload(AsyncSpawn& request, std::shared_ptr<PreparedGltf> model) {
    if (!model) {
        Log(LogLevel::Warn, "preload_model: couldn't read %s", request.path.c_str());
        return;
    }
    RememberModel(ScriptModelPath(request.path), std::move(model));
}

void ScriptSystem::Impl::FinishAsyncSpawn(AsyncSpawn& request, std::shared_ptr<PreparedGltf> model) {
    Scene& s = *scene();
    entt::entity root = entt::null;
    std::vector<entt::entity> built;
    // What a mod's background spawns build in one frame is held to its memory budget, as one of
    // its calls would be: past it the frame's other ones aren't built, and their callbacks get nil.
    size_t* growth = request.mod.empty() ? nullptr : &async_engine_growth[request.mod];
    const bool refused = model && growth && *growth > kModMemoryBudgetBytes;
    if (refused) {
        model = nullptr;
        if (!std::exchange(async_budget_said[request.mod], true))
            ReportError("spawn_model_async", "mod " + request.mod + ": " +
                                                 MemoryBudgetText(static_cast<int64_t>(*growth >> 20)));
    }
    const size_t heap_before = growth ? platform::HeapBytesInUse() : 0;
    if (model) {
        const std::string path = ScriptModelPath(request.path);
        root = s.CreateEntity(std::filesystem::path(path).stem().string(), request.transform);
        RememberModel(path, model);
        std::vector<entt::entity> collected;
        built = CollectSpawned(collected, [&] { return SpawnPreparedGltf(s, model, root); });
        root = FinishSpawn(root, built, false, &collected, request.mod);
    }
    if (growth) {
        const size_t heap_after = platform::HeapBytesInUse();
        if (heap_after > heap_before) *growth += heap_after - heap_before;
    }
    if (root == entt::null && !refused)
        Log(LogLevel::Warn, "spawn_model_async: couldn't read %s", request.path.c_str());
    else if (root != entt::null && request.replicate)
        MarkReplicatedModel(root, built, request.path, request.scale);
    if (request.on_done.Empty() || !L()) return;
    lua_State* L = this->L();
    EntityObject(L, root);
    if (CallBudgeted(request.on_done, 1, 0) != LUA_OK) {
        ReportError("spawn_model_async", lua::ErrorText(L, -1));
        lua_pop(L, 1);
    }
}

} // namespace kx
