// Camera framings and the project file: record reading and writing, the shape
// check and the rule for stored paths.
#include "project/project.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "project/files.hpp"
#include "project/os_error.hpp"
#include "project/production.hpp"
#include "project/text.hpp"

namespace vtr {

// ---- Camera framing --------------------------------------------------------

namespace {

// The position in this table is the index handed to the switches in camera_framing_from_value and
// read_camera_framing. Moving or inserting an entry means changing both switches, whose default
// case takes the last field.
constexpr json::Field kFramingFields[] = {
    {"height_milli"},
    {"center_y_milli"},
    {"pivot_y_milli", json::Presence::Defaulted},
    {"depth_range_milli", json::Presence::Defaulted},
};
// The table and its record name travel together, so both framing readers accept the same set of
// keys.
constexpr json::RecordShape kFramingShape{"CameraFraming", kFramingFields};

// |v| without overflow: the most negative i32 is larger than any limit.
std::uint32_t abs_u32(std::int32_t v) {
    // Widening comes before the minus sign: -2147483648 has no positive i32 counterpart, but as
    // i64 it becomes 2147483648, which fits u32 and fails the limit of 10000 in validate().
    return v < 0 ? static_cast<std::uint32_t>(-(static_cast<std::int64_t>(v))) : static_cast<std::uint32_t>(v);
}

// Builds both written forms of a framing; the flag merely chooses set or push for storing each
// key, so a new field needs adding here once.
json::Value framing_value(const CameraFraming& f, bool sorted) {
    json::Value v = json::Value::object();
    const auto put = [&](const char* key, json::Value x) {
        if (sorted) v.set(key, std::move(x));
        else v.push(key, std::move(x));
    };
    put("height_milli", f.height_milli);
    put("center_y_milli", f.center_y_milli);
    // A missing pivot still writes its key, with an empty value, while a missing depth range
    // leaves its key out altogether. The reader takes both forms, since both fields are marked
    // Defaulted.
    put("pivot_y_milli", f.pivot_y_milli ? json::Value(*f.pivot_y_milli) : json::Value());
    if (f.depth_range_milli) put("depth_range_milli", *f.depth_range_milli);
    return v;
}

}  // namespace

// Stops at the first value out of range, and each failure gives the same message, so a framing
// with several bad values yields one error. The bounds themselves are allowed: a height of 100 or
// 10000 passes.
Status CameraFraming::validate() const {
    if (height_milli < 100 || height_milli > 10000) return Err(kFramingRangeMessage);
    if (abs_u32(center_y_milli) > 10000) return Err(kFramingRangeMessage);
    if (pivot_y_milli && abs_u32(*pivot_y_milli) > 10000) return Err(kFramingRangeMessage);
    if (depth_range_milli && (*depth_range_milli < 100 || *depth_range_milli > 19000))
        return Err(kFramingRangeMessage);
    return {};
}

// Returns a near and far distance lying symmetrically around 10. An explicit range is the full
// depth in thousandths, so 3000 gives a = 1.5 and the pair 8.5 and 11.5. Without one, the half
// depth follows from the height and the distance between center and pivot.
std::pair<float, float> depth_range(const CameraFraming& f) {
    float a;
    if (f.depth_range_milli) {
        a = static_cast<float>(*f.depth_range_milli) / 2000.0f;
    } else {
        // An absent pivot falls back to the center, which makes the offset 0. The subtraction runs
        // in 64 bits because the difference of two i32 values may not fit in 32.
        const std::int64_t pivot = f.pivot_y_milli.value_or(f.center_y_milli);
        const std::int64_t offset = static_cast<std::int64_t>(f.center_y_milli) - pivot;
        // Half the height plus the distance from center to pivot: height 2000, center 1200 and
        // pivot 900 give 1000 + 300 = 1300, so a = 1.3 and the range is 8.7 to 11.3. The halving
        // is integer division, so a height of 1001 counts as 500.
        const std::uint64_t s = f.height_milli / 2 + static_cast<std::uint64_t>(offset < 0 ? -offset : offset);
        a = static_cast<float>(s) / 1000.0f;
        // The floor applies to the derived depth alone: a height of 600 without offset gives 0.3
        // and is raised to 0.5, while an explicit range of 100 stays at 0.05.
        if (a < 0.5f) a = 0.5f;
    }
    return {10.0f - a, 10.0f + a};
}

json::Value camera_framing_to_record(const CameraFraming& f) { return framing_value(f, false); }
json::Value camera_framing_to_value(const CameraFraming& f) { return framing_value(f, true); }

// Clearing both optional fields first makes an absent key mean "no value", whatever a default
// CameraFraming holds. Ranges are not checked here; that is left to validate(), which
// validate_shape calls for each framing.
Result<CameraFraming> camera_framing_from_value(const json::Value& v, json::KeyOrder order) {
    CameraFraming f;
    f.pivot_y_milli.reset();
    f.depth_range_milli.reset();
    Status st = json::read_record(v, kFramingShape, order, [&](std::size_t i, const json::Value& x) -> Status {
        switch (i) {
        case 0: return json::read(x, f.height_milli);
        case 1: return json::read(x, f.center_y_milli);
        case 2: return json::read(x, f.pivot_y_milli);
        default: return json::read(x, f.depth_range_milli);
        }
    });
    if (!st) return st.failure();
    return f;
}

// The same reading as camera_framing_from_value, but with json::Checked as its error type. Reading
// goes into a local copy, so on failure the caller's framing keeps its old content.
json::Checked read_camera_framing(const json::Value& v, CameraFraming& out) {
    CameraFraming f;
    f.pivot_y_milli.reset();
    f.depth_range_milli.reset();
    json::Checked st = json::read_fields(v, kFramingShape, [&](std::size_t i, const json::Value& x) -> json::Checked {
        switch (i) {
        case 0: return json::read_at(x, f.height_milli);
        case 1: return json::read_at(x, f.center_y_milli);
        case 2: return json::read_at(x, f.pivot_y_milli);
        default: return json::read_at(x, f.depth_range_milli);
        }
    });
    if (!st) return st;
    out = f;
    return {};
}

// Too few and too many elements get different wording: one element reports that an array of length
// 2 was expected, three report that fewer were. The first element that fails to read ends the
// whole call, so no half-filled pair is returned.
Result<std::array<CameraFraming, 2>> camera_framing_pair_from_value(const json::Value& v) {
    if (!v.is_array()) return Err(json::invalid_type(v, "an array of length 2"));
    if (v.items.size() < 2) return Err(json::invalid_length(v.items.size(), "an array of length 2"));
    if (v.items.size() > 2) return Err(json::invalid_length(v.items.size(), "fewer elements in array"));
    std::array<CameraFraming, 2> pair;
    for (std::size_t i = 0; i < 2; ++i) {
        Result<CameraFraming> f = camera_framing_from_value(v.items[i]);
        if (!f) return f.failure();
        pair[i] = *f;
    }
    return pair;
}

// ---- Errors ----------------------------------------------------------------

const std::optional<std::string>& body_model(const ProjectFile& project, Sex sex) {
    // The result refers to the member inside the project, so it must not outlive that project.
    return sex == Sex::Female ? project.female_model : project.male_model;
}

// Writable counterpart of the const overload: assigning to or resetting the result changes the
// project itself.
std::optional<std::string>& body_model(ProjectFile& project, Sex sex) {
    return sex == Sex::Female ? project.female_model : project.male_model;
}

// Each of these factories sets the kind and the fields that go with it. text() picks fields by
// kind, so an error put together by hand must keep the two in step.
ProjectError ProjectError::invalid(std::vector<std::string> messages) {
    ProjectError e;
    e.kind = Kind::Invalid;
    e.messages = std::move(messages);
    return e;
}

ProjectError ProjectError::parse(std::string detail) {
    ProjectError e;
    e.kind = Kind::Parse;
    e.detail = std::move(detail);
    return e;
}

ProjectError ProjectError::unknown_field(std::string detail) {
    ProjectError e;
    e.kind = Kind::UnknownField;
    e.detail = std::move(detail);
    return e;
}

// Sets just the version that was found; the supported version that text() prints beside it keeps
// the value a new ProjectError starts with.
ProjectError ProjectError::unsupported_version(std::uint64_t found) {
    ProjectError e;
    e.kind = Kind::UnsupportedVersion;
    e.found = found;
    return e;
}

// Turns the error into the text for the user, using only the fields that belong to its kind.
// Invalid joins its messages with line breaks between them and none at the end; an empty list
// gives an empty text.
std::string ProjectError::text() const {
    switch (kind) {
    case Kind::Invalid: {
        std::string out;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            if (i) out.push_back('\n');
            out += messages[i];
        }
        return out;
    }
    case Kind::UnsupportedVersion:
        return fmt::format("dit project gebruikt format_version {}; deze build leest alleen versie {}", found,
                           supported);
    case Kind::UnknownField:
        return fmt::format(
            "het projectbestand heeft een veld dat versie {} niet kent ({}). Het bestand is niet herschreven.",
            FORMAT_VERSION, detail);
    case Kind::Parse:
        return fmt::format("het projectbestand is geen geldige versie {}: {}", FORMAT_VERSION, detail);
    case Kind::Io:
        return fmt::format("{} ({})", message, path);
    }
    // Reached when kind matches none of the cases above, so the function returns a string on every
    // path.
    return message;
}

// The path is stored in its display form, ready for text() to put in brackets after the message;
// it is not kept as a path to open again.
ProjectError io_error(const std::filesystem::path& path, std::string message) {
    ProjectError e;
    e.kind = ProjectError::Kind::Io;
    e.path = files::display(path);
    e.message = std::move(message);
    return e;
}

// ---- Reading ---------------------------------------------------------------

namespace {

// As with the framing table, the order here fixes the case numbers in parse_manifest. It is also
// the order in which manifest_text pushes the keys, so a new field has to be added in all three
// places.
constexpr json::Field kProjectFields[] = {
    {"format_version"},
    {"id"},
    {"name"},
    {"male_model", json::Presence::Optional},
    {"female_model", json::Presence::Optional},
    {"equipment_presets"},
    {"output_directory"},
    {"render"},
};
constexpr json::RecordShape kProjectShape{"ProjectFile", kProjectFields};

// Its order fixes the case numbers in read_render_settings. The first three keys carry no presence
// marker; the others are Defaulted and keep the value from RenderSettings{} when the file does not
// have them.
constexpr json::Field kRenderFields[] = {
    {"target_width"},
    {"target_height"},
    {"fps"},
    {"framing", json::Presence::Defaulted},
    {"depth_bits", json::Presence::Defaulted},
    {"depth_encoding", json::Presence::Defaulted},
    {"trim_body", json::Presence::Defaulted},
    {"trim_equipment", json::Presence::Defaulted},
    {"semi_transparency_body", json::Presence::Defaulted},
};
constexpr json::RecordShape kRenderShape{"RenderSettings", kRenderFields};

Status read_render_settings(const json::Value& v, RenderSettings& r) {
    // Starting from fresh defaults means a key missing from the file gets the default value, not
    // whatever the caller's object held before.
    r = RenderSettings{};
    return json::read_record(v, kRenderShape, json::KeyOrder::Sorted, [&](std::size_t i, const json::Value& x) -> Status {
        switch (i) {
        case 0: return json::read(x, r.target_width);
        case 1: return json::read(x, r.target_height);
        case 2: return json::read(x, r.fps);
        case 3: {
            // The pair is assigned after both framings have been read, so an error in the second
            // does not leave the first one changed.
            auto pair = camera_framing_pair_from_value(x);
            if (!pair) return pair.failure();
            r.framing = *pair;
            return {};
        }
        case 4: return json::read(x, r.depth_bits);
        case 5: {
            auto e = depth_encoding_from_value(x);
            if (!e) return e.failure();
            r.depth_encoding = *e;
            return {};
        }
        case 6: return json::read(x, r.trim_body);
        case 7: return json::read(x, r.trim_equipment);
        default: return json::read(x, r.semi_transparency_body);
        }
    });
}

}  // namespace

ProjectResult<ProjectFile> parse_manifest(std::string_view text) {
    // A project file holds about a hundred values (64 presets and the render
    // settings); the bound leaves room for a list of presets far beyond the
    // limit to still get its own message, while a 4 MiB list is refused
    // before it becomes a tree hundreds of times larger than its text.
    constexpr json::Bounds kBounds{4096, json::Type::Object};
    // The text arrives here from open_project with its size limited and its UTF-8 checked. What
    // follows goes from general to specific: syntax, root type, version, then fields. Value ranges
    // and stored paths are left to validate_shape.
    Result<json::Value> doc = json::parse(text, kBounds);
    if (!doc) return Err(ProjectError::parse(doc.error()));
    json::Value& root = *doc;
    if (!root.is_object()) return Err(ProjectError::parse("de wortel moet een object zijn"));

    // Versions 1 to 3 used the same keys; they are read as version 4.
    const json::Value* version = root.find("format_version");
    // The version is judged before the other keys are looked at, so a file from a newer format is
    // reported as an unsupported version and not as one with an unknown field.
    if (!version) return Err(ProjectError::parse("format_version ontbreekt"));
    if (version->type != json::Type::UInt)
        return Err(ProjectError::parse("format_version moet een geheel getal zijn"));
    // Zero and anything above FORMAT_VERSION are refused, and the number found goes into the error
    // for text() to show.
    if (version->uint < 1 || version->uint > FORMAT_VERSION)
        return Err(ProjectError::unsupported_version(version->uint));
    // The change is made in the tree, before the record is read, so p.format_version comes out as
    // FORMAT_VERSION. validate_shape demands exactly that value, and the next save writes it: an
    // older project is upgraded when saved, not when opened.
    for (json::Member& m : root.members)
        if (m.key == "format_version") m.value = json::Value(FORMAT_VERSION);

    ProjectFile p;
    Status st = json::read_record(root, kProjectShape, json::KeyOrder::Sorted,
                                  [&](std::size_t i, const json::Value& x) -> Status {
        switch (i) {
        case 0: return json::read(x, p.format_version);
        case 1: return json::read(x, p.id);
        case 2: return json::read(x, p.name);
        case 3: return json::read(x, p.male_model);
        case 4: return json::read(x, p.female_model);
        case 5: return json::read(x, p.equipment_presets);
        case 6: return json::read(x, p.output_directory);
        default: return read_render_settings(x, p.render);
        }
    });
    if (!st) {
        // The error kind is recognised by its wording. If the json layer phrases this message
        // differently, these failures turn into plain Parse errors and lose the notice that the
        // file was not rewritten.
        if (st.error().find("unknown field") != std::string::npos)
            return Err(ProjectError::unknown_field(std::move(st).error()));
        return Err(ProjectError::parse(std::move(st).error()));
    }
    return p;
}

// ---- Writing ---------------------------------------------------------------

std::string manifest_text(const ProjectFile& project) {
    // Keys are pushed in the order of kRenderFields and kProjectFields, so the same project gives
    // the same text each time. Nothing is validated here; callers run validate_shape first.
    const RenderSettings& r = project.render;
    json::Value render = json::Value::object();
    render.push("target_width", r.target_width);
    render.push("target_height", r.target_height);
    render.push("fps", r.fps);
    // The place in the array is the only thing that tells the two framings apart, so their order
    // must match the one camera_framing_pair_from_value fills in.
    json::Value framing = json::Value::array();
    for (const CameraFraming& f : r.framing) framing.push_back(camera_framing_to_record(f));
    render.push("framing", std::move(framing));
    render.push("depth_bits", static_cast<unsigned>(r.depth_bits));
    render.push("depth_encoding", depth_encoding_to_value(r.depth_encoding));
    render.push("trim_body", r.trim_body);
    render.push("trim_equipment", r.trim_equipment);
    render.push("semi_transparency_body", r.semi_transparency_body);

    json::Value doc = json::Value::object();
    doc.push("format_version", project.format_version);
    doc.push("id", project.id);
    doc.push("name", project.name);
    // A body without a model keeps its key with an empty value, so both model keys appear in each
    // written file.
    doc.push("male_model", project.male_model ? json::Value(*project.male_model) : json::Value());
    doc.push("female_model", project.female_model ? json::Value(*project.female_model) : json::Value());
    json::Value presets = json::Value::array();
    for (const std::string& p : project.equipment_presets) presets.push_back(p);
    doc.push("equipment_presets", std::move(presets));
    doc.push("output_directory", project.output_directory);
    doc.push("render", std::move(render));
    // writable_text counts on this final line break: it subtracts one byte for it when checking
    // the size.
    return json::to_pretty(doc) + "\n";
}

namespace {

namespace fs = std::filesystem;

using files::identity_of;

// The file a save replaces: a name in an open folder, and its path for messages.
struct SaveTarget {
    files::UniqueFd owned;  // the folder of the file a link leads to; empty for the project file's own folder
    // Borrowed, not owned: this is either the descriptor the caller passed in or owned.fd. The
    // caller must therefore keep its folder open for as long as this target is in use.
    int folder = -1;
    std::string name;
    // Used in messages only. Every system call works with folder and name, so this text may be out
    // of date without affecting what gets written.
    fs::path shown;
};

// The text of the link `name` in the open folder `folder`; errno on failure.
Result<std::string, int> link_text(int folder, const std::string& name) {
    // readlinkat cuts a long text off without an error and adds no terminator, so a completely
    // filled buffer may mean a truncated link. A text of 255 bytes is accepted at the first try;
    // one of 256 fills the buffer and is read again with 512.
    std::string text(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(folder, name.c_str(), text.data(), text.size());
        if (n < 0) return Err(errno);
        if (static_cast<std::size_t>(n) < text.size()) {
            text.resize(static_cast<std::size_t>(n));
            return text;
        }
        text.resize(text.size() * 2);
    }
}

// Where a save writes: the project file's name in its folder, or, when that
// name is a symbolic link, the name of the file the link leads to, so the
// link stays a link and the file it names gets the content (an editor that
// opened the file through the link saves where it read). The link is followed
// one step at a time, each step opened relative to the folder the link lies
// in, and the name reached is checked in the very folder that was opened, so
// a folder swapped for a link on the way after the check redirects nothing. A
// link that leads nowhere is refused, and so is one that leads elsewhere than
// the file the project was read from: whoever swapped it in would have the
// save replace a file the user never opened.
ProjectResult<SaveTarget> save_target(int folder, const fs::path& path, const std::optional<FileIdentity>& read_from) {
    SaveTarget target{{}, folder, path.filename().string(), path};
    struct stat st {};
    // The usual case ends here: a name that is not a link, or does not exist yet, is saved under
    // in the caller's own folder. The comparison with read_from below therefore concerns links
    // alone.
    if (::fstatat(folder, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return target;

    // Each failure along the chain is reported against the path the user opened, not against the
    // link in the middle where it happened.
    const auto nowhere = [&](int err) {
        return Err(io_error(path, fmt::format("de koppeling van het projectbestand wijst nergens heen ({}); er is "
                                              "niets opgeslagen",
                                              os_error_text(err))));
    };
    // As many links in a row as the system itself follows.
    constexpr int kMaxLinks = 40;
    // On each turn st describes the entry called target.name in target.folder. For a link a to b
    // to c, the first turn reads a and examines b, the second reads b and examines c, and the loop
    // ends because c is not a link.
    for (int links = 0; S_ISLNK(st.st_mode); ++links) {
        // A chain of 40 links is followed to its end and the 41st is refused, which also ends a
        // link that leads back to itself.
        if (links == kMaxLinks) return nowhere(ELOOP);
        Result<std::string, int> text = link_text(target.folder, target.name);
        if (!text) return nowhere(text.error());
        const fs::path link(*text);
        const std::string name = link.filename().string();
        // A link to a folder ("x/", "..") names no file to replace.
        if (name.empty() || name == "." || name == "..") return nowhere(EISDIR);
        // For "../shared/character.vtd" the folder part is "../shared". A bare name has an empty
        // folder part, which openat would reject, so "." stands in for it. For an absolute link
        // openat ignores the starting folder, as it should.
        const fs::path parent = link.parent_path();
        // Opened into a separate variable because target.folder may be the descriptor held in
        // target.owned, which must stay open until this call has used it.
        files::UniqueFd next(
            ::openat(target.folder, parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (next.fd < 0) return nowhere(errno);
        // Worked out purely as text: a link "../q/c.vtd" found at /p/character.vtd is shown as
        // /q/c.vtd. An absolute link replaces the shown path entirely.
        target.shown = (link.is_absolute() ? link : target.shown.parent_path() / link).lexically_normal();
        target.owned = std::move(next);
        // Must follow the move above, since the old number may refer to the folder that has just
        // been given up.
        target.folder = target.owned.fd;
        target.name = name;
        // Because the end of the chain has to exist, saving through a link replaces a file but
        // does not create a new one.
        if (::fstatat(target.folder, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return nowhere(errno);
    }
    // st now describes the file at the end of the chain. Without a read_from, as when a new
    // project is written for the first time, there is nothing to compare and the check is skipped.
    if (read_from && identity_of(st) != *read_from)
        return Err(io_error(path, fmt::format("het projectbestand is nu een koppeling naar een ander bestand ({}); er "
                                              "is niets opgeslagen",
                                              files::display(target.shown))));
    return target;
}

// The permission bits a save gives the file: those the file has (a save never
// widens or narrows who may read it), or none for a file still to be made.
// A file without write permission, or one this user may not write, is refused
// instead of replaced: whoever made it read-only meant to keep it as it is,
// and a rename in a writable folder would step over that. On a read-only file
// system the file's own bits are not the cause, so the advice differs.
ProjectResult<std::optional<mode_t>> kept_mode(const SaveTarget& target) {
    struct stat st {};
    // With no mode returned, write_text_in skips fchmod and the new file keeps the 0666 it was
    // created with, less the umask.
    if (::fstatat(target.folder, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return std::optional<mode_t>{};
    // The errno of this call decides between the two messages below, so no other call may come
    // between it and the EROFS test.
    const bool writable = ::faccessat(target.folder, target.name.c_str(), W_OK, 0) == 0;
    if (!writable && errno == EROFS)
        return Err(io_error(target.shown,
                            "het projectbestand staat op een alleen-lezen bestandssysteem en is niet "
                            "gewijzigd; er is niets opgeslagen"));
    // Both tests are needed. Root passes faccessat even on a file with mode 0444, which the bit
    // test catches; a file of another user with mode 0644 has a write bit but fails faccessat.
    if ((st.st_mode & 0222) == 0 || !writable)
        return Err(io_error(target.shown,
                            "het projectbestand is alleen-lezen en is niet gewijzigd; maak het "
                            "schrijfbaar om op te slaan"));
    // The mask removes the file type and keeps the permission and special bits: 0100640 becomes
    // 0640.
    return std::optional<mode_t>{st.st_mode & 07777};
}

// The text a save writes, or why the path or the project cannot be written.
ProjectResult<std::string> writable_text(const fs::path& path, const ProjectFile& project) {
    // Catches an empty path and a bare root such as "/", neither of which has a name below a
    // folder.
    if (path.empty() || path.relative_path().empty()) return Err(io_error(path, "het .vtd-bestand heeft geen map"));
    std::string text = manifest_text(project);
    // The subtraction leaves out the final line break, and that same line break keeps the text
    // from being empty. The largest JSON accepted is one byte under the limit, so with its line
    // break the file is exactly at the limit, which open_project still reads.
    if (text.size() - 1 >= kMaxProjectFileBytes) return Err(io_error(path, "projectmanifest groter dan 4 MiB"));
    if (!path.has_filename()) return Err(io_error(path, "het .vtd-bestand heeft geen naam"));
    return text;
}

// The temporary "<name>.tmp" is created, filled, synced and renamed over the
// target, every step relative to the target's folder.
ProjectResult<FileIdentity> write_text_in(int folder, const fs::path& path, const std::string& text,
                                          const std::optional<FileIdentity>& read_from) {
    // The target and its mode are settled before anything is created, so a refused save leaves no
    // temporary behind and an existing temporary untouched.
    ProjectResult<SaveTarget> target = save_target(folder, path, read_from);
    if (!target) return target.failure();
    ProjectResult<std::optional<mode_t>> mode = kept_mode(*target);
    if (!mode) return mode.failure();

    // Placing the temporary beside the target keeps both on one file system, which a rename
    // requires.
    const std::string tmp = target->name + ".tmp";
    fs::path tmp_shown = target->shown;
    tmp_shown += ".tmp";
    // A leftover temporary name is removed, never followed: a planted link
    // must not make a save write outside the project.
    ::unlinkat(target->folder, tmp.c_str(), 0);
    // O_EXCL makes this fail if the name has come back since the unlink, so what is written is a
    // file made by this very call. The umask reduces 0666 for a new project file; a replaced file
    // gets its old mode through fchmod below.
    const int fd = ::openat(target->folder, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return Err(io_error(tmp_shown, fmt::format("het tijdelijke bestand kon niet worden gemaakt: {}. Er is niets "
                                                   "opgeslagen",
                                                   last_os_error())));
    // Holds the first failure. Later steps are skipped once it is set, and the error text is taken
    // right after the failing call, before another one can change errno.
    Status written = {};
    // The rename keeps the inode, so the temporary's identity is the saved file's.
    struct stat st {};
    if (::fstat(fd, &st) != 0) written = Err(last_os_error());
    // The mode is set before any text goes in, so the contents of a 0600 project are not readable
    // by others for a moment through the temporary. Unlike the mode given to openat, fchmod is not
    // reduced by the umask.
    if (written && *mode && ::fchmod(fd, **mode) != 0) written = Err(last_os_error());
    if (written)
        written = production::write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // The data is forced to disk before the rename; otherwise a crash could leave the project's
    // name pointing at a file whose contents never arrived.
    if (written && ::fsync(fd) != 0) written = Err(last_os_error());
    // close stands first in the condition so that it runs after a failure too; its own error
    // counts only if nothing went wrong earlier.
    if (::close(fd) != 0 && written) written = Err(last_os_error());
    if (!written) {
        ::unlinkat(target->folder, tmp.c_str(), 0);
        return Err(io_error(tmp_shown, fmt::format("het tijdelijke bestand kon niet worden geschreven: {}. Er is "
                                                   "niets opgeslagen",
                                                   std::move(written).error())));
    }

    // The rename swaps the whole file in one step: a reader sees the old content or the new, and a
    // failure leaves the old file in place.
    if (::renameat(target->folder, tmp.c_str(), target->folder, target->name.c_str()) != 0) {
        // Taken before the cleanup, because unlinkat may overwrite errno.
        const std::string err = last_os_error();
        ::unlinkat(target->folder, tmp.c_str(), 0);
        return Err(
            io_error(target->shown, fmt::format("opslaan is mislukt: {}. Het vorige bestand is blijven staan", err)));
    }
    // save_project_in keeps this as the project's new identity. Each save brings in a new inode,
    // so without that update the next save through a link would be refused as leading to a
    // different file.
    return identity_of(st);
}

}  // namespace

// Opens the parent folder of the path itself, after the text has been built and checked. The
// overload below is for callers that already hold the folder.
ProjectResult<FileIdentity> write_manifest(const fs::path& path, const ProjectFile& project,
                                           const std::optional<FileIdentity>& read_from) {
    ProjectResult<std::string> text = writable_text(path, project);
    if (!text) return text.failure();
    Result<files::UniqueFd, int> folder = files::open_folder(path.parent_path());
    if (!folder) return Err(io_error(path, os_error_text(folder.error())));
    return write_text_in(folder->fd, path, *text, read_from);
}

// Writes into the folder behind the descriptor, whatever its name leads to by now; path supplies
// the file name and the text for messages. The caller keeps ownership of the descriptor.
ProjectResult<FileIdentity> write_manifest(int folder, const fs::path& path, const ProjectFile& project,
                                           const std::optional<FileIdentity>& read_from) {
    ProjectResult<std::string> text = writable_text(path, project);
    if (!text) return text.failure();
    return write_text_in(folder, path, *text, read_from);
}

// ---- Shape check -----------------------------------------------------------

Result<std::string> portable_relative(std::string_view path) {
    // Trimming is the only change made to an accepted path; everything else is refused, not
    // repaired. Callers can therefore compare the result with the stored text: a difference means
    // surrounding whitespace.
    const std::string_view trimmed = text::trim(path);
    if (trimmed.empty()) return Err("het pad is leeg");
    if (trimmed.find('\\') != std::string_view::npos) return Err("gebruik '/' in projectpaden");
    // A letter and a colon are enough, so "C:models" is refused as well as "C:/models".
    const bool drive = trimmed.size() >= 2 && ((trimmed[0] >= 'A' && trimmed[0] <= 'Z') ||
                                                (trimmed[0] >= 'a' && trimmed[0] <= 'z')) && trimmed[1] == ':';
    if (trimmed.front() == '/' || drive)
        return Err("een absoluut pad hoort niet in het .vtd-bestand; kies een pad binnen de projectmap");
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = trimmed.find('/', start);
        // For "presets/a.json" the first turn takes "presets" and moves start to 8; the second
        // finds no slash and takes the rest. A double slash or a trailing one, as in "renders/",
        // produces an empty segment and is refused.
        const std::string_view segment = trimmed.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (segment.empty() || segment == "." || segment == "..")
            return Err("het pad mag niet buiten de projectmap wijzen en geen lege segmenten hebben");
        // System calls read a path up to its first zero byte, so the file opened would differ from
        // the path that was checked.
        if (segment.find('\0') != std::string_view::npos) return Err("het pad bevat een leeg teken");
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::string(trimmed);
}

void check_optional_path(std::string_view label, const std::optional<std::string>& path,
                         std::vector<std::string>& messages) {
    // Having no model is valid. A path that is present yields at most one message, since the later
    // tests make sense only when the earlier ones pass.
    if (!path) return;
    Result<std::string> normal = portable_relative(*path);
    if (!normal) {
        messages.push_back(fmt::format("{}: {}", label, normal.error()));
    } else if (*normal != *path) {
        messages.push_back(fmt::format("{} is niet genormaliseerd: '{}'", label, text::excerpt_path(*path)));
    } else if (*path == kProjectFileName) {
        messages.push_back(fmt::format("{} mag niet character.vtd zijn", label));
    }
}

namespace {

// Explicit ranges do not depend on the locale and give a plain no for the bytes of non-ASCII
// letters, which may be negative as char.
bool is_id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_preset_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

bool has_control(std::string_view s) {
    // next_scalar moves i forward itself, which is why the loop header has no increment.
    for (std::size_t i = 0; i < s.size();)
        if (text::is_control(text::next_scalar(s, i))) return true;
    return false;
}

void check_presets(const ProjectFile& p, std::vector<std::string>& out) {
    // Going over the limit adds one message and does not stop the checks on the individual
    // entries.
    if (p.equipment_presets.size() > MAX_PROJECT_PRESETS)
        out.push_back(fmt::format("maximaal {} equipmentpresets per project", MAX_PROJECT_PRESETS));
    std::vector<std::string> seen;
    for (const std::string& stored : p.equipment_presets) {
        Result<std::string> normal = portable_relative(stored);
        if (!normal) {
            out.push_back(fmt::format("preset '{}': {}", text::excerpt_path(stored), normal.error()));
            // Without an accepted form there is nothing to compare for duplicates and no name to
            // take from it.
            continue;
        }
        if (*normal != stored)
            out.push_back(fmt::format("de preset '{}' is niet genormaliseerd", text::excerpt_path(stored)));
        if (std::find(seen.begin(), seen.end(), *normal) != seen.end())
            out.push_back(fmt::format("de preset '{}' staat dubbel in het project", text::excerpt_path(*normal)));
        else
            seen.push_back(*normal);

        // The preset's name: the file name up to its first dot.
        std::string_view name = *normal;
        // The name is cut in two steps: "presets/helm.v2.json" becomes "helm.v2.json" and then
        // "helm". A file called ".json" leaves an empty name, which needs its own test below
        // because all_of is true for an empty range.
        if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
        name = name.substr(0, name.find('.'));
        if (name.empty() || !std::all_of(name.begin(), name.end(), is_preset_name_char))
            out.push_back(
                fmt::format("de presetnaam '{}' moet kleine letters, cijfers, '-' of '_' zijn, zonder spaties",
                            text::excerpt_line(name)));
        else if (name == "body")
            out.push_back("een equipment-preset mag niet 'body' heten; dat is gereserveerd voor het lichaam");

        if (*normal == kProjectFileName) out.push_back("character.vtd is het projectbestand, geen preset");
    }
}

void check_output_directory(const ProjectFile& p, std::vector<std::string>& out) {
    Result<std::string> normal = portable_relative(p.output_directory);
    if (!normal) {
        out.push_back(fmt::format("uitvoermap: {}", normal.error()));
        // The overlap test below needs an accepted output path, so it is skipped here.
        return;
    }
    if (*normal != p.output_directory) out.push_back("de uitvoermap is niet genormaliseerd");
    if (*normal == kProjectFileName) out.push_back("de uitvoermap mag niet het .vtd-bestand zijn");
    // The pointers refer to strings inside p, which stays unchanged during this call, so nothing
    // is copied.
    std::vector<const std::string*> sources;
    if (p.male_model) sources.push_back(&*p.male_model);
    if (p.female_model) sources.push_back(&*p.female_model);
    for (const std::string& s : p.equipment_presets) sources.push_back(&s);
    for (const std::string* source : sources) {
        // The character after the prefix must be a slash: with output folder "renders", the source
        // "renders/helm.json" is inside but "renders2/helm.json" is not. A source equal to the
        // output folder counts as inside too.
        const bool inside = *source == *normal ||
                            (source->size() > normal->size() && source->compare(0, normal->size(), *normal) == 0 &&
                             (*source)[normal->size()] == '/');
        if (inside)
            out.push_back(fmt::format("de uitvoermap '{}' mag de bron '{}' niet bevatten", text::excerpt_path(*normal),
                                      text::excerpt_path(*source)));
    }
}

void check_render_size(const RenderSettings& r, std::vector<std::string>& out) {
    // Estimated render buffer: 27,648 bytes per target pixel.
    std::uint64_t estimate = r.target_width;
    // Once a product overflows, the || skips the remaining multiplications. The flag is needed
    // because a wrapped estimate could come out small and pass the limit. For 92 by 128 the result
    // is 11776 × 27648 = 325582848 bytes.
    bool overflow = false;
    for (std::uint64_t factor : {std::uint64_t{r.target_height}, std::uint64_t{64}, std::uint64_t{36},
                                 std::uint64_t{3}, std::uint64_t{4}})
        overflow = overflow || __builtin_mul_overflow(estimate, factor, &estimate);
    if (overflow)
        out.push_back("breedte en hoogte lopen buiten de geheugenschatting van deze versie");
    else if (estimate > MAX_ESTIMATE_BYTES)
        out.push_back(fmt::format("de geschatte renderbuffer is {} bytes; het maximum in deze versie is {}", estimate,
                                  MAX_ESTIMATE_BYTES));

    // A zero size gives an estimate of 0 and passes the memory test above, so it needs its own
    // message.
    if (r.target_width == 0 || r.target_height == 0) out.push_back("breedte en hoogte moeten groter zijn dan 0");
    if (r.target_width > MAX_DIMENSION || r.target_height > MAX_DIMENSION)
        out.push_back(fmt::format("breedte en hoogte mogen hoogstens {} zijn", MAX_DIMENSION));
    if (r.fps == 0) out.push_back("fps moet groter zijn dan 0");
    else if (r.fps > MAX_FPS) out.push_back(fmt::format("fps mag hoogstens {} zijn", MAX_FPS));
}

}  // namespace

// Collects every problem instead of stopping at the first, so the user can mend them in one go. It
// looks at the values alone and not at the disk, which lets create_project call it before making
// any folder.
ProjectResult<void> validate_shape(const ProjectFile& p) {
    std::vector<std::string> out;
    const RenderSettings& r = p.render;

    // Render format and framings.
    if (r.depth_bits != 8 && r.depth_bits != 16) out.push_back("depth_bits moet 8 of 16 zijn");
    // The message does not say which framing failed, so two bad framings put the same line in the
    // list twice.
    for (const CameraFraming& f : r.framing)
        if (Status st = f.validate(); !st) out.push_back(st.error());
    // parse_manifest has already raised the version of a file it read; this test concerns projects
    // built or changed in memory.
    if (p.format_version != FORMAT_VERSION)
        out.push_back(fmt::format("dit project gebruikt format_version {}; deze build leest alleen versie {}",
                                  p.format_version, FORMAT_VERSION));

    // Identity.
    if (text::trim(p.id).empty() || p.id.size() > 64 || !std::all_of(p.id.begin(), p.id.end(), is_id_char))
        out.push_back("het project-id moet 1 tot 64 tekens zijn: letters, cijfers, '-' of '_'");
    // The limit counts bytes of UTF-8, so its message says bytes: a name of
    // 45 letters ß is too long although it has fewer than 80 characters.
    const std::string_view name = text::trim(p.name);
    // The checks use the trimmed name, but the stored one is left as it is: spaces around it
    // neither count towards the limit nor get removed.
    if (name.empty() || has_control(name))
        out.push_back("de projectnaam moet 1 tot 80 tekens zijn, zonder stuurtekens");
    else if (name.size() > kMaxProjectNameBytes)
        out.push_back(fmt::format("de projectnaam is te lang: {} bytes in UTF-8, hoogstens {} (letters als é en ß "
                                  "tellen voor 2 bytes)",
                                  name.size(), kMaxProjectNameBytes));

    // Stored paths.
    check_optional_path("het mannelijke model", p.male_model, out);
    check_optional_path("het vrouwelijke model", p.female_model, out);
    check_presets(p, out);
    check_output_directory(p, out);

    check_render_size(r, out);

    // The list keeps the order of the checks above, and ProjectError::text() later shows one
    // message per line.
    if (!out.empty()) return Err(ProjectError::invalid(std::move(out)));
    return {};
}

}  // namespace vtr
