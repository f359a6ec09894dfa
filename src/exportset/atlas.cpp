/*
 * Lays out atlases of 60 views per frame row, fills the descriptor that records where each view
 * lies, and checks such a descriptor. AtlasLayout::for_plan sums a plan's frames into rows, has
 * make bound the grid, then refuses plans whose decoded size or descriptor would pass the load
 * limits. build_vtda joins the render contract, the plan and the rectangles, while validate_vtda
 * recomputes grid, packing and depth range and compares them with what is stored. One row number
 * runs through all clips in plan order; layout, rectangles, packing and checks all index by it, so
 * clip and frame order must not change between them.
 */
#include "exportset/atlas.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "character/equipment.hpp"
#include "project/digest.hpp"
#include "project/project.hpp"
#include "project/text.hpp"

namespace vtr::atlas {

namespace {

using export_set::ExportError;
using export_set::ExportErrorKind;

// A caller broke an invariant that every caller derives from one layout.
[[noreturn]] void broken(const char* what) {
    // Unlike an assert, this also stops a build with NDEBUG, so the array accesses behind it never
    // run with a bad index.
    std::fprintf(stderr, "interne fout: %s\n", what);
    std::abort();
}

// ---- Descriptor size bound ---------------------------------------------------------
//
// An upper bound of the descriptor the writer's pretty layout gives for a
// plan: its own sex, set name, clip names and tokens, numbers no wider than
// the plan's atlas can make them, and a comma after every member. What does
// not grow with the plan is bounded at its longest.

// One member line: indent, quoted key, ": ", value, ",\n".
constexpr std::uint64_t member(std::uint64_t indent, std::uint64_t key, std::uint64_t value) {
    // The first 2 is the key's quotes, and a text value must bring its own. "pitch": -60 at indent
    // 14 gives 14 + 5 + 2 + 2 + 3 + 2 = 28 bytes.
    return indent + key + 2 + 2 + value + 2;
}
// The opening line of an array or object element and its closing line.
constexpr std::uint64_t opening(std::uint64_t indent) { return indent + 2; }
// One byte more than an opening line: bracket, comma and newline. The comma is counted even for a
// last element, which keeps the sum an upper bound.
constexpr std::uint64_t closing(std::uint64_t indent) { return indent + 3; }

// The two quotes and 64 hexadecimal digits.
constexpr std::uint64_t kDigestText = 2 + 64;
constexpr std::uint64_t kF32Text = 16;  // "-1.17549435e-38"
constexpr std::uint64_t kF64Text = 25;  // "-1.1754943508222875e-38"

// Everything that does not grow with the plan: the root keys, project and
// identity (an id of 128 and a name of 256 bytes, as escapes, twice), the
// four maps, the fixed texts of the render record and a body model path of
// up to 4096 bytes written as escapes.
constexpr std::uint64_t kFixedBytes = 65536;

// Zero counts as one digit, as it is written. 7680 is divided three times (768, 76, 7) and gives
// 4.
constexpr std::uint64_t decimal_digits(std::uint64_t v) {
    std::uint64_t n = 1;
    for (; v >= 10; v /= 10) ++n;
    return n;
}

// A string as the writer quotes it: the quote, the backslash and control
// bytes escaped, a control byte at most as six bytes.
std::uint64_t quoted_size(std::string_view text) {
    // Starts at 2 for the surrounding quotes, so a"b gives 2 + 1 + 2 + 1 = 6.
    std::uint64_t n = 2;
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative; without the cast each byte of a
        // UTF-8 sequence would pass for a control byte and count as six.
        const auto byte = static_cast<unsigned char>(c);
        n += (c == '"' || c == '\\') ? 2 : byte < 0x20 ? 6 : 1;
    }
    return n;
}

// The widest numbers a plan's atlas can write: frame rows and atlas pixels,
// and cell pixels.
struct NumberWidths {
    // Digits of the largest of atlas width, height and row count, so it also covers frame indexes
    // and frame counts.
    std::uint64_t row = 0;
    std::uint64_t cell = 0;
};

// A view at indent 12 of `clips[].frames[].views[]`, members at 14.
constexpr std::uint64_t view_bytes(NumberWidths w) {
    // `offset` and `frame` are two-element arrays of the same shape, so both are counted with the
    // longer key, 6 letters; each element has a line of its own at indent 16. With w.row = 4 and
    // w.cell = 3 a view comes to 383 bytes, and the 60 views of a frame to 22980. A member added
    // to the view needs its term here, or the sum stops being an upper bound.
    return opening(12) + member(14, 5, 3) /* pitch */ + member(14, 3, 3) /* yaw */ + member(14, 1, w.row) /* x */ +
           member(14, 1, w.row) /* y */ + member(14, 1, w.cell) /* w */ + member(14, 1, w.cell) /* h */ +
           2 * (member(14, 6, 1) + 2 * (16 + w.cell + 2) + closing(14)) /* offset, frame */ +
           member(14, 5, 5) /* empty */ + closing(12);
}

// A frame at indent 8, members at 10, with its 60 views.
constexpr std::uint64_t frame_bytes(NumberWidths w) {
    // The value of 1 for `views` is its opening bracket; closing(10) ends that array and
    // closing(8) the frame.
    return opening(8) + member(10, 5, w.row) /* index */ + member(10, 5, 1) /* views */ + COLUMNS * view_bytes(w) +
           closing(10) + closing(8);
}

// The png_sha256 entries (indent 6) of one frame of a clip: 60 views of four
// cells "raw files/{sex}/{set}/{token}/f000000/p+30_y090_{map}.png".
std::uint64_t frame_hash_bytes(Sex sex, std::string_view set, std::string_view token) {
    // The angles and the frame number stand in only for their length. The 2 taken off is the pair
    // of quotes quoted_size adds, because the path is a key here and member counts the quotes of
    // keys itself.
    const std::uint64_t folder =
        quoted_size(fmt::format("raw files/{}/{}/{}/f000000/p+30_y090_.png", sex_name(sex), set, token)) - 2;
    // The map name goes between the underscore and ".png", so its length is simply added to the
    // folder's: 7 for diffuse, 5 for depth.
    std::uint64_t bytes = 0;
    for (const std::string_view map : {"diffuse", "depth", "normal", "specular"})
        bytes += member(6, folder + map.size(), kDigestText);
    return COLUMNS * bytes;
}

// A clip of the descriptor (indent 4, members at 6) and of the render record
// inside `export` (indent 8, members at 10), without their frames.
std::uint64_t clip_bytes(const production::ClipPlan& clip, NumberWidths w) {
    // Name and token are each written twice, once in the descriptor's clip and once in the render
    // record, so their quoted sizes are worked out once and used in both. The key lengths 12, 4,
    // 5, 11, 8 and 6 are those of source_index, name, token, frame_count, duration and frames.
    const std::uint64_t name = quoted_size(clip.name), token = quoted_size(clip.token);
    return opening(4) + member(6, 12, w.row) + member(6, 4, name) + member(6, 5, token) + member(6, 11, w.row) +
           member(6, 8, kF32Text) + member(6, 6, 1) + closing(6) + closing(4) + opening(8) + member(10, 8, kF64Text) +
           member(10, 6, w.row) + member(10, 4, name) + member(10, 5, token) + closing(8);
}

// Works from the plan alone, before any frame exists, so for_plan can refuse early. Its cost grows
// with the number of clips, not of frames, since all frames of a clip have the same bound.
std::uint64_t vtda_size_bound(const std::vector<production::ClipPlan>& clips, const AtlasLayout& layout, Sex sex,
                              std::string_view set) {
    // Every number is counted as wide as the widest of its kind. Cells of 128×128 in 40 rows make
    // an atlas of 7680×5120, hence 4 digits for rows and atlas pixels and 3 for cell pixels.
    const NumberWidths w{decimal_digits(std::max({std::uint64_t{layout.width}, std::uint64_t{layout.height},
                                                  std::uint64_t{layout.rows}})),
                         decimal_digits(std::max(layout.cell_width, layout.cell_height))};
    std::uint64_t bytes = kFixedBytes + quoted_size(set) * 4 + quoted_size(sex_name(sex)) * 4;
    for (const production::ClipPlan& clip : clips) {
        bytes += clip_bytes(clip, w) + std::uint64_t{clip.frames} * (frame_bytes(w) + frame_hash_bytes(sex, set, clip.token));
    }
    return bytes;
}

// ---- Descriptor checks -----------------------------------------------------------

bool valid_set(std::string_view settype) { return settype == "body" || equipment::valid_name(settype); }

using export_set::fail;

// The order in which maps are looked up, and so which missing or wrong one is reported first.
constexpr MapKind kMapOrder[] = {MapKind::Diffuse, MapKind::Normal, MapKind::Depth, MapKind::Specular};

}  // namespace

// ---- Layout -------------------------------------------------------------------------

Result<AtlasLayout> AtlasLayout::make(std::uint32_t cell_width, std::uint32_t cell_height, std::uint32_t rows) {
    // A cell of zero pixels would give an atlas side of zero; the upper bound also keeps the
    // products below small enough for 64 bits.
    if (cell_width < 1 || cell_width > 256 || cell_height < 1 || cell_height > 256) {
        return Err("atlascel moet 1–256 pixels per as zijn");
    }
    if (rows == 0) return Err("atlas zonder rijen");
    // Multiplied in 64 bits so that the side check sees the true size. In 32 bits a cell height of
    // 256 with 16777217 rows would wrap to 256 and pass.
    const std::uint64_t width = std::uint64_t{cell_width} * COLUMNS;
    const std::uint64_t height = std::uint64_t{cell_height} * rows;
    if (width > MAX_ATLAS_SIDE || height > MAX_ATLAS_SIDE) {
        return Err(fmt::format("atlas zou {0}×{1} pixels worden ({2} hoeken × {3} frames); maximaal {4}×{4}. "
                               "Verlaag fps, targetresolutie of animatieduur — de atlas wordt niet gesplitst",
                               width, height, COLUMNS, rows, MAX_ATLAS_SIDE));
    }
    return AtlasLayout{cell_width, cell_height, COLUMNS, rows, static_cast<std::uint32_t>(width),
                       static_cast<std::uint32_t>(height)};
}

Result<AtlasLayout> AtlasLayout::for_plan(const std::vector<production::ClipPlan>& clips, std::uint32_t cell_width,
                                          std::uint32_t cell_height, Sex sex, std::string_view set) {
    // An empty plan leaves this at 0, which make refuses as an atlas without rows.
    std::uint32_t total = 0;
    for (const production::ClipPlan& clip : clips) {
        // The builtin returns true when the 32-bit sum wraps. Unchecked, a wrapped total would
        // describe a small atlas that passes the later limits.
        if (__builtin_add_overflow(total, clip.frames, &total)) return Err("te veel frames voor de atlas");
    }
    Result<AtlasLayout> layout = make(cell_width, cell_height, total);
    if (!layout) return layout;

    // A finished set must open again: its decoded maps within the load limit
    // (a trimmed set packs into at most the grid)...
    const std::uint64_t decoded = std::uint64_t{layout->width} * layout->height * 16;
    // Judged on the untrimmed grid, which is the worst case. 7680×5120 pixels count as 629145600
    // bytes.
    if (decoded > MAX_LOAD_BYTES) {
        return Err(fmt::format("atlasset zou te groot worden om te laden ({} bytes gedecodeerd). "
                               "Verlaag fps, targetresolutie of animatieduur",
                               decoded));
    }
    // ...and its descriptor within the descriptor read limit.
    if (vtda_size_bound(clips, *layout, sex, set) > MAX_VTDA_BYTES) {
        // The comparison uses an upper bound, so a plan just under the limit can be refused
        // although its descriptor would have fitted.
        return Err(fmt::format(".vtda zou groter dan 64 MiB worden ({} frames). Verlaag fps of animatieduur", total));
    }
    return layout;
}

// The grid position of one view: columns run through the 12 yaws of the first pitch, then those of
// the next. Column 27 is pitch 27 / 12 = 2 and yaw 27 % 12 = 3, and with cells 128 wide its x is
// 3456. Only the column is checked here; the caller keeps `row` below the layout's rows. Offset,
// frame and empty stay at their defaults, which matters because view_fits compares whole views
// with this one for formats below 5.
VtdaView AtlasLayout::cell(std::uint32_t row, std::uint32_t col) const {
    if (col >= COLUMNS) broken("atlaskolom buiten het raster");
    VtdaView v;
    v.pitch = PITCHES[col / 12];
    v.yaw = YAWS[col % 12];
    v.x = col * cell_width;
    v.y = row * cell_height;
    v.w = cell_width;
    v.h = cell_height;
    return v;
}

// ---- Packing ----------------------------------------------------------------------

Packing pack(const std::vector<std::vector<BoxSize>>& rows) {
    // Each row becomes a shelf: its boxes stand side by side from x = 0, and the next shelf starts
    // below the tallest of them. Boxes 10×20 and 30×5 followed by a row with one 8×8 box land at
    // (0,0), (10,0) and (0,20), in an atlas of 40×28. The result depends on order and sizes alone,
    // so validate_vtda can repeat it and expect identical positions.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    Packing out;
    out.positions.reserve(rows.size());
    std::uint64_t y = 0;
    std::uint64_t width = 0;
    for (const std::vector<BoxSize>& row : rows) {
        std::vector<BoxPosition>& placed = out.positions.emplace_back();
        placed.reserve(row.size());
        std::uint64_t x = 0;
        std::uint64_t shelf = 0;
        for (const BoxSize& box : row) {
            placed.push_back({static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)});
            // Both terms fit in 32 bits, so the 64-bit sum cannot wrap, and clamping it keeps the
            // casts above exact. Box sizes from a descriptor reach this before view_fits has
            // judged them.
            x = std::min(x + box[0], kMax);
            // A 0×0 box of an empty view adds nothing to width or height and only receives the
            // running position.
            shelf = std::max<std::uint64_t>(shelf, box[1]);
        }
        width = std::max(width, x);
        y = std::min(y + shelf, kMax);
    }
    // At least 1×1, so a set with only empty views, or without rows, still has an atlas with
    // pixels.
    out.width = static_cast<std::uint32_t>(std::max<std::uint64_t>(width, 1));
    out.height = static_cast<std::uint32_t>(std::max<std::uint64_t>(y, 1));
    return out;
}

// ---- Building the descriptor -------------------------------------------------------

namespace {

// The text at a pointer of the render contract.
Result<std::string> text_at(const json::Value& render, std::string_view pointer) {
    // A missing value and one of another type get different messages. The text is copied out, so
    // the result does not depend on `render` staying alive.
    const json::Value* v = render.at_pointer(pointer);
    if (!v) return Err(fmt::format("render.json mist {}", pointer));
    if (!v->is_string()) return Err(fmt::format("{} is geen tekst", pointer));
    return v->string;
}

// A JSON integer that is not negative, whatever tag the value carries.
std::optional<std::uint64_t> unsigned_integer(const json::Value& v) {
    // A value tagged Float is refused even when it is whole, and a negative Int as well.
    if (v.type == json::Type::UInt) return v.uint;
    if (v.type == json::Type::Int && v.sint >= 0) return static_cast<std::uint64_t>(v.sint);
    return std::nullopt;
}

// A missing or non-numeric duration becomes 0 instead of an error, and validate_vtda accepts 0.
// The clip is found by its index, so the render contract must list its clips in plan order.
float clip_duration(const json::Value& render, std::size_t clip) {
    const json::Value* v = render.at_pointer(fmt::format("/clips/{}/duration", clip));
    if (!v) return 0;
    switch (v->type) {
    case json::Type::UInt: return static_cast<float>(v->uint);
    case json::Type::Int: return static_cast<float>(v->sint);
    case json::Type::Float: return static_cast<float>(v->number);
    default: return 0;
    }
}

}  // namespace

// Stops at the first missing or malformed value. `rects` holds one entry per frame over all clips,
// in plan order, and `hashes` is keyed by map name. The export record is not filled in here,
// although validate_vtda requires one from format 4 on.
Result<Vtda> build_vtda(const json::Value& render, const std::vector<production::ClipPlan>& clips,
                        const AtlasLayout& layout, const std::vector<std::vector<ViewRect>>& rects, Sex sex,
                        std::string_view settype, const std::map<std::string, std::string>& hashes) {
    Vtda out;

    // The framing, read as every framing record is read.
    const json::Value* framing_value = render.at_pointer("/framing");
    if (!framing_value) return Err(std::string("render.json mist /framing"));
    Result<CameraFraming> framing = camera_framing_from_value(*framing_value, json::KeyOrder::Document);
    if (!framing) return framing.failure();

    // The frame rate: any non-negative JSON integer, its low 32 bits.
    const json::Value* fps = render.at_pointer("/fps");
    if (!fps) return Err(std::string("render.json mist /fps"));
    const std::optional<std::uint64_t> fps_value = unsigned_integer(*fps);
    if (!fps_value) return Err(std::string("fps"));
    // No range is judged here; validate_vtda accepts 1 to 240.
    out.fps = static_cast<std::uint32_t>(*fps_value);

    // The same pair goes into the identity and the depth fields below. validate_vtda derives it
    // again from the framing and compares exactly, so neither copy may be rounded or computed
    // another way.
    const auto [near, far] = depth_range(*framing);

    // The four atlases, each the layout's size.
    for (MapKind kind : kMapOrder) {
        const std::string_view name = map_kind_name(kind);
        const auto hash = hashes.find(std::string(name));
        if (hash == hashes.end()) return Err(std::string("atlas-digest ontbreekt"));
        // These are the untrimmed grid's sizes. They agree with validate_vtda as long as every
        // view fills its cell; for trimmed views it expects the packed size instead.
        out.maps.insert_or_assign(std::string(name),
                                  VtdaMap{atlas_png_name(sex, settype, kind), hash->second, layout.width, layout.height});
    }

    // Clips in plan order, every frame a row of 60 rectangles.
    std::size_t row = 0;
    out.clips.reserve(clips.size());
    for (std::size_t i = 0; i < clips.size(); ++i) {
        const production::ClipPlan& plan = clips[i];
        VtdaClip& clip = out.clips.emplace_back();
        clip.source_index = static_cast<std::uint32_t>(i);
        clip.name = plan.name;
        clip.token = plan.token;
        clip.frame_count = plan.frames;
        clip.duration = clip_duration(render, i);
        clip.frames.reserve(plan.frames);
        // `row` is not reset per clip: after a clip of 10 frames, frame 2 of the second clip reads
        // rects[12].
        for (std::uint32_t j = 0; j < plan.frames; ++j, ++row) {
            if (row >= rects.size() || rects[row].size() < COLUMNS) broken("weinig rechthoeken voor de frames");
            VtdaFrame& frame = clip.frames.emplace_back();
            frame.index = j;
            frame.views.reserve(COLUMNS);
            for (std::uint32_t c = 0; c < COLUMNS; ++c) {
                const ViewRect& r = rects[row][c];
                VtdaView& view = frame.views.emplace_back();
                // The same split of the column as in AtlasLayout::cell; validate_vtda compares the
                // two.
                view.pitch = PITCHES[c / 12];
                view.yaw = YAWS[c % 12];
                view.x = r.x;
                view.y = r.y;
                view.w = r.w;
                view.h = r.h;
                view.offset = r.offset;
                // Always the full cell, also when the rectangle is a smaller cut-out, because
                // `offset` is measured within it. A 40×90 cut-out at offset (44, 20) lies inside a
                // 128×128 frame.
                view.frame = std::array<std::uint32_t, 2>{layout.cell_width, layout.cell_height};
                view.empty = r.empty;
            }
        }
    }

    out.sex = std::string(sex_name(sex));
    out.settype = std::string(settype);

    Result<std::string> id = text_at(render, "/project/id");
    if (!id) return id.failure();
    Result<std::string> name = text_at(render, "/project/name");
    if (!name) return name.failure();
    out.project = VtdaProject{std::move(*id), std::move(*name)};

    // What the set was rendered from.
    Result<std::string> body = text_at(render, "/body_model/sha256");
    if (!body) return body.failure();
    out.identity.body_model_sha256 = std::move(*body);
    // Optional, so its absence is no error here. validate_vtda then demands it for every set type
    // except "body", where it must be absent.
    if (const json::Value* preset = render.at_pointer("/equipment_preset/sha256"); preset && preset->is_string())
        out.identity.equipment_preset_sha256 = preset->string;
    out.identity.framing = *framing;
    Result<std::string> pivot = text_at(render, "/pivot_source/kind");
    if (!pivot) return pivot.failure();
    out.identity.pivot_source = std::move(*pivot);
    Result<std::string> normal_space = text_at(render, "/normal_space");
    if (!normal_space) return normal_space.failure();
    out.identity.normal_space = std::move(*normal_space);
    Result<std::string> depth = text_at(render, "/depth");
    if (!depth) return depth.failure();
    out.identity.depth = std::move(*depth);
    out.identity.near = near;
    out.identity.far = far;
    // validate_vtda compares with this same literal for equality, so the two must change together.
    out.identity.camera_distance = 10.0f;

    Result<DepthFormat> format = DepthFormat::from_doc(render);
    if (!format) return format.failure();
    out.depth_encoding = std::string(depth_encoding_name(format->encoding));
    out.depth_bits = format->bits;

    out.format_version = export_set::VTDA_FORMAT_VERSION;
    out.depth_near = near;
    out.depth_far = far;
    out.cell_width = layout.cell_width;
    out.cell_height = layout.cell_height;
    // Stored in full and in this order, since a view's column number stands for its position in
    // these two lists.
    out.pitches.assign(PITCHES.begin(), PITCHES.end());
    out.yaws.assign(YAWS.begin(), YAWS.end());
    // Under false, view_fits requires every view at its grid cell, full size and with offset (0,
    // 0). Rectangles that come from pack after trimming need true here.
    out.trimmed = false;
    const json::Value* semi = render.at_pointer("/semi_transparency");
    // A missing value or one that is not a boolean counts as true.
    out.semi_transparency = semi && semi->type == json::Type::Bool ? semi->boolean : true;
    return out;
}

// ---- Validating a descriptor -------------------------------------------------------

namespace {

// Whether the view in column `c` of frame row `row` lies where the grid or
// the packing puts it.
bool view_fits(const Vtda& d, const AtlasLayout& grid, const VtdaView& v, std::uint32_t row, std::uint32_t c,
               const BoxPosition& packed, std::uint64_t W, std::uint64_t H) {
    // cell aborts on a column outside the grid, so validate_vtda must have checked the number of
    // views before it calls this.
    const VtdaView cell = grid.cell(row, c);
    const std::uint64_t cw = d.cell_width;
    const std::uint64_t ch = d.cell_height;
    // Added in 64 bits: x = 4294967295 with w = 1 would wrap to 0 in 32 bits and seem to lie
    // inside.
    const bool inside = std::uint64_t{v.x} + v.w <= W && std::uint64_t{v.y} + v.h <= H;
    const std::array<std::uint32_t, 2> full{d.cell_width, d.cell_height};
    const std::array<std::uint32_t, 2> origin{0, 0};

    // Formats below 5 know only full cells. Returning here also keeps the optional members, which
    // they need not have, from being dereferenced below.
    if (d.format_version < 5) return inside && v == cell;

    const bool angles = v.pitch == cell.pitch && v.yaw == cell.yaw;
    if (*v.empty) {
        // An empty view exists only in a trimmed set and has all zeros for its rectangle and
        // offset. Its packed position is left out of the comparison, since pack gives it the
        // running x and y, which need not be 0.
        return d.trimmed == true && v.x == 0 && v.y == 0 && v.w == 0 && v.h == 0 && *v.offset == origin &&
               *v.frame == full && angles;
    }
    const auto& off = *v.offset;
    // The cut-out must have pixels and stay inside its cell: in a cell 128 wide, offset 100 allows
    // a width of at most 28.
    if (!(v.w > 0 && std::uint64_t{off[0]} + v.w <= cw && v.h > 0 && std::uint64_t{off[1]} + v.h <= ch))
        return false;
    if (!(v.x == packed[0] && v.y == packed[1] && *v.frame == full && angles && inside)) return false;
    // An untrimmed set must pass this on top of the packing check; with full cells, grid and
    // packing give the same positions.
    if (d.trimmed == false)
        return v.x == cell.x && v.y == cell.y && v.w == cell.w && v.h == cell.h && off == origin;
    return true;
}

}  // namespace

// The order of the checks matters: the sex must parse before file names can be derived from it,
// the grid must be made before views are compared, and a frame's view count must hold before its
// columns are indexed. The caller gets the kind and text of the first rule that breaks.
export_set::ExportResult<AtlasLayout> validate_vtda(const Vtda& d, std::string_view file_name) {
    using K = ExportErrorKind;

    // The version and the render record.
    if (d.format_version < 2 || d.format_version > 5)
        return fail(K::Mismatch, fmt::format(".vtda format_version {} wordt niet ondersteund (verwacht {}; "
                                             "versie 1 = oud globaal dieptebereik)",
                                             d.format_version, export_set::VTDA_FORMAT_VERSION));
    // Required from format 4 on and forbidden before it; comparing the two booleans covers both
    // cases.
    if (d.export_.has_value() != (d.format_version >= 4))
        return fail(K::Mismatch, ".vtda: export past niet bij format_version");
    if (d.export_) {
        const json::Value& r = d.export_->render;
        // `find` is called only on an object; anything else leaves both pointers null and fails as
        // a mismatch.
        const json::Value* sex = r.is_object() ? r.find("sex") : nullptr;
        const json::Value* set = r.is_object() ? r.find("set") : nullptr;
        const bool same_set = sex && sex->is_string() && sex->string == d.sex && set && set->is_string() &&
                              set->string == d.settype;
        // Checks only the form of each digest; an empty list passes.
        const bool digests = std::all_of(d.export_->png_sha256.begin(), d.export_->png_sha256.end(),
                                         [](const auto& entry) { return digest::is_sha256_hex(entry.second); });
        if (!same_set || !digests) return fail(K::Mismatch, ".vtda: exportgegevens passen niet bij de set");
    }

    // The set's names.
    const std::optional<Sex> sex = sex_from_name(d.sex);
    if (!sex) return fail(K::Mismatch, ".vtda: ongeldig geslacht");
    if (!valid_set(d.settype)) return fail(K::Mismatch, ".vtda: ongeldig settype");
    if (file_name != vtda_name(*sex, d.settype))
        return fail(K::Mismatch,
                    fmt::format(".vtda-bestandsnaam '{}' past niet bij {}/{}", file_name, d.sex, d.settype));
    if (d.project.id.empty() || d.project.id.size() > 128 || d.project.name.size() > 256)
        return fail(K::Mismatch, ".vtda: project id/naam ongeldig");

    // Identity, camera and depth contract.
    if (!digest::is_sha256_hex(d.identity.body_model_sha256))
        return fail(K::Invalid, ".vtda: body_model_sha256 ongeldig");
    const auto& preset = d.identity.equipment_preset_sha256;
    // With a body set and a preset both sides are true, and with another set and no preset both
    // are false; each of these two equal cases is refused.
    if ((d.settype == "body") == preset.has_value() || (preset && !digest::is_sha256_hex(*preset)))
        return fail(K::Mismatch, ".vtda: equipment_preset_sha256 past niet bij settype");
    if (Status st = d.identity.framing.validate(); !st) return fail(K::Mismatch, st.error());
    const std::string_view pivot = d.identity.pivot_source;
    if (pivot != "neck" && pivot != "manual" && pivot != "fallback" && pivot != "bounds_center")
        return fail(K::Mismatch, ".vtda: onbekende pivot_source");
    const auto [near, far] = depth_range(d.identity.framing);
    if (!(d.identity.near == near && d.identity.far == far && d.depth_near == near && d.depth_far == far &&
          d.identity.camera_distance == 10.0f))
        return fail(K::Mismatch, ".vtda: camera-/dieptecontract wijkt af");
    if (auto format = d.depth_format(); !format) return format.failure();

    // Sampling, view angles and the grid.
    if (d.fps < 1 || d.fps > 240) return fail(K::Mismatch, ".vtda: ongeldige fps");
    if (!std::equal(d.pitches.begin(), d.pitches.end(), PITCHES.begin(), PITCHES.end()) ||
        !std::equal(d.yaws.begin(), d.yaws.end(), YAWS.begin(), YAWS.end()))
        return fail(K::Mismatch, ".vtda: pitches/yaws wijken af van −60…+60 × 0…330");
    if (d.clips.empty() || d.clips.size() > 4096) return fail(K::Limit, ".vtda: clip-inventaris ongeldig");
    std::uint32_t total = 0;
    for (const VtdaClip& clip : d.clips)
        if (__builtin_add_overflow(total, clip.frame_count, &total)) return fail(K::Limit, ".vtda: te veel frames");
    // The total comes from the stated frame counts. They are compared with the frames really
    // present further on, so by the end the grid has exactly one row per frame.
    Result<AtlasLayout> grid = AtlasLayout::make(d.cell_width, d.cell_height, total);
    if (!grid) return fail(K::Limit, grid.error());

    // Trimming and the size the atlases must have.
    if (d.trimmed.has_value() != (d.format_version >= 5) || d.semi_transparency.has_value() != (d.format_version >= 5))
        return fail(K::Mismatch, ".vtda: trimmed past niet bij format_version");
    // One row per frame across all clips, in the order `row` counts below, which is what makes
    // packed.positions[row][c] the place of that view.
    std::vector<std::vector<BoxSize>> boxes;
    for (const VtdaClip& clip : d.clips) {
        for (const VtdaFrame& frame : clip.frames) {
            std::vector<BoxSize>& row = boxes.emplace_back();
            row.reserve(frame.views.size());
            for (const VtdaView& v : frame.views) row.push_back({v.w, v.h});
        }
    }
    const Packing packed = pack(boxes);
    // For an untrimmed set the packed size equals the grid's. For a trimmed one it is at most
    // that, once view_fits has held every box within its cell.
    const std::uint64_t W = d.format_version == 5 ? packed.width : grid->width;
    const std::uint64_t H = d.format_version == 5 ? packed.height : grid->height;

    // Clips, frames and views in order.
    std::uint32_t row = 0;
    std::vector<std::string_view> tokens;
    tokens.reserve(d.clips.size());
    for (std::size_t i = 0; i < d.clips.size(); ++i) {
        const VtdaClip& clip = d.clips[i];
        if (clip.source_index != i) return fail(K::Mismatch, ".vtda: clips niet in bronvolgorde");
        // Tokens are folder names in the paths of the raw files, so two clips with the same one
        // would share their paths. The name rule applies to them as to set types.
        if (clip.token.empty() || clip.token.size() > 64 || !equipment::valid_name(clip.token) ||
            std::find(tokens.begin(), tokens.end(), clip.token) != tokens.end())
            return fail(K::Mismatch, fmt::format(".vtda: ongeldige clip-token '{}'", text::excerpt(clip.token)));
        tokens.push_back(clip.token);
        // The finiteness test is needed besides the sign test, because NaN < 0 is false.
        if (clip.name.size() > 256 || !std::isfinite(clip.duration) || clip.duration < 0)
            return fail(K::Mismatch, ".vtda: clipnaam/duur ongeldig");
        if (clip.frame_count == 0 || clip.frame_count != clip.frames.size())
            return fail(K::Mismatch, ".vtda: frame_count past niet bij frames");
        for (std::size_t j = 0; j < clip.frames.size(); ++j, ++row) {
            const VtdaFrame& frame = clip.frames[j];
            // Exactly 60 views guarantees that both the packed row and grid.cell can be indexed
            // with every `c` below.
            if (frame.index != j || frame.views.size() != COLUMNS)
                return fail(K::Mismatch, ".vtda: frame-index of aantal hoeken ongeldig");
            for (std::uint32_t c = 0; c < COLUMNS; ++c) {
                const VtdaView& v = frame.views[c];
                // Must come before view_fits, which dereferences these three without asking.
                if (d.format_version == 5 && !(v.offset && v.frame && v.empty))
                    return fail(K::Mismatch, ".vtda: offset/frame/empty ontbreken");
                if (!view_fits(d, *grid, v, row, c, packed.positions[row][c], W, H))
                    return fail(K::Invalid, fmt::format(".vtda: celcoördinaten van {} f{} p{} y{} kloppen niet",
                                                        clip.token, frame.index, v.pitch, v.yaw));
            }
        }
    }

    // The four atlas files.
    if (d.maps.size() != 4)
        return fail(K::Mismatch, ".vtda: maps moet precies diffuse/normal/depth/specular bevatten");
    // With exactly four entries and each of these names found, no unknown map can be among them.
    for (MapKind kind : kMapOrder) {
        const std::string_view name = map_kind_name(kind);
        const auto entry = d.maps.find(std::string(name));
        if (entry == d.maps.end()) return fail(K::Mismatch, fmt::format(".vtda mist map {}", name));
        const VtdaMap& map = entry->second;
        // The stored name must equal the one derived from sex, set and kind, so the descriptor
        // cannot lead to a file elsewhere.
        if (map.file != atlas_png_name(*sex, d.settype, kind))
            return fail(K::UnsafePath,
                        fmt::format(".vtda: atlasbestand '{}' is niet de verwachte naam in de exportmap",
                                    text::excerpt(map.file)));
        if (!digest::is_sha256_hex(map.sha256)) return fail(K::Invalid, ".vtda: atlas sha256 ongeldig");
        if (map.width != W || map.height != H)
            return fail(K::Invalid, fmt::format(".vtda: {} atlasafmetingen {}x{} wijken af van raster {}x{}", name,
                                                map.width, map.height, W, H));
    }

    // Width and height are those of the atlas images, so for a trimmed set they can be smaller
    // than cell size times columns and rows.
    return AtlasLayout{d.cell_width, d.cell_height, COLUMNS, total, static_cast<std::uint32_t>(W),
                       static_cast<std::uint32_t>(H)};
}

}  // namespace vtr::atlas
