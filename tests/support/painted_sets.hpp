// Small finished export sets painted pixel by pixel: every cell of every map
// is encoded as the render worker would, then the atlas writer packs them in a
// set folder named as a finished render names it. The export-set tests, the
// editor's 2D preview tests and the preview benchmark stack these sets.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "exportset/atlas.hpp"
#include "exportset/resume.hpp"
#include "project/digest.hpp"
#include "project/png.hpp"
#include "project/production.hpp"
#include "project/result.hpp"
#include "support/testdata.hpp"
#include "support/vtda_fixture.hpp"

namespace vtr::test {

// The cell side of a recipe unless it says otherwise, in pixels.
inline constexpr std::uint32_t kPaintedSide = 8;

// What one pixel of a cell holds; `covered` false leaves every map empty there.
struct Paint {
    bool covered = false;
    std::array<std::uint8_t, 3> rgb{};
    std::array<std::uint8_t, 3> normal{128, 128, 255};
    std::uint8_t shine = 0;
    double depth = 0.5;  // fraction of the depth range
};
using Painter = std::function<Paint(std::uint32_t x, std::uint32_t y)>;

// Body: the left six columns, at mid depth, red. Its green channel tells the
// yaw step and its blue the frame, so a wrong cell shows.
inline Paint body_paint(std::uint32_t x, std::uint32_t) {
    Paint p;
    p.covered = x < 6;
    p.rgb = {200, 0, 0};
    return p;
}

// Hat: from column 3 on, rows 0..6, shiny and tilted to the right; in front of
// the body in the top half, behind it in the bottom half. Pixel (7, 7) stays empty.
inline Paint hat_paint(std::uint32_t x, std::uint32_t y) {
    Paint p;
    p.covered = x >= 3 && y < 7;
    p.rgb = {0, 0, 220};
    p.normal = {218, 128, 218};
    p.shine = 255;
    p.depth = y < 4 ? 0.25 : 0.75;
    return p;
}

struct SetRecipe {
    Sex sex = Sex::Male;
    std::string settype = "body";
    std::vector<production::ClipPlan> clips{{"Walk", "clip000-walk", 2}};
    std::uint32_t fps = 2;
    Painter paint = body_paint;
    std::uint32_t width = kPaintedSide;   // cell pixels
    std::uint32_t height = kPaintedSide;  // cell pixels
};

// An equipment set painted like the hat.
inline SetRecipe hat_recipe(std::string settype = "hat") {
    SetRecipe s;
    s.settype = std::move(settype);
    s.paint = hat_paint;
    return s;
}

// The PNG of one cell of `kind`: the diffuse green tells the view column, the
// diffuse blue the frame.
inline std::vector<std::uint8_t> painted_cell_png(const SetRecipe& recipe, atlas::MapKind kind, std::uint32_t frame,
                                                  std::uint32_t col, const DepthFormat& format) {
    const std::size_t n = std::size_t{recipe.width} * recipe.height;
    std::vector<std::uint8_t> rgba(n * 4, 0);
    std::vector<production::DepthSample> depth(n);
    for (std::uint32_t y = 0; y < recipe.height; ++y) {
        for (std::uint32_t x = 0; x < recipe.width; ++x) {
            const Paint p = recipe.paint(x, y);
            if (!p.covered) continue;
            const std::size_t i = std::size_t{y} * recipe.width + x;
            std::uint8_t* px = &rgba[i * 4];
            switch (kind) {
            case atlas::MapKind::Diffuse:
                px[0] = p.rgb[0];
                px[1] = static_cast<std::uint8_t>(p.rgb[1] + col % 12);
                px[2] = static_cast<std::uint8_t>(p.rgb[2] + frame);
                break;
            case atlas::MapKind::Normal: std::copy(p.normal.begin(), p.normal.end(), px); break;
            case atlas::MapKind::Specular: px[0] = px[1] = px[2] = p.shine; break;
            case atlas::MapKind::Depth: depth[i] = {p.depth, 1.0}; break;
            }
            px[3] = 255;
        }
    }
    if (kind == atlas::MapKind::Depth)
        return *production::encode_depth_png_fmt(recipe.width, recipe.height, depth, format);
    return *production::encode_rgba_png(rgba, recipe.width, recipe.height, kind == atlas::MapKind::Diffuse);
}

// Renders the set's cells into a set folder below `renders` (named after the
// set unless `folder` is given), as the render worker keeps them, and writes
// its atlases there. The folder, or the atlas writer's message.
inline Result<std::filesystem::path> write_painted_set(const std::filesystem::path& renders, const SetRecipe& recipe,
                                                       std::string folder = "") {
    if (folder.empty()) folder = resume::result_dir_name(recipe.sex, recipe.settype);
    const std::filesystem::path dir = renders / folder;
    json::Value render = render_contract(recipe.clips, sex_name(recipe.sex), recipe.settype);
    render.set("fps", recipe.fps);
    json::Value target = json::Value::array();
    target.push_back(recipe.width);
    target.push_back(recipe.height);
    render.set("target", target);
    if (recipe.settype != "body") {
        json::Value preset = json::Value::object();
        preset.set("name", recipe.settype);
        preset.set("sha256", digest_of('e'));
        render.set("equipment_preset", preset);
    }
    const DepthFormat format{DepthEncoding::Gray, 16};

    // Every cell's PNG as a checkpoint file, with its checksum.
    production::Plan plan;
    plan.clips = recipe.clips;
    std::map<std::string, std::string> verified;
    for (const production::ClipPlan& clip : recipe.clips) {
        for (std::uint32_t f = 0; f < clip.frames; ++f) {
            for (std::uint32_t col = 0; col < atlas::COLUMNS; ++col) {
                for (atlas::MapKind kind :
                     {atlas::MapKind::Diffuse, atlas::MapKind::Normal, atlas::MapKind::Depth, atlas::MapKind::Specular}) {
                    const std::vector<std::uint8_t> png = painted_cell_png(recipe, kind, f, col, format);
                    const std::string key = production::output_path(recipe.sex, recipe.settype, clip.token, f,
                                                                    atlas::PITCHES[col / 12], atlas::YAWS[col % 12],
                                                                    atlas::map_kind_name(kind))
                                                ->string();
                    testing::write_file(dir / "checkpoint" / key, std::string(png.begin(), png.end()));
                    verified[key] = digest::sha256_hex(png);
                }
            }
            plan.images += 60;
        }
    }
    plan.passes = plan.images * 6;
    plan.png_files = static_cast<std::uint32_t>(verified.size());

    // The atlases and the descriptor; the checkpoints go as a finished render leaves none.
    std::atomic<bool> cancel{false};
    const atlas::CellPngs memory;
    const atlas::AtlasWriteContext ctx{dir,           render, plan,   recipe.sex,    recipe.settype, verified,
                                       cancel,        memory, recipe.width, recipe.height, 0,          false};
    auto written = atlas::write_atlases(ctx, {});
    if (!written) return Err(written.error());
    std::error_code ec;
    std::filesystem::remove_all(dir / "checkpoint", ec);
    return dir;
}

}  // namespace vtr::test
