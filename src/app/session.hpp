// The editing session: the open project as the editor holds and edits it, with
// its equipment definitions, the copies that tell unsaved changes, the status
// line and the main window's navigation state. Installing a project reads every
// preset file within fixed budgets; saving checks everything before it writes
// anything, publishes preset snapshots that are never overwritten and only then
// replaces the project file. One Session lives in the editor, on the GUI thread;
// the screens read and write its fields directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "character/equipment.hpp"
#include "project/project.hpp"
#include "project/result.hpp"

namespace vtr::session {

// ---- Limits -----------------------------------------------------------------

inline constexpr std::size_t kMaxEquipmentItems = 64;
// Preset files read on install, and preset bytes checked on save, per project.
inline constexpr std::uint64_t kPresetBudget = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxVteBytes = 32ull * 1024 * 1024;
// One legacy equipment file, read or written.
inline constexpr std::uint64_t kMaxLegacyBytes = 64 * 1024;

// ---- Navigation ---------------------------------------------------------------

// The screen the main window shows; `value` is the index(Sex) of BodyDetail's
// body and the item index of EquipmentConfig, 0 otherwise.
struct Screen {
    enum Kind : std::uint8_t { Start, ProjectHome, BodyDetail, EquipmentList, EquipmentConfig, Preview2d };
    Kind kind = Start;
    std::size_t value = 0;

    friend bool operator==(const Screen&, const Screen&) = default;
};

// The sex whose body a BodyDetail screen shows; male for every other screen.
inline Sex body_detail_sex(const Screen& screen) {
    return screen.kind == Screen::BodyDetail && screen.value == index(Sex::Female) ? Sex::Female : Sex::Male;
}

// The action that waits until the unsaved-changes window is answered.
enum class PendingAction : std::uint8_t {
    CloseWindow,  // close the window
    NewProject,   // open the new-project window
    OpenProject,  // open the native dialog that picks a project
};

// ---- Equipment ------------------------------------------------------------------

// One equipment definition. The kinds that occur:
//  - preset item: `preset` set, `source` and `error` none;
//  - legacy item: `name` and optional `model` from a legacy file, nothing else;
//  - failed item: `name` the file stem of `source`, `source` the stored path,
//    `error` why it failed, `model` and `preset` none.
struct EquipmentItem {
    std::string name;                  // the preset's name and set token once saved
    std::optional<std::string> model;  // legacy: the stored model path; preset: its first part's label
    std::optional<std::string> source; // failed item: the stored path, kept as it is on save
    std::optional<equipment::Preset> preset;
    std::optional<std::string> error;  // failed item: why its file did not load

    friend bool operator==(const EquipmentItem&, const EquipmentItem&) = default;
};

// The `model` of a preset item as the list shows it after reading: the label
// of the preset's first part, none when it has no parts.
std::optional<std::string> first_part_label(const equipment::Preset& preset);

// The legacy equipment file: a JSON object with exactly `name` and an optional
// `model` (string or null).
struct EquipmentFile {
    std::string name;
    std::optional<std::string> model;

    friend bool operator==(const EquipmentFile&, const EquipmentFile&) = default;
};

// Parses a legacy file; unknown and repeated keys and wrong types are refused
// with the JSON reader's text. The name rule is the caller's.
Result<EquipmentFile> parse_equipment_file(std::string_view text);

// The stored form: keys `name`, `model` (null when none), two-space
// indentation, no final line break.
std::string equipment_file_text(const EquipmentFile& file);

// Reads the stored preset entry `entry` of the project in `folder` into one
// item, charging the file's size to `budget_left` whenever the file was read
// (also when it then fails to decode). A `.vte` entry is read up to 32 MiB, any
// other as a legacy file up to 64 KiB, never beyond what the budget has left.
// Never fails: every problem makes a failed item.
EquipmentItem read_equipment_with_budget(const std::filesystem::path& folder, std::string_view entry,
                                         std::uint64_t& budget_left);

// ---- Files ------------------------------------------------------------------------

// The project folder joined with the normalised `relative` (not canonicalised;
// it need not exist), when `relative` passes portable_relative (its message
// otherwise) and the nearest existing path on the way, links resolved, lies in
// the canonical project folder ("het bestand ligt buiten de projectmap").
// "ongeldig projectpad" when nothing on the way exists; the OS text when a
// folder cannot be resolved.
Result<std::filesystem::path> checked_project_path(const std::filesystem::path& folder, std::string_view relative);

// The bytes of a regular file (links followed) of at most `max_bytes`: "kies een
// regulier bestand" for anything else (also a missing path or a FIFO, which is
// never waited on), "presetbestand overschrijdt het bestands-/projectbudget"
// when larger, the OS text when opening or reading fails. Reads at most
// `max_bytes` + 1 bytes.
Result<std::vector<std::uint8_t>> read_limited(const std::filesystem::path& path, std::uint64_t max_bytes);

// Copies the regular file `from` (links followed; a FIFO is refused, never
// waited on) into the new file `to`, which must not exist yet and is never
// replaced, and syncs it to disk. Returns the SHA-256 (64 lower-case hex
// characters) of the bytes copied. Faults: Metadata (`from` cannot be opened
// or queried), NotRegular (not a regular file, or more than `max_bytes`),
// Copy (creating, reading, writing or syncing failed; the partial `to` is
// removed again). `os_text` holds the system text where there is one.
struct CopyError {
    enum Fault : std::uint8_t { Metadata, NotRegular, Copy };
    Fault fault = Copy;
    std::string os_text;
};
Result<std::string, CopyError> copy_new_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                             std::uint64_t max_bytes);

// Brings one file into `target` (a project-relative folder such as
// "assets/body") of the project in `folder` and returns its project-relative
// path. A file already inside the project (links resolved) is not copied: its
// own path is returned. Otherwise it is copied to "<target>/<name>", or
// "<target>/<stem>-<k><.ext>" (k = 2, 3, ...) when that is taken; an existing
// file is never replaced. Fails with "kies een bestand" (not a regular file),
// "de bestandsnaam is niet bruikbaar" (name not UTF-8, empty or holding "/",
// "\" or NUL), portable_relative's or checked_project_path's message, or the
// system text of creating folders or copying.
Result<std::string> adopt_file(const std::filesystem::path& folder, const std::filesystem::path& file,
                               std::string_view target);

// ---- New projects -------------------------------------------------------------------

// One sample file the program carries: its path relative to a new project's
// folder and its bytes, which live as long as the program.
struct SampleFile {
    std::string_view path;
    std::span<const std::uint8_t> bytes;
};

// The default project's body files ("assets/body/..."), in the order they are
// written: both glTF bodies with buffers, textures and licence notes.
std::span<const SampleFile> default_body_samples();
// "presets/female-hair.vte": the female hair preset of the default project.
SampleFile hair_preset_sample();
// The seeded test project's files: two small GLB test bodies and their licence note.
std::span<const SampleFile> seeded_samples();

// The Io error of `path` (its display text) with `message`.
ProjectError io_at(const std::filesystem::path& path, std::string message);

// Creates the missing parent folders of `path` (mode 0777), then creates or
// truncates the file and writes all bytes. A FIFO at the path is refused, not
// waited on. Every failure is io_at(path, system text).
ProjectResult<void> write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Fits the framing's height and centre to every frame of the body's clips at
// `fps` frames per second, seen at `aspect` (target width / height), with a
// margin of 0.05: the fit a new project gives each sex (heights clamped to
// 100..10000 mm, centres to -10000..10000 mm). A body the fit cannot measure
// keeps the framing it has.
void fit_framing(const preview::PreviewCharacter& body, std::uint32_t fps, float aspect, CameraFraming& framing);

// Creates the default project in `folder` through create_project (its errors,
// among them an existing character.vtd): writes the sample bodies and the hair
// preset where no file of that name exists yet (existing files are kept as
// they are), sets both model paths, fits each sex's framing height and centre
// to its body's animations (margin 0.05; heights clamped to 100..10000 mm,
// centres to -10000..10000 mm; a body the fit cannot measure keeps the
// default framing), lists the hair preset and saves the project file. A
// sample path that checked_project_path refuses is an Invalid error with its
// message; folder, write and body-load failures are Io errors. A failure
// removes exactly the folders and files this call made.
ProjectResult<OpenedProject> create_default_project_named(const std::filesystem::path& folder,
                                                          std::string_view name);

// Creates the seeded test project in `folder`: the two GLB test bodies and
// their licence note (existing files kept), both model paths set, saved.
// Errors as create_default_project_named.
ProjectResult<OpenedProject> create_seeded_project_named(const std::filesystem::path& folder, std::string_view name);

// ---- Session ------------------------------------------------------------------------

// A default-constructed Session is the state at application start: no project,
// the start screen, and the invitation to load or create one.
struct Session {
    std::vector<EquipmentItem> equipment;        // in the order of the project's preset list
    std::vector<EquipmentItem> saved_equipment;  // `equipment` as last installed or saved
    std::string status = "Laad een project of maak een nieuwe projectmap.";  // Dutch; translated when shown
    bool status_ok = true;                       // green when true, red when false
    std::optional<OpenedProject> project;
    std::optional<ProjectFile> saved_project;    // the project file as last installed or saved
    Screen screen;
    std::optional<Sex> equipment_sex;
    std::optional<PendingAction> pending;

    // Reports success in the status line.
    void ok(std::string text);
    // Reports a failure in the status line.
    void fail(std::string text);

    // Takes over a project that open_project or create_project returned: reads
    // every preset entry within the project's budget (problems become failed
    // items), marks the state as saved and shows the project home.
    void install_loaded(OpenedProject opened);

    // The current project file and equipment become the saved copies; the
    // pending action is dropped.
    void note_saved();

    // True when the project file (every field; not its path or disk warnings)
    // or any equipment item (every field, presets in full) differs from the
    // saved copies.
    bool is_dirty() const;

    // Checks every item (names, budget, encodings) before writing anything,
    // then publishes preset snapshots "presets/<name>-<crc32 hex>-<length>.vte"
    // and legacy files "presets/<name>-<k>.json" (never replacing a file) and
    // finally replaces the project file through save_project. Every file is
    // written into the project folder held since opening, by its descriptor:
    // a folder gone, or another folder in its place, is refused first with
    // unsaved_in's Io error. Fails with ProjectError::Invalid holding one
    // message for a session problem (a system failure writing a preset file,
    // or a preset file or folder that lies outside the project, reads "{} is
    // niet geschreven; het projectbestand is niet opgeslagen: {}" with the
    // file; a failed item's file outside the project "preset '{}': {}" with
    // its entry), or the project's own error; the session is then unchanged,
    // although snapshots already published stay on disk. On success the
    // items' presets carry their item names and the state counts as saved.
    ProjectResult<void> save();

    // Appends an empty preset item named "nieuw" (else "nieuw-2", "nieuw-3",
    // ...), shows its configuration screen and returns its index.
    std::size_t add_equipment();

    // The name under which an imported preset named `wanted` joins the list:
    // `wanted` itself when free, else `wanted` cut to fit and "-2", "-3", ...
    // appended (never above 64 bytes). "ongeldige equipmentnaam" when `wanted`
    // breaks the name rule.
    Result<std::string> available_equipment_name(std::string_view wanted) const;

    // Whether `candidate` fits the project's preset budget when it is added
    // (no index; "maximaal 64 equipmentpresets per project" with 64 items
    // already) or replaces the preset of item `index`: "equipmentpresets samen
    // groter dan 64 MiB" when the encoded lengths exceed 64 MiB together, or
    // encoded_len's message.
    Status ensure_preset_budget(std::optional<std::size_t> index, const equipment::Preset& candidate) const;

    // Sets the open project's model path of `sex`; dropped without a project.
    void set_body_path(Sex sex, std::string path);

    // The new-project window's action: the folder new_project_dir gives for
    // `parent` and `name` becomes a default project named by the trimmed name,
    // installed with its hair preset. Fails with new_project_dir's message or
    // the creation error's text; the session is changed only on success.
    Status install_named_project(const std::filesystem::path& parent, std::string_view name);

    // Creates the seeded test project "Nieuw project" in `folder`, which names
    // no presets, and installs it. Fails with the creation error; the session
    // is changed only on success.
    ProjectResult<void> install_new_project(const std::filesystem::path& folder);
};

}  // namespace vtr::session
