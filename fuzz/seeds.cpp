// Writes the starting corpus of every fuzz target into a folder per target,
// from the test fixtures and, when their folder is given, the shared
// third-party models for the model readers; a model missing there fails the
// run (exit status 3), naming it, rather than leave a reader with fewer seeds.
// Usage: fuzz_seeds OUT_DIR [TESTDATA_DIR]
#include <turbojpeg.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/i18n.hpp"
#include "character/equipment.hpp"
#include "character/fbx_fixture.hpp"
#include "character/gltf_fixture.hpp"
#include "project/digest.hpp"
#include "project/png.hpp"
#include "project/project.hpp"
#include "support/hostile_json.hpp"
#include "support/vtda_fixture.hpp"

namespace fs = std::filesystem;
using namespace vtr;

namespace {

// Opening the stream truncates an existing file, so a repeated run replaces a seed of the same
// name. The bytes are written by length, which keeps the NUL bytes that separate the parts of some
// seeds.
void put(const fs::path& dir, const std::string& name, std::string_view bytes) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << bytes;
}

std::string as_string(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Reads a file whole and unchanged in binary mode. A file that cannot be opened gives an empty
// string, not an error, so copy_models checks that each model exists before it calls this.
std::string testing_read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void gltf_seeds(const fs::path& dir) {
    testing::GltfBuilder strip = testing::skinned_strip();
    put(dir, "strip.glb", strip.glb());
    put(dir, "strip.gltf", strip.gltf_embedded());
    testing::GltfBuilder textured = testing::skinned_strip();
    // A 2×2 image of colour type 6 (RGBA) at 8 bits takes 2 × 2 × 4 = 16 bytes, the length of the
    // filler string. The returned index is what the material below must name.
    const long texture = textured.texture_from_png(testing::png(2, 2, 6, 8, std::string(16, '\x80')));
    textured.add("materials", testing::object({{"pbrMetallicRoughness",
                                                testing::object({{"baseColorTexture", testing::object({{"index", texture}})}})}}));
    put(dir, "textured.glb", textured.glb());
    // A small document the glTF library would expand a thousandfold (some
    // 2.8 KB a material): the readers refuse it before the library parses it,
    // and the target's memory limit (scripts/fuzz) is far below what it took.
    put(dir, "materials.gltf", testing::gltf_empty_list("materials", 300'000));
    // 128 images naming one buffer view of a 2048×2048 PNG of some 16 KB: the
    // body loader decodes those bytes once, within the target's memory limit.
    put(dir, "images.glb", testing::glb_many_images(128, true));
}

// Builds a one-quad mesh with a single bone, a material and a short animation. Each object gets a
// number first; the connections afterwards refer to those numbers, so renumbering an object means
// changing its connections too.
void fbx_seeds(const fs::path& dir) {
    namespace ft = testing::fbx_text;
    ft::MeshData mesh;
    mesh.vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
    // The corners go round the square: (0,0), (1,0), (1,1), (0,1). The order 0, 1, 2, 3 would
    // cross itself, because vertex 2 is (0,1) and vertex 3 is (1,1).
    mesh.polygon_vertices = ft::polygons({{0, 1, 3, 2}});
    mesh.normals = std::vector<double>(12, 0.0);
    // One pair per polygon corner, in the order of the polygon above, not in vertex order: the
    // third pair (1,1) belongs to vertex 3.
    mesh.uvs = {0, 0, 1, 0, 1, 1, 0, 1};
    ft::Document doc;
    doc.object(ft::model(1, "body", "Mesh")).object(ft::geometry(2, "body", mesh)).object(ft::model(3, "root", "LimbNode"));
    doc.object(ft::skin(4)).object(ft::cluster(5, "root", {0, 1, 2, 3}, {1, 1, 1, 1}, ft::translation_matrix(0, 0, 0),
                                               ft::translation_matrix(0, 0, 0)));
    // Only the eight-byte PNG signature: enough for the embedded bytes to be recognised as a PNG,
    // with no image behind it.
    const std::uint8_t png[] = {0x89, 'P', 'N', 'G', 13, 10, 26, 10};
    doc.object(ft::material(6, "skin")).object(ft::texture(7, "skin", "skin.png")).object(ft::video(8, "skin", "skin.png", png));
    doc.object(ft::anim_stack(9, "walk", 0, 1)).object(ft::anim_layer(10)).object(ft::curve_node(11, "T", 0, 0, 0));
    doc.object(ft::curve(12, {0, 0.5, 1}, {0, 1, 0}));
    // Each call links a child to its parent, with 0 as the scene root: geometry 2 hangs under
    // model 1, skin 4 under the geometry, cluster 5 under the skin, and bone 3 under both the root
    // and its cluster.
    doc.connect(1, 0).connect(2, 1).connect(3, 0).connect(4, 2).connect(5, 4).connect(3, 5).connect(6, 1).connect(8, 7);
    // These links attach to a named property instead of the object as a whole: texture 7 feeds the
    // material's diffuse colour, and curve 12 drives the X part of node 11, which moves bone 3.
    doc.connect_property(7, 6, "DiffuseColor").connect(10, 9).connect(11, 10).connect_property(11, 3, "Lcl Translation");
    doc.connect_property(12, 11, "d|X");
    put(dir, "skinned.fbx", doc.text());
}

void obj_seeds(const fs::path& dir) {
    // The OBJ text and its MTL text share one seed with a NUL between them. The NUL is appended as
    // a char, since inside a string literal it would end the text there.
    put(dir, "quad.obj", std::string("mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nvn 0 0 1\n"
                                     "o quad\nusemtl skin\nf 1/1/1 2/2/1 3/3/1 4/1/1\nf 1 2 3\n") +
                         '\0' + "newmtl skin\nKd 1 0.5 0.25\nd 1\nmap_Kd skin.png\nmap_Bump bump.png\n");
}

void vte_seeds(const fs::path& dir) {
    equipment::Preset preset;
    preset.name = "helm";
    preset.applies = {true, true};
    equipment::Attachment part;
    part.label = "visor";
    equipment::Mesh mesh;
    mesh.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh.normals.assign(3, {0, 0, 1});
    mesh.uvs = {{0, 0}, {1, 0}, {0, 1}};
    mesh.indices = {0, 1, 2};
    mesh.color = {1, 1, 1, 1};
    mesh.albedo = 0;
    // This copies the mesh, as adding the part to the preset below copies the part, so each must
    // be filled in before it is handed on; later changes to the local would not reach the file.
    part.meshes = {mesh};
    const std::vector<std::uint8_t> rgba(16, 0x80);
    preset.assets = {equipment::EmbeddedAsset{"textures/visor.png",
                                             png::encode_raw(rgba, 2, 2, 8, png::ColourType::Rgba, false).value()}};
    part.source_assets = {0};
    preset.attachments = {part};
    // A preset that cannot be encoded is reported on stderr and gets no seed, but does not change
    // the exit status.
    Result<std::vector<std::uint8_t>> bytes = preset.encode();
    if (bytes) put(dir, "helm.vte", as_string(*bytes));
    else std::fprintf(stderr, "fuzz_seeds: vte: %s\n", bytes.error().c_str());
}

void project_seeds(const fs::path& dir) {
    // The project is made in a sibling folder, since only its top-level files are wanted as seeds.
    // That folder is cleared before use, in case an earlier run stopped halfway, and removed at
    // the end so that it is not left among the target folders.
    const fs::path folder = dir.parent_path() / "project-tmp";
    fs::create_directories(dir);
    fs::remove_all(folder);
    if (auto opened = create_project(folder, "Ridder")) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            // Subfolders of the new project are passed over. Overwriting lets the program run
            // again into the same output folder, where a plain copy would throw on the existing
            // file.
            if (entry.is_regular_file()) fs::copy_file(entry.path(), dir / entry.path().filename(), fs::copy_options::overwrite_existing);
        }
    }
    fs::remove_all(folder);
}

void image_seeds(const fs::path& dir) {
    put(dir, "grey.png", testing::png(2, 1, 0, 8, "\x40\x80"));
    // One RGBA pixel at 16 bits a channel is 4 × 2 = 8 bytes.
    put(dir, "rgba16.png", testing::png(1, 1, 6, 16, std::string(8, '\x7f')));
    const std::vector<std::uint8_t> rgba(8 * 8 * 4, 0x60);
    put(dir, "rgba.png", as_string(png::encode_raw(rgba, 8, 8, 8, png::ColourType::Rgba, false).value()));
    // A small JPEG in each sampling the readers meet.
    tjhandle handle = tjInitCompress();
    for (int sampling : {TJSAMP_444, TJSAMP_420, TJSAMP_GRAY}) {
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        // The second pass hands the first pass's buffer back to the library, which enlarges it if
        // needed and updates the pointer and size. So each JPEG must be written out before the
        // next compression, and one free after both passes is enough.
        for (int flags : {0, TJFLAG_PROGRESSIVE}) {
            // The 0 after the width is the row pitch and means tightly packed rows, here 8 × 4 =
            // 32 bytes. A failed compression only leaves out that seed.
            if (tjCompress2(handle, rgba.data(), 8, 0, 8, TJPF_RGBA, &jpeg, &size, sampling, 80, flags) == 0) {
                put(dir, "s" + std::to_string(sampling) + "-" + std::to_string(flags) + ".jpg",
                    std::string_view(reinterpret_cast<const char*>(jpeg), size));
            }
        }
        tjFree(jpeg);
    }
    tjDestroy(handle);
}

void vtda_seeds(const fs::path& dir) { put(dir, "valid.vtda", test::valid_vtda().write_pretty()); }

void records_seeds(const fs::path& dir) {
    const json::Value render = test::render_contract(test::two_clips());
    put(dir, "render.json", "\x01" + json::to_pretty(render));
    json::Value complete = json::Value::object();
    complete.set("format_version", 6);
    complete.set("status", "complete");
    // The count agrees with the single digest listed below; 64 characters is the length of a
    // SHA-256 in hexadecimal.
    complete.set("png_files", 1);
    json::Value digests = json::Value::object();
    digests.set("raw files/male/body/clip000-walk/f000000/p-60_y000_diffuse.png", std::string(64, 'a'));
    complete.set("png_sha256", digests);
    put(dir, "complete.json", "\x00" + json::to_pretty(complete));
}

void runs_seeds(const fs::path& dir) {
    const std::string cell = "raw files/male/body/clip000-walk/f000000/p-60_y000_diffuse.png";
    // The closing brace is left off so that the journal below can end the same line plainly or add
    // another field first.
    const std::string line = "{\"path\":\"" + cell + "\",\"sha256\":\"" + std::string(64, 'a') + "\"";
    // The second line is the cell's again, as a view that warned writes it.
    const std::string journal = line + "}\n" + line + ",\"clamped_highres_pixels\":1024}\n";
    const std::string render = R"({"fps":12,"png_files":1,"set":"body","sex":"male"})";
    const std::string record = R"({"attempt":1,"damaged_journal_lines":0,"missing":1,"planned_png_files":1,)"
                               R"("previous_marker":null,"quarantined":[],"unjournaled_existing":0,"verified":0})"
                               "\n";
    // The order must match the one in which fuzz/runs.cpp splits its input: journal, render.json,
    // resume.jsonl. None of the three parts may hold a NUL itself, or the split would fall in the
    // wrong place.
    put(dir, "run", journal + '\0' + render + '\0' + record);
}

// The four atlases of the valid descriptor's layout, blank, each after its length.
void atlas_set_seeds(const fs::path& dir) {
    const atlas::Vtda vtda = test::valid_vtda();
    const std::optional<Sex> sex = sex_from_name(vtda.sex);
    if (!sex) return;
    const auto layout = atlas::validate_vtda(vtda, atlas::vtda_name(*sex, vtda.settype));
    if (!layout) return;
    // Four bytes a pixel suits both formats used below: RGBA at 8 bits is 4 × 1, grey with alpha
    // at 16 bits is 2 × 2. Widening the width first makes the whole product size_t arithmetic.
    const std::vector<std::uint8_t> blank(std::size_t{layout->width} * layout->height * 4, 0);
    std::string out;
    for (const char* kind : {"diffuse", "normal", "depth", "specular"}) {
        const bool depth = std::string_view(kind) == "depth";
        const auto png = png::encode_raw(blank, layout->width, layout->height, depth ? 16 : 8,
                                         depth ? png::ColourType::GrayAlpha : png::ColourType::Rgba, false);
        // One failed atlas drops the whole seed, since the file is written only after all four are
        // in place.
        if (!png) return;
        // The length goes first as four bytes, lowest byte first: 300 (0x12C) becomes 2C 01 00 00.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((png->size() >> (8 * i)) & 0xff));
        out += as_string(*png);
    }
    put(dir, "blank-set", out);
}

void translation_seeds(const fs::path& dir) {
    std::size_t n = 0;
    for (const i18n::Row& row : i18n::catalogue()) {
        // Takes a sample of the catalogue, rows 0, 40, 80 and so on, so the seed names shift when
        // rows are inserted.
        if (n % 40 == 0) put(dir, "row-" + std::to_string(n), row.dutch);
        ++n;
    }
}

void settings_seeds(const fs::path& dir) {
    put(dir, "nl.json", R"({"language":"nl"})");
    put(dir, "en.json", R"({"language":"en","other":[1,2]})");
}

void preset_seeds(const fs::path& dir) {
    put(dir, "legacy.json", std::string("\x00") + R"({"name":"helm","model":"assets/equipment/helm.glb"})");
    // Reuses the presets already written to the vte folder, each behind a byte 1, so vte_seeds
    // must have run first; listing a folder that does not exist throws.
    for (const auto& entry : fs::directory_iterator(dir.parent_path() / "vte"))
        put(dir, entry.path().filename().string(), "\x01" + testing_read(entry.path()));
}

void adopt_seeds(const fs::path& dir) {
    put(dir, "quad.obj", std::string("\x00mtllib m.mtl\nv 0 0 0\n") + '\0' + "newmtl skin\nmap_Kd skin.png\nbump n.png\n");
    // The three URIs take different paths through gltf_references in src/app/adopt.cpp: the data
    // URI is skipped, b%20in.bin is decoded to "b in.bin", and the JSON-escaped backslash in the
    // image name becomes a slash, giving tex/a.png.
    put(dir, "data.gltf", std::string("\x01") + R"({"asset":{"version":"2.0"},"buffers":[{"uri":"data:,AA"},)"
                                                  R"({"uri":"b%20in.bin"}],"images":[{"uri":"tex\\a.png"}]})");
    put(dir, "strip.glb", "\x02" + testing::skinned_strip().glb());
}

// Copies every shared model named in the tests' list of them into the seeds
// of the target that reads its kind; returns the models that are missing,
// each named, and copies none when one is.
std::string copy_models(const fs::path& testdata, const fs::path& out) {
    std::vector<std::pair<std::string, std::string>> models;  // path in testdata, target
    std::ifstream list(VTR_SHARED_MODELS);
    for (std::string line; std::getline(list, line);) {
        std::istringstream words(line);
        std::string model, target;
        // A line needs two words separated by white space, the model's path and the target folder,
        // so neither may contain a space. Comment lines and lines with fewer words are skipped;
        // further words are ignored.
        if (line.starts_with('#') || !(words >> model >> target)) continue;
        models.emplace_back(model, target);
    }
    // A list that cannot be opened yields no lines and ends up here too, so it counts as a failure
    // instead of as nothing to copy.
    if (models.empty()) return std::string(VTR_SHARED_MODELS) + " (no models listed)";
    std::string missing;
    for (const auto& [model, target] : models) {
        if (!fs::is_regular_file(testdata / model)) missing += (missing.empty() ? "" : ", ") + model;
    }
    if (!missing.empty()) return missing;
    // The bytes only: a seed keeps no read-only mode to trip the next run.
    for (const auto& [model, target] : models) {
        const fs::path from = testdata / model;
        // Only the file name is kept, not the folders of the listed path, so two models for the
        // same target need different file names or the later replaces the earlier.
        put(out / target, from.filename().string(), testing_read(from));
    }
    // An empty result means success; main takes any other text as the list of what is missing.
    return {};
}

}  // namespace

// Writes the built-in seeds first and copies the shared models last, so when models are missing
// the built-in seeds are already on disk. Exit status 2 means the output folder was not given. The
// order of the calls matters in one place: preset_seeds reads what vte_seeds wrote.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fuzz_seeds OUT_DIR [TESTDATA_DIR]\n");
        return 2;
    }
    const fs::path out = argv[1];
    gltf_seeds(out / "gltf");
    fbx_seeds(out / "fbx");
    obj_seeds(out / "obj");
    vte_seeds(out / "vte");
    project_seeds(out / "project");
    image_seeds(out / "image");
    vtda_seeds(out / "vtda");
    records_seeds(out / "records");
    runs_seeds(out / "runs");
    atlas_set_seeds(out / "atlas_set");
    translation_seeds(out / "translation");
    settings_seeds(out / "settings");
    preset_seeds(out / "preset");
    adopt_seeds(out / "adopt");
    // Fewer seeds would quietly weaken the model targets: say so and fail.
    if (argc > 2) {
        if (const std::string missing = copy_models(argv[2], out); !missing.empty()) {
            std::fprintf(stderr, "fuzz_seeds: shared models missing in %s: %s (set VTR_TESTDATA)\n", argv[2],
                         missing.c_str());
            return 3;
        }
    }
    return 0;
}
