#include "project/text.hpp"

#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/ushape.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <fmt/format.h>

#include <cassert>
#include <cstdint>
#include <vector>

namespace vtr::text {

bool is_white_space(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_default_ignorable(char32_t c) {
    return c <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

namespace {

// Length of the valid sequence at i, or 0 with `bad` set to the length of the
// maximal invalid subpart (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad, char32_t& out) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c0 = b(i);
    bad = 1;
    if (c0 < 0x80) {
        out = c0;
        return 1;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (c0 >= 0xC2 && c0 <= 0xDF) { need = 1; cp = c0 & 0x1F; }
    else if (c0 == 0xE0) { need = 2; lo = 0xA0; cp = c0 & 0x0F; }
    else if (c0 >= 0xE1 && c0 <= 0xEC) { need = 2; cp = c0 & 0x0F; }
    else if (c0 == 0xED) { need = 2; hi = 0x9F; cp = c0 & 0x0F; }
    else if (c0 >= 0xEE && c0 <= 0xEF) { need = 2; cp = c0 & 0x0F; }
    else if (c0 == 0xF0) { need = 3; lo = 0x90; cp = c0 & 0x07; }
    else if (c0 >= 0xF1 && c0 <= 0xF3) { need = 3; cp = c0 & 0x07; }
    else if (c0 == 0xF4) { need = 3; hi = 0x8F; cp = c0 & 0x07; }
    else return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        const unsigned char ck = b(i + k);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (ck < l || ck > h) return 0;
        cp = (cp << 6) | (ck & 0x3F);
        bad = k + 1;
    }
    out = cp;
    return need + 1;
}

}  // namespace

char32_t next_scalar(std::string_view s, std::size_t& i) {
    std::size_t bad;
    char32_t cp = 0xFFFD;
    const std::size_t n = sequence_length(s, i, bad, cp);
    if (n == 0) {
        i += bad;
        return 0xFFFD;
    }
    i += n;
    return cp;
}

std::string_view trim(std::string_view s) {
    // Leading: decode forward.
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t next = start, bad;
        char32_t cp;
        if (sequence_length(s, start, bad, cp) == 0 || !is_white_space(cp)) break;
        next_scalar(s, next);
        start = next;
    }
    // Trailing: step back over continuation bytes to each scalar's start.
    std::size_t end = s.size();
    while (end > start) {
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
        std::size_t bad;
        char32_t cp;
        if (sequence_length(s, k, bad, cp) != end - k || !is_white_space(cp)) break;
        end = k;
    }
    return s.substr(start, end - start);
}

std::size_t count_scalars(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) next_scalar(s, i);
    return n;
}

Status check_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad;
        char32_t cp;
        const std::size_t n = sequence_length(s, i, bad, cp);
        if (n == 0) {
            if (i + bad >= s.size() && bad < 4 && static_cast<unsigned char>(s[i]) >= 0xC2 &&
                static_cast<unsigned char>(s[i]) <= 0xF4)
                return Err(fmt::format("incomplete utf-8 byte sequence from index {}", i));
            return Err(fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, i));
        }
        i += n;
    }
    return {};
}

bool is_valid_utf8(std::string_view s) { return check_utf8(s).ok(); }

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string library_message(std::string_view s, std::size_t max_scalars) {
    // No scalar takes more than 4 bytes, so only a bounded prefix is repaired.
    const std::string_view trimmed = trim(s);
    const std::string valid = make_valid_utf8(trimmed.substr(0, 4 * max_scalars + 4));
    std::size_t i = 0;
    for (std::size_t n = 0; n < max_scalars && i < valid.size(); ++n) next_scalar(valid, i);
    if (i >= valid.size() && trimmed.size() <= 4 * max_scalars + 4) return valid;
    std::string out(trim(std::string_view(valid).substr(0, i)));
    out += "…";
    return out;
}

std::string excerpt(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return make_valid_utf8(s);
    // Back to the start of the character the limit falls in.
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return make_valid_utf8(s.substr(0, cut)) + "…";
}

void append_one_line(std::string& out, std::string_view s, std::size_t limit) {
    for (std::size_t i = 0; i < s.size() && out.size() <= limit; ++i) {
        const char c = s[i];
        if (c != '\r' && c != '\n') {
            out.push_back(c);
            continue;
        }
        if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
        out.append(kLineBreakMark);
    }
}

std::string one_line(std::string_view s, std::size_t limit) {
    std::string out;
    append_one_line(out, s, limit);
    return out;
}

void assign_unmarked(std::string& out, std::string_view s) {
    out.clear();
    // The isolates open at this point, innermost in bit 0: set for one a name
    // mark opened, clear for one LRI or RLI opened. Every isolate mark is three
    // bytes that start with E2 81.
    std::uint64_t by_name = 0;
    std::size_t open = 0;
    std::size_t from = 0;
    for (std::size_t at = s.find("\xE2\x81"); at != std::string_view::npos && at + 2 < s.size();
         at = s.find("\xE2\x81", at + 2)) {
        const auto third = static_cast<unsigned char>(s[at + 2]);
        bool drop = false;
        if (third >= 0xA6 && third <= 0xA8) {  // LRI, RLI, FSI
            drop = third == 0xA8;
            by_name = by_name << 1 | std::uint64_t{drop};
            ++open;
        } else if (third == 0xA9 && open > 0) {  // PDI, closing the innermost
            drop = (by_name & 1) != 0;
            by_name >>= 1;
            --open;
        }
        if (!drop) continue;
        out.append(s.substr(from, at - from));
        from = at + 3;
    }
    out.append(s.substr(from));
}

std::size_t NameMarks::mark_at(std::string_view s, std::size_t i) {
    if (i + 2 >= s.size() || s[i] != '\xE2') return 0;
    const auto second = static_cast<unsigned char>(s[i + 1]);
    const auto third = static_cast<unsigned char>(s[i + 2]);
    const bool embedding = second == 0x80 && third >= 0xAA && third <= 0xAE;  // LRE, RLE, PDF, LRO, RLO
    const bool isolate = second == 0x81 && third >= 0xA6 && third <= 0xA9;    // LRI, RLI, FSI, PDI
    return embedding || isolate ? 3 : 0;
}

bool NameMarks::keep(std::string_view s, std::size_t i) {
    assert(mark_at(s, i) != 0 && "keep is given a direction mark");
    const auto third = static_cast<unsigned char>(s[i + 2]);
    const bool isolate = s[i + 1] == '\x81';
    // The bidirectional algorithm's own bookkeeping (its rules X2 to X7),
    // with the name's isolate as the outermost level: a mark it would ignore
    // is left out, so nothing the name holds can close the name's isolate or
    // reach past it.
    if (isolate && third != 0xA9) {  // LRI, RLI, FSI
        if (open_ == kMaxOpen || overflow_isolates_ > 0 || overflow_embeddings_ > 0) {
            ++overflow_isolates_;
            return false;
        }
        isolates_ = isolates_ << 1 | 1;
        ++open_;
        ++isolates_open_;
        return true;
    }
    if (isolate) {  // PDI
        if (overflow_isolates_ > 0) {
            --overflow_isolates_;
            return false;
        }
        if (isolates_open_ == 0) return false;
        // Closes its isolate and every embedding opened inside it.
        overflow_embeddings_ = 0;
        while ((isolates_ & 1) == 0) {
            isolates_ >>= 1;
            --open_;
        }
        isolates_ >>= 1;
        --open_;
        --isolates_open_;
        return true;
    }
    if (third != 0xAC) {  // LRE, RLE, LRO, RLO
        if (open_ == kMaxOpen || overflow_isolates_ > 0 || overflow_embeddings_ > 0) {
            if (overflow_isolates_ == 0) ++overflow_embeddings_;
            return false;
        }
        isolates_ <<= 1;
        ++open_;
        return true;
    }
    // PDF
    if (overflow_isolates_ > 0) return false;
    if (overflow_embeddings_ > 0) {
        --overflow_embeddings_;
        return false;
    }
    if (open_ == 0 || (isolates_ & 1) != 0) return false;
    isolates_ >>= 1;
    --open_;
    return true;
}

std::string excerpt_line(std::string_view s, std::size_t max_bytes) {
    return excerpt(one_line(s, max_bytes), max_bytes);
}

std::string excerpt_path(std::string_view s) { return excerpt_line(s, kPathExcerptBytes); }

std::string excerpt_list(std::span<const std::string> names, std::string_view quote, std::size_t max_names) {
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < max_names; ++i) {
        if (i) out += ", ";
        out += quote;
        out += excerpt_line(names[i]);
        out += quote;
    }
    if (names.size() > max_names) out += fmt::format(", … ({} in totaal)", names.size());
    return out;
}

std::string make_valid_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) append_utf8(out, next_scalar(s, i));
    return out;
}

std::string to_lower(std::string_view s) {
    const std::string valid = make_valid_utf8(s);
    // UTF-8 -> UTF-16, lower-case with the root locale, back to UTF-8.
    UErrorCode status = U_ZERO_ERROR;
    int32_t len16 = 0;
    u_strFromUTF8(nullptr, 0, &len16, valid.data(), static_cast<int32_t>(valid.size()), &status);
    status = U_ZERO_ERROR;
    std::vector<UChar> src(static_cast<std::size_t>(len16) + 1);
    u_strFromUTF8(src.data(), len16 + 1, nullptr, valid.data(), static_cast<int32_t>(valid.size()), &status);
    if (U_FAILURE(status)) return valid;

    std::vector<UChar> dst(src.size() * 3 + 4);
    status = U_ZERO_ERROR;
    int32_t lower_len = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(), len16, "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        dst.resize(static_cast<std::size_t>(lower_len) + 1);
        status = U_ZERO_ERROR;
        lower_len = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(), len16, "", &status);
    }
    if (U_FAILURE(status)) return valid;

    std::string out(static_cast<std::size_t>(lower_len) * 3 + 1, '\0');
    int32_t len8 = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len8, dst.data(), lower_len, &status);
    if (U_FAILURE(status)) return valid;
    out.resize(static_cast<std::size_t>(len8));
    return out;
}

namespace {

// Whether `c` is written right to left or sets a direction. It may say yes to
// a few characters of those blocks that are neutral (Arabic digits, marks):
// ordering them costs a library call and changes nothing.
bool needs_order(char32_t c) {
    return (c >= 0x0590 && c <= 0x08FF) ||                       // Hebrew, Arabic, Syriac, Thaana, N'Ko, ...
           c == 0x200E || c == 0x200F ||                         // LRM, RLM
           (c >= 0x202A && c <= 0x202E) ||                       // LRE, RLE, PDF, LRO, RLO
           (c >= 0x2066 && c <= 0x2069) ||                       // LRI, RLI, FSI, PDI
           (c >= 0xFB1D && c <= 0xFDFF) ||                       // Hebrew and Arabic presentation forms
           (c >= 0xFE70 && c <= 0xFEFE) ||                       // Arabic presentation forms-B
           (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);  // right-to-left scripts beyond U+FFFF
}

// The longest text put in visual order: ICU counts in 32-bit lengths, and a
// text's UTF-8 form may take three bytes per UTF-16 unit.
constexpr std::size_t kMaxOrderedBytes = std::size_t{256} << 20;

}  // namespace

bool needs_visual_order(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        if (needs_order(next_scalar(s, i))) return true;
    }
    return false;
}

struct VisualOrderBuffers::Icu {
    UBiDi* bidi = nullptr;      // keeps its own arrays from one text to the next
    std::vector<UChar> logical;  // the text in UTF-16
    std::vector<UChar> shaped;   // that text with Arabic letters in their joined forms
    std::vector<UChar> visual;   // the text in visual order

    ~Icu() {
        if (bidi) ubidi_close(bidi);
    }
};

void VisualOrderBuffers::IcuDeleter::operator()(Icu* icu) const { delete icu; }

std::string_view visual_order(std::string_view s, VisualOrderBuffers& buffers) {
    if (s.size() > kMaxOrderedBytes || !needs_visual_order(s)) return s;
    if (!buffers.icu) buffers.icu.reset(new VisualOrderBuffers::Icu);
    VisualOrderBuffers::Icu& icu = *buffers.icu;
    if (!icu.bidi) {
        icu.bidi = ubidi_open();
        if (!icu.bidi) return s;
        // A line break takes the base level, so each line keeps its place.
        ubidi_orderParagraphsLTR(icu.bidi, true);
    }

    // The text in UTF-16, whose units never outnumber the UTF-8 bytes.
    UErrorCode status = U_ZERO_ERROR;
    icu.logical.resize(s.size());
    int32_t length = 0;
    u_strFromUTF8WithSub(icu.logical.data(), static_cast<int32_t>(icu.logical.size()), &length, s.data(),
                         static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return s;
    const UChar* text = icu.logical.data();

    // Arabic letters joined to their neighbours, while still in logical order:
    // a font draws each form as a glyph of its own, left to right.
    const auto arabic = [](UChar u) { return u >= 0x0600 && u <= 0x06FF; };
    if (std::any_of(icu.logical.begin(), icu.logical.begin() + length, arabic)) {
        icu.shaped.resize(static_cast<std::size_t>(length));
        const int32_t shaped = u_shapeArabic(text, length, icu.shaped.data(), length,
                                             U_SHAPE_LETTERS_SHAPE | U_SHAPE_TEXT_DIRECTION_LOGICAL, &status);
        if (U_FAILURE(status)) return s;
        text = icu.shaped.data();
        length = shaped;
    }

    // The levels: a line of the editor with its names marked runs left to
    // right, anything else in the direction of its first strong character.
    // Then the runs reversed, mirrored characters turned and the marks left
    // out. A reversed run's combining marks come before their base: the fonts
    // draw a Hebrew or Arabic mark over the glyph that follows it.
    const bool line = s.find(kNameStart) != std::string_view::npos;
    ubidi_setPara(icu.bidi, text, length, line ? UBIDI_LTR : UBIDI_DEFAULT_LTR, nullptr, &status);
    if (U_FAILURE(status)) return s;
    icu.visual.resize(static_cast<std::size_t>(length));
    const int32_t ordered =
        ubidi_writeReordered(icu.bidi, icu.visual.data(), length, UBIDI_DO_MIRRORING | UBIDI_REMOVE_BIDI_CONTROLS, &status);
    if (U_FAILURE(status)) return s;

    // Back to UTF-8: at most three bytes a unit.
    buffers.out.resize(3 * static_cast<std::size_t>(ordered));
    int32_t bytes = 0;
    u_strToUTF8(buffers.out.data(), static_cast<int32_t>(buffers.out.size()), &bytes, icu.visual.data(), ordered,
                &status);
    if (U_FAILURE(status)) return s;
    buffers.out.resize(static_cast<std::size_t>(bytes));
    return buffers.out;
}

}  // namespace vtr::text
