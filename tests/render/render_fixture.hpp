// Render jobs for the production tests: the skinned strip of the glTF
// fixtures as the body, a one-part preset hung on its tip, and a valid job
// that every test changes in one place.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "character/equipment.hpp"
#include "character/gltf_fixture.hpp"
#include "character/preview.hpp"
#include "render/render_job.hpp"
#include "support/testdata.hpp"

namespace vtr::testing {

// The skinned strip (joints "root" and "tip", clips "bend" 1 s, "hop" 2 s,
// "swing" 2 s), loaded as a user's file would be.
inline preview::PreviewCharacter strip_body() {
    TempDir dir;
    write_file(dir / "strip.glb", skinned_strip().glb());
    Result<preview::PreviewCharacter> body = preview::load_gltf_file(dir / "strip.glb");
    EXPECT_TRUE(body.ok()) << body.error();
    return body ? std::move(*body) : preview::PreviewCharacter{};
}

// Clips with only a name and a duration: enough for planning.
inline std::vector<preview::PreviewClip> clips_of(std::initializer_list<std::pair<std::string, float>> clips) {
    std::vector<preview::PreviewClip> out;
    for (const auto& [name, duration] : clips) {
        preview::PreviewClip clip;
        clip.name = name;
        clip.duration = duration;
        out.push_back(std::move(clip));
    }
    return out;
}

// A valid body render: male, 4 x 4 cells, 8 fps, 8-bit grey depth.
inline render_job::RenderJob body_job(preview::PreviewCharacter body) {
    render_job::RenderJob job;
    job.body = std::move(body);
    job.sex = Sex::Male;
    job.output_dir = "/tmp/renders";
    job.project_id = "a3f0c2d4-hero";
    job.project_name = "Held";
    job.body_model = {"assets/body/strip.glb", std::string(64, 'a')};
    job.framing = CameraFraming{2600, 1000, std::nullopt, std::nullopt};
    job.target_width = 4;
    job.target_height = 4;
    job.fps = 8;
    job.depth = DepthFormat{DepthEncoding::Gray, 8};
    return job;
}

// One rigid triangle hung on the strip's tip for men.
inline equipment::Preset tip_preset(const preview::PreviewCharacter& body) {
    equipment::Mesh mesh;
    mesh.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    mesh.uvs = {{0, 0.25f}, {1, 0}, {0, 1}};
    mesh.indices = {0, 1, 2};
    mesh.color = {0.5f, 0.25f, 1.0f, 1.0f};
    equipment::Attachment part;
    part.label = "ring";
    part.bones[0] = "root[0]/tip[1]";
    part.translation = {0, 0, 1};
    part.specular = 0.75f;
    part.meshes = {mesh};
    equipment::Preset preset;
    preset.name = "ring";
    preset.applies = {true, false};
    preset.rigs[0] = equipment::RigSignature::of(body);
    preset.attachments = {part};
    return preset;
}

// A valid equipment render of tip_preset.
inline render_job::RenderJob equipment_job(preview::PreviewCharacter body) {
    render_job::RenderJob job = body_job(std::move(body));
    job.equipment = tip_preset(job.body);
    job.equipment_sha256 = std::string(64, 'b');
    return job;
}

}  // namespace vtr::testing
