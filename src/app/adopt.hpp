// Model adoption: a body model picked anywhere on disk is copied into the
// project together with every companion file it names (MTL files and texture
// maps of an OBJ; buffers and images of a glTF or GLB; the texture files an
// FBX body reads beside it), with a provenance file
// recording where it came from and the SHA-256 of every copy. The copy is
// built in a staging folder that one rename moves into place, so the project
// never holds a half-copied model. Called on the GUI thread by the frame loop
// (body model dialog) and the body import overview (missing companions).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "project/result.hpp"

namespace vtr::adopt {

// Every copied file, and a model read for its references, at most this many bytes.
inline constexpr std::uint64_t kMaxFileBytes = 512ull * 1024 * 1024;

// Brings the model at `picked` into `target` (project-relative, such as
// "assets/body") of the project in `project` and returns the model's
// project-relative path. A model already inside the project keeps its place
// (session::adopt_file); any other is copied with its companions into
// "<target>/<stem>" ("<target>/<stem>-<k>", k = 2, 3, ..., when that folder
// or its staging folder "<folder>.adopting" exists; nothing is ever removed
// to make room) next to
// "<model name>.provenance.json". Fails, leaving no final folder, with "kies
// een bestand", the messages of sidecars, "bijbehorende bestanden ontbreken
// naast het model: <missing, joined by ', '>", "de bestandsnaam is niet
// bruikbaar", portable_relative's or checked_project_path's message (a target
// folder that links out of the project), "<path>: geen gewoon bestand of te
// groot", or "<path>: <system text>" for any failure of the file system,
// naming the file or folder it acted on (a failed provenance write or final
// rename may leave a staging folder "<folder>.adopting"; later adoptions of
// that name take the next free folder).
Result<std::string> adopt_model(const std::filesystem::path& project, const std::filesystem::path& picked,
                                std::string_view target);

// The companion references of a model, relative to its folder with "/"
// separators, sorted by byte value without duplicates: for an OBJ its "mtllib"
// files and the texture maps they name (each MTL read once, all of them
// together at most kMaxFileBytes; one that cannot be read within that adds
// no textures); for a glTF or GLB the URIs of its buffers and images that are not
// "data:" URIs, percent-decoded; for an FBX the texture files the body loader
// reads beside it, found by that loader (fbx_scene::texture_files), none for
// embedded images and none for a file the loader cannot parse (loading the
// body reports that); nothing for other extensions.
// Fails with read's messages, "glTF JSON: <text>", "geen geldige GLB", "GLB
// JSON-chunk afgekapt", "GLB JSON: <text>", or check_relative's message for
// the first reference that is not a plain relative path.
Result<std::vector<std::string>> sidecars(const std::filesystem::path& model);

// The bytes of a regular file (links followed; a FIFO or device is refused,
// never waited on): "<path>: <system text>" when its metadata cannot be read
// or opening or reading it fails, "<path>: geen gewoon bestand of te groot"
// when it is not a regular file, "bestand te groot" above kMaxFileBytes.
// Reads at most kMaxFileBytes + 1 bytes.
Result<std::vector<std::uint8_t>> read(const std::filesystem::path& path);

// Success when `reference` is a plain relative path below the model's folder;
// otherwise "verwijzing '<reference>' ligt buiten de modelmap; kopieer de
// bestanden naast het model": empty, absolute, holding ":" anywhere, a
// leading "." component or any ".." component.
Status check_relative(std::string_view reference);

}  // namespace vtr::adopt
