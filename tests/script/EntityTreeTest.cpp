// Entity trees: the subtree walk's order and its survival of parent cycles, the walks' actions,
// the climb to ancestors, the query filter, spawn collection and the host's position, rotation
// and visibility changes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "ScriptTestHost.h"
#include "render_data/Material.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/Transforms.h"
#include "script/EntityTree.h"

using namespace kx;
using scripttest::Host;

namespace {

// Names of the walk's entities, in its order.
std::string WalkNames(const Scene& scene, entt::entity root) {
    std::string names;
    // The walk hands over the root itself before anything below it, so a lone entity gives just
    // its own name and an empty string would mean no visit at all.
    ForEachInSubtree(scene, root, [&](entt::entity e) {
        if (!names.empty()) names += " ";
        names += scene.registry.get<NameComponent>(e).name;
    });
    return names;
}

// Gives a new entity its Parent link. Siblings come out of the walk in the order these links were
// added, so the order of calls to this helper matters to the tests.
entt::entity Child(Scene& scene, const char* name, entt::entity parent) {
    const entt::entity e = scene.CreateEntity(name);
    scene.registry.emplace<Parent>(e, Parent{parent});
    return e;
}

// The reference points into the registry's storage and holds only while the component stays there.
MeshRenderer& AddMesh(Scene& scene, entt::entity e) { return scene.registry.emplace<MeshRenderer>(e); }

} // namespace

// The entities are made in the order a, b, a1, c, c1, so a plain pass over storage would put b
// before a1. The expected text has a1 first because the walk finishes a's branch before going on
// to b.
TEST(EntityTree, WalksGoDepthFirstWithSiblingsInStorageOrder) {
    Scene scene;
    const entt::entity root = scene.CreateEntity("root");
    const entt::entity a = Child(scene, "a", root);
    Child(scene, "b", root);
    Child(scene, "a1", a);
    const entt::entity c = Child(scene, "c", root);
    Child(scene, "c1", c);
    const entt::entity lone = scene.CreateEntity("lone");
    EXPECT_EQ(WalkNames(scene, root), "root a a1 b c c1");
    EXPECT_EQ(WalkNames(scene, lone), "lone");
    EXPECT_EQ(WalkNames(scene, c), "c c1");

    // A cycle of parents: each entity once, and the walk ends.
    scene.registry.emplace<Parent>(root, Parent{a});
    EXPECT_EQ(WalkNames(scene, root), "root a a1 b c c1");
    // root was created before a1 but got its Parent link last, so it follows a1 among a's
    // children. From root the walk goes on to b and c, and skips a, which it has already visited.
    EXPECT_EQ(WalkNames(scene, a), "a a1 root b c c1");
}

TEST(EntityTree, AncestorsAreFoundWithinSixtyFourSteps) {
    Scene scene;
    std::vector<entt::entity> chain{scene.CreateEntity("0")};
    // chain[i] ends up exactly i links below chain[0], so the indexes below can be read as
    // distances.
    for (int i = 1; i <= 70; ++i) chain.push_back(Child(scene, "link", chain.back()));
    EXPECT_TRUE(IsInSubtree(scene, chain[0], chain[0]));
    // The 64th step up still reaches chain[0]. From chain[65] the climb gives up one step short,
    // so a true descendant that deep is answered with false.
    EXPECT_TRUE(IsInSubtree(scene, chain[0], chain[64]));
    EXPECT_FALSE(IsInSubtree(scene, chain[0], chain[65]));
    // The root comes first and the entity to test second; an ancestor isn't inside its
    // descendant's tree.
    EXPECT_FALSE(IsInSubtree(scene, chain[64], chain[0]));
    EXPECT_FALSE(IsInSubtree(scene, chain[0], entt::null));

    const entt::entity x = scene.CreateEntity("x");
    const entt::entity y = Child(scene, "y", x);
    scene.registry.emplace<Parent>(x, Parent{y});
    EXPECT_FALSE(IsInSubtree(scene, chain[0], y));  // the climb round the cycle ends
}

// The tree has a root without a mesh, two meshes below it and a third one level deeper, so an
// action that looked only at the root or its direct children would miss something.
TEST(EntityTree, TheWalksActions) {
    Scene scene;
    const entt::entity root = scene.CreateEntity("root");  // no mesh of its own
    const entt::entity shown = Child(scene, "shown", root);
    const entt::entity authored_hidden = Child(scene, "authored_hidden", root);
    AddMesh(scene, shown);
    AddMesh(scene, authored_hidden).visible = false;
    auto steel = std::make_shared<Material>();
    steel->name = "steel";
    // This is the only mesh with a part, so the search for a material has to go past the empty
    // mesh of "shown" to find steel. The part's first member can stay null because only the
    // material is looked at here.
    AddMesh(scene, Child(scene, "part", shown)).parts.push_back(MeshPart{nullptr, steel});

    // Motion blur is clamped to 0..8 and the last mesh's answer is the walk's.
    const struct {
        float value;
        float stored;
    } blurs[] = {{12.0f, 8.0f}, {-1.0f, 0.0f}, {2.5f, 2.5f}};
    for (const auto& b : blurs) EXPECT_EQ(SubtreeMotionBlur(scene, root, &b.value, 1.0f), b.stored);
    const entt::entity bare = scene.CreateEntity("bare");
    // With no mesh in the walk there is no answer to take, so the last argument comes back.
    EXPECT_EQ(SubtreeMotionBlur(scene, bare, nullptr, 1.0f), 1.0f);

    EXPECT_EQ(FindFirstMaterial(scene, root), steel);
    EXPECT_EQ(FindFirstMaterial(scene, bare), nullptr);
    EXPECT_EQ(FindInSubtreeByName(scene, root, "part"), scene.FindEntity("part"));
    // Names are matched by case. The null is wrapped in entt::entity so that both sides of the
    // comparison have the same type.
    EXPECT_EQ(FindInSubtreeByName(scene, root, "Part"), entt::entity{entt::null});

    SetSubtreeCastShadow(scene, root, false);
    EXPECT_FALSE(scene.registry.get<MeshRenderer>(shown).cast_shadows);
    EXPECT_FALSE(SubtreeHiddenFromCamera(scene, root));
    SetSubtreeHiddenFromCamera(scene, root, true);
    EXPECT_TRUE(SubtreeHiddenFromCamera(scene, root));

    // Hiding and showing again brings back what was shown, not what was authored hidden.
    Host h;
    h.Start();
    // The host's visibility calls work on the scene in its context, so it is pointed at the tree
    // built above, and put back at the end before the host is torn down.
    h.context.scene = &scene;
    // One hidden mesh doesn't make the tree hidden: authored_hidden is already off here and the
    // answer is still true.
    ASSERT_TRUE(SubtreeVisible(scene, root));
    h.impl().SetSubtreeVisible(root, false);
    EXPECT_FALSE(SubtreeVisible(scene, root));
    h.impl().SetSubtreeVisible(root, true);
    EXPECT_TRUE(scene.registry.get<MeshRenderer>(shown).visible);
    EXPECT_FALSE(scene.registry.get<MeshRenderer>(authored_hidden).visible);
    h.context.scene = &h.scene;
}

TEST(EntityTree, MaterialCopiesAreMadeOnceAndGiveTheOriginalsBack) {
    Scene scene;
    const entt::entity e = scene.CreateEntity("e");
    auto paint = std::make_shared<Material>();
    paint->name = "paint";
    auto glass = std::make_shared<Material>();
    glass->name = "glass";
    MeshRenderer& mesh = AddMesh(scene, e);
    mesh.parts = {MeshPart{nullptr, paint}, MeshPart{nullptr, glass}};
    // Paint is used twice, in the mesh and in its LOD, which makes three parts in all: the counts
    // below rest on this.
    mesh.lods.push_back(MeshLod{{MeshPart{nullptr, paint}}, 0.1f});

    CopyMaterialsOnce(scene, e);
    // Holding the pointer keeps this copy alive, so a second copy couldn't land at the same
    // address and pass for it.
    const auto copy = mesh.parts[0].material;
    EXPECT_NE(copy, paint);
    EXPECT_EQ(copy->name, "paint");
    EXPECT_NE(mesh.lods[0].parts[0].material, paint);
    CopyMaterialsOnce(scene, e);  // the copies stay
    EXPECT_EQ(mesh.parts[0].material, copy);

    // A renamed copy is still found by the name its original had.
    mesh.parts[0].material->name = "repainted";
    // The two hits are the renamed part and the LOD's part. "repainted" gives only one, which
    // shows that each part has its own copy, even where two parts shared one material.
    EXPECT_EQ(PartsWithMaterial(scene, e, "paint").size(), 2u);
    EXPECT_EQ(PartsWithMaterial(scene, e, "repainted").size(), 1u);
    EXPECT_EQ(PartsWithMaterial(scene, e, "*").size(), 3u);
    EXPECT_TRUE(PartsWithMaterial(scene, e, "wood").empty());

    RestoreMaterials(scene, e);
    EXPECT_EQ(mesh.parts[0].material, paint);
    EXPECT_EQ(mesh.parts[1].material, glass);
    EXPECT_EQ(mesh.lods[0].parts[0].material, paint);
    EXPECT_FALSE(scene.registry.all_of<MaterialOverride>(e));
}

TEST(EntityTree, QueryFiltersTakeMasksIgnoredTreesAndTags) {
    Host h;
    const entt::entity car = h.scene.CreateEntity("car");
    const entt::entity wheel = Child(h.scene, "wheel", car);
    const entt::entity trailer = h.scene.CreateEntity("trailer");
    h.scene.registry.emplace<Parent>(car, Parent{trailer});
    h.Start();
    ScriptSystem::Impl& host = h.impl();

    QueryFilter filter;
    // The third argument of the filter call is a bit's index: bit 3 is in this mask, while index 2
    // tests a bit that isn't set.
    filter.mask = 1u << 3;
    EXPECT_TRUE(host.PassesQueryFilter(filter, wheel, 3));
    EXPECT_FALSE(host.PassesQueryFilter(filter, wheel, 2));
    filter.mask = 0xFFFFFFFFu;
    // Ignoring the car also covers the wheel below it, but not the trailer above it.
    filter.ignore = {car};
    EXPECT_FALSE(host.PassesQueryFilter(filter, car, 0));
    EXPECT_FALSE(host.PassesQueryFilter(filter, wheel, 0));
    EXPECT_TRUE(host.PassesQueryFilter(filter, trailer, 0));

    // Tags come from the scripts' tags.has; only the answer true counts, and errors count as no.
    filter.ignore.clear();
    filter.ignore_tags = {"loot", "enemy"};
    // One matching tag of the two is enough to reject the entity. The number 1 counts as true in
    // Lua but not here, and the last case needs has to receive an entity it can ask for valid.
    const struct {
        const char* tags;
        bool passes;
    } cases[] = {
        {"tags = nil", true},
        {"tags = {}", true},
        {"tags = {has = function(e, tag) return tag == 'enemy' end}", false},
        {"tags = {has = function(e, tag) return 1 end}", true},
        {"tags = {has = function(e, tag) error('broken') end}", true},
        {"tags = setmetatable({}, {__index = function() error('no has') end})", true},
        {"tags = {has = function(e, tag) return e.valid and tag == 'loot' end}", false},
    };
    for (const auto& c : cases) {
        // Each case replaces the global tags while the host runs, so the filter has to look it up
        // anew at each call.
        ASSERT_EQ(h.Run(c.tags), "") << c.tags;
        testing::internal::CaptureStderr();
        EXPECT_EQ(host.PassesQueryFilter(filter, wheel, 0), c.passes) << c.tags;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.tags;
    }
    EXPECT_TRUE(host.PassesQueryFilter(filter, entt::null, 0));
}

TEST(EntityTree, SpawnsCollectTheirEntitiesForEveryCollectionRunning) {
    Host h;
    h.Start();
    ScriptSystem::Impl& host = h.impl();
    std::vector<entt::entity> outer, inner;
    const std::vector<entt::entity> roots = host.CollectSpawned(outer, [&] {
        const entt::entity layer = h.scene.CreateEntity("layer");
        // The model goes to the inner list and to the outer one as well, so outer ends with layer
        // and model, while roots holds only what the outer function returned.
        host.CollectSpawned(inner, [&] { return std::vector<entt::entity>{h.scene.CreateEntity("model")}; });
        return std::vector<entt::entity>{layer};
    });
    EXPECT_EQ(roots.size(), 1u);
    EXPECT_EQ(inner.size(), 1u);
    EXPECT_EQ(outer.size(), 2u);
    EXPECT_EQ(h.scene.created_entities, nullptr);

    // A spawn that fails part way puts the sink back too.
    std::vector<entt::entity> failed;
    EXPECT_THROW(host.CollectSpawned(failed,
                                     [&]() -> std::vector<entt::entity> {
                                         h.scene.CreateEntity("half");
                                         throw std::runtime_error("broken model");
                                     }),
                 std::runtime_error);
    EXPECT_EQ(h.scene.created_entities, nullptr);
    // What was created before the throw stays in the list, so the caller can still find the
    // half-made entities.
    EXPECT_EQ(failed.size(), 1u);
}

TEST(EntityTree, MovesKeepTheirParentsScaleAndRefuseWhatIsNoPoint) {
    Host h;
    const entt::entity parent = h.scene.CreateEntity("parent");
    h.scene.registry.get<Transform>(parent).position = glm::vec3(10.0f, 0.0f, 0.0f);
    const entt::entity box = Child(h.scene, "box", parent);
    h.scene.registry.get<Transform>(box).scale = glm::vec3(2.0f, 3.0f, 4.0f);
    const entt::entity player = h.scene.CreateEntity("player");
    h.scene.registry.emplace<Parent>(player, Parent{parent});
    h.context.player_entity = player;
    h.Start();
    ScriptSystem::Impl& host = h.impl();

    host.SetEntityPosition(box, glm::vec3(1.0f, 2.0f, 3.0f));  // script axes
    const glm::vec3 world(h.scene.WorldMatrix(box)[3]);
    // Script axes (x, y, z) become (x, z, -y) in the scene, so (1, 2, 3) lands at (1, 3, -2). With
    // the parent at x = 10, the box's own position has to be x = -9 for that.
    EXPECT_NEAR(world.x, 1.0f, 1e-5f);
    EXPECT_NEAR(world.y, 3.0f, 1e-5f);
    EXPECT_NEAR(world.z, -2.0f, 1e-5f);

    const glm::quat turn = glm::angleAxis(glm::radians(30.0f), glm::vec3(0.0f, 1.0f, 0.0f));
    host.SetEntityRotation(box, turn);
    const glm::mat4 turned = h.scene.WorldMatrix(box);
    EXPECT_NEAR(glm::length(glm::vec3(turned[3]) - world), 0.0f, 1e-5f);
    const glm::vec3 scale = MatrixScale(turned);
    EXPECT_NEAR(scale.x, 2.0f, 1e-5f);
    EXPECT_NEAR(scale.z, 4.0f, 1e-5f);
    // A quaternion and its negative are the same rotation, so the dot product may be 1 or -1.
    EXPECT_NEAR(std::fabs(glm::dot(MatrixRotation(turned), turn)), 1.0f, 1e-5f);

    // Nothing that isn't finite reaches the scene.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // This is a copy, not a reference, so later writes can't change it. A NaN that got through
    // would also fail the comparison, as NaN never equals itself.
    const Transform before = h.scene.registry.get<Transform>(box);
    host.SetEntityPosition(box, glm::vec3(nan, 0.0f, 0.0f));
    host.SetEntityPosition(box, glm::vec3(std::numeric_limits<float>::infinity(), 0.0f, 0.0f));
    host.SetEntityRotation(box, glm::quat(nan, 0.0f, 0.0f, 0.0f));
    EXPECT_TRUE(h.scene.registry.get<Transform>(box) == before);

    // The player's entity takes the point as its own transform's position, parent or not.
    host.SetEntityPosition(player, glm::vec3(1.0f, 2.0f, 3.0f));
    // Under the parent at x = 10 this isn't its place in the world: converted like the box it
    // would hold x = -9. No matrix is involved, so the values compare exactly.
    EXPECT_EQ(h.scene.registry.get<Transform>(player).position, glm::vec3(1.0f, 3.0f, -2.0f));

    // A gone entity is left alone.
    h.scene.registry.destroy(box);
    host.SetEntityPosition(box, glm::vec3(0.0f));
    host.SetEntityRotation(box, turn);
}
