// The render order: everything one render of one set (the body or one
// equipment preset) for one sex needs. The editor builds it from the open
// project and moves it into the render contract and the render worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "character/equipment.hpp"
#include "character/preview.hpp"
#include "project/camera.hpp"
#include "project/project.hpp"

namespace vtr::render_job {

// The identity of the body model a render was made from.
struct SourceFingerprint {
    std::string path;    // the model path exactly as the project file stores it (project-relative)
    std::string sha256;  // SHA-256 of the model file, 64 lower-case hexadecimal digits
};

// One render of one set for one sex. Owned by value; copies are deep.
struct RenderJob {
    preview::PreviewCharacter body;              // the loaded body model of this sex
    std::string sex;                             // "male" or "female"
    std::filesystem::path output_dir;            // project folder joined with the project's output directory
    std::string project_id;
    std::string project_name;
    SourceFingerprint body_model;
    std::optional<equipment::Preset> equipment;  // absent for a body render
    std::optional<std::string> equipment_sha256; // SHA-256 of the preset's .vte bytes; present exactly with `equipment`
    CameraFraming framing;                       // this sex's framing; pivot and depth range may be missing
    std::uint32_t target_width = 0;              // pixels of one cell
    std::uint32_t target_height = 0;             // pixels of one cell
    std::uint32_t fps = 0;                       // frames per second of clip time
    DepthFormat depth;                           // how depth maps are stored
    bool trim = false;                           // trim the atlases of this set (not part of the contract)
    bool semi_transparency = false;              // keep alpha as coverage; else cut out to binary alpha
};

}  // namespace vtr::render_job
