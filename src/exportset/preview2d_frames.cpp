// The preview's pictures: which sets to stack, opening them, the shown
// picture of one cell and its export as PNG files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "exportset/preview2d.hpp"
#include "project/os_error.hpp"
#include "project/production.hpp"

namespace vtr::preview2d {

namespace fs = std::filesystem;
using export_set::ExportError;
using export_set::ExportErrorKind;

namespace {

Preview2dError compose_error(ComposeError e) { return {std::move(e)}; }
Preview2dError export_error(ExportError e) { return {std::move(e)}; }
// For failures that arise here as plain text, such as an OS message or an encoder's message, which
// carry no kind of their own and need one chosen by the caller.
Preview2dError export_error(ExportErrorKind kind, std::string message) {
    return {ExportError{kind, std::move(message)}};
}

}  // namespace

// ---- Selection ---------------------------------------------------------------------

PreviewResult<std::vector<fs::path>> selection_paths(std::span<const CatalogEntry> catalog, Sex sex,
                                                     std::span<const std::string> selected) {
    // The pointer leads into the caller's catalogue, so nothing may change that catalogue until
    // the path has been copied out below.
    const CatalogEntry* body = latest_entry(catalog, sex, "body");
    if (!body) return Err(Preview2dError{NoBodySet{}});

    std::vector<fs::path> paths{body->path};
    for (const std::string& token : selected) {
        // The body set is already the first path, so the token "body" is refused as equipment and
        // reported like a set that was not found. Otherwise the body would be stacked on itself.
        const CatalogEntry* set = token == "body" ? nullptr : latest_entry(catalog, sex, token);
        if (!set)
            return Err(Preview2dError{MissingMaps{token, "", 0, 0, 0, "geen voltooide exportset voor dit equipment"}});
        paths.push_back(set->path);
    }
    return paths;
}

// All or nothing: the first set that fails to open or load ends the call, and the sets decoded
// before it are released with the local vector.
PreviewResult<Selection> open_selection(std::span<const CatalogEntry> catalog, Sex sex,
                                        std::span<const std::string> selected) {
    auto paths = selection_paths(catalog, sex, selected);
    if (!paths) return std::move(paths).failure();

    // Every set opened, verified and decoded, in selection order.
    std::vector<atlas::LoadedAtlas> loaded;
    loaded.reserve(paths->size());
    for (const fs::path& path : *paths) {
        auto set = atlas::AtlasSet::open_run(path);
        if (!set) return Err(export_error(std::move(set).error()));
        auto decoded = set->load();
        if (!decoded) return Err(export_error(std::move(decoded).error()));
        loaded.push_back(std::move(*decoded));
    }

    // They must stack.
    std::vector<CompatKey> keys;
    keys.reserve(loaded.size());
    // The keys follow the order of the paths, so the body's key comes first.
    for (const atlas::LoadedAtlas& set : loaded) keys.push_back(CompatKey::from_vtda(set.vtda));
    if (auto compatible = compositor::assert_compatible_keys(keys); !compatible)
        return Err(compose_error(std::move(compatible).error()));

    // selection_paths puts the body path first on success, so the loaded list holds at least one
    // set: front() exists and size() - 1 cannot wrap around. The buffers start empty and get their
    // size from the first frame composed in them.
    Selection selection{std::move(loaded.front()), {}, {}};
    selection.equipment.reserve(loaded.size() - 1);
    for (std::size_t i = 1; i < loaded.size(); ++i) selection.equipment.push_back(std::move(loaded[i]));
    return selection;
}

// ---- Frames ----------------------------------------------------------------------------

namespace {

// The request's sets checked against each other and cut into `layers`, body first.
PreviewResult<void> request_layers(const FrameRequest& request, std::vector<compositor::LayerMaps>& layers) {
    // Pointers, so that the body and the equipment can be walked as one list without copying
    // decoded atlases. They are valid only as long as the sets the request borrows.
    std::vector<const atlas::LoadedAtlas*> sets{&request.body};
    for (const atlas::LoadedAtlas& set : request.equipment) sets.push_back(&set);

    std::vector<CompatKey> keys;
    keys.reserve(sets.size());
    for (const atlas::LoadedAtlas* set : sets) keys.push_back(CompatKey::from_vtda(set->vtda));
    // Tested again for each request, although open_selection has done so too: a request can be
    // filled with sets that did not come from one Selection.
    if (auto compatible = compositor::assert_compatible_keys(keys); !compatible)
        return Err(compose_error(std::move(compatible).error()));

    // Exactly one layer per set, also when the vector still holds those of an earlier frame:
    // surplus layers are dropped and missing ones added. With a body and two equipment sets there
    // are three layers, and index 0 is the body.
    layers.resize(sets.size());
    for (std::size_t i = 0; i < sets.size(); ++i) {
        const std::string& settype = sets[i]->vtda.settype;
        auto layer = compositor::LayerMaps::from_atlas(*sets[i], settype, request.clip, request.frame,
                                                       request.pitch, request.yaw);
        // The first cell that cannot be cut ends the loop. Layers before it already belong to this
        // request while later ones may still be from an earlier frame, so the vector must not be
        // composed after a failure.
        if (!layer)
            return Err(Preview2dError{MissingMaps{settype, request.clip, request.frame, request.pitch, request.yaw,
                                                  layer.error().message}});
        layers[i] = std::move(*layer);
    }
    return {};
}

// For callers that keep no buffers between frames; the layers are cut into a new vector.
PreviewResult<std::vector<compositor::LayerMaps>> request_layers(const FrameRequest& request) {
    std::vector<compositor::LayerMaps> layers;
    if (auto cut = request_layers(request, layers); !cut) return std::move(cut).failure();
    return layers;
}

// Never grows the target: it copies as many bytes as both sides have, so the caller must size the
// target first. The bytes beyond a shorter source keep the value they had.
void copy_rgba(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& from) {
    std::copy_n(from.begin(), std::min(from.size(), to.size()), to.begin());
}

}  // namespace

namespace {

// composed_map_image into `image`, reusing its buffer.
void composed_map_image_into(const ComposedMaps& maps, ViewMode view, FrameImage& image) {
    image.width = maps.width;
    image.height = maps.height;
    const std::size_t n = std::size_t{maps.width} * maps.height;
    // Zeroes every pixel, which both makes the picture transparent by default and wipes the frame
    // before it from a reused buffer. The cases below write only what the maps provide.
    image.bytes.assign(n * 4, 0);
    // Buffers shorter than the size (a hand-built record) leave the rest transparent.
    switch (view) {
    case ViewMode::Resultaat:
    case ViewMode::DiffuseOnly: copy_rgba(image.bytes, maps.diffuse); break;
    case ViewMode::NormalOnly: copy_rgba(image.bytes, maps.normal); break;
    case ViewMode::SpecularOnly: copy_rgba(image.bytes, maps.specular); break;
    case ViewMode::DepthOnly: {
        // The depth map holds two values per pixel, depth and then alpha, hence the halving.
        // Taking the smallest count keeps every index below within its buffer: with n = 100, 100
        // winners and 120 depth values, only the first 60 pixels are drawn.
        const std::size_t covered = std::min({n, maps.winner.size(), maps.depth.size() / 2});
        // Decided once for the whole picture: a display picture too short for these pixels is not
        // used at all, so display colours and greys from the depth never mix in one image.
        const bool display = maps.depth_display && maps.depth_display->size() / 4 >= covered;
        for (std::size_t p = 0; p < covered; ++p) {
            // The value 255 marks a pixel that no layer covers; it stays transparent.
            if (maps.winner[p] == 255) continue;
            std::uint8_t* out = &image.bytes[p * 4];
            if (display) {
                std::copy_n(maps.depth_display->begin() + static_cast<std::ptrdiff_t>(p * 4), 4, out);
                continue;
            }
            // Scales 16 bits to 8 with rounding to nearest, where 32767 is half the divisor: 32768
            // gives (8355840 + 32767) / 65535 = 128, and 65535 gives 255. The largest sum,
            // 16744192, fits in 32 bits.
            const auto g = static_cast<std::uint8_t>((std::uint32_t{maps.depth[p * 2]} * 255 + 32767) / 65535);
            const auto a = static_cast<std::uint8_t>((std::uint32_t{maps.depth[p * 2 + 1]} * 255 + 32767) / 65535);
            out[0] = out[1] = out[2] = g;
            out[3] = a;
        }
        break;
    }
    }
}

}  // namespace

PreviewResult<FrameImage> compose_preview_frame(const FrameRequest& request) {
    FrameBuffers buffers;
    if (auto shown = compose_preview_frame(request, buffers); !shown) return std::move(shown).failure();
    // The buffers are local, so the picture can be moved out instead of copied.
    return std::move(buffers.picture);
}

// Control runs in two steps: request_layers fills the layers, then they are composed, either
// together with the lighting or, for a single-map view, without it. A failure in the first step
// leaves the composition and the picture of the frame before untouched.
PreviewResult<void> compose_preview_frame(const FrameRequest& request, FrameBuffers& buffers) {
    if (auto cut = request_layers(request, buffers.layers); !cut) return cut;

    if (request.view == ViewMode::Resultaat) {
        auto lit = compositor::compose_and_relight_into(buffers.layers, request.lighting, buffers.composed,
                                                        buffers.picture);
        if (!lit) return Err(compose_error(std::move(lit).error()));
        return {};
    }
    // The request's lighting plays no part on this path.
    auto composed = compositor::compose_into(buffers.layers, buffers.composed);
    if (!composed) return Err(compose_error(std::move(composed).error()));
    composed_map_image_into(buffers.composed, request.view, buffers.picture);
    return {};
}

FrameImage composed_map_image(const ComposedMaps& maps, ViewMode view) {
    FrameImage image;
    composed_map_image_into(maps, view, image);
    return image;
}

// ---- Export --------------------------------------------------------------------------

namespace {

// Writes `bytes` to a new temporary beside `target` (exclusive creation, 0666
// before the umask), syncs it and renames it over `target`: a file of that
// name is replaced whole and a symbolic link there is replaced, never followed.
// The temporary is removed on every failure. Fails with the OS text.
Status replace_file(const fs::path& target, std::span<const std::uint8_t> bytes) {
    // The process id and a counter that goes up with each call keep the names of simultaneous
    // writers apart. The temporary sits in the target's folder because a rename works only within
    // one file system.
    const fs::path temporary =
        production::temporary_path(target, static_cast<long>(::getpid()), production::TEMP_SEQ.fetch_add(1));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    // Nothing is unlinked here: when the name is already taken, the file there belongs to someone
    // else.
    if (fd < 0) return Err(last_os_error());
    Status written = production::write_all(fd, bytes);
    // Flushed before the rename, so that the final name is not given to contents that have yet to
    // reach the disk.
    if (written && ::fsync(fd) != 0) written = Err(last_os_error());
    // The descriptor is closed on every path, but an error from closing counts only when nothing
    // failed before it, so the first cause is the one reported.
    if (::close(fd) != 0 && written) written = Err(last_os_error());
    if (written && ::rename(temporary.c_str(), target.c_str()) != 0) written = Err(last_os_error());
    // After a successful rename the temporary name is gone. The error text was stored earlier, so
    // a failing unlink cannot change it.
    if (!written) ::unlink(temporary.c_str());
    return written;
}

}  // namespace

PreviewResult<std::vector<fs::path>> export_preview_frame(const fs::path& folder, const FrameRequest& request) {
    // The target folder, with any missing parents.
    std::error_code ec;
    // An existing folder is no error. This runs before the request is checked, so a request that
    // then fails can leave a new, empty folder behind.
    fs::create_directories(folder, ec);
    if (ec) return Err(export_error(ExportErrorKind::Io, os_error_text(ec.value())));

    // The composed maps and the lit picture; the view is not consulted.
    auto layers = request_layers(request);
    if (!layers) return std::move(layers).failure();
    auto lit = compositor::compose_and_relight(*layers, request.lighting);
    if (!lit) return Err(compose_error(std::move(lit).error()));
    // Both names refer into the result, which must therefore stay alive until the last file is
    // written.
    const auto& [maps, picture] = *lit;

    // Clip "walk", frame 7, pitch -30 and yaw 90 give "walk_f000007_p-30_y090"; the sign is always
    // written, so pitch 0 becomes "p+00".
    const std::string base = fmt::format("{}_f{:06}_p{:+03}_y{:03}", request.clip, request.frame, request.pitch,
                                         request.yaw);
    std::vector<fs::path> written;

    // One file: encoded, then put in place of any file of that name.
    const auto put = [&](std::string_view ending, Result<std::vector<std::uint8_t>> png) -> PreviewResult<void> {
        if (!png) return Err(export_error(ExportErrorKind::Invalid, std::move(png).error()));
        const fs::path target = folder / (base + std::string(ending));
        if (auto replaced = replace_file(target, *png); !replaced)
            return Err(export_error(ExportErrorKind::Io, std::move(replaced).error()));
        // Noted only once the file is in place, which gives the returned list the order of the
        // calls below.
        written.push_back(target);
        return {};
    };

    if (auto r = put("_diffuse.png", production::encode_rgba_png(maps.diffuse, maps.width, maps.height, true)); !r)
        return std::move(r).failure();
    if (auto r = put("_normal.png", production::encode_rgba_png(maps.normal, maps.width, maps.height, false)); !r)
        return std::move(r).failure();
    if (auto r = put("_specular.png", production::encode_rgba_png(maps.specular, maps.width, maps.height, false)); !r)
        return std::move(r).failure();

    // Depth in the body set's own format.
    auto format = request.body.vtda.depth_format();
    if (!format) return Err(export_error(std::move(format).error()));
    // One sample per pair of depth and alpha, each divided by 65535 to bring it into 0 to 1: the
    // pair (65535, 0) becomes (1.0, 0.0).
    std::vector<production::DepthSample> samples(maps.depth.size() / 2);
    for (std::size_t p = 0; p < samples.size(); ++p)
        samples[p] = {maps.depth[p * 2] / 65535.0, maps.depth[p * 2 + 1] / 65535.0};
    if (auto r = put("_depth.png", production::encode_depth_png_fmt(maps.width, maps.height, samples, *format)); !r)
        return std::move(r).failure();

    if (auto r = put("_preview.png", production::encode_rgba_png(picture.bytes, picture.width, picture.height, true));
        !r)
        return std::move(r).failure();
    return written;
}

}  // namespace vtr::preview2d
