// The texture budget of one model: images by content, their pixels counted
// per decoding use, and the refusal that names what to shrink.
#include "character/texture_budget.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>

#include <fmt/format.h>

#include "project/digest.hpp"
#include "project/text.hpp"

namespace vtr::texture_budget {

namespace {

// How many of the largest images a refusal names.
constexpr std::size_t kNamedImages = 3;

std::size_t slot(Use use) {
    assert(use != Use::Check && "a checked image is never decoded");
    return use == Use::Colour ? 0 : 1;
}

std::uint64_t pixels_of(ImageSize size) { return std::uint64_t{size.width} * size.height; }

}  // namespace

Budget::Budget(Rule rule) : rule_(std::move(rule)) {}

Result<std::size_t> Budget::find_or_add(std::span<const std::uint8_t> encoded, std::string_view label,
                                        const std::function<Result<ImageSize>()>& size_of) {
    // The same bytes noted before: no need to read them again.
    const std::pair<const std::uint8_t*, std::size_t> span_key(encoded.data(), encoded.size());
    if (const auto known = by_span_.find(span_key); known != by_span_.end()) return known->second;

    // Equal bytes elsewhere are the same image: found by their digest, which
    // no file can make collide, so one pass over the bytes decides.
    const digest::Digest sum = digest::sha256(encoded);
    if (const auto known = by_digest_.find(sum); known != by_digest_.end()) {
        by_span_.emplace(span_key, known->second);
        return known->second;
    }

    // A new image: its header says how large it is.
    Result<ImageSize> size = size_of();
    if (!size) return size.failure();
    images_.push_back(Image{encoded, *size, std::string(label), {false, false}, {}});
    by_span_.emplace(span_key, images_.size() - 1);
    by_digest_.emplace(sum, images_.size() - 1);
    return images_.size() - 1;
}

Result<std::size_t> Budget::admit(std::span<const std::uint8_t> encoded, std::string_view label, Use use,
                                  const std::function<Result<ImageSize>()>& size_of) {
    Result<std::size_t> image = find_or_add(encoded, label, size_of);
    if (!image || use == Use::Check) return image;
    Image& entry = images_[*image];
    bool& counted = entry.counted[slot(use)];
    if (counted) return image;
    counted = true;
    pixels_ += pixels_of(entry.size);
    return image;
}

Status Budget::within() const {
    if (pixels_ > rule_.pixel_limit) return Err(refusal());
    return {};
}

Result<equipment::SharedTexture> Budget::decoded(std::size_t image, Use use,
                                                 const std::function<Result<equipment::SharedTexture>()>& decode) {
    assert(image < images_.size() && "image numbers come from admit");
    // Nothing of a model past its budget is decoded, whichever reader asks.
    if (Status fits = within(); !fits) return fits.failure();
    std::optional<Result<equipment::SharedTexture>>& texture = images_[image].textures[slot(use)];
    if (!texture) texture.emplace(decode());
    return *texture;
}

std::span<const std::uint8_t> Budget::encoded(std::size_t image) const {
    assert(image < images_.size() && "image numbers come from admit");
    return images_[image].encoded;
}

std::string Budget::refusal() const {
    // The largest images the total counts, larger first, earlier first among equals.
    std::vector<const Image*> counted;
    for (const Image& image : images_)
        if (image.counted[0] || image.counted[1]) counted.push_back(&image);
    std::stable_sort(counted.begin(), counted.end(),
                     [](const Image* a, const Image* b) { return pixels_of(a->size) > pixels_of(b->size); });
    counted.resize(std::min(counted.size(), kNamedImages));

    std::string largest;
    for (const Image* image : counted) {
        fmt::format_to(std::back_inserter(largest), "{}'{}' {}×{}", largest.empty() ? "" : ", ",
                       text::excerpt_line(image->label), image->size.width, image->size.height);
    }
    const std::uint64_t mib = (pixels_ * 4 + (std::uint64_t{1} << 20) - 1) >> 20;
    return fmt::format("{} ({} pixels, {} MiB als RGBA; de grootste: {})", rule_.refusal, pixels_, mib, largest);
}

}  // namespace vtr::texture_budget
