// Edits kept for streamed cells and made again, in their order, when a cell streams in again;
// the cells here are made by the test as streaming makes them: a tagged root over its objects.
#include <gtest/gtest.h>

#include "GlbMaker.h"
#include "ScratchFolder.h"
#include "LiveEditRig.h"

namespace kx {
namespace {

using nlohmann::json;
using test::GlbMaker;
using test::LiveEditRig;
using test::ScratchFolder;
using Record = LiveEdits::RecordedEdit;

// One triangle, as a prepared mesh edit.
std::shared_ptr<LiveEdits::MeshData> OneTriangle() {
    // One triangle is a count that neither the 12-triangle box nor the five-triangle rock has, so
    // the triangle count alone tells which mesh an object shows.
    auto data = std::make_shared<LiveEdits::MeshData>();
    LiveEdits::Primitive p;
    p.vertices.resize(3);
    p.vertices[1].position = {1, 0, 0};
    p.vertices[2].position = {0, 1, 0};
    p.indices = {0, 1, 2};
    data->primitives.push_back(std::move(p));
    // The counts are set by hand beside the geometry, so a change to the vertices or indices must
    // change them too: 3 indices make 1 triangle.
    data->vertex_count = 3;
    data->triangle_count = 1;
    return data;
}

// A rig that streams from the start and has a scratch folder. The constructor's body runs once
// folder is constructed, so its path is ready there even though the member is declared last.
struct ReplayRig : LiveEditRig {
    ReplayRig() {
        Stream();
        context.user_folder = folder.path.string();  // where the edits' files may go
    }

    // A loaded cell: its root and one object of each name under it, shown with a box (12 triangles).
    entt::entity Cell(const std::vector<std::string>& objects, std::shared_ptr<Material> material = nullptr) {
        // The root always gets this same name, so two cells made in one test differ only as
        // entities; a test that needs another name sets it afterwards.
        const entt::entity root = scene.CreateEntity("Cell_0_0");
        scene.registry.emplace<StreamCellRoot>(root);
        for (const std::string& name : objects) {
            const entt::entity e = Shown(name, MakeBoxMesh(glm::vec3(1), 1), material);
            scene.registry.emplace<Parent>(e, Parent{root});
        }
        return root;
    }
    // Nothing tells the edits that the cell went. They find out at their next ReplayRecordedEdits,
    // so a test has to call that, or run a frame, before it loads the cell again.
    void Unload(entt::entity root) { scene.DestroyTree(root); }
    entt::entity Find(const std::string& name) {
        // Null means either no object or several of that name, so a test with two objects of one
        // name must hold on to the entity itself.
        const std::vector<entt::entity> found = LiveEdits::FindObjects(context, name);
        return found.size() == 1 ? found[0] : entt::null;
    }
    std::size_t Triangles(const std::string& name) {
        const entt::entity e = Find(name);
        // A missing or ambiguous name, an object without a renderer and a renderer without parts
        // all give 0. Otherwise the first part's indices are counted: a box has 36, and 36 / 3 =
        // 12.
        const MeshRenderer* r = e == entt::null ? nullptr : scene.registry.try_get<MeshRenderer>(e);
        return r && !r->parts.empty() ? r->parts[0].mesh->indices.size() / 3 : 0;
    }
    // A re-export of Rock with a five-triangle mesh, prepared.
    std::shared_ptr<PreparedGltf> FiveTriangleRock() {
        GlbMaker glb;
        glb.Node({{"name", "Rock"}, {"mesh", glb.Mesh("Stone", 5)}});
        return glb.Prepare(folder.path);
    }

    ScratchFolder folder{"live_replay"};
};

// Going through a vector makes the value a JSON array whatever its length, so one name gives
// ["Rock"] and not a plain string.
json Names(std::vector<std::string> objects) { return json(objects); }

// The order has to come from each record's number, not from where it is stored. In the first case
// Rock goes from 12 triangles to 1 and then to 5; made the other way round it would end at 1.
TEST(LiveReplay, RecordsAreMadeAgainInTheOrderTheyWereFirstMade) {
    enum Kind { Mesh, Objects, Delete };
    const struct {
        const char* what;
        Kind first, second;
        std::size_t rockTriangles;  // 0: Rock is gone
    } cases[] = {{"a mesh, then the object re-exported", Mesh, Objects, 5},
                 {"the object re-exported, then a mesh", Objects, Mesh, 1},
                 {"a mesh, then a delete", Mesh, Delete, 0},
                 {"a delete, then a mesh", Delete, Mesh, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReplayRig rig;
        const std::shared_ptr<PreparedGltf> rock = rig.FiveTriangleRock();
        // Kept under two names of the cell, so that neither replaces the other's record.
        auto record = [&](Kind kind, int64_t seq) -> Record {
            // Either kind of record names only Rock as its object, even the one stored under
            // Pebble, so both act on the same object.
            const json objects = Names({"Rock"});
            if (kind == Mesh) return {seq, OneTriangle(), nullptr, {{"op", "mesh"}, {"objects", objects}}};
            if (kind == Objects) return {seq, nullptr, rock, {{"op", "objects"}, {"objects", objects}}};
            return {seq, nullptr, nullptr, {{"op", "delete"}, {"objects", objects}}};
        };
        // The later edit, number 2, is put in first and under the name that sorts first, so
        // walking the names in order would make the two edits the wrong way round.
        rig.edits.recorded["Pebble"] = {record(c.second, 2)};
        rig.edits.recorded["Rock"] = {record(c.first, 1)};
        rig.Cell({"Rock", "Pebble"});
        rig.edits.ReplayRecordedEdits(rig.context);
        EXPECT_EQ(rig.Triangles("Rock"), c.rockTriangles);
        // Both records count even in the last case, where the mesh edit finds no Rock left to
        // change.
        EXPECT_EQ(rig.edits.replayed, 2);
    }
}

// An edit of two objects is stored under both names with the same number, 1. Making it once is
// enough because its message lists both objects, as the triangle counts confirm.
TEST(LiveReplay, ARecordNamingTwoObjectsOfTheCellIsMadeOnce) {
    ReplayRig rig;
    const Record both{1, OneTriangle(), nullptr, {{"op", "mesh"}, {"objects", Names({"Rock", "Pebble"})}}};
    rig.edits.recorded["Rock"] = {both};
    rig.edits.recorded["Pebble"] = {both};
    rig.Cell({"Rock", "Pebble"});
    rig.edits.ReplayRecordedEdits(rig.context);
    EXPECT_EQ(rig.edits.replayed, 1);
    EXPECT_EQ(rig.Triangles("Rock"), 1u);
    EXPECT_EQ(rig.Triangles("Pebble"), 1u);
}

// Two objects are called Rock here, so Find would give null. The one outside is checked through
// its entity and must still have the box's 36 indices.
TEST(LiveReplay, AnEditStaysWithinTheCellThatCameIn) {
    ReplayRig rig;
    const entt::entity outside = rig.Shown("Rock", MakeBoxMesh(glm::vec3(1), 1), nullptr);
    rig.edits.recorded["Rock"] = {{1, OneTriangle(), nullptr, {{"op", "mesh"}, {"objects", Names({"Rock"})}}}};
    rig.Cell({"Rock"});
    rig.edits.ReplayRecordedEdits(rig.context);
    EXPECT_EQ(rig.scene.registry.get<MeshRenderer>(outside).parts[0].mesh->indices.size(), 36u);
}

TEST(LiveReplay, ALevelThatDoesNotStreamReplaysNothing) {
    ReplayRig rig;
    // This undoes the constructor's Stream(). With no cells listed the level counts as not
    // streaming, and the root that is present isn't even noted.
    rig.cells.clear();
    rig.edits.recorded["Rock"] = {{1, OneTriangle(), nullptr, {{"op", "mesh"}, {"objects", Names({"Rock"})}}}};
    rig.Cell({"Rock"});
    rig.edits.ReplayRecordedEdits(rig.context);
    EXPECT_EQ(rig.edits.replayed, 0);
    EXPECT_TRUE(rig.edits.known_cell_roots.empty());
    EXPECT_EQ(rig.Triangles("Rock"), 12u);
}

// A cell is replayed only when its root is new to known_cell_roots. The count stays 0 while the
// first root is loaded and after it goes, and becomes 1 when the second root comes in.
TEST(LiveReplay, ACellIsReplayedOnceEachTimeItStreamsIn) {
    ReplayRig rig;
    const entt::entity first = rig.Cell({"Rock"});
    rig.edits.ReplayRecordedEdits(rig.context);  // noted, nothing recorded yet
    rig.edits.recorded["Rock"] = {{1, OneTriangle(), nullptr, {{"op", "mesh"}, {"objects", Names({"Rock"})}}}};
    rig.edits.ReplayRecordedEdits(rig.context);
    EXPECT_EQ(rig.edits.replayed, 0) << "a cell already loaded when the edit came is left alone";
    rig.Unload(first);
    rig.edits.ReplayRecordedEdits(rig.context);
    EXPECT_TRUE(rig.edits.known_cell_roots.empty()) << "the unloaded cell is forgotten";
    rig.Cell({"Rock"});
    rig.edits.ReplayRecordedEdits(rig.context);
    // The second call finds the root already known, so the count must stay at 1.
    rig.edits.ReplayRecordedEdits(rig.context);
    EXPECT_EQ(rig.edits.replayed, 1);
    EXPECT_EQ(rig.Triangles("Rock"), 1u);
}

// Three separate materials share the name Paint, as when each cell loads its own copy. The edit
// has to reach both cells' copies, while the one on Bus, outside any cell, stays white.
TEST(LiveReplay, RecordedMaterialEditsReachEveryCellThatComesIn) {
    ReplayRig rig;
    rig.edits.material_edits["Paint"] = {{"op", "material"}, {"name", "Paint"}, {"base_color", {0, 1, 0}}};
    std::vector<std::shared_ptr<Material>> paints;
    for (int i = 0; i < 3; ++i) paints.push_back(rig.NamedMaterial("Paint"));
    rig.Cell({"Car"}, paints[0]);
    rig.Cell({"Van"}, paints[1]);
    rig.Shown("Bus", MakeBoxMesh(glm::vec3(1), 1), paints[2]);  // in no cell
    rig.edits.ReplayRecordedEdits(rig.context);
    EXPECT_EQ(glm::vec3(paints[0]->base_color), glm::vec3(0, 1, 0));
    EXPECT_EQ(glm::vec3(paints[1]->base_color), glm::vec3(0, 1, 0));
    EXPECT_EQ(glm::vec3(paints[2]->base_color), glm::vec3(1, 1, 1));
    EXPECT_EQ(rig.edits.material_edits.size(), 1u) << "kept for the cells still to come";
    EXPECT_EQ(rig.edits.replayed, 0) << "material edits aren't counted as replays";
}

// The streamed cell's object edited, the cell unloaded and loaded again: the peer's edits come back.
TEST(LiveReplay, ThePeersObjectsAndDeleteEditsComeBackWithTheirCell) {
    ReplayRig rig;
    entt::entity cell = rig.Cell({"Rock", "Tree"});
    // The cell is noted in this frame, before any edit is recorded. It is then no newcomer, and
    // the final count of 2 comes from the second load alone.
    rig.Frame();
    GlbMaker glb;
    glb.Node({{"name", "Rock"}, {"mesh", glb.Mesh("Stone", 5)}});
    const std::vector<uint8_t> bytes = glb.Bytes();
    // The whole file goes as a single chunk: offset 0, with the total equal to the bytes sent.
    rig.peer.SendChunk("rock", bytes.size(), 0, std::string(bytes.begin(), bytes.end()));
    // The objects edit may take several frames to answer, so frames run until it does; the delete
    // below is expected to answer within one.
    std::vector<json> answers =
        rig.FrameUntilAnswered({{{"op", "objects"}, {"objects", {"Rock"}}, {"blob", "rock"}, {"dir", rig.folder.path.string()}}});
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(answers[0]["ok"], true) << answers[0].dump();
    answers = rig.Frame({{{"op", "delete"}, {"objects", {"Tree"}}}});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(rig.Triangles("Rock"), 5u);
    EXPECT_EQ(rig.Find("Tree"), entt::null);
    rig.Unload(cell);
    // This frame runs with the cell gone, so its root is forgotten before the new one appears.
    rig.Frame();
    cell = rig.Cell({"Rock", "Tree"});
    rig.Frame();
    EXPECT_EQ(rig.Triangles("Rock"), 5u);
    EXPECT_EQ(rig.Find("Tree"), entt::null);
    EXPECT_EQ(rig.edits.replayed, 2);
    EXPECT_EQ(rig.edits.StatsJson()["replayed"], 2);
}

// The cap holds for each cell apart. With cap + 2 edits in Cell_0_0, Rock0 and Rock1 go and cap
// records stay; Barn and Ghost bring the total to cap + 2.
TEST(LiveReplay, EachCellsRecordsAreCappedOldestFirstWithOneWarning) {
    LiveEditRig rig;
    rig.Stream();
    const std::size_t cap = LiveEdits::kMaxRecordedEdits;
    auto record = [&](const std::string& name, const std::string& cell) {
        // Each call takes the next number, so a later call is always the newer edit. The cell is
        // passed by name, and no object or cell has to exist in the scene.
        rig.edits.RecordEdit(name, {++rig.edits.next_seq, nullptr, nullptr, {{"op", "delete"}}}, true, cell);
    };
    record("Barn", "Cell_9_9");
    record("Ghost", "");  // not loaded anywhere
    ::testing::internal::CaptureStderr();
    for (std::size_t i = 0; i < cap + 2; ++i) record("Rock" + std::to_string(i), "Cell_0_0");
    record("Rock2", "Cell_0_0");  // again: it replaces its own record, nothing more goes
    const std::string log = ::testing::internal::GetCapturedStderr();
    std::size_t total = 0;
    for (const auto& [name, records] : rig.edits.recorded) total += records.size();
    EXPECT_EQ(total, cap + 2) << "the cell's records, the other cell's and the unloaded object's";
    EXPECT_FALSE(rig.edits.recorded.count("Rock0"));
    EXPECT_FALSE(rig.edits.recorded.count("Rock1"));
    EXPECT_TRUE(rig.edits.recorded.count("Rock2"));
    EXPECT_TRUE(rig.edits.recorded.count("Rock" + std::to_string(cap + 1)));
    EXPECT_TRUE(rig.edits.recorded.count("Barn")) << "older, but another cell's";
    EXPECT_TRUE(rig.edits.recorded.count("Ghost"));
    const std::string warning = "edits kept for streamed cell Cell_0_0 - the oldest are dropped";
    const std::size_t first = log.find(warning);
    EXPECT_NE(first, std::string::npos) << log.substr(0, 400);
    // The search starts behind the first warning and leaves out the cell's name, so a second
    // warning about any cell would be found.
    EXPECT_EQ(log.find("the oldest are dropped", first + warning.size()), std::string::npos) << "one warning a level";
}

TEST(LiveReplay, AnObjectsCellIsTheCellRootAboveIt) {
    ReplayRig rig;
    const entt::entity cell = rig.Cell({"Rock"});
    // A name other than the one Cell gives shows that the answer is read from the root entity.
    rig.scene.SetName(cell, "Cell_2_3");
    rig.Shown("Bus", MakeBoxMesh(glm::vec3(1), 1), nullptr);
    EXPECT_EQ(LiveEdits::CellOfName(rig.context, "Rock"), "Cell_2_3");
    // An object outside any cell and a name that nothing has give the same empty string.
    EXPECT_EQ(LiveEdits::CellOfName(rig.context, "Bus"), "");
    EXPECT_EQ(LiveEdits::CellOfName(rig.context, "Nothing"), "");
}

TEST(LiveReplay, ALevelStartForgetsRecordsAndCells) {
    ReplayRig rig;
    rig.Cell({"Rock"});
    rig.edits.ReplayRecordedEdits(rig.context);
    rig.edits.recorded["Rock"] = {{1, OneTriangle(), nullptr, {{"op", "mesh"}, {"objects", Names({"Rock"})}}}};
    rig.edits.material_edits["Paint"] = {{"op", "material"}, {"name", "Paint"}};
    // DropPending clears the noted roots along with the records. The cell still loaded therefore
    // counts as new at the next replay, but has nothing left to be made again.
    rig.edits.DropPending();
    EXPECT_TRUE(rig.edits.recorded.empty());
    EXPECT_TRUE(rig.edits.material_edits.empty());
    EXPECT_TRUE(rig.edits.known_cell_roots.empty());
    rig.edits.ReplayRecordedEdits(rig.context);
    EXPECT_EQ(rig.edits.known_cell_roots.size(), 1u) << "the loaded cell is noted again as a newcomer";
}

} // namespace
} // namespace kx
