// The live link's wire protocol: what one line from the modelling tool does. Blob headers, queued
// edits, direct edits (transform, light, visibility) and the other messages kept for the viewer.
#include <cmath>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>

#include "base/Log.h"
#include "devtools/LiveJson.h"
#include "devtools/LiveLink.h"
#include "net/PeerJson.h"
#include "physics/PhysicsWorld.h"
#include "scene/Components.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"

namespace kx {

namespace {

using nlohmann::json;

enum class LineKind { Blob, Queued, Direct, Other };

LineKind KindOf(const std::string& op) {
    if (op == "blob") return LineKind::Blob;
    if (op == "mesh" || op == "material" || op == "objects" || op == "delete" || op == "camera" || op == "ping")
        return LineKind::Queued;
    if (op == "transform" || op == "light" || op == "visible") return LineKind::Direct;
    return LineKind::Other;
}

// The turn that takes the tool's Z-up axes to the engine's Y-up ones: -90 degrees about X.
glm::mat4 ZUpToYUpMatrix() {
    const float half = -glm::pi<float>() / 4.0f;
    return glm::mat4_cast(glm::quat(std::cos(half), std::sin(half), 0.0f, 0.0f));
}

// The tool's world matrix (16 numbers, column-major, Z up) as the engine's; throws NotFinite
// when a number or the turned matrix isn't finite as a float.
glm::mat4 EngineWorldMatrix(const json& elements, bool light) {
    glm::mat4 m(1.0f);
    for (int column = 0; column < 4; ++column)
        for (int row = 0; row < 4; ++row)
            m[column][row] = livejson::FiniteElement(elements, static_cast<std::size_t>(column * 4 + row), "matrix");
    const glm::mat4 c = ZUpToYUpMatrix();
    glm::mat4 w = c * m * glm::inverse(c);
    if (light) w = w * c;
    for (int column = 0; column < 4; ++column)
        livejson::RequireFinite("matrix", w[column].x, w[column].y, w[column].z, w[column].w);
    return w;
}

void ApplyTransform(entt::entity e, const json& message, Scene& scene, PhysicsWorld& physics, int& applied) {
    const json* matrix = livejson::Find(message, "matrix");
    if (!matrix || !matrix->is_array() || matrix->size() != 16) return;
    const glm::mat4 w = EngineWorldMatrix(*matrix, scene.registry.all_of<Light>(e));
    const glm::quat rotation = MatrixRotation(w);
    livejson::RequireFinite("matrix", rotation.x, rotation.y, rotation.z, rotation.w);
    scene.SetWorldMatrix(e, w);
    if (physics.HasBody(e)) physics.Teleport(e, glm::vec3(w[3]), rotation);
    ++applied;
}

void ApplyLight(entt::entity e, const json& message, Scene& scene, int& applied) {
    Light* light = scene.registry.try_get<Light>(e);
    if (!light) return;
    // Everything is read before anything is written, so a wrong type changes nothing.
    Light edited = *light;
    // A number that isn't finite as a float drops the whole edit (NotFinite).
    if (const json* color = livejson::Find(message, "color"); color && color->is_array() && color->size() >= 3)
        edited.color = {livejson::FiniteElement(*color, 0, "color"), livejson::FiniteElement(*color, 1, "color"),
                        livejson::FiniteElement(*color, 2, "color")};
    edited.intensity = livejson::FiniteNumber(message, "energy", edited.intensity);
    edited.sun_angle = livejson::FiniteNumber(message, "angle", edited.sun_angle);
    if (const json* size = livejson::Find(message, "size"); size && size->is_array() && size->size() >= 2)
        edited.area_size = {livejson::FiniteElement(*size, 0, "size"), livejson::FiniteElement(*size, 1, "size")};
    if (livejson::Find(message, "spot_size")) {
        const float outer = livejson::FiniteNumber(message, "spot_size", 0.0f) * 0.5f;
        const float blend = livejson::FiniteNumber(message, "spot_blend", 0.15f);
        edited.outer_cone = outer;
        edited.inner_cone = outer - blend * outer;
        livejson::RequireFinite("spot_blend", edited.inner_cone);
    }
    edited.cast_shadows = livejson::Bool(message, "shadow", edited.cast_shadows);
    edited.range = std::max(0.0f, livejson::FiniteNumber(message, "range", edited.range));
    *light = std::move(edited);
    ++applied;
}

void ApplyVisible(entt::entity e, const json& message, Scene& scene, int& applied) {
    MeshRenderer* renderer = scene.registry.try_get<MeshRenderer>(e);
    if (!renderer) return;
    renderer->visible = livejson::Bool(message, "value", renderer->visible);
    ++applied;
}

void ApplyDirectEdit(const std::string& op, const json& message, Scene& scene, PhysicsWorld& physics, int& applied) {
    const entt::entity e = scene.FindEntity(livejson::String(message, "name"));
    if (e == entt::null || !scene.registry.valid(e)) return;
    if (op == "transform") ApplyTransform(e, message, scene, physics, applied);
    else if (op == "light") ApplyLight(e, message, scene, applied);
    else ApplyVisible(e, message, scene, applied);
}

// The answer to a queued edit that never reaches the queue.
json RefusedEdit(const json& message, const std::string& op, const std::string& error) {
    json reply = {{"op", "ack"}, {"ok", false}, {"error", error}};
    if (!op.empty()) reply["what"] = op;
    if (const json* seq = livejson::Echoable(message, "seq")) reply["seq"] = *seq;
    return reply;
}

} // namespace

BlobHeaderLine ReadBlobHeaderFields(const json& message) {
    BlobHeaderLine header;
    // Read in this order: the count of the raw bytes that follow stands even when a later key
    // doesn't read.
    try {
        header.bytes = livejson::Unsigned(message, "bytes");
        header.id = livejson::String(message, "id");
        header.total = livejson::Unsigned(message, "total");
        header.offset = livejson::Unsigned(message, "offset");
    } catch (const livejson::WrongKeyType& wrong) {
        header.wrong_key = wrong.key;
        header.id.clear();
        return header;
    }
    header.good = !header.id.empty() && header.total <= LiveLinkServer::kMaxBlobTotal && header.offset <= header.total &&
                  header.bytes <= header.total - header.offset;
    return header;
}

std::optional<BlobHeaderLine> BlobHeaderOf(std::string_view line) {
    if (!MayNameBlob(line)) return std::nullopt;
    // The handler's own steps up to its choice of the blob header (HandleLine).
    if (net::NestsDeeperThan(line.data(), line.size())) return std::nullopt;
    const json message = json::parse(line.begin(), line.end(), nullptr, false);
    if (!message.is_object()) return std::nullopt;
    const json* op = livejson::Find(message, "op");
    if (!op || !op->is_string() || op->get_ref<const std::string&>() != "blob") return std::nullopt;
    return ReadBlobHeaderFields(message);
}

void LiveLinkServer::ReadBlobHeader(Client& client, const json& message, std::string_view line) {
    // The raw bytes that follow are consumed whatever the header says; a header whose counts
    // can't be read skips nothing, since how many bytes follow isn't known.
    const BlobHeaderLine header = ReadBlobHeaderFields(message);
    client.blob_remaining = header.bytes;
    client.blob_id = header.id;
    client.blob_offset = header.offset;
    if (!header.wrong_key.empty()) throw livejson::WrongKeyType{header.wrong_key};
    if (!header.good) {
        Log(LogLevel::Warn, "Live link: a bad blob header (%s) - its bytes are skipped", std::string(line).c_str());
        client.blob_id.clear();
        return;
    }
    // The storage the reader thread made for these bytes, stored there as they came.
    std::shared_ptr<kx::BlobBytes> placed;
    if (client.channel && header.bytes > 0) placed = client.channel->TakePlaced(client.line_end);
    if (placed && placed->size() != header.total) placed.reset();
    Blob& blob = client.blobs[header.id];
    if (!blob.data || blob.data->size() != header.total) {
        // A connection past its caps is closed before the bytes are reserved.
        blob.data.reset();
        if (client.blobs.size() > kMaxBlobsHeld) {
            RefuseBlob(client, header.id, "Live link: a connection sent more than it may hold - closed");
            return;
        }
        // Placed storage is counted among the blobs alive already.
        if (BlobMemory::alive + (placed ? 0 : header.total) > kMaxBlobBytesInAll) {
            RefuseBlob(client, header.id, "Live link: the blobs of all connections would pass 2 GiB - a connection refused");
            return;
        }
        blob.data = placed ? std::move(placed) : std::make_shared<kx::BlobBytes>(static_cast<std::size_t>(header.total));
        blob.received = 0;
        blob.covered.clear();
    }
}

void LiveLinkServer::RefuseBlob(Client& client, const std::string& id, const char* warning) {
    client.blobs.erase(id);
    client.blob_id.clear();
    client.closing = true;
    Log(LogLevel::Warn, "%s", warning);
}

void LiveLinkServer::KeepMessage(std::string_view line) {
    if (!keep_messages || messages.size() >= kMaxMessages) return;
    if (message_bytes + line.size() > kMaxMessageBytes) {
        Log(LogLevel::Warn, "Live link: a message of %zu bytes past the %zu MiB the viewer keeps - dropped", line.size(),
            kMaxMessageBytes >> 20);
        return;
    }
    message_bytes += line.size();
    messages.emplace_back(line);
}

void LiveLinkServer::QueueEdit(Client& client, json& message, const std::string& op) {
    std::shared_ptr<kx::BlobBytes> data;
    const std::string blob_id = livejson::String(message, "blob");
    if (!blob_id.empty()) {
        const auto it = client.blobs.find(blob_id);
        if (it == client.blobs.end() || !it->second.Complete()) {
            Log(LogLevel::Warn, "Live link: %s named blob %s, which hasn't all come - skipped", op.c_str(),
                blob_id.c_str());
            if (livejson::Find(message, "seq")) QueueLine(client, livejson::Dump(RefusedEdit(message, "", "blob missing")));
            if (it != client.blobs.end()) client.blobs.erase(it);
            return;
        }
        data = it->second.data;
        client.blobs.erase(it);
    }
    if (edits.size() >= kMaxEdits) {
        Log(LogLevel::Warn, "Live link: edits piling up - the oldest dropped");
        edits.erase(edits.begin());
    }
    edits.push_back(Edit{std::move(message), std::move(data), client.id});
}

void LiveLinkServer::HandleLine(Client& client, std::string_view line, Scene& scene, PhysicsWorld& physics,
                                int& applied) {
    // Deeper than the network lets a peer nest, a line is refused before it is parsed: the parse
    // and every copy of what it held would recurse that deep.
    if (net::NestsDeeperThan(line.data(), line.size())) {
        client.first_line_seen = true;
        Log(LogLevel::Warn, "Live link: a line nested deeper than %d levels - dropped", net::kJsonDepthLimit);
        return;
    }
    json message = json::parse(line.begin(), line.end(), nullptr, false);
    if (!client.first_line_seen && !line.empty() && line != "\r") {
        client.first_line_seen = true;
        // A web page can reach the port too: its request line is no JSON object.
        if (!message.is_object()) {
            Log(LogLevel::Warn, "Live link: not the add-on (%s…) - connection closed", std::string(line.substr(0, 40)).c_str());
            client.closing = true;
            return;
        }
    }
    if (!message.is_object()) return;
    const json* opValue = livejson::Find(message, "op");
    if (opValue && !opValue->is_string()) {
        Log(LogLevel::Warn, "Live link: a message whose op isn't a text - dropped");
        return;
    }
    const std::string op = opValue ? opValue->get<std::string>() : std::string();
    const LineKind kind = KindOf(op);
    try {
        switch (kind) {
        case LineKind::Blob: ReadBlobHeader(client, message, line); break;
        case LineKind::Queued: QueueEdit(client, message, op); break;
        case LineKind::Direct: ApplyDirectEdit(op, message, scene, physics, applied); break;
        case LineKind::Other: KeepMessage(line); break;
        }
    } catch (const livejson::WrongKeyType& wrong) {
        if (kind == LineKind::Queued) {
            QueueLine(client, livejson::Dump(RefusedEdit(message, op, livejson::WrongTypeText(wrong))));
        } else {
            Log(LogLevel::Warn, "Live link: a %s message's %s has the wrong type - dropped", op.c_str(), wrong.key.c_str());
        }
    } catch (const livejson::NotFinite& bad) {
        const json* name = livejson::Find(message, "name");
        Log(LogLevel::Warn, "Live link: the %s edit of %s has a %s that isn't a finite number - dropped", op.c_str(),
            name && name->is_string() ? name->get_ref<const std::string&>().c_str() : "", bad.key.c_str());
    }
}

} // namespace kx
