// SPDX-License-Identifier: MIT
#include "core/render/pdf/pdf_fonts.hpp"

#include "core/base/logger.hpp"

#include <cairo-pdf.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include <fontconfig/fcfreetype.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

namespace ludra::pdf {
namespace {

// Japanese system fonts tried in order; the first file present gives the
// family used for Japanese text.
struct Candidate {
    // The path is UTF-8, and `index` picks the face inside a collection.
    const char* file;
    unsigned index;
};
constexpr Candidate kJapaneseCandidates[] = {
    {"C:/Windows/Fonts/YuGothM.ttc", 0},
    {"C:/Windows/Fonts/YuGothR.ttc", 0},
    {"C:/Windows/Fonts/meiryo.ttc", 0},
    {"C:/Windows/Fonts/BIZ-UDGothicR.ttc", 0},
    {"C:/Windows/Fonts/msgothic.ttc", 0},
    {"/System/Library/Fonts/ヒラギノ角ゴシック W3.ttc", 0},
    {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 0},
    {"/usr/share/fonts/noto-cjk/NotoSansCJKjp-Regular.otf", 0},
    {"/usr/share/fonts/truetype/noto/NotoSansCJK-Regular.ttc", 0},
};
constexpr const char* kLatinFamily = "Noto Sans";
constexpr const char* kMonoFamily = "Noto Sans Mono";
constexpr const char* kJapaneseFallback = "Noto Sans CJK JP";
constexpr const char* kEmojiFamily = "Noto Color Emoji";

// Built once per font path and shared by all threads. The font map is left out because each thread
// makes its own in pdf_font_set().
struct ConfigEntry {
    FcConfig* config = nullptr;  // null: the process's current configuration
    FontSet proto;               // everything but the font map
};

// Guards g_entries. Entries are never erased and sit behind unique_ptr, so a pointer to one stays
// valid after the lock is released.
std::mutex g_mutex;
std::map<std::string, std::unique_ptr<ConfigEntry>> g_entries;

bool file_exists(const char* path) {
    std::error_code ec;
    // The error_code overload makes a missing or unreadable path give false instead of throwing.
    // u8path reads the bytes as UTF-8, which the candidate with a Japanese file name needs.
    return std::filesystem::is_regular_file(std::filesystem::u8path(path), ec);
}

// Family name of one face of a font file, or nothing when it is no font.
std::optional<std::string> query_family(const std::string& path, unsigned index) {
    int count = 0;
    FcPattern* pat = FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(path.c_str()), index, nullptr, &count);
    if (!pat) return std::nullopt;
    std::optional<std::string> family;
    FcChar8* value = nullptr;
    // `value` points into the pattern, so the name is copied before the pattern is destroyed.
    if (FcPatternGetString(pat, FC_FAMILY, 0, &value) == FcResultMatch && value && *value) {
        std::string f(reinterpret_cast<const char*>(value));
        // Commas separate families in pango's lists.
        for (char& c : f)
            if (c == ',') c = ' ';
        family = f;
    }
    FcPatternDestroy(pat);
    return family;
}

bool same_family(const std::string& a, const std::string& b) {
    return FcStrCmpIgnoreCase(reinterpret_cast<const FcChar8*>(a.c_str()),
                              reinterpret_cast<const FcChar8*>(b.c_str())) == 0;
}

// The best match of `family` in `config`: its family and file.
std::pair<std::string, std::string> match_family(FcConfig* config, const std::string& family,
                                                 const FcCharSet** charset_out = nullptr) {
    // Fontconfig returns the nearest font it has, which may be of another family, so a caller that
    // needs exactly `family` must compare the returned name. Both strings stay empty when nothing
    // matches.
    std::pair<std::string, std::string> out;
    FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(family.c_str()));
    if (!pat) return out;
    // FcFontMatch expects a pattern that has been through both substitutions, configuration rules
    // first and defaults second.
    FcConfigSubstitute(config, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config, pat, &result);
    if (match) {
        FcChar8* value = nullptr;
        if (FcPatternGetString(match, FC_FAMILY, 0, &value) == FcResultMatch && value)
            out.first = reinterpret_cast<const char*>(value);
        if (FcPatternGetString(match, FC_FILE, 0, &value) == FcResultMatch && value)
            out.second = reinterpret_cast<const char*>(value);
        FcCharSet* cs = nullptr;
        if (charset_out && FcPatternGetCharSet(match, FC_CHARSET, 0, &cs) == FcResultMatch && cs)
            *charset_out = FcCharSetCopy(cs);
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pat);
    return out;
}

std::unique_ptr<ConfigEntry> make_entry(const std::string& ttf_path) {
    if (!FcInit()) throw std::runtime_error("fontconfig could not be initialised");
    auto entry = std::make_unique<ConfigEntry>();
    std::string user_family;
    if (!ttf_path.empty()) {
        // A collection uses its first face.
        auto family = file_exists(ttf_path.c_str()) ? query_family(ttf_path, 0) : std::nullopt;
        // A user font gets a configuration of its own, so that it does not show up in the
        // process's current one, which documents without a font file use.
        FcConfig* config = family ? FcInitLoadConfigAndFonts() : nullptr;
        if (config && FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(ttf_path.c_str()))) {
            entry->config = config;
            user_family = *family;
        } else {
            // Reached with a null `config` when the file is missing, is no font, or the
            // configuration could not be loaded. The entry then keeps a null config and an empty
            // user family, just as for an empty path.
            if (config) FcConfigDestroy(config);
            log_warning("PDF font file could not be loaded; using the default fonts", {{"path", ttf_path}});
        }
    }
    FcConfig* config = entry->config ? entry->config : FcConfigGetCurrent();

    std::string japanese = kJapaneseFallback;
    for (const auto& c : kJapaneseCandidates) {
        if (!file_exists(c.file)) continue;
        if (auto family = query_family(c.file, c.index)) {
            japanese = *family;
            break;
        }
    }
    // Pango tries the families from left to right. With a user font "Foo" and no Japanese
    // candidate present, the list is "Foo,Noto Sans,Noto Sans CJK JP", and the mono list puts
    // "Noto Sans Mono" in front of it.
    std::string body;
    if (!user_family.empty()) body = user_family + ",";
    body += kLatinFamily;
    body += ",";
    body += japanese;
    entry->proto.body_family = body;
    entry->proto.mono_family = std::string(kMonoFamily) + "," + body;
    entry->proto.user_family = user_family;

    const FcCharSet* emoji_chars = nullptr;
    auto [emoji_family, emoji_file] = match_family(config, kEmojiFamily, &emoji_chars);
    // The nearest match may be an ordinary font, so the name must agree. Otherwise emoji_family is
    // left unset, and EmojiPictures::picture() returns null when it is empty.
    if (same_family(emoji_family, kEmojiFamily) && emoji_chars) {
        entry->proto.emoji_family = kEmojiFamily;
        entry->proto.emoji_chars = emoji_chars;
    } else if (emoji_chars) {
        FcCharSetDestroy(const_cast<FcCharSet*>(emoji_chars));
    }
    return entry;
}

// Each thread keeps its own font maps: pango font maps are not shared across
// threads safely.
struct ThreadFontMaps {
    // Keyed by the entry's address, which is stable because g_entries keeps its entries.
    std::map<const ConfigEntry*, std::unique_ptr<FontSet>> sets;
    ~ThreadFontMaps() {
        for (auto& [entry, set] : sets)
            if (set->font_map) g_object_unref(set->font_map);
    }
};
thread_local ThreadFontMaps t_font_maps;

}  // namespace

bool FontSet::has_emoji(char32_t cp) const {
    return emoji_chars && FcCharSetHasChar(emoji_chars, static_cast<FcChar32>(cp));
}

// Works in two stages: the shared entry is found or made under the lock, then this thread's
// FontSet is found or made without it, since no other thread sees t_font_maps. The reference
// belongs to the calling thread and ends with it, so it must not be handed to a longer-lived
// thread.
const FontSet& pdf_font_set(const std::string& ttf_path) {
    const ConfigEntry* entry = nullptr;
    {
        std::lock_guard lock(g_mutex);
        auto& slot = g_entries[ttf_path];
        // If make_entry throws, the slot stays null and the next call for this path tries again.
        if (!slot) slot = make_entry(ttf_path);
        entry = slot.get();
    }
    auto& set = t_font_maps.sets[entry];
    if (!set) {
        auto fs = std::make_unique<FontSet>(entry->proto);
        // The FreeType type is asked for by name because the platform's default map may not be
        // built on fontconfig, which the cast below and the entry's configuration rely on.
        PangoFontMap* map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
        if (!map) throw std::runtime_error("pango has no FreeType font map");
        if (entry->config) pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), entry->config);
        fs->font_map = map;
        set = std::move(fs);
    }
    return *set;
}

bool pdf_fonts_usable() {
    // Decided once per process, on the first call; fonts installed later do not change the answer.
    static const bool usable = [] {
        try {
            // The callback throws the bytes away; only whether cairo can create a PDF surface
            // matters.
            cairo_surface_t* probe = cairo_pdf_surface_create_for_stream(
                [](void*, const unsigned char*, unsigned int) { return CAIRO_STATUS_SUCCESS; }, nullptr, 100, 100);
            const bool engine_ok = cairo_surface_status(probe) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(probe);
            if (!engine_ok) return false;
            // Must come before the lock below: pdf_font_set() takes g_mutex itself, and the mutex
            // is not recursive, so the other order would deadlock.
            pdf_font_set("");
            std::lock_guard lock(g_mutex);
            auto [family, file] = match_family(FcConfigGetCurrent(), kLatinFamily);
            // Any font file that exists is enough; the matched family need not be "Noto Sans".
            return !file.empty() && file_exists(file.c_str());
        } catch (...) {
            log_swallowed_exception("Ignored failure in pdf_fonts_usable");
            return false;
        }
    }();
    return usable;
}

}  // namespace ludra::pdf
