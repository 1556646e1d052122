#pragma once
// TCP over the loopback address: a listening socket that only ever binds 127.0.0.1, the
// connections it accepts, and a client connection for tests and tools. Every call retries when
// a signal interrupts it; no send raises SIGPIPE when the peer has gone.
#include <cstddef>
#include <string>
#include <vector>

namespace kx::platform {

using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;

enum class ListenStatus {
    Ok,
    NoSocket,  // no socket could be made
    Refused,   // the address is taken or binding was refused
};

// A TCP socket with address reuse, bound to 127.0.0.1:`port` (0: a port the system picks) and
// listening with `backlog`. kInvalidSocket on failure, with `status` saying which step failed.
SocketHandle ListenOnLoopback(int port, int backlog, ListenStatus* status);
// The local port a socket is bound to; 0 when it can't be told.
int LocalPort(SocketHandle socket);
// Waits up to `milliseconds` for the socket to have something to read (a connection to accept
// on a listening socket). False on a time-out or an error.
bool WaitReadable(SocketHandle socket, int milliseconds);
// Waits up to `milliseconds` until one of `count` sockets has something to read, a connection to
// accept, or has closed or erred; `ready[k]` says which. False on a time-out or an error.
bool WaitAnyReadable(const SocketHandle* sockets, std::size_t count, int milliseconds, bool* ready);
// The next connection waiting on a listening socket; kInvalidSocket when there is none.
SocketHandle AcceptConnection(SocketHandle listener);
// Connects to 127.0.0.1:`port`; kInvalidSocket when nobody listens there.
SocketHandle ConnectToLoopback(int port);
// Gives up a send that has waited this long for the peer to read (0: wait for ever).
void SetSendTimeout(SocketHandle socket, int milliseconds);
// Gives up a receive that has waited this long for data (0: wait for ever).
void SetReceiveTimeout(SocketHandle socket, int milliseconds);
// Reads up to `size` bytes: the count read, 0 when the peer closed, -1 on an error or a time-out.
long long ReceiveSome(SocketHandle socket, void* data, std::size_t size);
// Writes up to `size` bytes: the count written (maybe fewer), -1 on an error or a time-out.
long long SendSome(SocketHandle socket, const void* data, std::size_t size);
// Writes what the socket's send buffer takes now, never waiting for the peer to read: the count
// written, 0 when the buffer is full, -1 on an error.
long long SendWithoutWaiting(SocketHandle socket, const void* data, std::size_t size);
// Makes the socket's calls return at once instead of waiting; false when that can't be set.
bool SetNonBlocking(SocketHandle socket);
// Sends small writes at once instead of gathering them (no Nagle delay); false when refused.
bool SetNoDelay(SocketHandle socket);
// What a receive that never waits found.
enum class ReceiveStatus {
    Data,        // `count` bytes came
    Closed,      // the peer closed its end
    WouldBlock,  // nothing more for now
    Failed,      // the connection erred
};
// Reads up to `size` bytes without waiting; the count read in *count when it says Data.
ReceiveStatus ReceiveWithoutWaiting(SocketHandle socket, void* data, std::size_t size, std::size_t* count);
// Ends both directions of a connection, so a receive blocked on it in another thread returns.
void ShutdownSocket(SocketHandle socket);
void CloseSocket(SocketHandle socket);

// The IPv4 addresses a lookup of this machine's own host name gives, as dotted quads in the
// order the lookup gives them (repeats and loopback addresses included); empty when the host
// name or its lookup fails.
std::vector<std::string> HostNameAddresses();

} // namespace kx::platform
