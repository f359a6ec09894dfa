// The sample files of new projects, embedded in the program. The build makes
// them with assets/generator and passes their folder as VTR_SAMPLES_DIR; the
// assembler copies each file's bytes into read-only data, with its length.

#include <array>
#include <cstdint>

#include "app/session.hpp"

#ifndef VTR_SAMPLES_DIR
#error "VTR_SAMPLES_DIR names the folder of the generated sample files"
#endif

// Defines vtr_sample_<sym> (the bytes) and vtr_sample_<sym>_size (a u64).
#define VTR_EMBED(sym, file)                                                     \
    extern "C" const std::uint8_t vtr_sample_##sym[];                            \
    extern "C" const std::uint64_t vtr_sample_##sym##_size;                      \
    asm(".pushsection .rodata.vtr_samples,\"a\"\n"                               \
        ".balign 16\n"                                                           \
        ".globl vtr_sample_" #sym "\n"                                           \
        ".hidden vtr_sample_" #sym "\n"                                          \
        "vtr_sample_" #sym ":\n"                                                 \
        ".incbin \"" VTR_SAMPLES_DIR "/" file "\"\n"                             \
        "vtr_sample_" #sym "_end:\n"                                             \
        ".balign 8\n"                                                            \
        ".globl vtr_sample_" #sym "_size\n"                                      \
        ".hidden vtr_sample_" #sym "_size\n"                                     \
        "vtr_sample_" #sym "_size:\n"                                            \
        ".quad vtr_sample_" #sym "_end - vtr_sample_" #sym "\n"                  \
        ".popsection\n");

VTR_EMBED(female_bin, "assets/body/female/female.bin")
VTR_EMBED(female_gltf, "assets/body/female/female.gltf")
VTR_EMBED(female_license, "assets/body/female/license.txt")
VTR_EMBED(female_skin, "assets/body/female/textures/Skin_baseColor.png")
VTR_EMBED(female_brows, "assets/body/female/textures/eyebrow012.002_baseColor.png")
VTR_EMBED(female_lashes, "assets/body/female/textures/eyelashes03.002_baseColor.png")
VTR_EMBED(female_material, "assets/body/female/textures/material_baseColor.png")
VTR_EMBED(male_license, "assets/body/male/license.txt")
VTR_EMBED(male_bin, "assets/body/male/male.bin")
VTR_EMBED(male_gltf, "assets/body/male/male.gltf")
VTR_EMBED(male_skin, "assets/body/male/textures/male.001_baseColor.png")
VTR_EMBED(male_material, "assets/body/male/textures/material_baseColor.png")
VTR_EMBED(hair_preset, "presets/female-hair.vte")
VTR_EMBED(test_male, "assets/body/test-body-male.glb")
VTR_EMBED(test_female, "assets/body/test-body-female.glb")
VTR_EMBED(test_license, "assets/body/test-bodies-LICENSE.txt")

namespace vtr::session {

// The path is where the sample lands inside a project, while sym picks the bytes. Nothing compares
// it with the path given to VTR_EMBED, so keep the two alike by hand. The symbol is declared as an
// array without a bound, so the length has to come from the _size symbol. The span owns nothing;
// it points into read-only data that lasts as long as the program.
#define VTR_SAMPLE(path, sym) \
    SampleFile { path, std::span<const std::uint8_t>(vtr_sample_##sym, vtr_sample_##sym##_size) }

// fill_default_project places all of these before it loads male.gltf and female.gltf to fit the
// framings, so those two paths must stay equal to kMaleModel and kFemaleModel.
std::span<const SampleFile> default_body_samples() {
    // Static because the returned span points into this array; a plain local would be gone on
    // return. Change the count along with the list: an entry too many does not compile, but one
    // too few can leave an empty entry at the end.
    static const std::array<SampleFile, 12> files = {
        VTR_SAMPLE("assets/body/female/female.bin", female_bin),
        VTR_SAMPLE("assets/body/female/female.gltf", female_gltf),
        VTR_SAMPLE("assets/body/female/license.txt", female_license),
        VTR_SAMPLE("assets/body/female/textures/Skin_baseColor.png", female_skin),
        VTR_SAMPLE("assets/body/female/textures/eyebrow012.002_baseColor.png", female_brows),
        VTR_SAMPLE("assets/body/female/textures/eyelashes03.002_baseColor.png", female_lashes),
        VTR_SAMPLE("assets/body/female/textures/material_baseColor.png", female_material),
        VTR_SAMPLE("assets/body/male/license.txt", male_license),
        VTR_SAMPLE("assets/body/male/male.bin", male_bin),
        VTR_SAMPLE("assets/body/male/male.gltf", male_gltf),
        VTR_SAMPLE("assets/body/male/textures/male.001_baseColor.png", male_skin),
        VTR_SAMPLE("assets/body/male/textures/material_baseColor.png", male_material),
    };
    return files;
}

// The path serves twice: place_sample writes the bytes there, and fill_default_project lists the
// same path among the project's equipment presets.
SampleFile hair_preset_sample() { return VTR_SAMPLE("presets/female-hair.vte", hair_preset); }

// The two .glb paths must stay equal to kTestMale and kTestFemale, which fill_seeded_project
// stores as the project's models.
std::span<const SampleFile> seeded_samples() {
    static const std::array<SampleFile, 3> files = {
        VTR_SAMPLE("assets/body/test-body-male.glb", test_male),
        VTR_SAMPLE("assets/body/test-body-female.glb", test_female),
        VTR_SAMPLE("assets/body/test-bodies-LICENSE.txt", test_license),
    };
    return files;
}

}  // namespace vtr::session
