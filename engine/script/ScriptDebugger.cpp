// The debugger's server: the listening socket and its thread, the messages both ways, the
// requests' way from the socket thread to the main thread, and the paused loop.
#include "script/ScriptDebugger.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/Log.h"
#include "platform/Sockets.h"
#include "script/DebugProtocol.h"
#include "script/LuaBinding.h"
#include "script/ModBudget.h"

namespace kx {

namespace {

// Written only by the constructor and the destructor (main thread); the hook and the error
// handler carry no pointer of their own.
ScriptDebugger* active_debugger = nullptr;

constexpr int kAcceptWaitMs = 200;
// How long the port takes no one after closing a connection for what it did.
constexpr int kRefusedPauseMs = 200;
constexpr size_t kReceiveBlock = 8192;
constexpr auto kPausedRound = std::chrono::nanoseconds(16'000'000);

} // namespace

ScriptDebugger::ScriptDebugger() { active_debugger = this; }

ScriptDebugger::~ScriptDebugger() {
    stopping_ = true;
    {
        // The socket thread closes its own connection; waking its receive is enough.
        std::lock_guard<std::mutex> lock(send_mutex_);
        platform::ShutdownSocket(client_socket_);
    }
    // Its accept wait ends within 200 ms; the listener closes once nothing waits on it.
    if (thread_.joinable()) thread_.join();
    platform::CloseSocket(client_socket_);
    platform::CloseSocket(listen_socket_);
    if (active_debugger == this) active_debugger = nullptr;
}

bool ScriptDebugger::Listen(int port) {
    // 127.0.0.1 only, backlog 1: a second front end waits until the first has gone.
    platform::ListenStatus status = platform::ListenStatus::Ok;
    const int socket = platform::ListenOnLoopback(port, 1, &status);
    if (socket < 0) {
        if (status == platform::ListenStatus::Refused) Log(LogLevel::Warn, "Script debugger: port %d isn't free", port);
        return false;
    }
    listen_socket_ = socket;
    port_ = platform::LocalPort(socket);
    thread_ = std::thread([this] { SocketThread(); });
    Log(LogLevel::Info, "Script debugger: waiting for a debugger on 127.0.0.1:%d (VS Code: docs/DEBUGGING.md)", port_);
    return true;
}

// ---- the socket thread

void ScriptDebugger::SocketThread() {
    while (!stopping_) {
        if (!platform::WaitReadable(listen_socket_, kAcceptWaitMs)) continue;
        const int socket = platform::AcceptConnection(listen_socket_);
        if (socket < 0) continue;
        {
            std::lock_guard<std::mutex> lock(send_mutex_);
            client_socket_ = socket;
            unread_.clear();
            dropped_ = false;
        }
        attached_ = true;
        Log(LogLevel::Info, "Script debugger: a debugger attached");
        bool refused = !ServeConnection(socket);
        {
            std::lock_guard<std::mutex> lock(send_mutex_);
            platform::ShutdownSocket(client_socket_);
            platform::CloseSocket(client_socket_);
            client_socket_ = -1;
            unread_.clear();
            refused = refused || dropped_;
        }
        attached_ = false;
        Log(LogLevel::Info, "Script debugger: the debugger went");
        {
            // Never refused: it undoes what the front end set, however much it had queued.
            std::lock_guard<std::mutex> lock(queue_mutex_);
            queue_.push_back(nlohmann::json{{"command", "__gone"}});
            queue_bytes_.push_back(0);
        }
        queue_wake_.notify_all();
        // A process that is closed for what it sent, or for not reading, and comes straight back
        // would otherwise have the port's log lines and the front end's undoing for each round.
        for (int waited = 0; refused && waited < kRefusedPauseMs && !stopping_; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool ScriptDebugger::ServeConnection(int socket) {
    DebugFraming framing;
    char block[kReceiveBlock];
    while (!stopping_) {
        const long long received = platform::ReceiveSome(socket, block, sizeof block);
        if (received <= 0) return true;
        framing.Append(block, static_cast<size_t>(received));
        for (;;) {
            std::string_view body;
            const DebugFraming::Step step = framing.Next(body);
            if (step == DebugFraming::Step::NeedMore) break;
            if (step == DebugFraming::Step::Refused) {
                Log(LogLevel::Warn, "Script debugger: a connection that doesn't speak the debug protocol was closed");
                return false;
            }
            nlohmann::json request;
            if (!ParseDebugRequest(body, request)) continue;
            if (!Queue(std::move(request), body.size())) {
                Log(LogLevel::Warn, "Script debugger: a connection that sends requests faster than the game answers them was closed");
                return false;
            }
        }
    }
    return true;
}

bool ScriptDebugger::Queue(nlohmann::json request, size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (queue_.size() >= kRequestQueueCap || queued_bytes_ + bytes > kRequestQueueBytes) return false;
        queue_.push_back(std::move(request));
        queue_bytes_.push_back(bytes);
        queued_bytes_ += bytes;
    }
    queue_wake_.notify_all();
    return true;
}

std::vector<nlohmann::json> ScriptDebugger::TakeRequests(size_t most) {
    std::vector<nlohmann::json> taken;
    std::lock_guard<std::mutex> lock(queue_mutex_);
    const size_t count = std::min(most, queue_.size());
    taken.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        taken.push_back(std::move(queue_[i]));
        queued_bytes_ -= queue_bytes_[i];
    }
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
    queue_bytes_.erase(queue_bytes_.begin(), queue_bytes_.begin() + static_cast<std::ptrdiff_t>(count));
    return taken;
}

size_t ScriptDebugger::QueuedRequests() {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    return queue_.size();
}

// ---- messages

int32_t ScriptDebugger::NextSeq() {
    const int32_t seq = next_seq_;
    next_seq_ = static_cast<int32_t>(static_cast<uint32_t>(next_seq_) + 1u);
    return seq;
}

void ScriptDebugger::Send(const nlohmann::json& message) {
    std::lock_guard<std::mutex> lock(send_mutex_);
    if (client_socket_ < 0 || dropped_) return;
    unread_ += FrameDebugMessage(message);
    FlushAnswersNow();
}

void ScriptDebugger::FlushAnswers() {
    std::lock_guard<std::mutex> lock(send_mutex_);
    FlushAnswersNow();
}

void ScriptDebugger::FlushAnswersNow() {
    if (client_socket_ < 0 || dropped_ || unread_.empty()) return;
    size_t written = 0;
    while (written < unread_.size()) {
        const long long n = platform::SendWithoutWaiting(client_socket_, unread_.data() + written, unread_.size() - written);
        if (n < 0) {
            // The connection failed: the receive sees its end.
            unread_.clear();
            dropped_ = true;
            platform::ShutdownSocket(client_socket_);
            return;
        }
        if (n == 0) break;  // its buffer is full: the rest waits for the next call
        written += static_cast<size_t>(n);
    }
    unread_.erase(0, written);
    if (unread_.size() > kUnreadAnswersCap) {
        Log(LogLevel::Warn, "Script debugger: a connection that doesn't read its answers was closed");
        unread_.clear();
        unread_.shrink_to_fit();
        dropped_ = true;
        platform::ShutdownSocket(client_socket_);
    }
}

void ScriptDebugger::Respond(const nlohmann::json& request, bool success, const nlohmann::json& body,
                             const std::string& message) {
    nlohmann::json response = nlohmann::json::object();
    response["seq"] = NextSeq();
    response["type"] = "response";
    int64_t request_seq = 0;
    std::string command;
    if (request.is_object()) {
        if (auto it = request.find("seq"); it != request.end() && it->is_number_integer()) request_seq = it->get<int64_t>();
        if (auto it = request.find("command"); it != request.end() && it->is_string()) command = it->get<std::string>();
    }
    response["request_seq"] = request_seq;
    response["success"] = success;
    response["command"] = command;
    response["body"] = success ? body : nlohmann::json();
    if (!message.empty()) response["message"] = message;
    Send(response);
}

void ScriptDebugger::SendEvent(const std::string& event, const nlohmann::json& body) {
    Send(nlohmann::json{{"seq", NextSeq()}, {"type", "event"}, {"event", event}, {"body", body}});
}

void ScriptDebugger::SendOutput(const std::string& text, const std::string& category) {
    if (!attached_) return;
    SendEvent("output", nlohmann::json{{"category", category}, {"output", text}});
}

// ---- running and paused

void ScriptDebugger::Poll() {
    if (stopped_) return;
    FlushAnswers();
    for (const nlohmann::json& request : TakeRequests(kRequestsPerFrame)) HandleGuarded(request, nullptr);
}

void ScriptDebugger::Break(lua_State* L, const std::string& reason, const std::string& text) {
    step_mode_ = kStepNone;
    stopped_ = true;
    resume_ = false;
    busy_ = true;
    ReleaseReferences();
    // No time passes for a budgeted call while it is held here, and the front end's evaluations
    // in a paused error handler count against no one. All of it is put back however the pause
    // ends (a Lua error out of memory in a request unwinds through here into the script's call).
    struct Resumed {
        ScriptDebugger& debugger;
        lua_State* L;
        lua_Hook hook = lua_gethook(L);
        int mask = lua_gethookmask(L);
        int count = lua_gethookcount(L);
        ~Resumed() {
            debugger.ReleaseReferences();
            debugger.stopped_ = false;
            debugger.busy_ = false;
            lua_sethook(L, hook, mask, count);
            ReleaseBudgetClock();
            debugger.UpdateHook();
        }
    };
    HoldBudgetClock();
    const Resumed resumed{*this, L};
    lua_sethook(L, nullptr, 0, 0);

    nlohmann::json body{{"reason", reason}, {"threadId", 1}, {"allThreadsStopped", true}};
    if (!text.empty()) {
        body["text"] = text;
        body["description"] = text;
    }
    SendEvent("stopped", body);

    while (!resume_ && attached_) {
        const auto round_ends = std::chrono::steady_clock::now() + kPausedRound;
        {
            std::unique_lock<std::mutex> lock(queue_mutex_);
            queue_wake_.wait_until(lock, round_ends, [this] { return !queue_.empty(); });
        }
        FlushAnswers();
        for (const nlohmann::json& request : TakeRequests(kRequestsPerFrame)) HandleGuarded(request, L);
        if (!resume_ && while_paused) while_paused();
    }
}

void ScriptDebugger::HandleGuarded(const nlohmann::json& request, lua_State* paused) {
    // A paused script's stack is what the requests look at, so they run on it as they are (a
    // protected call would add a level); a Lua error there ends the script's call (see Break).
    if (paused || !state_) {
        HandleRequest(request, paused);
        return;
    }
    std::string error;
    if (!lua::RunProtected(state_, [&](lua_State*) { HandleRequest(request, nullptr); }, &error)) {
        const auto command = request.find("command");
        if (command != request.end() && command->is_string() && !command->get_ref<const std::string&>().empty())
            Respond(request, false, nullptr, error.empty() ? "error" : error);
    }
}

// ---- the active debugger, from Lua

void ScriptDebugger::OnHook(lua_State* L, lua_Debug* ar) {
    ScriptDebugger* debugger = active_debugger;
    if (debugger && ar->event == LUA_HOOKLINE && !debugger->busy_) debugger->LineHook(L, ar);
}

int ScriptDebugger::OnLuaError(lua_State* L) {
    ScriptDebugger* d = active_debugger;
    if (d && d->attached_ && d->break_on_errors_ && !d->busy_ && d->state_) {
        const int type = lua_type(L, 1);
        std::string text = "error";
        if (type == LUA_TSTRING || type == LUA_TNUMBER) {
            lua_pushvalue(L, 1);  // a copy: converting a number in place would change the error value
            text = lua_tostring(L, -1);
            lua_pop(L, 1);
        }
        d->Break(L, "exception", text);
    }
    lua_settop(L, 1);
    return lua::TracebackHandler(L);
}

} // namespace kx
