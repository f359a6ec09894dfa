// Hostile files at the readers' own limits, each read once in a child
// process: `seconds` is the wall time of the reading, `peak_MiB` the child's
// peak resident memory and `accepted` whether the reader took the file. The
// files are generated in a scratch folder the first time a benchmark needs
// them. Run on an idle machine; the figures are per reading, not per byte.
// `cpu_seconds` is the processor time of the child, user and system.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "../tests/character/colliding_bytes.hpp"
#include "../tests/character/fbx_fixture.hpp"
#include "../tests/character/gltf_fixture.hpp"
#include "../tests/support/hostile_json.hpp"
#include "../tests/support/vtda_fixture.hpp"
#include "app/adopt.hpp"
#include "app/body_names.hpp"
#include "bench_support.hpp"
#include "character/equipment.hpp"
#include "character/equipment_rig.hpp"
#include "character/import.hpp"
#include "character/preview.hpp"
#include "exportset/atlas.hpp"
#include "exportset/resume.hpp"
#include "project/json.hpp"
#include "project/project.hpp"

namespace {

using namespace vtr;
namespace fs = std::filesystem;
using vtr::testing::KeyOrder;
using vtr::testing::many_keys;
using vtr::testing::zero_list;

void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The scratch folder of this run, removed at exit.
const fs::path& scratch() {
    static const fs::path dir = [] {
        const fs::path d = bench::scratch_path("hostile");
        fs::create_directories(d);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(bench::scratch_path("hostile"), ignored);
        });
        return d;
    }();
    return dir;
}

// Reads once in a child per iteration; the counters hold the last reading's
// figures. The child's address space and processor time are bounded, so that
// a reading that runs away ends there instead of taking the machine.
void measure(benchmark::State& state, const std::function<bool()>& read) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            const rlimit space{rlim_t{6} << 30, rlim_t{6} << 30};
            const rlimit cpu{300, 300};
            ::setrlimit(RLIMIT_AS, &space);
            ::setrlimit(RLIMIT_CPU, &cpu);
            ::_exit(read() ? 0 : 1);
        }
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        state.counters["seconds"] = bench::seconds_since(start);
        state.counters["cpu_seconds"] = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
        state.counters["peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
        state.counters["accepted"] = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        state.counters["crashed"] = WIFSIGNALED(status);
    }
}

// A descriptor of 64 MiB that is one flat array (0), or an object whose one
// array holds every value (1).
void BM_VtdaZeros(benchmark::State& state) {
    const fs::path set = scratch() / fmt::format("zeros-{}", state.range(0)) / "male-body-atlas";
    const std::size_t size = std::size_t{64} << 20;
    write(set / "male-body-atlas.vtda",
          state.range(0) ? "{\"pitches\":[" + zero_list(size - 14) + "]}" : "[" + zero_list(size - 2) + "]");
    measure(state, [&] { return bool(atlas::AtlasSet::open_run(set)); });
}

// render.json and complete.json of 32 MiB whose one array holds every value.
void BM_RecordsZeros(benchmark::State& state) {
    const fs::path run = scratch() / "records" / "male-body-atlas";
    const std::string text = "{\"clips\":[" + zero_list((std::size_t{32} << 20) - 12) + "]}";
    write(run / "render.json", text);
    write(run / "complete.json", text);
    measure(state, [&] { return bool(export_set::ExportRun::open(run)); });
}

// A descriptor whose render record is one object of 40,000 keys.
void BM_VtdaManyKeys(benchmark::State& state) {
    const std::string text = "{\"export\":{\"render\":" + many_keys(40000, "", KeyOrder::Descending) + "}}";
    measure(state, [&] { return bool(atlas::Vtda::parse(text)); });
}

// One run folder whose render.json of 980 KB has 80,000 keys: listed as a
// candidate (0) or resumed (1).
void BM_RunManyKeys(benchmark::State& state) {
    const fs::path out = scratch() / fmt::format("runs-{}", state.range(0));
    const fs::path run = out / "inprogress-1-1-male-body";
    write(run / "render.json", many_keys(80000, "\"set\":\"body\",\"sex\":\"male\"", KeyOrder::Descending));
    json::Value contract = json::Value::object();
    contract.set("set", "body");
    contract.set("sex", "male");
    contract.set("fps", 12);
    if (state.range(0) == 0)
        measure(state, [&] { return bool(resume::candidates(out, contract)); });
    else
        measure(state, [&] { return bool(resume::RunSession::resume(out, run, contract, {}, nullptr)); });
}

// A set whose diffuse atlas is 4 GiB of holes.
void BM_SparseAtlas(benchmark::State& state) {
    const fs::path set = scratch() / "sparse" / "male-body-atlas";
    const atlas::Vtda vtda = test::valid_vtda();
    write(set / "male-body-atlas.vtda", vtda.write_pretty());
    const fs::path file = set / vtda.maps.at("diffuse").file;
    write(file, "");
    fs::resize_file(file, atlas::MAX_ATLAS_FILE_BYTES);
    measure(state, [&] { return bool(atlas::AtlasSet::open_run(set)); });
}

// A descriptor followed by 63 MiB of NUL bytes, parsed.
void BM_NulPaddedVtda(benchmark::State& state) {
    const std::string text = test::valid_vtda().write_pretty() + std::string(std::size_t{63} << 20, '\0');
    measure(state, [&] { return bool(atlas::Vtda::parse(text)); });
}

// An OBJ naming one MTL of 256 MiB on 8 lines, adopted (its companions
// listed twice before the copy).
void BM_ObjManyMtllib(benchmark::State& state) {
    const fs::path model = scratch() / "obj" / "hero.obj";
    std::string obj;
    for (int i = 0; i < 8; ++i) obj += "mtllib hero.mtl\n";
    write(model, obj);
    write(model.parent_path() / "hero.mtl", std::string(std::size_t{256} << 20, '#'));
    const fs::path project = scratch() / "project";
    fs::create_directories(project / "assets/body");
    measure(state, [&] { return bool(adopt::sidecars(model)); });
}

// 4,096 materials whose 530 members each the glTF library keeps as a
// record of its own, directly (`pbr` off) or inside pbrMetallicRoughness.
std::string materials_of_members(bool pbr) {
    std::string members;
    for (std::size_t n = 0; n < 530; ++n) members += fmt::format("{}\"k{:04}\":0", n ? "," : "", n);
    return vtr::testing::gltf_list("materials", 4'096,
                                   pbr ? R"({"pbrMetallicRoughness":{)" + members + "}}" : "{" + members + "}");
}

// The male model of BM_OpenBodyModel by its argument: file name and bytes.
std::pair<std::string, std::string> body_model(std::int64_t shape) {
    switch (shape) {
    case 0: return {"male.gltf", vtr::testing::gltf_zero_extras(33'554'232)};
    case 1: return {"male.gltf", vtr::testing::gltf_node_chain(800'000)};
    case 2: return {"male.gltf", vtr::testing::gltf_zero_extras(vtr::testing::kZeroExtrasFrame + 2 * 4'190'000 - 1)};
    case 3: return {"male.gltf", vtr::testing::gltf_empty_list("materials", 400'000)};
    case 4: return {"male.gltf", vtr::testing::gltf_empty_list("materials", 4'194'000)};
    case 5: return {"male.gltf", vtr::testing::gltf_empty_list("nodes", 4'190'000)};
    case 6: return {"male.gltf", vtr::testing::gltf_named_chain(1'000, 30'000, 128)};
    case 7: return {"male.glb", vtr::testing::glb_many_images(64, true)};
    case 8: return {"male.glb", vtr::testing::glb_many_images(256, true)};
    case 9: return {"male.gltf", materials_of_members(false)};
    case 10: return {"male.gltf", materials_of_members(true)};
    default: return {"male.gltf", vtr::testing::gltf_named_nodes(60'000, 30, 128, false)};
    }
}

// A project whose male model is a glTF text of 33,554,232 bytes whose root
// "extras" holds 16.7 million zeros (0), a chain of 800,000 nodes (1), root
// "extras" of 4,190,000 zeros, within the value bound (2), 400,000 empty
// materials (3), 4,194,000 empty materials (4), 4,190,000 empty nodes (5), a
// chain of 1,000 nodes with names of 30,000 bytes whose last 128 nodes are
// the joints of a skinned triangle (6), a GLB of 64 (7) or 256 (8) images
// that all name one buffer view of a 16 KB PNG of 2048×2048, 4,096
// materials of 530 unknown members each (9), the same inside
// pbrMetallicRoughness (10), or a rig of 60,000 nodes named with 30 bytes
// (11): the project opened, its body model read and the body's names made as
// the editor does on opening.
void BM_OpenBodyModel(benchmark::State& state) {
    const fs::path project = scratch() / fmt::format("open-{}", state.range(0));
    const auto [file, bytes] = body_model(state.range(0));
    const std::string model = "assets/body/" + file;
    ProjectResult<OpenedProject> created = create_project(project, "Proef");
    if (!created) return state.SkipWithError(created.error().text().c_str());
    write(project / model, bytes);
    created->project.male_model = model;
    if (!save_project(*created)) return state.SkipWithError("the project file was not saved");
    measure(state, [&] {
        ProjectResult<OpenedProject> opened = open_project(created->path);
        if (!opened) return false;
        const auto read = model_import::import_project_body(project, *opened->project.male_model);
        if (!read || !read->body || !*read->body) return false;
        body_names::BodyNames names = body_names::of(**read->body);
        benchmark::DoNotOptimize(names);
        return true;
    });
}

// A model whose many materials show one 2048×2048 PNG of 16 KB, by its
// argument: an FBX body of 64 materials naming it as a side file (0), each
// embedding it (1), 160 materials naming it (2), 64 materials naming it as
// their normal map (3); a GLB body of nine images each in a buffer view of
// its own copy (4); the FBX of (0) imported as a skinned part (5), the same
// without its skin as a rigid part (6), and a rigid FBX part of five
// materials each embedding it (7). Bodies are opened as the editor opens a
// project, parts imported as the editor imports them.
void BM_ModelTextures(benchmark::State& state) {
    namespace ft = vtr::testing::fbx_text;
    const std::string png = vtr::testing::png_2048();
    const std::vector<std::uint8_t> png_bytes(png.begin(), png.end());
    const auto materials = [&](std::size_t count, bool embedded, const char* property = "DiffuseColor") {
        std::vector<ft::MaterialImage> images(count);
        for (std::size_t i = 0; i < count; ++i) {
            images[i].relative = embedded ? fmt::format("t{}.png", i) : "t.png";
            if (embedded) images[i].content = png_bytes;
            images[i].property = property;
        }
        return images;
    };
    const std::int64_t shape = state.range(0);
    const fs::path folder = scratch() / fmt::format("textures-{}", shape);
    std::string file = "model.fbx";
    switch (shape) {
    case 0:
    case 5: write(folder / file, ft::textured_body(materials(64, false))); break;
    case 1: write(folder / file, ft::textured_body(materials(64, true))); break;
    case 2: write(folder / file, ft::textured_body(materials(160, false))); break;
    case 3: write(folder / file, ft::textured_body(materials(64, false, "NormalMap"))); break;
    case 4:
        file = "model.glb";
        write(folder / file, vtr::testing::glb_many_images(9, false));
        break;
    case 6: write(folder / file, ft::textured_body(materials(64, false), false)); break;
    default: write(folder / file, ft::textured_body(materials(5, true), false)); break;
    }
    write(folder / "t.png", png);
    if (shape >= 5) {
        measure(state, [&] {
            equipment::Preset preset;
            preset.name = "proef";
            preset.applies = {true, true};
            return bool(equipment::import_model(preset, folder / file));
        });
        return;
    }
    measure(state, [&] {
        const auto read = model_import::import_project_body(folder, file);
        return read && read->body && *read->body;
    });
}

// An FBX body of many objects of one kind naming one 256×256 PNG
// (fbx_text::body_of_objects) by its arguments: materials (0), textures (1),
// videos (2) or meshes (3), and their count. One reading by the body loader;
// the reader bounds each kind, so counts past its limit show the refusal's cost.
void BM_FbxObjects(benchmark::State& state) {
    namespace ft = vtr::testing::fbx_text;
    const auto kind = static_cast<ft::ObjectKind>(state.range(0));
    const auto count = static_cast<std::size_t>(state.range(1));
    const fs::path folder = scratch() / fmt::format("objects-{}-{}", state.range(0), count);
    write(folder / "body.fbx", ft::body_of_objects(kind, count));
    write(folder / "t.png", vtr::testing::blank_png(256));
    measure(state, [&] { return bool(preview::load_body_file(folder / "body.fbx")); });
}

// A GLB body of 4,096 distinct images of 7,800 bytes, each in a view of its
// own, whose last bytes make the standard string hash tell them apart as it
// does ordinary content (0) or collide on them all (1). One reading by the
// body loader; with equal images found by their digest the two cost alike.
void BM_CollidingImages(benchmark::State& state) {
    constexpr std::size_t kImages = 4'096, kImageBytes = 7'800;
    const std::string png = vtr::testing::png(1, 1, 6, 8, std::string(4, '\x7f'));
    const std::vector<std::string> runs =
        state.range(0) ? vtr::testing::colliding_runs(kImages) : vtr::testing::ordinary_runs(kImages);
    std::vector<std::string> images;
    for (const std::string& run : runs) images.push_back(png + std::string(kImageBytes - png.size() - run.size(), '\0') + run);
    vtr::testing::TexturedMaterial first;
    first.colour = 0;
    const fs::path file = scratch() / fmt::format("colliding-{}.glb", state.range(0));
    write(file, vtr::testing::textured_triangles(images, {first}, vtr::testing::ImageStore::ViewEach).model);
    measure(state, [&] { return bool(preview::load_body_file(file)); });
}

BENCHMARK(BM_VtdaZeros)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsZeros)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VtdaManyKeys)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunManyKeys)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SparseAtlas)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NulPaddedVtda)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjManyMtllib)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenBodyModel)->DenseRange(0, 11)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelTextures)->DenseRange(0, 7)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollidingImages)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FbxObjects)
    ->ArgsProduct({{0, 1, 2, 3}, {1'024, 2'048, 2'049, 4'096, 4'097}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
