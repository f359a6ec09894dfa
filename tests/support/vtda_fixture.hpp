// A small finished export set as the render worker would describe it: its
// render contract, planned clips, untrimmed rectangles and atlas digests, and
// the valid version 5 descriptor built from them.
#pragma once

#include <string>
#include <vector>

#include "exportset/atlas.hpp"
#include "project/project.hpp"

namespace vtr::test {

// Repeats one character 64 times, the length of a SHA-256 digest in hex. A different character for
// each file ('a' for the body model, '1' to '4' for the atlases, '9' for the PNG) makes a mixed-up
// digest show at once.
inline std::string digest_of(char c) { return std::string(64, c); }

// The render contract of a male body render with the given clips.
inline json::Value render_contract(const std::vector<production::ClipPlan>& clips, std::string_view sex = "male",
                                   std::string_view set = "body") {
    // Keys are added in byte order, here and in the nested objects, with '_' before the lowercase
    // letters: pass_order, passes. Put a new key in its place to keep that order.
    json::Value v = json::Value::object();
    v.set("alpha", "straight, opaque/cutout, coverage resolve");
    json::Value body = json::Value::object();
    body.set("path", "models/body.glb");
    body.set("sha256", digest_of('a'));
    v.set("body_model", body);
    v.set("camera_distance", 10.0);
    json::Value list = json::Value::array();
    for (std::size_t i = 0; i < clips.size(); ++i) {
        json::Value c = json::Value::object();
        // The duration follows from the clip's index alone: 0.5 for the first, 1.5 for the second.
        // Both are exact in binary, so widening from float to double adds no stray digits.
        c.set("duration", static_cast<double>(0.5f + static_cast<float>(i)));
        c.set("frames", clips[i].frames);
        c.set("name", clips[i].name);
        c.set("token", clips[i].token);
        list.push_back(c);
    }
    v.set("clips", list);
    // depth_bits and depth_encoding below repeat this format by hand, so change all three
    // together.
    const DepthFormat format{DepthEncoding::Gray, 16};
    v.set("depth", format.description());
    v.set("depth_bits", 16);
    v.set("depth_encoding", "gray");
    CameraFraming framing;
    framing.pivot_y_milli = 1000;
    framing.depth_range_milli = 3000;
    // One computed range fills both depth_near/depth_far and near/far, so the two pairs cannot
    // disagree.
    const auto [near, far] = depth_range(framing);
    v.set("depth_far", static_cast<double>(far));
    v.set("depth_near", static_cast<double>(near));
    v.set("diffuse", "unlit sRGB albedo × vertex color, linear-light detail resolve");
    v.set("equipment_preset", nullptr);
    v.set("far", static_cast<double>(far));
    v.set("format_version", 6);
    v.set("fps", 2);
    v.set("framing", camera_framing_to_value(framing));
    v.set("highres_scale", 8);
    // 180 is 60 views for each of the 3 frames of two_clips(). It is fixed: passing clips with
    // another frame total does not change it, nor the two counts below that build on it.
    v.set("images", 180);
    v.set("near", static_cast<double>(near));
    v.set("normal_space", "view (+Y up), PNG rows top-down");
    json::Value passes = json::Value::array();
    for (const char* p : {"highres", "detail", "target-res / diffuse", "depth", "normal", "specular"})
        passes.push_back(p);
    v.set("pass_order", passes);
    // 180 images times the 6 entries of pass_order; valid_vtda() repeats the number in its export
    // part.
    v.set("passes", 1080);
    json::Value pitches = json::Value::array();
    for (int p : atlas::PITCHES) pitches.push_back(p);
    v.set("pitches", pitches);
    json::Value pivot = json::Value::object();
    pivot.set("kind", "manual");
    v.set("pivot_source", pivot);
    // 180 images times the 4 saved maps.
    v.set("png_files", 720);
    json::Value project = json::Value::object();
    project.set("id", "p-1");
    project.set("name", "Demo");
    v.set("project", project);
    v.set("sampling", "clip -> frame (t=frame/fps) -> pitch -> yaw -> pass; ceil(duration*fps) snapped within "
                      "4*f32_epsilon*max(1,samples) of an integer to omit floating terminal duplicates; root "
                      "motion retained");
    json::Value maps = json::Value::array();
    for (const char* m : {"diffuse", "depth", "normal", "specular"}) maps.push_back(m);
    v.set("saved_maps", maps);
    v.set("semi_transparency", false);
    v.set("set", set);
    v.set("sex", sex);
    v.set("specular", "linear scalar; body defaults zero");
    v.set("status", "incomplete");
    json::Value target = json::Value::array();
    // The same 32x48 that valid_vtda() gives its atlas layout.
    target.push_back(32);
    target.push_back(48);
    v.set("target", target);
    v.set("yaw_step", 30);
    v.set("yaw_zero", "camera on +Z");
    json::Value yaws = json::Value::array();
    for (unsigned y : atlas::YAWS) yaws.push_back(y);
    v.set("yaws", yaws);
    return v;
}

// 2 + 1 frames make the 3 that valid_vtda() passes to its layout and that the fixed counts of
// render_contract() assume.
inline std::vector<production::ClipPlan> two_clips() {
    return {{"Walk", "clip000-walk", 2}, {"Idle", "clip001-idle", 1}};
}

// Every cell of the grid as its own rectangle.
inline std::vector<std::vector<atlas::ViewRect>> grid_rects(const atlas::AtlasLayout& layout) {
    // One inner list for each grid row, so rows[r][c] is the cell at row r, column c. In a grid of
    // 32x48 cells, row 1, column 2 would start at x 64, y 48.
    std::vector<std::vector<atlas::ViewRect>> rows(layout.rows);
    for (std::uint32_t r = 0; r < layout.rows; ++r)
        for (std::uint32_t c = 0; c < atlas::COLUMNS; ++c)
            rows[r].push_back({c * layout.cell_width, r * layout.cell_height, layout.cell_width, layout.cell_height,
                               {0, 0}, false});
    return rows;
}

// The keys are the four names listed under saved_maps in the render contract.
inline std::map<std::string, std::string> atlas_hashes() {
    return {{"diffuse", digest_of('1')}, {"normal", digest_of('2')}, {"depth", digest_of('3')},
            {"specular", digest_of('4')}};
}

// The descriptor the atlas writer would publish for the two clips at 32x48.
inline atlas::Vtda valid_vtda() {
    const auto clips = two_clips();
    const atlas::AtlasLayout layout = *atlas::AtlasLayout::make(32, 48, 3);
    // One render value serves both build_vtda() and the export part below, so a test that wants
    // the two to differ must change one of them afterwards.
    const json::Value render = render_contract(clips);
    atlas::Vtda d = *atlas::build_vtda(render, clips, layout, grid_rects(layout), Sex::Male, "body", atlas_hashes());
    atlas::VtdaExport e;
    e.render = render;
    e.passes = 1080;
    e.png_sha256["raw files/male/body/clip000-walk/f000000/p-60_y000_diffuse.png"] = digest_of('9');
    d.export_ = e;
    return d;
}

}  // namespace vtr::test
