#pragma once
// Shared by the end-to-end tests of several engines: a child process in user and network
// namespaces of its own (loopback only, so nothing the engines send leaves the machine), and the
// runs it starts in process groups of their own.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

namespace e2e {

inline bool WriteProcFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Makes this (single-threaded) process the root of new user and network namespaces and brings
// their loopback device up: nothing it or its children send leaves the machine.
inline bool EnterOwnNetwork() {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    WriteProcFile("/proc/self/setgroups", "deny");
    if (!WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return false;
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &lo) == 0);
    if (s >= 0) ::close(s);
    return up;
}

// Runs the body in a child process inside a network of its own; its exit code (99 when the
// namespace couldn't be made).
inline int InOwnNetwork(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(EnterOwnNetwork() ? body() : 99);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A shell running `command` in a process group of its own, so that Stop ends the engine under it.
inline pid_t Spawn(const std::string& command) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return child;
}

inline int Wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ends a run the test no longer needs (one that would otherwise idle to its time-out).
inline void Stop(pid_t pid) {
    ::kill(-pid, SIGTERM);
    Wait(pid);
}

} // namespace e2e
