// An equipment preset made straight from a loaded model, for tests that hang a
// real third-party prop (greenman's hat) on a body: every surface becomes a mesh
// of one rigid part, its texture embedded as PNG. The part is not bound yet.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "character/equipment.hpp"
#include "character/preview.hpp"
#include "project/png.hpp"

namespace vtr::testing {

inline equipment::Preset rigid_preset_from(const preview::PreviewCharacter& model, const std::string& name,
                                           const std::string& label) {
    equipment::Preset preset;
    preset.name = name;
    preset.applies = {true, true};
    equipment::Attachment part;
    part.label = label;
    for (const preview::BodySurface& surface : model.surfaces) {
        equipment::Mesh mesh;
        mesh.positions = model.positions;
        mesh.normals = model.normals;
        for (const preview::Vec2& uv : model.uvs) mesh.uvs.push_back({uv[0], 1.0f - uv[1]});
        mesh.indices.assign(model.indices.begin() + static_cast<std::ptrdiff_t>(surface.first_index),
                            model.indices.begin() + static_cast<std::ptrdiff_t>(surface.first_index + surface.index_count));
        mesh.color = surface.color;
        if (surface.albedo) {
            const equipment::Texture& t = *surface.albedo;
            preset.assets.push_back({fmt::format("{}/texture{}.png", name, preset.assets.size()),
                                     png::encode_raw(t.rgba, t.width, t.height, 8, png::ColourType::Rgba, false).value()});
            mesh.albedo = preset.assets.size() - 1;
        }
        part.meshes.push_back(std::move(mesh));
    }
    preset.attachments.push_back(std::move(part));
    return preset;
}

}  // namespace vtr::testing
