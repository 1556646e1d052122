// The stand-in's frame loop: the session states of its timeline as events, xrBeginSession and
// xrEndSession, frames paced at the display rate, the swapchain images, the views and spaces,
// the controllers' actions through the suggested bindings, and haptics. Every call checks what
// OpenXR 1.0 asks of it.
#include <volk.h>
#define XR_USE_GRAPHICS_API_VULKAN
#define XR_USE_GRAPHICS_API_OPENGL
#define XR_USE_PLATFORM_XLIB
#include <X11/Xlib.h>
#include <GL/glx.h>
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <thread>

#include "Config.h"
#include "Frames.h"
#include "Objects.h"

namespace standin {

namespace {

// Drives a session from its first state to its last and paces its frames. Advance moves due states
// from the session's own queue and its timeline into one event queue; PollEvent hands them out one
// at a time, and only then does the session's state change, which BeginSession, EndSession and
// WaitFrame go by. A frame passes through WaitFrame, BeginFrame and EndFrame in that order,
// tracked by waitPending and frameBegun in the session's FrameLoop. Swapchain images go through
// acquire, wait and release in the same strict way. AddFrameFunctions publishes the calls by name.
constexpr double kNanoseconds = 1e9;
// xrEndFrame accepts 16 layers and refuses 17.
constexpr uint32_t kMostLayers = 16;

// Gives functions of different signatures the one pointer type the table holds. A caller has to
// cast the pointer back to its real type before calling it.
template <typename Fn>
PFN_xrVoidFunction Entry(Fn fn) {
    return reinterpret_cast<PFN_xrVoidFunction>(fn);
}

// Seconds a frame: 90 Hz gives about 0.0111. Rates below 1 count as 1, so a zero or negative
// setting gives one-second frames instead of a division by zero.
double Period() { return 1.0 / std::max(GetConfig().display_hz, 1.0); }

// The session's timeline time: the wall clock from its creation until it begins, then one
// display period a waited frame.
double Now(const FrameLoop& loop) {
    // With frozenAt at 2.0, 90 Hz and 45 waited frames this is 2.5, however long the frames really
    // took.
    if (loop.framesCount) return loop.frozenAt + double(loop.framesWaited) * Period();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - loop.created).count();
}

// The pointers don't own anything, and the session may be gone by the time the event is taken.
// PollEvent therefore looks it up among the live sessions before touching it.
struct PendingEvent {
    Instance* instance;
    Session* session;
    double t;  // the timeline's time of the event
    XrEventDataSessionStateChanged event;
};

// One queue for all instances and sessions, in the order the states were sent.
std::deque<PendingEvent>& Events() {
    static std::deque<PendingEvent> events;
    return events;
}

// Queues a state; the session is in it once the event is taken.
void Send(Session& s, XrSessionState state, double t) {
    XrEventDataSessionStateChanged e{XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED};
    // The handle is the object's own address.
    e.session = reinterpret_cast<XrSession>(&s);
    e.state = state;
    e.time = XrTime(t * kNanoseconds);
    Events().push_back({s.instance, &s, t, e});
    LogCall({{"event", "state"}, {"state", StateName(state)}, {"t", t}});
}

// The runtime's own states first, then the timeline's that are due.
void Advance(Session& s) {
    FrameLoop& loop = s.loop;
    const double t = Now(loop);
    for (XrSessionState state : loop.queued) Send(s, state, t);
    loop.queued.clear();
    const auto& states = loop.timeline.States();
    // nextState remembers how far the timeline was sent, so no entry goes out twice. With entries
    // at 0, 0.5 and 2.0 and t = 1.0, the first two are sent and the third waits. Each carries its
    // own due time, not the time of the poll.
    for (; loop.nextState < states.size() && states[loop.nextState].t <= t; ++loop.nextState)
        Send(s, states[loop.nextState].state, states[loop.nextState].t);
}

XrResult PollEvent(XrInstance handle, XrEventDataBuffer* out) {
    Instance* instance = FindInstance(handle);
    if (!instance) return XR_ERROR_HANDLE_INVALID;
    if (!out || out->type != XR_TYPE_EVENT_DATA_BUFFER) return XR_ERROR_VALIDATION_FAILURE;
    // States become events only here, so an application that stops polling sees no state change.
    for (Session* s : Live<Session>())
        if (s->instance == instance) Advance(*s);
    auto& events = Events();
    for (auto it = events.begin(); it != events.end(); ++it) {
        // Events of other instances stay queued for their own polls.
        if (it->instance != instance) continue;
        // Both structures begin with type and next, so the copy also changes the buffer's type.
        // The application has to set it back to XR_TYPE_EVENT_DATA_BUFFER before the next poll, or
        // the check above refuses it.
        std::memcpy(static_cast<void*>(out), &it->event, sizeof it->event);
        if (Live<Session>().count(it->session)) {
            // From this point xrBeginSession accepts a ready session and xrEndSession a stopping
            // one. The due time is kept because xrBeginSession starts the frame clock from it.
            it->session->loop.state = it->event.state;
            it->session->loop.deliveredAt = it->t;
        }
        events.erase(it);
        return XR_SUCCESS;
    }
    return XR_EVENT_UNAVAILABLE;
}

// Succeeds only for a stereo session that isn't running and whose ready event has been polled. The
// checks run in that order and the first to fail decides the result; nothing in the loop changes
// on a failure.
XrResult BeginSession(XrSession handle, const XrSessionBeginInfo* info) {
    Session* s = Find<Session>(handle);
    if (!s) return XR_ERROR_HANDLE_INVALID;
    if (!info || info->type != XR_TYPE_SESSION_BEGIN_INFO) return XR_ERROR_VALIDATION_FAILURE;
    FrameLoop& loop = s->loop;
    XrResult r = XR_SUCCESS;
    if (info->primaryViewConfigurationType != XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO)
        r = XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED;
    else if (loop.running) r = XR_ERROR_SESSION_RUNNING;
    else if (loop.state != XR_SESSION_STATE_READY) r = XR_ERROR_SESSION_NOT_READY;
    else if (GetConfig().Fails("xrBeginSession")) r = XR_ERROR_RUNTIME_FAILURE;
    LogCall({{"call", "xrBeginSession"}, {"result", ResultName(r)}});
    if (XR_FAILED(r)) return r;
    // Frames count from the time the ready state was due, so frame-based timelines are exact.
    loop.frozenAt = loop.deliveredAt;
    // Switches Now from the wall clock to counted frames.
    loop.framesCount = true;
    loop.running = true;
    return XR_SUCCESS;
}

XrResult EndSession(XrSession handle) {
    Session* s = Find<Session>(handle);
    if (!s) return XR_ERROR_HANDLE_INVALID;
    FrameLoop& loop = s->loop;
    XrResult r = XR_SUCCESS;
    if (!loop.running) r = XR_ERROR_SESSION_NOT_RUNNING;
    else if (loop.state != XR_SESSION_STATE_STOPPING) r = XR_ERROR_SESSION_NOT_STOPPING;
    LogCall({{"call", "xrEndSession"}, {"result", ResultName(r)}});
    if (XR_FAILED(r)) return r;
    // The wall clock goes on from the time the frames reached.
    const double t = Now(loop);
    // Moves the creation time back by t, so that Now reads t again at this moment. If the frames
    // reached 12.5, `created` becomes 12.5 seconds ago.
    loop.created = std::chrono::steady_clock::now() -
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(t));
    // Has to come after Now was read above, since this flag decides which clock Now uses.
    loop.framesCount = false;
    loop.running = false;
    // Drops a half-finished frame, so a session that begins again must start with xrWaitFrame.
    loop.frameBegun = loop.waitPending = false;
    // Both states go out at the next poll, idle before exiting.
    loop.queued.push_back(XR_SESSION_STATE_IDLE);
    if (loop.exit_requested) loop.queued.push_back(XR_SESSION_STATE_EXITING);
    return XR_SUCCESS;
}

// Only queues the stopping state. The application still has to poll it and call xrEndSession,
// which reads exit_requested to decide whether exiting follows idle.
XrResult RequestExitSession(XrSession handle) {
    Session* s = Find<Session>(handle);
    if (!s) return XR_ERROR_HANDLE_INVALID;
    if (!s->loop.running) return XR_ERROR_SESSION_NOT_RUNNING;
    LogCall({{"call", "xrRequestExitSession"}});
    s->loop.exit_requested = true;
    s->loop.queued.push_back(XR_SESSION_STATE_STOPPING);
    return XR_SUCCESS;
}

bool Shows(XrSessionState state) { return state == XR_SESSION_STATE_VISIBLE || state == XR_SESSION_STATE_FOCUSED; }

XrResult WaitFrame(XrSession handle, const XrFrameWaitInfo* info, XrFrameState* out) {
    Session* s = Find<Session>(handle);
    if (!s) return XR_ERROR_HANDLE_INVALID;
    if ((info && info->type != XR_TYPE_FRAME_WAIT_INFO) || !out || out->type != XR_TYPE_FRAME_STATE)
        return XR_ERROR_VALIDATION_FAILURE;
    FrameLoop& loop = s->loop;
    if (!loop.running) return XR_ERROR_SESSION_NOT_RUNNING;
    if (GetConfig().Fails("xrWaitFrame")) return XR_ERROR_RUNTIME_FAILURE;
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(Period()));
    // The first wait returns at once. Later ones last until one period after the previous wait
    // returned, and a late application isn't held up. As lastWait takes the real time, lost frames
    // aren't made up with a burst of short ones.
    if (loop.framesWaited > 0) std::this_thread::sleep_until(loop.lastWait + period);
    loop.lastWait = std::chrono::steady_clock::now();
    // Counted before Now is read, so the display time already includes this frame.
    ++loop.framesWaited;
    loop.waitPending = true;
    const double t = Now(loop);
    loop.displayTime = XrTime(std::llround(t * kNanoseconds));
    out->predictedDisplayTime = loop.displayTime;
    out->predictedDisplayPeriod = XrDuration(std::llround(Period() * kNanoseconds));
    // Needs both a state that shows and a timeline that allows rendering at this time.
    out->shouldRender = Shows(loop.state) && loop.timeline.ShouldRender(t) ? XR_TRUE : XR_FALSE;
    return XR_SUCCESS;
}

XrResult BeginFrame(XrSession handle, const XrFrameBeginInfo* info) {
    Session* s = Find<Session>(handle);
    if (!s) return XR_ERROR_HANDLE_INVALID;
    if (info && info->type != XR_TYPE_FRAME_BEGIN_INFO) return XR_ERROR_VALIDATION_FAILURE;
    FrameLoop& loop = s->loop;
    if (!loop.running) return XR_ERROR_SESSION_NOT_RUNNING;
    if (!loop.waitPending) return XR_ERROR_CALL_ORDER_INVALID;
    if (GetConfig().Fails("xrBeginFrame")) return XR_ERROR_RUNTIME_FAILURE;
    // A frame begun but never ended is dropped in favour of the new one. XR_FRAME_DISCARDED is a
    // success code, so the new frame is open all the same.
    const bool discarded = loop.frameBegun;
    loop.waitPending = false;
    loop.frameBegun = true;
    // The number under which the log and the image dumps know this frame.
    loop.begunFrame = loop.framesWaited;
    loop.begunDisplayTime = loop.displayTime;
    return discarded ? XR_FRAME_DISCARDED : XR_SUCCESS;
}

XrResult EndFrame(XrSession handle, const XrFrameEndInfo* info) {
    Session* s = Find<Session>(handle);
    if (!s) return XR_ERROR_HANDLE_INVALID;
    if (!info || info->type != XR_TYPE_FRAME_END_INFO) return XR_ERROR_VALIDATION_FAILURE;
    FrameLoop& loop = s->loop;
    if (!loop.running) return XR_ERROR_SESSION_NOT_RUNNING;
    if (!loop.frameBegun) return XR_ERROR_CALL_ORDER_INVALID;
    nlohmann::json layers = nlohmann::json::array();
    XrResult r = XR_SUCCESS;
    if (info->displayTime <= 0) r = XR_ERROR_TIME_INVALID;
    else if (info->environmentBlendMode != XR_ENVIRONMENT_BLEND_MODE_OPAQUE) r = XR_ERROR_ENVIRONMENT_BLEND_MODE_UNSUPPORTED;
    else if (info->layerCount > kMostLayers) r = XR_ERROR_LAYER_LIMIT_EXCEEDED;
    else if (info->layerCount > 0 && !info->layers) r = XR_ERROR_LAYER_INVALID;
    // Stops at the first refused layer. The log line then lists the layers accepted before it,
    // next to the error.
    for (uint32_t i = 0; XR_SUCCEEDED(r) && i < info->layerCount; ++i) r = CheckLayer(*s, info->layers[i], layers);
    if (XR_SUCCEEDED(r) && GetConfig().Fails("xrEndFrame")) r = XR_ERROR_RUNTIME_FAILURE;
    LogCall({{"call", "xrEndFrame"}, {"frame", loop.begunFrame}, {"display_time", info->displayTime},
             {"layers", layers}, {"result", ResultName(r)}});
    if (XR_SUCCEEDED(r)) DumpFrame(*s, loop.begunFrame, info);
    // The frame is closed even when its layers were refused, so another xrEndFrame needs a new
    // xrBeginFrame first.
    loop.frameBegun = false;
    return r;
}

// ---- swapchain images

XrResult AcquireImage(XrSwapchain handle, const XrSwapchainImageAcquireInfo* info, uint32_t* index) {
    Swapchain* chain = Find<Swapchain>(handle);
    if (!chain) return XR_ERROR_HANDLE_INVALID;
    if ((info && info->type != XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO) || !index) return XR_ERROR_VALIDATION_FAILURE;
    const uint32_t count = uint32_t(std::max(chain->images.size(), chain->textures.size()));
    // Refused when there are no images or the application already holds them all.
    if (count == 0 || chain->acquired.size() >= count) return XR_ERROR_CALL_ORDER_INVALID;
    *index = chain->next;
    // Images go round in a ring: with three of them the indices are 0, 1, 2, 0. Releases take the
    // oldest first, so the next index is never one still held.
    chain->next = (chain->next + 1) % count;
    chain->acquired.push_back(*index);
    return XR_SUCCESS;
}

XrResult WaitImage(XrSwapchain handle, const XrSwapchainImageWaitInfo* info) {
    Swapchain* chain = Find<Swapchain>(handle);
    if (!chain) return XR_ERROR_HANDLE_INVALID;
    if (!info || info->type != XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO) return XR_ERROR_VALIDATION_FAILURE;
    // One image at a time: something must be acquired, and an image already waited for has to be
    // released first. `waited` is therefore 0 or 1.
    if (chain->waited >= chain->acquired.size() || chain->waited > 0) return XR_ERROR_CALL_ORDER_INVALID;
    if (GetConfig().hold_images) {
        // Sleeps for the requested time but at most one second (the timeout is in nanoseconds),
        // and not at all for an infinite one. `waited` stays as it was, so a release is refused
        // and the same image can be waited for again.
        if (info->timeout > 0 && info->timeout != XR_INFINITE_DURATION)
            std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<XrDuration>(info->timeout, 1000000000)));
        return XR_TIMEOUT_EXPIRED;
    }
    ++chain->waited;
    return XR_SUCCESS;
}

XrResult ReleaseImage(XrSwapchain handle, const XrSwapchainImageReleaseInfo* info) {
    Swapchain* chain = Find<Swapchain>(handle);
    if (!chain) return XR_ERROR_HANDLE_INVALID;
    if (info && info->type != XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO) return XR_ERROR_VALIDATION_FAILURE;
    if (chain->waited == 0) return XR_ERROR_CALL_ORDER_INVALID;
    // The oldest acquired image is the one released. The dumps read the image at this index.
    chain->lastReleased = chain->acquired.front();
    chain->acquired.pop_front();
    --chain->waited;
    // Never cleared here; CheckSubImage refuses swapchains without it.
    chain->releasedOnce = true;
    return XR_SUCCESS;
}

} // namespace

// Replaces the whole loop state, so nothing carries over. The idle state queued here goes out at
// the first poll, ahead of the timeline's states.
void StartFrameLoop(Session& session) {
    session.loop = FrameLoop{Timeline(GetConfig().timeline)};
    session.loop.queued.push_back(XR_SESSION_STATE_IDLE);
}

// Removes a session's undelivered events. If they stayed, a later session created at the same
// address would pass PollEvent's live check and take on states that weren't its own.
void DropEvents(const Session& session) {
    auto& events = Events();
    events.erase(std::remove_if(events.begin(), events.end(), [&](const PendingEvent& e) { return e.session == &session; }),
                 events.end());
}

void AddFrameFunctions(std::map<std::string, PFN_xrVoidFunction>& table) {
    // insert keeps an entry that is already in the table under the same name.
    table.insert({
        {"xrPollEvent", Entry(PollEvent)},
        {"xrBeginSession", Entry(BeginSession)},
        {"xrEndSession", Entry(EndSession)},
        {"xrRequestExitSession", Entry(RequestExitSession)},
        {"xrWaitFrame", Entry(WaitFrame)},
        {"xrBeginFrame", Entry(BeginFrame)},
        {"xrEndFrame", Entry(EndFrame)},
        {"xrAcquireSwapchainImage", Entry(AcquireImage)},
        {"xrWaitSwapchainImage", Entry(WaitImage)},
        {"xrReleaseSwapchainImage", Entry(ReleaseImage)},
    });
    AddTrackingFunctions(table);
    AddQueryFunctions(table);
}

} // namespace standin
