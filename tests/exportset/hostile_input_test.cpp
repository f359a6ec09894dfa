// Hostile files in a project's output folder, each read through the public
// readers of export sets and run folders in a child process with a CPU-time
// and an address-space limit: every reader refuses the file cleanly (or reads
// it) within its budget, and nothing outside the run is touched. The big
// inputs are generated here, not stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "exportset/atlas.hpp"
#include "exportset/preview2d.hpp"
#include "exportset/resume.hpp"
#include "run_fixture.hpp"
#include "support/bounded_child.hpp"
#include "support/hostile_json.hpp"
#include "support/testdata.hpp"
#include "support/vtda_fixture.hpp"

namespace vtr {
namespace {

namespace fs = std::filesystem;
using testing::many_keys;
using testing::zero_list;
using testing::run_bounded;

// Resident memory a reader may add; left unchecked under a sanitizer, whose
// shadow memory counts as the process's own.
[[maybe_unused]] constexpr long kMaxAddedResidentKib = 384 * 1024;
constexpr const char* kRun = "inprogress-5-1-male-body";


// Folds a reader's result into the one string the child reports: empty for a success, otherwise
// the error text. The error types differ between readers, so an error with a message member gives
// that member and other errors are returned as they are, which must convert to a string.
template <class T>
std::string refusal(const T& result) {
    if (result) return {};
    if constexpr (requires { result.error().message; }) return result.error().message;
    else return result.error();
}

// One hostile file and the reading it must survive. The work is split in two: prepare writes the
// files in the test process, and the callable it returns runs later in the child. That callable
// has to capture by value, because prepare's locals are gone by then.
struct HostileCase {
    const char* what;
    // Writes the files into the folder O (the output folder, inside a
    // project folder P = O's parent) and returns the reading to run.
    std::function<std::function<std::string()>(const fs::path& output)> prepare;
    const char* refusal;  // a part of the message; null: either result, cleanly
    // Runs in the test process once the child has ended, so it sees what the reading left on disk.
    std::function<void(const fs::path& output)> after = [](const fs::path&) {};
};

fs::path set_folder(const fs::path& output) { return output / "male-body-atlas"; }

// Builds the table only; a case touches the disk when its prepare is called, so the big files of
// one case exist just for that case.
std::vector<HostileCase> cases() {
    return {
        {"run's cell tree linking out, with a wrong digest",
         [](const fs::path& o) {
             const std::string c = runfix::cell(0);
             const fs::path run = runfix::interrupted_run(o, kRun, runfix::contract(), {}, {});
             testing::write_file(o.parent_path() / "mine" / c, "my own file");
             fs::create_directory_symlink(o.parent_path() / "mine", run / "checkpoint");
             // The record claims the linked cell is done, but under a digest that is not the
             // file's. A reader that followed the link and then discarded the mismatching cell
             // would be handling the user's own file, which the check afterwards would show.
             testing::write_file(run / "progress.jsonl",
                                 fmt::format("{{\"path\":\"{}\",\"sha256\":\"{}\"}}\n", c, std::string(64, 'a')));
             return [o, run, c] {
                 return refusal(resume::RunSession::resume(o, run, runfix::contract(), {c}, nullptr));
             };
         },
         "pad verlaat runmap",
         [](const fs::path& o) {
             EXPECT_EQ(testing::read_file(o.parent_path() / "mine" / runfix::cell(0)), "my own file");
         }},
        {"descriptor of 64 MiB that is one flat array",
         [](const fs::path& o) {
             // The two brackets account for the 2 bytes taken off, so the file comes to 64 MiB
             // exactly.
             testing::write_file(set_folder(o) / "male-body-atlas.vtda", "[" + zero_list((std::size_t{64} << 20) - 2) + "]");
             return [o] { return refusal(atlas::AtlasSet::open_run(set_folder(o))); };
         },
         "expected struct Vtda"},
        {"descriptor of 64 MiB whose one array holds every value",
         [](const fs::path& o) {
             // The opening text is 12 characters and the closing text 2, hence the 14 taken off.
             // This array sits under a key of an object, so the refusal expected here is the limit
             // on the number of values, not the wrong outer type.
             testing::write_file(set_folder(o) / "male-body-atlas.vtda",
                                 "{\"pitches\":[" + zero_list((std::size_t{64} << 20) - 14) + "]}");
             return [o] { return refusal(atlas::AtlasSet::open_run(set_folder(o))); };
         },
         "more than 2097152 values"},
        {"run records of 32 MiB that are flat arrays",
         [](const fs::path& o) {
             const std::string text = "{\"clips\":[" + zero_list(std::size_t{32} << 20) + "]}";
             testing::write_file(set_folder(o) / "render.json", text);
             testing::write_file(set_folder(o) / "complete.json", text);
             return [o] { return refusal(export_set::ExportRun::open(set_folder(o))); };
         },
         "render.json"},
        {"descriptor whose render record has 40,000 keys",
         [](const fs::path& o) {
             // A duplicate check that compared each key with the ones before it would need about
             // 40,000 * 40,000 / 2 = 800 million comparisons, which is what the CPU limit is there
             // to catch. The expected refusal concerns absent fields, not the number of keys.
             testing::write_file(set_folder(o) / "male-body-atlas.vtda",
                                 "{\"export\":{\"render\":" + many_keys(40000, "") + "}}");
             return [o] { return refusal(atlas::AtlasSet::open_run(set_folder(o))); };
         },
         "missing field"},
        {"resumable runs whose render.json has 80,000 keys",
         [](const fs::path& o) {
             // The set and sex are filled in so that the runs still count as candidates for a male
             // body. The listing must find all three, and only the later resume refuses the
             // record.
             const std::string text = many_keys(80000, "\"set\":\"body\",\"sex\":\"male\"");
             for (int i = 0; i < 3; ++i)
                 testing::write_file(o / fmt::format("inprogress-{}-1-male-body", i) / "render.json", text);
             return [o] {
                 Result<std::vector<resume::ResumeCandidate>> found = resume::candidates(o, runfix::contract());
                 if (!found) return found.error();
                 // These early texts do not contain the expected refusal, so returning one makes
                 // the case fail with a readable reason.
                 if (found->size() != 3) return std::string("not every run listed");
                 return refusal(resume::RunSession::resume(o, found->front().path, runfix::contract(), {}, nullptr));
             };
         },
         "passen niet bij deze run"},
        {"atlas of 1 GiB that is all holes, far beyond its layout",
         [](const fs::path& o) {
             const atlas::Vtda vtda = test::valid_vtda();
             testing::write_file(set_folder(o) / "male-body-atlas.vtda", vtda.write_pretty());
             const fs::path atlas = set_folder(o) / vtda.maps.at("diffuse").file;
             testing::write_file(atlas, "");
             // Growing an empty file leaves it reading as zeros, and a file system with sparse
             // files stores no blocks for it. The file must exist first, since resize_file does
             // not create one.
             fs::resize_file(atlas, std::uint64_t{1} << 30);
             return [o] {
                 // Opened directly and by the 2D preview's scan of the project.
                 const preview2d::Discovery found = preview2d::discover_exports(o.parent_path());
                 if (found.skipped.size() != 1) return std::string("not skipped by the scan");
                 return refusal(atlas::AtlasSet::open_run(set_folder(o)));
             };
         },
         "groter dan"},
        {"descriptor whose clip token is one word of 20 MiB",
         [](const fs::path& o) {
             atlas::Vtda vtda = test::valid_vtda();
             // The message may be at most 600 bytes, so the refusal cannot quote this token whole.
             vtda.clips[0].token = std::string(std::size_t{20} << 20, 'k');
             testing::write_file(set_folder(o) / "male-body-atlas.vtda", vtda.write_pretty());
             return [o] { return refusal(atlas::AtlasSet::open_run(set_folder(o))); };
         },
         "ongeldige clip-token"},
        {"descriptor followed by 63 MiB of NUL bytes",
         [](const fs::path& o) {
             // The JSON in front is valid, so a reader that stopped at its closing brace would
             // accept the file.
             testing::write_file(set_folder(o) / "male-body-atlas.vtda",
                                 test::valid_vtda().write_pretty() + std::string(std::size_t{63} << 20, '\0'));
             return [o] { return refusal(atlas::AtlasSet::open_run(set_folder(o))); };
         },
         "NUL"},
    };
}

TEST(HostileInput, EveryExportSetReaderRefusesWithinItsBudgets) {
    for (const HostileCase& c : cases()) {
        SCOPED_TRACE(c.what);
        testing::TempDir project;
        const fs::path output = project / "renders";
        fs::create_directories(output);
        // Generating the files happens here, outside the child, so it does not use up the CPU time
        // the reading is given.
        const std::function<std::string()> read = c.prepare(output);
        const testing::ChildOutcome out = run_bounded(read);
        // A child killed by a signal, as when it runs over its CPU limit, has no message worth
        // checking. This ends the whole test, so the cases after it do not run.
        ASSERT_TRUE(out.exited) << "ended by signal " << out.signal;
        EXPECT_LE(out.message.size(), 600u) << out.message.substr(0, 600);
#ifndef VTR_SANITIZED
        EXPECT_LE(out.added_resident_kib, kMaxAddedResidentKib);
#endif
        // Without an expected text both outcomes pass, as long as the child exited by itself and
        // the message and memory checks hold.
        if (c.refusal) {
            EXPECT_FALSE(out.ok);
            EXPECT_NE(out.message.find(c.refusal), std::string::npos) << out.message;
        }
        c.after(output);
    }
}

}  // namespace
}  // namespace vtr
