// SPDX-License-Identifier: MIT
// The import page as built: every value in its place, and no text of the
// table able to break out of the title, the body or the script.
#include "core/i18n/i18n.hpp"
#include "core/import/import_page.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ludra {
namespace {

// Builds the import page from fixed arguments and searches the resulting HTML for the exact
// escaped form of its values. The fixture resets the translations before and after each test,
// because they are shared state and the second test overwrites two of them with texts full of
// markup. The first test runs over both languages; the second looks at the title and at where the
// script elements end.
class ImportPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_i18n_for_tests();
        register_shared_translations();
    }
    void TearDown() override { reset_i18n_for_tests(); }
    // The token holds a quote and a closing script tag on purpose, so one value tries the escaping
    // of both the query string and the script.
    static ImportPageArgs args(const std::string& lang) {
        return {"tok\"en</script>", "claude", "LUDRA_CLAUDE_PARSE", "parseClaudeConversationApiResponse",
                "https://claude.ai/chat/", lang};
    }
};

TEST_F(ImportPageTest, CarriesTheTextsOfItsLanguageAndEveryValue) {
    for (const std::string lang : {"ja", "en"}) {
        std::string page = build_import_page(args(lang));
        EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
        EXPECT_NE(page.find("<html lang=\"" + lang + "\">"), std::string::npos);
        EXPECT_EQ(page.find("@@"), std::string::npos) << "a marker was left";
        EXPECT_NE(page.find(t("import.page.btn.start", std::nullopt, lang)), std::string::npos);
        EXPECT_NE(page.find("<strong>"), std::string::npos) << "the lead keeps its emphasis";
        // In the query string the token is percent-encoded: the quote becomes %22, the angle
        // brackets %3C and %3E, and the slash %2F.
        EXPECT_NE(page.find("<script src=\"/import/parser.js?token=tok%22en%3C%2Fscript%3E\"></script>"),
                  std::string::npos);
        EXPECT_NE(page.find("const PARSER_GLOBAL = \"LUDRA_CLAUDE_PARSE\";"), std::string::npos);
        EXPECT_NE(page.find("const URL_PREFIX = \"https://claude.ai/chat/\";"), std::string::npos);
        EXPECT_NE(page.find("const TOKEN = \"tok\\\"en\\u003c/script>\";"), std::string::npos);
        const auto texts = page_texts(lang);
        EXPECT_EQ(texts.size(), import_page_text_keys().size()) << "every key once";
        for (auto& [key, text] : texts.items()) EXPECT_NE(text, "import.page." + key) << lang << ": no text for " << key;
        EXPECT_NE(page.find("id=\"problems\""), std::string::npos) << "the line that tells what could not be read";
    }
}

TEST_F(ImportPageTest, NoTextEndsTheScriptOrTheTitle) {
    register_translations({{"en",
                            {{"import.page.title", "A & B </title><script>alert(1)</script>"},
                             {"import.page.status.item", "</script><img src=x onerror=alert(2)> {title}"}}}});
    std::string page = build_import_page(args("en"));
    EXPECT_NE(page.find("<title data-t=\"title\">A &amp; B &lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt;</title>"),
              std::string::npos);
    EXPECT_EQ(page.find("</script><img"), std::string::npos);
    EXPECT_NE(page.find("\\u003c/script>\\u003cimg src=x onerror=alert(2)> {title}"), std::string::npos);
    // Exactly the two script elements of the page end.
    std::size_t ends = 0;
    for (auto pos = page.find("</script>"); pos != std::string::npos; pos = page.find("</script>", pos + 1)) ++ends;
    // One end belongs to the parser script loaded by address, the other to the inline script; a
    // text that broke out would raise the count.
    EXPECT_EQ(ends, 2u);
}

}  // namespace
}  // namespace ludra
