// Skinned equipment parts and their ties to the body: importing a model file
// as a part (skinned glTF/GLB/FBX with its own skeleton, or rigid OBJ/FBX),
// matching equipment bone names to body joint names, linking bones to joints
// by name or by hand, and the bone matrices that place a skinned part in a
// pose. Called by the editor's equipment screens and by the render layers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "character/equipment.hpp"
#include "character/preview.hpp"
#include "project/result.hpp"

namespace vtr::equipment {

// Adds the part in model file `path` to `preset`, choosing the importer by the
// file's extension (ASCII letters compared lower-cased): "obj" the rigid OBJ
// importer; "glb" and "gltf" the skinned importer; "fbx" the skinned importer,
// or the rigid FBX importer when the model has no skinned mesh (read once by
// the FBX body loader to find out, never as a static body). Returns the new
// part's index, or the importer's message, or "kies een OBJ- (met MTL/PNG),
// FBX- of geskind glTF/GLB-model" for any other extension (none, or not UTF-8
// included). The preset changes only on success.
Result<std::size_t> import_model(Preset& preset, const std::filesystem::path& path);

}  // namespace vtr::equipment

namespace vtr::equipment_rig {

using equipment::Preset;
using preview::Mat4;
using preview::PreviewCharacter;
using preview::PreviewControls;
using preview::Vec3;

// The vertex limit of a preset that receives an imported part.
inline constexpr std::size_t kImportVertexLimit = 80'000;
// The most skin joints a skinned part may bring.
inline constexpr std::size_t kMaxPartBones = 256;

inline constexpr std::string_view kNoSkeleton = "het model heeft geen skelet; kies OBJ of FBX voor een rigide onderdeel";

// Imports a skinned glTF, GLB or FBX model as a new skinned part with its own
// skeleton (one bone per skin joint, in skin order, rest matrices from the
// model's reference pose), one mesh per (surface, bone) pair with vertices in
// that bone's rest space, its albedo textures embedded once each as 8-bit RGBA
// PNG files "<stem>/texture<k>.png", specular 0.25 and no links. The model
// is read by its body loader with its textures held to the part's rule
// (equipment::part_texture_rule), judged from the image headers under the
// model's own image names before any is decoded. Fails with the model
// loader's message (that refusal among them), kNoSkeleton, "ongeldige bestandsnaam", "het
// equipmentmodel heeft geen of te veel vertices" (none, or above 80,000), "te
// veel botten in het equipmentmodel" (above 256), "ongeldige skinindex",
// the PNG encoder's text, "ongeldige surface", "het equipmentmodel heeft geen
// tekenbare meshes", a refusal naming the meshes an FBX model would lose
// (only one skinned mesh per FBX part), or validate_with's message with
// kImportVertexLimit. Returns the new part's index; the preset changes only
// on success.
Result<std::size_t> import_skinned(Preset& preset, const std::filesystem::path& path);

// ---- Name matching --------------------------------------------------------------

enum class Side : std::uint8_t { None, Left, Right };

struct NormalizedName {
    std::string key;         // the name's words, lower-case ASCII letters and digits, no separator; may be empty
    Side side = Side::None;  // a side word found at the start or end of the name

    friend bool operator==(const NormalizedName&, const NormalizedName&) = default;
};

// A bone or joint name reduced for comparison: namespace ("…:" or "…|") and
// one known prefix (mixamorig, bip001, bip01, def-/def_/def.) dropped, split
// into words at separators and case changes, trailing numbers dropped, and a
// side word (left/l, right/r) at the start or else the end taken as the side.
// "mixamorig:LeftUpLeg" gives (upleg, left); "Hand_R_01" gives (hand, right).
NormalizedName normalize(std::string_view name);

// How well two names match: 3 when equal ignoring ASCII case; else 2 for equal
// keys on the same side; 1 when one key (of at least 3 bytes) contains the
// other on the same side; else 0 (also when either key is empty).
int match_score(std::string_view a, std::string_view b);

// ---- Linking ------------------------------------------------------------------------

// Links every equipment bone of part `attachment` that has no link for `sex`
// to the body joint whose name matches it best (the first joint with the
// highest score above 0), bone by bone in index order, as set_link does.
// Returns the number of links made: 0 for a skeleton without bones or a body
// without joint names. Fails with "dit onderdeel heeft geen skelet" (also for
// a missing part) or set_link's message; links made before a failure stay.
// Does not validate.
Result<std::size_t> auto_link(Preset& preset, std::size_t attachment, Sex sex, const PreviewCharacter& body);

// Links equipment bone `bone` of part `attachment` for `sex` to skin joint
// `joint` of `body` (its offset is the bone's rest pose relative to the
// joint's reference pose), or unlinks it when `joint` is none; the sex's links
// stay sorted by bone. When the preset's rig signature of the sex differs from
// the body's, it becomes the body's, and every part drops the links and the
// rigid joint path of that sex that the body lacks. Fails, changing nothing,
// with "dit onderdeel bestaat niet", "dit onderdeel heeft geen skelet", "dit
// equipmentbot bestaat niet" or "dit bot bestaat niet" (checked in that
// order). Does not validate.
Status set_link(Preset& preset, std::size_t attachment, Sex sex, const PreviewCharacter& body, std::size_t bone,
                std::optional<std::size_t> joint);

// ---- Matrices -----------------------------------------------------------------------

// The 4×4 inverse by Gauss-Jordan elimination in double precision with
// partial pivoting; the identity when the matrix is singular (a pivot below
// 1e-12 in magnitude).
Mat4 inverse(const Mat4& m);

struct Decomposed {
    Vec3 translation = {0.0f, 0.0f, 0.0f};
    Vec3 rotation_deg = {0.0f, 0.0f, 0.0f};  // about X, Y, Z, composed Rz·Ry·Rx

    friend bool operator==(const Decomposed&, const Decomposed&) = default;
};

// Splits a matrix made as T·Rz·Ry·Rx·S (positive scale per axis, which is
// dropped) into its translation and rotation angles; at gimbal lock (Y at
// ±90°) the X angle is 0. Values below 1e-5 in magnitude come out as 0.
Decomposed decompose(const Mat4& m);

// T(translation)·Rz·Ry·Rx with the angles in degrees, all in single precision.
Mat4 local_matrix(const Vec3& translation, const Vec3& rotation_deg);

// The world matrix of every bone of a skinned part in the pose that `controls`
// names (its clip and time): a linked bone sits at its body joint times its
// link offset; an unlinked bone keeps its rest placement relative to its
// nearest linked ancestor, or without one relative to the first link's bone.
// `paths` are the body's joint paths. Fails with "koppel minstens één
// equipmentbot aan een karakterbot" (no links), "het gekoppelde bot ontbreekt"
// (a target the body lacks or cannot pose) or "ongeldige botkoppeling" (a link
// bone beyond the skeleton).
Result<std::vector<Mat4>> bone_models(const Skeleton& skeleton, const std::vector<BoneLink>& links,
                                      const std::vector<std::string>& paths, const PreviewCharacter& body,
                                      const PreviewControls& controls);

}  // namespace vtr::equipment_rig
