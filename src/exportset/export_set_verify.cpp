// The final check of a finished run or result folder: its two records (from
// render.json and complete.json, or rebuilt from the descriptor's export
// block), their agreement, and the set's images, cell by cell or through the
// atlases.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "exportset/atlas.hpp"
#include "exportset/export_set.hpp"
#include "exportset/resume.hpp"
#include "project/digest.hpp"
#include "project/os_error.hpp"

namespace vtr::export_set {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kRecordLimit = 33554432;  // 32 MiB
// Applies where records_from_vtda reads the descriptor once more to hash it.
constexpr std::uint64_t kVtdaLimit = 67108864;    // 64 MiB
// Used twice in check_cell: against the size that stat reports, and again as the bound of the read
// itself.
constexpr std::uint64_t kCellLimit = 8388608;     // 8 MiB
// The order in which identities_match looks the maps up, and so which absent map is reported
// first: when four entries are present but normal and depth are not among them, the message names
// normal.
constexpr std::array<MapKind, 4> kAtlasOrder{MapKind::Diffuse, MapKind::Normal, MapKind::Depth, MapKind::Specular};

// Follows links, so a link whose target is gone counts as absent. Every other stat failure also
// gives false.
bool exists_following(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The two records as bytes, whichever source they came from.
struct RecordBytes {
    std::string render;
    std::string complete;
};

// complete.json as the descriptor's export block of the opened set implies it.
ExportResult<RecordBytes> records_from_vtda(const fs::path& run, const atlas::AtlasSet& set) {
    // Builds the JSON text that complete.json would hold, so that open_export_run can put both
    // sources through the same parsers and the same checks.
    const Vtda& vtda = set.vtda;
    // The dereference below needs the block. open_export_run only comes here when it is present,
    // and another caller would get Missing.
    if (!vtda.export_)
        return fail(ExportErrorKind::Missing, ".vtda bevat geen exportgegevens en complete.json ontbreekt");
    const VtdaExport& exported = *vtda.export_;

    // The descriptor's own bytes serve only for their digest.
    const std::string name = vtda_name(set.sex, vtda.settype);
    // The file's bytes are read again because the digest must cover them exactly as stored; text
    // rewritten from the parsed set could differ in layout and give another digest.
    ExportResult<std::vector<std::uint8_t>> descriptor = read_bounded_file(run / name, kVtdaLimit);
    if (!descriptor) return descriptor.failure();

    // The identity is worked out from the render record. A record that cannot yield one is
    // reported as Mismatch, with the helper's own message.
    Result<json::Value> identity = complete_identity_json(exported.render);
    if (!identity) return fail(ExportErrorKind::Mismatch, identity.error());

    json::Value maps = json::Value::object();
    // Only the file name and digest go into the reference, which is what identities_match
    // examines; width and height stay behind in the descriptor.
    for (const auto& [kind, entry] : vtda.maps) {
        json::Value ref = json::Value::object();
        ref.push("file", entry.file);
        ref.push("sha256", entry.sha256);
        maps.push(kind, std::move(ref));
    }
    json::Value digests = json::Value::object();
    for (const auto& [cell, digest] : exported.png_sha256) digests.push(cell, digest);
    json::Value atlas_ref = json::Value::object();
    atlas_ref.push("vtda", name);
    atlas_ref.push("vtda_sha256", digest::sha256_hex(*descriptor));
    atlas_ref.push("maps", std::move(maps));

    json::Value complete = json::Value::object();
    // An absent version becomes null instead of a null pointer dereference, which leaves the
    // verdict to the parsing of the finished text.
    const json::Value* version = exported.render.find("format_version");
    complete.push("format_version", version ? *version : json::Value(nullptr));
    complete.push("status", "complete");
    complete.push("identity", std::move(*identity));
    complete.push("passes", exported.passes);
    // The count is taken from the digest map, so on this path it agrees with that map by
    // construction. The comparison with the render record still means something: 120 digests
    // against a render record that says 121 ends in Mismatch.
    complete.push("png_files", static_cast<std::uint64_t>(exported.png_sha256.size()));
    complete.push("png_sha256", std::move(digests));
    complete.push("atlas", std::move(atlas_ref));
    // Compact text is enough, because it is only parsed again and never written to the folder.
    return RecordBytes{json::to_compact(exported.render), json::to_compact(complete)};
}

// render.json is read first, so when both files are absent the error is about render.json.
ExportResult<RecordBytes> records_from_files(const fs::path& run) {
    ExportResult<std::vector<std::uint8_t>> render = read_manifest_file(run, "render.json");
    if (!render) return render.failure();
    ExportResult<std::vector<std::uint8_t>> complete = read_manifest_file(run, "complete.json");
    if (!complete) {
        // Only absence gets the wording that the set is incomplete. A refused, oversized or
        // unreadable file keeps its own kind and message.
        if (complete.error().kind == ExportErrorKind::Missing)
            return fail(ExportErrorKind::Missing, "complete.json ontbreekt; de exportset is niet volledig");
        return complete.failure();
    }
    return RecordBytes{text_of(*render), text_of(*complete)};
}

// One cell file against its recorded digest; one file in memory at a time.
ExportResult<void> check_cell(const fs::path& run, const std::string& cell, const std::string& digest) {
    const std::optional<fs::path> file = resume::find_cell_file(run, cell);
    if (!file) return fail(ExportErrorKind::Missing, fmt::format("PNG '{}' ontbreekt", cell));
    // Comes before the size check and the read, so a file that is refused here is never loaded.
    if (ExportResult<void> safe = verify_regular_file(*file, run); !safe) return safe;
    struct stat st {};
    if (::stat(file->c_str(), &st) != 0) return fail(ExportErrorKind::Io, last_os_error());
    // Built once because two places report it: the size check on the next line and the bounded
    // read, in case the file grew in between.
    const std::string too_large = fmt::format("PNG '{}' groter dan {} bytes", cell, kCellLimit);
    // The limit itself is allowed: 8388608 bytes pass and 8388609 fail, without the contents being
    // read.
    if (static_cast<std::uint64_t>(st.st_size) > kCellLimit) return fail(ExportErrorKind::Limit, too_large);
    // Never more than one byte beyond the limit, whatever the file became.
    ExportResult<std::vector<std::uint8_t>> bytes = read_bounded_file(*file, kCellLimit);
    if (!bytes) {
        if (bytes.error().kind == ExportErrorKind::Limit) return fail(ExportErrorKind::Limit, too_large);
        return bytes.failure();
    }
    // A plain text comparison, so the recorded digest must be spelled exactly as sha256_hex writes
    // it.
    if (digest::sha256_hex(*bytes) != digest)
        return fail(ExportErrorKind::Invalid, fmt::format("checksum mismatch voor '{}'", cell));
    return {};
}

}  // namespace

// The checks run in a fixed order: absence gives Missing, then the file is verified against the
// run folder, and only then are its bytes read under the record limit.
ExportResult<std::vector<std::uint8_t>> read_manifest_file(const fs::path& run, std::string_view name) {
    const fs::path path = run / name;
    if (!exists_following(path)) return fail(ExportErrorKind::Missing, fmt::format("{} ontbreekt", name));
    if (ExportResult<void> safe = verify_regular_file(path, run); !safe) return safe.failure();
    return read_bounded_file(path, kRecordLimit);
}

// Compares field by field and returns at the first difference, so the order of the tests decides
// which message appears when several fields differ. Counts of images are not compared here;
// open_export_run does that afterwards.
ExportResult<void> identities_match(const RenderManifest& render, const CompleteManifest& complete) {
    const CompleteIdentity& id = complete.identity;
    const auto mismatch = [](std::string message) { return fail(ExportErrorKind::Mismatch, std::move(message)); };
    if (render.project.id != id.project_id) return mismatch("project.id mismatch");
    if (render.project.name != id.project_name) return mismatch("project.name mismatch");
    if (render.sex != id.sex) return mismatch("sex mismatch");
    if (render.set != id.set) return mismatch("set mismatch");
    if (render.body_model.sha256 != id.body_model_sha256) return mismatch("body_model sha256 mismatch");
    if (render.target != id.target) return mismatch("target mismatch");
    if (render.fps != id.fps) return mismatch("fps mismatch");
    if (!(render.framing == id.framing)) return mismatch("framing mismatch");
    // Exact equality without a tolerance: both records must hold the same values, not merely close
    // ones.
    if (!(render.near == id.near && render.far == id.far)) return mismatch("near/far mismatch");
    if (render.saved_maps != id.saved_maps) return mismatch("saved_maps mismatch");

    // A sex that is no stored name can name no atlas file.
    const AtlasRef& atlas_ref = complete.atlas;
    const std::optional<Sex> sex = sex_from_name(render.sex);
    // The order of the operands matters, since sex is dereferenced only after it is known to be
    // set. Past this test it is certainly set, and the loop below relies on that.
    if (!sex || atlas_ref.vtda != vtda_name(*sex, render.set) || !digest::is_sha256_hex(atlas_ref.vtda_sha256))
        return mismatch("atlas.vtda naam/sha256 ongeldig");
    // Together with the four lookups below this means exactly the four known kinds: with the size
    // fixed at four, an extra entry would have to push out a required one.
    if (atlas_ref.maps.size() != 4) return mismatch("atlas.maps moet vier maps bevatten");
    for (MapKind kind : kAtlasOrder) {
        const auto entry = atlas_ref.maps.find(std::string(map_kind_name(kind)));
        if (entry == atlas_ref.maps.end()) return mismatch(fmt::format("atlas mist {}", map_kind_name(kind)));
        if (entry->second.file != atlas_png_name(*sex, render.set, kind) ||
            !digest::is_sha256_hex(entry->second.sha256))
            return mismatch("atlas-bestandsnaam/sha256 ongeldig");
    }

    // Must precede the loop, which uses one index for both lists and would otherwise run past the
    // shorter one.
    if (render.clips.size() != id.clips.size()) return mismatch("clips length mismatch");
    // Compared by position, so the same clips in another order count as a mismatch.
    for (std::size_t i = 0; i < render.clips.size(); ++i) {
        const ClipRecord& a = render.clips[i];
        const ClipRecord& b = id.clips[i];
        // The duration is not compared: it is derived, not identifying.
        if (a.token != b.token || a.frames != b.frames || a.name != b.name) return mismatch("clip inventory mismatch");
    }
    if (render.pivot_source.kind != id.pivot_source.kind) return mismatch("pivot_source mismatch");
    // Both absent is a match, one absent is not, and two present presets match when their digests
    // are equal. The digest is dereferenced only after it is known to exist.
    const bool same_preset = render.equipment_preset
                                 ? id.equipment_preset_sha256 && render.equipment_preset->sha256 == *id.equipment_preset_sha256
                                 : !id.equipment_preset_sha256;
    if (!same_preset) return mismatch("equipment preset sha256 mismatch");
    return {};
}

namespace {

// ExportRun::open, keeping the loaded atlases or only checking them; with
// `checked`, the set already opened and checked stands in for the atlases.
ExportResult<ExportRun> open_export_run(const fs::path& path, bool keep_atlas, const atlas::AtlasSet* checked) {
    // A folder, taken in its canonical form.
    struct stat st {};
    // Follows links, so a link to a folder is accepted here; the canonical path below then
    // replaces it.
    if (::stat(path.c_str(), &st) != 0) return fail(ExportErrorKind::Io, last_os_error());
    if (!S_ISDIR(st.st_mode)) return fail(ExportErrorKind::Io, "runpad is geen map");
    std::error_code ec;
    // From here on every path is built on this resolved form, which is also the folder handed to
    // verify_regular_file.
    const fs::path run = fs::canonical(path, ec);
    if (ec) return fail(ExportErrorKind::Io, os_error_text(ec.value()));

    // A cancelled or failed attempt never counts as finished.
    if (exists_following(run / "cancelled.json") || exists_following(run / "failed.json"))
        return fail(ExportErrorKind::Missing, "run is geannuleerd of mislukt; complete.json ontbreekt of is ongeldig");

    // A descriptor with an export block stands in for both record files. The
    // opened set is kept: every opening reads and hashes all four atlases.
    ExportResult<atlas::AtlasSet> probe = Err(ExportError{});
    // A failure is held back and not returned yet, because the folder can still be verified
    // through its record files and cell files. It surfaces further down, when no cell file is
    // found.
    if (!checked) probe = atlas::AtlasSet::open_run(run);
    // Null when the opening failed. Otherwise it may point into probe, so probe has to stay in
    // place while the set is in use.
    const atlas::AtlasSet* set = checked ? checked : probe ? &*probe : nullptr;
    const bool from_vtda = set && set->vtda.export_.has_value();
    ExportResult<RecordBytes> bytes = from_vtda ? records_from_vtda(run, *set) : records_from_files(run);
    if (!bytes) return bytes.failure();

    Result<RenderManifest, json::ReadError> render = RenderManifest::parse(bytes->render);
    if (!render) return fail(ExportErrorKind::Invalid, fmt::format("render.json: {}", render.error().text()));
    Result<CompleteManifest, json::ReadError> complete = CompleteManifest::parse(bytes->complete);
    if (!complete) return fail(ExportErrorKind::Invalid, fmt::format("complete.json: {}", complete.error().text()));

    // Each record is validated on its own before the two are compared, so a faulty record is
    // reported as such and not as a disagreement.
    if (ExportResult<void> valid = validate_render(*render); !valid) return valid.failure();
    if (ExportResult<void> valid = validate_complete(*complete); !valid) return valid.failure();
    if (ExportResult<void> same = identities_match(*render, *complete); !same) return same.failure();

    if (complete->png_sha256.size() != complete->png_files)
        return fail(ExportErrorKind::Invalid, "complete.json png_sha256 telt niet gelijk aan png_files");
    if (render->png_files != complete->png_sha256.size())
        return fail(ExportErrorKind::Mismatch, "png_files in complete.json wijkt af van render.json");

    // The records are moved out here, so everything below must read them through result. The atlas
    // member stays empty unless load fills it at the end.
    ExportRun result{std::move(*render), std::move(*complete), std::nullopt, run};

    // Any cell file left means the cells are checked, one at a time;
    // otherwise the atlases are opened and decoded.
    const auto& cells = result.complete.png_sha256;
    // A single leftover cell file is enough to demand them all: with 1 of 200 present, the loop
    // below stops with Missing at the first absent one.
    const bool has_cells = std::any_of(cells.begin(), cells.end(), [&](const auto& entry) {
        return resume::find_cell_file(run, entry.first).has_value();
    });
    if (has_cells) {
        for (const auto& [cell, digest] : cells) {
            if (ExportResult<void> checked = check_cell(run, cell, digest); !checked) return checked.failure();
        }
        // The atlas member is still empty here, even when the caller asked to keep the atlases.
        return result;
    }
    // Must come before the test of probe: when a checked set was passed in, probe was never filled
    // and still holds its initial error.
    if (checked) return result;
    if (!probe) return probe.failure();
    // Checking ends without handing over an atlas; only open goes on to load it into the result.
    if (!keep_atlas) {
        if (ExportResult<void> st = probe->check(); !st) return st.failure();
        return result;
    }
    ExportResult<atlas::LoadedAtlas> loaded = probe->load();
    if (!loaded) return loaded.failure();
    result.atlas = std::move(*loaded);
    return result;
}

}  // namespace

// A successful result may lack an atlas, namely when the run was verified through its cell files.
ExportResult<ExportRun> ExportRun::open(const fs::path& path) { return open_export_run(path, true, nullptr); }

ExportResult<void> ExportRun::check(const fs::path& path) {
    ExportResult<ExportRun> run = open_export_run(path, false, nullptr);
    if (!run) return run.failure();
    return {};
}

// The caller must have opened and checked the set from this same folder, since the atlas work is
// skipped on its word. Its export block, when present, also supplies both records.
ExportResult<void> ExportRun::check(const fs::path& path, const atlas::AtlasSet& checked) {
    ExportResult<ExportRun> run = open_export_run(path, false, &checked);
    if (!run) return run.failure();
    return {};
}

}  // namespace vtr::export_set
