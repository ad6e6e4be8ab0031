// SPDX-License-Identifier: MIT
#include "core/search/search_tokenizer.hpp"

#include "core/base/text_util.hpp"
#include "core/search/text_fold_p.hpp"

#include <sqlite3.h>

#include <string>
#include <vector>

namespace ludra::search {
namespace {

// Words longer than this are cut: a pasted key or data blob would otherwise
// put one useless long term per occurrence into the index.
constexpr std::size_t kMaxWordBytes = 120;

inline bool is_ascii_alnum(unsigned char b) {
    return (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z');
}

struct CjkChar {
    char32_t c;
    std::string text;  // folded UTF-8
    std::size_t start, end;
};

class Tokenizer {
public:
    Tokenizer(TokenizeFor mode, TokenSinkFn fn, void* ctx) : mode_(mode), fn_(fn), ctx_(ctx) {}

    bool run(std::string_view text) {
        const char* s = text.data();
        const std::size_t n = text.size();
        std::size_t i = 0;
        while (i < n) {
            const std::size_t start = i;
            const auto b = static_cast<unsigned char>(s[i]);
            if (b < 0x80) {
                // Plain ASCII is most of every conversation: whole runs of
                // letters and digits at once, no table look-up.
                if (!is_ascii_alnum(b)) {
                    ++i;
                    if (!separator()) return false;
                    continue;
                }
                std::size_t j = i;
                while (j < n && is_ascii_alnum(static_cast<unsigned char>(s[j]))) ++j;
                if (!cjk_.empty() && !end_cjk()) return false;
                if (word_start_ == kNone) word_start_ = start;
                for (std::size_t k = i; k < j && word_.size() < kMaxWordBytes; ++k) {
                    const char c = s[k];
                    word_ += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
                }
                word_end_ = j;
                i = j;
                continue;
            }
            const char32_t c = next_utf8(s, n, i);
            const FoldedChar& f = fold_char(c);
            switch (f.kind) {
                case CharKind::Word:
                    if (!add_word_char(f.text, start, i)) return false;
                    break;
                case CharKind::Cjk:
                    if (!end_word()) return false;
                    add_cjk(c, f, start, i);
                    break;
                case CharKind::Symbol:
                    if (!separator()) return false;
                    if (!emit(f.text, start, i, false)) return false;
                    break;
                case CharKind::Joiner:
                    break;  // inside a word or beside a symbol: no break, no text
                case CharKind::Separator:
                    if (!separator()) return false;
                    break;
            }
        }
        if (!separator()) return false;
        return true;  // a pending query character ends the text: dropped
    }

private:
    bool add_word_char(std::string_view folded, std::size_t start, std::size_t end) {
        if (!cjk_.empty() && !end_cjk()) return false;
        if (word_.empty() && word_start_ == kNone) word_start_ = start;
        if (word_.size() + folded.size() <= kMaxWordBytes) word_.append(folded);
        word_end_ = end;
        return true;
    }

    bool end_word() {
        if (word_start_ == kNone) return true;
        const std::size_t start = word_start_;
        word_start_ = kNone;
        if (word_.empty()) return true;  // only accents
        const bool ok = emit(word_, start, word_end_, false);
        word_.clear();
        return ok;
    }

    void add_cjk(char32_t c, const FoldedChar& f, std::size_t start, std::size_t end) {
        if (f.sound_mark && !cjk_.empty()) {
            // A separate sound mark (decomposed or narrow) joins the character before it.
            char32_t mark = 0;
            std::size_t j = 0;
            const std::string& t = f.text;
            while (j < t.size()) {
                char32_t x = next_utf8(t.data(), t.size(), j);
                if (x == 0x3099 || x == 0x309A) mark = x;
            }
            CjkChar& prev = cjk_.back();
            if (char32_t composed = compose_sound_mark(prev.c, mark)) {
                prev.c = composed;
                prev.text.clear();
                append_utf8(prev.text, composed);
            }
            prev.end = end;
            return;
        }
        if (f.sound_mark && f.text.size() <= 3) return;  // a lone mark: nothing to find by
        // The folded character is the one a sound mark combines with (ｶ is カ by now).
        std::size_t j = 0;
        const char32_t folded = f.text.empty() ? c : next_utf8(f.text.data(), f.text.size(), j);
        cjk_.push_back(CjkChar{folded, f.text, start, end});
    }

    // Document: every character at its own place, paired with the next one.
    // Query: the pairs of a run; a run of one character is that character.
    // The last character of a query run is kept only when more text follows
    // (so that the places of the following words line up with the document).
    bool end_cjk() {
        if (cjk_.empty()) return true;
        const std::size_t n = cjk_.size();
        bool ok = true;
        if (mode_ == TokenizeFor::Document) {
            for (std::size_t k = 0; k < n && ok; ++k) {
                if (k + 1 < n) {
                    pair_ = cjk_[k].text + cjk_[k + 1].text;
                    ok = emit(pair_, cjk_[k].start, cjk_[k + 1].end, false) &&
                         emit(cjk_[k].text, cjk_[k].start, cjk_[k].end, true);
                } else {
                    ok = emit(cjk_[k].text, cjk_[k].start, cjk_[k].end, false);
                }
            }
        } else if (n == 1) {
            ok = emit(cjk_[0].text, cjk_[0].start, cjk_[0].end, false);
        } else {
            for (std::size_t k = 0; k + 1 < n && ok; ++k) {
                pair_ = cjk_[k].text + cjk_[k + 1].text;
                ok = emit(pair_, cjk_[k].start, cjk_[k + 1].end, false);
            }
            pending_ = cjk_[n - 1];
            has_pending_ = true;
        }
        cjk_.clear();
        return ok;
    }

    bool separator() { return end_word() && end_cjk(); }

    bool emit(std::string_view text, std::size_t start, std::size_t end, bool colocated) {
        if (has_pending_) {
            has_pending_ = false;
            Token p{pending_.text, pending_.start, pending_.end, false};
            if (!fn_(ctx_, p)) return false;
        }
        Token t{text, start, end, colocated};
        return fn_(ctx_, t);
    }

    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    TokenizeFor mode_;
    TokenSinkFn fn_;
    void* ctx_;
    std::string word_;
    std::size_t word_start_ = kNone, word_end_ = 0;
    std::vector<CjkChar> cjk_;
    std::string pair_;
    CjkChar pending_{};
    bool has_pending_ = false;
};

// --- FTS5 glue ---

struct Fts5Instance {
    int unused = 0;
};

int x_create(void*, const char**, int, Fts5Tokenizer** out) {
    *out = reinterpret_cast<Fts5Tokenizer*>(new Fts5Instance);
    return SQLITE_OK;
}

void x_delete(Fts5Tokenizer* t) { delete reinterpret_cast<Fts5Instance*>(t); }

struct Fts5Call {
    void* ctx;
    int (*x_token)(void*, int, const char*, int, int, int);
    int rc = SQLITE_OK;
};

int x_tokenize(Fts5Tokenizer*, void* ctx, int flags, const char* text, int n,
               int (*x_token)(void*, int, const char*, int, int, int)) {
    Fts5Call call{ctx, x_token};
    const TokenizeFor mode = (flags & FTS5_TOKENIZE_QUERY) ? TokenizeFor::Query : TokenizeFor::Document;
    tokenize(std::string_view(text, n > 0 ? static_cast<std::size_t>(n) : 0), mode, [&call](const Token& t) {
        call.rc = call.x_token(call.ctx, t.colocated ? FTS5_TOKEN_COLOCATED : 0, t.text.data(),
                               static_cast<int>(t.text.size()), static_cast<int>(t.start), static_cast<int>(t.end));
        return call.rc == SQLITE_OK;
    });
    return call.rc == SQLITE_DONE ? SQLITE_OK : call.rc;
}

fts5_api* fts5_api_of(sqlite3* db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
        sqlite3_step(st);
    }
    sqlite3_finalize(st);
    return api;
}

}  // namespace

bool tokenize_with(std::string_view text, TokenizeFor mode, TokenSinkFn fn, void* ctx) {
    Tokenizer t(mode, fn, ctx);
    return t.run(text);
}

bool register_tokenizer(sqlite3* db) {
    fts5_api* api = fts5_api_of(db);
    if (!api || api->iVersion < 2) return false;
    static fts5_tokenizer tokenizer{x_create, x_delete, x_tokenize};
    return api->xCreateTokenizer(api, kTokenizerName, nullptr, &tokenizer, nullptr) == SQLITE_OK;
}

}  // namespace ludra::search
