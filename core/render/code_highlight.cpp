// SPDX-License-Identifier: MIT
// Code highlighting on KSyntaxHighlighting. The definition repository is not
// safe to use from two threads at once, so each thread borrows one of its own
// from a pool (a new one costs about 7 ms, plus the first load of each
// language definition). Token runs are reported in UTF-8 byte offsets of the
// caller's text so that both renderers can slice the original string.
#include "core/render/code_highlight.hpp"

#include "core/base/text_util.hpp"
#include "core/base/logger.hpp"

#include <KSyntaxHighlighting/AbstractHighlighter>
#include <KSyntaxHighlighting/Definition>
#include <KSyntaxHighlighting/Format>
#include <KSyntaxHighlighting/Repository>
#include <KSyntaxHighlighting/State>
#include <KSyntaxHighlighting/Theme>

#include <QString>
#include <QStringView>

#include <algorithm>
#include <array>
#include <thread>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace ludra {
namespace {

namespace ksh = KSyntaxHighlighting;

// Language names as people write them after a code fence, mapped to the
// definition names of the library. Every name of the code-header table is
// here; other names fall through to the definition list and file extensions.
const std::unordered_map<std::string_view, std::string_view>& alias_table() {
    // Keys must be lower case, because find_definition lowers the name before the lookup. Keys and
    // values are views of string literals, so they stay valid for the whole run.
    static const std::unordered_map<std::string_view, std::string_view> table = {
        {"html", "HTML"},
        {"htm", "HTML"},
        {"xhtml", "HTML"},
        {"css", "CSS"},
        {"scss", "SCSS"},
        {"sass", "SASS"},
        {"less", "LESSCSS"},
        {"js", "JavaScript"},
        {"javascript", "JavaScript"},
        {"node", "JavaScript"},
        {"mjs", "JavaScript"},
        {"jsx", "JavaScript React (JSX)"},
        {"ts", "TypeScript"},
        {"typescript", "TypeScript"},
        {"tsx", "TypeScript React (TSX)"},
        {"py", "Python"},
        {"python", "Python"},
        {"python3", "Python"},
        {"py3", "Python"},
        {"json", "JSON"},
        {"jsonc", "JSON"},
        {"json5", "JSON"},
        {"yaml", "YAML"},
        {"yml", "YAML"},
        {"bash", "Bash"},
        {"sh", "Bash"},
        {"shell", "Bash"},
        {"console", "Bash"},
        {"shellsession", "Bash"},
        {"zsh", "Zsh"},
        {"ps1", "PowerShell"},
        {"powershell", "PowerShell"},
        {"pwsh", "PowerShell"},
        {"sql", "SQL"},
        {"mysql", "SQL (MySQL)"},
        {"postgresql", "SQL (PostgreSQL)"},
        {"postgres", "SQL (PostgreSQL)"},
        {"plsql", "SQL (Oracle)"},
        {"java", "Java"},
        {"kotlin", "Kotlin"},
        {"kt", "Kotlin"},
        {"c", "C"},
        {"h", "C"},
        {"cpp", "C++"},
        {"c++", "C++"},
        {"cxx", "C++"},
        {"cc", "C++"},
        {"hpp", "C++"},
        {"csharp", "C#"},
        {"cs", "C#"},
        {"c#", "C#"},
        {"go", "Go"},
        {"golang", "Go"},
        {"rust", "Rust"},
        {"rs", "Rust"},
        {"ruby", "Ruby"},
        {"rb", "Ruby"},
        {"php", "PHP/PHP"},
        {"swift", "Swift"},
        {"xml", "XML"},
        {"svg", "XML"},
        {"markdown", "Markdown"},
        {"md", "Markdown"},
        {"dockerfile", "Dockerfile"},
        {"docker", "Dockerfile"},
        {"diff", "Diff"},
        {"patch", "Diff"},
        {"toml", "TOML"},
        {"ini", "INI Files"},
        {"cfg", "INI Files"},
        {"conf", "INI Files"},
        {"cmake", "CMake"},
        {"makefile", "Makefile"},
        {"make", "Makefile"},
        {"tex", "LaTeX"},
        {"latex", "LaTeX"},
        {"objc", "Objective-C"},
        {"objective-c", "Objective-C"},
        {"vb", "Visual Basic"},
        {"vba", "Visual Basic"},
        {"vbnet", "Visual Basic"},
        {"bat", "MS-DOS Batch"},
        {"batch", "MS-DOS Batch"},
        {"cmd", "MS-DOS Batch"},
        {"dart", "Dart"},
        {"lua", "Lua"},
        {"perl", "Perl"},
        {"pl", "Perl"},
        {"r", "R Script"},
        {"scala", "Scala"},
        {"haskell", "Haskell"},
        {"hs", "Haskell"},
        {"elixir", "Elixir"},
        {"erlang", "Erlang"},
        {"clojure", "Clojure"},
        {"graphql", "GraphQL"},
        {"proto", "Protobuf"},
        {"protobuf", "Protobuf"},
        {"vue", "HTML"},
        {"zig", "Zig"},
        {"nim", "Nim"},
        {"julia", "Julia"},
        {"fortran", "Fortran (Free Format)"},
        {"asm", "GNU Assembler"},
        {"nasm", "Intel x86 (NASM)"},
        {"groovy", "Groovy"},
        {"gradle", "Groovy"},
    };
    return table;
}

// "text" and "plaintext" ask for no highlighting at all.
bool is_plain_text_name(std::string_view lower) {
    // An empty name is not in this list: it leads to guessing from the code, while these names
    // prevent the guess.
    return lower == "text" || lower == "plaintext" || lower == "plain" || lower == "txt" || lower == "none";
}

TokenKind kind_of(ksh::Theme::TextStyle style) {
    using S = ksh::Theme;
    // Mapped name by name because the two enums are ordered differently, so a cast would mix up
    // the kinds: TokenKind has ControlFlow right after Keyword, the library has it after Variable.
    switch (style) {
    case S::Normal: return TokenKind::Normal;
    case S::Keyword: return TokenKind::Keyword;
    case S::Function: return TokenKind::Function;
    case S::Variable: return TokenKind::Variable;
    case S::ControlFlow: return TokenKind::ControlFlow;
    case S::Operator: return TokenKind::Operator;
    case S::BuiltIn: return TokenKind::BuiltIn;
    case S::Extension: return TokenKind::Extension;
    case S::Preprocessor: return TokenKind::Preprocessor;
    case S::Attribute: return TokenKind::Attribute;
    case S::Char: return TokenKind::Char;
    case S::SpecialChar: return TokenKind::SpecialChar;
    case S::String: return TokenKind::String;
    case S::VerbatimString: return TokenKind::VerbatimString;
    case S::SpecialString: return TokenKind::SpecialString;
    case S::Import: return TokenKind::Import;
    case S::DataType: return TokenKind::DataType;
    case S::DecVal: return TokenKind::DecVal;
    case S::BaseN: return TokenKind::BaseN;
    case S::Float: return TokenKind::Float;
    case S::Constant: return TokenKind::Constant;
    case S::Comment: return TokenKind::Comment;
    case S::Documentation: return TokenKind::Documentation;
    case S::Annotation: return TokenKind::Annotation;
    case S::CommentVar: return TokenKind::CommentVar;
    case S::RegionMarker: return TokenKind::RegionMarker;
    case S::Information: return TokenKind::Information;
    case S::Warning: return TokenKind::Warning;
    case S::Alert: return TokenKind::Alert;
    case S::Error: return TokenKind::Error;
    case S::Others: return TokenKind::Others;
    }
    // Reached only by a style the switch does not name; it is drawn as normal text.
    return TokenKind::Normal;
}

// Collects the formats of one line as (UTF-16 offset, length, kind).
class RunCollector final : public ksh::AbstractHighlighter {
public:
    struct Run {
        int offset;
        int length;
        TokenKind kind;
    };
    // Only appended to here; highlight_with clears it before each line, so offsets always refer to
    // the current line.
    std::vector<Run> runs;

    // Makes the library's protected highlightLine callable. The library calls applyFormat from
    // inside it, so runs is filled when it returns.
    ksh::State highlight(QStringView line, const ksh::State& state) { return highlightLine(line, state); }

protected:
    void applyFormat(int offset, int length, const ksh::Format& format) override {
        // Empty runs carry no text and are dropped before they reach the offset conversion.
        if (length > 0) runs.push_back({offset, length, kind_of(format.textStyle())});
    }
};

// One repository with the name index and collector that depend on it. Members are destroyed in
// reverse order, so repo has to stay first to outlive the definitions taken from it.
struct ThreadHighlighter {
    ksh::Repository repo;
    std::unordered_map<std::string, ksh::Definition> by_lower_name;
    RunCollector collector;

    ThreadHighlighter() {
        for (const auto& def : repo.definitions()) {
            // Hidden definitions are kept out of the name lookup, except for the PHP one that the
            // alias table names.
            if (def.isHidden() && def.name() != QLatin1String("PHP/PHP")) continue;
            // emplace keeps the first definition when two names are equal in lower case.
            by_lower_name.emplace(def.name().toLower().toStdString(), def);
        }
    }
};

// Highlighters are lent out one thread at a time and come back to a shared
// pool, so that a repository whose definitions were loaded by the start-up
// warm-up thread serves the save worker too. Each one is only ever used by
// the thread holding it.
class HighlighterPool {
public:
    // Ties a borrowed highlighter to a scope: the destructor returns it on every way out,
    // exceptions included. The pool is held by reference and must outlive the lease.
    class Lease {
    public:
        Lease(HighlighterPool& pool, std::unique_ptr<ThreadHighlighter> h) : pool_(pool), h_(std::move(h)) {}
        ~Lease() { pool_.give_back(std::move(h_)); }
        // Deleting the copy also leaves the class without a move, so each highlighter is given
        // back exactly once. lend() can still return a Lease by value because C++17 builds it
        // directly in the caller's object.
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ThreadHighlighter& operator*() { return *h_; }

    private:
        HighlighterPool& pool_;
        std::unique_ptr<ThreadHighlighter> h_;
    };

    Lease lend() {
        {
            // The lock covers only the free list. It is released before a new highlighter is
            // built, which takes milliseconds that other borrowers would otherwise spend waiting.
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                // The one returned last goes out first, so definitions it has already loaded are
                // used again.
                auto h = std::move(free_.back());
                free_.pop_back();
                return Lease(*this, std::move(h));
            }
        }
        // No limit applies here: the pool grows to the largest number of leases held at the same
        // time and does not shrink.
        return Lease(*this, std::make_unique<ThreadHighlighter>());
    }

private:
    void give_back(std::unique_ptr<ThreadHighlighter> h) {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(h));
    }

    // Guards free_ only; a highlighter on loan is used without it, since it is no longer in the
    // list.
    std::mutex mutex_;
    std::vector<std::unique_ptr<ThreadHighlighter>> free_;
};

HighlighterPool& highlighter_pool() {
    // Never destroyed: repositories may still be lent out while the process exits.
    static auto* pool = new HighlighterPool;
    return *pool;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// A few unmistakable signs only: a wrong guess colours code worse than none.
std::string_view guess_definition_name(std::string_view code) {
    // The start of the code is lowered once, so every sign below has to be written in lower case.
    // Code longer than 4000 bytes is judged by its beginning.
    std::string head = to_lower_ascii(trim(code.substr(0, std::min<std::size_t>(code.size(), 4000))));
    std::string_view h = head;
    if (h.empty()) return {};
    if (starts_with(h, "#!")) {
        std::string_view line = h.substr(0, h.find('\n'));
        if (contains(line, "python")) return "Python";
        if (contains(line, "node")) return "JavaScript";
        if (contains(line, "ruby")) return "Ruby";
        if (contains(line, "perl")) return "Perl";
        // Has to come before the "sh" test, which "zsh" would also pass; "bash" and "dash" are
        // meant to fall through to that one.
        if (contains(line, "zsh")) return "Zsh";
        if (contains(line, "sh")) return "Bash";
        // An unknown interpreter ends the guess instead of trying the weaker signs below.
        return {};
    }
    if (starts_with(h, "<?php")) return "PHP (HTML)";
    if (starts_with(h, "<?xml")) return "XML";
    if (starts_with(h, "<!doctype html") || starts_with(h, "<html")) return "HTML";
    // "--- " alone can also open other texts, so the matching "+++ " line is required with it.
    if (starts_with(h, "diff --git") || (starts_with(h, "--- ") && contains(h, "\n+++ "))) return "Diff";
    // A bracket alone is too common; a quote followed by a colon, as in {"a": 1}, is asked for as
    // well.
    if ((h.front() == '{' || h.front() == '[') && contains(h, "\":")) return "JSON";
    if (starts_with(h, "#include") || contains(h, "\n#include")) return "C++";
    if (starts_with(h, "package main") || contains(h, "\nfunc main()")) return "Go";
    if (contains(h, "fn main()") || contains(h, "let mut ")) return "Rust";
    // Tested before Python, whose "from x import y" starts with the same word; the line starting
    // with "run " tells them apart.
    if (starts_with(h, "from ") && contains(h, "\nrun ")) return "Dockerfile";
    if (starts_with(h, "select ") || starts_with(h, "create table") || starts_with(h, "insert into") ||
        starts_with(h, "with ") || starts_with(h, "update ") || starts_with(h, "delete from")) {
        return "SQL";
    }
    // "import " also opens Java and JavaScript files, so a line ending in a colon has to occur
    // too.
    if (starts_with(h, "def ") || contains(h, "\ndef ") || (starts_with(h, "import ") && contains(h, ":\n")) ||
        (starts_with(h, "from ") && contains(h, " import ")) || contains(h, "print(")) {
        return "Python";
    }
    if (contains(h, "console.log") || contains(h, "=> {") || starts_with(h, "const ") || starts_with(h, "function ")) {
        return "JavaScript";
    }
    return {};
}

// Tries the alias table, the library's own names, the name as a file extension and the name as a
// file name, in that order, and guesses from the code last. An invalid Definition means no
// highlighting.
ksh::Definition find_definition(ThreadHighlighter& hl, std::string_view code, std::string_view lang) {
    const std::string lower = to_lower_ascii(trim(lang));
    // Returns before the guess, so a block marked "text" stays plain even when its content looks
    // like code.
    if (is_plain_text_name(lower)) return {};
    if (!lower.empty()) {
        const auto& aliases = alias_table();
        if (auto it = aliases.find(lower); it != aliases.end()) {
            std::string_view name = it->second;
            // Most PHP snippets open with "<?php" inside HTML; bare PHP code has none.
            if (name == "PHP/PHP" && contains(code, "<?")) name = "PHP (HTML)";
            auto def = hl.repo.definitionForName(QString::fromUtf8(name.data(), int(name.size())));
            // When the library has no definition of that name, the search goes on with the steps
            // below.
            if (def.isValid()) return def;
        }
        if (auto it = hl.by_lower_name.find(lower); it != hl.by_lower_name.end()) return it->second;
        // Takes the name in its original case, since file name patterns can depend on it.
        const QString qlang = QString::fromStdString(trim(lang));
        // A made-up file name lets the library match the language as an extension: "xyz" is looked
        // up as "code.xyz".
        auto def = hl.repo.definitionForFileName(QStringLiteral("code.") + qlang);
        if (def.isValid()) return def;
        def = hl.repo.definitionForFileName(qlang);  // "Dockerfile", "CMakeLists.txt"
        if (def.isValid()) return def;
    }
    // Reached by an empty name and by one that no step above recognised.
    std::string_view guessed = guess_definition_name(code);
    if (guessed.empty()) return {};
    return hl.repo.definitionForName(QString::fromUtf8(guessed.data(), int(guessed.size())));
}

// Decodes one line of UTF-8 into UTF-16, recording the byte offset of every
// UTF-16 unit (plus the end). Invalid bytes become U+FFFD, one unit per byte.
void decode_line(std::string_view line, std::u16string& out, std::vector<std::size_t>& byte_of) {
    // Clearing keeps the capacity, so the two buffers are reused from line to line.
    out.clear();
    byte_of.clear();
    std::size_t i = 0;
    while (i < line.size()) {
        const auto c = static_cast<unsigned char>(line[i]);
        char32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 0x6 || (c >> 4) == 0xE || (c >> 3) == 0x1E) {
            // The lead byte gives the length, and the mask below keeps its payload bits. For C3 A9
            // the length is 2, the payload 3, and (3 << 6) | 0x29 gives U+00E9.
            len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
            char32_t v = c & ((len == 2) ? 0x1F : (len == 3) ? 0x0F : 0x07);
            // A sequence cut off by the end of the line is invalid; the loop condition tests ok
            // first, so no byte past the end is read.
            bool ok = i + len <= line.size();
            for (std::size_t k = 1; ok && k < len; ++k) {
                const auto cc = static_cast<unsigned char>(line[i + k]);
                if ((cc & 0xC0) != 0x80) ok = false;
                v = (v << 6) | (cc & 0x3F);
            }
            // Surrogate values and anything above U+10FFFF are not characters, even when the byte
            // pattern fits.
            if (ok && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
                cp = v;
            } else {
                cp = 0xFFFD;
                // Steps over the lead byte only, so the bytes after it are decoded afresh and a
                // valid character among them is kept.
                len = 1;
            }
        }
        if (cp >= 0x10000) {
            // Splits the character into a surrogate pair: U+1F600 minus 0x10000 is 0xF600, which
            // gives D83D and DE00.
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            byte_of.push_back(i);
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
            byte_of.push_back(i);  // the low half belongs to the same character
        } else {
            out.push_back(char16_t(cp));
            byte_of.push_back(i);
        }
        i += len;
    }
    // The extra entry makes byte_of one longer than out, so the end of a run that reaches the line
    // end can be looked up too. "aé" gives 0, 1, 3.
    byte_of.push_back(line.size());
}

// Expects runs in text order and joins neighbours of one kind: Normal at 0 with length 3 followed
// by Normal at 3 with length 2 becomes a single run of length 5.
void add_run(std::vector<TokenRun>& runs, std::size_t offset, std::size_t length, TokenKind kind) {
    if (length == 0) return;
    if (!runs.empty() && runs.back().kind == kind && runs.back().offset + runs.back().length == offset) {
        runs.back().length += length;
        return;
    }
    runs.push_back({offset, length, kind});
}

// Token colours: the light scheme follows the classic "default" palette,
// the dark one "monokai". Normal text takes the code block's own colour.
struct SchemeEntry {
    // False means the scheme gives this kind no colour of its own; token_colour then uses its base
    // colour and token_scheme_colour returns false.
    bool set;
    TokenColour colour;
};
using Scheme = std::array<SchemeEntry, static_cast<std::size_t>(TokenKind::Others) + 1>;

constexpr SchemeEntry c(std::uint32_t rgb, bool bold = false, bool italic = false) {
    return {true, {rgb, bold, italic}};
}
constexpr SchemeEntry none{false, {}};

// Order follows TokenKind.
constexpr Scheme kDefaultScheme = {
    none,                           // Normal
    c(0x008000, true),              // Keyword
    c(0x008000, true),              // ControlFlow
    c(0x0000FF),                    // Function
    c(0x19177C),                    // Variable
    c(0x666666),                    // Operator
    c(0x008000),                    // BuiltIn
    c(0x0000FF),                    // Extension
    c(0x9C6500),                    // Preprocessor
    c(0x687822),                    // Attribute
    c(0xBA2121),                    // Char
    c(0xAA5D1F, true),              // SpecialChar
    c(0xBA2121),                    // String
    c(0xBA2121),                    // VerbatimString
    c(0xA45A77),                    // SpecialString
    c(0x008000, true),              // Import
    c(0xB00040),                    // DataType
    c(0x666666),                    // DecVal
    c(0x666666),                    // BaseN
    c(0x666666),                    // Float
    c(0x880000),                    // Constant
    c(0x3D7B7B, false, true),       // Comment
    c(0x3D7B7B, false, true),       // Documentation
    c(0xAA22FF),                    // Annotation
    c(0x3D7B7B, true, true),        // CommentVar
    c(0x3D7B7B, false, true),       // RegionMarker
    c(0x3D7B7B, true, true),        // Information
    c(0xCB3F38, true),              // Warning
    c(0xE40000, true),              // Alert
    c(0xE40000),                    // Error
    c(0x687822),                    // Others
};

// Entries are found by position only, so a change to TokenKind has to be made at the same place in
// both tables. A table that is too short still compiles, and its missing last entries count as
// unset.
constexpr Scheme kMonokaiScheme = {
    none,             // Normal
    c(0x66D9EF),      // Keyword
    c(0xF92672),      // ControlFlow
    c(0xA6E22E),      // Function
    none,             // Variable
    c(0xF92672),      // Operator
    c(0x66D9EF),      // BuiltIn
    c(0xA6E22E),      // Extension
    c(0xF92672),      // Preprocessor
    c(0xA6E22E),      // Attribute
    c(0xE6DB74),      // Char
    c(0xAE81FF),      // SpecialChar
    c(0xE6DB74),      // String
    c(0xE6DB74),      // VerbatimString
    c(0xE6DB74),      // SpecialString
    c(0xF92672),      // Import
    c(0x66D9EF),      // DataType
    c(0xAE81FF),      // DecVal
    c(0xAE81FF),      // BaseN
    c(0xAE81FF),      // Float
    c(0x66D9EF),      // Constant
    c(0x959077),      // Comment
    c(0x959077),      // Documentation
    c(0xA6E22E),      // Annotation
    c(0x959077, true),  // CommentVar
    c(0x959077),      // RegionMarker
    c(0x959077, true),  // Information
    c(0xFD971F),      // Warning
    c(0xED007E, true),  // Alert
    c(0xED007E),      // Error
    c(0xA6E22E),      // Others
};

// Names are compared exactly, including case; a null result stands for an unknown scheme.
const Scheme* scheme_by_name(std::string_view name) {
    if (name == "default") return &kDefaultScheme;
    if (name == "monokai") return &kMonokaiScheme;
    return nullptr;
}

// On success the runs follow each other without gaps from the first byte to the last, so a
// renderer can slice the text by them alone. Without a definition or after a failure, highlighted
// keeps its default and the runs are empty.
HighlightResult highlight_with(ThreadHighlighter& hl, std::string_view code, std::string_view lang) {
    HighlightResult result;
    try {
        const ksh::Definition def = find_definition(hl, code, lang);
        if (!def.isValid()) return result;
        hl.collector.setDefinition(def);

        // Handed from each line to the next, which is how a comment or string over several lines
        // keeps its colour. It starts fresh for each piece of code.
        ksh::State state;
        std::u16string utf16;
        std::vector<std::size_t> byte_of;
        std::size_t line_start = 0;
        // The comparison includes the end so that empty code and the empty line after a final "\n"
        // still pass through once and leave by the break.
        while (line_start <= code.size()) {
            std::size_t nl = code.find('\n', line_start);
            const bool last = nl == std::string_view::npos;
            if (last) nl = code.size();
            std::size_t content_end = nl;
            // The "\r" is kept from the lexer, which expects the line without its ending; it
            // returns as plain text after the loop over the runs.
            if (content_end > line_start && code[content_end - 1] == '\r') --content_end;
            std::string_view line = code.substr(line_start, content_end - line_start);

            decode_line(line, utf16, byte_of);
            // The collector is shared by all lines and all calls on this highlighter, so old runs
            // would otherwise be read again with the new line's offsets.
            hl.collector.runs.clear();
            state = hl.collector.highlight(
                QStringView(reinterpret_cast<const QChar*>(utf16.data()), qsizetype(utf16.size())), state);

            // With line_start 10 and a first keyword at bytes 4 to 7, the loop adds Normal at 10
            // with length 4 and Keyword at 14 with length 3, then sets covered to 7.
            std::size_t covered = 0;  // bytes of this line already in runs
            for (const auto& r : hl.collector.runs) {
                if (r.offset < 0 || r.offset >= int(utf16.size())) continue;
                const std::size_t from = byte_of[std::size_t(r.offset)];
                // A run that reaches past the line is clamped to the end entry of byte_of.
                const std::size_t to = byte_of[std::min<std::size_t>(utf16.size(), std::size_t(r.offset + r.length))];
                // Skips a run that starts inside text already covered, which would break the
                // order, and one that spans only the first half of a surrogate pair, whose start
                // and end are the same byte.
                if (from < covered || to <= from) continue;
                add_run(result.runs, line_start + covered, from - covered, TokenKind::Normal);
                add_run(result.runs, line_start + from, to - from, r.kind);
                covered = to;
            }
            // The rest of the line, its "\r" and its "\n" are plain.
            const std::size_t line_end = last ? code.size() : nl + 1;
            // For "ab\r\n" with 2 bytes covered this adds the last 2 bytes, so the next line
            // starts where the runs end.
            add_run(result.runs, line_start + covered, line_end - (line_start + covered), TokenKind::Normal);
            if (last) break;
            line_start = nl + 1;
        }
        // Set only after the last line, so a true value stands for a complete set of runs.
        result.highlighted = true;
        result.lexer_name = def.name().toStdString();
    } catch (...) {
        log_swallowed_exception("Ignored failure in highlight_with");
        // Drops the runs collected so far; the caller then sees plain code rather than
        // half-coloured code.
        result = HighlightResult{};
    }
    return result;
}

}  // namespace

HighlightResult highlight_code(std::string_view code, std::string_view lang) {
    // The lease lives until the function returns, so no other thread can get this highlighter
    // while it is in use.
    auto lease = highlighter_pool().lend();
    return highlight_with(*lease, code, lang);
}

std::size_t code_highlight_threads() {
    // hardware_concurrency may return 0 when the number is unknown; the result therefore lies
    // between 1 and 4.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min<std::size_t>(cores, 4);
}

void warm_up_code_highlighting(std::size_t highlighters) {
    // Hold all leases at once so that the pool ends up with that many.
    std::vector<std::unique_ptr<HighlighterPool::Lease>> leases;
    // Lease cannot be moved, so the vector holds pointers, and plain new lets lend() build the
    // object in place, which make_unique could not do.
    for (std::size_t i = 0; i < highlighters; ++i) leases.emplace_back(new HighlighterPool::Lease(highlighter_pool().lend()));
    // Short samples of common languages; highlighting one loads its definition, and the results
    // are thrown away.
    static constexpr std::pair<std::string_view, std::string_view> kSamples[] = {
        {"py", "def f(x):\n    return [i for i in x if i]  # c\n"},
        {"js", "const f = (x) => x.map((i) => `${i}`); // c\n"},
        {"ts", "function f(x: number): string { return String(x); }\n"},
        {"bash", "for f in *.txt; do echo \"$f\"; done\n"},
        {"json", "{\"a\": [1, 2.5, true, null]}\n"},
        {"yaml", "a:\n  - b: 1\n"},
        {"sql", "SELECT a FROM t WHERE b = 'x';\n"},
        {"cpp", "#include <x>\nint main() { return 0; }\n"},
        {"c", "int main(void) { return 0; }\n"},
        {"rust", "fn main() { let v = vec![1]; }\n"},
        {"go", "package main\nfunc main() {}\n"},
        {"java", "class A { void f() {} }\n"},
        {"html", "<p class=\"a\">x</p>\n"},
        {"css", "a { color: red; }\n"},
    };
    // Definitions are loaded for each repository separately, so every highlighter runs all
    // samples. They return to the pool when leases goes out of scope.
    for (auto& lease : leases) {
        for (const auto& [lang, code] : kSamples) highlight_with(**lease, code, lang);
    }
}

TokenColour token_colour(TokenKind kind, bool dark) {
    const Scheme& scheme = dark ? kMonokaiScheme : kDefaultScheme;
    // There is no range check: kind has to be one of the enum's values.
    const auto& entry = scheme[static_cast<std::size_t>(kind)];
    if (entry.set) return entry.colour;
    // The base text colour for kinds the scheme leaves unset, such as Normal in both schemes and
    // Variable in the dark one.
    return TokenColour{dark ? 0xE6EDF3u : 0x3D3A34u, false, false};
}

// Returns false both for an unknown scheme and for a kind without a colour, and leaves out
// unchanged then; token_scheme_known tells the two cases apart.
bool token_scheme_colour(std::string_view scheme, TokenKind kind, TokenColour& out) {
    const Scheme* s = scheme_by_name(scheme);
    if (s == nullptr) return false;
    const auto& entry = (*s)[static_cast<std::size_t>(kind)];
    if (!entry.set) return false;
    out = entry.colour;
    return true;
}

bool token_scheme_known(std::string_view scheme) { return scheme_by_name(scheme) != nullptr; }

std::string code_language_display_name(std::string_view lang) {
    // Coarser than the alias table on purpose of display: "tsx" shows as TypeScript and "zsh" as
    // Shell, though each has a definition of its own there.
    static const std::unordered_map<std::string_view, std::string_view> names = {
        {"html", "HTML"},        {"css", "CSS"},
        {"js", "JavaScript"},    {"javascript", "JavaScript"},
        {"jsx", "JavaScript"},   {"ts", "TypeScript"},
        {"typescript", "TypeScript"}, {"tsx", "TypeScript"},
        {"py", "Python"},        {"python", "Python"},
        {"json", "JSON"},        {"yaml", "YAML"},
        {"yml", "YAML"},         {"bash", "Bash"},
        {"sh", "Shell"},         {"shell", "Shell"},
        {"zsh", "Shell"},        {"ps1", "PowerShell"},
        {"powershell", "PowerShell"}, {"sql", "SQL"},
        {"java", "Java"},        {"kotlin", "Kotlin"},
        {"c", "C"},              {"cpp", "C++"},
        {"csharp", "C#"},        {"cs", "C#"},
        {"go", "Go"},            {"rust", "Rust"},
        {"rs", "Rust"},          {"ruby", "Ruby"},
        {"rb", "Ruby"},          {"php", "PHP"},
        {"swift", "Swift"},      {"xml", "XML"},
        {"markdown", "Markdown"}, {"md", "Markdown"},
        {"dockerfile", "Dockerfile"}, {"diff", "Diff"},
        {"toml", "TOML"},        {"ini", "INI"},
        {"text", "Text"},        {"plaintext", "Text"},
    };
    const std::string lower = to_lower_ascii(lang);
    if (auto it = names.find(lower); it != names.end()) return std::string(it->second);
    // An unlisted name is shown as it was written, not in the lowered form used for the lookup.
    return std::string(lang);
}

}  // namespace ludra
