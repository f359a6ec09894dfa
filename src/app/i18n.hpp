// Translation of the editor's texts. Every text is built in Dutch where it
// arises and turned into English here, at the moment it is shown, through a
// fixed catalogue of Dutch/English pairs; the user may choose Dutch instead.
// Also loads and stores that choice in settings.json. Called by every screen.
//
// Where a text lives, and how to add one:
// - The Dutch text stands where it is shown, handed to i18n::t whole
//   (i18n::t("Opslaan")) or as a format string with its values
//   (i18n::t("{} niveaus", n)); messages of other modules arrive finished.
// - Its English is one row of i18n_catalogue.inc: the Dutch exactly as the
//   call site writes it, placeholders as in its format string, and the
//   English with the same placeholders.
// - A new or changed text needs its row in the same change; the test
//   CallSites.EveryTextHandedToTheTranslationHasItsRow names the file and line
//   of every call-site text that no row translates. A text without letters,
//   or made of names both languages write alike, needs none.
// - Rows are only appended, never moved: templates with the same number of
//   literal characters are tried in row order, so moving a row can change
//   which one translates a text, and kBaseRows counts the rows before the
//   other modules' messages. Nothing stores a row's index; settings.json
//   holds only the language.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "project/result.hpp"

namespace vtr::i18n {

// ---- Catalogue -------------------------------------------------------------

// One catalogue row. The Dutch text is the key, exactly as the program formats
// it, with the placeholders of its format string ("{}", "{e}", "{y:.3}") where
// values go; the English text holds the same placeholders in the same order.
struct Row {
    std::string_view dutch;
    std::string_view english;
};

// The rows in their fixed order (static storage, never changes).
std::span<const Row> catalogue();

// The number of rows of the catalogue proper; the rows after them translate
// messages that the other modules give besides (readers, file chooser, atlas,
// run recovery, GPU renderer, render worker). Appending never reorders the
// rows before.
inline constexpr std::size_t kBaseRows = 887;

// ---- Templates ---------------------------------------------------------------

// A catalogue text cut at its placeholders.
struct Split {
    std::vector<std::string> pieces;  // literal text around the names; always names.size() + 1
    std::vector<std::string> names;   // placeholder texts with their braces, in order
};

// Cuts a text into pieces and placeholder names: "{" up to and including the
// next "}" is a name (to the end of the text when no "}" follows; a final "{"
// is the name "{"); "{{" and "}}" are a literal brace; a lone "}" is literal.
Split split_template(std::string_view text);

// A catalogue row whose Dutch text holds at least one placeholder.
struct Template {
    std::vector<std::string> pieces;
    std::vector<std::string> names;
    std::string_view english;       // the row's English text, whole
    std::size_t literal_count = 0;  // Unicode characters in all pieces together
};

// Matches a text against a template's pieces, leftmost-shortest: the text
// starts with the first piece, every value is as short as possible, and a value
// grows when the rest of the text fails to match. A piece that is empty between
// two placeholders never matches. Returns the values (slices of `text`) in
// order, or nothing.
std::optional<std::vector<std::string_view>> match_parts(std::string_view text,
                                                         std::span<const std::string> pieces);

// ---- Translation ---------------------------------------------------------------

// 0 English (the default), 1 Dutch. Written on the GUI thread only.
extern std::atomic<std::uint8_t> LANG;

// The English text of a finished Dutch text, without the cache: the exact
// entry; else, at a depth up to 6, a text with line feeds line by line, or a
// single line by its best reading: of every template that matches and every
// way it can cut the line, with the values read again one level deeper, the
// one whose rows explain the most characters of the line, values included.
// Equal readings go to the template with more literal characters (then the
// earlier row), and within a template to the shortest values from the left.
// The lines of one call share a bounded amount of weighing; a line whose
// separators offer more cuts than is left (a crafted name), or one over
// 64 KiB, is read by the first template that matches instead. The weighing's
// tables are kept per thread for the next call (a few MiB at most). A text
// nothing matches is returned unchanged.
std::string translate(std::string_view text, unsigned depth);

// The stretches of a finished Dutch text that translate(text, 0) leaves in
// Dutch, as slices of `text` in the order they appear in the English: the
// whole text when nothing reads it, else each value of the chosen reading
// that no row reads (one below the depth limit that is no exact entry
// included). Empty when every value is read by a row.
std::vector<std::string_view> untranslated(std::string_view text);

// How many texts this thread's store of shown texts adds before it drops the
// ones not shown since (see t).
inline constexpr std::size_t kShownLimit = 1024;

// The text to show for a finished Dutch text: `text` itself when the user
// chose Dutch (LANG == 1), else its English. A text with a row of its own is
// answered from the catalogue without a lock; any other English comes from the
// process-wide cache once and is then kept in this thread's store of shown
// texts, so a text shown every frame costs one lookup and no allocation.
// The view points into the catalogue, into `text`, or into that store, where
// it stays valid until at least kShownLimit other texts have been added: show
// it in the statement that asks for it, copy it to keep it.
std::string_view t(std::string_view text);

namespace detail {

// The buffer this thread formats texts in, reused from call to call.
std::string& format_buffer();

// t() of a formatted text whose view must outlive the buffer: in Dutch too it
// points into this thread's store of shown texts.
std::string_view shown_formatted(std::string_view text);

}  // namespace detail

// t() of the text fmt::format(format, args...) makes, formatted in a buffer
// this thread reuses; the view lives in the store of shown texts in both
// languages, so a label formatted alike in every frame allocates nothing.
template <typename... Args>
    requires(sizeof...(Args) > 0)
std::string_view t(fmt::format_string<Args...> format, Args&&... args) {
    std::string& buffer = detail::format_buffer();
    buffer.clear();
    fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
    return detail::shown_formatted(buffer);
}

namespace tables {

// The translation tables, built from the catalogue on first use and never
// destroyed (threads that translate may still run while the process ends).
struct Tables {
    std::unordered_map<std::string_view, std::string_view> exact;  // rows without a placeholder
    std::vector<Template> templates;  // by literal count, largest first; equal counts in row order
};

const Tables& T();

}  // namespace tables

namespace to_english {

// Source text to English result. Emptied before an insert when it holds more
// than kCacheLimit entries, so it never holds more than kCacheLimit + 1.
struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Cache {
    std::mutex mutex;
    std::unordered_map<std::string, std::string, Hash, std::equal_to<>> map;
};

inline constexpr std::size_t kCacheLimit = 4096;

// Created on first use and never destroyed.
Cache& CACHE();

}  // namespace to_english

// ---- Language setting ------------------------------------------------------------

// True when settings.json in the configuration folder is a JSON object whose
// "language" is the string "nl". Anything else (no folder or file, a file that
// is not regular or larger than 1 MiB, a read error, no JSON, another value)
// means English; nothing is reported.
bool load_language(const std::filesystem::path& config_dir);

// Stores the choice as settings.json in the configuration folder: creates the
// folder with its parents, writes {"language": "nl"} or {"language": "en"}
// (two-space indentation, no final line feed) to "settings.json.tmp-<pid>"
// beside it and renames that over settings.json. Fails with "de taalkeuze is
// niet opgeslagen in {}: {}" with the folder (when it cannot be made) or
// settings.json (writing the temporary or renaming it) and the OS text; a
// failed rename leaves the temporary file in place.
Status save_language(const std::filesystem::path& config_dir, bool dutch);

}  // namespace vtr::i18n
