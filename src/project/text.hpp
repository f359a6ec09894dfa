// Unicode rules the system's checks share: White_Space trimming, control
// characters by code point, scalar counting, UTF-8 validation and repair, full
// lower-casing, names from files put on one line, and the visual order in
// which the editor draws right-to-left names. Texts are UTF-8 in std::string.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "project/result.hpp"

namespace vtr::text {

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// True below U+0020 and from U+007F to U+009F.
bool is_control(char32_t c);

// True for the characters with the Unicode Default_Ignorable_Code_Point
// property: invisible marks such as the direction marks (RLM, RLO, PDF),
// zero-width joiners, the soft hyphen and variation selectors, which a text
// drawn without shaping shows as nothing.
bool is_default_ignorable(char32_t c);

// The text without White_Space characters at either end. Bytes that are not
// valid UTF-8 are never trimmed.
std::string_view trim(std::string_view s);

// Decodes the scalar value that starts at byte i and advances i past it.
// Invalid bytes decode as U+FFFD and advance by the length of the maximal
// invalid subpart, as the lossy repair does.
char32_t next_scalar(std::string_view s, std::size_t& i);

// Number of Unicode scalar values (invalid sequences count one each).
std::size_t count_scalars(std::string_view s);

// Nothing when s is valid UTF-8, else a description of the first fault
// ("invalid utf-8 sequence of 1 bytes from index 3").
Status check_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);

// s with every invalid sequence replaced by U+FFFD.
std::string make_valid_utf8(std::string_view s);

// A library's message made fit for a status line: valid UTF-8, trimmed, and
// cut after `max_scalars` characters with "…" appended. Parsers quote whole
// stretches of a damaged file in their errors.
std::string library_message(std::string_view s, std::size_t max_scalars = 200);

// How much of a key or value taken from a file a message quotes.
inline constexpr std::size_t kExcerptBytes = 64;
// How much of a path taken from a file a message quotes: every path the
// system writes itself (a cell of the longest clip name, a preset of the
// longest name) stands whole, a damaged file's endless one does not.
inline constexpr std::size_t kPathExcerptBytes = 512;

// A key or value from a file as a message quotes it: the text itself (made
// valid UTF-8) when it holds at most `max_bytes` bytes, else its first whole
// characters within `max_bytes` bytes and "…". Reads no more than that prefix,
// so a file's huge key costs a message nothing.
std::string excerpt(std::string_view s, std::size_t max_bytes = kExcerptBytes);

// What a text of one line shows in place of a line break (CR LF, LF or CR)
// of a name taken from a file: the line stays one line high, and the name
// still differs from the same name with a space.
inline constexpr std::string_view kLineBreakMark = "↵";

// Appends `s` to `out` with every line break (CR LF, LF or CR) made
// kLineBreakMark; reads no further once `out` holds more than `limit` bytes.
void append_one_line(std::string& out, std::string_view s, std::size_t limit = std::string::npos);

// `s` on one line (append_one_line), read no further than `limit` allows.
std::string one_line(std::string_view s, std::size_t limit = std::string::npos);

// The marks around a name inside a line of the editor (FIRST STRONG ISOLATE,
// POP DIRECTIONAL ISOLATE): visual_order lays the name out as a run of its
// own, in the direction of its first strong letter, and the line around it
// left to right. They are drawn as nothing, and the widget registry leaves
// them out.
inline constexpr std::string_view kNameStart = "\u2068";
inline constexpr std::string_view kNameEnd = "\u2069";

// A name put into a line of the editor that fmt formats: its one_line form,
// without a copy, and between kNameStart and kNameEnd when it holds writing
// that visual_order may change (needs_visual_order), so that the words and
// numbers after a right-to-left name keep their place; any other name
// formats as its one_line form alone. The marked form keeps the name's own
// embeddings, overrides and isolates inside its run (NameMarks): a closer
// without its opener is left out and what the name leaves open is closed at
// its end. For a line formatted in every frame.
struct Name {
    std::string_view text;
};

// The direction marks a name holds, followed as the bidirectional algorithm
// follows them inside the name's own isolate, so that none reaches the line
// around it: the openers LRE, RLE, LRO, RLO, LRI, RLI and FSI, and the
// closers PDF and PDI. Used by Name's formatting; allocates nothing.
class NameMarks {
public:
    // How many more openers than closers a name may keep open at once; an
    // opener beyond them is left out, with the closer that would match it.
    // Each opener raises the level by at most two, so with the line's level
    // and the name's isolate every mark kept stays within the algorithm's
    // 125 levels and takes effect.
    static constexpr std::size_t kMaxOpen = 60;

    // The length in bytes (3) of the direction mark at byte i of `s`, or 0
    // when none starts there.
    static std::size_t mark_at(std::string_view s, std::size_t i);

    // Takes the mark at byte i of the name (mark_at says one starts there)
    // and tells whether it stays: an opener does while fewer than kMaxOpen
    // are open; a PDI when an isolate of the name is open (it closes that
    // one and whatever embeddings were opened inside it); a PDF when the
    // innermost open mark is an embedding or override (it closes that).
    bool keep(std::string_view s, std::size_t i);

    // Appends to `out` the closers of what the name has left open, innermost
    // first: a PDF for an embedding or override, a PDI for an isolate.
    template <class Out>
    Out close(Out out) const {
        for (std::size_t k = 0; k < open_; ++k) {
            const std::string_view closer = (isolates_ >> k & 1) != 0 ? kPdi : kPdf;
            out = std::copy(closer.begin(), closer.end(), out);
        }
        return out;
    }

private:
    static constexpr std::string_view kPdf = "\u202C";
    static constexpr std::string_view kPdi = "\u2069";

    std::uint64_t isolates_ = 0;  // per open mark, innermost in bit 0: set for an isolate
    std::size_t open_ = 0;
    std::size_t isolates_open_ = 0;
    std::size_t overflow_isolates_ = 0;    // isolates opened beyond kMaxOpen, not yet closed
    std::size_t overflow_embeddings_ = 0;  // embeddings opened beyond kMaxOpen, not yet closed
};

// `s` assigned to `out` without the marks around names, as the widget
// registry keeps a shown text: every kNameStart and the kNameEnd that closes
// it. The marks of an isolate LRI or RLI opens, and a kNameEnd that closes
// none, stay as stored. Reuses `out`'s buffer.
void assign_unmarked(std::string& out, std::string_view s);

// A name from a file as a message of one line quotes it: its one_line form
// cut as excerpt cuts, reading no more of the name than that takes.
std::string excerpt_line(std::string_view s, std::size_t max_bytes = kExcerptBytes);

// A path from a file as a message of one line quotes it: excerpt_line within
// kPathExcerptBytes.
std::string excerpt_path(std::string_view s);

// Names from a file as a message lists them: joined by ", ", each cut as
// excerpt_line cuts and put between `quote` marks, at most `max_names` of
// them and then ", … ({n} in totaal)" when there are more, so a file of a
// hundred thousand names still gives a line a status bar can show.
std::string excerpt_list(std::span<const std::string> names, std::string_view quote = {}, std::size_t max_names = 20);

// The value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t c);

// Full Unicode lower-casing (one character may become several).
std::string to_lower(std::string_view s);

// Whether `s` holds a character written right to left (Hebrew, Arabic and the
// other scripts of U+0590..U+08FF, their presentation forms, the right-to-left
// blocks beyond U+FFFF) or a direction mark, embedding, override or isolate
// (LRM, RLM, LRE..RLO, PDF, LRI..PDI): the texts visual_order may change. A
// byte scan that allocates nothing and calls no library.
bool needs_visual_order(std::string_view s);

// The buffers visual_order works in, kept from call to call: once they have
// grown to the longest text, ordering texts again allocates nothing. One per
// thread; moving it keeps the buffers.
struct VisualOrderBuffers {
    struct Icu;  // the paragraph object and the UTF-16 copies, made at the first text that needs them
    struct IcuDeleter {
        void operator()(Icu* icu) const;
    };
    std::unique_ptr<Icu, IcuDeleter> icu;
    std::string out;  // the last text put in visual order
};

// `s`, logical UTF-8, in the order its characters are drawn from left to
// right, by the Unicode bidirectional algorithm. A text that holds a name
// marked by kNameStart is a line of the editor: it runs left to right, the
// interface's direction, and each marked name is a run of its own in the
// direction of its first strong letter. Any other text is taken as one name
// (or a finished message) and runs in the direction of its first strong
// character (left to right when it has none). Within that, numbers keep
// their order inside right-to-left text, brackets and other mirrored
// characters in a right-to-left run turn round, explicit marks, embeddings,
// overrides and isolates take effect and are then left out, and a reversed
// run's combining marks come before their base (DejaVu draws a Hebrew or
// Arabic mark over the glyph after it). Arabic letters are first given the
// presentation forms their neighbours join them in (lam and alef become one
// ligature). Line breaks (CR, LF, CR LF) end a paragraph and stay in place,
// each line ordered on its own. Invalid UTF-8 becomes U+FFFD.
// Returns `s` itself (the same bytes, no copy) when needs_visual_order is
// false, when it is longer than 256 MiB, or when the library fails; else a
// view of `buffers.out`, valid until the next call with these buffers.
std::string_view visual_order(std::string_view s, VisualOrderBuffers& buffers);

}  // namespace vtr::text

template <>
struct fmt::formatter<vtr::text::Name> {
    constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }

    template <class Context>
    auto format(const vtr::text::Name& name, Context& ctx) const {
        auto out = ctx.out();
        const std::string_view s = name.text;
        const bool marked = vtr::text::needs_visual_order(s);
        if (marked) out = std::copy(vtr::text::kNameStart.begin(), vtr::text::kNameStart.end(), out);
        // Copies the name up to byte i, then `instead` in place of the bytes to `next`.
        std::size_t start = 0;
        const auto replace = [&](std::size_t i, std::string_view instead, std::size_t next) {
            out = std::copy(s.begin() + static_cast<std::ptrdiff_t>(start), s.begin() + static_cast<std::ptrdiff_t>(i),
                            out);
            out = std::copy(instead.begin(), instead.end(), out);
            start = next;
        };
        vtr::text::NameMarks marks;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\r' || s[i] == '\n') {
                const std::size_t next = s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n' ? i + 2 : i + 1;
                replace(i, vtr::text::kLineBreakMark, next);
                i = next - 1;
            } else if (const std::size_t mark = vtr::text::NameMarks::mark_at(s, i); mark != 0) {
                if (!marks.keep(s, i)) replace(i, {}, i + mark);
                i += mark - 1;
            }
        }
        out = std::copy(s.begin() + static_cast<std::ptrdiff_t>(start), s.end(), out);
        if (!marked) return out;
        out = marks.close(out);
        return std::copy(vtr::text::kNameEnd.begin(), vtr::text::kNameEnd.end(), out);
    }
};
