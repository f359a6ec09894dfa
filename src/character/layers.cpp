// Render layers of an equipment preset for one pose.
#include "character/layers.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "character/equipment_rig.hpp"

namespace vtr::equipment {

namespace {

// Binds the parts of a preset to a body's joints and collects one layer per mesh, or only checks
// that the binding holds. The short layers_cached makes the rig signature and hands over to the
// long one, which compares it with the preset's, finds each part's matrices, and lets
// append_layers pair them with textures. check_fit repeats the binding tests on its own, so a
// change to them belongs in both places. Nothing is kept between calls but what the caller's cache
// holds.
constexpr std::string_view kRigDiffers = "rig wijkt af: kies de botten opnieuw voor dit lichaam";

// The part's shiny map, fetched once for all its layers.
Result<SharedTexture> shiny_of(const Preset& preset, const Attachment& part, TextureCache& cache) {
    // A part without a shiny map succeeds with a null texture, so a failure here always comes from
    // the cache.
    if (!part.shiny) return SharedTexture{};
    return cache.get(preset, *part.shiny);
}

// Appends one layer per mesh of the part; `model_of` gives each mesh's matrix.
template <class ModelOf>
Status append_layers(const Preset& preset, const Attachment& part, TextureCache& cache, ModelOf&& model_of,
                     std::vector<Layer>& layers) {
    // Fetched before the loop, so a shiny map that cannot be loaded stops the part before it adds
    // a layer.
    Result<SharedTexture> shiny = shiny_of(preset, part, cache);
    if (!shiny) return shiny.failure();
    for (const Mesh& mesh : part.meshes) {
        // The matrix comes before the texture, so a mesh on an unknown bone fails without its
        // colour texture being fetched.
        Result<Mat4> model = model_of(mesh);
        if (!model) return model.failure();
        SharedTexture albedo;
        if (mesh.albedo) {
            Result<SharedTexture> fetched = cache.get(preset, *mesh.albedo);
            if (!fetched) return fetched.failure();
            albedo = std::move(*fetched);
        }
        // The colour texture is moved because it belongs to this mesh alone; the shiny one is
        // copied because the next mesh needs it too.
        layers.push_back(Layer{mesh, *model, std::move(albedo), *shiny, part.specular});
    }
    return {};
}

}  // namespace

Result<std::vector<Layer>> layers_cached(const Preset& preset, Sex sex, const PreviewCharacter& body,
                                         const preview::PreviewControls& controls, TextureCache& cache) {
    // The same test stands in the other overload, but here it also saves making the signature when
    // there is nothing to draw.
    if (!preset.applies[index(sex)] || preset.attachments.empty()) return std::vector<Layer>{};
    return layers_cached(preset, sex, body, RigSignature::of(body), controls, cache);
}

Result<std::vector<Layer>> layers_cached(const Preset& preset, Sex sex, const PreviewCharacter& body,
                                         const RigSignature& rig, const preview::PreviewControls& controls,
                                         TextureCache& cache) {
    // Tested before the rigs, so a preset that does not apply to this sex needs no stored
    // signature for it.
    if (!preset.applies[index(sex)] || preset.attachments.empty()) return std::vector<Layer>{};

    // The preset's bones were chosen on this very skeleton, or on another one.
    if (!preset.rigs[index(sex)] || !(*preset.rigs[index(sex)] == rig)) return Err(std::string(kRigDiffers));
    const std::vector<std::string>& paths = rig.paths;

    std::vector<Layer> layers;
    for (const Attachment& part : preset.attachments) {
        if (!part.skeleton) {
            // A rigid part hangs on one joint, at its own offset.
            if (!part.bones[index(sex)]) return Err("kies een bot voor dit onderdeel en geslacht");
            // The place of the path in the list is the joint number: a match at position 3 is
            // joint 3. This holds only if `rig` was made from this same body.
            const auto path = std::find(paths.begin(), paths.end(), *part.bones[index(sex)]);
            if (path == paths.end()) return Err("het gekoppelde bot ontbreekt");
            const std::size_t joint = static_cast<std::size_t>(path - paths.begin());
            const std::optional<Mat4> world = preview::animated_joint_world(body, controls.clip, controls.time, joint);
            if (!world) return Err("het gekoppelde bot ontbreekt");
            // The joint's matrix is the left factor and the part's offset the right one. Matrix
            // products do not commute, so swapping them would move the part.
            const Mat4 model = preview::mul(*world, equipment_rig::local_matrix(part.translation, part.rotation_deg));
            // A rigid part moves as a whole, so every mesh gets the same matrix.
            const auto same_model = [&](const Mesh&) -> Result<Mat4> { return model; };
            if (Status s = append_layers(preset, part, cache, same_model, layers); !s) return s.failure();
            continue;
        }

        // A skinned part: every mesh follows one bone of its skeleton.
        Result<std::vector<Mat4>> models =
            equipment_rig::bone_models(*part.skeleton, part.bone_links[index(sex)], paths, body, controls);
        if (!models) return models.failure();
        const auto bone_model = [&](const Mesh& mesh) -> Result<Mat4> {
            // A mesh that names no bone follows bone 0. With 2 bones, 0 and 1 are accepted and 2
            // is refused, as it is when the list is empty and bone 0 is assumed.
            const std::size_t bone = mesh.bone.value_or(0);
            // An unvalidated preset may name a bone the skeleton lacks.
            if (bone >= models->size()) return Err("mesh verwijst naar onbekend equipmentbot");
            return (*models)[bone];
        };
        if (Status s = append_layers(preset, part, cache, bone_model, layers); !s) return s.failure();
    }
    return layers;
}

Status check_fit(const Preset& preset, Sex sex, const PreviewCharacter& body) {
    if (!preset.applies[index(sex)] || preset.attachments.empty()) return {};
    // Must precede the path lookups: a preset bound to another skeleton gets the advice to choose
    // the bones again, not a message about one missing joint.
    if (!preset.rigs[index(sex)] || !(*preset.rigs[index(sex)] == RigSignature::of(body)))
        return Err(std::string(kRigDiffers));

    // Every part hangs on joints this body has.
    const std::vector<std::string> paths = joint_paths(body);
    const auto known = [&](const std::string& path) {
        return std::find(paths.begin(), paths.end(), path) != paths.end();
    };
    for (const Attachment& part : preset.attachments) {
        if (!part.skeleton) {
            if (!part.bones[index(sex)]) return Err("kies een bot voor dit onderdeel en geslacht");
            if (!known(*part.bones[index(sex)])) return Err("het gekoppelde bot ontbreekt");
            continue;
        }
        // Without this test a skinned part with no links would pass, since the loop below would
        // have nothing to check.
        if (part.bone_links[index(sex)].empty()) return Err("koppel minstens één equipmentbot aan een karakterbot");
        // Every link is checked, also one whose bone no mesh follows.
        for (const equipment_rig::BoneLink& link : part.bone_links[index(sex)]) {
            if (!known(link.target)) return Err("het gekoppelde bot ontbreekt");
        }
    }
    return {};
}

}  // namespace vtr::equipment
