#include "app/adopt.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/session.hpp"
#include "character/fbx_scene.hpp"
#include "character/preview.hpp"
#include "project/files.hpp"
#include "project/json.hpp"
#include "project/os_error.hpp"
#include "project/production.hpp"
#include "project/project.hpp"
#include "project/text.hpp"

namespace vtr::adopt {

namespace fs = std::filesystem;

namespace {

using References = std::set<std::string>;  // ordered by byte value

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string slashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool regular_file_at(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists_either_way(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || ::stat(path.c_str(), &st) == 0;
}

// A failure of the file system as adoption reports it: the path it acted
// on, then the system's text, so "Permission denied" says which file.
std::string failed_at(const fs::path& path, std::string_view os_text) {
    return fmt::format("{}: {}", files::display(path), os_text);
}

void remove_tree(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// The folder part of a reference ("" for a plain file name).
std::string_view folder_of(std::string_view reference) {
    const std::size_t slash = reference.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : reference.substr(0, slash);
}

// Lines split at "\n", a "\r" before it dropped, each trimmed.
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        visit(text::trim(line));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

// The texture maps one MTL file names, as references beside the model.
void add_mtl_textures(std::string_view mtl_text, std::string_view mtl_reference, References& out) {
    const std::string_view folder = folder_of(mtl_reference);
    for_each_line(mtl_text, [&](std::string_view line) {
        const std::string lower = ascii_lower(line.substr(0, 5));
        if (!lower.starts_with("map_") && !lower.starts_with("bump ") && !lower.starts_with("norm ")) return;
        const std::size_t last = line.find_last_of(" \t\v\f\r");
        const std::string word = slashes(std::string(last == std::string_view::npos ? line : line.substr(last + 1)));
        out.insert(folder.empty() ? word : fmt::format("{}/{}", folder, word));
    });
}

// The whole MTL file when it is a regular file within what is left of the
// budget all MTL files of a model share; nothing otherwise.
std::optional<std::vector<std::uint8_t>> read_mtl(const fs::path& path, std::uint64_t budget) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > budget)
        return std::nullopt;
    Result<std::vector<std::uint8_t>, files::SideError> bytes = files::read_regular_bytes(path, budget);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

Result<References> obj_references(const fs::path& model) {
    Result<std::vector<std::uint8_t>> bytes = read(model);
    if (!bytes) return bytes.failure();
    const std::string text = text::make_valid_utf8(as_text(*bytes));
    const fs::path folder = model.parent_path();
    References refs;
    // Each MTL file is read once, however often the model names it, and all
    // of them together within one file's limit.
    std::set<std::string> read_mtls;
    std::uint64_t budget = kMaxFileBytes;
    for_each_line(text, [&](std::string_view line) {
        if (!line.starts_with("mtllib ")) return;
        const std::string reference = slashes(std::string(text::trim(line.substr(7))));
        refs.insert(reference);
        // A reference that leads out of the model's folder or to anything but a
        // bounded regular file is never read: the reference check below refuses
        // it, or the copy reports it missing.
        if (!check_relative(reference) || !read_mtls.insert(reference).second) return;
        std::optional<std::vector<std::uint8_t>> mtl = read_mtl(folder / reference, budget);
        if (!mtl) return;
        budget -= mtl->size();
        // Valid text is scanned where it lies; only damaged text is copied to be mended.
        const std::string_view raw = as_text(*mtl);
        if (text::is_valid_utf8(raw)) add_mtl_textures(raw, reference, refs);
        else add_mtl_textures(text::make_valid_utf8(raw), reference, refs);
    });
    return refs;
}

std::string percent_decoded(std::string_view uri) {
    std::string out;
    for (std::size_t i = 0; i < uri.size(); ++i) {
        if (uri[i] == '%' && i + 2 < uri.size()) {
            const int hi = text::hex_digit(uri[i + 1]);
            const int lo = text::hex_digit(uri[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(uri[i]);
    }
    return out;
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

Result<References> gltf_references(const fs::path& model, bool binary) {
    Result<std::vector<std::uint8_t>> bytes = read(model);
    if (!bytes) return bytes.failure();

    std::string_view json_text = as_text(*bytes);
    if (binary) {
        const std::vector<std::uint8_t>& b = *bytes;
        if (b.size() <= 19 || std::memcmp(b.data(), "glTF", 4) != 0 || std::memcmp(b.data() + 16, "JSON", 4) != 0)
            return Err("geen geldige GLB");
        const std::uint64_t length = le32(b, 12);
        if (length + 20 > b.size()) return Err("GLB JSON-chunk afgekapt");
        json_text = json_text.substr(20, static_cast<std::size_t>(length));
    }
    // Only the companion lists are wanted: the body readers' bounded outline
    // keeps them and reads past the rest.
    Result<json::Value> doc = preview::gltf_outline(json_text, model);
    if (!doc) return Err(fmt::format("{}: {}", binary ? "GLB JSON" : "glTF JSON", doc.error()));

    References refs;
    for (const char* list : {"buffers", "images"}) {
        const json::Value* items = doc->is_object() ? doc->find(list) : nullptr;
        if (!items || !items->is_array()) continue;
        for (const json::Value& item : items->items) {
            const json::Value* uri = item.is_object() ? item.find("uri") : nullptr;
            if (!uri || !uri->is_string() || uri->string.starts_with("data:")) continue;
            refs.insert(slashes(text::make_valid_utf8(percent_decoded(uri->string))));
        }
    }
    return refs;
}

// The texture files the FBX body reader reads beside the model, as that
// reader finds them. A file it cannot parse names none: loading the adopted
// body reports its fault, as it does for any other fault of the file.
Result<References> fbx_references(const fs::path& model) {
    Result<std::vector<std::uint8_t>> bytes = read(model);
    if (!bytes) return bytes.failure();
    Result<std::vector<std::string>> textures = fbx_scene::texture_files(model, *bytes);
    if (!textures) return References{};
    return References(textures->begin(), textures->end());
}

// Creates the file, which must not exist, with the text, synced to disk.
Status write_new_file(const fs::path& path, std::string_view text) {
    files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.fd < 0) return Err(failed_at(path, last_os_error()));
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (Status written = production::write_all(fd.fd, bytes); !written) return Err(failed_at(path, written.error()));
    if (::fsync(fd.fd) != 0) return Err(failed_at(path, last_os_error()));
    return {};
}

Status sync_folder(const fs::path& folder) {
    files::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0 || ::fsync(dir.fd) != 0) return Err(failed_at(folder, last_os_error()));
    return {};
}

// Moves the staging folder to its final name, never replacing anything there.
Status rename_into_place(const fs::path& staging, const fs::path& final_folder) {
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, final_folder.c_str(), RENAME_NOREPLACE) != 0)
        return Err(failed_at(final_folder, last_os_error()));
    // The model is in place; a folder that cannot be synced does not undo that.
    (void)sync_folder(final_folder.parent_path());
    return {};
}

struct Copied {
    std::string path;    // relative to the model's folder
    std::string sha256;
};

// Copies every file into the staging folder; the first failure removes the
// staging folder again.
Result<std::vector<Copied>> copy_all(const fs::path& model_folder, const std::vector<std::string>& paths,
                                     const fs::path& staging) {
    std::vector<Copied> copied;
    const auto fail = [&](std::string message) {
        remove_tree(staging);
        return Err(std::move(message));
    };
    for (const std::string& path : paths) {
        const fs::path source = model_folder / path;
        const fs::path destination = staging / path;
        std::error_code ec;
        fs::create_directories(destination.parent_path(), ec);
        if (ec) return fail(failed_at(destination.parent_path(), os_error_text(ec.value())));
        Result<std::string, session::CopyError> sum = session::copy_new_file(source, destination, kMaxFileBytes);
        if (!sum) {
            const session::CopyError& error = sum.error();
            if (error.fault == session::CopyError::NotRegular)
                return fail(fmt::format("{}: geen gewoon bestand of te groot", text::excerpt_path(path)));
            return fail(fmt::format("{}: {}", text::excerpt_path(path), error.os_text));
        }
        copied.push_back({path, std::move(*sum)});
    }
    for (const Copied& file : copied)
        if (Status synced = sync_folder((staging / file.path).parent_path()); !synced) return fail(synced.error());
    return copied;
}

std::string provenance_text(const std::vector<Copied>& copied, std::string_view model_name, const fs::path& source) {
    json::Value files = json::Value::array();
    for (const Copied& file : copied) {
        json::Value record = json::Value::object();
        record.push("path", file.path);
        record.push("sha256", file.sha256);
        files.push_back(std::move(record));
    }
    json::Value doc = json::Value::object();
    doc.push("files", std::move(files));
    doc.push("format_version", 1);
    doc.push("model", std::string(model_name));
    doc.push("source", text::make_valid_utf8(source.string()));
    return json::to_pretty(doc);
}

}  // namespace

Status check_relative(std::string_view reference) {
    const auto refused = [&] {
        return Err(fmt::format("verwijzing '{}' ligt buiten de modelmap; kopieer de bestanden naast het model",
                               text::excerpt_path(reference)));
    };
    if (reference.empty() || reference.front() == '/' || reference.find(':') != std::string_view::npos)
        return refused();
    // Empty segments and "." after the first segment name nothing; they do not count.
    bool first = true;
    for (std::string_view rest = reference; !rest.empty();) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (segment == ".." || (first && segment == ".")) return refused();
        if (!segment.empty()) first = false;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return {};
}

Result<std::vector<std::uint8_t>> read(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Err(fmt::format("{}: {}", files::display(path), last_os_error()));
    if (!S_ISREG(st.st_mode)) return Err(fmt::format("{}: geen gewoon bestand of te groot", files::display(path)));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return Err("bestand te groot");
    // The opened descriptor is checked again: the name may have been swapped since.
    Result<std::vector<std::uint8_t>, files::SideError> bytes = files::read_regular_bytes(path, kMaxFileBytes);
    if (bytes) return std::move(*bytes);
    switch (bytes.error().fault) {
    case files::SideFault::NotRegular:
    case files::SideFault::Outside:
        return Err(fmt::format("{}: geen gewoon bestand of te groot", files::display(path)));
    case files::SideFault::TooLarge:
        return Err("bestand te groot");
    case files::SideFault::NotFound:
    case files::SideFault::ReadFailed:
        break;
    }
    return Err(failed_at(path, bytes.error().os_text));
}

Result<std::vector<std::string>> sidecars(const fs::path& model) {
    const std::string extension = model.extension().string();
    References refs;
    if (!extension.empty() && text::is_valid_utf8(extension)) {
        const std::string kind = ascii_lower(std::string_view(extension).substr(1));
        Result<References> found = References{};
        if (kind == "obj") found = obj_references(model);
        else if (kind == "gltf" || kind == "glb") found = gltf_references(model, kind == "glb");
        else if (kind == "fbx") found = fbx_references(model);
        if (!found) return found.failure();
        refs = std::move(*found);
    }
    for (const std::string& reference : refs)
        if (Status plain = check_relative(reference); !plain) return plain.failure();
    return std::vector<std::string>(refs.begin(), refs.end());
}

Result<std::string> adopt_model(const fs::path& project, const fs::path& picked, std::string_view target) {
    if (!regular_file_at(picked)) return Err("kies een bestand");
    const fs::path model_folder = picked.has_parent_path() ? picked.parent_path() : fs::path(".");

    // Every companion must lie beside the model before anything is copied.
    Result<std::vector<std::string>> references = sidecars(picked);
    if (!references) return references.failure();
    std::vector<std::string> missing;
    for (const std::string& reference : *references)
        if (!regular_file_at(model_folder / reference)) missing.push_back(reference);
    if (!missing.empty())
        return Err(fmt::format("bijbehorende bestanden ontbreken naast het model: {}", text::excerpt_list(missing)));

    // A model inside the project stays where it is.
    std::error_code ec_model, ec_project;
    const fs::path canonical_model = fs::canonical(picked, ec_model);
    const fs::path canonical_project = fs::canonical(project.empty() ? fs::path(".") : project, ec_project);
    if (!ec_model && !ec_project && files::is_below(canonical_project, canonical_model))
        return session::adopt_file(project, picked, target);

    // A folder of its own, named after the model, that nothing occupies yet.
    const std::string model_name = picked.filename().string();
    if (!text::is_valid_utf8(model_name)) return Err("de bestandsnaam is niet bruikbaar");
    std::string base = text::make_valid_utf8(picked.stem().string());
    if (base.empty()) base = "model";
    // Its staging folder must be free too: a folder of that name may be
    // another model's (hero.adopting.obj adopted earlier), and is never removed.
    const auto taken = [&](const std::string& name) {
        return exists_either_way(project / name) || exists_either_way(project / fmt::format("{}.adopting", name));
    };
    std::string candidate = fmt::format("{}/{}", target, base);
    for (std::uint64_t k = 2; taken(candidate); ++k) candidate = fmt::format("{}/{}-{}", target, base, k);
    if (Result<std::string> portable = portable_relative(candidate); !portable) return portable.failure();
    // A target folder that links out of the project would put the copy (and
    // the staging folder that is cleared before it) somewhere else.
    if (Result<fs::path> inside = session::checked_project_path(project, candidate); !inside) return inside.failure();

    // The files to copy: the model first, then the companions found above.
    std::vector<std::string> paths{model_name};
    paths.insert(paths.end(), references->begin(), references->end());

    // Built in a staging folder, so the final folder appears complete or not at all.
    const fs::path staging = project / fmt::format("{}.adopting", candidate);
    Result<std::vector<Copied>> copied = copy_all(model_folder, paths, staging);
    if (!copied) return copied.failure();

    std::error_code ec;
    fs::path source = fs::canonical(picked, ec);
    if (ec) source = picked;
    const std::string provenance = provenance_text(*copied, model_name, source);
    if (Status written = write_new_file(staging / (model_name + ".provenance.json"), provenance); !written)
        return written.failure();
    if (Status synced = sync_folder(staging); !synced) return synced.failure();

    if (Status moved = rename_into_place(staging, project / candidate); !moved) return moved.failure();
    return fmt::format("{}/{}", candidate, model_name);
}

}  // namespace vtr::adopt
