#pragma once
// A small HTTP and HTTPS server on 127.0.0.1 for the web client's tests, the end-to-end runs and
// the benchmark: one connection at a time, each answered by the test's handler with the exact
// bytes it chooses. HTTPS uses a self-signed certificate for 127.0.0.1 that the openssl command
// makes; that certificate is its own authority (KX_HTTP_CA_FILE).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace loopback {

// A loopback port nothing listens on.
inline int ClosedPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(s, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(s);
    return ntohs(address.sin_port);
}

struct Request {
    std::string method;
    std::string target;
    std::string head;  // the request line and headers
    std::string body;
};

struct Answer {
    std::string bytes;         // sent as they are: status line, headers, body
    uint64_t filler = 0;       // then this many bytes of 'q', in 64 KiB writes
    bool close_at_once = false;  // close without sending anything
    std::vector<std::string> pieces;  // then these, each after a pause of `pause_ms`
    int pause_ms = 0;
};

using Handler = std::function<Answer(const Request&)>;

// These bytes as they are; an answer that closes the connection without any.
inline Answer Raw(std::string bytes) {
    Answer answer;
    answer.bytes = std::move(bytes);
    return answer;
}
inline Answer ClosedAtOnce() {
    Answer answer;
    answer.close_at_once = true;
    return answer;
}

// A status line, Content-Length (unless `length` is false) and the body.
inline Answer Reply(int status, const std::string& body, bool length = true, const std::string& extra = "") {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n" + extra;
    if (length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return Raw(head + "\r\n" + body);
}

// Writes cert.pem and key.pem for 127.0.0.1 into `folder`; the certificate is its own authority.
inline bool MakeCertificate(const std::filesystem::path& folder, std::filesystem::path* cert,
                            std::filesystem::path* key) {
    *cert = folder / "cert.pem";
    *key = folder / "key.pem";
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                key->string() + "' -out '" + cert->string() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0 && std::filesystem::exists(*cert);
}

class Server {
public:
    // Plain HTTP without certificate files; HTTPS with them.
    explicit Server(Handler handler, const std::filesystem::path& cert = {}, const std::filesystem::path& key = {})
        : handler_(std::move(handler)) {
        if (!cert.empty()) {
            tls_ = SSL_CTX_new(TLS_server_method());
            if (SSL_CTX_use_certificate_file(tls_, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
                SSL_CTX_use_PrivateKey_file(tls_, key.c_str(), SSL_FILETYPE_PEM) != 1)
                return;
        }
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 8) != 0) return;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~Server() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
        if (tls_) SSL_CTX_free(tls_);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int Port() const { return port_; }
    std::string Url(const std::string& path = "/") const {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::vector<Request> Requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // The filler bytes the client took before it closed the connection.
    uint64_t FillerSent() const { return filler_sent_; }

private:
    // One connection's reading and writing, plain or through TLS.
    struct Connection {
        int fd = -1;
        SSL* ssl = nullptr;
        long Read(char* data, size_t size) {
            return ssl ? SSL_read(ssl, data, static_cast<int>(size)) : ::recv(fd, data, size, 0);
        }
        bool Write(const char* data, size_t size) {
            while (size > 0) {
                const long n = ssl ? SSL_write(ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 20)))
                                   : ::send(fd, data, size, MSG_NOSIGNAL);
                if (n <= 0) return false;
                data += n;
                size -= static_cast<size_t>(n);
            }
            return true;
        }
    };

    void Serve() {
        while (!stop_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0) continue;
            Connection c;
            c.fd = ::accept(listener_, nullptr, nullptr);
            if (c.fd < 0) continue;
            timeval limit{5, 0};
            ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            if (tls_) {
                c.ssl = SSL_new(tls_);
                SSL_set_fd(c.ssl, c.fd);
                if (SSL_accept(c.ssl) != 1) {
                    Close(c);
                    continue;
                }
            }
            Request request;
            if (ReadRequest(c, request)) Answer(c, request);
            Close(c);
        }
    }

    static bool ReadRequest(Connection& c, Request& request) {
        std::string bytes;
        char buffer[65536];
        size_t head = std::string::npos, length = 0;
        while (head == std::string::npos || bytes.size() < head + 4 + length) {
            const long n = c.Read(buffer, sizeof buffer);
            if (n <= 0) return false;
            bytes.append(buffer, static_cast<size_t>(n));
            if (head == std::string::npos && (head = bytes.find("\r\n\r\n")) != std::string::npos) {
                std::string lower = bytes.substr(0, head);
                std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
                const size_t at = lower.find("content-length: ");
                length = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 16));
            }
        }
        request.head = bytes.substr(0, head);
        request.body = bytes.substr(head + 4, length);
        request.method = request.head.substr(0, request.head.find(' '));
        const size_t start = request.head.find(' ') + 1;
        request.target = request.head.substr(start, request.head.find(' ', start) - start);
        return true;
    }

    void Answer(Connection& c, const Request& request) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }
        const loopback::Answer answer = handler_(request);
        if (answer.close_at_once) return;
        if (!c.Write(answer.bytes.data(), answer.bytes.size())) return;
        const std::string block(65536, 'q');
        for (uint64_t left = answer.filler; left > 0;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
            if (!c.Write(block.data(), n)) return;
            left -= n;
            filler_sent_ += n;
        }
        for (const std::string& piece : answer.pieces) {
            std::this_thread::sleep_for(std::chrono::milliseconds(answer.pause_ms));
            if (!c.Write(piece.data(), piece.size())) return;
        }
    }

    static void Close(Connection& c) {
        if (c.ssl) {
            SSL_shutdown(c.ssl);
            SSL_free(c.ssl);
        }
        ::shutdown(c.fd, SHUT_RDWR);
        ::close(c.fd);
    }

    Handler handler_;
    SSL_CTX* tls_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> filler_sent_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Request> requests_;
};

} // namespace loopback
