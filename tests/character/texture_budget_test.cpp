// The one texture budget: on its own, and through every reader that decodes
// textures, each opening its models in a child process bounded to 256 MiB.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "character/body_refusal.hpp"
#include "character/equipment.hpp"
#include "character/equipment_rig.hpp"
#include "character/fbx_fixture.hpp"
#include "character/preview.hpp"
#include "character/texture_budget.hpp"
#include "colliding_bytes.hpp"
#include "gltf_fixture.hpp"
#include "support/bounded_child.hpp"
#include "support/testdata.hpp"

namespace vtr {
namespace {

namespace fs = std::filesystem;
namespace ft = testing::fbx_text;
using texture_budget::Budget;
using texture_budget::Use;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A header of the given size, read as often as the budget asks, counted in `reads` when given.
std::function<Result<texture_budget::ImageSize>()> sized(texture_budget::ImageSize size, int* reads = nullptr) {
    return [=]() -> Result<texture_budget::ImageSize> {
        if (reads) ++*reads;
        return size;
    };
}

// ---- The budget on its own ------------------------------------------------------

TEST(TextureBudget, EqualBytesAreOneImageJudgedOnceAndCountedOncePerDecodingUse) {
    Budget budget({1'000, "te veel"});
    const std::string a = "image a", same_as_a = "image a", b = "image b";
    int reads = 0;
    const Result<std::size_t> first = budget.admit(bytes_of(a), "a.png", Use::Colour, sized({10, 10}, &reads));
    ASSERT_TRUE(first.ok()) << first.error();
    // Other bytes of the same content, named otherwise: the same image, its
    // header not read again, its pixels not counted again.
    EXPECT_EQ(budget.admit(bytes_of(same_as_a), "kopie.png", Use::Colour, sized({10, 10}, &reads)).value(), *first);
    EXPECT_EQ(budget.pixels(), 100u);
    // A check counts nothing; a mask is a decode of its own.
    EXPECT_EQ(budget.admit(bytes_of(b), "b.png", Use::Check, sized({20, 20})).value(), 1u);
    EXPECT_EQ(budget.pixels(), 100u);
    EXPECT_EQ(budget.admit(bytes_of(a), "a.png", Use::Mask, sized({10, 10}, &reads)).value(), *first);
    EXPECT_EQ(budget.pixels(), 200u);
    EXPECT_EQ(budget.images(), 2u);
    EXPECT_EQ(reads, 1);
    // A header that cannot be read notes nothing.
    const std::string broken = "broken";
    const Result<std::size_t> refused = budget.admit(bytes_of(broken), "c.png", Use::Check,
                                                     [] { return Result<texture_budget::ImageSize>(Err("kapot")); });
    EXPECT_EQ(refused.error(), "kapot");
    EXPECT_EQ(budget.images(), 2u);
}

TEST(TextureBudget, TheRefusalNamesTheModelsWholeTotalAndNothingPastItIsDecoded) {
    Budget budget({200, "het model heeft te veel textures"});
    const std::string images[] = {"a", "b", "c", "d", "e"};
    const texture_budget::ImageSize sizes[] = {{5, 5}, {10, 10}, {4, 4}, {8, 8}, {12, 12}};
    // Noting never refuses, also past the limit: the whole model is noted first.
    for (std::size_t i = 0; i < 5; ++i) {
        ASSERT_TRUE(budget.admit(bytes_of(images[i]), images[i], Use::Colour, sized(sizes[i])).ok());
        if (i == 2) {
            EXPECT_TRUE(budget.within().ok());
        }
    }
    const std::string refusal =
        "het model heeft te veel textures (349 pixels, 1 MiB als RGBA; de grootste: 'e' 12×12, 'b' 10×10, 'd' 8×8)";
    EXPECT_EQ(budget.within().error(), refusal);
    // Whichever reader forgets to ask, nothing of it is decoded.
    int decodes = 0;
    const Result<equipment::SharedTexture> texture = budget.decoded(0, Use::Colour, [&]() -> Result<equipment::SharedTexture> {
        ++decodes;
        return equipment::SharedTexture{};
    });
    EXPECT_EQ(texture.error(), refusal);
    EXPECT_EQ(decodes, 0);
}

TEST(TextureBudget, EachImageIsDecodedOncePerUseFailuresIncluded) {
    Budget budget({1'000, "te veel"});
    const std::string image = "png";
    const std::size_t number = budget.admit(bytes_of(image), "p.png", Use::Colour, sized({1, 1})).value();
    int decodes = 0;
    const auto decode = [&]() -> Result<equipment::SharedTexture> {
        ++decodes;
        return Err("kapot");
    };
    EXPECT_EQ(budget.decoded(number, Use::Colour, decode).error(), "kapot");
    EXPECT_EQ(budget.decoded(number, Use::Colour, decode).error(), "kapot");
    EXPECT_EQ(decodes, 1);
    (void)budget.decoded(number, Use::Mask, decode);
    EXPECT_EQ(decodes, 2);
}

// Distinct images whose bytes a file made the standard string hash collide
// cost what as many ordinary ones cost: equal bytes are found in one pass,
// not by comparing each image with every earlier one of its hash.
TEST(TextureBudget, ImagesWhoseBytesCollideInTheStringHashCostWhatOrdinaryOnesCost) {
    constexpr std::size_t kImages = 4'096;
    constexpr std::size_t kHead = 7'600;  // 7,800 bytes an image with the run
    const auto images_ending_in = [&](const std::vector<std::string>& runs) {
        std::vector<std::string> images;
        for (const std::string& run : runs) images.push_back(std::string(kHead, 'p') + run);
        return images;
    };
    const std::vector<std::string> colliding = images_ending_in(testing::colliding_runs(kImages));
    const std::vector<std::string> ordinary = images_ending_in(testing::ordinary_runs(kImages));
    const auto hash = [](const std::string& s) { return std::hash<std::string_view>{}(s); };
    EXPECT_EQ(hash(colliding.front()), hash(colliding.back())) << "the set no longer collides: this library hashes otherwise";
    ASSERT_EQ(colliding.front().size(), ordinary.front().size());

    // The seconds noting every image takes; negative when the child failed.
    const auto admit_all = [](const std::vector<std::string>& images) {
        const testing::TimedOutcome out = testing::run_bounded_timed([&images] {
            Budget budget({std::uint64_t{1} << 40, "te veel"});
            for (std::size_t i = 0; i < images.size(); ++i)
                (void)budget.admit(bytes_of(images[i]), fmt::format("{}.png", i), Use::Colour, sized({1, 1}));
            return budget.images() == images.size() ? std::string() : "equal images found among distinct ones";
        });
        EXPECT_EQ(out.message, "");
        return out.cpu_seconds;
    };
    const double ordinary_seconds = admit_all(ordinary);
    const double colliding_seconds = admit_all(colliding);
    ASSERT_GE(ordinary_seconds, 0.0);
    ASSERT_GE(colliding_seconds, 0.0) << "the colliding images ran out of time";
    EXPECT_LE(colliding_seconds, 3 * ordinary_seconds + 0.25)
        << fmt::format("colliding {:.2f} s against ordinary {:.2f} s", colliding_seconds, ordinary_seconds);
}

// ---- Every reader through it ----------------------------------------------------

// What a reader is given: the model's file name and every file of its folder.
struct Model {
    std::string file;
    std::vector<std::pair<std::string, std::string>> files;  // name, bytes; the model among them
};

// The shapes of a model's textures: many materials naming one image (in a
// file of 5 MB); one
// distinct 2048×2048 image more than the reader takes; many materials each
// embedding a copy of one image; only normal maps, each a 2048×2048 image of
// its own whose pixel data is damaged (a reader that decodes one refuses it).
// Decoded once per material, the one image of the many materials would take
// 512 MiB; decoded once, 8 MiB. A rigid part takes at most 64 meshes.
enum class TextureShape { OneImage, OneTooMany, Embedded, NormalMaps };
constexpr std::size_t kManyMaterials = 64;
// As many normal maps as an OBJ part can embed beside its OBJ and MTL.
constexpr std::size_t kNormalMaps = 30;

// The one image many materials show: 1448×1448, 8 MiB once decoded.
std::string shared_image() { return testing::blank_png(1448); }

// The same image in a file of 5 MB (bytes after its end): a reader that
// counted its file once per material would read 320 MB.
std::string large_shared_image() {
    std::string png = shared_image();
    png.resize(5'000'000, '\0');
    return png;
}

// The distinct 2048×2048 image `variant`, its pixel data damaged when asked.
std::string image(unsigned variant, bool damaged = false) {
    std::string png = testing::png_2048(variant);
    if (damaged) png[png.find("IDAT") + 8] ^= 0x55;
    return png;
}

std::vector<std::uint8_t> as_vector(const std::string& s) { return {s.begin(), s.end()}; }

std::optional<Model> gltf_model(TextureShape shape, std::size_t limit, bool glb, bool skinned = false) {
    using testing::ImageStore;
    std::vector<std::string> images;
    std::vector<testing::TexturedMaterial> materials;
    ImageStore store = glb ? ImageStore::ViewEach : ImageStore::FileEach;
    switch (shape) {
    case TextureShape::OneImage:
        images = {large_shared_image()};
        materials.assign(kManyMaterials, {0, std::nullopt, std::nullopt});
        break;
    case TextureShape::OneTooMany:
        for (std::size_t i = 0; i <= limit; ++i) {
            images.push_back(image(static_cast<unsigned>(i + 1)));
            materials.push_back({i, std::nullopt, std::nullopt});
        }
        break;
    case TextureShape::Embedded:
        if (!glb) store = ImageStore::DataUriEach;
        for (std::size_t i = 0; i < kManyMaterials; ++i) {
            images.push_back(shared_image());
            materials.push_back({i, std::nullopt, std::nullopt});
        }
        break;
    case TextureShape::NormalMaps:
        for (std::size_t i = 0; i < kNormalMaps; ++i) {
            images.push_back(image(static_cast<unsigned>(i + 1), true));
            materials.push_back({std::nullopt, std::nullopt, i});
        }
        break;
    }
    testing::ModelFiles files = testing::textured_triangles(images, materials, store, skinned);
    Model model{glb ? "model.glb" : "model.gltf", std::move(files.side_files)};
    model.files.emplace_back(model.file, std::move(files.model));
    return model;
}

std::optional<Model> fbx_model(TextureShape shape, std::size_t limit, bool skinned) {
    std::vector<ft::MaterialImage> materials;
    Model model{"model.fbx", {}};
    switch (shape) {
    case TextureShape::OneImage:
        materials.assign(kManyMaterials, {"t.png", {}});
        model.files.emplace_back("t.png", large_shared_image());
        break;
    case TextureShape::OneTooMany:
        for (std::size_t i = 0; i <= limit; ++i) {
            materials.push_back({fmt::format("t{}.png", i), {}});
            model.files.emplace_back(materials.back().relative, image(static_cast<unsigned>(i + 1)));
        }
        break;
    case TextureShape::Embedded:
        for (std::size_t i = 0; i < kManyMaterials; ++i)
            materials.push_back({fmt::format("t{}.png", i), as_vector(shared_image())});
        break;
    case TextureShape::NormalMaps:
        for (std::size_t i = 0; i < kNormalMaps; ++i) {
            materials.push_back({fmt::format("n{}.png", i), {}, "NormalMap"});
            model.files.emplace_back(materials.back().relative, image(static_cast<unsigned>(i + 1), true));
        }
        break;
    }
    model.files.emplace_back(model.file, ft::textured_body(materials, skinned));
    return model;
}

// An OBJ of one triangle per material, its materials in one MTL.
std::optional<Model> obj_model(TextureShape shape, std::size_t limit) {
    std::vector<std::string> lines;  // the MTL line of each material's image
    Model model{"model.obj", {}};
    switch (shape) {
    case TextureShape::OneImage:
        lines.assign(kManyMaterials, "map_Kd t.png");
        model.files.emplace_back("t.png", large_shared_image());
        break;
    case TextureShape::OneTooMany:
        for (std::size_t i = 0; i <= limit; ++i) {
            lines.push_back(fmt::format("map_Kd t{}.png", i));
            model.files.emplace_back(fmt::format("t{}.png", i), image(static_cast<unsigned>(i + 1)));
        }
        break;
    case TextureShape::Embedded: return std::nullopt;  // an OBJ embeds nothing
    case TextureShape::NormalMaps:
        for (std::size_t i = 0; i < kNormalMaps; ++i) {
            lines.push_back(fmt::format("bump n{}.png", i));
            model.files.emplace_back(fmt::format("n{}.png", i), image(static_cast<unsigned>(i + 1), true));
        }
        break;
    }
    std::string obj = "mtllib model.mtl\nvt 0 0\nvt 1 0\nvt 0 1\n", mtl;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        obj += fmt::format("v {0} 0 0\nv {1} 0 0\nv {0} 1 0\nusemtl m{2}\nf {3}/1 {4}/2 {5}/3\n", i, i + 1, i,
                           3 * i + 1, 3 * i + 2, 3 * i + 3);
        mtl += fmt::format("newmtl m{}\nKd 1 1 1\n{}\n", i, lines[i]);
    }
    model.files.emplace_back("model.mtl", mtl);
    model.files.emplace_back(model.file, obj);
    return model;
}

using testing::body_refusal;

std::string part_refusal(const fs::path& model) {
    equipment::Preset preset;
    preset.name = "proef";
    preset.applies = {true, true};
    Result<std::size_t> part = equipment::import_model(preset, model);
    return part ? std::string() : part.error();
}

struct Reader {
    const char* name;
    std::size_t limit;  // distinct 2048×2048 images it takes
    std::function<std::optional<Model>(TextureShape, std::size_t)> model;
    std::function<std::string(const fs::path&)> open;
    std::string refusal;  // how its refusal of too many pixels starts
    const char* first;    // how it names the first image: as the model does
};

TEST(TextureBudget, EveryReaderDecodesEqualBytesOnceAndBoundsTheModelsTotal) {
    const std::string over = "heeft textures van samen meer dan 33554432 pixels (";
    const std::string part_over = "textures samen groter dan 64 MiB (";
    // A part is held to the part's rule whatever reader reads its model.
    const Reader readers[] = {
        {"glTF", 8, [](TextureShape s, std::size_t l) { return gltf_model(s, l, false); }, body_refusal,
         "glTF-bestand 'model.gltf' " + over, "image0.png"},
        {"GLB", 8, [](TextureShape s, std::size_t l) { return gltf_model(s, l, true); }, body_refusal,
         "glTF-bestand 'model.glb' " + over, "#0"},
        {"FBX body", 8, [](TextureShape s, std::size_t l) { return fbx_model(s, l, true); }, body_refusal,
         "FBX-lichaam 'model.fbx' " + over, "t0.png"},
        {"OBJ part", 4, obj_model, part_refusal, part_over, "t0.png"},
        {"FBX rigid part", 4, [](TextureShape s, std::size_t l) { return fbx_model(s, l, false); }, part_refusal, part_over,
         "t0.png"},
        {"FBX skinned part", 4, [](TextureShape s, std::size_t l) { return fbx_model(s, l, true); }, part_refusal, part_over,
         "t0.png"},
        {"GLB skinned part", 4, [](TextureShape s, std::size_t l) { return gltf_model(s, l, true, true); }, part_refusal,
         part_over, "#0"},
    };
    const struct {
        TextureShape shape;
        const char* what;
    } shapes[] = {{TextureShape::OneImage, "64 materials naming one image"},
                  {TextureShape::OneTooMany, "one distinct image too many"},
                  {TextureShape::Embedded, "64 materials embedding one image"},
                  {TextureShape::NormalMaps, "30 distinct normal maps with damaged pixels"}};
    testing::ChildLimits limits;
    limits.address_space = rlim_t{256} << 20;
    for (const Reader& reader : readers) {
        for (const auto& shape : shapes) {
            const std::optional<Model> model = reader.model(shape.shape, reader.limit);
            if (!model) continue;
            SCOPED_TRACE(fmt::format("{}, {}", reader.name, shape.what));
            testing::TempDir dir;
            for (const auto& [name, bytes] : model->files) testing::write_file(dir / name, bytes);
            const testing::ChildOutcome out =
                testing::run_bounded([&] { return reader.open(dir / model->file); }, limits);
            ASSERT_TRUE(out.exited) << "ended by signal " << out.signal;
#ifndef VTR_SANITIZED
            EXPECT_LE(out.added_resident_kib, 256 * 1024);
#endif
            if (shape.shape != TextureShape::OneTooMany) {
                EXPECT_TRUE(out.ok) << out.message;
                continue;
            }
            EXPECT_FALSE(out.ok);
#ifndef VTR_SANITIZED
            // Refused from the headers, before a single image took its 16 MiB.
            EXPECT_LE(out.added_resident_kib, 16 * 1024);
#endif
            EXPECT_TRUE(out.message.starts_with(reader.refusal)) << out.message;
            // The model's whole total, every image of it, and its images by its own names.
            const std::uint64_t total = (reader.limit + 1) * 2048 * 2048;
            EXPECT_NE(out.message.find(fmt::format("({} pixels, {} MiB als RGBA; de grootste: '{}' 2048×2048", total,
                                                   total * 4 >> 20, reader.first)),
                      std::string::npos)
                << out.message;
        }
    }
}

}  // namespace
}  // namespace vtr
