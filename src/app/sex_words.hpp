// How the editor's screens name a sex: the Dutch source texts that i18n::t
// translates, written in this one place for every panel.
#pragma once

#include "project/sex.hpp"

namespace vtr::editor {

// "Man" or "Vrouw": a sex on its own, as a choice or in a title.
constexpr const char* sex_title(Sex sex) { return sex == Sex::Female ? "Vrouw" : "Man"; }

// "man" or "vrouw": a sex inside a line, as in a batch label.
constexpr const char* sex_word(Sex sex) { return sex == Sex::Female ? "vrouw" : "man"; }

}  // namespace vtr::editor
