// The component transfer of an objects edit: what a re-exported object brings onto the level's
// object of its name, what the running game keeps, and how materials stay the same objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "LiveEditRig.h"

namespace kx {
namespace {

using test::LiveEditRig;

// The match is by address. Callers still hold the object they ask about, so its address can't have
// passed to another one in the meantime.
bool Retired(const LiveEdits& edits, const void* what) {
    return std::any_of(edits.retired.begin(), edits.retired.end(),
                       [&](const std::shared_ptr<void>& r) { return r.get() == what; });
}

bool Listed(const std::vector<entt::entity>& list, entt::entity e) {
    return std::find(list.begin(), list.end(), e) != list.end();
}

// A component a re-export may bring or drop: how to put a recognisable one on an entity, and
// whether the entity holds the one with that mark.
struct ComponentCase {
    // Names the case in a failure's trace, since the loop runs the same checks for each component.
    const char* what;
    // The int is the mark, stored in one field of the component; holds reads that field back to
    // tell one copy from another.
    std::function<void(Registry&, entt::entity, int)> put;
    std::function<bool(const Registry&, entt::entity, int)> holds;
};

// True only when the component is present and carries the mark; an absent component and another
// mark both give false. The callable is captured by value, because the returned function outlives
// this call.
template <typename T> std::function<bool(const Registry&, entt::entity, int)> Holds(std::function<int(const T&)> mark) {
    return [mark](const Registry& r, entt::entity e, int m) {
        const T* c = r.try_get<T>(e);
        return c && mark(*c) == m;
    };
}

// T has to be written out at each use, since a lambda can't be matched to a std::function
// parameter to deduce it.
template <typename T> ComponentCase Case(const char* what, std::function<void(T&, int)> set,
                                         std::function<int(const T&)> mark) {
    return {what,
            [set](Registry& r, entt::entity e, int m) {
                // Everything but the marked field keeps its default. emplace_or_replace lets put
                // work whether or not the entity already has a T.
                T c;
                set(c, m);
                r.emplace_or_replace<T>(e, std::move(c));
            },
            Holds<T>(mark)};
}

// A component that a transfer is to carry over gets its row here. The marks used, 7 and 3, are
// small whole numbers that survive the trip through float or string unchanged. An empty list reads
// as -1, which is neither mark. The mesh renderer is marked by its box: one made with size 7 must
// have a bounds_max.x of 7.
std::vector<ComponentCase> TransferredComponents() {
    return {
        Case<Light>("light", [](Light& c, int m) { c.intensity = float(m); }, [](const Light& c) { return int(c.intensity); }),
        Case<Mirror>("mirror", [](Mirror& c, int m) { c.point.x = float(m); }, [](const Mirror& c) { return int(c.point.x); }),
        Case<MorphWeights>("morph weights", [](MorphWeights& c, int m) { c.weights = {float(m)}; },
                           [](const MorphWeights& c) { return c.weights.empty() ? -1 : int(c.weights[0]); }),
        Case<Breakable>("breakable", [](Breakable& c, int m) { c.strength = float(m); },
                        [](const Breakable& c) { return int(c.strength); }),
        Case<BreakablePiece>("breakable piece", [](BreakablePiece& c, int m) { c.level = m; },
                             [](const BreakablePiece& c) { return c.level; }),
        Case<Structure>("structure", [](Structure& c, int m) { c.span = m; }, [](const Structure& c) { return c.span; }),
        Case<AnchorField>("anchor field", [](AnchorField& c, int m) { c.half_size.x = float(m); },
                          [](const AnchorField& c) { return int(c.half_size.x); }),
        Case<Sprite>("sprite", [](Sprite& c, int m) { c.size.x = float(m); }, [](const Sprite& c) { return int(c.size.x); }),
        Case<CustomProps>("custom properties", [](CustomProps& c, int m) { c.json = std::to_string(m); },
                          [](const CustomProps& c) { return std::stoi(c.json); }),
        Case<ReverbZone>("reverb zone", [](ReverbZone& c, int m) { c.blend = float(m); },
                         [](const ReverbZone& c) { return int(c.blend); }),
        Case<Teleporter>("teleporter", [](Teleporter& c, int m) { c.target = std::to_string(m); },
                         [](const Teleporter& c) { return std::stoi(c.target); }),
        Case<VirtualCameraSource>("virtual camera", [](VirtualCameraSource& c, int m) { c.follow_name = std::to_string(m); },
                                  [](const VirtualCameraSource& c) { return std::stoi(c.follow_name); }),
        Case<ParticleEmitter>("particle emitter", [](ParticleEmitter& c, int m) { c.rate = float(m); },
                              [](const ParticleEmitter& c) { return int(c.rate); }),
        Case<Decal>("decal", [](Decal& c, int m) { c.angle = float(m); }, [](const Decal& c) { return int(c.angle); }),
        Case<PhysicsBody>("physics body", [](PhysicsBody& c, int m) { c.mass = float(m); },
                          [](const PhysicsBody& c) { return int(c.mass); }),
        Case<MeshRenderer>("mesh renderer",
                           [](MeshRenderer& c, int m) { c.parts.push_back(MeshPart{MakeBoxMesh(glm::vec3(float(m)), 1), nullptr}); },
                           [](const MeshRenderer& c) { return c.parts.empty() ? -1 : int(c.parts[0].mesh->bounds_max.x); }),
    };
}

TEST(LiveTransfer, EachComponentComesWithTheReExportOrGoesWithoutIt) {
    for (const ComponentCase& c : TransferredComponents()) {
        SCOPED_TRACE(c.what);
        // A new rig for each component keeps one case's entities and retired objects out of the
        // next.
        LiveEditRig rig;
        Registry& r = rig.scene.registry;
        // The three share a name, but the transfer is given entities directly, so the name plays
        // no part in choosing them.
        const entt::entity source = rig.scene.CreateEntity("Crate");
        const entt::entity target = rig.scene.CreateEntity("Crate");
        // A second object with the old mark is needed for the removal check, because target holds
        // the new component after the first transfer.
        const entt::entity bare = rig.scene.CreateEntity("Crate");
        c.put(r, source, 7);
        c.put(r, target, 3);
        c.put(r, bare, 3);
        // An entity with none of the listed components stands for a re-export that lost the one
        // under test.
        const entt::entity empty = rig.scene.CreateEntity("Empty");
        std::vector<entt::entity> changed;
        // The last argument is the edit's keep_materials; false lets exported material values
        // through.
        rig.edits.TransferComponents(source, target, rig.context, changed, false);
        EXPECT_TRUE(c.holds(r, target, 7)) << "the re-export's component replaces the old one";
        rig.edits.TransferComponents(empty, bare, rig.context, changed, false);
        EXPECT_FALSE(c.holds(r, bare, 3)) << "a component the re-export lacks is removed";
    }
}

// Script and NavAgent aren't among the transferred components, so their absence from the source
// must not remove them, unlike a missing Light or Decal.
TEST(LiveTransfer, WhatTheGameAddedAndTheNameStay) {
    LiveEditRig rig;
    Registry& r = rig.scene.registry;
    // The source has a name of its own, so a transfer that copied names would show up in the check
    // for Crate.
    const entt::entity source = rig.scene.CreateEntity("Fresh");
    const entt::entity target = rig.scene.CreateEntity("Crate");
    r.emplace<Script>(target, Script{"crate", "x = 1", ""});
    r.emplace<NavAgent>(target);
    std::vector<entt::entity> changed;
    rig.edits.TransferComponents(source, target, rig.context, changed, false);
    EXPECT_TRUE(r.all_of<Script>(target));
    EXPECT_TRUE(r.all_of<NavAgent>(target));
    EXPECT_EQ(NameOf(rig.scene, target), "Crate");
    EXPECT_TRUE(changed.empty()) << "neither had a body";
}

TEST(LiveTransfer, BodiesKeepTheirIdAndABodyTheReExportLacksLeavesThePhysicsWorld) {
    LiveEditRig rig;
    Registry& r = rig.scene.registry;
    const entt::entity kept = rig.Box("Crate", {0, 1, 0}, BodyMotion::Dynamic);
    const entt::entity dropped = rig.Box("Barrel", {4, 1, 0}, BodyMotion::Dynamic);
    rig.scene.UpdateWorldTransforms();
    rig.physics.BuildLevel(rig.scene);
    // Without a body here, the later check that the body is gone would pass without proving
    // anything.
    ASSERT_TRUE(rig.physics.HasBody(dropped));
    // The id is read before the transfer, while it still is the one that BuildLevel gave the
    // crate.
    const int32_t id = r.get<PhysicsBody>(kept).body_id;
    // This box is made after BuildLevel, so its PhysicsBody has no body in the physics world
    // behind it. Copying the component whole would overwrite the crate's id and cut the crate off
    // from its own body; only the authored values, here a mass of 9, may come over.
    const entt::entity heavier = rig.Box("Fresh", {0, 1, 0}, BodyMotion::Dynamic);
    r.get<PhysicsBody>(heavier).mass = 9.0f;
    const entt::entity bodiless = rig.scene.CreateEntity("Fresh2");
    std::vector<entt::entity> changed;
    rig.edits.TransferComponents(heavier, kept, rig.context, changed, false);
    rig.edits.TransferComponents(bodiless, dropped, rig.context, changed, false);
    EXPECT_EQ(r.get<PhysicsBody>(kept).mass, 9.0f);
    EXPECT_EQ(r.get<PhysicsBody>(kept).body_id, id);
    EXPECT_FALSE(rig.physics.HasBody(dropped));
    EXPECT_FALSE(r.all_of<PhysicsBody>(dropped));
    // An object with a body is reported as changed even when only the body's values differ.
    EXPECT_TRUE(Listed(changed, kept));
    EXPECT_TRUE(Listed(changed, dropped)) << "its old place may need the navigation mended";
}

// Materials are paired by name, and the target keeps its own Material object. Van shares that
// object, so it follows a change of colour without being touched itself.
TEST(LiveTransfer, MaterialsStayTheSameObjectsAndTakeTheExportOnlyWhenNotKept) {
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "keep_materials" : "exported values");
        LiveEditRig rig;
        const auto paint = rig.NamedMaterial("Paint");
        paint->base_color = glm::vec4(1, 0, 0, 1);
        const entt::entity target = rig.Shown("Car", MakeBoxMesh(glm::vec3(1), 1), paint);
        const entt::entity other = rig.Shown("Van", MakeBoxMesh(glm::vec3(2), 1), paint);
        // NamedMaterial makes a separate object at each call, so the level's Paint and the two
        // exported ones are three materials under one name.
        const auto bluePaint = rig.NamedMaterial("Paint");
        bluePaint->base_color = glm::vec4(0, 0, 1, 1);
        const auto greenPaint = rig.NamedMaterial("Paint");
        greenPaint->base_color = glm::vec4(0, 1, 0, 1);
        const entt::entity source = rig.Shown("Fresh", MakeBoxMesh(glm::vec3(3), 1), bluePaint);
        // A second part with the same material name but another colour shows which of the two is
        // taken.
        rig.scene.registry.get<MeshRenderer>(source).parts.push_back(MeshPart{MakeBoxMesh(glm::vec3(4), 1), greenPaint});
        std::vector<entt::entity> changed;
        rig.edits.TransferComponents(source, target, rig.context, changed, keep);
        const MeshRenderer& after = rig.scene.registry.get<MeshRenderer>(target);
        ASSERT_EQ(after.parts.size(), 2u);
        // Both exported parts end up on the level's one Paint, whether or not its values changed.
        EXPECT_EQ(after.parts[0].material, paint);
        EXPECT_EQ(after.parts[1].material, paint);
        EXPECT_EQ(rig.scene.registry.get<MeshRenderer>(other).parts[0].material, paint);
        // With keep the paint stays red. Without it the first part's blue is taken, and the second
        // part's green must not overwrite it.
        const glm::vec4 expected = keep ? glm::vec4(1, 0, 0, 1) : glm::vec4(0, 0, 1, 1);
        EXPECT_EQ(paint->base_color, expected) << "a name shared by two parts takes the new values once";
        // The exported material is retired when its values were taken over, and not when the
        // level's own were kept.
        EXPECT_EQ(Retired(rig.edits, bluePaint.get()), !keep);
    }
}

// With no Chrome on the target there is nothing to pair the exported material with, so the
// exported object itself is used and not a copy.
TEST(LiveTransfer, AMaterialTheTargetHasNotIsTakenAsExported) {
    LiveEditRig rig;
    const entt::entity target = rig.Shown("Car", MakeBoxMesh(glm::vec3(1), 1), rig.NamedMaterial("Paint"));
    const auto chrome = rig.NamedMaterial("Chrome");
    const entt::entity source = rig.Shown("Fresh", MakeBoxMesh(glm::vec3(1), 1), chrome);
    std::vector<entt::entity> changed;
    rig.edits.TransferComponents(source, target, rig.context, changed, false);
    EXPECT_EQ(rig.scene.registry.get<MeshRenderer>(target).parts[0].material, chrome);
}

// Objects are instances of one another when they hold the same mesh pointer. Replacing the mesh on
// one moves the others along, except those with a StandIn.
TEST(LiveTransfer, InstancesOfTheOldMeshShowTheNewOneButFarVersionsKeepIt) {
    LiveEditRig rig;
    Registry& r = rig.scene.registry;
    const auto rock = MakeBoxMesh(glm::vec3(1), 1);
    const auto stone = rig.NamedMaterial("Stone");
    const entt::entity target = rig.Shown("Rock", rock, stone);
    const entt::entity instance = rig.Shown("Rock.001", rock, stone);
    // Of the two instances only this one has a body, and that alone decides which of them is
    // listed as changed below.
    r.emplace<PhysicsBody>(instance);
    const entt::entity plain = rig.Shown("Rock.002", rock, stone);
    const entt::entity far = rig.Shown("Rock.003", rock, stone);
    r.emplace<StandIn>(far);
    const auto boulder = MakeBoxMesh(glm::vec3(2), 1);
    // The source has its own mesh and a Stone of its own; the mesh is what the instances must take
    // up.
    const entt::entity source = rig.Shown("Fresh", boulder, rig.NamedMaterial("Stone"));
    std::vector<entt::entity> changed;
    rig.edits.TransferComponents(source, target, rig.context, changed, false);
    for (entt::entity shown : {target, instance, plain}) EXPECT_EQ(r.get<MeshRenderer>(shown).parts[0].mesh, boulder);
    EXPECT_EQ(r.get<MeshRenderer>(far).parts[0].mesh, rock);
    EXPECT_TRUE(Listed(changed, instance));
    EXPECT_FALSE(Listed(changed, plain));
    // The old mesh is retired even though the far version still shows it.
    EXPECT_TRUE(Retired(rig.edits, rock.get()));
}

// The hidden and visible flags and the fade belong to the running game, so they are carried from
// the old renderer to the new one, while a MaterialOverride is dropped.
TEST(LiveTransfer, AnObjectTheGameHidStaysHiddenAndLosesItsOverride) {
    LiveEditRig rig;
    Registry& r = rig.scene.registry;
    const entt::entity target = rig.Shown("Crate", MakeBoxMesh(glm::vec3(1), 1), nullptr);
    MeshRenderer& old = r.get<MeshRenderer>(target);
    // Each field is set away from what a freshly exported renderer would bring. The fade of 0.25
    // is exact in binary, so it can be compared for equality.
    old.hidden = true;
    old.visible = false;
    old.fade = 0.25f;
    r.emplace<MaterialOverride>(target);
    const entt::entity source = rig.Shown("Fresh", MakeBoxMesh(glm::vec3(2), 1), nullptr);
    std::vector<entt::entity> changed;
    rig.edits.TransferComponents(source, target, rig.context, changed, false);
    // The renderer is fetched again, because the transfer may have put a new component in place of
    // the one that old refers to.
    const MeshRenderer& after = r.get<MeshRenderer>(target);
    EXPECT_TRUE(after.hidden);
    EXPECT_FALSE(after.visible);
    EXPECT_EQ(after.fade, 0.25f);
    EXPECT_FALSE(r.all_of<MaterialOverride>(target));
}

// Authored fields come from the export and running fields stay, within one and the same component.
// The emitter ends with the export's rate of 99, but with its own limit of 50 and its 12 live
// particles.
TEST(LiveTransfer, RunningStateOfEmittersAndDecalsStays) {
    LiveEditRig rig;
    Registry& r = rig.scene.registry;
    const entt::entity target = rig.scene.CreateEntity("Torch");
    ParticleEmitter running;
    running.max_particles = 50;
    running.alive = 12;
    r.emplace<ParticleEmitter>(target, running);
    Decal placed;
    // The age and the spawned flag are the decal's running state; the angle set on the source
    // below is the authored part.
    placed.age = 3.0f;
    placed.spawned = true;
    r.emplace<Decal>(target, placed);
    const entt::entity source = rig.scene.CreateEntity("Fresh");
    ParticleEmitter exported;
    exported.rate = 99.0f;
    exported.max_particles = 500;
    r.emplace<ParticleEmitter>(source, exported);
    Decal authored;
    authored.angle = 0.7f;
    r.emplace<Decal>(source, authored);
    std::vector<entt::entity> changed;
    rig.edits.TransferComponents(source, target, rig.context, changed, false);
    const ParticleEmitter& emitter = r.get<ParticleEmitter>(target);
    EXPECT_EQ(emitter.rate, 99.0f);
    EXPECT_EQ(emitter.max_particles, 50) << "a changed kx_p_max doesn't come through an edit";
    EXPECT_EQ(emitter.alive, 12);
    const Decal& decal = r.get<Decal>(target);
    EXPECT_EQ(decal.angle, 0.7f);
    EXPECT_EQ(decal.age, 3.0f);
    EXPECT_TRUE(decal.spawned);
}

// The exported joints are other entities than the game's, so they are matched by bone name and
// replaced with the game's own. If one of them has no match, the old skin stays whole rather than
// being taken in part.
TEST(LiveTransfer, SkinsMapOntoTheGamesBonesOrStayWhenABoneIsMissing) {
    const struct {
        const char* what;
        std::vector<std::string> exportedBones;
        bool taken;
    } cases[] = {{"the same bones", {"Hip", "Knee"}, true}, {"a bone the game lacks", {"Hip", "Tail"}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LiveEditRig rig;
        Registry& r = rig.scene.registry;
        const entt::entity hip = rig.scene.CreateEntity("Hip");
        const entt::entity knee = rig.scene.CreateEntity("Knee");
        const entt::entity target = rig.Shown("Leg", MakeBoxMesh(glm::vec3(1), 1), nullptr);
        // The old inverse binds are identity matrices and the exported ones are filled with 2 on
        // the diagonal, so the first matrix shows whose skin is in place.
        r.emplace<Skin>(target, Skin{{hip, knee}, {glm::mat4(1.0f), glm::mat4(1.0f)}});
        const auto newMesh = MakeBoxMesh(glm::vec3(2), 1);
        const entt::entity source = rig.Shown("Fresh", newMesh, nullptr);
        Skin exported;
        for (const std::string& bone : c.exportedBones) {
            // This makes a second Hip in the same scene, so the name alone can't tell the two
            // apart. In the other case an entity called Tail exists too, but it is not one of the
            // target skin's joints, so it must not count as a bone the game has.
            exported.joints.push_back(rig.scene.CreateEntity(bone));
            exported.inverse_bind.push_back(glm::mat4(2.0f));
        }
        r.emplace<Skin>(source, exported);
        std::vector<entt::entity> changed;
        rig.edits.TransferComponents(source, target, rig.context, changed, false);
        const Skin& skin = r.get<Skin>(target);
        EXPECT_EQ(skin.joints, (std::vector<entt::entity>{hip, knee})) << "the game's own bone entities";
        // In the first case the matrix is the exported one; in the second the comparison is false,
        // because the identity stayed.
        EXPECT_EQ(skin.inverse_bind[0] == glm::mat4(2.0f), c.taken);
        EXPECT_EQ(r.get<MeshRenderer>(target).parts[0].mesh, newMesh) << "the rest comes either way";
    }
}

TEST(LiveTransfer, AStreamedObjectMarksItsCellsFarVersionStale) {
    LiveEditRig rig;
    rig.scene.environment.stream_hlod = 1.0f;  // the level's cells have far versions
    const entt::entity cell = rig.scene.CreateEntity("Cell_0_0");
    rig.scene.registry.emplace<StreamCellRoot>(cell);
    const entt::entity target = rig.scene.CreateEntity("Crate");
    // The Parent link is how the object's cell is found, and the stale mark is kept under the name
    // of that cell's root.
    rig.scene.registry.emplace<Parent>(target, Parent{cell});
    const entt::entity source = rig.scene.CreateEntity("Fresh");
    std::vector<entt::entity> changed;
    // Neither object has a mesh, yet the transfer alone is enough to mark the cell.
    rig.edits.TransferComponents(source, target, rig.context, changed, false);
    EXPECT_EQ(rig.edits.stale_stand_ins.count("Cell_0_0"), 1u);
}

// The instance lookup of an edit's transfers, through the index of first meshes, finds what a
// pass over every renderer finds, in the same order, as the transfers change the renderers.
TEST(LiveTransfer, TheFirstMeshIndexFindsTheInstancesAPassOverEveryRendererFinds) {
    // Source and target are given by name, because each run builds its own scene and entities
    // can't be carried from one to the other.
    struct Transfer {
        const char* source;
        const char* target;
    };
    const struct {
        const char* what;
        std::vector<Transfer> transfers;
        // The destroyed object leaves the registry without the index being told.
        const char* destroyedAfterFirst;  // an object gone between the transfers, or none
    } cases[] = {
        {"one replace with instances", {{"New1", "A"}}, nullptr},
        {"a replace of an instance an earlier one changed", {{"New1", "A"}, {"New2", "B"}}, nullptr},
        {"a target that had no renderer, then its mesh replaced", {{"New1", "Bare"}, {"New2", "Bare"}}, nullptr},
        {"a source without a renderer, then another replace", {{"Empty", "C"}, {"New2", "B"}}, nullptr},
        {"an instance destroyed between the replaces", {{"New1", "A"}, {"New2", "B"}}, "E"},
    };
    // Each case runs twice in rigs of its own, first with no index and then with one, and the
    // outcomes must be equal. In the second case New1 moves A, B, E and F to size 4, so when B is
    // replaced by New2 the index must already find A, E and F under that newer mesh.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Slot 0 holds the run without the index, slot 1 the run with it. They hold names and
        // sizes, since entities and mesh pointers differ between rigs.
        std::vector<std::vector<std::string>> shown[2];
        std::vector<std::string> changedNames[2];
        for (int indexed = 0; indexed < 2; ++indexed) {
            LiveEditRig rig;
            Registry& r = rig.scene.registry;
            const auto stone = rig.NamedMaterial("Stone");
            // The sizes 1, 3, 4 and 5 are all different, so bounds_max.x identifies the mesh an
            // object ended up with.
            const auto m1 = MakeBoxMesh(glm::vec3(1), 1);
            const auto m2 = MakeBoxMesh(glm::vec3(3), 1);
            // The bodies make these objects appear in the changed list when their mesh is
            // replaced, so the order in which instances are found can be compared too.
            for (const char* name : {"A", "B", "E", "F"}) r.emplace<PhysicsBody>(rig.Shown(name, m1, stone));
            r.emplace<PhysicsBody>(rig.Shown("C", m2, stone));
            r.emplace<PhysicsBody>(rig.Shown("D", m2, stone));
            // A far version of the first mesh must be passed over in both runs.
            r.emplace<StandIn>(rig.Shown("Far", m1, stone));
            rig.scene.CreateEntity("Bare");
            rig.scene.CreateEntity("Empty");
            r.emplace<PhysicsBody>(rig.Shown("New1", MakeBoxMesh(glm::vec3(4), 1), stone));
            rig.Shown("New2", MakeBoxMesh(glm::vec3(5), 1), stone);
            // The names are collected before the first transfer, so an object destroyed later
            // still has its entry. The sorted map also makes both runs list the objects in the
            // same order.
            std::map<std::string, entt::entity> byName;
            for (entt::entity e : r.view<NameComponent>()) byName[NameOf(rig.scene, e)] = e;
            // The index is built once, before the transfers. From then on it is right only if each
            // transfer keeps it in step with the renderers it changes, including one that a bare
            // object gains.
            FirstMeshIndex index(rig.scene);
            std::vector<entt::entity> changed;
            for (std::size_t i = 0; i < c.transfers.size(); ++i) {
                rig.edits.TransferComponents(byName[c.transfers[i].source], byName[c.transfers[i].target], rig.context,
                                             changed, false, indexed ? &index : nullptr);
                if (i == 0 && c.destroyedAfterFirst) r.destroy(byName[c.destroyedAfterFirst]);
            }
            for (const auto& [name, e] : byName) {
                // An entry starts with the object's name. A destroyed object or one without a
                // renderer adds nothing more, so gaining or losing a renderer shows as a
                // difference.
                std::vector<std::string> meshes{name};
                if (r.valid(e))
                    if (const MeshRenderer* renderer = r.try_get<MeshRenderer>(e))
                        for (const MeshPart& part : renderer->parts) meshes.push_back(std::to_string(part.mesh->bounds_max.x));
                shown[indexed].push_back(meshes);
            }
            for (entt::entity e : changed) changedNames[indexed].push_back(NameOf(rig.scene, e));
        }
        EXPECT_EQ(shown[1], shown[0]);
        // Vectors compare element by element, so the instances must be found in the same order and
        // not just be the same set.
        EXPECT_EQ(changedNames[1], changedNames[0]);
        // Two empty lists would be equal as well, so each case has to have changed something.
        EXPECT_FALSE(changedNames[0].empty());
    }
}

} // namespace
} // namespace kx
