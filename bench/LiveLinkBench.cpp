// The live link's two heavy paths.
// `Blobs/engine/16` sends 256 MiB of blob chunks over loopback to the server, which Poll takes at
// 16 frames a second until the edit naming the blob is queued (`Blobs/engine/0`: Poll back to back,
// the server's own cost); `Blobs/peer` has socat copy the same bytes from one loopback socket to
// another, read at the far end (its argument only pairs it). `Prepare/engine` is PrepareMesh
// of a 200,000-triangle mesh with two levels of detail; `Prepare/peer` is the same decoding, the
// tangent pass as a bare loop and the same meshoptimizer calls. `Blobs/floor` is the intake's own
// floor under the server's rules (a thread reads every byte into storage that keeps it, the frame
// takes what has come at the same frame rate: the chunks sent in rising order are stored in place).
//
// Ratios, engine over peer, and over the floor:
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_LiveLinkBench engine peer
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_LiveLinkBench engine floor --benchmark_filter=Blobs
#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <meshoptimizer.h>
#include <nlohmann/json.hpp>

#include "devtools/LiveEdits.h"
#include "devtools/LiveLink.h"
#include "gameplay/Navigation.h"
#include "physics/PhysicsWorld.h"
#include "platform/Platform.h"
#include "platform/Sockets.h"
#include "render_data/RenderFlags.h"
#include "scene/Scene.h"

namespace {

constexpr std::size_t kBlobBytes = 256u << 20;
constexpr std::size_t kChunk = 1u << 20;
const std::chrono::microseconds kFrame(62500);  // 16 frames a second

// The engine's memory policy, which every run sets at its start, for every benchmark and both sides.
const bool kEngineMemoryPolicy = [] {
    kx::platform::KeepFreedMemoryForReuse();
    return true;
}();

int FreePort() {
    const kx::platform::SocketHandle s = kx::platform::ListenOnLoopback(0, 1, nullptr);
    const int port = kx::platform::LocalPort(s);
    kx::platform::CloseSocket(s);
    return port;
}

void SendAll(kx::platform::SocketHandle s, const char* data, std::size_t size) {
    for (std::size_t at = 0; at < size;) {
        const long long n = kx::platform::SendSome(s, data + at, size - at);
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
    }
}

// The tool's side: the blob in 1 MiB chunks, each after its header, then the edit naming it.
void SendBlob(int port, const std::vector<char>& bytes) {
    const kx::platform::SocketHandle s = kx::platform::ConnectToLoopback(port);
    for (std::size_t offset = 0; offset < bytes.size(); offset += kChunk) {
        const nlohmann::json header = {{"op", "blob"}, {"id", "b"}, {"total", bytes.size()}, {"offset", offset}, {"bytes", kChunk}};
        const std::string line = header.dump() + "\n";
        SendAll(s, line.data(), line.size());
        SendAll(s, bytes.data() + offset, kChunk);
    }
    const std::string edit = R"({"op":"mesh","blob":"b","seq":1})" "\n";
    SendAll(s, edit.data(), edit.size());
    char reply[256];
    kx::platform::SetReceiveTimeout(s, 5000);
    (void)kx::platform::ReceiveSome(s, reply, sizeof reply);  // the greeting; then the engine is done with us
    kx::platform::CloseSocket(s);
}

void Blobs_engine(benchmark::State& state) {
    kx::GlRendererActive = false;
    const std::vector<char> bytes(kBlobBytes, 'x');
    const int port = FreePort();
    ::setenv("KX_LIVE_LINK_PORT", std::to_string(port).c_str(), 1);
    kx::LiveLinkServer server;
    if (!server.Listen()) {
        state.SkipWithError("the live link didn't listen");
        return;
    }
    kx::Scene scene;
    kx::PhysicsWorld physics;
    for (auto _ : state) {
        std::thread tool(SendBlob, port, std::cref(bytes));
        std::vector<kx::LiveLinkServer::Edit> taken;
        const bool paced = state.range(0) > 0;
        while (taken.empty()) {
            const auto frameStart = std::chrono::steady_clock::now();
            server.Poll(scene, physics);
            taken = server.TakeEdits();
            if (taken.empty() && paced) std::this_thread::sleep_until(frameStart + kFrame);
        }
        tool.join();
        server.Poll(scene, physics);  // the closed connection goes
        if (!taken[0].blob || taken[0].blob->size() != kBlobBytes) {
            state.SkipWithError("the edit didn't get the whole blob");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobBytes));
}
BENCHMARK(Blobs_engine)->Name("Blobs/engine")->Arg(16)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The bytes the tool sends for one blob: each chunk's header line and bytes, then the edit.
std::size_t WireBytes() {
    std::size_t total = std::string(R"({"op":"mesh","blob":"b","seq":1})" "\n").size();
    for (std::size_t offset = 0; offset < kBlobBytes; offset += kChunk) {
        const nlohmann::json header = {{"op", "blob"}, {"id", "b"}, {"total", kBlobBytes}, {"offset", offset}, {"bytes", kChunk}};
        total += header.dump().size() + 1 + kChunk;
    }
    return total;
}

// The floor of the engine's intake under the server's own rules: the same tool, whose every byte
// a thread reads as it comes into storage that keeps them all, while the frame takes what has come
// (the server copies none of a blob's chunks sent in rising order), at the same frame rate (or
// back to back), parsing nothing.
void Blobs_floor(benchmark::State& state) {
    const std::vector<char> bytes(kBlobBytes, 'x');
    const std::size_t wire = WireBytes();
    const bool paced = state.range(0) > 0;
    for (auto _ : state) {
        const kx::platform::SocketHandle listener = kx::platform::ListenOnLoopback(0, 1, nullptr);
        const int port = kx::platform::LocalPort(listener);
        std::thread tool(SendBlob, port, std::cref(bytes));
        const kx::platform::SocketHandle client = kx::platform::AcceptConnection(listener);
        kx::platform::SendSome(client, "{}\n", 3);  // the greeting the tool waits for at its end
        std::uint8_t* kept = kx::platform::MapZeroedBytes(wire);
        std::atomic<std::size_t> got{0};
        std::thread reader([&] {
            while (got < wire) {
                const long long n = kx::platform::ReceiveSome(client, kept + got, std::min<std::size_t>(1u << 20, wire - got));
                if (n <= 0) return;
                got += static_cast<std::size_t>(n);
            }
        });
        std::size_t taken = 0;
        while (taken < wire) {
            const auto frameStart = std::chrono::steady_clock::now();
            taken = got.load();
            if (taken < wire && paced) std::this_thread::sleep_until(frameStart + kFrame);
        }
        reader.join();
        tool.join();
        kx::platform::UnmapZeroedBytes(kept, wire);
        kx::platform::CloseSocket(client);
        kx::platform::CloseSocket(listener);
        if (taken != wire) {
            state.SkipWithError("the floor didn't take every byte the tool sent");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobBytes));
}
BENCHMARK(Blobs_floor)->Name("Blobs/floor")->Arg(16)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void Blobs_peer(benchmark::State& state) {
    const std::vector<char> bytes(kBlobBytes, 'x');
    for (auto _ : state) {
        state.PauseTiming();
        const int in = FreePort();
        const kx::platform::SocketHandle sinkListen = kx::platform::ListenOnLoopback(0, 1, nullptr);
        const int out = kx::platform::LocalPort(sinkListen);
        const pid_t socat = ::fork();
        if (socat == 0) {
            const std::string from = "TCP-LISTEN:" + std::to_string(in) + ",bind=127.0.0.1,reuseaddr";
            const std::string to = "TCP:127.0.0.1:" + std::to_string(out);
            ::execlp("socat", "socat", "-u", "-b", "65536", from.c_str(), to.c_str(), nullptr);
            ::_exit(127);
        }
        kx::platform::SocketHandle source = kx::platform::kInvalidSocket;
        int status = 0;
        while (source == kx::platform::kInvalidSocket) {
            if (::waitpid(socat, &status, WNOHANG) == socat) break;  // it couldn't start
            source = kx::platform::ConnectToLoopback(in);
        }
        if (source == kx::platform::kInvalidSocket) {
            kx::platform::CloseSocket(sinkListen);
            state.SkipWithError("socat didn't start (tools/setup.sh --bench installs it)");
            break;
        }
        state.ResumeTiming();
        std::thread writer([&] {
            SendAll(source, bytes.data(), bytes.size());
            kx::platform::CloseSocket(source);
        });
        const kx::platform::SocketHandle sink = kx::platform::AcceptConnection(sinkListen);
        std::vector<char> buffer(65536);
        std::size_t got = 0;
        while (got < bytes.size()) {
            const long long n = kx::platform::ReceiveSome(sink, buffer.data(), buffer.size());
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        writer.join();
        state.PauseTiming();
        kx::platform::CloseSocket(sink);
        kx::platform::CloseSocket(sinkListen);
        ::kill(socat, SIGTERM);
        ::waitpid(socat, &status, 0);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobBytes));
}
BENCHMARK(Blobs_peer)->Name("Blobs/peer")->Arg(16)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A flat grid of n x n quads in the tool's axes with UVs, as a raw mesh blob.
struct GridBlob {
    std::shared_ptr<kx::BlobBytes> bytes = std::make_shared<kx::BlobBytes>();
    uint32_t vertices = 0, triangles = 0;
};

GridBlob MakeGrid(int n) {
    GridBlob g;
    std::vector<float> positions, normals, uvs;
    std::vector<uint32_t> indices;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x) {
            // A gentle wave so the simplifier has curvature to keep.
            positions.insert(positions.end(), {float(x), float(y), 0.3f * std::sin(0.2f * x) * std::cos(0.15f * y)});
            normals.insert(normals.end(), {0.0f, 0.0f, 1.0f});
            uvs.insert(uvs.end(), {float(x) / n, float(y) / n});
        }
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const uint32_t a = y * (n + 1) + x, c = a + n + 1;
            indices.insert(indices.end(), {a, a + 1, c + 1, a, c + 1, c});
        }
    g.vertices = static_cast<uint32_t>((n + 1) * (n + 1));
    g.triangles = static_cast<uint32_t>(indices.size() / 3);
    auto append = [&](const void* p, std::size_t size) {
        const std::size_t at = g.bytes->size();
        g.bytes->resize(at + size);
        std::memcpy(g.bytes->data() + at, p, size);
    };
    append(positions.data(), positions.size() * 4);
    append(normals.data(), normals.size() * 4);
    append(uvs.data(), uvs.size() * 4);
    append(indices.data(), indices.size() * 4);
    return g;
}

const kx::LiveEdits::LodList kLods = {{0.5f, 0.3f}, {0.1f, 0.1f}};

void Prepare_engine(benchmark::State& state) {
    const GridBlob grid = MakeGrid(316);  // 199,712 triangles
    const nlohmann::json message = {{"op", "mesh"}, {"verts", grid.vertices}, {"tris", grid.triangles}, {"uv", true}};
    for (auto _ : state) {
        auto data = kx::LiveEdits::PrepareMesh(message, grid.bytes, kLods, false);
        benchmark::DoNotOptimize(data->lods.size());
    }
}
BENCHMARK(Prepare_engine)->Name("Prepare/engine")->Unit(benchmark::kMillisecond);

// The tangents of a triangle list, the plain way: per-triangle directions summed, then
// Gram-Schmidt against the normal with the handedness in w.
void BareTangents(std::vector<kx::Vertex>& v, const std::vector<uint32_t>& idx) {
    std::vector<glm::vec3> s(v.size(), glm::vec3(0.0f)), t(v.size(), glm::vec3(0.0f));
    for (std::size_t i = 0; i + 2 < idx.size(); i += 3) {
        const uint32_t a = idx[i], b = idx[i + 1], c = idx[i + 2];
        const glm::vec3 e1 = v[b].position - v[a].position, e2 = v[c].position - v[a].position;
        const glm::vec2 d1 = v[b].uv - v[a].uv, d2 = v[c].uv - v[a].uv;
        const float det = d1.x * d2.y - d2.x * d1.y;
        const float r = std::abs(det) > 1e-12f ? 1.0f / det : 0.0f;
        const glm::vec3 sd = (e1 * d2.y - e2 * d1.y) * r, td = (e2 * d1.x - e1 * d2.x) * r;
        for (uint32_t k : {a, b, c}) {
            s[k] += sd;
            t[k] += td;
        }
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
        const glm::vec3 n = v[i].normal;
        glm::vec3 tan = s[i] - n * glm::dot(n, s[i]);
        const float len = glm::length(tan);
        tan = len > 1e-12f ? tan / len : glm::vec3(1, 0, 0);
        v[i].tangent = glm::vec4(tan, glm::dot(glm::cross(n, tan), t[i]) < 0.0f ? -1.0f : 1.0f);
    }
}

void Prepare_peer(benchmark::State& state) {
    const GridBlob grid = MakeGrid(316);
    const uint8_t* bytes = grid.bytes->data();
    const std::size_t nv = grid.vertices, ni = std::size_t(grid.triangles) * 3;
    for (auto _ : state) {
        std::vector<kx::Vertex> v(nv);
        for (std::size_t i = 0; i < nv; ++i) {
            float p[3], n[3], uv[2];
            std::memcpy(p, bytes + 12 * i, 12);
            std::memcpy(n, bytes + 12 * nv + 12 * i, 12);
            std::memcpy(uv, bytes + 24 * nv + 8 * i, 8);
            v[i].position = {p[0], p[2], -p[1]};
            v[i].normal = {n[0], n[2], -n[1]};
            v[i].uv = {uv[0], 1.0f - uv[1]};
        }
        std::vector<uint32_t> idx(ni);
        std::memcpy(idx.data(), bytes + 32 * nv, ni * 4);
        BareTangents(v, idx);
        for (const auto& [ratio, screen] : kLods) {
            const std::size_t target = std::max<std::size_t>(3, 3 * (std::size_t(ratio * ni) / 3));
            std::vector<uint32_t> shadow(ni), out(ni);
            meshopt_generateShadowIndexBuffer(shadow.data(), idx.data(), ni, v.data(), nv, 12, sizeof(kx::Vertex));
            out.resize(meshopt_simplify(out.data(), shadow.data(), ni, &v[0].position.x, nv, sizeof(kx::Vertex), target,
                                        0.02f, 0, nullptr));
            if (out.size() > target + target / 4) {
                std::vector<uint32_t> sloppy(ni);
                sloppy.resize(meshopt_simplifySloppy(sloppy.data(), shadow.data(), ni, &v[0].position.x, nv,
                                                     sizeof(kx::Vertex), target, 0.2f, nullptr));
                if (!sloppy.empty() && sloppy.size() < out.size()) out.swap(sloppy);
            }
            std::vector<kx::Vertex> lod(nv);
            lod.resize(meshopt_optimizeVertexFetch(lod.data(), out.data(), out.size(), v.data(), nv, sizeof(kx::Vertex)));
            benchmark::DoNotOptimize(lod.data());
            (void)screen;
        }
    }
}
BENCHMARK(Prepare_peer)->Name("Prepare/peer")->Unit(benchmark::kMillisecond);

} // namespace
