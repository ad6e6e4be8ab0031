// SPDX-License-Identifier: MIT
#include "core/search/text_fold_p.hpp"

#include "core/base/text_util.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>

#include <memory>
#include <unordered_map>
#include <vector>

namespace ludra::search {
namespace {

// Turns each code point of a text into the folded form and kind that decide how the tokenizer
// splits it, with ICU supplying categories, scripts and normalization. next_utf8 decodes one
// character and moves the caller's index on; fold_char then returns its cached form, calling
// compute the first time a thread meets it. ICU works on UTF-16, so compute converts to it,
// normalizes, and converts back before storing UTF-8. compose_sound_mark stands apart from this
// path and serves characters whose sound mark arrives separately.
bool in_range(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

bool is_joiner(char32_t c) {
    return c == 0x200C || c == 0x200D || in_range(c, 0xFE00, 0xFE0F) || in_range(c, 0xE0100, 0xE01EF) ||
           in_range(c, 0x1F3FB, 0x1F3FF);  // skin tone modifiers belong to the emoji before them
}

bool is_cjk_script(UScriptCode s) {
    return s == USCRIPT_HAN || s == USCRIPT_HIRAGANA || s == USCRIPT_KATAKANA || s == USCRIPT_HANGUL;
}

// A script of its own settles the matter; only Common and Inherited characters go on to the script
// extensions.
bool is_cjk(char32_t c, UScriptCode script) {
    if (is_cjk_script(script)) return true;
    if (script != USCRIPT_COMMON && script != USCRIPT_INHERITED) return false;
    // The prolonged sound mark, sound marks and half-width forms are shared
    // between the Japanese scripts.
    return uscript_hasScript(c, USCRIPT_HIRAGANA) || uscript_hasScript(c, USCRIPT_KATAKANA) ||
           uscript_hasScript(c, USCRIPT_HAN) || uscript_hasScript(c, USCRIPT_HANGUL);
}

bool is_letter_digit_or_mark(int8_t gc) {
    switch (gc) {
        case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER: case U_MODIFIER_LETTER:
        case U_OTHER_LETTER: case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
        case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

std::u16string to_u16(char32_t c) {
    std::u16string s;
    if (c < 0x10000) {
        s.push_back(static_cast<char16_t>(c));
    } else {
        // U+20BB7 leaves 0x10BB7 here: the top bits 0x42 give D842, the low ten bits 0x3B7 give
        // DFB7.
        c -= 0x10000;
        s.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        s.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
    return s;
}

std::u16string normalize(const UNormalizer2* norm, const std::u16string& in) {
    UErrorCode err = U_ZERO_ERROR;
    char16_t buf[64];
    int32_t n = unorm2_normalize(norm, reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()),
                                 reinterpret_cast<UChar*>(buf), 64, &err);
    // A result that does not fit the buffer makes ICU report an error, and the input then comes
    // back unchanged.
    if (U_FAILURE(err) || n > 64) return in;
    return std::u16string(buf, static_cast<std::size_t>(n));
}

// The result can be longer than the input: ß becomes ss.
std::u16string fold_case(const std::u16string& in) {
    UErrorCode err = U_ZERO_ERROR;
    char16_t buf[96];
    int32_t n = u_strFoldCase(reinterpret_cast<UChar*>(buf), 96, reinterpret_cast<const UChar*>(in.data()),
                              static_cast<int32_t>(in.size()), U_FOLD_CASE_DEFAULT, &err);
    if (U_FAILURE(err) || n > 96) return in;
    return std::u16string(buf, static_cast<std::size_t>(n));
}

std::u32string to_u32(const std::u16string& s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size()) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        out.push_back(c);
    }
    return out;
}

const UNormalizer2* nfkc() {
    // ICU owns this shared instance, so it is fetched once and must not be closed.
    static const UNormalizer2* n = [] {
        UErrorCode err = U_ZERO_ERROR;
        return unorm2_getNFKCInstance(&err);
    }();
    return n;
}
const UNormalizer2* nfkd() {
    static const UNormalizer2* n = [] {
        UErrorCode err = U_ZERO_ERROR;
        return unorm2_getNFKDInstance(&err);
    }();
    return n;
}
const UNormalizer2* nfc() {
    static const UNormalizer2* n = [] {
        UErrorCode err = U_ZERO_ERROR;
        return unorm2_getNFCInstance(&err);
    }();
    return n;
}

FoldedChar compute(char32_t c) {
    FoldedChar f;
    if (c == 0xFFFD || c > 0x10FFFF || in_range(c, 0xD800, 0xDFFF)) return f;
    // Must come before the category tests: variation selectors are non-spacing marks and would
    // pass there as letters or marks.
    if (is_joiner(c)) {
        f.kind = CharKind::Joiner;
        return f;
    }
    const int8_t gc = u_charType(static_cast<UChar32>(c));
    UErrorCode err = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &err);
    // Tested before the word branch, since Han and Kana are letters too. The category test keeps
    // out punctuation such as 、, which these scripts share.
    if (is_letter_digit_or_mark(gc) && is_cjk(c, script)) {
        f.kind = CharKind::Cjk;
        // Narrow Katakana and compatibility ideographs become their usual forms.
        std::u32string folded = to_u32(normalize(nfkc(), to_u16(c)));
        for (char32_t x : folded) {
            // The narrow mark U+FF9E becomes U+3099 here and sets the flag; ガ stays one composed
            // character and does not.
            if (x == 0x3099 || x == 0x309A) f.sound_mark = true;
            append_utf8(f.text, x);
        }
        return f;
    }
    if (is_letter_digit_or_mark(gc)) {
        f.kind = CharKind::Word;
        // NFKD splits é into e and U+0301 so that the loop below can drop the mark. Other scripts
        // keep their marks and use the composed form. An accent on its own ends with empty text
        // but is still a Word.
        const bool strip_accents = script == USCRIPT_LATIN || script == USCRIPT_GREEK || script == USCRIPT_CYRILLIC ||
                                   script == USCRIPT_COMMON || script == USCRIPT_INHERITED;
        std::u16string s = normalize(strip_accents ? nfkd() : nfkc(), to_u16(c));
        if (strip_accents) {
            std::u16string kept;
            for (char32_t x : to_u32(s)) {
                const int8_t xgc = u_charType(static_cast<UChar32>(x));
                if (xgc != U_NON_SPACING_MARK && xgc != U_ENCLOSING_MARK) kept += to_u16(x);
            }
            s = kept;
        }
        // Folding comes after normalization because ᴬ has no case folding of its own: it must
        // first become A, then a.
        for (char32_t x : to_u32(fold_case(s))) append_utf8(f.text, x);
        return f;
    }
    if (gc == U_OTHER_SYMBOL) {
        f.kind = CharKind::Symbol;
        append_utf8(f.text, c);
    }
    return f;
}

// Folded forms of the Basic Multilingual Plane, filled as characters are met.
struct FoldCache {
    // One pointer per code point, empty until needed. Entries are never removed, and neither
    // filling slots nor growing the map moves a stored FoldedChar, so references from fold_char
    // last as long as the thread.
    std::vector<std::unique_ptr<FoldedChar>> bmp = std::vector<std::unique_ptr<FoldedChar>>(0x10000);
    std::unordered_map<char32_t, FoldedChar> astral;
};

}  // namespace

const FoldedChar& fold_char(char32_t c) {
    thread_local FoldCache cache;
    if (c < 0x10000) {
        auto& slot = cache.bmp[c];
        if (!slot) slot = std::make_unique<FoldedChar>(compute(c));
        return *slot;
    }
    auto it = cache.astral.find(c);
    if (it == cache.astral.end()) it = cache.astral.emplace(c, compute(c)).first;
    return it->second;
}

// Needs i < n. Malformed input yields U+FFFD and advances one byte, so a caller's loop always
// moves on.
char32_t next_utf8(const char* s, std::size_t n, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t c = 0;
    if ((b0 & 0xE0) == 0xC0) len = 2, c = b0 & 0x1F;
    else if ((b0 & 0xF0) == 0xE0) len = 3, c = b0 & 0x0F;
    else if ((b0 & 0xF8) == 0xF0) len = 4, c = b0 & 0x07;
    else {
        ++i;
        return 0xFFFD;
    }
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
    // is not read past n.
    if (i + static_cast<std::size_t>(len) > n) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        // Only the lead byte is skipped: E3 41 gives U+FFFD, then A.
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    // Smallest value allowed for each length, indexed by len. C0 AF decodes to 0x2F, below 0x80,
    // and is rejected as overlong.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[len] || c > 0x10FFFF || in_range(c, 0xD800, 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += static_cast<std::size_t>(len);
    return c;
}

// か (U+304B) with U+3099 gives が (U+304C). Zero means the pair has no composed form, and the
// tokenizer then leaves the earlier character's text alone.
char32_t compose_sound_mark(char32_t base, char32_t mark) {
    const UChar32 r = unorm2_composePair(nfc(), static_cast<UChar32>(base), static_cast<UChar32>(mark));
    return r < 0 ? 0 : static_cast<char32_t>(r);
}

}  // namespace ludra::search
