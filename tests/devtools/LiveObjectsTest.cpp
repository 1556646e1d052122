// The "objects" edit: a .glb's objects replacing the level's objects of their names, with their
// children, or joining the level under a parent; what is left of the file goes again.
#include <gtest/gtest.h>

#include <algorithm>

#include "GlbMaker.h"
#include "ScratchFolder.h"
#include "LiveEditRig.h"

namespace kx {
namespace {

using nlohmann::json;
using test::GlbMaker;
using test::LiveEditRig;
using test::ScratchFolder;

// The script host's part in an objects edit: trees destroyed, scripts started (noted).
class ScriptedHost final : public CellHost {
public:
    // Only refers to the scene, which has to outlive the host.
    explicit ScriptedHost(Scene& scene) : scene_(scene) {}
    // Spawns nothing and gives null: the objects edit's own entities don't come from here.
    entt::entity SpawnPreparedModel(const std::shared_ptr<PreparedGltf>&, const std::string&, bool) override {
        return entt::null;
    }
    void DestroyEntity(entt::entity e) override {
        // Noted before the validity check, so a call for an entity that is already gone shows up
        // in the list as well.
        destroyed.push_back(e);
        if (scene_.registry.valid(e)) scene_.DestroyTree(e);
    }
    // Only notes the call; no script runs in these tests.
    void AttachScriptFile(entt::entity e) override { attached.push_back(e); }

    std::vector<entt::entity> destroyed;
    std::vector<entt::entity> attached;

private:
    Scene& scene_;
};

struct ObjectsRig : LiveEditRig {
    // The scene belongs to the base class, which is built before the members, so the host can take
    // a reference to it here.
    ObjectsRig() : host(scene) {
        // The context points into this rig, so a rig has to stay where it was made; the tests pass
        // it on by reference.
        context.scripts = &host;
        context.user_folder = folder.path.string();  // where the edits' files may go
    }

    std::vector<entt::entity> Named(const std::string& name) {
        std::vector<entt::entity> found;
        for (entt::entity e : scene.registry.view<NameComponent>())
            if (NameOf(scene, e) == name) found.push_back(e);
        return found;
    }
    // The one entity of that name; null when there are none or several.
    entt::entity One(const std::string& name) {
        const std::vector<entt::entity> found = Named(name);
        return found.size() == 1 ? found[0] : entt::null;
    }
    // Looks at direct children only, and gives the first when several share the name.
    entt::entity ChildOf(entt::entity parent, const std::string& name) {
        for (entt::entity e : Named(name))
            if (scene.ParentOf(e) == parent) return e;
        return entt::null;
    }
    // Counts the first part's triangles, three indices each, and gives 0 without a renderer or
    // parts. A box mesh has 12 and the test files' meshes have other counts, so the number tells
    // whose mesh an entity shows.
    std::size_t Triangles(entt::entity e) {
        const MeshRenderer* r = scene.registry.try_get<MeshRenderer>(e);
        return r && !r->parts.empty() ? r->parts[0].mesh->indices.size() / 3 : 0;
    }
    // Counts the entities that have a name component; comparing it before and after an edit shows
    // whether parts of the file stayed behind.
    std::size_t EntityCount() {
        std::size_t n = 0;
        for (auto e : scene.registry.view<NameComponent>()) n += scene.registry.valid(e) ? 1 : 0;
        return n;
    }
    // Returns the error, empty on success, and leaves the answer's fields in `reply`, emptied
    // first so that nothing of an earlier edit is read. `within` limits the edit to the listed
    // entities; null means the whole level.
    std::string Add(const json& message, const GlbMaker& glb, const LiveEdits::EntityList* within = nullptr) {
        reply = json::object();
        return edits.AddObjects(message, glb.Prepare(folder.path), context, within, reply);
    }

    ScriptedHost host;
    ScratchFolder folder{"live_objects"};
    json reply;
};

// A lamp post re-exported with a five-triangle mesh and one child Bulb that has a lamp.
GlbMaker PostWithBulb() {
    GlbMaker glb;
    // No translation, so the file puts the post at the origin; a test that places the level's post
    // elsewhere can tell which place won.
    const int post = glb.Node({{"name", "Post"}, {"mesh", glb.Mesh("Metal", 5)}});
    // The lamp is a light the file lists once and the node refers to by its index, as the
    // KHR_lights_punctual extension has it.
    const int bulb = glb.Node({{"name", "Bulb"}, {"translation", {0, 2, 0}},
                               {"extensions", {{"KHR_lights_punctual", {{"light", glb.Lamp(40.0f)}}}}}});
    glb.Child(post, bulb);
    return glb;
}

// Stands for the post as the level has it: a 12-triangle box with a material named like the
// file's.
entt::entity PlacedPost(ObjectsRig& rig, glm::vec3 at) {
    const entt::entity post = rig.Shown("Post", MakeBoxMesh(glm::vec3(0.1f, 2, 0.1f), 1), rig.NamedMaterial("Metal"));
    rig.scene.registry.get<Transform>(post).position = at;
    return post;
}

// The child is tied to its parent by the Parent component alone; nothing has to be told to the
// parent.
entt::entity ChildNamed(ObjectsRig& rig, entt::entity parent, const std::string& name) {
    const entt::entity e = rig.scene.CreateEntity(name);
    rig.scene.registry.emplace<Parent>(e, Parent{parent});
    return e;
}

TEST(LiveObjects, AReExportedPostTakesTheFilesMeshAndChildrenAndKeepsItsOthers) {
    ObjectsRig rig;
    const entt::entity post = PlacedPost(rig, {4, 0, 0});
    // Shares its name with the file's child and so has to make way; Sign below is in no file and
    // has to stay.
    const entt::entity oldBulb = ChildNamed(rig, post, "Bulb");
    const entt::entity sign = ChildNamed(rig, post, "Sign");
    // Counts the notifications: one edit gives a single one, however many entities it touches.
    int changes = 0;
    rig.context.scene_changed = [&] { ++changes; };
    ASSERT_EQ(rig.Add({{"objects", {"Post"}}}, PostWithBulb()), "");
    EXPECT_EQ(rig.reply["changed"], 1);
    EXPECT_EQ(rig.reply["created"], 0);
    EXPECT_EQ(rig.One("Post"), post) << "the level's post stays the same entity; the file's goes";
    EXPECT_EQ(rig.Triangles(post), 5u);
    EXPECT_FALSE(rig.scene.registry.valid(oldBulb));
    const entt::entity bulb = rig.ChildOf(post, "Bulb");
    ASSERT_NE(bulb, entt::null);
    EXPECT_TRUE(rig.scene.registry.all_of<Light>(bulb));
    EXPECT_EQ(rig.scene.ParentOf(sign), post);
    // Neither the old bulb nor a second copy from the file may be left anywhere in the level.
    EXPECT_EQ(rig.Named("Bulb").size(), 1u);
    EXPECT_EQ(rig.scene.registry.get<Transform>(post).position, glm::vec3(4, 0, 0)) << "the level's place stays";
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(rig.edits.objects, 1);
}

TEST(LiveObjects, NumberedCopiesPiecesAndIncomingNamesGoOtherChildrenStay) {
    // A child goes when its name is the post's name, an underscore and digits only, when it is a
    // breakable piece, or when the file brings a child of that name. So Post_015 goes, while
    // Post_1a fails on its letter and Post.001 on its dot. Chip goes for its component, not for
    // its name.
    const struct {
        const char* child;
        bool piece;
        bool stays;
    } cases[] = {{"Post_1", false, false}, {"Post_015", false, false}, {"Post_1a", false, true},
                 {"Post.001", false, true}, {"Chip", true, false},       {"Bulb", false, false},
                 {"Sign", false, true}};
    ObjectsRig rig;
    const entt::entity post = PlacedPost(rig, {0, 0, 0});
    // Filled in the order of the table, so children[i] belongs to cases[i].
    std::vector<entt::entity> children;
    for (const auto& c : cases) {
        children.push_back(ChildNamed(rig, post, c.child));
        if (c.piece) rig.scene.registry.emplace<BreakablePiece>(children.back());
    }
    ASSERT_EQ(rig.Add({{"objects", {"Post"}}}, PostWithBulb()), "");
    for (std::size_t i = 0; i < children.size(); ++i)
        EXPECT_EQ(rig.scene.registry.valid(children[i]), cases[i].stays) << cases[i].child;
    // Entities that came from the file and aren't needed must not show up in the host's list: they
    // never had a running script.
    for (entt::entity destroyed : rig.host.destroyed)
        EXPECT_NE(std::find(children.begin(), children.end(), destroyed), children.end())
            << "only old children go through the script host";
}

TEST(LiveObjects, EveryPlacedCopyTakesTheComponentsOnlyTheFirstTheChildren) {
    ObjectsRig rig;
    std::vector<entt::entity> posts;
    // The copies stand at x = 0, 3 and 6 and share one name, so a single name in the edit reaches
    // all three.
    for (int i = 0; i < 3; ++i) posts.push_back(PlacedPost(rig, {float(i) * 3, 0, 0}));
    ASSERT_EQ(rig.Add({{"objects", {"Post"}}}, PostWithBulb()), "");
    // Counts the entities changed, not the names asked for: one name, three posts.
    EXPECT_EQ(rig.reply["changed"], 3);
    for (entt::entity post : posts) EXPECT_EQ(rig.Triangles(post), 5u);
    const std::vector<entt::entity> bulbs = rig.Named("Bulb");
    ASSERT_EQ(bulbs.size(), 1u);
    const entt::entity under = rig.scene.ParentOf(bulbs[0]);
    // A registry view may list entities from the oldest or from the newest, so the first is either
    // end of the row; the middle post can't be it.
    EXPECT_TRUE(under == posts[0] || under == posts[2]) << "the first the level lists";
}

TEST(LiveObjects, NewObjectsGoUnderTheirParentWhereTheFilePutThem) {
    const struct {
        const char* what;
        const char* parent;
        bool underShelf;
    } cases[] = {{"the level's shelf", "Shelf", true}, {"a parent the level lacks", "Nowhere", false},
                 {"no parent", "", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ObjectsRig rig;
        Transform at;
        // The shelf is off the origin on purpose. The file's crate is at (1, 0, 0) in the world,
        // so under the shelf at (0, 2, 0) its local position has to become (1, -2, 0); a local
        // position taken over unchanged would end at (1, 2, 0).
        at.position = glm::vec3(0, 2, 0);
        const entt::entity shelf = rig.scene.CreateEntity("Shelf", at);
        GlbMaker glb;
        glb.Node({{"name", "Crate"}, {"mesh", glb.Mesh("Wood", 2)}, {"translation", {1, 0, 0}}});
        // An entry may be an object with a name and a parent in place of a plain name. json::array
        // makes sure the braces are read as a list holding that object.
        ASSERT_EQ(rig.Add({{"objects", json::array({{{"name", "Crate"}, {"parent", c.parent}}})}}, glb), "");
        EXPECT_EQ(rig.reply["created"], 1);
        EXPECT_EQ(rig.reply["changed"], 0);
        const entt::entity crate = rig.One("Crate");
        ASSERT_NE(crate, entt::null);
        // A parent that isn't in the level is no error: the crate is made at the top, just as with
        // an empty parent.
        EXPECT_EQ(rig.scene.ParentOf(crate), c.underShelf ? shelf : entt::null);
        // The world matrix is only right after this; the edit may have changed the parent and the
        // local transform.
        rig.scene.UpdateWorldTransforms();
        const glm::vec3 world(rig.scene.WorldMatrix(crate)[3]);
        EXPECT_NEAR(glm::distance(world, glm::vec3(1, 0, 0)), 0.0f, 1e-4f) << "it keeps its place in the world";
        EXPECT_EQ(rig.edits.created, 1);
    }
}

// The file's Crate sits under the file's Shelf, which updates the level's Shelf: the new crate
// goes under the level's Shelf, where the file put it in the world.
TEST(LiveObjects, ANewObjectUnderAnEditedParentGoesUnderTheLevelsParent) {
    ObjectsRig rig;
    Transform at;
    at.position = glm::vec3(0, 2, 0);
    const entt::entity shelf = rig.scene.CreateEntity("Shelf", at);
    GlbMaker glb;
    // The file's shelf is at the same place as the level's, so the crate's local (1, 0, 0) means
    // (1, 2, 0) in the world under either of them.
    const int fileShelf = glb.Node({{"name", "Shelf"}, {"mesh", glb.Mesh("Wood", 2)}, {"translation", {0, 2, 0}}});
    const int crate = glb.Node({{"name", "Crate"}, {"mesh", glb.Mesh("Wood", 3)}, {"translation", {1, 0, 0}}});
    glb.Child(fileShelf, crate);
    // The list mixes both forms: a plain name for the shelf to update, and an object with a parent
    // for the crate to create.
    ASSERT_EQ(rig.Add({{"objects", json::array({"Shelf", {{"name", "Crate"}, {"parent", "Shelf"}}})}}, glb), "");
    EXPECT_EQ(rig.reply["changed"], 1);
    EXPECT_EQ(rig.reply["created"], 1);
    // The file's shelf mustn't stay as a second one, and the crate has to be moved off it before
    // it goes, or it would go along with it.
    EXPECT_EQ(rig.One("Shelf"), shelf);
    const entt::entity made = rig.One("Crate");
    ASSERT_NE(made, entt::null);
    EXPECT_EQ(rig.scene.ParentOf(made), shelf);
    rig.scene.UpdateWorldTransforms();
    EXPECT_NEAR(glm::distance(glm::vec3(rig.scene.WorldMatrix(made)[3]), glm::vec3(1, 2, 0)), 0.0f, 1e-4f);
}

TEST(LiveObjects, AStreamedLevelMakesAnUnloadedObjectOnlyWhenItIsMarkedNew) {
    // In a streamed level a missing name may belong to a part that isn't loaded, so creating it
    // could make a double; only the "new" mark settles that. Without streaming a missing name is
    // simply new. The skipped case still succeeds, with zero created.
    const struct {
        const char* what;
        bool streams;
        bool markedNew;
        int created;
    } cases[] = {{"a level that doesn't stream", false, false, 1},
                 {"a streamed level, the object elsewhere", true, false, 0},
                 {"a streamed level, the object new", true, true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ObjectsRig rig;
        if (c.streams) rig.Stream();
        GlbMaker glb;
        glb.Node({{"name", "Crate"}, {"mesh", glb.Mesh("Wood")}});
        // Taken before the edit, so that even the skipped case shows that the file's entities were
        // cleared away.
        const std::size_t before = rig.EntityCount();
        ASSERT_EQ(rig.Add({{"objects", json::array({{{"name", "Crate"}, {"new", c.markedNew}}})}}, glb), "");
        EXPECT_EQ(rig.reply["created"], c.created);
        EXPECT_EQ(rig.reply["changed"], 0);
        EXPECT_EQ(rig.EntityCount(), before + std::size_t(c.created)) << "nothing of the file is left over";
    }
}

TEST(LiveObjects, AReplayIntoACellWithoutTheObjectsSpawnsNothing) {
    ObjectsRig rig;
    rig.Stream();
    const entt::entity rock = rig.scene.CreateEntity("Rock");
    PlacedPost(rig, {0, 0, 0});  // outside the cell
    // The replay may touch only what is in this list, and the list has no Post, although the level
    // does.
    const LiveEdits::EntityList cell{rock};
    const std::size_t before = rig.EntityCount();
    // Finding nothing to change is not an error in a replay.
    EXPECT_EQ(rig.Add({{"objects", {"Post"}}}, PostWithBulb(), &cell), "");
    EXPECT_EQ(rig.EntityCount(), before);
    // The reply stays without counts altogether, rather than saying zero.
    EXPECT_FALSE(rig.reply.contains("changed"));
    EXPECT_EQ(rig.Triangles(rig.One("Post")), 12u) << "the post outside the cell is left alone";
}

TEST(LiveObjects, AFileWithoutObjectsIsRefused) {
    ObjectsRig rig;
    PlacedPost(rig, {0, 0, 0});
    // A valid file with no nodes. The whole text is compared, so a change of wording has to be
    // made here too.
    EXPECT_EQ(rig.Add({{"objects", {"Post"}}}, GlbMaker()),
              "the .glb had no objects (Blender's glTF export leaves lamps out unless its \"Punctual Lights\" option is on)");
}

TEST(LiveObjects, KeepMaterialsDecidesWhetherTheLevelsMaterialTakesTheExport) {
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "exported");
        ObjectsRig rig;
        const auto wood = rig.NamedMaterial("Wood");
        // Brown in the level against blue in the file, so the colour afterwards shows which side
        // won.
        wood->base_color = glm::vec4(0.6f, 0.4f, 0.2f, 1);
        const entt::entity crate = rig.Shown("Crate", MakeBoxMesh(glm::vec3(1), 1), wood);
        GlbMaker glb;
        glb.Node({{"name", "Crate"}, {"mesh", glb.Mesh("Wood", 3, {0, 0, 1, 1})}});
        ASSERT_EQ(rig.Add({{"objects", {"Crate"}}, {"keep_materials", keep}}, glb), "");
        const MeshRenderer& r = rig.scene.registry.get<MeshRenderer>(crate);
        ASSERT_FALSE(r.parts.empty());
        // The part keeps pointing at the level's own material in both cases; without
        // keep_materials the export's values are written into that material rather than a new one
        // taking its place.
        EXPECT_EQ(r.parts[0].material, wood);
        EXPECT_EQ(wood->base_color, keep ? glm::vec4(0.6f, 0.4f, 0.2f, 1) : glm::vec4(0, 0, 1, 1));
        // The setting is about materials only: the mesh comes from the file either way.
        EXPECT_EQ(rig.Triangles(crate), 3u);
    }
}

TEST(LiveObjects, CreatedObjectsGetTheirScriptsAndBodies) {
    ObjectsRig rig;
    // The level is empty at this point, so the body found below can only come from the edit.
    rig.physics.BuildLevel(rig.scene);  // the running level's physics world
    GlbMaker glb;
    glb.Node({{"name", "Lever"}, {"mesh", glb.Mesh("Metal", 2)},
              {"extras", {{"kx_script", "function on_start(self) end"}, {"kx_body", "static"}}}});
    ASSERT_EQ(rig.Add({{"objects", {"Lever"}}}, glb), "");
    const entt::entity lever = rig.One("Lever");
    ASSERT_NE(lever, entt::null);
    // Exactly one start, for the new entity: a second call would run its on_start twice.
    EXPECT_EQ(rig.host.attached, std::vector<entt::entity>{lever});
    EXPECT_TRUE(rig.physics.HasBody(lever));
    EXPECT_EQ(rig.edits.colliders, 1);
}

TEST(LiveObjects, AReplacedObjectsBodyIsMadeAgainFromTheExport) {
    ObjectsRig rig;
    const entt::entity crate = rig.Box("Crate", {0, 1, 0}, BodyMotion::Static);
    // The body is built at the crate's world place, so the transforms have to be up to date before
    // BuildLevel.
    rig.scene.UpdateWorldTransforms();
    rig.physics.BuildLevel(rig.scene);
    GlbMaker glb;
    glb.Node({{"name", "Crate"}, {"mesh", glb.Mesh("Wood", 4)}, {"extras", {{"kx_body", "static"}}}});
    ASSERT_EQ(rig.Add({{"objects", {"Crate"}}}, glb), "");
    // The entity is the one from before the edit; the collider count below shows that its body was
    // made anew and isn't just the old one still there.
    EXPECT_TRUE(rig.physics.HasBody(crate));
    EXPECT_EQ(rig.edits.colliders, 1);
    EXPECT_TRUE(rig.edits.nav_out_of_date) << "a static body changes the walkable ground";
    EXPECT_TRUE(rig.host.attached.empty()) << "a replaced object's script is already running";
}

// The edit as the modelling tool sends it: the file as a blob, prepared on a task, answered.
TEST(LiveObjects, AnObjectsEditFromThePeerIsPreparedAppliedAnsweredAndRecorded) {
    ObjectsRig rig;
    rig.Stream();
    const entt::entity post = PlacedPost(rig, {0, 0, 0});
    const std::vector<uint8_t> bytes = PostWithBulb().Bytes();
    // The whole file goes in one chunk that starts at 0; the edit below finds it by the blob's
    // name, so it is sent first.
    rig.peer.SendChunk("glb", bytes.size(), 0, std::string(bytes.begin(), bytes.end()));
    const json edit = {{"op", "objects"}, {"objects", {"Post"}}, {"blob", "glb"}, {"dir", rig.folder.path.string()},
                       {"seq", 4}};
    // The preparation runs beside the frames, so the answer may take several of them to come.
    const std::vector<json> answers = rig.FrameUntilAnswered({edit});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["ok"], true) << answers[0].dump();
    // The sender's number comes back unchanged, which lets it match the answer to its edit.
    EXPECT_EQ(answers[0]["seq"], 4);
    EXPECT_EQ(answers[0]["changed"], 1);
    EXPECT_EQ(rig.Triangles(post), 5u);
    // rfind with position 0 looks at the start of the name only, so npos means that the file
    // doesn't begin with the temporary prefix.
    for (const std::string& file : rig.folder.Files()) EXPECT_EQ(file.rfind(".quillmoor_live_", 0), std::string::npos);
    // Edits are recorded under the object's name, so that they can be applied again when a
    // streamed cell with that object loads.
    ASSERT_EQ(rig.edits.recorded["Post"].size(), 1u);
    EXPECT_NE(rig.edits.recorded["Post"][0].gltf, nullptr) << "a replay builds it again without the file";
}

TEST(LiveObjects, AnObjectsEditWithoutABlobIsAnsweredAsUnread) {
    ObjectsRig rig;
    // Goes through the same frames as a good edit: one that fails has to be answered too, or the
    // sender would go on waiting.
    const std::vector<json> answers = rig.FrameUntilAnswered({{{"op", "objects"}, {"objects", {"Post"}}}});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["ok"], false);
    EXPECT_EQ(answers[0]["error"], "the .glb couldn't be read");
    EXPECT_EQ(rig.edits.failed, 1);
}

} // namespace
} // namespace kx
