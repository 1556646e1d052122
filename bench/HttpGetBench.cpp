// The web client's download speed: HttpGet of a 256 MiB body from a loopback HTTPS server the
// benchmark starts, against the curl command line fetching the same body to /dev/null.
//   bench_HttpGetBench   ours (BM_HttpGet256MiB) and curl's (BM_Curl256MiB)
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dist/Http.h"
#include "../tests/dist/LoopbackHttp.h"

namespace fs = std::filesystem;

namespace {

// 268,435,456 bytes. The announced length, the filler and the check on what arrived all use this
// one value.
constexpr uint64_t kBody = uint64_t(256) << 20;

// The server and its certificate, made once; KX_HTTP_CA_FILE names the certificate.
struct SecureServer {
    fs::path folder = fs::temp_directory_path() / ("kx_http_bench_" + std::to_string(::getpid()));
    fs::path cert, key;
    // Stays null when no certificate could be made, which both benchmarks test before they ask for
    // a URL.
    std::unique_ptr<loopback::Server> server;
    SecureServer() {
        fs::create_directories(folder);
        if (!loopback::MakeCertificate(folder, &cert, &key)) return;
        // Set for the whole process before the first request, replacing any value from outside.
        // Curl gets the same certificate through --cacert instead.
        setenv("KX_HTTP_CA_FILE", cert.c_str(), 1);
        server = std::make_unique<loopback::Server>(
            [](const loopback::Request&) {
                loopback::Answer answer = loopback::Reply(200, "");
                // Only the response head is built as a string. The body is given as a filler
                // count, which must equal Content-Length or the client would see a short or
                // overlong body.
                answer.bytes = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
                answer.filler = kBody;
                return answer;
            },
            cert, key);
    }
    ~SecureServer() {
        // The server goes first, while its certificate and key are still on disk. Left to the
        // member's own destruction, it would outlive the folder.
        server.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};
// Built by whichever benchmark runs first and shared by the other, so making the certificate stays
// outside both timed loops.
SecureServer& Server() {
    static SecureServer server;
    return server;
}

void BM_HttpGet256MiB(benchmark::State& state) {
    SecureServer& s = Server();
    if (!s.server) return state.SkipWithError("no certificate (openssl)");
    for (auto _ : state) {
        uint64_t received = 0;
        std::string error;
        // The comma expression adds the piece's size and then returns true, so the body is counted
        // and not kept.
        const bool ok = kx::HttpGet(s.server->Url("/big"), 30000,
                                    [&](const char*, size_t size, int64_t) { return received += size, true; }, &error);
        // A successful return isn't enough: the count must also match, so a cut-off body can't
        // pass as a fast download.
        if (!ok || received != kBody) state.SkipWithError(("HttpGet failed: " + error).c_str());
    }
    // Gives the report its bytes per second: 5 iterations make 1,342,177,280 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_HttpGet256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Curl256MiB(benchmark::State& state) {
    SecureServer& s = Server();
    if (!s.server) return state.SkipWithError("no certificate (openssl)");
    // With --fail an HTTP error gives a non-zero exit status, which the loop checks. Starting the
    // curl process is part of the measured time.
    const std::string command = "curl -sS --fail --cacert '" + s.cert.string() + "' -o /dev/null '" + s.server->Url("/big") + "'";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_Curl256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
