// The file association: turns a project argument into the path of a project
// file, and installs for the current user the desktop entry, the MIME type of
// project files and the icon, so that project files open with the program.
// Called by the command line (--install-desktop, a project path) and the
// recent list.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "project/result.hpp"

namespace vtr::file_assoc {

// The MIME package written to mime/packages/vantorell-project.xml (275 bytes).
extern const std::string_view kMimePackage;

// The project file an argument names, relative ones joined to `current_dir`
// and normalised lexically ("." dropped, ".." removes the component before,
// links not resolved); a folder stands for its character.vtd. The argument's
// bytes are kept as they are, so a folder whose name is not UTF-8 is found
// (and saved to) under its own name; messages show such a name with U+FFFD.
// Fails with "het projectpad is leeg of bevat een leeg teken" (empty, NUL),
// "open een .vtd-bestand of een projectmap met character.vtd" (not ending in
// exactly ".vtd") or "geen projectbestand op {path}" (no regular file there).
Result<std::filesystem::path> resolve_project_argument(const std::filesystem::path& current_dir,
                                                       const std::filesystem::path& argument);

// The nine lines of the desktop entry that starts `program` with a project
// file. The path is quoted and escaped so that a desktop's key-file reader and
// argument parser give it back unchanged. Fails with "het uitvoerbare pad moet
// UTF-8 zijn" or "kies een absoluut pad zonder stuurtekens" (relative, or a
// control character).
Result<std::string> linux_desktop_entry(const std::filesystem::path& program);

// Writes the desktop entry, the MIME package and the 128x128 icon below
// `data_dir` (applications/, mime/packages/, icons/hicolor/128x128/apps/),
// creating folders as needed and replacing earlier versions of these files.
// Stops at the first failure with its text; files written before it stay.
Status write_linux_integration(const std::filesystem::path& data_dir, const std::filesystem::path& program);

// Installs the integration into the user's data folder ($XDG_DATA_HOME when set
// and not empty, else $HOME/.local/share) and refreshes the MIME and desktop
// databases with update-mime-database and update-desktop-database, which
// inherit the standard streams and are waited for. Fails with "HOME of
// XDG_DATA_HOME ontbreekt", the text of write_linux_integration, "{program}:
// {error}" when a tool cannot start or "{program} is mislukt" when it fails;
// a failing first tool keeps the second from running.
Status install_linux_integration(const std::filesystem::path& program);

}  // namespace vtr::file_assoc
