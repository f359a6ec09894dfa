// The render order and what comes back of it: everything one render of one
// set (the body or one equipment preset) for one sex needs, which the editor
// builds from the open project and moves into the render worker; the events
// the worker reports; and the progress state the editor shows, changed only by
// applying those events on the GUI thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "character/equipment.hpp"
#include "character/preview.hpp"
#include "project/camera.hpp"
#include "project/project.hpp"
#include "project/sex.hpp"

namespace vtr::render_job {

// The identity of the body model a render was made from.
struct SourceFingerprint {
    std::string path;    // the model path exactly as the project file stores it (project-relative)
    std::string sha256;  // SHA-256 of the model file, 64 lower-case hexadecimal digits
};

// One render of one set for one sex. Owned by value; copies are deep.
struct RenderJob {
    preview::PreviewCharacter body;              // the loaded body model of this sex
    Sex sex = Sex::Male;
    std::filesystem::path output_dir;            // project folder joined with the project's output directory
    std::optional<FileIdentity> output_folder;   // the folder output_dir led to when asked for; none: not checked
    std::string project_id;
    std::string project_name;
    SourceFingerprint body_model;
    std::optional<equipment::Preset> equipment;  // absent for a body render
    std::optional<std::string> equipment_sha256; // SHA-256 of the preset's .vte bytes; present exactly with `equipment`
    CameraFraming framing;                       // this sex's framing; pivot and depth range may be missing
    std::uint32_t target_width = 0;              // pixels of one cell
    std::uint32_t target_height = 0;             // pixels of one cell
    std::uint32_t fps = 0;                       // frames per second of clip time
    DepthFormat depth;                           // how depth maps are stored
    bool trim = false;                           // trim the atlases of this set (not part of the contract)
    bool semi_transparency = false;              // keep alpha as coverage; else cut out to binary alpha
};

// ---- Events ---------------------------------------------------------------------

// An RGBA8 picture of the progress display, rows top-down.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bytes;  // width * height * 4
};

// One set of one sex: what one render makes, and what its result folder is
// named after.
struct RenderedSet {
    Sex sex = Sex::Male;
    std::string set;  // "body" or the preset's name

    friend bool operator==(const RenderedSet&, const RenderedSet&) = default;
};

// One event of a running render. Failed, Cancelled and Finished are final:
// exactly one of them ends every render.
struct RenderEvent {
    // A status line with the progress counters at that moment.
    struct Status {
        std::string text;
        std::uint32_t done = 0;      // passes
        std::uint32_t total = 0;     // the plan's passes
        bool note = false;           // a note of what was repaired or deleted: never coalesced away, kept as a warning
        std::uint64_t unlisted = 0;  // warnings posted after this one that found the mailbox full
        // The set a note tells of when it is not the render's own: recovery placed a run of it.
        std::optional<RenderedSet> other_set = std::nullopt;
    };
    // A pass of a view has been completed.
    struct Progress {
        std::string label;
        std::optional<RgbaImage> preview;  // the pass image, when this pass has one to show
        std::uint32_t index = 0;           // the completed pass, counting from 0
        std::uint32_t total = 0;           // the plan's passes
    };
    // The run ended with this message.
    struct Failed {
        std::string message;
    };
    // The run ended because it was cancelled.
    struct Cancelled {};
    // The run ended and its export set was promoted to this folder.
    struct Finished {
        std::filesystem::path result;
    };

    std::variant<Status, Progress, Failed, Cancelled, Finished> what;

    bool is_final() const { return what.index() >= 2; }
};

// Whether the status is a warning the user's list keeps: a note, or a text
// that begins with "Waarschuwing".
bool is_warning(const RenderEvent::Status& status);

// ---- Progress state ----------------------------------------------------------------

inline constexpr std::size_t kMaxWarnings = 100000;  // warnings kept; later ones are counted and become the status
inline constexpr std::string_view kCancelledStatus = "Geannuleerd; gedeeltelijke uitvoer behouden";

// What the editor shows of the render that runs or ran last. Starts empty and
// not running.
struct RenderUiState {
    std::string status;                           // the last status or progress text
    std::uint32_t done = 0;                       // passes
    std::uint32_t total = 0;                      // passes
    std::string label;                            // label of the last preview image
    std::vector<std::string> warnings;            // every status text that began with "Waarschuwing", and every note
    std::uint64_t unlisted_warnings = 0;          // warnings that came once `warnings` was full
    std::vector<std::pair<std::size_t, RenderedSet>> other_sets;  // listed warnings (index into `warnings`) of other sets
    std::optional<RgbaImage> preview;             // the last preview image an event carried
    std::optional<std::filesystem::path> result;  // the result folder of a finished run
    std::optional<std::string> error;             // the message of a failed run
    std::uint64_t counter = 0;                    // preview images received
    bool running = false;                         // a worker is active

    // Changes the state by one event: a warning status keeps a copy of its
    // text (up to kMaxWarnings; later ones and the warnings its `unlisted`
    // counts go to `unlisted_warnings`) and, when it tells of another set,
    // notes that set in `other_sets`; every status sets the text and
    // counters; a progress sets the text to its label and done to index + 1,
    // and takes its preview image with the label; a failure sets the error, a
    // cancel the cancelled text, a finish the result and done = total. Any
    // final event clears `running`, any other sets it. Never fails.
    void apply(RenderEvent event);
};

}  // namespace vtr::render_job
