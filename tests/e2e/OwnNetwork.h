#pragma once
// Shared by the end-to-end tests of several engines: a child process in user and network
// namespaces of its own (loopback only, so nothing the engines send leaves the machine), two
// hosts of a LAN made inside such a child, and the runs it starts in process groups of their own.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

// Makes this (single-threaded) process the root of new user and network namespaces (and of the
// other namespaces named) and brings their loopback device up: nothing it or its children send
// leaves the machine.
inline bool EnterOwnNetwork(int more_namespaces = 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | more_namespaces) != 0) return false;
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

// The two hosts' network namespaces and their addresses on the veth pair between them.
inline constexpr const char* kFirstHost = "kxlan1";
inline constexpr const char* kSecondHost = "kxlan2";
inline constexpr const char* kFirstAddress = "10.77.0.1";
inline constexpr const char* kSecondAddress = "10.77.0.2";

// Inside a child of InOwnNetwork with a mount namespace of its own: the two hosts' namespaces,
// made with ip netns, on a tmpfs of this mount namespace's own so that nothing stays behind,
// joined by a veth pair with a default route through it on each side (a broadcast to
// 255.255.255.255 leaves by it).
inline bool MakeTwoHosts() {
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (::mkdir("/run/netns", 0755) != 0 && errno != EEXIST &&
        (::mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0 || ::mkdir("/run/netns", 0755) != 0))
        return false;
    if (::mount("tmpfs", "/run/netns", "tmpfs", 0, nullptr) != 0) return false;
    const std::string a = kFirstHost, b = kSecondHost;
    const std::string side_a = "ip -n " + a + " addr add " + kFirstAddress + "/24 dev veth0 && ip -n " + a +
                               " link set veth0 up && ip -n " + a + " link set lo up && ip -n " + a +
                               " route add default via " + kSecondAddress;
    const std::string side_b = "ip -n " + b + " addr add " + kSecondAddress + "/24 dev veth0 && ip -n " + b +
                               " link set veth0 up && ip -n " + b + " link set lo up && ip -n " + b +
                               " route add default via " + kFirstAddress;
    const std::string commands = "ip netns add " + a + " && ip netns add " + b + " && ip link add veth0 netns " + a +
                                 " type veth peer name veth0 netns " + b + " && " + side_a + " && " + side_b;
    return std::system(commands.c_str()) == 0;
}

// Runs the body in a child process that holds the two hosts of a LAN of its own; its exit code
// (99 when the namespaces couldn't be made).
inline int OnTwoHosts(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(EnterOwnNetwork(CLONE_NEWNS) && MakeTwoHosts() ? body() : 99);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A shell command run on one of the two hosts (the command's quoting is the caller's).
inline std::string OnHost(const char* host, const std::string& quoted_command) {
    return std::string("exec ip netns exec ") + host + " sh -c " + quoted_command;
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
