// Large JSON texts for the hostile-reader tests and benchmarks: lists and
// objects built to sit at a reader's own size limits.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vtr::testing {

// "0,0,…,0" of `bytes` bytes, or one byte less when they do not come out even.
inline std::string zero_list(std::size_t bytes) {
    std::string out;
    out.reserve(bytes);
    while (out.size() + 2 < bytes) out += "0,";
    return out + "0";
}

enum class KeyOrder { Ascending, Descending };

// An object with `keys` members "k000000": 0 after the members `first`
// (JSON text without braces). Descending keys each sort before all earlier
// ones: the worst case for a reader that inserts members one at a time.
inline std::string many_keys(std::size_t keys, std::string_view first, KeyOrder order = KeyOrder::Ascending) {
    std::string out = "{" + std::string(first);
    for (std::size_t n = 0; n < keys; ++n) {
        const std::size_t i = order == KeyOrder::Ascending ? n : keys - 1 - n;
        out += fmt::format("{}\"k{:06}\":0", out.size() > 1 ? "," : "", i);
    }
    return out + "}";
}

// `count` times `element`, comma-separated (JSON text without brackets).
inline std::string repeated(std::size_t count, std::string_view element) {
    std::string out;
    out.reserve((element.size() + 1) * count);
    for (std::size_t n = 0; n < count; ++n) {
        if (n) out += ',';
        out += element;
    }
    return out;
}

// ---- glTF documents ------------------------------------------------------------

// A glTF text whose top-level list `list` holds `count` times `element`,
// after the root members `head` (JSON text, each followed by a comma).
inline std::string gltf_list(std::string_view list, std::size_t count, std::string_view element,
                             std::string_view head = "") {
    return fmt::format(R"({{"asset":{{"version":"2.0"}},{}"{}":[{}]}})", head, list, repeated(count, element));
}

// A glTF text whose top-level list `list` holds `count` empty objects: a file
// of a few bytes per element that the glTF library turns into a record of
// hundreds of bytes each.
inline std::string gltf_empty_list(std::string_view list, std::size_t count) { return gltf_list(list, count, "{}"); }

// A glTF text of `bytes` bytes (give or take one) whose root "extras" is a
// list of zeros; kZeroExtrasFrame bytes of it are not the list.
inline constexpr std::string_view kZeroExtrasHead =
    R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[]}],"extras":[)";
inline constexpr std::size_t kZeroExtrasFrame = kZeroExtrasHead.size() + 2;
inline std::string gltf_zero_extras(std::size_t bytes) {
    return std::string(kZeroExtrasHead) + zero_list(bytes - kZeroExtrasFrame) + "]}";
}

// A glTF text whose `nodes` nodes form one chain from the scene's root, each
// node the only child of the one before.
inline std::string gltf_node_chain(std::size_t nodes) {
    std::string out = R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[)";
    for (std::size_t n = 1; n < nodes; ++n) out += fmt::format(R"({{"children":[{}]}},)", n);
    return out + "{}]}";
}

// A glTF text of `nodes` nodes named with `name_bytes` bytes each, either one
// chain from the scene's root (each node the only child of the one before)
// or a fan (every node a child of the first), and a one-triangle mesh
// skinned to the last `joints` nodes: in a chain every joint's path runs
// through the whole chain of names.
inline std::string gltf_named_nodes(std::size_t nodes, std::size_t name_bytes, std::size_t joints, bool chain) {
    std::string out =
        fmt::format(R"({{"asset":{{"version":"2.0"}},"scene":0,"scenes":[{{"nodes":[0,{}]}}],"nodes":[)", nodes);
    out.reserve(out.size() + nodes * (name_bytes + 32) + joints * 8 + 512);
    for (std::size_t n = 0; n < nodes; ++n) {
        const std::string number = std::to_string(n);
        out += R"({"name":")" + number + std::string(name_bytes - std::min(name_bytes, number.size()), 'x') + '"';
        if (chain && n + 1 < nodes) {
            out += fmt::format(R"(,"children":[{}])", n + 1);
        } else if (!chain && n == 0 && nodes > 1) {
            out += R"(,"children":[)";
            for (std::size_t c = 1; c < nodes; ++c) out += fmt::format("{}{}", c > 1 ? "," : "", c);
            out += ']';
        }
        out += "},";
    }
    out += R"({"name":"mesh","mesh":0,"skin":0}],"skins":[{"joints":[)";
    for (std::size_t j = 0; j < joints; ++j) out += fmt::format("{}{}", j ? "," : "", nodes - joints + j);
    // Three positions of a triangle, as a data URI: (0,0,0), (1,0,0), (0,1,0).
    return out + R"(]}],"meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],)"
                 R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"}],)"
                 R"("bufferViews":[{"buffer":0,"byteLength":36}],)"
                 R"("buffers":[{"byteLength":36,"uri":"data:application/octet-stream;base64,)"
                 R"(AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA"}]})";
}

// The chain of gltf_named_nodes.
inline std::string gltf_named_chain(std::size_t nodes, std::size_t name_bytes, std::size_t joints) {
    return gltf_named_nodes(nodes, name_bytes, joints, true);
}

}  // namespace vtr::testing
