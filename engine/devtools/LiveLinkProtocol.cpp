// The live link's wire protocol: what one line from the modelling tool does. Blob headers, queued
// edits, direct edits (transform, light, visibility) and the other messages kept for the viewer.
#include <cmath>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>

#include "core/Log.h"
#include "devtools/LiveJson.h"
#include "devtools/LiveLink.h"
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

// The tool's world matrix (16 numbers, column-major, Z up) as the engine's.
glm::mat4 EngineWorldMatrix(const json& elements, bool light) {
    glm::mat4 m(1.0f);
    for (int column = 0; column < 4; ++column)
        for (int row = 0; row < 4; ++row)
            m[column][row] = livejson::Element(elements, static_cast<std::size_t>(column * 4 + row), "matrix");
    const glm::mat4 c = ZUpToYUpMatrix();
    glm::mat4 w = c * m * glm::inverse(c);
    if (light) w = w * c;
    return w;
}

void ApplyTransform(entt::entity e, const json& message, Scene& scene, PhysicsWorld& physics, int& applied) {
    const json* matrix = livejson::Find(message, "matrix");
    if (!matrix || !matrix->is_array() || matrix->size() != 16) return;
    const glm::mat4 w = EngineWorldMatrix(*matrix, scene.registry.all_of<Light>(e));
    scene.SetWorldMatrix(e, w);
    if (physics.HasBody(e)) physics.Teleport(e, glm::vec3(w[3]), MatrixRotation(w));
    ++applied;
}

void ApplyLight(entt::entity e, const json& message, Scene& scene, int& applied) {
    Light* light = scene.registry.try_get<Light>(e);
    if (!light) return;
    // Everything is read before anything is written, so a wrong type changes nothing.
    Light edited = *light;
    if (const json* color = livejson::Find(message, "color"); color && color->is_array() && color->size() >= 3)
        edited.color = {livejson::Element(*color, 0, "color"), livejson::Element(*color, 1, "color"),
                        livejson::Element(*color, 2, "color")};
    edited.intensity = static_cast<float>(livejson::Number(message, "energy", edited.intensity));
    edited.sun_angle = static_cast<float>(livejson::Number(message, "angle", edited.sun_angle));
    if (const json* size = livejson::Find(message, "size"); size && size->is_array() && size->size() >= 2)
        edited.area_size = {livejson::Element(*size, 0, "size"), livejson::Element(*size, 1, "size")};
    if (livejson::Find(message, "spot_size")) {
        const float outer = static_cast<float>(livejson::Number(message, "spot_size")) * 0.5f;
        const float blend = static_cast<float>(livejson::Number(message, "spot_blend", 0.15));
        edited.outer_cone = outer;
        edited.inner_cone = outer - blend * outer;
    }
    edited.cast_shadows = livejson::Bool(message, "shadow", edited.cast_shadows);
    edited.range = std::max(0.0f, static_cast<float>(livejson::Number(message, "range", edited.range)));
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
    if (const json* seq = livejson::Find(message, "seq")) reply["seq"] = *seq;
    return reply;
}

} // namespace

void LiveLinkServer::ReadBlobHeader(Client& client, const json& message, const std::string& line) {
    // The raw bytes that follow are consumed whatever the header says; a header whose counts
    // can't be read skips nothing, since how many bytes follow isn't known.
    const uint64_t bytes = livejson::Unsigned(message, "bytes");
    client.blobRemaining = bytes;
    client.blobId.clear();
    const std::string id = livejson::String(message, "id");
    const uint64_t total = livejson::Unsigned(message, "total");
    const uint64_t offset = livejson::Unsigned(message, "offset");
    client.blobId = id;
    client.blobOffset = offset;
    const bool good = !id.empty() && total <= kMaxBlobTotal && offset <= total && bytes <= total - offset;
    if (!good) {
        Log(LogLevel::Warn, "Live link: a bad blob header (%s) - its bytes are skipped", line.c_str());
        client.blobId.clear();
        return;
    }
    Blob& blob = client.blobs[id];
    if (!blob.data || blob.data->size() != total) {
        // A connection past its caps is closed before the bytes are reserved.
        uint64_t held = 0;
        for (const auto& [other, b] : client.blobs)
            if (other != id && b.data) held += b.data->size();
        if (client.blobs.size() > kMaxBlobsHeld || held + total > kMaxBlobBytesHeld) {
            client.blobs.erase(id);
            client.blobId.clear();
            client.closing = true;
            Log(LogLevel::Warn, "Live link: a connection sent more than it may hold - closed");
            return;
        }
        blob.data = std::make_shared<kx::BlobBytes>(static_cast<std::size_t>(total));
        blob.received = 0;
        blob.covered.clear();
    }
}

void LiveLinkServer::QueueEdit(Client& client, json& message, const std::string& op) {
    std::shared_ptr<kx::BlobBytes> data;
    const std::string blobId = livejson::String(message, "blob");
    if (!blobId.empty()) {
        const auto it = client.blobs.find(blobId);
        if (it == client.blobs.end() || !it->second.Complete()) {
            Log(LogLevel::Warn, "Live link: %s named blob %s, which hasn't all come - skipped", op.c_str(),
                blobId.c_str());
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

void LiveLinkServer::HandleLine(Client& client, const std::string& line, Scene& scene, PhysicsWorld& physics,
                                int& applied) {
    json message = json::parse(line, nullptr, false);
    if (!client.firstLineSeen && !line.empty() && line != "\r") {
        client.firstLineSeen = true;
        // A web page can reach the port too: its request line is no JSON object.
        if (!message.is_object()) {
            Log(LogLevel::Warn, "Live link: not the add-on (%s…) - connection closed", line.substr(0, 40).c_str());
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
        case LineKind::Other:
            if (messages.size() < kMaxMessages) messages.push_back(line);
            break;
        }
    } catch (const livejson::WrongKeyType& wrong) {
        if (kind == LineKind::Queued) {
            QueueLine(client, livejson::Dump(RefusedEdit(message, op, livejson::WrongTypeText(wrong))));
        } else {
            Log(LogLevel::Warn, "Live link: a %s message's %s has the wrong type - dropped", op.c_str(), wrong.key.c_str());
        }
    }
}

} // namespace kx
