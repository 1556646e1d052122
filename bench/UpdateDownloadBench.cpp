// The updater's download of a 200 MiB archive from a loopback HTTPS server: fetched, hashed
// with SHA-512, checked and unpacked by kx::update::Download, against the command line doing the
// same in three steps (curl writing the body to a file, sha512sum of it, then unpacking it: bsdtar
// -xf where it is installed, else unzip).
//   bench_UpdateDownloadBench   ours (BM_UpdateDownload200MiB) and the tools' (BM_Tools200MiB)
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sodium.h>

#include "dist/Signatures.h"
#include "dist/Update.h"
#include "../tests/dist/LoopbackHttp.h"
#include "../tests/dist/StoredZip.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kPayload = size_t(200) << 20;

// Owns everything both benchmarks share. A null server after construction means the certificate
// could not be made, and the benchmarks test for that. The server's handler captures this, so the
// object must not move.
struct Fixture {
    // The process id keeps two runs at the same time out of each other's folder.
    fs::path folder = fs::temp_directory_path() / ("kx_update_bench_" + std::to_string(::getpid()));
    fs::path cert, key;
    std::string archive;
    kx::update::Info offer;
    std::unique_ptr<loopback::Server> server;
    Fixture() {
        fs::create_directories(folder / "game");
        std::ofstream(folder / "game" / "quillmoor_player") << "old";
        if (!loopback::MakeCertificate(folder, &cert, &key)) return;
        setenv("KX_HTTP_CA_FILE", cert.c_str(), 1);
        std::string payload(kPayload, '\0');
        // Fills the payload with bytes that vary but are the same in every run. The product is 64
        // bits wide and the low byte after the shift is kept: i = 1 gives 324027, stored as 187.
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 2654435761u) >> 13);
        archive = storedzip::Make({{"bargame/quillmoor_player", payload, 0755}});
        std::vector<uint8_t> digest(crypto_hash_sha512_BYTES);
        // The hash and the size describe the whole archive as served, not the payload inside it.
        crypto_hash_sha512(digest.data(), reinterpret_cast<const unsigned char*>(archive.data()), archive.size());
        offer.url = "bargame.zip";
        offer.sha512 = kx::Base64Encode(digest);
        offer.size = static_cast<int64_t>(archive.size());
        // Every request gets the archive, whatever its path, so the updater and curl receive the
        // same body.
        server = std::make_unique<loopback::Server>([this](const loopback::Request&) { return loopback::Reply(200, archive); },
                                                    cert, key);
    }
    ~Fixture() {
        // The server goes first, since its handler reads archive and its certificate files lie in
        // the folder removed next.
        server.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};
// Built on the first call and kept until exit, so the archive is made once, outside the timed
// loops.
Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

void BM_UpdateDownload200MiB(benchmark::State& state) {
    Fixture& f = Shared();
    if (!f.server) return state.SkipWithError("no certificate (openssl)");
    const std::atomic<bool> cancel{false};
    for (auto _ : state) {
        fs::path root;
        std::string error;
        if (!kx::update::Download(f.server->Url("/games"), f.offer, f.folder / "game", f.folder / "game" / "quillmoor_player",
                                  &root, {}, cancel, &error))
            state.SkipWithError(("Download failed: " + error).c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.archive.size()));
}
// Wall time is used because the server's work, and in the other benchmark the child processes,
// would not show in this thread's CPU time.
BENCHMARK(BM_UpdateDownload200MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Tools200MiB(benchmark::State& state) {
    Fixture& f = Shared();
    if (!f.server) return state.SkipWithError("no certificate (openssl)");
    const std::string work = (f.folder / "tools").string();
    // Chosen once before timing; the shell returns 0 only if it finds bsdtar.
    const std::string unpack = std::system("command -v bsdtar > /dev/null") == 0
                                   ? "bsdtar -xf '" + work + "/a.zip' -C '" + work + "/out'"
                                   : "unzip -qo '" + work + "/a.zip' -d '" + work + "/out'";
    // The steps are joined by &&, so the first failure ends the command with a nonzero status, and
    // --fail makes HTTP errors count as one. Clearing the work folder is part of each timed run.
    const std::string command = "rm -rf '" + work + "' && mkdir -p '" + work + "/out' && curl -sS --fail --cacert '" +
                                f.cert.string() + "' -o '" + work + "/a.zip' '" + f.server->Url("/games/bargame.zip") +
                                "' && sha512sum '" + work + "/a.zip' > /dev/null && " + unpack;
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("the tools failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.archive.size()));
}
BENCHMARK(BM_Tools200MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
