#pragma once
// Shared by the VR runs on a real OpenXR runtime: Monado, kept beside the repository in
// shared/xr-runtime (or where $KX_XR_RUNTIME_DIR says), with its simulated headset or its remote
// driver; and a small client of the remote driver that feeds it the headset and both controllers
// over loopback, from a network of the run's own, as the run's script asks for them.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#if KX_XR_REMOTE
#include "remote/r_interface.h"
#endif

#include "OwnNetwork.h"
#include "Process.h"

namespace e2e {

// The runtime's folder: $KX_XR_RUNTIME_DIR, else shared/xr-runtime beside the repository; empty
// when its manifest or its library isn't there.
inline fs::path MonadoFolder() {
    const char* given = std::getenv("KX_XR_RUNTIME_DIR");
    const fs::path folder = given && *given ? fs::path(given) : fs::path(KX_SOURCE_DIR).parent_path() / "shared" / "xr-runtime";
    std::error_code ec;
    if (!fs::exists(folder / "openxr_monado.json", ec) || !fs::exists(folder / "libopenxr_monado.so", ec)) return {};
    return folder;
}

// The client is built with the remote driver's own header, from the runtime's folder when the
// build was configured.
#if KX_XR_REMOTE
inline constexpr bool kRemoteFeed = true;
#else
inline constexpr bool kRemoteFeed = false;
#endif
inline const char* const kNoRemoteFeed =
    "the build was configured without the runtime's remote driver header (shared/xr-runtime/include): the fed runs "
    "on Monado were skipped";

inline const char* const kNoMonado =
    "no OpenXR runtime at ../shared/xr-runtime beside the repository nor in $KX_XR_RUNTIME_DIR: the runs on Monado "
    "were skipped";

// The environment words of a run on the runtime with its settings in `config_home` (Monado's
// config_v0.json there chooses the driver; none: the simulated headset). Only its errors are
// logged: under a software rasterizer its pacer says most frames are late.
inline std::string MonadoEnv(const fs::path& folder, const fs::path& config_home) {
    return "XR_RUNTIME_JSON=" + Quote((folder / "openxr_monado.json").string()) +
           " XDG_CONFIG_HOME=" + Quote(config_home.string()) + " XRT_LOG=error";
}

// The remote driver on `port`: a headset and two Index controllers that a client moves.
inline void ChooseRemoteDriver(const fs::path& config_home, int port) {
    Put(config_home / "monado" / "config_v0.json",
        "{\"active\": \"remote\", \"remote\": {\"version\": 0, \"port\": " + std::to_string(port) + "}}\n");
}

// One controller as the feed gives it: tracked or not, where (the room's metres, y up), its
// rotation (x, y, z, w) and its trigger and squeeze.
struct RemoteHand {
    bool active = true;
    float p[3] = {0.0f, 1.3f, -0.4f};
    float q[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    float trigger = 0.0f;
    float squeeze = 0.0f;
};

// The headset and both controllers at one moment of the feed.
struct RemoteState {
    float head[3] = {0.0f, 1.7f, 0.0f};
    float head_q[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    RemoteHand left{true, {-0.2f, 1.3f, -0.4f}};
    RemoteHand right{true, {0.2f, 1.3f, -0.4f}};
};

#if KX_XR_REMOTE
inline void ToWire(const RemoteHand& hand, r_remote_controller_data& out) {
    out.active = hand.active;
    out.pose.position = {hand.p[0], hand.p[1], hand.p[2]};
    out.pose.orientation = {hand.q[0], hand.q[1], hand.q[2], hand.q[3]};
    out.trigger_value.x = hand.trigger;
    out.squeeze_value.x = hand.squeeze;
    out.trigger_click = hand.trigger > 0.9f;
}

inline r_remote_data ToWire(const RemoteState& state) {
    r_remote_data data;
    std::memset(&data, 0, sizeof data);
    data.header = R_HEADER_VALUE;
    data.hmd.pose.position = {state.head[0], state.head[1], state.head[2]};
    data.hmd.pose.orientation = {state.head_q[0], state.head_q[1], state.head_q[2], state.head_q[3]};
    ToWire(state.left, data.left);
    ToWire(state.right, data.right);
    return data;
}
#endif

// The newest "feed <n>" line a run's script printed into its logs.
class FeedMarks {
public:
    explicit FeedMarks(std::vector<fs::path> logs) : logs_(std::move(logs)), read_(logs_.size(), 0) {}

    // The state asked for last; what is asked for before anything is 0.
    size_t Newest() {
        for (size_t i = 0; i < logs_.size(); ++i) {
            std::ifstream in(logs_[i], std::ios::binary);
            if (!in) continue;
            in.seekg(std::streamoff(read_[i]));
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const size_t whole = text.rfind('\n');
            if (whole == std::string::npos) continue;
            read_[i] += whole + 1;
            text.resize(whole + 1);
            for (size_t at = text.find("lua: feed "); at != std::string::npos; at = text.find("lua: feed ", at + 1))
                newest_ = std::max(newest_, size_t(std::strtoul(text.c_str() + at + 10, nullptr, 10)));
        }
        return newest_;
    }

private:
    std::vector<fs::path> logs_;
    std::vector<size_t> read_;
    size_t newest_ = 0;
};

// Until `done`: connects to the remote driver on 127.0.0.1:`port` (again whenever it isn't
// there) and sends it the state the script asked for last, every 20 ms.
inline void FeedRemoteDriver(const std::vector<RemoteState>& states, int port, FeedMarks& marks,
                             const std::atomic<bool>& done) {
#if KX_XR_REMOTE
    int fd = -1;
    while (!done) {
        if (fd < 0) {
            fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(uint16_t(port));
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
                ::close(fd);
                fd = -1;
            }
        }
        if (fd >= 0) {
            const r_remote_data data = ToWire(states[std::min(marks.Newest(), states.size() - 1)]);
            if (::send(fd, &data, sizeof data, MSG_NOSIGNAL) != ssize_t(sizeof data)) {
                ::close(fd);
                fd = -1;
            }
            char drained[256];
            while (fd >= 0 && ::recv(fd, drained, sizeof drained, MSG_DONTWAIT) > 0) {
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fd >= 0) ::close(fd);
#else
    (void)states, (void)port, (void)marks, (void)done;
#endif
}

// Runs `run` (a run of the engine, to its end) in a child process inside a network of its own,
// with the feed beside it; the run's exit code (99 when the network couldn't be made).
inline int RunWithRemoteFeed(const std::vector<RemoteState>& states, int port, const std::vector<fs::path>& logs,
                             const std::function<int()>& run) {
    return InOwnNetwork([&] {
        FeedMarks marks(logs);
        std::atomic<bool> done{false};
        std::thread feed([&] { FeedRemoteDriver(states, port, marks, done); });
        const int code = run();
        done = true;
        feed.join();
        return code;
    });
}

} // namespace e2e
