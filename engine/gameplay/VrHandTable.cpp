/*
 * Holds the tables and geometry behind the two built-in hands and sorts bone names into fingers
 * and sides. Shapes are laid out once in a palm design space with the right hand's signs; x is
 * flipped for the left, then one shift and one rotation carry the result into the hand entity's
 * space. Finger bases and the palm mesh share those steps, so the fingers meet the palm. Boxes and
 * capsules are baked into a single vertex and index list before becoming a mesh. Nothing but
 * constant tables is kept between calls.
 */
#include "gameplay/VrHandTable.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include <glm/gtc/matrix_transform.hpp>

namespace kx {

// The row order is the finger number that FingerOfBoneName returns, and the name and holding
// tables below follow it. Directions need not be unit length, as they are normalized where they
// are used.
const FingerRow kFingerTable[kFingerCount] = {
    {{0.031f, 0.046f, 0.0f}, {0.1f, 1.0f, 0.0f}, 0.0092f, {0.04f, 0.024f, 0.019f}, {70.0f, 95.0f, 55.0f}},
    {{0.01f, 0.049f, 0.0f}, {0.02f, 1.0f, 0.0f}, 0.0096f, {0.044f, 0.027f, 0.021f}, {75.0f, 95.0f, 55.0f}},
    {{-0.01f, 0.047f, 0.0f}, {-0.05f, 1.0f, 0.0f}, 0.009f, {0.041f, 0.025f, 0.02f}, {78.0f, 95.0f, 55.0f}},
    {{-0.029f, 0.042f, 0.0f}, {-0.14f, 1.0f, 0.0f}, 0.008f, {0.032f, 0.02f, 0.018f}, {80.0f, 95.0f, 55.0f}},
    {{0.036f, -0.006f, 0.012f}, {0.46f, 0.78f, 0.42f}, 0.011f, {0.03f, 0.028f, 0.024f}, {15.0f, 40.0f, 60.0f}},
};

const char* const kFingerNames[kFingerCount] = {"Index", "Middle", "Ring", "Little", "Thumb"};

const float kHoldingPose[kFingerCount][3] = {
    {0.0f, 70.0f, 26.0f}, {10.0f, 85.0f, 0.0f}, {10.0f, 75.0f, 5.0f}, {5.0f, 30.0f, 60.0f}, {25.0f, 8.0f, 8.0f},
};
// Scaled by the index curl and added to its holding row: a full curl on a held item gives 4, 80
// and 34 degrees.
const float kTriggerIncrements[3] = {4.0f, 10.0f, 8.0f};

namespace {

const glm::vec3 kPalmShift(0.0f, -0.035f, -0.032f);

std::string Lower(std::string_view name) {
    std::string s(name);
    // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
    // for non-ASCII bytes.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool Has(const std::string& s, const char* word) { return s.find(word) != std::string::npos; }

// A run of digits made only of zeros ("00", "_0_") marks a bone before the finger's first.
bool HasZeroRun(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
            ++i;
            continue;
        }
        // Each run is judged whole, so "index_01" and "index10" pass while "index_00" is caught.
        bool zeros = true;
        for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) zeros = zeros && s[i] == '0';
        if (zeros) return true;
    }
    return false;
}

glm::vec3 Sided(const glm::vec3& v, float s) { return {s * v.x, v.y, v.z}; }

// The rotation that turns +y onto the unit vector a.
glm::mat4 TurnYOnto(const glm::vec3& a) {
    const glm::vec3 y(0.0f, 1.0f, 0.0f);
    const glm::vec3 axis = glm::cross(y, a);
    const float sine = glm::length(axis);
    // With no usable axis the vectors are parallel. The opposite case flips y and z together,
    // which is a half turn about x and not a mirroring, so triangle winding is kept.
    if (sine < 1e-6f) return a.y >= 0.0f ? glm::mat4(1.0f) : glm::scale(glm::mat4(1.0f), glm::vec3(1.0f, -1.0f, -1.0f));
    return glm::rotate(glm::mat4(1.0f), std::atan2(sine, glm::dot(y, a)), axis / sine);
}

} // namespace

// The determinant is s squared, so this is a proper rotation for both hands; the mirroring comes
// from Sided alone.
glm::mat3 HandFrameRotation(float s) {
    return glm::mat3(glm::vec3(0.0f, 0.0f, -s), glm::vec3(0.0f, -1.0f, 0.0f), glm::vec3(-s, 0.0f, 0.0f));
}

// Mirror first, then shift, then turn. The right index base (0.031, 0.046, 0) becomes (0.031,
// 0.011, -0.032) and ends at (0.032, -0.011, -0.031); the left one differs only in the sign of x.
glm::vec3 PalmToHand(const glm::vec3& p, float s) { return HandFrameRotation(s) * (Sided(p, s) + kPalmShift); }

int32_t FingerOfBoneName(std::string_view name) {
    const std::string s = Lower(name);
    // Runs before the finger words, because a name such as "index_tip" holds both.
    if (Has(s, "meta") || Has(s, "end") || Has(s, "tip") || Has(s, "nub") || HasZeroRun(s)) return -1;
    if (Has(s, "thumb")) return 4;
    if (Has(s, "index")) return 0;
    if (Has(s, "middle")) return 1;
    if (Has(s, "ring")) return 2;
    if (Has(s, "pinky") || Has(s, "little")) return 3;
    return -1;
}

int32_t SideOfName(std::string_view name) {
    const std::string s = Lower(name);
    if (Has(s, "left")) return 0;
    if (Has(s, "right")) return 1;
    // Without a full word, only a letter standing alone counts: "index_l" is left, "indexl" is
    // neither. If several stand alone, the last one wins.
    int32_t side = -1;
    for (size_t i = 0; i < s.size();) {
        if (!std::isalnum(static_cast<unsigned char>(s[i]))) {
            ++i;
            continue;
        }
        const size_t start = i;
        while (i < s.size() && std::isalnum(static_cast<unsigned char>(s[i]))) ++i;
        if (i - start == 1 && s[start] == 'l') side = 0;
        if (i - start == 1 && s[start] == 'r') side = 1;
    }
    return side;
}

// The finger must be 0 to 4, so a -1 from FingerOfBoneName has to be filtered out first.
FingerBasePose FingerBase(int32_t hand, int32_t finger, bool alternative) {
    const float s = SideSign(hand);
    const FingerRow& row = kFingerTable[finger];
    const glm::vec3 d = glm::normalize(Sided(row.direction, s));
    glm::vec3 reference(0.0f, 0.0f, 1.0f);
    if (finger == kThumb) reference = alternative ? glm::vec3(-0.95f * s, 0.0f, 0.3f) : glm::vec3(-0.25f * s, 0.0f, 0.97f);
    // Removing the part of the reference along d leaves a vector square to the finger. The frame's
    // y then runs along the finger, as the segment meshes do, and its x is the remaining
    // right-handed axis.
    const glm::vec3 t = glm::normalize(reference - d * glm::dot(d, reference));
    const glm::mat3 frame(glm::cross(d, t), d, t);
    const glm::mat3 turn = HandFrameRotation(s);
    FingerBasePose pose;
    pose.position = PalmToHand(row.base, s);
    pose.rotation = glm::normalize(glm::quat_cast(turn * frame));
    return pose;
}

void FingerAngles(const float curls[kFingerCount], float h, float angles[kFingerCount][3]) {
    for (int32_t f = 0; f < kFingerCount; ++f)
        for (int32_t j = 0; j < 3; ++j) {
            const float c = curls[f];
            float hold = kHoldingPose[f][j];
            if (f == 0) hold += c * kTriggerIncrements[j];
            angles[f][j] = c * kFingerTable[f].max_bend[j] * (1.0f - h) + hold * h;
        }
}

float FingerSegmentRadius(int32_t finger, int32_t joint) {
    const float k = finger == kThumb ? 0.1f : 0.07f;
    return kFingerTable[finger].radius * (1.0f - float(joint) * k);
}

void AppendTransformedMesh(MeshData& target, const Mesh& mesh, const glm::mat4& matrix) {
    const glm::mat3 linear(matrix);
    const glm::mat3 normals = glm::transpose(glm::inverse(linear));
    const bool mirrored = glm::determinant(linear) < 0.0f;
    // Mesh indices count from zero, so they are offset by the vertices already gathered.
    const uint32_t first = uint32_t(target.vertices.size());
    for (Vertex v : mesh.vertices) {
        v.position = glm::vec3(matrix * glm::vec4(v.position, 1.0f));
        const glm::vec3 n = normals * v.normal;
        if (glm::length(n) > 0.0f) v.normal = glm::normalize(n);
        const glm::vec3 t = linear * glm::vec3(v.tangent);
        const float handed = mirrored ? -v.tangent.w : v.tangent.w;
        if (glm::length(t) > 0.0f) v.tangent = glm::vec4(glm::normalize(t), handed);
        target.vertices.push_back(v);
    }
    for (size_t i = 0; i + 2 < mesh.indices.size(); i += 3) {
        const uint32_t a = mesh.indices[i], b = mesh.indices[i + 1], c = mesh.indices[i + 2];
        target.indices.push_back(first + a);
        target.indices.push_back(first + (mirrored ? c : b));
        target.indices.push_back(first + (mirrored ? b : c));
    }
}

std::shared_ptr<Mesh> MakePalmMesh(int32_t hand) {
    const float s = SideSign(hand);
    const glm::mat3 turn = HandFrameRotation(s);
    glm::mat4 toHand(turn);
    // Multiplied on the right, the shift acts before the turn, matching PalmToHand.
    toHand = toHand * glm::translate(glm::mat4(1.0f), kPalmShift);
    MeshData palm;
    AppendTransformedMesh(palm, *MakeBoxMesh(glm::vec3(0.04f, 0.047f, 0.013f), 1.0f), toHand);
    // Read from the right: the half turn points the capsule down -y, then it is flattened and
    // moved below the palm.
    const glm::mat4 cuff = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, -0.025f, -0.002f)) *
                           glm::scale(glm::mat4(1.0f), glm::vec3(1.25f, 1.0f, 0.75f)) *
                           glm::rotate(glm::mat4(1.0f), glm::pi<float>(), glm::vec3(1.0f, 0.0f, 0.0f));
    AppendTransformedMesh(palm, *MakeCapsuleMesh(0.026f, 0.1f, 16, 8), toHand * cuff);
    const FingerRow& thumb = kFingerTable[kThumb];
    const glm::vec3 start(0.018f * s, -0.04f, 0.004f);
    const glm::vec3 base = Sided(thumb.base, s);
    const glm::vec3 toward = base + 0.01f * glm::normalize(Sided(thumb.direction, s));
    const glm::vec3 axis = glm::normalize(toward - start);
    // The extra 0.03 covers the 0.015 the capsule starts behind its start point and about as much
    // past the thumb's base.
    const float height = glm::length(base - start) + 0.03f;
    const glm::mat4 root = glm::translate(glm::mat4(1.0f), start - 0.015f * axis) * TurnYOnto(axis) *
                           glm::scale(glm::mat4(1.0f), glm::vec3(1.0f, 1.0f, 0.8f));
    AppendTransformedMesh(palm, *MakeCapsuleMesh(0.017f, height, 16, 8), toHand * root);
    return std::make_shared<Mesh>(std::move(palm.vertices), std::move(palm.indices));
}

std::shared_ptr<Mesh> MakeFingerSegmentMesh(float radius, float length) {
    MeshData segment;
    // Lowering by one radius puts the joint at the cap's centre, so the rounded end stays in place
    // as the segment bends.
    AppendTransformedMesh(segment, *MakeCapsuleMesh(radius, length + 2.0f * radius, 10, 6),
                          glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, -radius, 0.0f)));
    return std::make_shared<Mesh>(std::move(segment.vertices), std::move(segment.indices));
}

} // namespace kx
