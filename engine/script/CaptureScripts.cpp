// The scripts' pictures: capture, screenshot, capture_pending, debug_overlay, image_stats and
// image_diff, the list of outstanding requests and the job that serves it once a frame.
#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <stb_image.h>

#include "base/Log.h"
#include "scene/Utf8Path.h"
#include "script/BindingHelpers.h"
#include "script/CaptureFiles.h"
#include "script/CaptureScripts.h"
#include "script/GameContext.h"
#include "script/Grading.h"
#include "script/LuaBinding.h"
#include "script/ScriptHost.h"
#include "script/SubsystemBindings.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

constexpr int32_t kPictureFrames = 600;     // frames a request waits for its picture
// Limits for a side that a script asks for; ClampSide and QueueTargetCapture apply them.
constexpr int32_t kMinSide = 16, kMaxSide = 4096;
constexpr int kMaxStatsSide = 8192;

// One outstanding request.
struct Pending {
    // Absolute and normalised for capture(), but as the script gave it for screenshot().
    std::string path;
    std::string thumb;
    // 0 or less: not asked. A render target's own drawing gets its final size stored here.
    int32_t width = 0, height = 0;
    int32_t thumb_width = 256;
    bool hud = false;              // the presented frame with the HUD (main-frame pictures)
    bool overlay = false;          // with hud: the developer overlays stay in the picture
    uint64_t frame_serial = 0;     // the frame-picture count when the read-back was asked
    int32_t frames = 0;            // frames waited for the picture
    // For a request in the list, false only while it waits for the single screenshot slot.
    bool requested = false;
    lua::ProtectedFunction on_done;
    int64_t id = 0;                // 0: the main frame; else a camera's or a render target's request
    bool ir = false;
    float grain = 0.0f;
    // Valid from the start of the worker until its result is fetched. A future from std::async
    // waits for its task when destroyed, so dropping a request in mid-write blocks until the file
    // is done.
    std::future<CaptureWritten> writer;
    bool unwritable = false;       // the presented picture's file can't be replaced
};

// The shared list and id counter of one level's scripts.
class CaptureQueue {
public:
    explicit CaptureQueue(GameContext& context) : context_(context) {}

    GameContext& context() { return context_; }
    std::vector<Pending>& list() { return list_; }
    // Counts up before returning, so the first id is 1 and 0 stays free to mark main-frame
    // requests.
    int64_t NextId() { return ++counter_; }
    void Issue(Pending& p);
    void Pump(lua_State* L);
    void Deliver(lua_State* L, Pending& p, bool ok, int32_t width, int32_t height);
    void Fail(lua_State* L, Pending& p, const std::string& error);

private:
    // The Pump functions and CountFrame return true to keep the request for another frame and
    // false once it is finished, by which time its on_done has been called.
    bool PumpShot(lua_State* L, Pending& p);
    bool PumpFrame(lua_State* L, Pending& p);
    bool PumpReadBack(lua_State* L, Pending& p);
    bool PumpPresented(lua_State* L, Pending& p);
    bool CountFrame(lua_State* L, Pending& p);
    void WriteNow(lua_State* L, Pending& p, std::vector<uint8_t> pixels, int32_t width, int32_t height);

    GameContext& context_;
    std::vector<Pending> list_;
    int64_t counter_ = 0;
};

// The Lua userdata that the bound functions reach the queue through. The frame hook holds a second
// share, so the queue lives until both are gone.
struct CaptureState {
    std::shared_ptr<CaptureQueue> queue;
};

int CollectState(lua_State* L) {
    // Lua frees the userdata as raw memory, so the object placed in it has to be destroyed by hand
    // or its share of the queue would leak.
    static_cast<CaptureState*>(lua_touserdata(L, 1))->~CaptureState();
    return 0;
}

CaptureQueue& QueueOf(lua_State* L) {
    // Works only inside closures made by SetGlobalWithState, which stores the userdata as upvalue
    // 1.
    return *static_cast<CaptureState*>(lua_touserdata(L, lua_upvalueindex(1)))->queue;
}

void CreateFoldersAbove(const std::string& path) {
    std::error_code ignored;
    fs::create_directories(PathFromUtf8(path).parent_path(), ignored);
}

// ---- callbacks

void ReportCallbackError(lua_State* L, const Pending& p, int status) {
    // A failed call leaves its error on the stack; popping it keeps the stack level when one frame
    // runs many callbacks. The error ends here and does not stop the queue.
    if (status != LUA_OK) {
        Log(LogLevel::Error, "capture{on_done} for %s: %s", p.path.c_str(), lua::ErrorText(L, -1).c_str());
        lua_pop(L, 1);
    }
}

// Success calls on_done(path, thumb or nil, width, height), failure calls on_done(nil, error), so
// a script can tell them apart by the first argument.
void CallDoneWritten(lua_State* L, const Pending& p, int32_t width, int32_t height) {
    if (p.on_done.Empty()) return;
    lua_pushlstring(L, p.path.data(), p.path.size());
    if (p.thumb.empty())
        lua_pushnil(L);
    else
        lua_pushlstring(L, p.thumb.data(), p.thumb.size());
    lua_pushinteger(L, width);
    lua_pushinteger(L, height);
    ReportCallbackError(L, p, lua::CallProtected(L, p.on_done, 4, 0));
}

void CallDoneFailed(lua_State* L, const Pending& p, const std::string& error) {
    if (p.on_done.Empty()) return;
    lua_pushnil(L);
    lua_pushlstring(L, error.data(), error.size());
    ReportCallbackError(L, p, lua::CallProtected(L, p.on_done, 2, 0));
}

// ---- the queue's frame

void CaptureQueue::Deliver(lua_State* L, Pending& p, bool ok, int32_t width, int32_t height) {
    if (!ok) {
        Log(LogLevel::Error, "capture: could not write %s", p.path.c_str());
        CallDoneFailed(L, p, "could not write " + p.path);
        return;
    }
    Log(LogLevel::Info, "capture: wrote %s (%dx%d)", p.path.c_str(), static_cast<int>(width), static_cast<int>(height));
    CallDoneWritten(L, p, width, height);
}

void CaptureQueue::Fail(lua_State* L, Pending& p, const std::string& error) {
    Log(LogLevel::Warn, "capture: %s: %s", p.path.c_str(), error.c_str());
    CallDoneFailed(L, p, error);
}

void CaptureQueue::Issue(Pending& p) {
    // Returning with `requested` still false leaves the request queued, and PumpFrame tries again
    // on later frames.
    if (p.hud && !context_.screenshot_slot.empty()) return;   // another presented picture is in flight
    p.requested = true;
    // Noted so that PumpReadBack can tell a newer picture from the one already in the buffer.
    // Several read-back requests can be served by the same new picture, since none of them
    // consumes it.
    p.frame_serial = context_.frame_picture_count;
    CreateFoldersAbove(p.path);
    if (!p.hud) {
        context_.frame_picture_request = true;
        return;
    }
    // The old file goes first, so the file that appears is this frame's; one that can't be
    // removed (or a folder) fails the request instead of being reported as written.
    std::error_code error;
    const fs::path file = PathFromUtf8(p.path);
    if (fs::exists(file, error) && (fs::is_directory(file, error) || !fs::remove(file, error) || error)) {
        // `requested` is already true, so the request is not issued again; PumpFrame reports the
        // failure. The slot stays free for others.
        p.unwritable = true;
        return;
    }
    // Naming the file here claims the slot. PumpPresented takes the picture as pending for as long
    // as the slot still holds this path.
    context_.screenshot_slot = p.path;
    context_.hide_overlays = !p.overlay;
}

// One more frame without a picture: false (dropped, after its failure) past the limit.
bool CaptureQueue::CountFrame(lua_State* L, Pending& p) {
    // Counts before comparing: calls 1 to 600 keep the request and call 601 fails it.
    if (++p.frames <= kPictureFrames) return true;
    Log(LogLevel::Error, "capture: no picture for %s", p.path.c_str());
    CallDoneFailed(L, p, "no picture (no renderer?)");
    return false;
}

bool CaptureQueue::PumpShot(lua_State* L, Pending& p) {
    // Second stage: the worker is writing. A wait of zero seconds only polls, so a slow encode
    // never holds up the frame, and on_done runs here on the pumping thread, not on the worker.
    if (p.writer.valid()) {
        if (p.writer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return true;
        const CaptureWritten written = p.writer.get();
        Deliver(L, p, written.ok, written.width, written.height);
        return false;
    }
    auto& results = context_.captured_pictures;
    const auto found = std::find_if(results.begin(), results.end(),
                                    [&](const CapturePicture& r) { return static_cast<int64_t>(r.id) == p.id; });
    if (found == results.end()) return CountFrame(L, p);
    // Moved out before the erase, which destroys the element that `found` points at.
    CapturePicture picture = std::move(*found);
    results.erase(found);
    if (!picture.error.empty()) {
        Fail(L, p, picture.error);
        return false;
    }
    // Filled by position, so the order must follow CaptureJob's fields. The request id doubles as
    // the grain seed.
    CaptureJob job{p.path, p.thumb, p.width, p.height, p.thumb_width, p.ir, p.grain,
                   static_cast<uint64_t>(p.id), std::move(picture.pixels), picture.width, picture.height};
    // First stage done: the job owns its pixels, so the worker shares no buffer with the queue or
    // the context.
    p.writer = std::async(std::launch::async, WriteCapture, std::move(job));
    return true;
}

// Main-frame pictures are encoded right here, without the monochrome look or grain. Empty pixels,
// as after a failed decode, make WriteCapture return a failed result, which Deliver reports.
void CaptureQueue::WriteNow(lua_State* L, Pending& p, std::vector<uint8_t> pixels, int32_t width, int32_t height) {
    CaptureJob job{p.path, p.thumb, p.width, p.height, p.thumb_width, false, 0.0f, 0, std::move(pixels), width, height};
    const CaptureWritten written = WriteCapture(std::move(job));
    Deliver(L, p, written.ok, written.width, written.height);
}

bool CaptureQueue::PumpReadBack(lua_State* L, Pending& p) {
    const int32_t w = context_.frame_picture_width, h = context_.frame_picture_height;
    const size_t bytes = static_cast<size_t>(std::max(w, 0)) * std::max(h, 0) * 3;
    // Waits until the picture count has moved on since Issue and the buffer holds a whole picture;
    // the std::max above keeps negative sizes from turning into huge byte counts.
    if (context_.frame_picture_count == p.frame_serial || bytes == 0 || context_.frame_picture.size() < bytes)
        return CountFrame(L, p);
    std::vector<uint8_t> top_first(bytes);
    const size_t row = static_cast<size_t>(w) * 3;
    // The buffer has its bottom row first while CaptureJob wants the top first: with h = 3, output
    // row 0 comes from row 2 and row 2 from row 0.
    for (int32_t y = 0; y < h; ++y)
        std::copy_n(context_.frame_picture.begin() + static_cast<std::ptrdiff_t>((h - 1 - y) * row), row,
                    top_first.begin() + static_cast<std::ptrdiff_t>(y * row));
    WriteNow(L, p, std::move(top_first), w, h);
    return false;
}

bool CaptureQueue::PumpPresented(lua_State* L, Pending& p) {
    std::error_code error;
    const fs::path file = PathFromUtf8(p.path);
    // Both tests are needed: the file must exist, and the slot must no longer name it. Issue
    // removed any older file, so one found here belongs to this request.
    if (!fs::is_regular_file(file, error)) return CountFrame(L, p);
    if (context_.screenshot_slot == p.path) return CountFrame(L, p);   // not presented yet
    int width = 0, height = 0, channels = 0;
    // A size or thumbnail was asked, so the presented file is decoded, shaped and written again
    // over itself. The final 3 forces RGB whatever the file holds. Without such a wish the file
    // stays as it is and only its header is read for the size.
    if (p.width > 0 || p.height > 0 || !p.thumb.empty()) {
        unsigned char* data = stbi_load(file.c_str(), &width, &height, &channels, 3);
        std::vector<uint8_t> pixels;
        if (data) pixels.assign(data, data + static_cast<size_t>(width) * height * 3);
        stbi_image_free(data);
        WriteNow(L, p, std::move(pixels), width, height);
        return false;
    }
    if (!stbi_info(file.c_str(), &width, &height, &channels)) width = height = 0;
    Log(LogLevel::Info, "capture: wrote %s (%dx%d)", p.path.c_str(), width, height);
    CallDoneWritten(L, p, width, height);
    return false;
}

bool CaptureQueue::PumpFrame(lua_State* L, Pending& p) {
    // Reached when the slot was busy at the time of the script's call. That waiting time does not
    // count towards the frame limit.
    if (!p.requested) {
        Issue(p);
        if (!p.requested) return true;   // the slot is busy: waits without counting
        if (!p.unwritable && !CountFrame(L, p)) return false;
    }
    // Reported from the pump because Issue has no Lua state to call on_done with.
    if (p.unwritable) {
        Deliver(L, p, false, 0, 0);
        return false;
    }
    return p.hud ? PumpPresented(L, p) : PumpReadBack(L, p);
}

void CaptureQueue::Pump(lua_State* L) {
    // The list is emptied before any callback runs, because on_done may call capture() and grow
    // list_, which would invalidate references into it. Kept requests go back in front of new
    // ones: if B of A, B, C finishes and its callback queues D, the list becomes A, C, D.
    std::vector<Pending> pass = std::move(list_);
    list_.clear();
    std::vector<Pending> keep;
    for (Pending& p : pass) {
        const bool kept = p.id != 0 ? PumpShot(L, p) : PumpFrame(L, p);
        if (kept) keep.push_back(std::move(p));
    }
    std::move(list_.begin(), list_.end(), std::back_inserter(keep));
    list_ = std::move(keep);
}

// ---- capture's options

int32_t ClampSide(int32_t side) {
    // Zero and negative sides pass through, since they mean "not asked": 10 becomes 16, 5000
    // becomes 4096, 0 stays 0.
    return side > 0 ? std::clamp(side, kMinSide, kMaxSide) : side;
}

bool InsideWritableFolder(const GameContext& context, const std::string& path) {
    // The user folder is open to every script; the game folder only counts when script_files is
    // set.
    if (PathIsUnder(path, Utf8FromPath(UserFolderOf(context)))) return true;
    return context.script_files && !context.game_folder.empty() && PathIsUnder(path, context.game_folder);
}

// An integer option; a float (even a whole one) counts as absent.
void ReadExactInteger(lua_State* L, int options, const char* key, int32_t& out) {
    if (PushOption(L, options, key) == LUA_TNUMBER && lua_isinteger(L, -1))
        out = static_cast<int32_t>(std::clamp<lua_Integer>(lua_tointeger(L, -1), INT32_MIN, INT32_MAX));
    lua_pop(L, 1);
}

// The options every capture reads: path, thumb, sizes, hide_hud and on_done.
Pending ReadCommonOptions(lua_State* L, int options, const GameContext& context) {
    Pending p;
    std::string text = "capture.png";
    ReadStringOption(L, options, "path", text);
    p.path = ResolveCapturePath(context, text);
    if (ReadStringOption(L, options, "thumb", text)) p.thumb = ResolveCapturePath(context, text);
    ReadExactInteger(L, options, "width", p.width);
    ReadExactInteger(L, options, "height", p.height);
    ReadExactInteger(L, options, "thumb_width", p.thumb_width);
    p.width = ClampSide(p.width);
    p.height = ClampSide(p.height);
    // The HUD is hidden unless the script says otherwise, so a plain capture{} takes the read-back
    // path and not the presented one.
    bool hide_hud = true;
    ReadBoolOption(L, options, "hide_hud", hide_hud);
    p.hud = !hide_hud;
    PushOption(L, options, "on_done");
    if (lua_isfunction(L, -1)) p.on_done = lua::MakeProtected(L, -1);
    lua_pop(L, 1);
    return p;
}

// Only for requests with an id of their own, so main-frame captures ignore `ir` and `grain`.
// Setting `requested` marks that they never go through Issue.
void ReadLookOptions(lua_State* L, int options, Pending& p) {
    ReadBoolOption(L, options, "ir", p.ir);
    ReadNumberOption(L, options, "grain", p.grain);
    p.hud = false;
    p.requested = true;
}

bool OptionGiven(lua_State* L, int options, const char* key) {
    // Any value but nil counts as given, so an explicit false does too.
    const bool given = PushOption(L, options, key) != LUA_TNIL;
    lua_pop(L, 1);
    return given;
}

int32_t RoundedSide(float value) {
    return static_cast<int32_t>(std::lround(value));
}

// A render target's capture: its readback, or a drawing of its own at a size or look of its own.
void QueueTargetCapture(lua_State* L, int options, RenderTargetView& target, Pending& p, const GameContext& context) {
    int32_t w = p.width, h = p.height;
    const float tw = static_cast<float>(target.width), th = static_cast<float>(target.height);
    // A missing side follows from the target's ratio: a 512x256 target asked for width 1024 gives
    // height 512.
    if (w <= 0 && h <= 0) {
        w = target.width;
        h = target.height;
    } else if (h <= 0) {
        h = RoundedSide(th * static_cast<float>(w) / tw);
    } else if (w <= 0) {
        w = RoundedSide(tw * static_cast<float>(h) / th);
    }
    // A derived side can round to 0: a 512x1 target asked for width 100 gives 0.195. The target's
    // own size is taken instead.
    if (w <= 0 || h <= 0) {
        w = target.width;
        h = target.height;
    }
    // Clamped again because the derived side has not been through ClampSide: a 100x1000 target
    // asked for width 4096 would need 40960 rows. A target with a side under 16 also ends up with
    // a changed size here, and so gets its own drawing.
    w = std::clamp(w, kMinSide, kMaxSide);
    h = std::clamp(h, kMinSide, kMaxSide);
    const bool grading = OptionGiven(L, options, "grading"), exposure = OptionGiven(L, options, "exposure");
    // The target's existing picture serves only when neither the size nor the look differs.
    // Otherwise a separate shot is drawn, starting from the target's look with the given options
    // applied on top.
    if (grading || exposure || w != target.width || h != target.height) {
        RenderTargetView::SizedShot shot{p.id, target.look, w, h};
        if (grading) {
            PushOption(L, options, "grading");
            ApplyGradingValue(L, -1, context, shot.look);
            lua_pop(L, 1);
        }
        if (exposure) {
            PushOption(L, options, "exposure");
            ApplyExposureValue(L, -1, context, shot.look);
            lua_pop(L, 1);
        }
        target.sized_shots.push_back(std::move(shot));
        // Asking for the very size that is drawn means a picture delivered at that size is neither
        // cropped nor scaled when written.
        p.width = w;
        p.height = h;
    } else {
        target.capture_ids.push_back(p.id);
    }
}

// Script axes (Z up) to engine axes (Y up).
glm::vec3 EngineAxes(const glm::vec3& v) {
    // Script up (0, 0, 1) becomes (0, 1, 0), and (1, 2, 3) becomes (1, 3, -2).
    return {v.x, v.z, -v.y};
}

ViewShot ReadCameraShot(lua_State* L, int options, int camera, const Pending& p, const GameContext& context) {
    ViewShot shot;
    shot.id = static_cast<uint64_t>(p.id);
    glm::vec3 v{0.0f};
    if (ReadVec3Option(L, camera, "pos", v)) shot.eye = EngineAxes(v);
    glm::vec3 direction{0.0f};
    // `look` is a point and wins over `dir`, which is a direction. The eye is subtracted from it,
    // so `pos` has to be read first.
    if (ReadVec3Option(L, camera, "look", v))
        direction = EngineAxes(v) - shot.eye;
    else if (ReadVec3Option(L, camera, "dir", v))
        direction = EngineAxes(v);
    // A direction of almost no length can't be normalised; ViewShot's default then stays, as it
    // does when neither option is given.
    if (glm::length(direction) > 1e-5f) shot.direction = glm::normalize(direction);
    float fov = 60.0f;
    ReadNumberOption(L, camera, "fov", fov);
    shot.fov = std::clamp(fov, 1.0f, 170.0f);
    // std::clamp lets NaN through because its comparisons are false, so NaN is caught by being
    // unequal to itself.
    if (!(shot.fov == shot.fov)) shot.fov = 60.0f;
    // true means a range of 25, false 0, and a number is the range itself with negatives raised to
    // 0. Other types leave the default.
    const int flash = PushOption(L, options, "flash");
    if (flash == LUA_TBOOLEAN)
        shot.flash_range = lua_toboolean(L, -1) ? 25.0f : 0.0f;
    else if (flash == LUA_TNUMBER)
        shot.flash_range = std::max(static_cast<float>(lua_tonumber(L, -1)), 0.0f);
    lua_pop(L, 1);
    ReadNumberOption(L, options, "flash_intensity", shot.flash_intensity);
    ReadVec3Option(L, options, "flash_color", shot.flash_color);
    // Needs both sides; with one or none asked the shot keeps its default aspect.
    if (p.width >= 1 && p.height >= 1) shot.aspect = static_cast<float>(p.width) / static_cast<float>(p.height);
    ReadGradingTable(L, options, context, shot.look);
    return shot;
}

// Userdata passes as well, so an object can stand in for an options table.
bool IsIndexable(lua_State* L, int index) {
    const int type = lua_type(L, index);
    return type == LUA_TTABLE || type == LUA_TUSERDATA;
}

// Refusals call on_done before capture() itself returns, unlike queued requests, and give the
// script an empty string in place of the path.
int RefuseTarget(lua_State* L, const Pending& p) {
    Log(LogLevel::Warn, "capture{target=}: not a render target (or it was removed)");
    CallDoneFailed(L, p, "not a render target");
    lua_pushliteral(L, "");
    return 1;
}

int RefuseOutside(lua_State* L, const Pending& p, const std::string& path) {
    Log(LogLevel::Warn, "capture: %s: outside the user folder", path.c_str());
    CallDoneFailed(L, p, "outside the user folder");
    lua_pushliteral(L, "");
    return 1;
}

int PushQueued(lua_State* L, CaptureQueue& queue, Pending p) {
    // Pushed before the move, which may leave p.path empty.
    lua_pushlstring(L, p.path.data(), p.path.size());
    queue.list().push_back(std::move(p));
    return 1;
}

int Capture(lua_State* L) {
    if (!IsIndexable(L, 1)) lua::RaiseArgument(L, 1, "table", "capture takes an options table");
    CaptureQueue& queue = QueueOf(L);
    GameContext& context = queue.context();
    Pending p = ReadCommonOptions(L, 1, context);
    // Both names are tested before an id is drawn or anything is queued, so a refused capture
    // leaves no half-made request behind.
    if (!InsideWritableFolder(context, p.path)) return RefuseOutside(L, p, p.path);
    if (!p.thumb.empty() && !InsideWritableFolder(context, p.thumb)) return RefuseOutside(L, p, p.thumb);
    if (OptionGiven(L, 1, "target")) {
        PushOption(L, 1, "target");
        const std::shared_ptr<RenderTargetView> target = RenderTargetFromLua(L, -1);
        lua_pop(L, 1);
        if (!target) return RefuseTarget(L, p);
        // The id must be drawn first, because QueueTargetCapture files it with the target and
        // PumpShot later finds the picture by it.
        p.id = queue.NextId();
        QueueTargetCapture(L, 1, *target, p, context);
        ReadLookOptions(L, 1, p);
        CreateFoldersAbove(p.path);
        return PushQueued(L, queue, std::move(p));
    }
    PushOption(L, 1, "camera");
    // Only looked at when no `target` was given. The camera table stays on top of the stack while
    // ReadCameraShot reads it through its absolute index.
    if (IsIndexable(L, -1)) {
        p.id = queue.NextId();
        ViewShot shot = ReadCameraShot(L, 1, lua_gettop(L), p, context);
        lua_pop(L, 1);
        ReadLookOptions(L, 1, p);
        CreateFoldersAbove(p.path);
        context.view_shots.push_back(std::move(shot));
        return PushQueued(L, queue, std::move(p));
    }
    lua_pop(L, 1);
    // Neither a target nor a camera: the main frame. The request is queued even if the slot was
    // busy, and the pump then issues it later.
    queue.Issue(p);
    return PushQueued(L, queue, std::move(p));
}

int Screenshot(lua_State* L) {
    if (lua_type(L, 1) != LUA_TSTRING) lua::RaiseArgument(L, 1, "string", "screenshot takes a file name");
    CaptureQueue& queue = QueueOf(L);
    size_t size = 0;
    const char* text = lua_tolstring(L, 1, &size);
    const std::string path(text, size);
    // A refused path only returns false; on_done has not been read yet and is not called.
    if (const std::optional<std::string> reason = CheckScreenshotPath(queue.context(), path)) {
        Log(LogLevel::Warn, "screenshot(\"%s\"): %s", path.c_str(), reason->c_str());
        lua_pushboolean(L, 0);
        return 1;
    }
    Pending p;
    p.path = path;
    p.hud = true;
    bool overlay = true;
    if (lua_istable(L, 2)) {
        ReadBoolOption(L, 2, "hud", p.hud);
        ReadBoolOption(L, 2, "overlay", overlay);
        lua_getfield(L, 2, "on_done");
        if (lua_isfunction(L, -1)) p.on_done = lua::MakeProtected(L, -1);
        lua_pop(L, 1);
    }
    // Developer overlays stay in by default here, while a capture() with the HUD leaves `overlay`
    // false and hides them. Without the HUD the flag has no use.
    p.overlay = p.hud && overlay;
    queue.Issue(p);
    queue.list().push_back(std::move(p));
    lua_pushboolean(L, 1);
    return 1;
}

int CapturePending(lua_State* L) {
    // Counts requests whose files are still being written as well as those waiting for a picture.
    lua_pushinteger(L, static_cast<lua_Integer>(QueueOf(L).list().size()));
    return 1;
}

int DebugOverlay(lua_State* L) {
    GameContext& context = QueueOf(L).context();
    if (lua_type(L, 1) == LUA_TBOOLEAN) {
        const bool on = lua_toboolean(L, 1) != 0;
        context.overlay_request = on ? 1 : 0;
        lua_pushboolean(L, on);
        return 1;
    }
    // -1 means no request has been made, 0 hide and 1 show. A request wins over overlay_shown, so
    // debug_overlay() right after debug_overlay(true) answers true.
    const bool shown = context.overlay_request == -1 ? context.overlay_shown : context.overlay_request == 1;
    lua_pushboolean(L, shown);
    return 1;
}

// ---- picture statistics

struct RgbPicture {
    std::vector<uint8_t> pixels;
    int width = 0, height = 0;
};

// The picture at a capture name (a relative one in the user folder); empty when it can't be
// read, lies outside the folders scripts may read, or is larger than 8192 on a side.
RgbPicture LoadRgb(const GameContext& context, const std::string& name) {
    RgbPicture picture;
    const std::string path = ResolveCapturePath(context, name);
    if (!InsideWritableFolder(context, path)) return picture;
    const fs::path file = PathFromUtf8(path);
    int channels = 0;
    // The size is read from the header first, so an oversized picture is turned down before its
    // pixels are decoded. Returning {} also drops the width and height already filled in.
    if (!stbi_info(file.c_str(), &picture.width, &picture.height, &channels) || picture.width > kMaxStatsSide ||
        picture.height > kMaxStatsSide)
        return {};
    unsigned char* data = stbi_load(file.c_str(), &picture.width, &picture.height, &channels, 3);
    if (!data) return {};
    picture.pixels.assign(data, data + static_cast<size_t>(picture.width) * picture.height * 3);
    stbi_image_free(data);
    return picture;
}

std::string ArgumentText(lua_State* L, int index, const char* function) {
    if (lua_type(L, index) != LUA_TSTRING) lua::RaiseArgument(L, index, "string", function);
    size_t size = 0;
    const char* text = lua_tolstring(L, index, &size);
    return std::string(text, size);
}

// The rectangle's first and past-the-end column (or row) along a side of `size` pixels.
std::pair<int, int> Span(float from, float extent, int size) {
    // Fractions of the side: 0.25 and 0.5 of 100 pixels give 25 to 75. At least one pixel is
    // always covered, since a start of 1.0 gives 99 to 100, and this keeps ImageStats from
    // dividing by zero.
    const int first = std::clamp(static_cast<int>(static_cast<float>(size) * from), 0, size - 1);
    const int last = std::clamp(static_cast<int>((from + extent) * static_cast<float>(size)), first + 1, size);
    return {first, last};
}

void SetNumber(lua_State* L, const char* key, double value) {
    lua_pushnumber(L, value);
    lua_setfield(L, -2, key);
}

int ImageStats(lua_State* L) {
    const std::string name = ArgumentText(L, 1, "image_stats takes a file name");
    const RgbPicture picture = LoadRgb(QueueOf(L).context(), name);
    if (picture.pixels.empty()) {
        lua_pushnil(L);
        return 1;
    }
    float x = 0.0f, y = 0.0f, w = 1.0f, h = 1.0f;
    if (IsIndexable(L, 2)) {
        ReadNumberOption(L, 2, "x", x);
        ReadNumberOption(L, 2, "y", y);
        ReadNumberOption(L, 2, "w", w);
        ReadNumberOption(L, 2, "h", h);
    }
    const auto [x0, x1] = Span(x, w, picture.width);
    const auto [y0, y1] = Span(y, h, picture.height);
    double r = 0, g = 0, b = 0, luma = 0, luma2 = 0;
    for (int row = y0; row < y1; ++row)
        for (int column = x0; column < x1; ++column) {
            const uint8_t* p = &picture.pixels[(static_cast<size_t>(row) * picture.width + column) * 3];
            r += p[0] / 255.0;
            g += p[1] / 255.0;
            b += p[2] / 255.0;
            // These weights differ from the ones the monochrome look uses, so luma measured here
            // is not the grey value that look starts from.
            const double yv = (0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]) / 255.0;
            luma += yv;
            luma2 += yv * yv;
        }
    const double n = static_cast<double>(y1 - y0) * (x1 - x0);
    lua_createtable(L, 0, 7);
    SetNumber(L, "r", r / n);
    SetNumber(L, "g", g / n);
    SetNumber(L, "b", b / n);
    SetNumber(L, "luma", luma / n);
    // Contrast is the standard deviation of luma: half black and half white gives sqrt(0.5 - 0.25)
    // = 0.5. The std::max catches a tiny negative from rounding on a flat picture.
    SetNumber(L, "contrast", std::sqrt(std::max(luma2 / n - (luma / n) * (luma / n), 0.0)));
    // The size is that of the whole picture, not of the measured rectangle.
    lua_pushinteger(L, picture.width);
    lua_setfield(L, -2, "width");
    lua_pushinteger(L, picture.height);
    lua_setfield(L, -2, "height");
    return 1;
}

int ImageDiff(lua_State* L) {
    const std::string a_name = ArgumentText(L, 1, "image_diff takes two file names");
    const std::string b_name = ArgumentText(L, 2, "image_diff takes two file names");
    const RgbPicture a = LoadRgb(QueueOf(L).context(), a_name);
    const RgbPicture b = LoadRgb(QueueOf(L).context(), b_name);
    // Unreadable files and different sizes both give nil; nothing is scaled to fit.
    if (a.pixels.empty() || b.pixels.empty() || a.width != b.width || a.height != b.height) {
        lua_pushnil(L);
        return 1;
    }
    double sum = 0.0;
    for (size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
    // The mean difference per channel byte, from 0 for equal pictures to 1 for black against
    // white. Two pixels are 6 bytes, so a single byte off by 51 gives 51 / 6 / 255 = 0.033.
    lua_pushnumber(L, sum / static_cast<double>(a.pixels.size()) / 255.0);
    return 1;
}

void SetGlobalWithState(lua_State* L, int state, const char* name, lua_CFunction function) {
    // `state` must be an absolute stack index. The closure takes the pushed copy as its upvalue
    // and lua_setglobal pops the closure, so the stack ends as it began.
    lua_pushvalue(L, state);
    lua_pushcclosure(L, function, 1);
    lua_setglobal(L, name);
}

} // namespace

// Turns waiting shots into results that carry an error. PumpShot then finds them by id like real
// pictures and calls on_done, so no callback runs from here.
void FailShotsWithoutRenderer(GameContext& context, const char* reason) {
    auto fail = [&](int64_t id) {
        CapturePicture picture;
        picture.id = static_cast<uint64_t>(id);
        picture.error = reason;
        context.captured_pictures.push_back(std::move(picture));
    };
    for (const ViewShot& shot : context.view_shots) fail(static_cast<int64_t>(shot.id));
    context.view_shots.clear();
    for (const std::shared_ptr<RenderTargetView>& target : context.render_targets) {
        for (int64_t id : target->capture_ids) fail(id);
        for (const RenderTargetView::SizedShot& shot : target->sized_shots) fail(shot.id);
        // Cleared so that a second call does not fail the same ids again.
        target->capture_ids.clear();
        target->sized_shots.clear();
    }
    context.screenshot_slot.clear();
    context.screenshot_slot_taken = false;
}

void BindCaptureScripts(lua_State* L, GameContext& context, FrameHooks& hooks) {
    // The old level's pictures and shots would reach the new level's requests (its ids start at 1 again).
    context.captured_pictures.clear();
    context.view_shots.clear();
    auto* state = static_cast<CaptureState*>(lua_newuserdatauv(L, sizeof(CaptureState), 0));
    // Constructed before the metatable is attached, so __gc can't run on raw memory.
    new (state) CaptureState{std::make_shared<CaptureQueue>(context)};
    lua_newtable(L);
    lua_pushcfunction(L, &CollectState);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    const int at = lua_gettop(L);
    SetGlobalWithState(L, at, "capture", &Capture);
    SetGlobalWithState(L, at, "screenshot", &Screenshot);
    SetGlobalWithState(L, at, "image_stats", &ImageStats);
    SetGlobalWithState(L, at, "image_diff", &ImageDiff);
    SetGlobalWithState(L, at, "capture_pending", &CapturePending);
    SetGlobalWithState(L, at, "debug_overlay", &DebugOverlay);
    // Also offers debug_overlay as ui.overlay when a `ui` global exists by now, so `ui` has to be
    // bound earlier. The pop below removes whatever lua_getglobal pushed, nil included.
    if (lua_getglobal(L, "ui") == LUA_TTABLE || lua_type(L, -1) == LUA_TUSERDATA) {
        lua_getglobal(L, "debug_overlay");
        lua_setfield(L, -2, "overlay");
    }
    lua_pop(L, 1);
    // Takes the userdata off the stack and keeps it alive in the registry, even if a script
    // overwrites all the globals.
    lua_setfield(L, LUA_REGISTRYINDEX, "kx.captures");
    // The hook shares the queue but holds L as a bare pointer, so it must not run once the Lua
    // state is closed.
    hooks.push_back([L, queue = state->queue] { queue->Pump(L); });
}

} // namespace kx
