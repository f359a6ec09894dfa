// The import overview's entry point, its error texts and the path checks and
// bounded reads that its three readers share.
#include "character/import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "project/files.hpp"
#include "project/os_error.hpp"
#include "project/project.hpp"
#include "project/text.hpp"

namespace vtr::model_import {

namespace fs = std::filesystem;

namespace {

std::string outside_text(std::string_view label) {
    return fmt::format("het pad '{}' wijst buiten de projectmap", text::excerpt_path(label));
}

std::string too_large_text(std::uint64_t limit) { return fmt::format("het bestand is groter dan {} bytes", limit); }

// The text after the last "." of the file name, ASCII letters lower-cased;
// empty when there is none (no ".", or only a leading one) or it is not UTF-8.
std::string lowered_extension(const fs::path& file) {
    const std::string name = file.filename().native();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string ext = name.substr(dot + 1);
    if (!text::is_valid_utf8(ext)) return {};
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

}  // namespace

// ---- ImportError ----------------------------------------------------------------

ImportError ImportError::missing(std::string path) { return {Kind::Missing, std::move(path), {}}; }
ImportError ImportError::unsupported(std::string message) { return {Kind::Unsupported, {}, std::move(message)}; }
ImportError ImportError::invalid(std::string message) { return {Kind::Invalid, {}, std::move(message)}; }
ImportError ImportError::failed(std::string path, std::string message) {
    return {Kind::Failed, std::move(path), std::move(message)};
}

std::string ImportError::text() const {
    switch (kind) {
        case Kind::Missing: return fmt::format("het modelbestand ontbreekt: {}", text::excerpt_path(path));
        case Kind::Unsupported:
        case Kind::Invalid: return message;
        case Kind::Failed: return fmt::format("importeren van {} is mislukt: {}", text::excerpt_path(path), message);
    }
    return message;
}

// ---- Path checks --------------------------------------------------------------

ImportResult<void> ensure_inside(const fs::path& root, const fs::path& path, std::string_view label) {
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return Err(ImportError::failed(std::string(label), os_error_text(ec.value())));
    const fs::path canonical_path = fs::canonical(path, ec);
    if (ec) return Err(ImportError::failed(std::string(label), os_error_text(ec.value())));
    if (canonical_path != canonical_root && !files::is_below(canonical_root, canonical_path)) {
        return Err(ImportError::invalid(outside_text(label)));
    }
    return {};
}

ImportResult<void> reject_relative_escape(std::string_view reference) {
    if (reference.empty()) return {};
    const auto refuse = [&] {
        return Err(ImportError::invalid(
            fmt::format("texturepad '{}' wijst buiten de projectmap", text::excerpt_path(reference))));
    };
    if (reference.front() == '/') return refuse();
    if (reference.find('\\') != std::string_view::npos) return refuse();
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = reference.find('/', start);
        if (reference.substr(start, slash == std::string_view::npos ? slash : slash - start) == "..") return refuse();
        if (slash == std::string_view::npos) return {};
        start = slash + 1;
    }
}

// ---- Bounded reads ------------------------------------------------------------

ImportResult<std::string> read_inside(const fs::path& project, const fs::path& path, std::string_view reference,
                                      std::uint64_t limit) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return Err(ImportError::failed(std::string(reference), os_error_text(ec.value())));
    Result<std::string, files::SideError> bytes = files::read_confined(project, absolute, limit);
    if (bytes) return std::move(*bytes);
    const files::SideError& e = bytes.error();
    switch (e.fault) {
        case files::SideFault::Outside: return Err(ImportError::invalid(outside_text(reference)));
        case files::SideFault::NotRegular: return Err(ImportError::failed(std::string(reference), "geen regulier bestand"));
        case files::SideFault::TooLarge: return Err(ImportError::failed(std::string(reference), too_large_text(limit)));
        case files::SideFault::NotFound:
        case files::SideFault::ReadFailed: break;
    }
    return Err(ImportError::failed(std::string(reference), e.os_text));
}

std::array<std::uint32_t, 2> probe_png_size(const fs::path& project, const fs::path& path) {
    constexpr std::array<std::uint32_t, 2> kUnknown = {0, 0};
    std::error_code ec;
    const fs::path root = fs::canonical(project, ec);
    if (ec) return kUnknown;
    const fs::path target = fs::canonical(path, ec);
    if (ec || !files::is_below(root, target)) return kUnknown;

    // Type from the opened descriptor: a FIFO put there meanwhile never blocks.
    files::UniqueFd file{::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return kUnknown;
    unsigned char header[24];
    std::size_t got = 0;
    while (got < sizeof header) {
        const ssize_t n = ::pread(file.fd, header + got, sizeof header - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return kUnknown;
        got += static_cast<std::size_t>(n);
    }
    static constexpr unsigned char kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (!std::equal(std::begin(kSignature), std::end(kSignature), header)) return kUnknown;
    auto be32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(header[at]) << 24 | static_cast<std::uint32_t>(header[at + 1]) << 16 |
               static_cast<std::uint32_t>(header[at + 2]) << 8 | static_cast<std::uint32_t>(header[at + 3]);
    };
    return {be32(16), be32(20)};
}

// ---- The entry point ------------------------------------------------------------

namespace {

// A model file that passed the checks before any reader opens it.
struct CheckedModel {
    std::string label;  // the normalised project-relative path
    fs::path file;      // the project folder joined with the label
    std::string ext;    // lower-cased
};

ImportResult<CheckedModel> check_model(const fs::path& project, std::string_view model) {
    // The one rule for stored paths gives the label.
    Result<std::string> normal = portable_relative(model);
    if (!normal) return Err(ImportError::invalid(std::move(normal).error()));
    const std::string& label = *normal;

    // An existing regular file, links followed.
    const fs::path file = project / label;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Err(ImportError::missing(label));

    // Inside the project once links are resolved.
    if (ImportResult<void> inside = ensure_inside(project, file, label); !inside) return inside.failure();

    // Bounded before any reader opens it; the readers hold to the same bound.
    if (::stat(file.c_str(), &st) != 0) return Err(ImportError::failed(label, last_os_error()));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxModelBytes) {
        return Err(ImportError::failed(label, too_large_text(kMaxModelBytes)));
    }

    return CheckedModel{label, file, lowered_extension(file)};
}

bool is_gltf(const CheckedModel& m) { return m.ext == "gltf" || m.ext == "glb"; }

// The reader by the lower-cased extension.
ImportResult<ImportedModel> read_model(const fs::path& project, const CheckedModel& m) {
    if (is_gltf(m)) return import_gltf(project, m.file, m.label);
    if (m.ext == "obj") return import_obj(project, m.file, m.label);
    if (m.ext == "fbx") return import_fbx(project, m.file, m.label);
    return Err(ImportError::unsupported(fmt::format(
        "bestandstype '{}' wordt niet gelezen. Gebruik .glb, .gltf, .fbx of .obj.", text::excerpt_line(m.ext))));
}

// Each note is one line of the overview, also where it quotes a name the
// model breaks over lines. The body may be viewed with any clip, but every
// render of it would be refused for a clip whose name is longer than an
// export set records: the user learns it here, before choosing to render.
void finish_notes(ImportedModel& model) {
    for (std::string& note : model.notes) {
        if (note.find_first_of("\r\n") != std::string::npos) note = text::one_line(note);
    }
    for (const ClipRecord& clip : model.clips) {
        if (clip.name.size() <= preview::kMaxClipNameBytes) continue;
        model.notes.push_back(
            fmt::format("Waarschuwing: clipnaam '{}' telt {} bytes; een render neemt clipnamen van hoogstens {} bytes",
                        text::excerpt_line(clip.name), clip.name.size(), preview::kMaxClipNameBytes));
    }
}

}  // namespace

ImportResult<ImportedModel> import_project_model(const fs::path& project, std::string_view model) {
    ImportResult<CheckedModel> checked = check_model(project, model);
    if (!checked) return checked.failure();
    ImportResult<ImportedModel> overview = read_model(project, *checked);
    if (overview) finish_notes(*overview);
    return overview;
}

ImportResult<ModelWithBody> import_project_body(const fs::path& project, std::string_view model) {
    ImportResult<CheckedModel> checked = check_model(project, model);
    if (!checked) return checked.failure();
    if (is_gltf(*checked)) {
        ImportResult<ModelWithBody> read = import_gltf_body(project, checked->file, checked->label);
        if (read) finish_notes(read->model);
        return read;
    }

    ImportResult<ImportedModel> overview = read_model(project, *checked);
    if (!overview) return overview.failure();
    finish_notes(*overview);
    ModelWithBody out{std::move(*overview), std::nullopt};
    if (preview::is_drawable_body(checked->file)) out.body = preview::load_body_file(checked->file);
    return out;
}

}  // namespace vtr::model_import
