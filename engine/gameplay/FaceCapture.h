#pragma once
// The 52-channel face rigs: their channels bound to morph targets by name, and every update the
// speech layer, the faded expression layers and moods, a playing face-capture take and the
// scripts' overrides mixed into one set of weights, written onto the targets, with the take's
// head angles turning the head bone. Each write is undone at the start of the next frame; a value
// something else changed in between becomes the new base.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "gameplay/FaceExpressions.h"
#include "scene/Entity.h"

namespace kx {

class Scene;

// A recorded facial performance, always shared (the cache and every face playing it).
struct FaceCapture {
    float rate = 60.0f;                              // frames per second
    std::vector<float> times;                        // seconds, one per frame, from 0
    std::vector<ArkitWeights> frames;              // the 52 weights of every frame
    std::vector<std::array<float, 3>> head;          // yaw, pitch, roll (radians) per frame, or none
    std::vector<std::array<float, 4>> eyes;          // both eyes' yaw and pitch per frame, or none
    float length = 0.0f;                             // the last frame's time
    std::string source;                              // "csv" or "json"
    std::vector<std::string> unknown;                // names in the file that name no one channel

    // The readers of the two file kinds: the whole text in; false with the message in `error`.
    // A non-number "fps", "rate" or head angle in JSON throws the JSON library's type error.
    static bool ReadCsv(const std::string& text, FaceCapture& take, std::string* error);
    static bool ReadJson(const std::string& text, FaceCapture& take, std::string* error);
};

// The largest take file read, and the most frames a take keeps.
inline constexpr std::uint64_t kMaxFaceCaptureBytes = 64ull << 20;
inline constexpr std::size_t kMaxFaceCaptureFrames = 1000000;

// What the face-capture player keeps between frames.
struct FaceCaptureState {
    std::function<void(entt::entity entity, std::int32_t id)> finished;  // a take played to its end
    std::unordered_map<std::string, std::shared_ptr<FaceCapture>> takes;  // this level's takes by path
    std::int32_t next_id = 1;                                            // 0 never names a capture
};

// One morph target driven by channels: by the largest of `max_channels`, or (a corrective shape)
// by the product of `product_channels`.
struct ArkitBinding {
    entt::entity entity{entt::null};
    std::int32_t morph = 0;
    std::uint64_t max_channels = 0;
    std::uint64_t product_channels = 0;
    float base = 0.0f;      // the target's weight before the rig added to it
    float written = -1.0f;  // what the rig last wrote; -1 when nothing since the last restore
};

// The bindings' writes laid out flat, built beside them when the rig is bound: the runs of
// bindings on one mesh (its morph weights looked up once a run, grown once to what the run's
// targets need), and per binding its one channel (-1 when it is driven by several channels or a
// product, and reads its masks); a run of one-channel bindings alone is written without asking.
// Each binding's target index, base and last write are also kept here, each in an array of its
// own, so the update and the restore read them side by side (a run whose targets follow each
// other four at a time); every write and restore sets both these and the binding's own `base`
// and `written`, which always hold the same values.
struct ArkitWritePlan {
    struct Run {
        entt::entity mesh{entt::null};
        std::uint32_t begin = 0, end = 0;   // the run's bindings
        std::size_t extent = 0;             // the weights its targets need
        bool single = false;                // every binding of the run has its one channel
        bool consecutive = false;           // its targets are `first`, `first` + 1, ... in binding order
        std::uint32_t first = 0;
    };
    std::vector<Run> runs;
    std::vector<std::int32_t> channel;      // by binding
    std::vector<std::uint32_t> at;          // by binding: its `morph` (a negative one out of every range)
    std::vector<float> base, written;       // by binding: as the binding's own
};

// On a character whose morph targets follow the 52 channel names.
struct FaceRig {
    std::unordered_map<std::string, std::string> remap;  // target name -> channel name ("" excludes)
    bool speech = true;                                  // the speech layer is used
    bool bound = false;
    std::vector<ArkitBinding> bindings;
    ArkitWritePlan plan;        // made from `bindings` by every bind
    std::uint64_t covered = 0;  // bit i: channel i drives at least one target
    entt::entity head_bone{entt::null};
    entt::entity left_thigh{entt::null};
    entt::entity right_thigh{entt::null};
    float arkit_target[kArkitChannelCount] = {};    // the speech layer the face animation writes
    float arkit_smoothed[kArkitChannelCount] = {};  // second smoothing stage
    float arkit_stage1[kArkitChannelCount] = {};    // first smoothing stage
    std::uint64_t target_stamp = 0;                 // the update `arkit_target` was written for
    float mouth_busy = 0.0f;                        // how much speech moves the mouth, 0 to 1
    std::map<std::string, float> moods;             // the spoken line's moods
    std::map<std::string, ExpressionLayer> expressions;
    std::vector<ExpressionRowMemo> expression_rows;  // the rows of `expressions`, in its order
    std::vector<ExpressionRowMemo> mood_rows;        // the rows of `moods`, in its order
    float overrides[kArkitChannelCount];  // NaN: the channel is not pinned
    std::shared_ptr<FaceCapture> capture;
    std::string capture_file;
    float capture_time = 0.0f;
    std::size_t capture_frame = 0;  // the take's frame last sampled: the next search starts there
    float capture_speed = 1.0f;
    float capture_weight = 1.0f;
    float capture_head_scale = 1.0f;
    bool capture_loop = false;
    bool capture_head = true;
    std::int32_t capture_id = 0;
    glm::quat head_saved{1.0f, 0.0f, 0.0f, 0.0f};
    glm::quat head_written{1.0f, 0.0f, 0.0f, 0.0f};
    bool head_applied = false;
    float arkit_weights[kArkitChannelCount] = {};  // the last update's final weights

    FaceRig() {
        for (float& o : overrides) o = std::numeric_limits<float>::quiet_NaN();
    }
};

// Times made strictly increasing from 0 (else frame index / rate), the length, the rate they give
// and every weight made finite and within [0, 1].
void FinishFaceCapture(FaceCapture& take);
// Reads a take from a file, as JSON when it is named ".json" or starts with "{" or "[", else as
// CSV; false with the message in `error` when it can't be read.
bool LoadFaceCapture(const std::string& path, FaceCapture& take, std::string* error);
// This level's shared take for `path`, read on first use; a failure is not remembered.
std::shared_ptr<FaceCapture> GetFaceCapture(FaceCaptureState& state, const std::string& path, std::string* error);

// Empties the take cache and puts the expression table back to its built-in rows.
void ResetFaceCaptureState(FaceCaptureState& state);
// The number of distinct channels the morph-target names below `root` name one by one.
int ArkitCoverage(const Scene& scene, entt::entity root);
// Rebuilds the rig's bindings to the morph targets below `root`; the number of channels bound.
int BindArkitChannels(Scene& scene, entt::entity root, FaceRig& rig);
// Lays the rig's bindings out as its write plan (BindArkitChannels does it after every bind).
void BuildArkitWritePlan(FaceRig& rig);
// The number of channels that drive at least one target.
int BoundChannelCount(const FaceRig& rig);
// Starts a take on the entity (giving it a rig when it has none); its id, or 0 with the message.
std::int32_t StartFaceCapture(FaceCaptureState& state, Scene& scene, entt::entity entity, const std::string& path,
                              std::string* error);
// Stops the entity's take without a finished callback.
void StopFaceCapture(FaceCaptureState& state, Scene& scene, entt::entity entity);
// The take's weights (and head yaw, pitch, roll) at `time` seconds. With `frame`, the search of
// the take's times starts at the frame it holds when that is at or before `time` (a playing take
// moves forward), and it gets the frame found.
void SampleFaceCapture(const FaceCapture& take, float time, float out[kArkitChannelCount], float* head,
                       std::size_t* frame = nullptr);
// Mixes and writes every rig; true when a head bone was turned.
bool ApplyFaceCaptures(FaceCaptureState& state, Scene& scene, float dt, std::uint64_t frame);
// Puts back what the rigs wrote last frame, where it is still in place.
void RestoreArkitWrites(Scene& scene);

} // namespace kx
