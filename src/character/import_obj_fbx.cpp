// The import overview's OBJ and FBX readers.
#include "character/import.hpp"

namespace vtr::model_import {

ImportResult<ImportedModel> import_obj(const std::filesystem::path&, const std::filesystem::path&, std::string_view label) {
    return Err(ImportError::failed(std::string(label), "OBJ-overzicht is nog niet beschikbaar"));
}

ImportResult<ImportedModel> import_fbx(const std::filesystem::path&, const std::filesystem::path&, std::string_view label) {
    return Err(ImportError::failed(std::string(label), "FBX-overzicht is nog niet beschikbaar"));
}

}  // namespace vtr::model_import
