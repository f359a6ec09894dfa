// What the glTF reader would build of a document, bounded before it parses.
// The library turns a few bytes of JSON into records of hundreds of bytes (an
// empty material costs it some 4 KB), keeps some members a second time as
// records of their own (a material's members, the values under "extras"),
// and our own readers copy a name once per node, per joint and per clip
// target; so one pass over the text, whatever its syntax, counts the values,
// the elements of every list the library makes records of and the names, and
// estimates the memory of the library's parse tree and records. Every cost
// below is an upper bound of what the library as built here was measured to
// take (the calibration test holds the estimate above the measured memory,
// shape by shape), its lists' growth included: a growing list can take three
// times its elements, as the blocks it outgrows stay with the allocator
// among what was allocated meanwhile.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "character/preview_gltf_internal.hpp"
#include "project/text.hpp"

namespace vtr::preview::detail {

namespace {

// The lists the library makes records of: the top-level lists, the
// primitives, channels, samplers and joints inside their elements, and the
// lights of the lights extension.
enum class List : std::uint8_t {
    Accessors,
    Animations,
    Buffers,
    BufferViews,
    Cameras,
    Images,
    Materials,
    Meshes,
    Nodes,
    Samplers,
    Scenes,
    Skins,
    Textures,
    Primitives,
    Channels,
    AnimationSamplers,
    Joints,
    Lights,
    None
};
constexpr std::size_t kLists = static_cast<std::size_t>(List::None);

struct ListBound {
    std::string_view name;  // as a refusal names it
    std::size_t limit;      // elements a body model may hold, far above any character's
    std::uint32_t bytes;    // what the library's record of one element costs, its list's growth included
};

// In List order. Animation data grows with a character's clips (about two
// accessors, views, channels and samplers per animated joint and property),
// so those lists get room for hundreds of clips.
constexpr std::array<ListBound, kLists> kBounds = {{
    {"accessors", 65'536, 1'280},
    {"animations", 4'096, 1'280},
    {"buffers", 4'096, 1'536},
    {"bufferViews", 65'536, 1'152},
    {"cameras", 4'096, 2'304},
    {"images", 4'096, 1'280},
    {"materials", 4'096, 6'144},
    {"meshes", 16'384, 1'024},
    {"nodes", 65'536, 1'536},
    {"samplers", 4'096, 768},
    {"scenes", 4'096, 768},
    {"skins", 4'096, 768},
    {"textures", 4'096, 768},
    {"meshes/primitives", 65'536, 1'152},
    {"animations/channels", 65'536, 768},
    {"animations/samplers", 65'536, 896},
    {"skins/joints", 16'384, 16},
    {"extensions/KHR_lights_punctual/lights", 4'096, 1'536},
}};

// What reading any document takes: the reader's own working memory.
constexpr std::uint64_t kDocumentBytes = std::uint64_t{4} << 20;
// The library's parse tree: every value (its slot in a growing list
// included), more for containers, members and text.
constexpr std::uint64_t kValueBytes = 32;
constexpr std::uint64_t kObjectBytes = 64;
constexpr std::uint64_t kArrayBytes = 32;
constexpr std::uint64_t kMemberBytes = 96;
constexpr std::uint64_t kStringBytes = 48;
// Copies of a text: a string is held by the tree, the library's record and
// our document, and a data URI's bytes decoded (through a working copy);
// the outline's tree holds one more of the strings of the lists it keeps. A
// key is held by the tree, and once more where a record keeps it.
constexpr std::uint64_t kTextCopies = 4;
constexpr std::uint64_t kKeyCopyBytes = 32;  // a kept key's own string, beside its text
// Members the library keeps a second time: values under "extras" and
// "extensions" become its own value type, each member an entry of a map;
// a material's members and those of its "pbrMetallicRoughness" become
// parameter records, whose objects keep their members as map entries and
// whose arrays their numbers; a primitive's attributes and morph targets
// are maps too. The lists the outline keeps are held in its tree as well.
constexpr std::uint64_t kExtraValueBytes = 192;
constexpr std::uint64_t kExtraMemberBytes = 96;
constexpr std::uint64_t kParameterBytes = 224;
constexpr std::uint64_t kMapEntryBytes = 96;
constexpr std::uint64_t kNumberBytes = 16;
// The outline keeps a value as a record of 136 bytes in a growing list.
constexpr std::uint64_t kKeptValueBytes = 3 * 136;
// The library copies every element of "extensionsUsed" and
// "extensionsRequired", of whatever type, into a list of strings of its own
// (32 bytes each): with that list's growth, and the parse tree's list of
// them growing alike beyond kValueBytes.
constexpr std::uint64_t kListedStringBytes = 3 * 32 + 32;
// A name is copied twice more (the body's node and the editor's label of
// it), and once per reference into the overview's joint records (the joint
// and its parent) and clip targets: each such copy is taken at the longest
// name's length.
constexpr std::uint64_t kNameCopies = 2;
constexpr std::uint64_t kNameBytes = 64;

// Keys that change what a value becomes.
enum class Key : std::uint8_t {
    Other,
    Name,
    Extras,
    Extensions,
    ExtensionsUsed,
    ExtensionsRequired,
    LightsPunctual,
    Lights,
    Primitives,
    Channels,
    Samplers,
    Joints,
    PbrMetallicRoughness,
    Attributes,
    Targets
};

// Where a container stands in the document: the root and its extensions, a
// list the library copies into strings, a list the library makes records of
// and one of its elements, a material's "pbrMetallicRoughness" (whose
// members become parameters), an object whose members the library keeps as
// map entries, a list of such objects.
enum class Place : std::uint8_t {
    Plain,
    Root,
    RootExtensions,
    StringList,
    LightsExtension,
    ListOf,
    ElementOf,
    Pbr,
    Mapped,
    ListOfMapped
};

struct Frame {
    bool object = false;
    bool expect_key = false;  // objects: the next string is a member's key
    Place place = Place::Plain;
    List list = List::None;      // ListOf and ElementOf: which list
    bool extra = false;          // inside "extras" or "extensions"
    bool kept = false;           // inside a list the outline keeps
    bool parameter = false;      // the value of a parameter: its members are map entries, its items numbers
    Key key = Key::Other;        // objects: the key of the member being read
    List key_list = List::None;  // objects: the top-level list that key names, if any
};

// Frames kept: deeper documents are refused for their depth before any tree
// is built, so past this only the depth is counted.
constexpr std::size_t kFrames = 160;

// A key as JSON text decodes it, for comparison with the keys above (all
// ASCII and short); a longer key, or one with a non-ASCII or broken escape,
// matches none.
std::string_view decoded_key(std::string_view raw, std::array<char, 32>& buffer) {
    if (raw.find('\\') == std::string_view::npos) return raw;
    std::size_t n = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (n == buffer.size()) return {};
        char c = raw[i];
        if (c == '\\' && i + 1 < raw.size()) {
            const char e = raw[++i];
            if (e == 'u') {
                if (i + 4 >= raw.size()) return {};
                int code = 0;
                for (std::size_t k = 1; k <= 4; ++k) {
                    const int digit = text::hex_digit(raw[i + k]);
                    if (digit < 0) return {};
                    code = code * 16 + digit;
                }
                i += 4;
                c = code < 0x80 ? static_cast<char>(code) : '\x80';
            } else {
                c = e;  // \" \\ \/ stand for themselves; the others are no letter of a key
            }
        }
        buffer[n++] = c;
    }
    return {buffer.data(), n};
}

struct KeyName {
    std::string_view text;
    Key key;
};
constexpr KeyName kKeys[] = {
    {"name", Key::Name},
    {"extras", Key::Extras},
    {"extensions", Key::Extensions},
    {"extensionsUsed", Key::ExtensionsUsed},
    {"extensionsRequired", Key::ExtensionsRequired},
    {"KHR_lights_punctual", Key::LightsPunctual},
    {"lights", Key::Lights},
    {"primitives", Key::Primitives},
    {"channels", Key::Channels},
    {"samplers", Key::Samplers},
    {"joints", Key::Joints},
    {"pbrMetallicRoughness", Key::PbrMetallicRoughness},
    {"attributes", Key::Attributes},
    {"targets", Key::Targets},
};

// Notes a member's key in its object: what the key is, and the top-level list
// it names (which only matters in the root).
void note_key(Frame& f, std::string_view key) {
    f.key = Key::Other;
    f.key_list = List::None;
    if (f.place == Place::Root) {
        for (std::size_t l = 0; l < static_cast<std::size_t>(List::Primitives); ++l)
            if (kBounds[l].name == key) f.key_list = static_cast<List>(l);
    }
    for (const KeyName& k : kKeys)
        if (k.text == key) f.key = k.key;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The quote that closes a string whose text starts at `from` (text.size()
// when none does): the next quote not escaped by an odd run of backslashes.
// Found with memchr, since names and data URIs may run for megabytes.
std::size_t closing_quote(std::string_view text, std::size_t from) {
    while (from < text.size()) {
        const void* hit = std::memchr(text.data() + from, '"', text.size() - from);
        if (hit == nullptr) return text.size();
        const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        std::size_t backslashes = 0;
        while (quote - backslashes > from && text[quote - backslashes - 1] == '\\') ++backslashes;
        if (backslashes % 2 == 0) return quote;
        from = quote + 1;
    }
    return text.size();
}

// The pass over the text.
class Scan {
public:
    GltfTextCheck result;
    std::uint64_t values = 0;
    std::array<std::size_t, kLists> elements{};
    std::size_t longest_name = 0;
    std::uint64_t names = 0;
    std::uint64_t name_bytes = 0;
    std::uint64_t bytes = kDocumentBytes;

    void run(std::string_view text) {
        for (std::size_t i = 0; i < text.size();) {
            const char c = text[i];
            if (is_space(c)) {
                ++i;
            } else if (c == '{' || c == '[') {
                open(c == '{');
                ++i;
            } else if (c == '}' || c == ']') {
                close();
                ++i;
            } else if (c == ',') {
                if (Frame* f = top(); f && f->object) f->expect_key = true;
                ++i;
            } else if (c == ':') {
                ++i;
            } else if (c == '"') {
                const std::size_t end = closing_quote(text, i + 1);
                string(text.substr(i + 1, end - i - 1));
                i = end + 1;
            } else {
                // A number or a literal: up to the next separator.
                while (i < text.size() && !is_space(text[i]) && text[i] != ',' && text[i] != ']' && text[i] != '}' &&
                       text[i] != ':' && text[i] != '"' && text[i] != '[' && text[i] != '{') {
                    ++i;
                }
                value();
            }
        }
    }

    // What the names cost beyond their text in the tree: their further
    // copies, and the copies per joint and clip target.
    void add_names() {
        const std::uint64_t references = elements[static_cast<std::size_t>(List::Channels)] +
                                         2 * elements[static_cast<std::size_t>(List::Joints)];
        bytes += kNameCopies * name_bytes + names * kNameBytes + references * (longest_name + kNameBytes);
    }

private:
    std::array<Frame, kFrames> frames_{};
    std::size_t depth_ = 0;

    Frame* top() { return depth_ == 0 || depth_ > kFrames ? nullptr : &frames_[depth_ - 1]; }

    static bool inside_extra(const Frame& parent) {
        return parent.extra || (parent.object && (parent.key == Key::Extras || parent.key == Key::Extensions));
    }
    // Whether the members of this object become parameter records.
    static bool parameter_members(const Frame& f) {
        return (f.place == Place::ElementOf && f.list == List::Materials) || f.place == Place::Pbr;
    }
    // Whether the members of this object are kept as entries of a map.
    static bool mapped_members(const Frame& f) { return f.place == Place::Mapped || (f.parameter && f.object); }

    // Counts one value of the member or item being read and returns the frame
    // of its container (null for the root and past the kept frames).
    Frame* value() {
        ++values;
        bytes += kValueBytes;
        Frame* parent = top();
        if (parent == nullptr) return nullptr;
        if (parent->place == Place::ListOf) {
            elements[static_cast<std::size_t>(parent->list)] += 1;
            bytes += kBounds[static_cast<std::size_t>(parent->list)].bytes;
        }
        if (parent->place == Place::StringList) bytes += kListedStringBytes;
        if (inside_extra(*parent)) bytes += kExtraValueBytes;
        if (parent->kept) bytes += kKeptValueBytes;
        if (parent->parameter && !parent->object) bytes += kNumberBytes;
        return parent;
    }

    void key(Frame& f, std::string_view raw) {
        std::array<char, 32> buffer;
        note_key(f, decoded_key(raw, buffer));
        f.expect_key = false;
        bytes += kMemberBytes + raw.size();
        const std::uint64_t kept_key = kKeyCopyBytes + raw.size();
        if (f.extra) bytes += kExtraMemberBytes + kept_key;
        if (parameter_members(f)) bytes += kParameterBytes + kept_key;
        if (mapped_members(f)) bytes += kMapEntryBytes + kept_key;
    }

    void string(std::string_view raw) {
        Frame* f = top();
        if (f != nullptr && f->object && f->expect_key) return key(*f, raw);
        Frame* parent = value();
        bytes += kStringBytes + kTextCopies * raw.size();
        if (parent != nullptr && parent->kept) bytes += raw.size();
        if (parent != nullptr && parent->object && parent->key == Key::Name) {
            longest_name = std::max(longest_name, raw.size());
            ++names;
            name_bytes += raw.size();
        }
    }

    void open(bool object) {
        Frame* parent = value();
        bytes += object ? kObjectBytes : kArrayBytes;
        ++depth_;
        result.depth = std::max(result.depth, depth_);
        if (depth_ > kFrames) return;
        Frame& f = frames_[depth_ - 1];
        f = Frame{};
        f.object = object;
        f.expect_key = object;
        if (parent == nullptr) {
            if (depth_ == 1 && object) f.place = Place::Root;
            return;
        }
        f.extra = inside_extra(*parent);
        f.kept = parent->kept;
        const Key key = parent->object ? parent->key : Key::Other;
        if (parameter_members(*parent)) {
            if (object && key == Key::PbrMetallicRoughness && parent->place == Place::ElementOf)
                f.place = Place::Pbr;
            else
                f.parameter = true;
        }
        const auto list_of = [&](List list) {
            f.place = Place::ListOf;
            f.list = list;
        };
        switch (parent->place) {
        case Place::Root:
            if (!object && parent->key_list != List::None)
                list_of(parent->key_list);
            else if (object && key == Key::Extensions)
                f.place = Place::RootExtensions;
            else if (!object && (key == Key::ExtensionsUsed || key == Key::ExtensionsRequired))
                f.place = Place::StringList;
            f.kept = f.list == List::Buffers || f.list == List::BufferViews || f.list == List::Images;
            break;
        case Place::RootExtensions:
            if (object && key == Key::LightsPunctual) f.place = Place::LightsExtension;
            break;
        case Place::LightsExtension:
            if (!object && key == Key::Lights) list_of(List::Lights);
            break;
        case Place::ListOf:
            if (object) {
                f.place = Place::ElementOf;
                f.list = parent->list;
            }
            break;
        case Place::ElementOf:
            if (parent->list == List::Primitives && object && key == Key::Attributes) {
                f.place = Place::Mapped;
            } else if (parent->list == List::Primitives && !object && key == Key::Targets) {
                f.place = Place::ListOfMapped;
            } else if (!object) {
                if (parent->list == List::Meshes && key == Key::Primitives)
                    list_of(List::Primitives);
                else if (parent->list == List::Animations && key == Key::Channels)
                    list_of(List::Channels);
                else if (parent->list == List::Animations && key == Key::Samplers)
                    list_of(List::AnimationSamplers);
                else if (parent->list == List::Skins && key == Key::Joints)
                    list_of(List::Joints);
            }
            break;
        case Place::ListOfMapped:
            if (object) f.place = Place::Mapped;
            break;
        case Place::Plain:
        case Place::StringList:
        case Place::Pbr:
        case Place::Mapped: break;
        }
    }

    void close() {
        if (depth_ > 0) --depth_;
    }
};

}  // namespace

GltfTextCheck check_gltf_text(std::string_view json, const std::filesystem::path& file) {
    Scan scan;
    scan.run(json);
    scan.add_names();
    GltfTextCheck out = scan.result;
    out.estimated_bytes = scan.bytes;
    const std::string name = text::make_valid_utf8(file.filename().native());
    const auto refuse = [&](std::string message) {
        out.refusal = std::move(message);
        return out;
    };

    // In the order of the reader's own bound, the lists, the names, then the estimate.
    if (scan.values > kGltfJsonValueLimit)
        return refuse(fmt::format("glTF-bestand '{}' heeft meer dan {} JSON-waarden", name, kGltfJsonValueLimit));
    for (std::size_t l = 0; l < kLists; ++l) {
        if (scan.elements[l] > kBounds[l].limit) {
            return refuse(fmt::format("glTF-bestand '{}' heeft meer dan {} elementen in '{}'", name, kBounds[l].limit,
                                      kBounds[l].name));
        }
    }
    if (scan.longest_name > kGltfNameBytesLimit)
        return refuse(fmt::format("glTF-bestand '{}' heeft een naam van meer dan {} bytes", name, kGltfNameBytesLimit));
    if (scan.bytes > kGltfReaderBytesLimit) {
        return refuse(fmt::format("glTF-bestand '{}' kost de glTF-lezer naar schatting meer dan {} MiB geheugen", name,
                                  kGltfReaderBytesLimit >> 20));
    }
    return out;
}

}  // namespace vtr::preview::detail
