// What loading a body model says when it refuses the model.
#pragma once

#include <filesystem>
#include <string>

#include "character/preview.hpp"

namespace vtr::testing {

// The refusal of the body at `model`, or "" when it loads.
inline std::string body_refusal(const std::filesystem::path& model) {
    Result<preview::PreviewCharacter> body = preview::load_body_file(model);
    return body ? std::string() : body.error();
}

}  // namespace vtr::testing
