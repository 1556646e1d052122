/*
 * Wraps the POSIX socket calls so that callers see plain values and statuses instead of errno. A
 * server goes from ListenOnLoopback through a wait and AcceptConnection to the send and receive
 * functions, while a client starts at ConnectToLoopback. No state is kept between calls except in
 * the descriptor itself, which the caller owns and ends with CloseSocket. The sending and
 * receiving functions come in a waiting and a non-waiting form, and timeouts set on the socket act
 * on the waiting ones.
 */
#include "platform/Sockets.h"

#include <cerrno>

#include <fcntl.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kx::platform {

namespace {

// Port and address are stored in network byte order: 8080, which is 0x1F90, lies in memory as the
// bytes 1F 90.
sockaddr_in LoopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The time is split because tv_usec must stay below one million: 1500 ms becomes 1 s and 500000
// us.
void SetTimeout(SocketHandle socket, int option, int milliseconds) {
    timeval t{};
    t.tv_sec = milliseconds / 1000;
    t.tv_usec = (milliseconds % 1000) * 1000;
    ::setsockopt(socket, SOL_SOCKET, option, &t, sizeof t);
}

} // namespace

SocketHandle ListenOnLoopback(int port, int backlog, ListenStatus* status) {
    // SOCK_CLOEXEC keeps the descriptor from leaking into programs this process starts.
    const SocketHandle s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        if (status) *status = ListenStatus::NoSocket;
        return kInvalidSocket;
    }
    // Address reuse has to be set before bind; it lets a restarted listener take a port whose old
    // connections still linger in TIME_WAIT.
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = LoopbackAddress(port);
    // The range is checked before bind because the 16-bit cast in LoopbackAddress wraps: 65536
    // would become 0 and the system would pick some port.
    if (port < 0 || port > 65535 || ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s, backlog) != 0) {
        ::close(s);
        if (status) *status = ListenStatus::Refused;
        return kInvalidSocket;
    }
    if (status) *status = ListenStatus::Ok;
    return s;
}

int LocalPort(SocketHandle socket) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    // After listening on port 0, this is how the caller learns which port the system picked.
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    return ntohs(address.sin_port);
}

bool WaitReadable(SocketHandle socket, int milliseconds) {
    pollfd p{socket, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, milliseconds);
        if (n < 0 && errno == EINTR) continue;  // the wait starts over: a little longer at worst
        // A wake-up with only POLLHUP or POLLERR set answers false here, whereas WaitAnyReadable
        // counts both as ready.
        return n > 0 && (p.revents & POLLIN);
    }
}

bool WaitAnyReadable(const SocketHandle* sockets, std::size_t count, int milliseconds, bool* ready) {
    std::vector<pollfd> polled(count);
    for (std::size_t k = 0; k < count; ++k) polled[k] = pollfd{sockets[k], POLLIN, 0};
    for (;;) {
        const int n = ::poll(polled.data(), static_cast<nfds_t>(count), milliseconds);
        if (n < 0 && errno == EINTR) continue;
        // Each of the `count` entries of `ready` is written even on a time-out or an error, when
        // they all become false. poll ignores negative descriptors, so a kInvalidSocket entry is
        // not reported ready.
        for (std::size_t k = 0; k < count; ++k) ready[k] = n > 0 && (polled[k].revents & (POLLIN | POLLHUP | POLLERR));
        return n > 0;
    }
}

SocketHandle AcceptConnection(SocketHandle listener) {
    for (;;) {
        const SocketHandle s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (s >= 0) return s;
        if (errno != EINTR) return kInvalidSocket;
    }
}

SocketHandle ConnectToLoopback(int port) {
    const SocketHandle s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return kInvalidSocket;
    const sockaddr_in address = LoopbackAddress(port);
    for (;;) {
        if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return s;
        if (errno != EINTR) break;
    }
    ::close(s);
    return kInvalidSocket;
}

void SetSendTimeout(SocketHandle socket, int milliseconds) { SetTimeout(socket, SO_SNDTIMEO, milliseconds); }
void SetReceiveTimeout(SocketHandle socket, int milliseconds) { SetTimeout(socket, SO_RCVTIMEO, milliseconds); }

long long ReceiveSome(SocketHandle socket, void* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::recv(socket, data, size, 0);
        if (n >= 0) return n;
        if (errno != EINTR) return -1;
    }
}

long long SendSome(SocketHandle socket, const void* data, std::size_t size) {
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, so the caller gets -1 and
        // the process isn't killed.
        const ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno != EINTR) return -1;
    }
}

long long SendWithoutWaiting(SocketHandle socket, const void* data, std::size_t size) {
    for (;;) {
        // MSG_DONTWAIT holds for this one call, so the socket stays blocking for other calls.
        const ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return n;
        // A full buffer is no error here; in SendSome the same errno means that the send timeout
        // ran out and gives -1.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errno != EINTR) return -1;
    }
}

bool SetNonBlocking(SocketHandle socket) {
    // The present flags are read first so that adding O_NONBLOCK doesn't drop the others.
    const int flags = ::fcntl(socket, F_GETFL, 0);
    return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool SetNoDelay(SocketHandle socket) {
    const int on = 1;
    return ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

ReceiveStatus ReceiveWithoutWaiting(SocketHandle socket, void* data, std::size_t size, std::size_t* count) {
    for (;;) {
        // `*count` is written only when bytes came; on the other statuses it keeps its old value.
        const ssize_t n = ::recv(socket, data, size, MSG_DONTWAIT);
        if (n > 0) {
            *count = static_cast<std::size_t>(n);
            return ReceiveStatus::Data;
        }
        if (n == 0) return ReceiveStatus::Closed;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReceiveStatus::WouldBlock;
        if (errno != EINTR) return ReceiveStatus::Failed;
    }
}

void ShutdownSocket(SocketHandle socket) {
    // The descriptor stays open after this, so CloseSocket is still needed.
    if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
}

void CloseSocket(SocketHandle socket) {
    if (socket >= 0) ::close(socket);  // not retried: the descriptor is gone even when close says EINTR
}

std::vector<std::string> HostNameAddresses() {
    char name[256] = {};
    // The last byte is held back and stays zero, so the name ends properly even when it was cut
    // short.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the lookup from listing each address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return {};
    std::vector<std::string> addresses;
    for (const addrinfo* at = found; at; at = at->ai_next) {
        if (at->ai_family != AF_INET || !at->ai_addr) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
        if (::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text)) addresses.emplace_back(text);
    }
    ::freeaddrinfo(found);
    return addresses;
}

} // namespace kx::platform
