// Render layers: an equipment preset posed on a body as drawable meshes, each
// with its model matrix, textures and specular strength. The render scene
// calls it for every view it draws, the 3D viewport for every frame.
#pragma once

#include <cstddef>
#include <vector>

#include "character/equipment.hpp"
#include "character/preview.hpp"
#include "project/result.hpp"

namespace vtr::equipment {

// One drawable mesh of a part in one pose.
struct Layer {
    Mesh mesh;                       // an owned copy of the part's mesh
    Mat4 model = preview::kIdentity; // places the mesh on the body in the pose
    SharedTexture albedo;            // the mesh's colour texture; null when it names none
    SharedTexture shiny;             // the part's shiny map, one object for all its layers; null when none
    float specular = 0.0f;           // the part's specular strength, 0..1
};

// The layers of `preset` for sex `sex` on `body` posed at
// the clip and time of `controls`: one per mesh, parts in preset order and
// meshes in part order. A rigid part hangs on its joint times its offset; a
// skinned part's mesh follows its bone (equipment_rig::bone_models). Textures
// come from `cache`, which decodes each at most once while it holds it; the
// layers share them. Empty when the preset does not apply to the sex or has
// no parts. Fails, dropping the layers built so far, with "rig wijkt af:
// kies de botten opnieuw voor dit lichaam", per part "kies een bot voor dit onderdeel en geslacht", "het gekoppelde bot
// ontbreekt", bone_models' messages, "mesh verwijst naar onbekend
// equipmentbot" (a mesh on a bone the skeleton lacks), or the cache's message.
// Does not validate the preset.
Result<std::vector<Layer>> layers_cached(const Preset& preset, Sex sex, const PreviewCharacter& body,
                                         const preview::PreviewControls& controls, TextureCache& cache);
// The same with the body's rig signature `rig` (RigSignature::of(body)) made
// by the caller, who draws the same body in many frames.
Result<std::vector<Layer>> layers_cached(const Preset& preset, Sex sex, const PreviewCharacter& body,
                                         const RigSignature& rig, const preview::PreviewControls& controls,
                                         TextureCache& cache);

// Whether the parts of `preset` for sex `sex` are bound to `body`, checked
// without posing or decoding anything: the checks of layers_cached that hold
// for every pose. Succeeds when the preset does not apply to the sex or has no
// parts. Fails with "rig wijkt af: kies de botten opnieuw voor dit lichaam",
// per part "kies een bot voor dit onderdeel en geslacht",
// "koppel minstens één equipmentbot aan een karakterbot" or "het gekoppelde
// bot ontbreekt".
Status check_fit(const Preset& preset, Sex sex, const PreviewCharacter& body);

}  // namespace vtr::equipment
