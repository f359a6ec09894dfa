// The one texture budget of a model: every reader that decodes textures (the
// glTF body, the FBX body, the preset check that the part imports end in)
// notes all of a model's images through it, then judges their total before
// any pixel is decoded, and decodes each distinct image once. Sizes come from
// the image headers, equal bytes are one image whatever names them, and the
// decoded uses of one model share one total against the reader's own limit
// and text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "character/preview.hpp"
#include "project/digest.hpp"
#include "project/result.hpp"

namespace vtr::texture_budget {

// How a reader uses an image. A colour texture and a specular mask are each
// a decode of their own (a mask turns the alpha channel into grey), so each
// counts the image's pixels once; a checked image (a normal map the body does
// not draw) is judged by its header alone and counts nothing.
enum class Use : std::uint8_t { Colour, Mask, Check };

// What an image's header says of its size.
struct ImageSize {
    std::uint32_t width = 0;   // pixels
    std::uint32_t height = 0;  // pixels
};

// A reader's bound on the pixels one model decodes, and its refusal.
struct Rule {
    std::uint64_t pixel_limit = 0;  // the decoded uses together, each image once per use
    std::string refusal;            // the reader's own text, naming the limit
};

// The images of one model as its reader notes them, and their decoded
// textures. Lives while one model is read; one thread at a time.
class Budget {
public:
    explicit Budget(Rule rule);

    // Notes one use of an image before anything of it is decoded, and returns
    // the image's number: images of equal bytes (by their SHA-256) share one,
    // whatever their labels (the first stays; give the name the model uses,
    // its file or image name). `size_of` reads the image's size from its
    // header, once per distinct image; its failure is returned as it is and
    // notes nothing. A use that decodes adds the image's pixels the first
    // time it is noted for that use. Noting never refuses for the total:
    // within() judges it once the whole model is noted. `encoded` must stay
    // alive and unchanged while the budget lives; an image already noted by
    // the same bytes is found without reading them again.
    Result<std::size_t> admit(std::span<const std::uint8_t> encoded, std::string_view label, Use use,
                              const std::function<Result<ImageSize>()>& size_of);

    // Whether the uses noted so far fit the rule. Past the limit it fails
    // with the rule's text followed by the total of everything noted and the
    // three largest images: "{refusal} ({} pixels, {} MiB als RGBA; de
    // grootste: '{label}' {w}×{h}, …)". Call it after the model's last image
    // is noted, so that the refusal names the model's whole total.
    Status within() const;

    // The texture of image `image` for a use that decodes: what `decode`
    // returns, called on the first request of that image and use only; a
    // failure is kept and returned again. While the noted uses are past the
    // limit it decodes nothing and fails with within()'s refusal. `image`
    // comes from admit.
    Result<equipment::SharedTexture> decoded(std::size_t image, Use use,
                                             const std::function<Result<equipment::SharedTexture>()>& decode);

    // The bytes of image `image`, as admit was first given them.
    std::span<const std::uint8_t> encoded(std::size_t image) const;

    // The pixels the decoded uses noted so far add up to.
    std::uint64_t pixels() const { return pixels_; }
    // The distinct images noted so far.
    std::size_t images() const { return images_.size(); }

private:
    struct Image {
        std::span<const std::uint8_t> encoded;
        ImageSize size;
        std::string label;
        bool counted[2] = {false, false};                             // per decoding use
        std::optional<Result<equipment::SharedTexture>> textures[2];  // per decoding use
    };

    Result<std::size_t> find_or_add(std::span<const std::uint8_t> encoded, std::string_view label,
                                    const std::function<Result<ImageSize>()>& size_of);
    std::string refusal() const;

    Rule rule_;
    std::vector<Image> images_;
    std::map<std::pair<const std::uint8_t*, std::size_t>, std::size_t> by_span_;
    std::map<digest::Digest, std::size_t> by_digest_;
    std::uint64_t pixels_ = 0;
};

}  // namespace vtr::texture_budget
