// The checks an FBX file passes before the parser sees it: the sizes its
// arrays declare, the key splitting of its animation curves, its embedded
// content, the count of its materials, textures, videos and meshes and its
// object hierarchy, binary and ASCII files alike.
#include "character/fbx_adapter.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <zlib.h>

#include "character/fbx_adapter_internal.hpp"

namespace vtr::fbx {

namespace {

// ---- Bounding what the parser may do ---------------------------------------------
//
// Some damage in a small file makes assimp take all memory or crash: an
// array that declares a huge length (assimp allocates it before reading),
// animation keys far apart in value but close in time (assimp splits every
// step of 180 or more into steps below 180, and makes no progress at all when
// two keys share a time), and embedded images that are not base64. These are
// measured here before assimp sees the file; such a file is refused whole.

Unexpected<std::string> too_large() { return Err("FBX-bestand vraagt te veel geheugen"); }
Unexpected<std::string> damaged_content() { return Err("FBX-bestand heeft beschadigde ingebedde inhoud"); }
Unexpected<std::string> hierarchy_too_large() {
    return Err("FBX-hiërarchie is te diep, te groot of kringvormig");
}

// Levels of objects below the scene root, and paths from the root to objects.
constexpr std::uint64_t kMaxHierarchyDepth = 200;
constexpr std::uint64_t kMaxHierarchyPaths = 50'000;

// Keys assimp may insert into all animation curves together.
constexpr std::uint64_t kMaxInsertedKeys = 1'000'000;

// The key times and values of one animation curve.
struct CurveKeys {
    std::vector<std::int64_t> times;
    std::vector<float> values;
};

// Two's-complement arithmetic on key times, as assimp's own (wrapping)
// arithmetic gives it, without signed overflow here.
std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// Replays assimp's splitting of large steps between keys; false when it
// would stall or insert more keys than the budget allows.
bool curve_splits_fit(const CurveKeys& curve, std::uint64_t& inserted) {
    if (curve.times.size() != curve.values.size() || curve.times.size() < 2) return true;
    std::int64_t tp = curve.times[0];
    float vp = curve.values[0];
    for (std::size_t n = 1; n < curve.times.size(); ++n) {
        const std::int64_t tc = curve.times[n];
        const float vc = curve.values[n];
        while (std::abs(vc - vp) >= 180.0f) {
            const float span = static_cast<float>(wrapping_sub(tc, tp));
            const float step = std::floor(span / (vc - vp) * 179.0f);
            if (!(std::fabs(step) < 4.0e18f)) break;  // beyond any key time: assimp stops here
            const float vnew = vp + (vc - vp) * step / span;
            if (step == 0.0f && !(vnew != vp)) return false;  // no progress: assimp would never stop
            if (++inserted > kMaxInsertedKeys) return false;
            tp = wrapping_add(tp, static_cast<std::int64_t>(step));
            vp = vnew;
        }
        tp = tc;
        vp = vc;
    }
    return true;
}

// The arrays a file declares, added up by what they hold and checked against
// the budget that applies to each before the parser allocates any of them.
class ArrayBudget {
public:
    Status add(std::string_view name, std::uint64_t count, std::uint64_t element_bytes) {
        if (Status named = add_named(name, count); !named) return named;
        if (count > kMaxArrayValues) return too_large();
        bytes_ += count * element_bytes;
        if (bytes_ > kMaxArrayBytes) return too_large();
        return {};
    }

private:
    Status add_named(std::string_view name, std::uint64_t count) {
        if (name == "PolygonVertexIndex") return within(corners_ += count, kMaxCorners, "polygoonhoeken");
        if (name == "Vertices") return within(control_points_ += count / 3, kMaxControlPoints, "controlepunten");
        if (name == "Weights") return within(weights_ += count, kMaxSkinWeights, "skingewichten");
        if (name == "KeyTime") {
            if (Status one = within(count, kMaxCurveKeys, "keys in een animatiecurve"); !one) return one;
            return within(keys_ += count, kMaxFileKeys, "animatiekeys");
        }
        return {};
    }

    static Status within(std::uint64_t total, std::uint64_t limit, std::string_view what) {
        if (total > limit) return Err(fmt::format("FBX-bestand heeft meer dan {} {}", limit, what));
        return {};
    }

    std::uint64_t bytes_ = 0;
    std::uint64_t corners_ = 0;
    std::uint64_t control_points_ = 0;
    std::uint64_t weights_ = 0;
    std::uint64_t keys_ = 0;
};

// The objects of the kinds whose count the parser's time grows with faster
// than the count itself (its links between materials, textures and meshes),
// counted by name wherever they stand and checked after the whole file, so
// that a refusal names the count.
class ObjectCount {
public:
    void note(std::string_view name) {
        for (std::size_t k = 0; k < kKinds.size(); ++k)
            if (name == kKinds[k].name) ++counts_[k];
    }

    Status fits() const {
        for (std::size_t k = 0; k < kKinds.size(); ++k) {
            if (counts_[k] > kKinds[k].limit)
                return Err(fmt::format("FBX-bestand heeft {} {}; limiet is {}", counts_[k], kKinds[k].what, kKinds[k].limit));
        }
        return {};
    }

private:
    struct Kind {
        std::string_view name;  // the object's name in the file
        std::uint64_t limit;
        std::string_view what;  // as a refusal names them
    };
    static constexpr std::array<Kind, 4> kKinds = {{
        {"Geometry", kMaxMeshes, "meshes"},
        {"Material", kMaxMaterials, "materialen"},
        {"Texture", kMaxTextures, "textures"},
        {"Video", kMaxVideos, "video's"},
    }};
    std::array<std::uint64_t, kKinds.size()> counts_{};
};

// A parent–child connection between two objects of the file.
struct Connection {
    std::int64_t child = 0;
    std::int64_t parent = 0;
};

// assimp builds the node tree by recursion, once for every path from the
// scene root (object 0) to a node, with up to seventeen helper nodes per
// node: a deep chain overflows the stack, a cycle never ends and shared
// children multiply. The paths are counted here, deepest first.
Status hierarchy_fits(const std::vector<Connection>& connections) {
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> children;
    for (const Connection& c : connections) children[c.parent].push_back(c.child);
    // The objects below the root, with the number of links into each.
    std::unordered_map<std::int64_t, std::uint64_t> incoming;
    std::vector<std::int64_t> stack = {0};
    incoming[0] = 0;
    while (!stack.empty()) {
        const std::int64_t at = stack.back();
        stack.pop_back();
        const auto it = children.find(at);
        if (it == children.end()) continue;
        for (std::int64_t child : it->second) {
            if (incoming[child]++ == 0) stack.push_back(child);
        }
    }
    // Walk them parents first, carrying depth and path counts.
    struct Reach {
        std::uint64_t depth = 0;
        std::uint64_t paths = 0;
    };
    std::unordered_map<std::int64_t, Reach> reach;
    reach[0] = {0, 1};
    std::vector<std::int64_t> ready = {0};
    std::uint64_t total_paths = 0;
    std::size_t done = 0;
    while (!ready.empty()) {
        const std::int64_t at = ready.back();
        ready.pop_back();
        ++done;
        const Reach here = reach[at];
        total_paths += here.paths;
        if (here.depth > kMaxHierarchyDepth || total_paths > kMaxHierarchyPaths) return hierarchy_too_large();
        const auto it = children.find(at);
        if (it == children.end()) continue;
        for (std::int64_t child : it->second) {
            Reach& r = reach[child];
            r.depth = std::max(r.depth, here.depth + 1);
            r.paths = std::min(r.paths + here.paths, kMaxHierarchyPaths + 1);
            if (--incoming[child] == 0) ready.push_back(child);
        }
    }
    // An object never made ready lies on a cycle.
    if (done != incoming.size()) return hierarchy_too_large();
    return {};
}

std::uint64_t read_le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{bytes[at + i]} << (8 * i);
    return v;
}

// An array property of a binary record, decoded; none when it is not one of
// the expected type or does not decode.
template <class T>
std::optional<std::vector<T>> binary_array(std::span<const std::uint8_t> bytes, std::uint64_t at, std::uint64_t end) {
    if (at + 13 > end) return std::nullopt;
    const char type = static_cast<char>(bytes[at]);
    const std::uint64_t count = read_le(bytes, at + 1, 4);
    const std::uint64_t encoding = read_le(bytes, at + 5, 4);
    const std::uint64_t stored = read_le(bytes, at + 9, 4);
    const std::size_t width = type == 'f' || type == 'i' ? 4 : type == 'd' || type == 'l' ? 8 : 0;
    if (width == 0 || at + 13 + stored > end) return std::nullopt;
    std::vector<std::uint8_t> raw(count * width);
    if (encoding == 0) {
        if (stored != raw.size()) return std::nullopt;
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at + 13), raw.size(), raw.begin());
    } else {
        uLongf size = static_cast<uLongf>(raw.size());
        if (uncompress(raw.data(), &size, bytes.data() + at + 13, static_cast<uLong>(stored)) != Z_OK ||
            size != raw.size()) {
            return std::nullopt;
        }
    }
    std::vector<T> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t v = read_le(raw, i * width, width);
        if (type == 'f') out[i] = static_cast<T>(std::bit_cast<float>(static_cast<std::uint32_t>(v)));
        else if (type == 'd') out[i] = static_cast<T>(std::bit_cast<double>(v));
        else if (type == 'i') out[i] = static_cast<T>(static_cast<std::int32_t>(v));
        else out[i] = static_cast<T>(static_cast<std::int64_t>(v));
    }
    return out;
}

// Walks the records of a binary FBX file: adds up the sizes its arrays
// declare and replays the key splitting of every animation curve. The walk
// stops quietly where the structure breaks; the parser reports that itself.
Status binary_fits(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kHeader = 27;
    if (bytes.size() < kHeader) return {};
    const std::size_t word = read_le(bytes, 23, 4) >= 7500 ? 8 : 4;
    ArrayBudget budget;
    ObjectCount objects;
    std::uint64_t inserted = 0;
    std::vector<Connection> connections;
    struct Range {
        std::uint64_t pos, end;
        bool in_curve;  // the records of an AnimationCurve
    };
    std::vector<Range> ranges = {{kHeader, bytes.size(), false}};
    while (!ranges.empty()) {
        Range range = ranges.back();
        ranges.pop_back();
        CurveKeys curve;
        while (range.pos + 3 * word + 1 <= range.end) {
            const std::uint64_t pos = range.pos;
            const std::uint64_t record_end = read_le(bytes, pos, word);
            const std::uint64_t property_bytes = read_le(bytes, pos + 2 * word, word);
            const std::uint64_t name_length = bytes[pos + 3 * word];
            if (record_end == 0) break;  // the null record closing a list
            const std::uint64_t properties = pos + 3 * word + 1 + name_length;
            if (record_end <= pos || record_end > range.end || properties > record_end ||
                property_bytes > record_end - properties) {
                break;
            }
            const std::string_view name(reinterpret_cast<const char*>(bytes.data() + pos + 3 * word + 1), name_length);
            const std::uint64_t properties_end = properties + property_bytes;
            objects.note(name);
            if (name == "C" && properties + 5 <= properties_end && bytes[properties] == 'S') {
                // A connection: its kind ("OO" links two objects), child and parent.
                const std::uint64_t kind_length = read_le(bytes, properties + 1, 4);
                const std::uint64_t ids = properties + 5 + kind_length;
                if (kind_length == 2 && ids + 18 <= properties_end && bytes[properties + 5] == 'O' &&
                    bytes[properties + 6] == 'O' && bytes[ids] == 'L' && bytes[ids + 9] == 'L') {
                    connections.push_back({static_cast<std::int64_t>(read_le(bytes, ids + 1, 8)),
                                           static_cast<std::int64_t>(read_le(bytes, ids + 10, 8))});
                }
            }
            for (std::uint64_t at = properties; at < properties_end;) {
                const char type = static_cast<char>(bytes[at]);
                std::uint64_t element = 0;
                switch (type) {
                    case 'Y': at += 3; continue;
                    case 'C': at += 2; continue;
                    case 'I': case 'F': at += 5; continue;
                    case 'D': case 'L': at += 9; continue;
                    case 'S': case 'R':
                        if (at + 5 > properties_end) break;
                        at += 5 + read_le(bytes, at + 1, 4);
                        continue;
                    case 'b': element = 1; break;
                    case 'i': case 'f': element = 4; break;
                    case 'l': case 'd': element = 8; break;
                    default: at = properties_end; continue;
                }
                if (element == 0 || at + 13 > properties_end) break;
                if (Status fits = budget.add(name, read_le(bytes, at + 1, 4), element); !fits) return fits;
                if (range.in_curve && name == "KeyTime") {
                    curve.times = binary_array<std::int64_t>(bytes, at, properties_end).value_or(std::vector<std::int64_t>{});
                } else if (range.in_curve && name == "KeyValueFloat") {
                    curve.values = binary_array<float>(bytes, at, properties_end).value_or(std::vector<float>{});
                }
                at += 13 + read_le(bytes, at + 9, 4);
            }
            if (properties_end < record_end) ranges.push_back({properties_end, record_end, name == "AnimationCurve"});
            range.pos = record_end;
        }
        if (range.in_curve && !curve_splits_fit(curve, inserted)) return too_large();
    }
    if (Status fits = objects.fits(); !fits) return fits;
    return hierarchy_fits(connections);
}

bool key_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '|'; }

// The key an ASCII array's "*N" belongs to ("Vertices: *9 {"); empty when
// the asterisk follows no key.
std::string_view ascii_array_key(std::string_view text, std::size_t star) {
    std::size_t k = star;
    while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t')) --k;
    if (k == 0 || text[k - 1] != ':') return {};
    --k;
    while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t')) --k;
    const std::size_t end = k;
    while (k > 0 && key_char(text[k - 1])) --k;
    return text.substr(k, end - k);
}

// Calls `key` with every key of an ASCII file as the parser's tokenizer
// finds it: a word outside quoted strings and comments, followed by a colon
// (spaces may stand before it). A string runs to the next quote, across
// lines; a comment from a semicolon to whatever the tokenizer takes for the
// end of a line (a form feed and a NUL byte among them).
template <class OnKey>
void for_each_ascii_key(std::string_view text, OnKey&& key) {
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t close = text.find('"', i + 1);
            i = close == std::string_view::npos ? text.size() : close + 1;
        } else if (c == ';') {
            const std::size_t end = text.find_first_of(std::string_view("\r\n\f\0", 4), i + 1);
            i = end == std::string_view::npos ? text.size() : end + 1;
        } else if (key_char(c)) {
            std::size_t end = i;
            while (end < text.size() && key_char(text[end])) ++end;
            std::size_t k = end;
            while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
            if (k < text.size() && text[k] == ':') key(text.substr(i, end - i));
            i = end;
        } else {
            ++i;
        }
    }
}

// One string of embedded content that assimp decodes exactly: whole groups
// of four base64 characters, "=" only as the last one or two. Anything else
// makes assimp 5.2 write past its buffer or free it twice.
bool whole_base64(std::string_view data) {
    if (data.empty() || data.size() % 4 != 0) return false;
    std::size_t padding = 0;
    while (padding < 2 && data[data.size() - 1 - padding] == '=') ++padding;
    for (std::size_t i = 0; i < data.size() - padding; ++i) {
        const char c = data[i];
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                              c == '/';
        if (!alphabet) return false;
    }
    return true;
}

// The same for an ASCII file: every array's declared length ("*N") within
// the budgets and the file's size, embedded content that decodes whole, and
// the keys of every AnimationCurve block replayed.
Status ascii_fits(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    ArrayBudget budget;
    for (std::size_t i = text.find('*'); i != std::string_view::npos; i = text.find('*', i + 1)) {
        std::uint64_t n = 0;
        std::size_t k = i + 1;
        for (; k < text.size() && text[k] >= '0' && text[k] <= '9' && n <= text.size(); ++k) n = n * 10 + (text[k] - '0');
        if (k == i + 1) continue;
        if (n > text.size()) return too_large();
        if (Status fits = budget.add(ascii_array_key(text, i), n, 8); !fits) return fits;
    }
    // The numbers after "a:" up to the closing brace of the element `key`
    // within [from, to).
    auto numbers = [&](std::string_view key, std::size_t from, std::size_t to) {
        std::vector<double> out;
        const std::size_t at = text.substr(0, to).find(key, from);
        if (at == std::string_view::npos) return out;
        const std::size_t open = text.find('{', at);
        const std::size_t close = open == std::string_view::npos ? open : text.find('}', open);
        if (close == std::string_view::npos || close > to) return out;
        std::size_t p = text.find("a:", open);
        if (p == std::string_view::npos || p > close) return out;
        for (p += 2; p < close;) {
            const std::string token(text.substr(p, std::min(close, text.find(',', p)) - p));
            char* parsed = nullptr;
            const double v = std::strtod(token.c_str(), &parsed);
            if (parsed != token.c_str()) out.push_back(v);
            const std::size_t comma = text.find(',', p);
            if (comma == std::string_view::npos || comma > close) break;
            p = comma + 1;
        }
        return out;
    };
    // Embedded images are base64 text, one or more strings after the key
    // "Content" (spaces may stand before its colon).
    constexpr std::string_view kContent = "Content";
    for (std::size_t at = text.find(kContent); at != std::string_view::npos; at = text.find(kContent, at + 1)) {
        if (at > 0 && key_char(text[at - 1])) continue;
        std::size_t p = at + kContent.size();
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\r' || text[p] == '\n')) ++p;
        if (p >= text.size() || text[p] != ':') continue;
        ++p;
        for (;;) {
            while (p < text.size() && (text[p] == ',' || text[p] == ' ' || text[p] == '\t' || text[p] == '\r' ||
                                       text[p] == '\n')) {
                ++p;
            }
            if (p >= text.size() || text[p] == '}') break;
            if (text[p] != '"') {
                // Only the next element's key may follow the strings.
                std::size_t k = p;
                while (k < text.size() && key_char(text[k])) ++k;
                while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
                if (k == p || k >= text.size() || text[k] != ':') return damaged_content();
                break;
            }
            const std::size_t close = text.find('"', p + 1);
            if (close == std::string_view::npos) return damaged_content();
            if (!whole_base64(text.substr(p + 1, close - p - 1))) return damaged_content();
            p = close + 1;
        }
    }

    std::uint64_t inserted = 0;
    constexpr std::string_view kCurve = "AnimationCurve:";
    for (std::size_t at = text.find(kCurve); at != std::string_view::npos;) {
        const std::size_t next = text.find(kCurve, at + kCurve.size());
        const std::size_t to = next == std::string_view::npos ? text.size() : next;
        CurveKeys curve;
        for (double t : numbers("KeyTime:", at, to)) {
            curve.times.push_back(std::fabs(t) < 9.0e18 ? static_cast<std::int64_t>(t) : 0);
        }
        for (double v : numbers("KeyValueFloat:", at, to)) curve.values.push_back(static_cast<float>(v));
        if (!curve_splits_fit(curve, inserted)) return too_large();
        at = next;
    }

    // Connections: C: "OO",child,parent
    std::vector<Connection> connections;
    constexpr std::string_view kConnection = "C: \"OO\",";
    for (std::size_t at = text.find(kConnection); at != std::string_view::npos; at = text.find(kConnection, at + 1)) {
        const std::size_t end = std::min(text.size(), text.find('\n', at));
        const std::string line(text.substr(at + kConnection.size(), end - at - kConnection.size()));
        char* rest = nullptr;
        const long long child = std::strtoll(line.c_str(), &rest, 10);
        if (rest == line.c_str() || *rest != ',') continue;
        char* after = nullptr;
        const long long parent = std::strtoll(rest + 1, &after, 10);
        if (after == rest + 1) continue;
        connections.push_back({child, parent});
    }

    ObjectCount objects;
    for_each_ascii_key(text, [&](std::string_view key) { objects.note(key); });
    if (Status fits = objects.fits(); !fits) return fits;
    return hierarchy_fits(connections);
}

}  // namespace

Status detail::input_fits(std::span<const std::uint8_t> bytes) {
    constexpr std::string_view kBinaryMagic = "Kaydara FBX Binary";
    const bool binary = bytes.size() >= kBinaryMagic.size() &&
                        std::equal(kBinaryMagic.begin(), kBinaryMagic.end(), bytes.begin());
    return binary ? binary_fits(bytes) : ascii_fits(bytes);
}

}  // namespace vtr::fbx
