// World objects from scripts: finding entities by name, copies of templates with their scripts
// and joints, removal of whole trees, interaction prompts and the Entity's name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScriptTestHost.h"
#include "scene/Components.h"
#include "scene/NodeExtras.h"
#include "script/ScriptConversions.h"

using namespace kx;
using scripttest::Host;

namespace {

// Creates a named entity at a position that is local to its parent. With no parent given it adds
// no Parent component at all, so a test may later emplace<Parent> on a root to close a cycle; a
// second emplace of the same component on one entity is not allowed in EnTT.
entt::entity Make(Scene& scene, const char* name, entt::entity parent = entt::null,
                  const glm::vec3& position = glm::vec3(0.0f)) {
    Transform t;
    t.position = position;
    const entt::entity e = scene.CreateEntity(name, t);
    if (parent != entt::null) scene.registry.emplace<Parent>(e, Parent{parent});
    return e;
}

// registry.get needs the component to be there, so pass only entities that carry a name.
std::string NameOf(const Scene& scene, entt::entity e) { return scene.registry.get<NameComponent>(e).name; }

// try_get lets a root without a Parent component answer null, the same value that a Parent holding
// null would give.
entt::entity ParentOf(const Scene& scene, entt::entity e) {
    const Parent* p = scene.registry.try_get<Parent>(e);
    return p ? p->parent : entt::entity{entt::null};
}

// A template "Crate" with a scripted child "Lid", as a level holds one.
struct CrateLevel : Host {
    // Both entities carry Template themselves, the child as well as the root. The constructor
    // leaves Start to the test, so a test can still change the scene before scripts run.
    entt::entity crate, lid;
    CrateLevel() {
        crate = Make(scene, "Crate", entt::null, glm::vec3(5.0f, 0.0f, 0.0f));
        lid = Make(scene, "Lid", crate, glm::vec3(0.0f, 1.0f, 0.0f));
        for (entt::entity e : {crate, lid}) scene.registry.emplace<Template>(e);
        // The counter lives in a Lua global that doesn't exist until the first on_start, so
        // reading it gives nil when no script started and a number after that.
        scene.registry.emplace<Script>(lid, Script{"Lid", "function on_start(self) _G.starts = (_G.starts or 0) + 1 end", ""});
    }
};

} // namespace

// Run gives the error text of a chunk, empty on success, and Eval gives the value of an expression
// as text. A lookup that finds nothing therefore shows as "nil", while a wrong argument shows as a
// non-empty text from Run.
TEST(WorldObjects, FindSeesTemplatesAndFindAllOnlyWorldObjects) {
    CrateLevel level;
    level.Start();
    EXPECT_EQ(level.Eval("find('Crate')"), "Entity(Crate)");
    EXPECT_EQ(level.Eval("find('')"), "nil");
    EXPECT_EQ(level.Eval("find('Nobody')"), "nil");
    EXPECT_EQ(level.Eval("#find_all('Crate')"), "0");
    // The template's script never started: templates are data.
    EXPECT_EQ(level.Eval("starts"), "nil");

    // spawn takes a name or an Entity as its source, and an optional position in script axes.
    ASSERT_EQ(level.Run("a = spawn('Crate') b = spawn(find('Crate'), vec3(1, 2, 0))"), "");
    EXPECT_EQ(level.Eval("a"), "Entity(Crate)");
    // Two copies and not three: the template keeps its name but stays out of find_all. The
    // children are counted by their own name in the same way.
    EXPECT_EQ(level.Eval("#find_all('Crate')"), "2");
    EXPECT_EQ(level.Eval("#find_all('Lid')"), "2");
    // Each copy's script ran its on_start before spawn returned.
    EXPECT_EQ(level.Eval("starts"), "2");
    EXPECT_EQ(level.Eval("b.position"), "vec3(1.000, 2.000, 0.000)");
    // An unknown name and a value of the wrong type both give nil here, unlike find(1) below,
    // which raises an error.
    EXPECT_EQ(level.Eval("spawn('Nobody')"), "nil");
    EXPECT_EQ(level.Eval("spawn(42)"), "nil");
    // An entity with an empty name now exists, so the nil of spawn('') can't come from there being
    // no such name in the scene.
    level.scene.CreateEntity("");
    EXPECT_EQ(level.Eval("spawn('')"), "nil");
    EXPECT_NE(level.Run("find(1)"), "");
    EXPECT_NE(level.Run("find_all()"), "");

    // Renaming follows the scene's index; a gone entity has no name and takes none.
    ASSERT_EQ(level.Run("a.name = 'Box'"), "");
    // Of the two copies, b alone still has the old name. The new name must be found by both find
    // and find_all, or the index and the component have come apart.
    EXPECT_EQ(level.Eval("#find_all('Crate')"), "1");
    EXPECT_EQ(level.Eval("find_all('Box')[1] == a"), "true");
    EXPECT_EQ(level.Eval("find('Box') == a"), "true");
    EXPECT_NE(level.Run("a.name = 3"), "");
    // Fetches the engine handle behind the Lua global a. The getglobal pushes one value, ToEntity
    // reads it at the top of the stack, and the pop restores the balance.
    entt::entity gone = entt::null;
    lua_getglobal(level.L(), "a");
    ScriptSystem::Impl::ToEntity(level.L(), -1, gone);
    lua_pop(level.L(), 1);
    // The Lua value a outlives the entity and now holds a stale handle. Reading its name gives an
    // empty string and writing it raises no error, yet the write must leave nothing for find to
    // see.
    level.scripts.DestroyEntity(gone);
    EXPECT_EQ(level.Eval("a.name"), "");
    EXPECT_EQ(level.Run("a.name = 'Again'"), "");
    EXPECT_EQ(level.Eval("find('Again')"), "nil");
}

// CloneEntity takes an optional position in script axes: with one, the copy's root is placed
// there; with null, the copy keeps the world pose of its source.
TEST(WorldObjects, CopiesKeepTheTreeTheNamesAndTheLocalOffsets) {
    CrateLevel level;
    level.Start();
    Scene& scene = level.scene;
    const glm::vec3 at(1.0f, 2.0f, 3.0f);
    const entt::entity copy = level.impl().CloneEntity(level.crate, &at);
    ASSERT_NE(copy, entt::null);
    EXPECT_EQ(NameOf(scene, copy), "Crate");
    EXPECT_EQ(ParentOf(scene, copy), entt::entity{entt::null});
    EXPECT_FALSE(scene.registry.all_of<Template>(copy));
    // Script axes (1, 2, 3) are the engine's (1, 3, -2).
    const glm::vec3 root = scene.registry.get<Transform>(copy).position;
    EXPECT_EQ(root, glm::vec3(1.0f, 3.0f, -2.0f));
    entt::entity lid = entt::null;
    // Finds the copied lid by its parent. The original lid is in the view too, but it hangs under
    // the template crate and so doesn't match.
    for (entt::entity e : scene.registry.view<Parent>())
        if (ParentOf(scene, e) == copy) lid = e;
    ASSERT_NE(lid, entt::null);
    EXPECT_EQ(NameOf(scene, lid), "Lid");
    // The root at (1, 3, -2) plus the lid's kept offset (0, 1, 0) gives (1, 4, -2). The test
    // updates no transforms itself, so the world matrix has to be ready when CloneEntity returns.
    EXPECT_EQ(glm::vec3(scene.registry.get<WorldTransform>(lid).world[3]), glm::vec3(1.0f, 4.0f, -2.0f));
    // The copied lid has a running script instance of its own as soon as the clone is made.
    ASSERT_NE(level.impl().FindInstance(lid), nullptr);

    // A child copied alone comes out at the top level at its world pose.
    const entt::entity lone = level.impl().CloneEntity(level.lid, nullptr);
    EXPECT_EQ(ParentOf(scene, lone), entt::entity{entt::null});
    // The crate at (5, 0, 0) plus the lid's offset (0, 1, 0) gives (5, 1, 0), now stored as the
    // local position because there is no parent left to add it.
    EXPECT_EQ(scene.registry.get<Transform>(lone).position, glm::vec3(5.0f, 1.0f, 0.0f));

    // Nothing to copy: nothing made.
    const size_t before = scene.registry.storage<NameComponent>().size();
    EXPECT_EQ(level.impl().CloneEntity(entt::null, nullptr), entt::entity{entt::null});
    EXPECT_EQ(scene.registry.storage<NameComponent>().size(), before);

    // Parents that form a cycle still copy each entity once.
    const entt::entity a = Make(scene, "A");
    // b hangs under a, and the next line hangs a under b. That emplace is valid because Make gave
    // a no Parent component.
    const entt::entity b = Make(scene, "B", a);
    scene.registry.emplace<Parent>(a, Parent{b});
    // CopyEntityTree appends each new entity to this list, so a walk that went round the cycle
    // again would leave more than two entries.
    std::vector<entt::entity> created;
    level.impl().CopyEntityTree(a, Transform{}, entt::null, created);
    EXPECT_EQ(created.size(), 2u);
}

// A joint names its bodies and also holds their handles. Copying a tree has to point the handles
// at the copies, or a copied door would hang on the frame of the original.
TEST(WorldObjects, CopiedDoorLeavesHangOnTheCopiedFrame) {
    Host host;
    Scene& scene = host.scene;
    const entt::entity door = Make(scene, "Door");
    const entt::entity frame = Make(scene, "Frame", door);
    const entt::entity left = Make(scene, "LeafL", door);
    const entt::entity right = Make(scene, "LeafR", door);
    for (entt::entity leaf : {left, right}) {
        Joint joint;
        joint.kind = kx::JointKind::Hinge;
        joint.a = "Frame";
        joint.b = NameOf(scene, leaf);
        joint.body_a = frame;
        joint.body_b = leaf;
        // made and broken describe the joint at run time. Both are set here so that the copy can
        // be seen to start with them cleared.
        joint.made = true;
        joint.broken = true;
        scene.registry.emplace<Joint>(leaf, joint);
    }
    // A joint whose named body isn't among the copies keeps its reference.
    Joint outside;
    // The right leaf is itself copied along with the door, but no copy is named "Elsewhere". The
    // match goes by name, so the handle stays on the original leaf.
    outside.a = "Elsewhere";
    outside.body_a = right;
    scene.registry.emplace<Joint>(frame, outside);
    host.Start();

    const entt::entity copy = host.impl().CloneEntity(door, nullptr);
    ASSERT_NE(copy, entt::null);
    std::vector<entt::entity> leaves;
    entt::entity new_frame = entt::null;
    // Sorts the direct children of the copied door into the frame and the leaves. The original
    // parts have the original door as parent and are skipped.
    for (entt::entity e : scene.registry.view<Parent>()) {
        if (ParentOf(scene, e) != copy) continue;
        if (NameOf(scene, e) == "Frame")
            new_frame = e;
        else
            leaves.push_back(e);
    }
    ASSERT_EQ(leaves.size(), 2u);
    ASSERT_NE(new_frame, entt::null);
    // Each leaf must refer to the one new frame and to itself, not to its sibling or to the leaf
    // it was copied from.
    for (entt::entity leaf : leaves) {
        const Joint& joint = scene.registry.get<Joint>(leaf);
        EXPECT_EQ(joint.body_a, new_frame);
        EXPECT_EQ(joint.body_b, leaf);
        EXPECT_FALSE(joint.made || joint.broken);
    }
    EXPECT_EQ(scene.registry.get<Joint>(new_frame).body_a, right);
}

// The source is set up in its broken state: the vase hidden and broken, its shard shown. The copy
// must return to the whole state while keeping its tuning, such as the strength of 12.
TEST(WorldObjects, CopiesStartWholeAndVisibleWithTheirPiecesHidden) {
    Host host;
    Scene& scene = host.scene;
    const entt::entity vase = Make(scene, "Vase");
    scene.registry.emplace<MeshRenderer>(vase).hidden = true;
    Breakable breakable;
    breakable.strength = 12.0f;
    breakable.broken = true;
    scene.registry.emplace<Breakable>(vase, breakable);
    const entt::entity shard = Make(scene, "Shard", vase);
    scene.registry.emplace<MeshRenderer>(shard).visible = true;
    BreakablePiece piece;
    piece.level = 2;
    piece.parent = vase;
    scene.registry.emplace<BreakablePiece>(shard, piece);
    PhysicsBody body;
    // A made-up body number. A copy that kept it would share the physics body of its source, so
    // the copy's body_id has to be back at -1.
    body.body_id = 9;
    scene.registry.emplace<PhysicsBody>(shard, body);
    scene.registry.emplace<SoundSource>(vase);
    host.Start();

    std::vector<entt::entity> created;
    const entt::entity copy = host.impl().CopyEntityTree(vase, Transform{}, entt::null, created);
    // This must be an ASSERT, because the next line indexes the list. The root is entry 0 and its
    // child entry 1.
    ASSERT_EQ(created.size(), 2u);
    const entt::entity shard_copy = created[1];
    const MeshRenderer& mesh = scene.registry.get<MeshRenderer>(copy);
    EXPECT_TRUE(mesh.visible && !mesh.hidden);
    EXPECT_FALSE(scene.registry.get<Breakable>(copy).broken);
    EXPECT_EQ(scene.registry.get<Breakable>(copy).strength, 12.0f);
    EXPECT_FALSE(scene.registry.get<MeshRenderer>(shard_copy).visible);
    EXPECT_EQ(scene.registry.get<BreakablePiece>(shard_copy).level, 2);
    // The link to the vase is cleared on the copied shard, neither kept on the original nor moved
    // to the copy.
    EXPECT_EQ(scene.registry.get<BreakablePiece>(shard_copy).parent, entt::entity{entt::null});
    EXPECT_EQ(scene.registry.get<PhysicsBody>(shard_copy).body_id, -1);
    // Sounds are not copied.
    EXPECT_FALSE(scene.registry.all_of<SoundSource>(copy));
}

// The tree is cart, wheel, hub, with one piece tied to the hub by DetachedFrom alone. Removing the
// cart must follow both kinds of link.
TEST(WorldObjects, RemovalTakesChildrenDetachedPiecesAndScripts) {
    Host host;
    Scene& scene = host.scene;
    const entt::entity cart = Make(scene, "Cart");
    const entt::entity wheel = Make(scene, "Wheel", cart);
    const entt::entity hub = Make(scene, "Hub", wheel);
    // Broken off the hub, with no parent of its own since.
    const entt::entity broken = Make(scene, "Broken");
    scene.registry.emplace<DetachedFrom>(broken, DetachedFrom{hub});
    // The inner Make creates the shelf first, so this piece has a live parent as well as a
    // DetachedFrom that points to the cart.
    const entt::entity reparented = Make(scene, "Reparented", Make(scene, "Shelf"));
    scene.registry.emplace<DetachedFrom>(reparented, DetachedFrom{cart});
    const entt::entity other = Make(scene, "Other");
    scene.registry.emplace<Script>(wheel, Script{"Wheel", "function on_update() _G.ticks = (_G.ticks or 0) + 1 end", ""});
    host.Start();
    ASSERT_NE(host.impl().FindInstance(wheel), nullptr);
    // Kept across the removal: FindInstance no longer returns it afterwards, but the object is
    // still read below, before the next Update, to see it stopped and cut off from its entity.
    ScriptInstance* instance = host.impl().FindInstance(wheel);
    // A cycle among the parents doesn't keep the walk going.
    scene.registry.emplace<Parent>(cart, Parent{hub});

    host.scripts.DestroyEntity(cart);
    for (entt::entity e : {cart, wheel, hub, broken}) EXPECT_FALSE(scene.registry.valid(e));
    // A piece that hangs under another parent now belongs there.
    EXPECT_TRUE(scene.registry.valid(reparented));
    EXPECT_TRUE(scene.registry.valid(other));
    EXPECT_EQ(host.impl().FindInstance(wheel), nullptr);
    EXPECT_TRUE(instance->stopped);
    EXPECT_EQ(instance->entity, entt::entity{entt::null});
    // ticks would become 1 if the removed wheel's on_update still ran. No Update came before the
    // removal, so nil shows it has never run.
    host.scripts.Update(0.1f);
    EXPECT_EQ(host.Eval("ticks"), "nil");

    // Nothing happens for a gone entity, or without a running level.
    host.scripts.DestroyEntity(cart);
    // After Stop the same call leaves a valid entity in place, so removal through the scripts
    // depends on a running level.
    host.scripts.Stop();
    host.scripts.DestroyEntity(other);
    EXPECT_TRUE(scene.registry.valid(other));
}

// Whether an entity can be used depends on its script having an on_interact function, not on a
// prompt. The prompt falls back to "Use" when it is missing or not a string.
TEST(WorldObjects, InteractPromptComesFromTheScript) {
    struct Case {
        const char* script;
        bool interactable;
        const char* prompt;
    };
    const Case cases[] = {
        {"function on_interact() end", true, "Use"},
        {"prompt = 'Open' function on_interact() end", true, "Open"},
        {"prompt = 3 function on_interact() end", true, "Use"},
        {"prompt = 'Open'", false, ""},
    };
    for (const Case& c : cases) {
        Host host;
        const entt::entity door = Make(host.scene, "Door");
        host.scene.registry.emplace<Script>(door, Script{"Door", c.script, ""});
        host.Start();
        // A fresh string for each case, so the last row shows that a refusal leaves no text
        // behind.
        std::string prompt;
        EXPECT_EQ(host.scripts.InteractPrompt(door, &prompt), c.interactable) << c.script;
        EXPECT_EQ(prompt, c.prompt) << c.script;
        // The output pointer is optional; the answer must be the same without it.
        EXPECT_EQ(host.scripts.InteractPrompt(door, nullptr), c.interactable) << c.script;
    }
    // This host is never started, and the entity is null: the answer is still a plain false.
    Host idle;
    EXPECT_FALSE(idle.scripts.InteractPrompt(entt::null, nullptr));
}

// The walk starts with the root itself and takes in children and pieces that broke off. The
// child's own child is listed before the piece detached from that child, and an entity with no
// links gives a list of one.
TEST(WorldObjects, ConnectedPartsAreBreadthFirstWithBrokenPieces) {
    Host host;
    Scene& scene = host.scene;
    const entt::entity root = Make(scene, "root");
    const entt::entity child = Make(scene, "child", root);
    const entt::entity grandchild = Make(scene, "grandchild", child);
    const entt::entity piece = Make(scene, "piece");
    scene.registry.emplace<DetachedFrom>(piece, DetachedFrom{child});
    const entt::entity lone = Make(scene, "lone");
    host.Start();
    std::string names;
    for (entt::entity e : host.impl().ConnectedParts(root)) names += NameOf(scene, e) + " ";
    EXPECT_EQ(names, "root child grandchild piece ");
    EXPECT_EQ(host.impl().ConnectedParts(lone).size(), 1u);
    (void)grandchild;
}
