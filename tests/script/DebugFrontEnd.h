#pragma once
// Shared by the debugger's tests: a debugger listening on a loopback port of the system's choice
// and a front end connected to it, which keeps every message the debugger sends. While the game
// is paused the test's own thread is inside Lua, so the front end can answer a "stopped" event
// from its reading thread (`on_message`).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Sockets.h"
#include "script/DebugProtocol.h"
#include "script/ScriptDebugger.h"

namespace debugtest {

using nlohmann::json;

// A connection to a debugger: sends requests, keeps what comes back.
class FrontEnd {
public:
    explicit FrontEnd(int port) {
        socket_ = kx::platform::ConnectToLoopback(port);
        if (socket_ >= 0) reader_ = std::thread([this] { Read(); });
    }
    ~FrontEnd() { Close(); }
    FrontEnd(const FrontEnd&) = delete;
    FrontEnd& operator=(const FrontEnd&) = delete;

    bool Connected() const { return socket_ >= 0; }

    void Close() {
        if (socket_ >= 0) kx::platform::ShutdownSocket(socket_);
        if (reader_.joinable()) reader_.join();
        kx::platform::CloseSocket(socket_);
        socket_ = -1;
    }

    // Ends the connection without waiting for the reading thread (callable from it).
    void Hangup() { kx::platform::ShutdownSocket(socket_); }

    // Sends a request and returns its seq.
    int Send(const std::string& command, const json& arguments = json::object()) {
        std::lock_guard<std::mutex> lock(send_mutex_);
        const int seq = next_seq_++;
        SendRaw(kx::FrameDebugMessage(json{{"seq", seq}, {"type", "request"}, {"command", command}, {"arguments", arguments}}));
        return seq;
    }
    void SendRaw(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const long long n = kx::platform::SendSome(socket_, bytes.data() + sent, bytes.size() - sent);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }

    std::vector<json> Messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    // The first message (from the `from`-th on) that `match` accepts, waiting up to `seconds`;
    // `pump` runs between looks (the debugger's Poll, while the game runs). Null on a time-out.
    json WaitFor(const std::function<bool(const json&)>& match, const std::function<void()>& pump = nullptr,
                 double seconds = 10.0, size_t from = 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                for (size_t i = from; i < messages_.size(); ++i)
                    if (match(messages_[i])) return messages_[i];
                if (std::chrono::steady_clock::now() > until) return nullptr;
                if (!pump) {
                    arrived_.wait_for(lock, std::chrono::milliseconds(20));
                    continue;
                }
            }
            pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    json ResponseTo(int seq, const std::function<void()>& pump = nullptr, double seconds = 10.0) {
        return WaitFor([seq](const json& m) { return m.value("type", "") == "response" && m.value("request_seq", -1) == seq; },
                       pump, seconds);
    }
    json Event(const std::string& name, const std::function<void()>& pump = nullptr, double seconds = 10.0, size_t from = 0) {
        return WaitFor([&](const json& m) { return m.value("type", "") == "event" && m.value("event", "") == name; }, pump,
                       seconds, from);
    }
    // Whether the debugger ended the connection.
    bool Ended(double seconds = 5.0) {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return ended_; });
    }

    // Called on the reading thread for every message as it arrives.
    std::function<void(FrontEnd&, const json&)> on_message;

private:
    void Read() {
        kx::DebugFraming framing;
        char block[8192];
        for (;;) {
            const long long n = kx::platform::ReceiveSome(socket_, block, sizeof block);
            if (n <= 0) break;
            framing.Append(block, static_cast<size_t>(n));
            std::string_view body;
            while (framing.Next(body) == kx::DebugFraming::Step::Message) {
                json message = json::parse(body.begin(), body.end(), nullptr, false);
                if (on_message) on_message(*this, message);
                std::lock_guard<std::mutex> lock(mutex_);
                messages_.push_back(std::move(message));
                arrived_.notify_all();
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        arrived_.notify_all();
    }

    int socket_ = -1;
    std::thread reader_;
    std::mutex send_mutex_;
    int next_seq_ = 1;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<json> messages_;
    bool ended_ = false;
};

// A listening debugger and one front end attached to it.
struct Session {
    kx::ScriptDebugger debugger;
    std::unique_ptr<FrontEnd> front;

    Session() {
        EXPECT_TRUE(debugger.Listen(0));
        Connect();
    }
    void Connect() {
        front = std::make_unique<FrontEnd>(debugger.Port());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!debugger.Attached() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(debugger.Attached());
    }
    std::function<void()> Pump() {
        return [this] { debugger.Poll(); };
    }
    // A request answered in the running form, between frames.
    json Request(const std::string& command, const json& arguments = json::object()) {
        return front->ResponseTo(front->Send(command, arguments), Pump());
    }
    // A request answered as if the game were paused in `paused` (the test's own thread is).
    json AskPaused(lua_State* paused, const std::string& command, const json& arguments = json::object()) {
        const int seq = 1000000 + asked_++;
        debugger.HandleRequest(json{{"seq", seq}, {"command", command}, {"arguments", arguments}}, paused);
        return front->ResponseTo(seq);
    }
    int asked_ = 0;
};

} // namespace debugtest
