// glTF animations into the scene's clips: channels, cubic splines, morph weights, root
// channels, rest poses, events, and limits on what a file can make the loader allocate.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <unistd.h>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scene/GltfAnimations.h"
#include "scene/GltfDocument.h"
#include "scene/Loader.h"
#include "scene/Scene.h"

namespace {

using nlohmann::json;

// A document built in memory with one buffer that accessors are appended to.
struct Doc {
    kx::gltf::Model model;
    // Accessor writes into buffers[0] without checking, so the one buffer must be there from the
    // start.
    Doc() { model.buffers.emplace_back(); }

    // Copies the floats to the end of the buffer, gives them a view of exactly their size and
    // returns the index of a new accessor on that view. With `count` zero the element count
    // follows from the type: six floats read as VEC3 make two elements. Any other `count` is
    // stored as given and adds no bytes, so a test can make an accessor claim more than its view
    // holds.
    int Accessor(const std::vector<float>& values, int type, size_t count = 0) {
        std::vector<unsigned char>& data = model.buffers[0].data;
        kx::gltf::BufferView view;
        view.buffer = 0;
        // The offset is the size before the resize below; taken afterwards it would point past the
        // new values.
        view.byte_offset = data.size();
        view.byte_length = values.size() * 4;
        data.resize(data.size() + values.size() * 4);
        // The resize may have moved the storage, so the target address is worked out here and not
        // kept from before.
        std::memcpy(data.data() + view.byte_offset, values.data(), values.size() * 4);
        model.buffer_views.push_back(view);
        kx::gltf::Accessor a;
        a.buffer_view = static_cast<int>(model.buffer_views.size() - 1);
        a.component_type = kx::gltf::kComponentFloat;
        a.type = type;
        a.count = count ? count : values.size() / static_cast<size_t>(kx::gltf::ComponentsInType(type));
        model.accessors.push_back(a);
        return static_cast<int>(model.accessors.size() - 1);
    }
    // An accessor without buffer data (all zeros) of `count` elements.
    int Empty(size_t count, int type = kx::gltf::kTypeScalar) {
        kx::gltf::Accessor a;
        a.component_type = kx::gltf::kComponentFloat;
        a.type = type;
        // No bytes stand behind the count, so even 2^31 elements cost the test nothing.
        a.count = count;
        model.accessors.push_back(a);
        return static_cast<int>(model.accessors.size() - 1);
    }
    // The index returned also finds the node's entity in Loaded::entities, since Load spawns the
    // nodes in order.
    int Node(const std::string& name) {
        kx::gltf::Node n;
        n.name = name;
        model.nodes.push_back(n);
        return static_cast<int>(model.nodes.size() - 1);
    }
    // Adds a channel (and its own sampler) to animation `anim`, made when missing.
    void Channel(size_t anim, int node, const char* path, int input, int output, const char* interp = "LINEAR") {
        // Growing to `anim` + 1 also fills any gap below it with empty animations. It comes before
        // the reference is taken, which a later resize could leave dangling.
        if (model.animations.size() <= anim) model.animations.resize(anim + 1);
        kx::gltf::Animation& a = model.animations[anim];
        kx::gltf::AnimationSampler s;
        s.input = input;
        s.output = output;
        s.interpolation = interp;
        a.samplers.push_back(s);
        kx::gltf::AnimationChannel c;
        // The index is read after the push, so it names the sampler just added even when the
        // animation already has others.
        c.sampler = static_cast<int>(a.samplers.size() - 1);
        c.target_node = node;
        c.target_path = path;
        a.channels.push_back(c);
    }
};

// Spawns every node of the document as an entity (a node's `parent` given by the test) and
// loads the animations.
struct Loaded {
    kx::Scene scene;
    std::vector<entt::entity> entities;
    // parents[i] is the index of node i's parent; -1 or a list that ends sooner means no parent. A
    // parent needs a lower index than its child, because its entity is looked up while the list is
    // still being filled. Nodes in `skipped` get an entity but no entry in node_entities, so to
    // the loader they were never spawned.
    void Load(const Doc& doc, const std::vector<int>& parents = {}, const json& scene_extras = nullptr,
              const std::vector<int>& skipped = {}) {
        kx::Loader loader(scene, doc.model, "/tmp", {}, nullptr);
        loader.scene_extras = scene_extras;
        for (size_t i = 0; i < doc.model.nodes.size(); ++i) {
            kx::Transform t;
            // The x position is the node's index, so a rest pose can be traced to its node: node 2
            // stands at (2, 1, 2).
            t.position = glm::vec3(float(i), 1.0f, 2.0f);
            entt::entity e = scene.CreateEntity(doc.model.nodes[i].name, t);
            if (i < parents.size() && parents[i] >= 0) scene.registry.emplace<kx::Parent>(e, entities[size_t(parents[i])]);
            entities.push_back(e);
            if (std::find(skipped.begin(), skipped.end(), int(i)) == skipped.end()) loader.node_entities[int(i)] = e;
        }
        // Runs after the loop because channels find their targets through node_entities, which has
        // to be filled by then.
        kx::LoadAnimations(loader);
    }
};

// Four animations go in and two clips come out. Animation 0 drives a node that was not spawned and
// animation 3 has no readable times, so both are dropped. Clip indices therefore don't match
// animation indices, while a made-up name keeps the animation's own number: clips[0] is
// "Animation1".
TEST(GltfAnimation, ClipsNamesAndSkippedChannels) {
    Doc d;
    int a = d.Node("A"), b = d.Node("B");
    int t2 = d.Accessor({0, 2}, kx::gltf::kTypeScalar);
    int v2 = d.Accessor({1, 2, 3, 4, 5, 6}, kx::gltf::kTypeVec3);
    d.Channel(0, b, "translation", t2, v2);         // B is left out of the spawn: no clip
    d.Channel(1, a, "translation", t2, v2);
    d.Channel(1, a, "pointer", t2, v2);             // unknown path
    d.Channel(1, -1, "translation", t2, v2);        // no target node
    d.model.animations[1].channels.push_back({});    // no sampler
    d.Channel(2, a, "scale", t2, v2, "STEP");
    d.model.animations[2].name = "Grow";
    d.Channel(3, a, "translation", 99, v2);          // input accessor out of range
    Loaded l;
    l.Load(d, {}, nullptr, {b});
    ASSERT_EQ(l.scene.clips.size(), 2u);
    const kx::Clip& first = l.scene.clips[0];
    EXPECT_EQ(first.name, "Animation1");
    ASSERT_EQ(first.channels.size(), 1u);
    EXPECT_EQ(first.channels[0].target, l.entities[size_t(a)]);
    EXPECT_FALSE(first.channels[0].step);
    EXPECT_FLOAT_EQ(first.duration, 2.0f);
    // The second key's three floats fill x, y and z, and w is set to 1.
    EXPECT_EQ(first.channels[0].values[1], glm::vec4(4, 5, 6, 1));
    // root_channel is an index into the clip's channels, with -1 for none. The scale channel of
    // the other clip moves nothing, so that clip has none.
    EXPECT_EQ(first.root_channel, 0);
    EXPECT_EQ(l.scene.clips[1].name, "Grow");
    EXPECT_TRUE(l.scene.clips[1].channels[0].step);
    EXPECT_EQ(l.scene.clips[1].channels[0].path, kx::Clip::Path::Scale);
    EXPECT_EQ(l.scene.clips[1].root_channel, -1);
}

TEST(GltfAnimation, CubicSplineAndWeights) {
    Doc d;
    int n = d.Node("N");
    int t4 = d.Accessor({0, 1, 2, 3}, kx::gltf::kTypeScalar);
    std::vector<float> spline;
    // A cubic spline stores three elements for each key, in-tangent, value and out-tangent, so 4
    // keys need 12 vectors. Element i is (i, i + 0.5, -i), which shows in the result which element
    // was picked.
    for (int i = 0; i < 12; ++i) spline.insert(spline.end(), {float(i), float(i) + 0.5f, -float(i)});
    int v12 = d.Accessor(spline, kx::gltf::kTypeVec3);
    d.Channel(0, n, "translation", t4, v12, "CUBICSPLINE");
    int t3 = d.Accessor({0, 0.5f, 1}, kx::gltf::kTypeScalar);
    // Six scalars over three keys make two morph weights for each key; the loader has to work that
    // number out from the two counts.
    int w6 = d.Accessor({1, 2, 3, 4, 5, 6}, kx::gltf::kTypeScalar);
    d.Channel(0, n, "weights", t3, w6);
    std::vector<float> cubicWeights(18);
    for (size_t i = 0; i < cubicWeights.size(); ++i) cubicWeights[i] = float(i);
    int w18 = d.Accessor(cubicWeights, kx::gltf::kTypeScalar);
    d.Channel(0, n, "weights", t3, w18, "CUBICSPLINE");
    // Normalised unsigned bytes read as fractions.
    kx::gltf::Accessor bytes;
    {
        // Written by hand because Doc::Accessor stores floats only. Divided by 255, the bytes 0,
        // 255 and 51 read as 0, 1 and 0.2.
        std::vector<unsigned char>& data = d.model.buffers[0].data;
        kx::gltf::BufferView view;
        view.buffer = 0;
        view.byte_offset = data.size();
        view.byte_length = 3;
        data.insert(data.end(), {0, 255, 51});
        d.model.buffer_views.push_back(view);
        bytes.buffer_view = int(d.model.buffer_views.size() - 1);
        bytes.component_type = kx::gltf::kComponentUnsignedByte;
        bytes.normalized = true;
        bytes.type = kx::gltf::kTypeScalar;
        bytes.count = 3;
        d.model.accessors.push_back(bytes);
    }
    d.Channel(0, n, "weights", t3, int(d.model.accessors.size() - 1));
    Loaded l;
    l.Load(d);
    ASSERT_EQ(l.scene.clips.size(), 1u);
    const auto& ch = l.scene.clips[0].channels;
    ASSERT_EQ(ch.size(), 4u);
    ASSERT_EQ(ch[0].values.size(), 4u);
    // The tangents are dropped and the middle of each triple is kept, so key k comes from element
    // 3k + 1: key 2 from element 7, which is (7, 7.5, -7).
    for (int k = 0; k < 4; ++k) EXPECT_EQ(ch[0].values[size_t(k)], glm::vec4(3 * k + 1, 3 * k + 1.5f, -(3 * k + 1), 1));
    EXPECT_EQ(ch[1].weight_count, 2);
    EXPECT_EQ(ch[1].weights, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(ch[2].weight_count, 2);  // 18 elements / 3 keys / 3
    // Each key has six floats: two in-tangents, two values, two out-tangents. Key 0 covers 0 to 5
    // and keeps 2 and 3, key 1 keeps 8 and 9, key 2 keeps 14 and 15.
    EXPECT_EQ(ch[2].weights, (std::vector<float>{2, 3, 8, 9, 14, 15}));
    EXPECT_EQ(ch[3].weight_count, 1);
    EXPECT_FLOAT_EQ(ch[3].weights[1], 1.0f);
    EXPECT_FLOAT_EQ(ch[3].weights[2], 0.2f);
    // The clip lasts as long as its longest channel: the translation ends at 3, the weights at 1.
    EXPECT_FLOAT_EQ(l.scene.clips[0].duration, 3.0f);
}

TEST(GltfAnimation, RootChannelAndRestPoses) {
    Doc d;
    int root = d.Node("Root"), child = d.Node("Child"), grandchild = d.Node("Grandchild");
    int t = d.Accessor({0, 1}, kx::gltf::kTypeScalar);
    int v3 = d.Accessor({0, 0, 0, 1, 1, 1}, kx::gltf::kTypeVec3);
    int q = d.Accessor({0, 0, 0, 1, 0, 0, 0, 1}, kx::gltf::kTypeVec4);
    d.Channel(0, grandchild, "translation", t, v3);
    d.Channel(0, child, "rotation", t, q);
    d.Channel(0, child, "translation", t, v3);
    d.Channel(0, child, "scale", t, v3);
    d.Channel(1, root, "rotation", t, q);
    Loaded l;
    // A chain, with Root above Child above Grandchild.
    l.Load(d, {-1, root, child});
    ASSERT_EQ(l.scene.clips.size(), 2u);
    // The child's translation, channel 2, wins over the grandchild's at channel 0, because the
    // node nearer the top of the hierarchy counts and not the order in the file. The child's
    // rotation at channel 1 is passed over, as only a translation can be the root channel; for
    // that reason the second clip has none.
    EXPECT_EQ(l.scene.clips[0].root_channel, 2);
    EXPECT_EQ(l.scene.clips[1].root_channel, -1);
    // A rotation keeps the file's x, y, z, w order, so the identity stays (0, 0, 0, 1).
    EXPECT_EQ(l.scene.clips[0].channels[1].values[1], glm::vec4(0, 0, 0, 1));
    // Each animated node keeps the transform it was spawned with as its rest pose, whichever clip
    // drives it and whatever its keys say.
    for (int node : {child, grandchild, root}) {
        const kx::RestPose* rest = l.scene.registry.try_get<kx::RestPose>(l.entities[size_t(node)]);
        ASSERT_NE(rest, nullptr);
        EXPECT_EQ(rest->position, glm::vec3(float(node), 1, 2));
    }
    // One for each of the three nodes, though the child is driven by three channels.
    EXPECT_EQ(l.scene.registry.storage<kx::RestPose>().size(), 3u);
}

TEST(GltfAnimation, EventsFromTheSceneKey) {
    Doc d;
    int n = d.Node("N");
    int t = d.Accessor({0, 1}, kx::gltf::kTypeScalar);
    int v = d.Accessor({0, 0, 0, 1, 1, 1}, kx::gltf::kTypeVec3);
    d.Channel(0, n, "translation", t, v);
    d.model.animations[0].name = "Walk";
    // An event is a pair of a number and a text. [2, 3] has no text, "bare" is no list and [1,
    // "c", 2] has three elements, so these are left out one by one while their neighbours stay.
    // "Run" names no clip of the document.
    const json entries = json::parse(R"j({"Walk": [[1.0, "b"], [0.5, "x"], [1.0, "a"], [2, 3], "bare", [1, "c", 2]],
                                         "Run": [[0, "r"]]})j");
    // Events come out sorted by time and then by name: at 1.0 the file has "b" before "a", the
    // clip has "a" first. The second case gives the same entries as a text holding JSON, which
    // reads the same. Broken text, a value that isn't a list and absent extras leave the clip
    // without events but still loaded.
    struct Case {
        json extras;
        std::vector<std::pair<float, std::string>> events;
    } cases[] = {
        {{{"kx_anim_events", entries}}, {{0.5f, "x"}, {1.0f, "a"}, {1.0f, "b"}}},
        {{{"kx_anim_events", entries.dump()}}, {{0.5f, "x"}, {1.0f, "a"}, {1.0f, "b"}}},
        {{{"kx_anim_events", "{broken"}}, {}},
        {{{"kx_anim_events", {{"Walk", "not a list"}}}}, {}},
        {json(nullptr), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extras.dump());
        // A fresh scene for each case, so that one case's clip can't be counted in the next.
        Loaded l;
        l.Load(d, {}, c.extras);
        ASSERT_EQ(l.scene.clips.size(), 1u);
        std::vector<std::pair<float, std::string>> got;
        for (const kx::Clip::Event& e : l.scene.clips[0].events) got.emplace_back(e.time, e.name);
        EXPECT_EQ(got, c.events);
    }
}

// Keys from a file that aren't finite numbers would carry NaN into every pose and world matrix:
// their channels are passed over with one warning for the clip, and the rest of it plays.
TEST(GltfAnimation, ChannelsWithNonFiniteKeysArePassedOver) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Doc d;
    int root = d.Node("Root"), child = d.Node("Child");
    int t = d.Accessor({0, 1}, kx::gltf::kTypeScalar);
    int v = d.Accessor({0, 0, 0, 1, 1, 1}, kx::gltf::kTypeVec3);
    // Animation 0 has a bad number in each place a key can hold one: a value here, then a time,
    // then a weight. The fourth channel is sound.
    d.Channel(0, root, "translation", t, d.Accessor({0, 0, 0, nan, 1, 1}, kx::gltf::kTypeVec3));
    d.Channel(0, root, "rotation", d.Accessor({0, inf}, kx::gltf::kTypeScalar),
              d.Accessor({0, 0, 0, 1, 0, 0, 0, 1}, kx::gltf::kTypeVec4));
    d.Channel(0, child, "weights", t, d.Accessor({0, -inf}, kx::gltf::kTypeScalar));
    d.Channel(0, child, "translation", t, v);
    d.model.animations[0].name = "Broken";
    // The only channel of animation 1 is bad, which leaves nothing to make a clip of.
    d.Channel(1, root, "translation", t, d.Accessor({nan, 0, 0, 0, 0, 0}, kx::gltf::kTypeVec3));
    Loaded l;
    testing::internal::CaptureStderr();
    l.Load(d, {-1, root});
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(l.scene.clips.size(), 1u) << "a clip left without channels is dropped";
    const kx::Clip& clip = l.scene.clips[0];
    ASSERT_EQ(clip.channels.size(), 1u);
    EXPECT_EQ(clip.channels[0].target, l.entities[size_t(child)]);
    // The index counts the channels that were kept: the child's translation is fourth in the file
    // and 0 in the clip. The root's own broken translation doesn't hold the place.
    EXPECT_EQ(clip.root_channel, 0);
    // The infinite time of the dropped rotation must not reach the duration.
    EXPECT_FLOAT_EQ(clip.duration, 1.0f);
    const std::string warning = "warn  Animation 'Broken': channels whose keys aren't finite numbers are passed over";
    EXPECT_NE(log.find(warning), std::string::npos) << log;
    // Three channels were dropped, yet the first and the last match are the same place in the log.
    EXPECT_EQ(log.find(warning), log.rfind(warning)) << "one warning for the clip";
    // A clip that is dropped whole is still named in the log.
    EXPECT_NE(log.find("Animation 'Animation1'"), std::string::npos) << log;
}

// Counts that drive allocation are checked against limits and against the buffers: a file
// can't make the loader allocate without bound or read past its data. A channel that can't be
// read is left out with one line naming it; the others load.
TEST(GltfAnimation, HugeOrBrokenAccessorsAreBounded) {
    Doc d;
    int n = d.Node("N");
    int t = d.Accessor({0, 1}, kx::gltf::kTypeScalar);
    // Both counts are one above the limit and agree with each other, so the limit is what refuses
    // the channel.
    d.Channel(0, n, "translation", d.Empty(kx::kMaxAnimationKeys + 1), d.Empty(kx::kMaxAnimationKeys + 1, kx::gltf::kTypeVec3));
    // Two keys would make this 2^30 weights for each key.
    d.Channel(1, n, "weights", t, d.Empty(size_t(1) << 31));
    // Keys without buffer data read as zeros.
    d.Channel(2, n, "translation", d.Empty(3), d.Empty(3, kx::gltf::kTypeVec3));
    // An accessor claiming more than its buffer view holds is refused, not read in part.
    int shortValues = d.Accessor({7, 8, 9}, kx::gltf::kTypeVec3, 50);
    // The 50 zero times match the 50 values claimed, so nothing is wrong but the data: the view
    // holds 12 bytes and 50 vectors need 600.
    d.Channel(3, n, "translation", d.Empty(50), shortValues);
    // Rotations from a VEC3 accessor take x, y and z and keep w = 1.
    d.Channel(4, n, "rotation", t, d.Accessor({1, 2, 3, 4, 5, 6}, kx::gltf::kTypeVec3));
    Loaded l;
    ::testing::internal::CaptureStderr();
    l.Load(d);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(l.scene.clips.size(), 2u);
    EXPECT_EQ(l.scene.clips[0].name, "Animation2");
    EXPECT_EQ(l.scene.clips[0].channels[0].times, (std::vector<float>{0, 0, 0}));
    // Zeros fill x, y and z only; w is still 1.
    EXPECT_EQ(l.scene.clips[0].channels[0].values[2], glm::vec4(0, 0, 0, 1));
    EXPECT_EQ(l.scene.clips[1].name, "Animation4");
    EXPECT_EQ(l.scene.clips[1].channels[0].values[0], glm::vec4(1, 2, 3, 1));
    // Accessors are numbered as the test made them: the times are 0, the two oversized ones 1 and
    // 2, the weights 3, the zero keys 4 and 5, the short values 6.
    for (const std::string line : {"animation 'Animation0' channel 0 is left out: it has more than 1048576 keys",
                                   "animation 'Animation1' channel 0 is left out: accessor 3 has 2147483648 elements",
                                   "animation 'Animation3' channel 0 is left out: accessor 6 runs past the end of buffer view"})
        EXPECT_NE(log.find("[Quillmoor] error glTF: " + line), std::string::npos) << log;
    // One line for each refused channel and nothing for the two clips that load.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
}

} // namespace

// The edited clips beside a loaded file name its nodes: the first node of a name, never a
// nameless one.
TEST(GltfAnimation, EditedClipsBesideTheFileNameItsFirstNodeOfAName) {
    // The process id keeps test runs at the same time out of each other's directory.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kx_gltf_sidecar_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const json track = {{"times", {0}}, {"t", {{0, 7, 0}}}};
    // The document has a node with an empty name as well, so plain name matching would find a
    // target for this track.
    json lift = track, nameless = track;
    lift["node"] = "Lift";
    nameless["node"] = "";
    // The clips file shares the stem of the loaded file, lift.anims.json for lift.glb. The unnamed
    // stream closes at the end of the statement, so the file is complete before the loader reads
    // it.
    std::ofstream(dir / "lift.anims.json")
        << json{{"quillmoor_anims", 1}, {"clips", {{{"name", "Rise"}, {"tracks", {lift}}}, {{"name", "Empty"}, {"tracks", {nameless}}}}}}.dump();
    Doc d;
    d.Node("");
    d.Node("Lift");
    d.Node("Lift");
    kx::Scene scene;
    kx::Loader loader(scene, d.model, dir.string(), {}, nullptr);
    // LoadAnimations finds the clips file through this path, so it is set first. No lift.glb is
    // written; the document comes from memory and has no animations of its own.
    loader.path = (dir / "lift.glb").string();
    std::vector<entt::entity> entities;
    for (size_t i = 0; i < d.model.nodes.size(); ++i) {
        entities.push_back(scene.CreateEntity(d.model.nodes[i].name));
        loader.node_entities[int(i)] = entities.back();
    }
    ::testing::internal::CaptureStderr();
    kx::LoadAnimations(loader);
    ::testing::internal::GetCapturedStderr();
    // Removed ahead of the assertions, since a failing ASSERT leaves the test at once.
    std::filesystem::remove_all(dir);
    // The clip "Empty" lost its one track and is dropped with it.
    ASSERT_EQ(scene.clips.size(), 1u);
    EXPECT_EQ(scene.clips[0].name, "Rise");
    // Nodes 1 and 2 are both called "Lift"; the first one is the target.
    EXPECT_EQ(scene.clips[0].channels[0].target, entities[1]);
}
