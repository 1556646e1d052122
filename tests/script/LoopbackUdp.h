#pragma once
// A UDP socket of a test on 127.0.0.1 at a free port: what the engine sends there waits in it
// until the test reads it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace nettest {

struct LoopbackListener {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int port = 0;

    LoopbackListener() {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at));
        socklen_t size = sizeof(at);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
        port = ntohs(at.sin_port);
    }
    ~LoopbackListener() { ::close(fd); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // The next datagram within the wait; "" when none came.
    std::string Receive(int wait_ms = 1000) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0) return "";
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
    }
    // Every datagram waiting now.
    std::vector<std::string> Waiting() {
        std::vector<std::string> got;
        for (std::string d = Receive(200); !d.empty(); d = Receive(200)) got.push_back(d);
        return got;
    }
};

} // namespace nettest
