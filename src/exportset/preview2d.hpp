// The 2D preview of finished export sets: the catalogue of a project's
// finished sets, the playback state the editor edits every frame, the choice
// and opening of the sets to stack, the shown picture of one cell and its
// export as PNG files. Called by the editor on the GUI thread only; all work
// is synchronous.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "exportset/atlas.hpp"
#include "exportset/compositor.hpp"
#include "exportset/export_set.hpp"
#include "project/result.hpp"

namespace vtr::preview2d {

using compositor::CompatKey;
using compositor::ComposedMaps;
using compositor::ComposeError;
using compositor::FrameImage;
using compositor::Lighting;

// ---- Errors ----------------------------------------------------------------------

// A view that could not be put together, or a selected equipment set without
// a finished export set (then clip is empty and frame, pitch and yaw are 0).
struct MissingMaps {
    std::string set;    // the set's settype
    std::string clip;   // clip token
    std::uint32_t frame = 0;
    std::int32_t pitch = 0;  // degrees
    std::uint32_t yaw = 0;   // degrees
    std::string cause;
};

// No body set of the sex in the catalogue.
struct NoBodySet {};

inline constexpr std::string_view kNoBodySetMessage = "geen body-exportset voor dit geslacht";

// The error of every preview operation. Its text: the compose error's text,
// the export error's message (without its kind), "ontbrekende maps voor set
// '{}' clip '{}' frame {} pitch {} yaw {}: {}", or kNoBodySetMessage.
struct Preview2dError {
    std::variant<ComposeError, export_set::ExportError, MissingMaps, NoBodySet> detail;

    std::string text() const;
};

template <class T>
using PreviewResult = Result<T, Preview2dError>;

// ---- Catalogue -------------------------------------------------------------------

struct CatalogClip {
    std::string token;  // identifies the clip everywhere in the preview
    std::string name;   // only shown
    std::uint32_t frame_count = 0;
    float duration = 0;  // seconds
};

// One finished export set.
struct CatalogEntry {
    std::filesystem::path path;  // the renders folder joined with the set's folder name
    std::string sex;             // the stored name, "male" or "female"
    std::string settype;         // "body" or an equipment set token
    std::string project_id;
    std::vector<CatalogClip> clips;  // in descriptor order
    std::string body_model_sha256;
    CompatKey key;
    std::optional<std::string> equipment_preset_sha256;
    std::uint32_t cell_width = 0;   // pixels
    std::uint32_t cell_height = 0;  // pixels
    std::uint32_t fps = 0;

    // The entry of the set in `path` with the descriptor `vtda`. Cannot fail.
    static CatalogEntry from_atlas(const std::filesystem::path& path, const export_set::Vtda& vtda);
};

// A folder of the renders folder that is not listed, and why.
struct SkippedRun {
    std::filesystem::path path;
    std::string reason;

    friend bool operator==(const SkippedRun&, const SkippedRun&) = default;
};

struct Discovery {
    std::vector<CatalogEntry> entries;  // sorted by sex, settype, then path
    std::vector<SkippedRun> skipped;    // sorted by path, then reason
};

// The set of that sex and settype with the greatest path, paths compared
// component by component; of equal paths the later entry. Null when the
// catalogue has none.
const CatalogEntry* latest_entry(std::span<const CatalogEntry> catalog, Sex sex, std::string_view settype);

// The finished export sets in the folder "renders" of `project_folder`: every
// folder (links followed) named "*-atlas" that opens with AtlasSet::open_run
// and is named after its own sex and settype. Folders of runs in progress
// ("inprogress-*") and set-aside results (".replaced-*") are ignored silently,
// as are other names, plain files and unreadable entries; old run folders
// ("run-*"), sets that fail to open (the error's message) and misnamed sets
// ("mapnaam past niet bij inhoud ({expected name})") are skipped with their
// reason. A missing or unlistable renders folder gives two empty lists. Never
// fails; reads every listed set's atlases once to verify them.
Discovery discover_exports(const std::filesystem::path& project_folder);

// The equipment sets of `sex` that may be stacked on its body set: the
// settypes, other than body, whose key matches the body set's key, sorted in
// byte order without duplicates. Empty without a body set of the sex.
std::vector<std::string> compatible_equipment_sets(std::span<const CatalogEntry> catalog, Sex sex);

// ---- Playback state ------------------------------------------------------------------

enum class LightHold : std::uint8_t { Increase, Decrease };

// The display mode of the preview, in menu order.
enum class ViewMode : std::uint8_t { Resultaat, DiffuseOnly, NormalOnly, DepthOnly, SpecularOnly };

// The variant's name ("Resultaat", "DiffuseOnly", ...); the editor's frame key uses it.
std::string_view view_mode_name(ViewMode view);

// The pitches a preview can show, indexed by pitch_index clamped to 0..4.
inline constexpr std::int32_t PITCHES[] = {-60, -30, 0, 30, 60};  // degrees

// The playback state the editor owns; initial values as the editor creates it.
struct Preview2dState {
    std::vector<std::string> selected_sets;  // equipment set tokens, sorted in byte order
    std::string clip;                        // token of the current clip
    std::optional<std::string> error;        // the preview's last error text
    std::uint32_t frames = 1;                // of the current clip, at least 1
    float duration = 0;                      // of the current clip, seconds; 0 when unknown
    std::uint32_t fps = 8;                   // of the body set
    float speed = 1.0f;                      // playback speed factor
    float time = 0;                          // playback position, seconds
    std::int32_t yaw_index = 0;              // yaw shown: (index mod 12, non-negative) * 30 degrees
    std::int32_t pitch_index = 2;            // into PITCHES, clamped to 0..4
    float light_azimuth = 25;                // degrees
    float light_elevation = 35;              // degrees
    Sex sex = Sex::Male;
    bool playing = true;
    std::optional<LightHold> azimuth_hold;
    std::optional<LightHold> elevation_hold;
    ViewMode view = ViewMode::Resultaat;

    // Advances by the frame's time step dt (seconds; only a finite positive
    // step counts, at most 0.25): while playing, time moves by speed * dt
    // (a non-finite or negative speed counts as 0) around the clip's period
    // (frames / fps, else the duration, else 1 s); held keys turn the light's
    // azimuth by 90 degrees per second (wrapped into [0, 360)) and its
    // elevation by 60 per second (clamped to [-80, 80]).
    void tick(float dt);

    // Makes `token` the current clip: a different token restarts at time 0;
    // frames becomes max(frame_count, 1), duration the given one when finite
    // and positive, else 0; the error is cleared.
    void set_clip(std::string_view token, std::uint32_t frame_count, float duration);

    // Selects or deselects an equipment set (the list stays sorted) and clears
    // the error. The token "body" changes nothing.
    void toggle_equipment(std::string_view token);
};

// Fits the state to a new catalogue: without a body set of the state's sex
// only the error becomes "geen voltooide body-export voor dit geslacht";
// otherwise fps comes from the body set, selected sets it cannot carry are
// dropped, and the clip is kept when the body set has it (its frame count and
// duration are taken) or else becomes the body set's first clip.
void sync_state_from_catalog(Preview2dState& state, std::span<const CatalogEntry> catalog);

// ---- Frames ---------------------------------------------------------------------------

// The export folders to stack: the latest body set of `sex` first, then the
// latest set of each selected token in the given order. Fails with NoBodySet,
// or MissingMaps for the first token without a set ("geen voltooide
// exportset voor dit equipment").
PreviewResult<std::vector<std::filesystem::path>> selection_paths(std::span<const CatalogEntry> catalog, Sex sex,
                                                                  std::span<const std::string> selected);

// What one shown frame is built in: the layers cut out of the sets, their
// composition and the shown picture. Kept between frames, so that a playing
// preview recomposes in the buffers of the frame before instead of
// allocating (and faulting in) fresh ones for every frame.
struct FrameBuffers {
    std::vector<compositor::LayerMaps> layers;  // body first
    ComposedMaps composed;
    FrameImage picture;
};

// The sets of selection_paths, opened, fully decoded and checked against each
// other; the editor keeps them while the list of paths stays the same.
struct Selection {
    atlas::LoadedAtlas body;
    std::vector<atlas::LoadedAtlas> equipment;  // in selection order
    FrameBuffers buffers;                       // for compose_preview_frame while this selection is shown
};

// Opens and loads every set of selection_paths. Fails with selection_paths'
// error, Export with the first open or load error, or Compose with the key
// mismatch ("fps verschilt", ...).
PreviewResult<Selection> open_selection(std::span<const CatalogEntry> catalog, Sex sex,
                                        std::span<const std::string> selected);

// One cell of the opened sets, how to light it and what to show. The sets are
// borrowed and must outlive the request.
struct FrameRequest {
    const atlas::LoadedAtlas& body;
    std::span<const atlas::LoadedAtlas> equipment;  // in selection order
    std::string clip;                               // clip token
    std::uint32_t frame = 0;
    std::int32_t pitch = 0;  // degrees
    std::uint32_t yaw = 0;   // degrees
    Lighting lighting;
    ViewMode view = ViewMode::Resultaat;  // ignored by export_preview_frame
};

// The picture of the request's cell: the composed, relit layers for
// Resultaat, the composed map of the view otherwise. Fails with Compose (a
// key mismatch or composition error) or MissingMaps (a layer's cell could not
// be cut out; the cause is the compositor's text).
PreviewResult<FrameImage> compose_preview_frame(const FrameRequest& request);

// compose_preview_frame into `buffers`: the picture is buffers.picture, the
// other buffers hold the frame's layers and composition (for a single-map
// view, buffers.picture only is written after composing). Buffers are reused
// within their capacity. Fails like compose_preview_frame; the picture is
// then unspecified.
PreviewResult<void> compose_preview_frame(const FrameRequest& request, FrameBuffers& buffers);

// The composed map a single-map view shows: the diffuse, normal or specular
// bytes, or for DepthOnly the depth display colours (grey from the depth and
// its alpha when there is no display picture) of covered pixels; uncovered
// pixels are transparent. Resultaat shows the diffuse bytes. Cannot fail.
FrameImage composed_map_image(const ComposedMaps& maps, ViewMode view);

// Writes the request's cell into `folder` (created with its parents when
// missing) as "{clip}_f{frame:06}_p{pitch:+03}_y{yaw:03}" followed by
// "_diffuse.png", "_normal.png", "_specular.png", "_depth.png" (in the body
// set's depth format) and "_preview.png" (the lit picture), in that order,
// and returns their paths in that order. Each file replaces one of the same
// name by a rename from a new temporary beside it, so a symbolic link there
// is replaced, never followed. Fails like compose_preview_frame, or with
// Export: Io and the OS text (creating the folder, writing a file), Invalid
// with an encoder's message, or the depth format's error. Files written
// before a failure stay.
PreviewResult<std::vector<std::filesystem::path>> export_preview_frame(const std::filesystem::path& folder,
                                                                       const FrameRequest& request);

}  // namespace vtr::preview2d
