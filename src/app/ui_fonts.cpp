// The widget layer's font atlas: the embedded DejaVu fonts and the CJK font
// the system has, built into the toolkit's atlas with the characters the
// layer's texts show. Shares the layer's state through ui_state.hpp.

#include "app/ui_fonts.hpp"

#include <imgui.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "app/ui_state.hpp"
#include "project/text.hpp"

#ifndef VTR_FONT_DIR
#error "VTR_FONT_DIR names the folder of the DejaVu fonts embedded at build time"
#endif

// The font files' bytes, copied into read-only data by the assembler.
#define VTR_EMBED_FONT(sym, file)                                                \
    extern "C" const unsigned char vtr_font_##sym[];                             \
    extern "C" const std::uint64_t vtr_font_##sym##_size;                        \
    asm(".pushsection .rodata.vtr_fonts,\"a\"\n"                                 \
        ".balign 16\n"                                                           \
        ".globl vtr_font_" #sym "\n"                                             \
        ".hidden vtr_font_" #sym "\n"                                            \
        "vtr_font_" #sym ":\n"                                                   \
        ".incbin \"" VTR_FONT_DIR "/" file "\"\n"                                \
        "vtr_font_" #sym "_end:\n"                                               \
        ".balign 8\n"                                                            \
        ".globl vtr_font_" #sym "_size\n"                                        \
        ".hidden vtr_font_" #sym "_size\n"                                       \
        "vtr_font_" #sym "_size:\n"                                              \
        ".quad vtr_font_" #sym "_end - vtr_font_" #sym "\n"                      \
        ".popsection\n");

VTR_EMBED_FONT(sans, "DejaVuSans.ttf")
VTR_EMBED_FONT(sans_bold, "DejaVuSans-Bold.ttf")
VTR_EMBED_FONT(mono, "DejaVuSansMono.ttf")

namespace vtr::ui {

namespace {

// The glyphs every atlas holds: Latin-1, Latin Extended-A, the few signs the
// program's texts use (– — … → ↵ − ≠ ✔) and the replacement character, which
// the toolkit draws for a character no font has. Any other character is built
// into the atlas while texts show it, so that an editor showing only these
// costs no more memory or time than before.
const ImWchar kGlyphRanges[] = {
    0x0020, 0x00FF, 0x0100, 0x017F, 0x2013, 0x2014, 0x2026, 0x2026, 0x2192, 0x2192,
    0x21B5, 0x21B5, 0x2212, 0x2212, 0x2260, 0x2260, 0x2714, 0x2714, 0xFFFD, 0xFFFD,
};

// The slot of a character every atlas draws: the fixed set and the marks.
constexpr std::uint16_t kAlways = 0xFFFF;
static_assert(kAtlasGlyphs < kAlways);

// The font for Chinese, Japanese and Korean, which DejaVu lacks, by its Debian
// path: the package scripts/bootstrap installs (WenQuanYi Micro Hei: Hanzi,
// kana and Hangul in 5 MB), then larger ones a desktop may have instead.
constexpr const char* kCjkFontPaths[] = {
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",             // fonts-wqy-microhei
    "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",  // fonts-droid-fallback
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",     // fonts-noto-cjk
};
constexpr std::size_t kMaxFontBytes = std::size_t{1} << 30;

// Whether `c` lies in the blocks of Chinese, Japanese and Korean writing
// (radicals, kana, Hangul, ideographs, their compatibility and full-width
// forms), none of which DejaVu has.
bool is_cjk(char32_t c) {
    return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xA960 && c <= 0xA97F) ||
           (c >= 0xAC00 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFFEF);
}

std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Whether `data` starts like a TrueType or OpenType font, or a collection of
// them, whose first font's table directory and tables lie inside it: the
// toolkit's font reader trusts those offsets.
bool readable_font(const unsigned char* data, std::size_t size) {
    if (size < 12) return false;
    std::size_t font = 0;
    if (std::memcmp(data, "ttcf", 4) == 0) {
        const std::uint32_t version = be32(data + 4);
        if (size < 16 || (version != 0x00010000 && version != 0x00020000) || be32(data + 8) == 0) return false;
        font = be32(data + 12);
        if (font > size - 12) return false;
    }
    const std::uint32_t tag = be32(data + font);
    if (tag != 0x00010000 && tag != 0x4F54544F /* OTTO */ && tag != 0x74727565 /* true */) return false;
    const std::size_t tables = std::size_t{data[font + 4]} << 8 | data[font + 5];
    if (tables > (size - font - 12) / 16) return false;
    for (std::size_t t = 0; t < tables; ++t) {
        const unsigned char* entry = data + font + 12 + 16 * t;
        if (std::uint64_t{be32(entry + 8)} + be32(entry + 12) > size) return false;
    }
    return true;
}

// The font file at `path` mapped read-only, or nothing when it is missing,
// not a regular file or not a font: only the pages the glyphs of the texts
// touch are ever read.
MappedFont map_font(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    MappedFont font;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
        static_cast<std::uint64_t>(info.st_size) <= kMaxFontBytes) {
        const auto size = static_cast<std::size_t>(info.st_size);
        void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data != MAP_FAILED) {
            if (readable_font(static_cast<const unsigned char*>(data), size))
                font = MappedFont{static_cast<const unsigned char*>(data), size};
            else
                ::munmap(data, size);
        }
    }
    ::close(fd);
    return font;
}

void unmap_font(MappedFont& font) {
    if (font.data) ::munmap(const_cast<unsigned char*>(font.data), font.size);
    font = {};
}

// The CJK font, looked for once a text needs one of its characters. Without
// one those characters show as the replacement character, and the program
// says once which package brings the font.
const MappedFont* cjk_font(FontAtlas& a) {
    if (!a.cjk_looked_for) {
        a.cjk_looked_for = true;
        for (const char* path : kCjkFontPaths) {
            a.cjk = map_font(path);
            if (a.cjk.data) break;
        }
        static bool said = false;
        if (!a.cjk.data && !said) {
            said = true;
            std::fputs("vantorell-renderer: geen lettertype voor Chinees, Japans en Koreaans gevonden (Debian-pakket "
                       "fonts-wqy-microhei); zulke tekens verschijnen als \xEF\xBF\xBD\n",
                       stderr);
        }
    }
    return a.cjk.data ? &a.cjk : nullptr;
}

// The invisible marks below U+10000, looked up once in the process.
const std::vector<ImWchar>& all_marks() {
    static const std::vector<ImWchar> marks = [] {
        std::vector<ImWchar> out;
        for (char32_t c = 0; c < 0x10000; ++c)
            if (text::is_default_ignorable(c)) out.push_back(static_cast<ImWchar>(c));
        return out;
    }();
    return marks;
}

// The fixed set and every invisible mark always drawn, the marks as nothing
// (they take no pixels of the atlas, a few dozen glyphs of each font); room
// for the held characters, so that choosing them never allocates.
void seed_glyphs(FontAtlas& a) {
    a.slots.assign(0x10000, 0);
    a.wanted_bits.assign(0x10000 / 64, 0);
    a.held.reserve(kAtlasGlyphs);
    a.left.reserve(kAtlasGlyphs);
    for (std::size_t r = 0; r + 1 < std::size(kGlyphRanges); r += 2)
        for (char32_t c = kGlyphRanges[r]; c <= kGlyphRanges[r + 1]; ++c) a.slots[c] = kAlways;
    for (const ImWchar c : all_marks()) a.slots[c] = kAlways;
}

// The characters the next atlas holds: every one the last frame showed, then
// those it met and the atlas lacked, in the order met, then of the others the
// ones shown most recently, up to kAtlasGlyphs.
void choose_held(FontAtlas& a) {
    a.left.clear();
    std::size_t shown = 0;
    for (const HeldGlyph& glyph : a.held) {
        if (glyph.met == a.frame)
            a.held[shown++] = glyph;
        else
            a.left.push_back(glyph);
    }
    a.held.resize(shown);
    for (const ImWchar c : a.wanted) {
        if (a.held.size() == kAtlasGlyphs) break;
        a.held.push_back(HeldGlyph{c, a.frame});
    }
    std::sort(a.left.begin(), a.left.end(), [](const HeldGlyph& x, const HeldGlyph& y) { return x.met > y.met; });
    for (std::size_t i = 0; i < a.left.size() && a.held.size() < kAtlasGlyphs; ++i) a.held.push_back(a.left[i]);
    // Those left out lose their slot; every held one gets its own again.
    for (const HeldGlyph& glyph : a.left) a.slots[glyph.code] = 0;
    for (std::size_t i = 0; i < a.held.size(); ++i) a.slots[a.held[i].code] = static_cast<std::uint16_t>(i + 1);
}

// The glyph ranges of the atlas in `a.ranges`: the fixed set, then one range
// per held character, then the end mark. Returns where the held ones start,
// the ranges the fallback fonts are merged with.
std::size_t make_ranges(FontAtlas& a) {
    a.ranges.assign(std::begin(kGlyphRanges), std::end(kGlyphRanges));
    const std::size_t held = a.ranges.size();
    for (const HeldGlyph& glyph : a.held) {
        a.ranges.push_back(glyph.code);
        a.ranges.push_back(glyph.code);
    }
    a.ranges.push_back(0);
    return held;
}

// Adds a font over bytes the layer keeps alive. The atlas would copy bytes it
// does not own, once per font, so it is told it owns them and they are taken
// back before it would free them (release_font_data).
ImFont* add_font(const unsigned char* data, std::size_t size, float points, const ImWchar* ranges,
                 bool merge = false) {
    ImFontConfig config;
    config.FontDataOwnedByAtlas = true;
    config.MergeMode = merge;
    // Wide glyphs gain little from horizontal oversampling, which would
    // double their share of the atlas.
    config.OversampleH = merge ? 1 : 2;
    config.PixelSnapH = true;
    return ImGui::GetIO().Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(data), static_cast<int>(size),
                                                      points, &config, ranges);
}

// Takes the font bytes back from the atlas, which frees what it owns when it
// is cleared or destroyed.
void release_font_data() {
    for (ImFontConfig& config : ImGui::GetIO().Fonts->ConfigData) config.FontData = nullptr;
}

// Each mark advances by nothing and draws nothing, in every font.
void blank_marks(State& s) {
    for (ImFont* font : s.fonts) {
        for (const ImWchar c : all_marks()) {
            if (const ImFontGlyph* glyph = font->FindGlyphNoFallback(c)) {
                auto* blank = const_cast<ImFontGlyph*>(glyph);
                blank->AdvanceX = 0;
                blank->Visible = 0;
            } else {
                font->AddGlyph(nullptr, c, 0, 0, 0, 0, 0, 0, 0, 0, 0);
            }
        }
        font->BuildLookupTable();
    }
}

// One font of the editor: DejaVu, and once texts asked for characters beyond
// the fixed set, the fonts that may have them merged in behind it.
struct FontSource {
    const unsigned char* data;
    std::uint64_t size;
    float points;
    bool sans_behind;  // DejaVu Sans, for what the monospace font lacks (Hebrew)
};

// Builds the atlas anew: the fixed set, the held characters and the marks
// drawn as nothing. Between frames only (the atlas is locked inside one); the
// painter then uploads it again.
void build_fonts(State& s) {
    const FontSource sources[] = {
        {vtr_font_sans, vtr_font_sans_size, kBodySize, false},               // Font::Body
        {vtr_font_sans_bold, vtr_font_sans_bold_size, kHeadingSize, false},  // Font::Heading
        {vtr_font_mono, vtr_font_mono_size, kBodySize, true},                // Font::Mono
        {vtr_font_sans, vtr_font_sans_size, 12, false},                      // Font::Paint12
        {vtr_font_sans, vtr_font_sans_size, 14, false},                      // Font::Paint14
    };
    static_assert(std::size(sources) == std::extent_v<decltype(State::fonts)>);
    ImGuiIO& io = ImGui::GetIO();
    FontAtlas& a = s.atlas;
    const std::size_t held = make_ranges(a);
    const bool any_held = !a.held.empty();
    const bool any_cjk = std::any_of(a.held.begin(), a.held.end(), [](const HeldGlyph& g) { return is_cjk(g.code); });
    const MappedFont* cjk = any_cjk ? cjk_font(a) : nullptr;
    for (;;) {
        release_font_data();
        io.Fonts->Clear();
        for (std::size_t f = 0; f < std::size(sources); ++f) {
            const FontSource& source = sources[f];
            s.fonts[f] = add_font(source.data, source.size, source.points, a.ranges.data());
            if (any_held && source.sans_behind)
                add_font(vtr_font_sans, vtr_font_sans_size, source.points, a.ranges.data() + held, true);
            if (cjk) add_font(cjk->data, cjk->size, source.points, a.ranges.data() + held, true);
        }
        // Headless frames need a built atlas too; the painter uploads it later.
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        if (pixels != nullptr || !cjk) break;
        // A CJK font the toolkit cannot read is left out; DejaVu always builds.
        unmap_font(a.cjk);
        cjk = nullptr;
    }
    assert(io.Fonts->IsBuilt() && "the embedded DejaVu fonts build an atlas");
    io.FontDefault = s.fonts[static_cast<int>(Font::Body)];
    blank_marks(s);
    ++a.builds;
}

}  // namespace

void create_fonts(State& s) {
    seed_glyphs(s.atlas);
    build_fonts(s);
}

void destroy_fonts(State& s) {
    release_font_data();
    unmap_font(s.atlas.cjk);
}

void note_glyphs(std::string_view text) {
    assert(g_state && "ui::create_context was not called");
    FontAtlas& a = g_state->atlas;
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const char32_t c = text::next_scalar(text, i);
        // The toolkit's glyphs have 16-bit codes: it draws the replacement
        // character for anything beyond.
        if (c > 0xFFFF) continue;
        const std::uint16_t slot = a.slots[c];
        if (slot == kAlways) continue;
        if (slot != 0) {
            HeldGlyph& glyph = a.held[slot - 1];
            if (glyph.met != a.frame) {
                glyph.met = a.frame;
                ++a.held_met;
            }
            continue;
        }
        std::uint64_t& word = a.wanted_bits[c >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (c & 63);
        if ((word & bit) != 0) continue;
        word |= bit;
        a.wanted.push_back(static_cast<ImWchar>(c));
    }
}

void end_glyph_frame(State& s) {
    FontAtlas& a = s.atlas;
    const bool room = a.held.size() < kAtlasGlyphs || a.held_met < a.held.size();
    a.rebuild = !a.wanted.empty() && room;
    a.lay_out_again = a.rebuild && !a.lay_out_again;
    if (a.rebuild && s.frame) s.frame->repaint_now = true;
}

void update_glyphs(State& s) {
    FontAtlas& a = s.atlas;
    if (a.rebuild) {
        choose_held(a);
        build_fonts(s);
        reload_font_texture_gl();
        a.rebuild = false;
    }
    for (const ImWchar c : a.wanted) a.wanted_bits[c >> 6] &= ~(std::uint64_t{1} << (c & 63));
    a.wanted.clear();
    a.held_met = 0;
    ++a.frame;
}

bool lay_out_again() { return g_state && g_state->atlas.lay_out_again; }

std::uint64_t font_atlas_builds() { return g_state ? g_state->atlas.builds : 0; }

}  // namespace vtr::ui
