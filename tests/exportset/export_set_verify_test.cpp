/*
 * Tests which run folders ExportRun::open accepts and what it reports when it refuses one. A
 * single run is rendered per process and left with its cell checkpoints on disk; the tests copy it
 * into a scratch folder of their own and damage the copy, so the shared run stays unchanged. The
 * refusal table pairs a change to the folder with the expected kind and message, then runs
 * ExportRun::check on the same folder to see that both agree. The male-body-atlas.vtda descriptor
 * can stand in for the record files, so refusal cases about render.json or complete.json delete it
 * first.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include "exportset/atlas.hpp"
#include "run_fixture.hpp"

namespace vtr::export_set {
namespace {

using namespace runfix;

// One finished run, made once: its folder just before the checkpoints go.
struct Finished {
    // Declared first and so destroyed last: the worker writes its output below this folder, and
    // copies are taken from there until the process ends.
    ScratchDir dir;
    Render render = make_render();
    // Kept as a copy of the worker's path, because the worker itself is gone when the constructor
    // returns.
    fs::path run;

    Finished() {
        Worker worker{render, dir / "out"};
        const auto steps = worker.steps();
        // Stops after five steps, while the cell files are still there. A failed step is recorded
        // without ending the loop, since the fatal gtest assertions cannot be used in a
        // constructor.
        for (std::size_t i = 0; i < 5; ++i) {
            Status st = steps[i]();
            if (!st) ADD_FAILURE() << "step " << i << ": " << st.error();
        }
        worker.release();
        run = worker.run;
    }
};

const Finished& finished() {
    // Made once per test process and removed with it at exit.
    static const Finished once;
    return once;
}

// A private copy of the finished run folder.
fs::path copy_of_run(const fs::path& into) {
    // The copy keeps the run folder's own name, so a test that compares names or paths sees the
    // same last component as in the original.
    const fs::path run = into / finished().run.filename();
    fs::copy(finished().run, run, fs::copy_options::recursive);
    return run;
}

// Needs a file that holds valid JSON, as the parse result is dereferenced straight away.
json::Value read_json(const fs::path& path) { return *json::parse(testing::read_file(path)); }
void write_json_text(const fs::path& path, const json::Value& v) { testing::write_file(path, json::to_compact(v)); }

// Sets `value` at a '/'-separated member path of an object (no escapes).
void put(json::Value& v, std::string_view pointer, json::Value value) {
    json::Value* at = &v;
    // Drops the leading slash. "/identity/sex" becomes "identity/sex": the first round steps into
    // identity, the second finds no further slash and sets sex there.
    std::string_view rest = pointer.substr(1);
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string key(rest.substr(0, slash));
        if (slash == std::string_view::npos) {
            at->set(key, std::move(value));
            return;
        }
        // The scan does not stop at the first match, so with repeated keys the last one is
        // followed, the same choice that member() makes.
        json::Value* next = nullptr;
        for (json::Member& m : at->members)
            if (m.key == key) next = &m.value;
        // A missing step on the way is created as an empty object, so a path may name members that
        // do not exist yet.
        if (!next) next = &at->set(key, json::Value::object());
        at = next;
        rest = rest.substr(slash + 1);
    }
}

fs::path vtda_of(const fs::path& run) { return run / "male-body-atlas.vtda"; }

// The last member of that name, to change in place.
json::Value& member(json::Value& v, std::string_view key) {
    // Searches from the back so that a repeated key yields its last value.
    for (auto it = v.members.rbegin(); it != v.members.rend(); ++it)
        if (it->key == key) return it->value;
    // The caller needs some reference to go on with, so a missing name marks the test as failed
    // and hands back the object itself.
    ADD_FAILURE() << "no member " << key;
    return v;
}

// Opens the same run in two states. With cell files present no atlas is kept in the result; once
// the cells and the bookkeeping are gone, the same 240 digests must come from the descriptor and
// the atlases are kept.
TEST(ExportRun, AFinishedRunPassesCellByCellAndAResultThroughItsAtlases) {
    ScratchDir dir;
    const fs::path run = copy_of_run(dir.path());
    ExportResult<ExportRun> checked = ExportRun::open(run);
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_FALSE(checked->atlas) << "cell files were left: checked one by one";
    EXPECT_EQ(checked->dir, fs::canonical(run));
    EXPECT_EQ(checked->render.png_files, 240u);

    // Promoted: no records, no cells; the descriptor's export block stands in.
    ASSERT_TRUE(resume::remove_cell_checkpoints(run));
    ASSERT_TRUE(resume::strip_bookkeeping(run));
    ASSERT_FALSE(fs::exists(run / "render.json"));
    // The run folder may itself be named through a link, and the result then holds the resolved
    // path. Links inside the folder are another matter: the refusal table expects them to be
    // rejected.
    fs::create_directory_symlink(run, dir / "link");
    checked = ExportRun::open(dir / "link");
    ASSERT_TRUE(checked) << checked.error().message;
    ASSERT_TRUE(checked->atlas);
    EXPECT_EQ(checked->atlas->layout.rows, 1u);
    EXPECT_EQ(checked->dir, fs::canonical(run));
    EXPECT_EQ(checked->complete.png_sha256.size(), 240u);
    EXPECT_TRUE(ExportRun::check(dir / "link"));
}

// Takes complete.json away first, then leaves both records present but unusable. The descriptor
// has to carry the run in both states.
TEST(ExportRun, TheDescriptorStandsInForMissingOrBrokenRecords) {
    ScratchDir dir;
    const fs::path run = copy_of_run(dir.path());
    fs::remove(run / "complete.json");
    ASSERT_TRUE(ExportRun::open(run));
    testing::write_file(run / "complete.json", "{ not json");
    testing::write_file(run / "render.json", "[]");
    ExportResult<ExportRun> checked = ExportRun::open(run);
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_EQ(checked->render.sex, "male");
}

struct Case {
    std::string name;
    // Receives the private copy and may damage it freely. An ASSERT inside leaves this function
    // alone, not the loop that called it.
    std::function<void(const fs::path& run)> change;
    ExportErrorKind kind;
    std::string message;  // "{run}" stands for the run folder
};

// Every case starts from the finished run; the descriptor is removed first
// where the record files must be read.
void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        ScratchDir dir;
        const fs::path run = copy_of_run(dir.path());
        c.change(run);
        ExportResult<ExportRun> checked = ExportRun::open(run);
        // Returns from the whole function, so a folder that is wrongly accepted also ends the
        // cases after it.
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().kind, c.kind) << c.name;
        // Checking without keeping the atlases refuses alike.
        ExportResult<void> only_checked = ExportRun::check(run);
        ASSERT_FALSE(only_checked) << c.name;
        EXPECT_EQ(only_checked.error().kind, checked.error().kind) << c.name;
        EXPECT_EQ(only_checked.error().message, checked.error().message) << c.name;
        std::string expected = c.message;
        // Messages carry the resolved path, so the marker is replaced by the canonical folder. The
        // 5 is the length of "{run}", and one occurrence is replaced.
        if (const std::size_t at = expected.find("{run}"); at != std::string::npos)
            expected.replace(at, 5, fs::canonical(run).string());
        // "{reader}" marks where the JSON reader's own wording starts, which is left open here.
        // For "render.json: {reader}" the marker sits at 13, so the first 13 characters are
        // compared.
        if (const std::size_t at = expected.find("{reader}"); at != std::string::npos)
            EXPECT_EQ(checked.error().message.substr(0, at), expected.substr(0, at)) << c.name;
        else
            EXPECT_EQ(checked.error().message, expected) << c.name;
    }
}

// Edits complete.json (and drops the descriptor, so that the file is read).
std::function<void(const fs::path&)> complete_edit(std::function<void(json::Value&)> edit) {
    // The edit is captured by value because the returned function outlives the parameter.
    return [edit](const fs::path& run) {
        fs::remove(vtda_of(run));
        json::Value complete = read_json(run / "complete.json");
        edit(complete);
        write_json_text(run / "complete.json", complete);
    };
}

// Where a folder has more than one thing wrong, the expected message also fixes which check comes
// first: a failed marker wins over a complete set, and complete.json is reported before
// render.json when both are gone.
TEST(ExportRun, RefusalsInTheirOrder) {
    using enum ExportErrorKind;
    const std::string first_cell = "raw files/male/body/clip000-walk/f000000/p+00_y000_depth.png";
    const auto drop_vtda = [](const fs::path& run) { fs::remove(vtda_of(run)); };
    run_cases({
        {"failed marker beside a complete set",
         [](const fs::path& run) { testing::write_file(run / "failed.json", "{}"); }, Missing,
         "run is geannuleerd of mislukt; complete.json ontbreekt of is ongeldig"},
        {"not a folder", [](const fs::path& run) { fs::remove_all(run); testing::write_file(run, "x"); }, Io,
         "runpad is geen map"},
        {"no descriptor, no complete.json",
         [&](const fs::path& run) { drop_vtda(run); fs::remove(run / "complete.json"); }, Missing,
         "complete.json ontbreekt; de exportset is niet volledig"},
        {"no descriptor, no records",
         [&](const fs::path& run) { drop_vtda(run); fs::remove(run / "complete.json"); fs::remove(run / "render.json"); },
         Missing, "render.json ontbreekt"},
        {"complete.json a link",
         [&](const fs::path& run) {
             drop_vtda(run);
             // The link leads to a real, intact file, so being a link is the sole ground for
             // refusal.
             fs::rename(run / "complete.json", run / "elsewhere.json");
             fs::create_symlink("elsewhere.json", run / "complete.json");
         },
         UnsafePath, "symlink geweigerd: {run}/complete.json"},
        {"complete.json a dangling link",
         [&](const fs::path& run) {
             drop_vtda(run);
             fs::remove(run / "complete.json");
             // A link without a target is reported as a missing file, not as an unsafe path.
             fs::create_symlink("nowhere.json", run / "complete.json");
         },
         Missing, "complete.json ontbreekt; de exportset is niet volledig"},
        {"render.json above 32 MiB",
         [&](const fs::path& run) {
             drop_vtda(run);
             // 33554433 is 32 MiB plus one byte, the smallest size over the limit. The cell case
             // further on does the same with 8388609, 8 MiB plus one.
             ASSERT_EQ(::truncate((run / "render.json").c_str(), 33554433), 0);
         },
         Limit, "{run}/render.json groter dan 33554432 bytes"},
        {"render.json not a contract", [&](const fs::path& run) { drop_vtda(run); testing::write_file(run / "render.json", "[]"); },
         Invalid, "render.json: {reader}"},
        {"one cell left, the others gone",
         [&](const fs::path& run) {
             // The kept cell is not the first one, so the message must name the first cell. One
             // remaining cell is enough to hold the check to cell files, although the atlases are
             // still there.
             const fs::path keep = resume::cell_path(run, "raw files/male/body/clip000-walk/f000000/p+60_y330_specular.png");
             fs::rename(keep, run / "kept.png");
             fs::remove_all(run / "checkpoint");
             fs::create_directories(keep.parent_path());
             fs::rename(run / "kept.png", keep);
         },
         Missing, "PNG '" + first_cell + "' ontbreekt"},
        {"a cell changed by one byte",
         [&](const fs::path& run) {
             const fs::path cell = resume::cell_path(run, first_cell);
             std::string bytes = testing::read_file(cell);
             // Flipping one bit keeps the file size, so the digest has to catch it.
             bytes[bytes.size() - 1] ^= 1;
             fs::remove(cell);
             testing::write_file(cell, bytes);
         },
         Invalid, "checksum mismatch voor '" + first_cell + "'"},
        {"a cell above 8 MiB",
         [&](const fs::path& run) { ASSERT_EQ(::truncate(resume::cell_path(run, first_cell).c_str(), 8388609), 0); },
         Limit, "PNG '" + first_cell + "' groter dan 8388608 bytes"},
        {"a cell that is a link",
         [&](const fs::path& run) {
             const fs::path cell = resume::cell_path(run, first_cell);
             fs::rename(cell, run / "moved.png");
             fs::create_symlink(run / "moved.png", cell);
         },
         UnsafePath, "symlink geweigerd: {run}/checkpoint/" + first_cell},
        {"no cells left, an atlas changed by one byte",
         [&](const fs::path& run) {
             // The cells go first so that the check turns to the atlases, as it does for the
             // promoted run above.
             ASSERT_TRUE(resume::remove_cell_checkpoints(run));
             const fs::path atlas = run / "male-body-normal-atlas.png";
             std::string bytes = testing::read_file(atlas);
             bytes[bytes.size() / 2] ^= 1;
             fs::remove(atlas);
             testing::write_file(atlas, bytes);
         },
         Invalid, "checksum mismatch voor 'male-body-normal-atlas.png'"},
        {"one digest fewer than png_files",
         complete_edit([&](json::Value& c) {
             // png_files keeps its old value, so complete.json now disagrees with itself.
             json::Value& sums = member(c, "png_sha256");
             sums.members.pop_back();
         }),
         Invalid, "complete.json png_sha256 telt niet gelijk aan png_files"},
        {"png_files differs from render.json",
         complete_edit([&](json::Value& c) {
             // Both the list and the count drop to 239. The file agrees with itself again, and the
             // comparison with render.json is what fails.
             json::Value& sums = member(c, "png_sha256");
             sums.members.pop_back();
             c.set("png_files", 239u);
         }),
         Mismatch, "png_files in complete.json wijkt af van render.json"},
        {"clips swapped", complete_edit([](json::Value& c) {
             // Changing the duration would not be enough, as ADurationChangeAloneStillPasses
             // shows; the rest of the clip has to differ.
             json::Value clip = json::Value::object();
             clip.set("duration", 0.5);
             clip.set("frames", 1u);
             clip.set("name", "Idle");
             clip.set("token", "clip000-walk");
             json::Value clips = json::Value::array();
             clips.push_back(clip);
             put(c, "/identity/clips", clips);
         }),
         Mismatch, "clip inventory mismatch"},
        {"a preset digest on a body render",
         complete_edit([](json::Value& c) { put(c, "/identity/equipment_preset_sha256", test::digest_of('e')); }),
         Mismatch, "equipment preset sha256 mismatch"},
        {"five atlas maps", complete_edit([](json::Value& c) {
             json::Value extra = json::Value::object();
             extra.set("file", "x.png");
             extra.set("sha256", test::digest_of('f'));
             put(c, "/atlas/maps/extra", extra);
         }),
         Mismatch, "atlas.maps moet vier maps bevatten"},
        {"no normal atlas", complete_edit([](json::Value& c) {
             // Renaming the key keeps the number of maps at four, so the count check passes and
             // the missing name is reported.
             json::Value& maps = member(member(c, "atlas"), "maps");
             for (json::Member& m : maps.members)
                 if (m.key == "normal") m.key = "zz";
         }),
         Mismatch, "atlas mist normal"},
        {"another sex", complete_edit([](json::Value& c) { put(c, "/identity/sex", "female"); }), Mismatch,
         "sex mismatch"},
        {"another framing", complete_edit([](json::Value& c) { put(c, "/identity/framing/pivot_y_milli", nullptr); }),
         Mismatch, "framing mismatch"},
    });
}

TEST(ExportRun, ADurationChangeAloneStillPasses) {
    ScratchDir dir;
    const fs::path run = copy_of_run(dir.path());
    complete_edit([](json::Value& c) {
        // Works on a copy of the clip list and puts the whole list back, so the other clip fields
        // stay as rendered.
        json::Value clips = *c.find("identity")->find("clips");
        clips.items[0].set("duration", 9.0);
        put(c, "/identity/clips", clips);
    })(run);
    ExportResult<ExportRun> checked = ExportRun::open(run);
    EXPECT_TRUE(checked) << checked.error().message;
}

// The descriptor alone is not enough: with one atlas gone the record files are read instead.
// Removing complete.json as well makes that visible, since the same removal is harmless while the
// atlases are present.
TEST(ExportRun, ADescriptorWithoutItsAtlasesFallsBackToTheRecordFiles) {
    ScratchDir dir;
    const fs::path run = copy_of_run(dir.path());
    fs::remove(run / "male-body-normal-atlas.png");
    fs::remove(run / "complete.json");
    ExportResult<ExportRun> checked = ExportRun::open(run);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "complete.json ontbreekt; de exportset is niet volledig");
}

}  // namespace
}  // namespace vtr::export_set
