// The project: camera framings, the project file `character.vtd` (record,
// reader, writer, shape check, the one rule for stored paths) and the project
// folder (create, open, save, confinement of every named file). The editing
// session and the editor call these on the GUI thread; nothing here keeps state.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "project/camera.hpp"
#include "project/files.hpp"
#include "project/json.hpp"
#include "project/result.hpp"
#include "project/sex.hpp"

namespace vtr {

// ---- Camera framing --------------------------------------------------------

// The camera framing of one sex, in whole millimetres.
struct CameraFraming {
    std::uint32_t height_milli = 2600;               // full height of the orthographic view
    std::int32_t center_y_milli = 1000;              // world height at the image centre
    std::optional<std::int32_t> pivot_y_milli;       // orbit pivot height; none until chosen
    std::optional<std::uint32_t> depth_range_milli;  // depth of the view volume; none means derived

    // Ranges: height 100..10000, |centre| and |pivot| <= 10000, depth range
    // 100..19000; any failure gives the one framing message.
    Status validate() const;

    friend bool operator==(const CameraFraming&, const CameraFraming&) = default;
};

inline constexpr const char* kFramingRangeMessage =
    "renderkader: hoogte 0.1–10 m, centrum/pivot -10–10 m, dieptebereik 0,1–19 m";

// Near and far planes in metres, (10 - a, 10 + a), a being the half depth.
std::pair<float, float> depth_range(const CameraFraming& f);

// The direct writer: keys in field order, pivot null when absent, depth range
// left out when absent.
json::Value camera_framing_to_record(const CameraFraming& f);
// The value writer: the same entries with keys in ascending byte order.
json::Value camera_framing_to_value(const CameraFraming& f);
// Reads a framing from an object or from an array of 2 to 4 values.
Result<CameraFraming> camera_framing_from_value(const json::Value& v,
                                               json::KeyOrder order = json::KeyOrder::Sorted);
// The object form read with each failure placed in the text: any key order,
// an unknown or repeated key refused, pivot and depth range absent or null for
// none. For readers that report line and column.
json::Checked read_camera_framing(const json::Value& v, CameraFraming& out);
// Reads the (male, female) pair: an array of exactly two framings.
Result<std::array<CameraFraming, 2>> camera_framing_pair_from_value(const json::Value& v);

// ---- Project file ----------------------------------------------------------

inline constexpr const char* kProjectFileName = "character.vtd";
inline constexpr std::uint32_t FORMAT_VERSION = 4;
inline constexpr std::size_t kMaxProjectFileBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxProjectNameBytes = 80;  // of the trimmed name, in UTF-8
inline constexpr std::size_t MAX_PROJECT_PRESETS = 64;
inline constexpr std::uint32_t MAX_DIMENSION = 4096;
inline constexpr std::uint32_t MAX_FPS = 240;
inline constexpr std::uint64_t MAX_ESTIMATE_BYTES = 2147483648ull;

struct RenderSettings {
    std::uint32_t target_width = 0;   // cell width in pixels
    std::uint32_t target_height = 0;  // cell height in pixels
    std::uint32_t fps = 0;            // frames per second at which clips are sampled
    std::array<CameraFraming, 2> framing{};  // by index(Sex)
    std::uint8_t depth_bits = 8;
    DepthEncoding depth_encoding = DepthEncoding::Gray;
    bool trim_body = true;
    bool trim_equipment = true;
    bool semi_transparency_body = false;

    friend bool operator==(const RenderSettings&, const RenderSettings&) = default;
};

struct ProjectFile {
    std::uint32_t format_version = FORMAT_VERSION;
    std::string id;
    std::string name;  // stored exactly as entered
    std::optional<std::string> male_model;
    std::optional<std::string> female_model;
    std::vector<std::string> equipment_presets;
    std::string output_directory;
    RenderSettings render;

    friend bool operator==(const ProjectFile&, const ProjectFile&) = default;
};

// The body model path of `sex`: male_model or female_model.
const std::optional<std::string>& body_model(const ProjectFile& project, Sex sex);
std::optional<std::string>& body_model(ProjectFile& project, Sex sex);

struct ProjectError {
    enum class Kind : std::uint8_t { Invalid, UnsupportedVersion, UnknownField, Parse, Io };
    Kind kind = Kind::Invalid;
    std::vector<std::string> messages;  // Invalid
    std::uint64_t found = 0;            // UnsupportedVersion
    std::uint32_t supported = FORMAT_VERSION;
    std::string detail;                 // UnknownField, Parse
    std::string path;                   // Io: display text of the path
    std::string message;                // Io

    static ProjectError invalid(std::vector<std::string> messages);
    static ProjectError parse(std::string detail);
    static ProjectError unknown_field(std::string detail);
    static ProjectError unsupported_version(std::uint64_t found);

    // The text the editor shows.
    std::string text() const;
};

// An Io error whose path is the display text of `path`.
ProjectError io_error(const std::filesystem::path& path, std::string message);

template <class T>
using ProjectResult = Result<T, ProjectError>;

// The file or folder a path leads to, links followed: its device and inode,
// the same whatever name or link reaches it.
using FileIdentity = files::Identity;

struct OpenedProject {
    std::filesystem::path path;  // the project file as opened or created
    ProjectFile project;
    std::vector<std::string> disk_issues;  // warnings found on disk when opened
    std::optional<FileIdentity> file;      // the file read, created or last saved; none when not known
    // The project folder, held open from opening or creating on (so no other
    // folder can take over its identity) and shared by every copy; none when
    // not known.
    std::shared_ptr<const files::UniqueFd> folder;
};

// Why the folder at an opened project's path could not be taken up again.
struct FolderError {
    enum class Fault : std::uint8_t {
        Unreachable,  // it cannot be opened (`os_text` says why)
        Replaced,     // another folder stands there: renamed into its place, or a link to another folder
    };
    Fault fault = Fault::Unreachable;
    std::string os_text;
};

// Opens the folder that holds the opened project's file now (links followed,
// so a project opened through a linked folder stays valid) and returns it
// when it is the folder held since opening, device and inode compared; a
// project without a held folder takes the folder found. Changes nothing.
Result<files::UniqueFd, FolderError> reopen_folder(const OpenedProject& opened);

// The Io error (path: the project folder) of a save that reopen_folder
// refused: "de projectmap is niet bereikbaar: {}. Er is niets opgeslagen" or
// "de projectmap is vervangen door een andere map sinds het project geopend
// is; er is niets opgeslagen".
ProjectError unsaved_in(const std::filesystem::path& folder, const FolderError& error);

// Reads the whole project file text (already UTF-8). Fails with Parse,
// UnsupportedVersion or UnknownField. Versions 1 to 4 read as version 4.
ProjectResult<ProjectFile> parse_manifest(std::string_view text);

// The written form: two-space pretty JSON in field order, ending in one line feed.
std::string manifest_text(const ProjectFile& project);

// Writes the project file, replacing the old one only when the new one is
// completely on disk (temporary "<name>.tmp", synced, renamed over). A
// leftover temporary name is removed without following a link. A path that is
// a symbolic link is written through: the file it leads to is replaced and the
// link stays. When `read_from` is given, a link is written through only when
// it leads to that file; a link to any other file is refused with "het
// projectbestand is nu een koppeling naar een ander bestand ({}); er is niets
// opgeslagen" (the file it leads to), while a plain file at the path is
// replaced whatever file it is. The replaced file keeps its permission bits;
// one that may not be written (no write bit, or not writable by this user) is
// refused, untouched, with "het projectbestand is alleen-lezen en is niet
// gewijzigd; maak het schrijfbaar om op te slaan", or, on a read-only file
// system, "het projectbestand staat op een alleen-lezen bestandssysteem en is
// niet gewijzigd; er is niets opgeslagen". A temporary that cannot be made or
// written fails with "het tijdelijke bestand kon niet worden gemaakt: {}. Er
// is niets opgeslagen" or "het tijdelijke bestand kon niet worden geschreven:
// {}. Er is niets opgeslagen" (its path). Returns the identity of the file
// written. Fails with Io; on failure the previous file is untouched and no
// temporary file remains.
ProjectResult<FileIdentity> write_manifest(const std::filesystem::path& path, const ProjectFile& project,
                                           const std::optional<FileIdentity>& read_from = std::nullopt);

// The same, inside the open folder `folder` that the caller checked holds
// `path`: the temporary is created, synced and renamed relative to that
// folder (or, for a link, to the folder of the file it leads to, where the
// name is checked to be that file), so a link swapped in on the path
// afterwards redirects nothing. `path` names the file in messages.
ProjectResult<FileIdentity> write_manifest(int folder, const std::filesystem::path& path, const ProjectFile& project,
                                           const std::optional<FileIdentity>& read_from = std::nullopt);

// Checks the record alone and reports every problem, one message per line of
// an Invalid error, in check order.
ProjectResult<void> validate_shape(const ProjectFile& project);

// The one rule for project-relative paths: trimmed, "/" separators, relative,
// no empty, "." or ".." segments, no NUL. Returns the normalised path or a message.
Result<std::string> portable_relative(std::string_view path);

// Appends at most one message about an optional model path.
void check_optional_path(std::string_view label, const std::optional<std::string>& path,
                         std::vector<std::string>& messages);

// ---- Project folder --------------------------------------------------------

// Creates the folder (may exist without a character.vtd), its subfolders and a
// default project file, which is written into the folder held in `folder`. The default project file, its name included, is
// checked before anything is made; a later failure removes exactly the
// folders and file this call made, so a retry finds the disk as it was.
ProjectResult<OpenedProject> create_project(const std::filesystem::path& folder, std::string_view name);

// The same, for a caller that goes on filling the project: everything made is
// noted in `made` and nothing is removed on failure; the caller hands `made`
// to files::take_back when its own creation fails.
ProjectResult<OpenedProject> create_project(const std::filesystem::path& folder, std::string_view name,
                                            files::Made& made);

// Opens any regular file with the extension "vtd" (at most 4 MiB), validates
// it and lists the warnings on disk. The path is kept exactly as passed; the
// file it led to when read is noted in `file`, and the folder it was read
// from (links followed) is held in `folder`.
ProjectResult<OpenedProject> open_project(const std::filesystem::path& path);

// Warnings about missing or escaping model and preset files and the output
// folder (missing, a file, or resolving outside the project). Never fails.
std::vector<std::string> disk_issues(const std::filesystem::path& folder, const ProjectFile& project);

// Validates, takes up the project folder again (reopen_folder; a folder gone
// or replaced is refused with unsaved_in before anything is written), refuses
// files outside the project or missing, prepares the output folder and writes
// the project file through write_manifest inside that folder, which refuses a
// link that leads elsewhere than `opened.file`. A preset entry named in
// `kept_missing` whose file does not exist is saved as it is, if it stays
// lexically inside. On success `opened.file` becomes the file written, so the
// next save may again write through a link to it.
ProjectResult<void> save_project(OpenedProject& opened, std::span<const std::string> kept_missing = {});

// save_project's steps after it took up the project folder: for a caller that
// validated the project and holds `held`, reopen_folder's descriptor of it,
// from writing files of its own there.
ProjectResult<void> save_project_in(OpenedProject& opened, files::UniqueFd held,
                                    std::span<const std::string> kept_missing = {});

// The folder for a new project typed by the user (parent joined with the
// trimmed name), or the message why not. Creates nothing.
Result<std::filesystem::path> new_project_dir(const std::filesystem::path& parent, std::string_view typed_name);

// Makes sure the output folder exists inside the project (may create it):
// resolved with its links, it must lie below the resolved project folder,
// checked before anything is created and again after ("de uitvoermap '{}'
// wijst buiten de projectmap", or "de uitvoermap moet een submap zijn, niet de
// projectmap zelf" for a link back to the project folder).
ProjectResult<void> prepare_output_dir(const std::filesystem::path& folder, std::string_view output_directory);

// The same for the project folder held open as `folder_fd` (the folder
// `folder` names): a missing output folder is made beneath that descriptor,
// never through a link that leads out. Returns the identity of the output
// folder.
ProjectResult<FileIdentity> prepare_output_dir(int folder_fd, const std::filesystem::path& folder,
                                               std::string_view output_directory);

// The relative path names an existing regular file that stays inside the
// project folder, lexically and after resolving links.
ProjectResult<void> require_file_inside(const std::filesystem::path& folder, std::string_view relative);

// The path's components begin with the folder's; links are not resolved.
Status ensure_lexically_inside(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace vtr
