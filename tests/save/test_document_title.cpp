// SPDX-License-Identifier: MIT
#include "core/base/text_util.hpp"
#include "core/save/save_orchestration.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ludra {
namespace {

// The title inside the documents keeps what the user sees on the site; only
// what cannot be shown goes.
TEST(DocumentTitle, KeepsTheTitleAsWrittenWithoutControlCharacters) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"Sample: Data Analysis", "Sample: Data Analysis"},
        {"  a/b\\c <d> \"e\" | f?*  ", "a/b\\c <d> \"e\" | f?*"},
        {"line\none\ttab\r\nend", "line one tab  end"},
        {"bell\a and \x1b[31mescape\x7f", "bell and [31mescape"},
        {"C1 \xc2\x85next\xc2\xa0space", "C1 next\xc2\xa0space"},
        {"日本語の会話：要約", "日本語の会話：要約"},
        {"", "Fallback"},
        {" \a\t ", "Fallback"},
    };
    for (const auto& c : cases) EXPECT_EQ(document_title_text(c.in, "Fallback"), c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(document_title_text("bad \xff byte", "F")));
}

}  // namespace
}  // namespace ludra
