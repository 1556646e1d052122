#pragma once
// The Lua debugger: a Debug Adapter Protocol server on 127.0.0.1 for one front end at a time.
//
// A socket thread accepts the front end, frames its messages and queues the parsed requests; it
// never touches Lua. The main thread, which owns the Lua state, answers them: between frames in
// Poll, or, while the game is paused at a breakpoint, a step, a pause request or a Lua error,
// inside Break, which the line hook or the error handler calls and which returns only when the
// front end lets the game go on. The object lives for the whole run; the script host attaches
// each level's Lua state and hands it every chunk it loads, and breakpoints outlive the level.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

struct lua_State;
struct lua_Debug;

namespace kx {

// A source path as breakpoints are keyed by it: "\" becomes "/", then every ASCII letter is
// lower-cased.
std::string NormaliseSourcePath(const std::string& path);
// Whether a breakpoint's hit condition lets its `hits`-th hit through: ">=N", ">N", "%N" (every
// Nth; never for N <= 0), "==N" or "N", spaces ignored, N read as atoi reads it.
bool HitConditionHolds(const std::string& condition, int32_t hits);

class ScriptDebugger {
public:
    enum StepMode : uint32_t { kStepNone = 0, kStepIn = 1, kStepNext = 2, kStepOut = 3, kStepPause = 4 };

    // A chunk the host loaded, under its name without Lua's "@".
    struct DebugChunk {
        std::string path;              // absolute; empty for built-in text
        std::string content;
        int32_t source_reference = 0;  // from 1, kept while the entry lives
    };
    struct Breakpoint {
        int32_t line = 0;
        std::string condition;
        std::string hit_condition;
        std::string log_message;
        int32_t hits = 0;  // the times its line was reached with its condition holding
        int32_t id = 0;
    };
    // The breakpoints the front end set for one source, in the order it sent them.
    struct BreakpointSet {
        std::string key;
        std::vector<Breakpoint> breakpoints;
    };
    // What a variablesReference number opens: a frame's locals (0), its function's upvalues (1),
    // its globals (2), or a value held in the registry (3).
    struct VariableRef {
        int32_t kind = 0;
        int32_t level = 0;
        int32_t reference = 0;
    };

    // What one front end may hold of the game: requests waiting for an answer (by count and by
    // their bodies' bytes; past either the connection is closed), requests answered in one frame
    // (the rest wait for the next), and answers written but not yet read (past it the front end
    // is dropped rather than waited on).
    static constexpr std::size_t kRequestQueueCap = 256;
    static constexpr std::size_t kRequestQueueBytes = std::size_t{64} << 20;
    static constexpr std::size_t kRequestsPerFrame = 32;
    static constexpr std::size_t kUnreadAnswersCap = std::size_t{16} << 20;

    // The label frames that follow a stack's Lua frames start at this id.
    static constexpr int32_t kEngineFrameId = 1000000;
    static constexpr int32_t kBehaviourFrameId = 1000001;

    // Records the object as the process's active debugger, which the hook and the error handler
    // reach it through.
    ScriptDebugger();
    // Stops the socket thread, closes both sockets, and clears the active record if it is this.
    ~ScriptDebugger();
    ScriptDebugger(const ScriptDebugger&) = delete;
    ScriptDebugger& operator=(const ScriptDebugger&) = delete;

    // ---- the server

    // Listens on 127.0.0.1:`port` (0: a port the system picks, for tests) and starts the socket
    // thread. False, after the warning "Script debugger: port %d isn't free", when the port is
    // taken; false without a word when no socket can be made.
    bool Listen(int port);
    // The port it listens on; 0 before Listen succeeded.
    int Port() const { return port_; }
    // A front end is connected (the socket thread's view).
    bool Attached() const { return attached_.load(); }
    // Main thread, once a frame: sends what the front end could not take yet, then answers the
    // oldest queued requests, at most kRequestsPerFrame of them.
    void Poll();
    // Requests received and not answered yet.
    std::size_t QueuedRequests();
    // Main thread, from the line hook or the error handler: tells the front end the game stopped
    // ("breakpoint", "step", "pause" or "exception", with the text when there is one) and serves
    // its requests until it lets the game go on or goes away.
    void Break(lua_State* L, const std::string& reason, const std::string& text);
    // One message to the front end; dropped when none is connected. Never waits for the front end
    // to read: what its connection can't take now is kept and sent on by later calls, and a front
    // end that leaves more than kUnreadAnswersCap unread is dropped.
    void Send(const nlohmann::json& message);
    void Respond(const nlohmann::json& request, bool success, const nlohmann::json& body, const std::string& message);
    void SendEvent(const std::string& event, const nlohmann::json& body);
    // An "output" event, only while a front end is connected ("stdout" for print, "console" for
    // log points, "stderr" for failing breakpoint conditions). The text goes as it is.
    void SendOutput(const std::string& text, const std::string& category);

    // ---- the Lua side

    // One request: from Poll with no paused state, from Break with the paused one.
    void HandleRequest(const nlohmann::json& request, lua_State* paused);
    // The level's Lua state, from its scripts' start to their stop. Breakpoint sets, the
    // exception filter and a pending step or pause outlive Detach.
    void Attach(lua_State* L);
    void Detach();
    // A chunk the host loaded (name without "@", its file's absolute path or "", the source).
    void RegisterChunk(const std::string& chunk, const std::string& path, const std::string& source);
    // The script instance the engine calls now, shown as the stack's last frame.
    void SetCurrentCall(const std::string& who) { current_call_ = who; }
    // Installs the line hook on the attached state while a front end is connected and a
    // breakpoint line or a step is pending; removes it otherwise.
    void UpdateHook();
    // Lua's hook: line events go to the active debugger unless it is busy.
    static void OnHook(lua_State* L, lua_Debug* ar);
    // The message handler of the host's protected calls while a debugger exists: stops with
    // "exception" when the front end asked to break on errors, then gives the traceback.
    static int OnLuaError(lua_State* L);
    void RebuildBreakpointIndex();
    // The number of active call levels of the thread.
    static int StackDepth(lua_State* L);
    // The lines of the breakpoints that apply to a chunk, in index order.
    std::vector<int32_t> BreakpointLines(const std::string& chunk) const;

    // ---- values and evaluation

    // Keeps the value at `index` in the registry; its variablesReference number.
    int MakeReference(lua_State* L, int index);
    // Frees the registry references (when a state is attached) and empties the list.
    void ReleaseReferences();
    nlohmann::json AddScope(const std::string& name, int32_t kind, int32_t level, bool expensive);
    // The one-line text of the value at `index` (the stack is left as it was).
    std::string ValueText(lua_State* L, int index) const;
    // {"name", "value", "type", "variablesReference"}; tables and inspectable engine values get
    // a reference.
    nlohmann::json DescribeVariable(const std::string& name, lua_State* L, int index);
    // Runs the expression (or statement) in the environment of stack level `level` (negative:
    // the global table): true with the result on the stack, false with `error` set.
    static bool Evaluate(lua_State* L, int level, const std::string& expression, std::string& error);
    // A log point's text with every "{expression}" replaced by its value.
    std::string FormatLogMessage(lua_State* L, const std::string& log_template);

    // ---- the three callbacks

    // Names an engine value for the variables view ("" for values it doesn't know).
    std::function<std::string(lua_State*, int)> describe_userdata;
    // Pushes one table describing an engine value and answers true, or pushes nothing.
    std::function<bool(lua_State*, int)> inspect_userdata;
    // Called once a round while the game is paused, so the window keeps taking its events.
    std::function<void()> while_paused;

private:
    void SocketThread();
    // Receives and frames one connection's messages until it ends or the debugger stops; false
    // when it was closed for what it sent.
    bool ServeConnection(int socket);
    // False, queueing nothing, when the front end's requests already fill the queue.
    bool Queue(nlohmann::json request, std::size_t bytes);
    // The oldest requests, at most `most` of them.
    std::vector<nlohmann::json> TakeRequests(std::size_t most);
    // Writes the unread answers the connection takes now; drops a front end that has left too
    // many unread. Under the send mutex.
    void FlushAnswers();
    void FlushAnswersNow();
    void LineHook(lua_State* L, lua_Debug* ar);
    // Runs one request inside a protected call, so a Lua error in answering it (out of memory)
    // ends there and not in the paused script.
    void HandleGuarded(const nlohmann::json& request, lua_State* paused);
    // What "disconnect", "terminate" and the front end's going away undo.
    void ForgetFrontEnd();

    nlohmann::json StackTrace(lua_State* L);
    nlohmann::json Scopes(const nlohmann::json& arguments, lua_State* paused);
    nlohmann::json Variables(const nlohmann::json& arguments, lua_State* paused);
    void TableListing(lua_State* L, int table, nlohmann::json& out);
    void EvaluateRequest(const nlohmann::json& request, const nlohmann::json& arguments, lua_State* paused);
    void SetBreakpoints(const nlohmann::json& request, const nlohmann::json& arguments);
    int32_t NextSeq();

    // Members 4 to 24: the sockets and their thread, then the main thread's state.
    std::atomic<bool> attached_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex send_mutex_;
    std::mutex queue_mutex_;
    std::condition_variable queue_wake_;
    std::vector<nlohmann::json> queue_;
    std::vector<std::size_t> queue_bytes_;  // each queued request's body length on the wire
    std::size_t queued_bytes_ = 0;
    int listen_socket_ = -1;
    int client_socket_ = -1;
    // Under the send mutex: answers the connection has not taken yet, and whether the main
    // thread gave up on it (the socket thread then sees it end).
    std::string unread_;
    bool dropped_ = false;
    int32_t next_seq_ = 1;
    lua_State* state_ = nullptr;
    std::map<std::string, DebugChunk> chunks_;
    std::map<std::string, BreakpointSet> breakpoint_sets_;
    std::map<std::string, std::vector<Breakpoint*>, std::less<>> breakpoint_index_;
    std::set<int32_t> breakpoint_lines_;
    int32_t next_source_reference_ = 1;
    int32_t next_breakpoint_id_ = 1;
    bool break_on_errors_ = false;
    uint32_t step_mode_ = kStepNone;
    int32_t step_depth_ = 0;
    bool stopped_ = false;
    bool resume_ = false;
    bool busy_ = false;
    std::string current_call_;
    std::vector<VariableRef> variable_refs_;

    int port_ = 0;
};

} // namespace kx
