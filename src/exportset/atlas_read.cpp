// Reading a finished export set: opening and verifying the descriptor and its
// four atlases, decoding them, and cutting single cells back out.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <exception>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "exportset/atlas.hpp"
#include "exportset/atlas_tasks.hpp"
#include "project/digest.hpp"
#include "project/files.hpp"
#include "project/os_error.hpp"
#include "project/png.hpp"
#include "project/text.hpp"

namespace vtr::atlas {

namespace fs = std::filesystem;

using export_set::Depth16Image;
using export_set::ExportError;
using export_set::ExportErrorKind;
using export_set::Rgba8Image;

namespace {

using export_set::fail;

// Opening and loading walk the atlases in this order.
constexpr MapKind kReadOrder[] = {MapKind::Diffuse, MapKind::Normal, MapKind::Depth, MapKind::Specular};

constexpr std::string_view kVtdaEnding = "-atlas.vtda";

// The PNG shape of an atlas; the colour atlases are 8-bit RGBA.
struct ExpectedShape {
    png::ColourType colour_type;
    std::uint8_t bit_depth;
};

ExpectedShape depth_shape(const DepthFormat& depth) {
    const png::ColourType colour =
        depth.encoding == DepthEncoding::Gray ? png::ColourType::GrayAlpha : png::ColourType::Rgba;
    return {colour, static_cast<std::uint8_t>(depth.bits == 8 ? 8 : 16)};
}

// The most bytes an atlas PNG of the layout's size can take: every row stored
// uncompressed at the widest pixel (16-bit RGBA), twice over for chunking,
// plus room for the chunks around the pixels. A larger file is no atlas of
// this set, and load() never reads it into memory.
std::uint64_t largest_atlas_png(const AtlasLayout& layout) {
    const std::uint64_t rows = (std::uint64_t{layout.width} * 8 + 1) * layout.height;
    return std::min(MAX_ATLAS_FILE_BYTES, 2 * rows + (std::uint64_t{1} << 20));
}

// The first bytes of an atlas file (enough for its PNG header) after hashing
// the whole file in pieces against `sha256`, so that opening a set never
// holds an atlas in memory; a file above `limit` is refused unread. Fails
// like read_map.
ExportResult<std::vector<std::uint8_t>> hashed_head(const fs::path& file, std::string_view name,
                                                    std::string_view sha256, std::uint64_t limit) {
    constexpr std::size_t kHead = 64;
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    files::UniqueFd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (fd.fd < 0) return fail(ExportErrorKind::Io, last_os_error());
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return fail(ExportErrorKind::Io, last_os_error());
    if (!S_ISREG(st.st_mode))
        return fail(ExportErrorKind::Io, fmt::format("geen regulier bestand: {}", files::display(file)));
    const auto too_large = [&] {
        return fail(ExportErrorKind::Limit, fmt::format("{} groter dan {} bytes", files::display(file), limit));
    };
    if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large();

    digest::Sha256 hasher;
    std::vector<std::uint8_t> head;
    std::vector<std::uint8_t> piece(kPiece);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd.fd, piece.data(), piece.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(ExportErrorKind::Io, last_os_error());
        }
        if (n == 0) break;
        const auto got = static_cast<std::size_t>(n);
        total += got;
        // Never more than one byte beyond the limit, whatever the file became.
        if (total > limit) return too_large();
        if (head.size() < kHead) head.insert(head.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(std::min(got, kHead - head.size())));
        hasher.update(std::span<const std::uint8_t>(piece.data(), got));
    }
    if (digest::hex(std::move(hasher).finalize()) != sha256)
        return fail(ExportErrorKind::Invalid, fmt::format("checksum mismatch voor '{}'", name));
    return head;
}

// The full size of a view's cell: its `frame`, else its rectangle.
std::array<std::uint32_t, 2> full_size(const VtdaView& view) {
    return view.frame ? *view.frame : std::array<std::uint32_t, 2>{view.w, view.h};
}

// Copies the view's rectangle of `pixel` units each (elements of T) from an
// atlas `source_width` pixels wide into a full cell of `cell_width`.
template <class T>
void copy_rect(std::span<const T> source, std::uint32_t source_width, const VtdaView& view, std::span<T> cell,
               std::uint32_t cell_width, std::size_t pixel) {
    if (view.empty.value_or(false) || view.h == 0) return;
    const std::array<std::uint32_t, 2> offset = view.offset.value_or(std::array<std::uint32_t, 2>{0, 0});
    const std::size_t run = std::size_t{view.w} * pixel;
    for (std::uint32_t r = 0; r < view.h; ++r) {
        const std::size_t from = (std::size_t{view.y + r} * source_width + view.x) * pixel;
        const std::size_t to = (std::size_t{offset[1] + r} * cell_width + offset[0]) * pixel;
        assert(from + run <= source.size() && to + run <= cell.size() && "view checked against the atlas by validate_vtda");
        std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(from), run, cell.begin() + static_cast<std::ptrdiff_t>(to));
    }
}

}  // namespace

// ---- Opening -------------------------------------------------------------------------

namespace {

// The one descriptor of `folder`: the entry whose UTF-8 name ends in
// "-atlas.vtda".
ExportResult<fs::path> find_descriptor(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(ExportErrorKind::Io, os_error_text(ec.value()));
    std::vector<fs::path> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Names that are not UTF-8 cannot be a descriptor the writer made.
        if (name.size() >= kVtdaEnding.size() && name.ends_with(kVtdaEnding) && text::is_valid_utf8(name))
            found.push_back(it->path());
    }
    if (ec) return fail(ExportErrorKind::Io, os_error_text(ec.value()));
    if (found.empty()) return fail(ExportErrorKind::Missing, "geen .vtda in deze exportmap");
    if (found.size() > 1) return fail(ExportErrorKind::Mismatch, "meer dan één .vtda in deze exportmap");
    return found.front();
}

// The set of the descriptor at `path`, read and validated; its atlases not
// looked at yet.
ExportResult<AtlasSet> open_descriptor(const fs::path& path) {
    // The set's folder and the descriptor's name.
    if (!path.has_filename() || path == path.root_path()) return fail(ExportErrorKind::Io, ".vtda zonder map");
    const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    std::error_code ec;
    AtlasSet set;
    set.folder = fs::canonical(parent, ec);
    if (ec) return fail(ExportErrorKind::Io, os_error_text(ec.value()));
    const std::string name = path.filename().string();
    if (!text::is_valid_utf8(name)) return fail(ExportErrorKind::Io, "ongeldige .vtda-naam");

    // The descriptor: a regular file inside the folder, read within its limit.
    const fs::path file = set.folder / name;
    if (ExportResult<void> st = export_set::verify_regular_file(file, set.folder); !st) return st.failure();
    ExportResult<std::vector<std::uint8_t>> bytes = export_set::read_bounded_file(file, MAX_VTDA_BYTES);
    if (!bytes) return bytes.failure();
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!text::is_valid_utf8(text)) return fail(ExportErrorKind::Invalid, ".vtda is geen UTF-8");
    Result<Vtda, json::ReadError> vtda = Vtda::parse(text);
    if (!vtda) return fail(ExportErrorKind::Invalid, fmt::format(".vtda: {}", vtda.error().text()));
    set.vtda = std::move(*vtda);
    ExportResult<AtlasLayout> layout = validate_vtda(set.vtda, name);
    if (!layout) return layout.failure();
    set.layout = *layout;
    const std::optional<Sex> sex = sex_from_name(set.vtda.sex);
    assert(sex && "sex checked by validate_vtda");
    set.sex = *sex;
    return set;
}

// The atlas PNG's header against the shape the descriptor promises.
ExportResult<void> check_header(const AtlasSet& set, MapKind kind, std::span<const std::uint8_t> head) {
    Result<png::Header> header = png::read_ihdr(head);
    if (!header) return fail(ExportErrorKind::Invalid, fmt::format("atlas PNG header: {}", header.error()));
    ExpectedShape shape{png::ColourType::Rgba, 8};
    if (kind == MapKind::Depth) {
        ExportResult<DepthFormat> depth = set.vtda.depth_format();
        if (!depth) return depth.failure();
        shape = depth_shape(*depth);
    }
    if (header->width != set.layout.width || header->height != set.layout.height ||
        header->colour_type != shape.colour_type || header->bit_depth != shape.bit_depth)
        return fail(ExportErrorKind::Invalid,
                    fmt::format("{} atlas: afmetingen of kleurtype wijken af van .vtda", map_kind_name(kind)));
    return {};
}

// Fails before any atlas is read when the set decodes beyond MAX_LOAD_BYTES.
ExportResult<void> check_load_size(const AtlasLayout& layout) {
    const std::uint64_t decoded = std::uint64_t{layout.width} * layout.height * 16;
    if (decoded > MAX_LOAD_BYTES)
        return fail(ExportErrorKind::Limit, fmt::format("atlasset te groot om te laden ({} bytes gedecodeerd)", decoded));
    return {};
}

// Decodes one atlas's bytes with every content check of its kind into `keep`
// (with the depth picture).
ExportResult<void> decode_atlas(const AtlasLayout& layout, MapKind kind, std::span<const std::uint8_t> bytes,
                                const DepthFormat& depth, LoadedAtlas& keep) {
    if (kind == MapKind::Depth) {
        ExportResult<std::vector<std::uint8_t>> native = export_set::decode_depth_native(
            bytes, layout.width, layout.height, static_cast<std::uint32_t>(MAX_ATLAS_SIDE), depth);
        if (!native) return native.failure();
        keep.depth_display = export_set::depth_display_rgba(*native, depth);
    }
    ExportResult<MapImage> image = export_set::decode_map_sized(bytes, static_cast<std::uint8_t>(kind), layout.width,
                                                                layout.height,
                                                                static_cast<std::uint32_t>(MAX_ATLAS_SIDE), depth);
    if (!image) return image.failure();
    keep.maps.emplace(std::string(map_kind_name(kind)), std::move(*image));
    return {};
}

// The checks of decode_atlas without keeping anything, a row at a time.
ExportResult<void> check_atlas(const AtlasLayout& layout, MapKind kind, std::span<const std::uint8_t> bytes,
                               const DepthFormat& depth) {
    return export_set::check_map_sized(bytes, static_cast<std::uint8_t>(kind), layout.width, layout.height,
                                       static_cast<std::uint32_t>(MAX_ATLAS_SIDE), depth);
}

// Runs check(kind) for the four atlases at once, each on a thread of its
// own (one the system refuses runs here), and returns the first failure in
// reading order. A check holds one atlas file and a row of its pixels.
ExportResult<void> check_each_atlas(const std::function<ExportResult<void>(MapKind)>& check) {
    constexpr std::size_t kCount = std::size(kReadOrder);
    std::array<std::optional<ExportResult<void>>, kCount> results;
    const auto run = [&](std::size_t i) {
        try {
            results[i] = check(kReadOrder[i]);
        } catch (const std::exception& e) {
            // Out of memory on a thread of its own: a failure like any other.
            results[i] = fail(ExportErrorKind::Io, e.what());
        }
    };
    run_tasks(kCount, run);
    for (std::optional<ExportResult<void>>& result : results) {
        if (!*result) return std::move(*result);
    }
    return {};
}

}  // namespace

ExportResult<AtlasSet> AtlasSet::open_run(const fs::path& folder) {
    ExportResult<fs::path> descriptor = find_descriptor(folder);
    if (!descriptor) return descriptor.failure();
    return open(*descriptor);
}

ExportResult<AtlasSet> AtlasSet::open(const fs::path& path) {
    ExportResult<AtlasSet> set = open_descriptor(path);
    if (!set) return set;

    // Every atlas present, unchanged and of the shape the descriptor promises;
    // only the headers are read, pixels wait for load().
    for (MapKind kind : kReadOrder) {
        const VtdaMap& map = set->vtda.maps.at(std::string(map_kind_name(kind)));
        const fs::path file = set->folder / map.file;
        if (ExportResult<void> st = export_set::verify_regular_file(file, set->folder); !st) return st.failure();
        ExportResult<std::vector<std::uint8_t>> atlas =
            hashed_head(file, map.file, map.sha256, largest_atlas_png(set->layout));
        if (!atlas) return atlas.failure();
        if (ExportResult<void> st = check_header(*set, kind, *atlas); !st) return st.failure();
    }
    return set;
}

ExportResult<AtlasSet> AtlasSet::open_run_checked(const fs::path& folder, const std::set<std::string>& decoded) {
    ExportResult<fs::path> descriptor = find_descriptor(folder);
    if (!descriptor) return descriptor.failure();
    ExportResult<AtlasSet> set = open_descriptor(*descriptor);
    if (!set) return set;
    if (ExportResult<void> st = check_load_size(set->layout); !st) return st.failure();
    ExportResult<DepthFormat> depth = set->vtda.depth_format();
    if (!depth) return depth.failure();

    // Each atlas read once: hashed, its header checked and decoded from the
    // same bytes, the four at once. Bytes with a digest decoded before are
    // these bytes, as read_map has just hashed them.
    const AtlasSet& opened = *set;
    ExportResult<void> checked = check_each_atlas([&](MapKind kind) -> ExportResult<void> {
        ExportResult<std::vector<std::uint8_t>> bytes = opened.read_map(kind);
        if (!bytes) return bytes.failure();
        if (ExportResult<void> st = check_header(opened, kind, *bytes); !st) return st;
        if (decoded.contains(opened.vtda.maps.at(std::string(map_kind_name(kind))).sha256)) return {};
        return check_atlas(opened.layout, kind, *bytes, *depth);
    });
    if (!checked) return checked.failure();
    return set;
}

ExportResult<std::vector<std::uint8_t>> AtlasSet::read_map(MapKind kind) const {
    const auto entry = vtda.maps.find(std::string(map_kind_name(kind)));
    assert(entry != vtda.maps.end() && "every map kind checked by validate_vtda");
    const VtdaMap& map = entry->second;
    const fs::path file = folder / map.file;
    if (ExportResult<void> st = export_set::verify_regular_file(file, folder); !st) return st.failure();
    ExportResult<std::vector<std::uint8_t>> bytes = export_set::read_bounded_file(file, largest_atlas_png(layout));
    if (!bytes) return bytes;
    if (digest::sha256_hex(*bytes) != map.sha256)
        return fail(ExportErrorKind::Invalid, fmt::format("checksum mismatch voor '{}'", map.file));
    return bytes;
}

// ---- Loading --------------------------------------------------------------------------

// Every atlas is read afresh: it may have changed on disk since open().
ExportResult<LoadedAtlas> AtlasSet::load() const {
    if (ExportResult<void> st = check_load_size(layout); !st) return st.failure();
    ExportResult<DepthFormat> depth = vtda.depth_format();
    if (!depth) return depth.failure();
    LoadedAtlas loaded;
    for (MapKind kind : kReadOrder) {
        ExportResult<std::vector<std::uint8_t>> bytes = read_map(kind);
        if (!bytes) return bytes.failure();
        if (ExportResult<void> st = decode_atlas(layout, kind, *bytes, *depth, loaded); !st) return st.failure();
    }
    loaded.vtda = vtda;
    loaded.folder = folder;
    loaded.layout = layout;
    return loaded;
}

ExportResult<void> AtlasSet::check() const {
    if (ExportResult<void> st = check_load_size(layout); !st) return st;
    ExportResult<DepthFormat> depth = vtda.depth_format();
    if (!depth) return depth.failure();
    return check_each_atlas([&](MapKind kind) -> ExportResult<void> {
        ExportResult<std::vector<std::uint8_t>> bytes = read_map(kind);
        if (!bytes) return bytes.failure();
        return check_atlas(layout, kind, *bytes, *depth);
    });
}

// ---- Cells ------------------------------------------------------------------------------

ExportResult<VtdaView> LoadedAtlas::view(std::string_view token, std::uint32_t frame, std::int32_t pitch,
                                         std::uint32_t yaw) const {
    const auto clip = std::find_if(vtda.clips.begin(), vtda.clips.end(),
                                   [&](const VtdaClip& c) { return c.token == token; });
    if (clip == vtda.clips.end()) return fail(ExportErrorKind::Missing, fmt::format("clip '{}' niet in .vtda", token));
    if (frame >= clip->frames.size())
        return fail(ExportErrorKind::Missing, fmt::format("frame {} niet in clip '{}'", frame, token));
    const std::vector<VtdaView>& views = clip->frames[frame].views;
    const auto view = std::find_if(views.begin(), views.end(),
                                   [&](const VtdaView& v) { return v.pitch == pitch && v.yaw == yaw; });
    if (view == views.end()) return fail(ExportErrorKind::Missing, fmt::format("hoek p{} y{} niet in .vtda", pitch, yaw));
    return *view;
}

ExportResult<MapImage> LoadedAtlas::cell(std::string_view token, std::uint32_t frame, std::int32_t pitch,
                                         std::uint32_t yaw, MapKind kind) const {
    ExportResult<VtdaView> view = this->view(token, frame, pitch, yaw);
    if (!view) return view.failure();
    const auto map = maps.find(map_kind_name(kind));
    assert(map != maps.end() && "load() decodes every kind");
    const auto [fw, fh] = full_size(*view);
    if (const auto* depth = std::get_if<Depth16Image>(&map->second)) {
        Depth16Image cell{fw, fh, std::vector<std::uint16_t>(std::size_t{fw} * fh * 2, 0)};
        copy_rect<std::uint16_t>(depth->samples, layout.width, *view, cell.samples, fw, 2);
        return MapImage(std::move(cell));
    }
    const Rgba8Image& rgba = std::get<Rgba8Image>(map->second);
    return MapImage(Rgba8Image{fw, fh, paste_full(rgba.bytes, layout.width, *view, {0, 0, 0, 0})});
}

ExportResult<std::vector<std::uint8_t>> LoadedAtlas::depth_display_cell(std::string_view token, std::uint32_t frame,
                                                                        std::int32_t pitch, std::uint32_t yaw) const {
    ExportResult<VtdaView> view = this->view(token, frame, pitch, yaw);
    if (!view) return view.failure();
    ExportResult<DepthFormat> depth = vtda.depth_format();
    if (!depth) return depth.failure();
    // Uncovered pixels show what an all-zero stored pixel shows.
    const std::vector<std::uint8_t> zero(depth->bytes_per_pixel(), 0);
    const std::vector<std::uint8_t> shown = export_set::depth_display_rgba(zero, *depth);
    assert(shown.size() == 4 && "one whole pixel gives one RGBA pixel");
    return paste_full(depth_display, layout.width, *view, {shown[0], shown[1], shown[2], shown[3]});
}

std::vector<std::uint8_t> paste_full(std::span<const std::uint8_t> source, std::uint32_t source_width,
                                     const VtdaView& view, std::array<std::uint8_t, 4> background) {
    const auto [fw, fh] = full_size(view);
    std::vector<std::uint8_t> cell(std::size_t{fw} * fh * 4);
    for (std::size_t i = 0; i < cell.size(); i += 4) std::copy(background.begin(), background.end(), cell.begin() + static_cast<std::ptrdiff_t>(i));
    copy_rect<std::uint8_t>(source, source_width, view, cell, fw, 4);
    return cell;
}

}  // namespace vtr::atlas
